#pragma once
// The certified purge of a shoot day's prefix in the bucket, resting on the evidence a verified
// archive download left (ocf_download.hpp).
//
//   PurgeDay purge = purge_day(cfg, s3, {.report_path = report_path, .log = log});
//   if (purge.end == PurgeEnd::refused) log(purge.error);   // nothing was deleted
//
// or, on evidence at hand, with the server told by the caller:
//
//   reports::PurgeReport report = purge_ocf(s3, "qz-ingest", "p1", "DAY03",
//                                           latest_download_report(s3, "qz-ingest", "p1", "DAY03"), {.log = log});
//   varnex::Outcome told = post_ocf_event(server, token, "p1", "DAY03", varnex::OcfNotice::deleted, report.to_json());
//
// A purge deletes only what a verified download covers: each key at today's size, with a
// digest this system compared and that still agrees with the bucket's own record of it (the
// card's MHL or card report, the uploader's materials report, the object's stored CRC32).
// Multipart uploads still arriving and a versioned bucket keep a purge from being certified.
// On the machine that made the download, the archive must still hold each file as the download
// left it; while any material stays in the bucket, so do the day's _reports/.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/ocf.hpp"
#include "qz_dailies_node/pipeline/ocf_download.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/s3/client.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::ocf {

inline constexpr std::string_view SCHEMA_PURGE = "varnex.dailies.ocf_purge/1";
//! Keys per DeleteObjects request (the service's limit).
inline constexpr std::size_t DELETE_BATCH = 1000;
inline constexpr std::string_view VERSIONED_BUCKET = "el bucket guarda versiones: los objetos no se borraron del todo";
//! What follows a key, under `uncovered`, that the bucket holds as another object than the one
//! the purge set out to delete.
inline constexpr std::string_view CHANGED_AFTER_DOWNLOAD = "cambió después de la bajada verificada";
//! The `state` of a purge report written before its first deletion and kept until its end.
inline constexpr std::string_view PURGE_STARTED = "started";
//! What follows the archive file's path, under `uncovered`, when the archive on this machine
//! holds another file than the one the download verified (its object is kept), or none.
inline constexpr std::string_view ARCHIVE_COPY_CHANGED = "la copia del archivo cambió después de la bajada verificada";
inline constexpr std::string_view ARCHIVE_COPY_GONE = "la copia del archivo ya no está";
//! Why a purge is refused, forced or not, when the evidence names no machine (or this machine
//! has no identifier) and its archive folder is not here.
inline constexpr std::string_view MACHINE_UNKNOWN =
    "no se puede saber en qué máquina está la copia del archivo: corre `purge` donde está, o `download` de nuevo";
//! What follows a key that cannot be a path inside the day (UNSAFE_KEY_DOWNLOAD's twin): the
//! purge does not delete it.
inline constexpr std::string_view UNSAFE_KEY_PURGE = "la clave no es una ruta segura dentro del día; no se borra";
//! Why a key stays, in the purge report's `kept`, besides the texts above and "{key}: {code}".
inline constexpr std::string_view ARRIVED_DURING_PURGE = "subió durante el borrado";
inline constexpr std::string_view UPLOAD_PENDING = "subida sin terminar";
inline constexpr std::string_view REPORTS_KEPT = "se guarda mientras quede material de la jornada";
inline constexpr std::string_view NOT_REACHED = "el borrado se detuvo antes de llegar a ella";
inline constexpr std::string_view MANIFEST_KEPT = "se guarda mientras quede material de su tarjeta";
//! DeleteObject requests under way at once: each key is deleted by a request of its own,
//! conditional on its ETag.
inline constexpr std::size_t DELETE_WORKERS = 16;

//! A purge refused before it deleted anything.
class Refused : public base::Error {
public:
    using base::Error::Error;
};

//! Whose evidence counts, and the bucket's digests of the keys it claims (key -> reference).
struct EvidenceScope {
    std::string bucket;
    std::string project_id;
    std::string day;
    std::map<std::string, Reference> digests;
};

//! The bucket's reference digest of every key the evidence lists as verified: from the card's
//! MHL in the bucket (else its card report), the materials report, or the object's stored
//! CRC32. A key with nothing to compare against is left out. Evidence that is no download
//! report reads nothing. Throws the store's errors (other than a missing materials report).
std::map<std::string, Reference> bucket_digests(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                                std::string_view day, const std::optional<Json>& evidence);

//! The keys of `objects`, in their order, that the evidence does not cover. A key is covered when
//! the evidence is an ok download report of the scope's bucket, project and day, lists the key in
//! `objects` at the same size (and the same ETag, where both the evidence and the listing give
//! one), and has a "verified" `files` entry for it whose digest matches the scope's reference;
//! one entry that disagrees with its reference makes every key uncovered. Linear in the sizes of
//! both. Never throws.
std::vector<std::string> check_evidence(const std::optional<Json>& evidence, const std::vector<Listed>& objects,
                                        const EvidenceScope& scope);

struct PurgeOptions {
    bool force = false;
    base::LogSink log;
    const base::Clock* clock = nullptr;  //!< null: the system clock
    //! Where the report is kept while the purge runs: written before the first deletion with
    //! `state` "started", the evidence and the keys about to be deleted, and rewritten (name.tmp,
    //! then renamed) after each batch, so that a purge cut short leaves what it did. The caller
    //! writes the finished report over it. Empty: no file.
    std::filesystem::path report_path;
    //! What the evidence is (its file, or its bucket key), kept in the started report.
    std::string evidence_source;
    //! Called with each archived file's path right before it is read to be compared (where its
    //! folder's stat vouches for nothing): where tests hold the purge.
    std::function<void(const std::filesystem::path&)> before_read;
};

//! Deletes the day prefix as the evidence covers it and gives the purge report. Evidence that is
//! given is checked first (evidence_problem), forced or not. A versioned
//! bucket (or one whose versioning cannot be read) deletes nothing: the report is not ok with
//! the versioning text. Right before each batch of at most 1000 keys the versioning is read and
//! the prefix listed again; versioning turned on stops the purge there, and only keys at the
//! size and ETag the evidence (else the first listing) gave are deleted. Each key goes by its own
//! DeleteObject conditional on that ETag (If-Match, DELETE_WORKERS at once), so the service
//! itself keeps an object replaced at any moment: such a key stays, under `uncovered` as "{key}:
//! cambió después de la bajada verificada"; a key answered with a delete marker stays under
//! `uncovered` with the versioning text. Which machine holds the archive: the one whose
//! identifier is the evidence's `machine_id` (base::machine_id(), whatever the host is called
//! now), or this one when the evidence's `dest` stands here. Evidence that names no machine (an
//! empty or absent `machine_id`), or a machine that cannot name itself, with no `dest` here, is
//! Refused MACHINE_UNKNOWN, forced or not; this machine's identifier on another host with no
//! `dest` here is Refused naming both (a clone, or this machine renamed). When the archive is
//! this machine's, its OCF folder must be there and readable (else Refused "la copia del archivo
//! en {dest} no está o no se puede leer", nothing deleted), the purge holds its day folder
//! (day_run::lock_day), a copy a cut re-download set aside ("<file>.qz-prev") with nothing under
//! the file's own name goes back under it (else Refused naming it), no two of its material files
//! may be one file (the same device and inode) unless they hold the same object (else Refused,
//! nothing deleted), and each material file must still be the file the download verified before
//! its object is deleted: where its own folder's file system keeps a change time no user can set
//! (base::volume_kind), a stat against the recorded one (a stat that differs, then a read whose
//! digest must equal the evidence's), looked at again right before its deletion is sent;
//! elsewhere one read whose digest must equal the evidence's, made right before the key's own
//! deletion (one file after the other; before_read is called first), logged "la copia del
//! archivo está en {fs}: se leen los {n} archivos antes de borrar". Else the key stays and
//! "{path}: la copia del archivo cambió después de la bajada verificada" (or "... ya no está")
//! goes under `uncovered`. Evidence from elsewhere is logged as not checked. Keys with "." or
//! ".." segments are never deleted. A card's manifests (MHLs, its ascmhl folder) go after its
//! other files, and stay while any of them stays ("{key}: se guarda mientras quede material de
//! su tarjeta" under `kept`). The `_reports/` objects go last, and only when no material is left
//! under the prefix. Only a forced purge aborts pending multipart uploads; otherwise one found
//! before a batch stops the purge there, and one found after the last batch is reported, its key
//! under `uncovered` and the report not ok. `deleted` holds the keys it set out to delete that
//! are gone at its end, `kept` a line with its reason for each key left. Throws, deleting
//! nothing, "la jornada está vacía en s3://{bucket}/{prefix}" for an empty prefix; Refused with
//! evidence_problem's text for evidence that is no evidence of this day, Refused "La evidencia
//! {where} no registra los ETag de los objetos: corre `download` de nuevo antes de borrar" for
//! evidence whose objects lack their ETags (forced or not), and Refused "{n} objeto(s) no están
//! en una bajada verificada (¿subieron después, o falta bajar?): [...]" when material is
//! uncovered (keys of pending multipart uploads count) and `force` is off; the store's errors of
//! listing the prefix, its pending uploads or the reference digests, what lock_day throws, and
//! base::Error when the report file cannot be written.
reports::PurgeReport purge_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                               std::string_view day, const std::optional<Json>& evidence,
                               const PurgeOptions& options = {});

//! The started purge report of this bucket, project and day kept at `report_path`; nullopt when
//! the file is absent or holds a finished report. Throws base::Error "{path}: guarda un borrado
//! sin terminar de {project_id}/{day} en s3://{bucket}" for a started report of another day (it
//! must not be written over), and the reader's errors for a file that cannot be read or parsed.
std::optional<reports::PurgeReport> started_purge(const std::filesystem::path& report_path, std::string_view bucket,
                                                  std::string_view project_id, std::string_view day);

//! Completes a purge from its started report: rests on the evidence inside it, lists the prefix,
//! deletes the keys it planned that are still there as they were (batch by batch, as purge_ocf),
//! and gives the purge report with every planned key now absent under `deleted`. The report is
//! trusted no more than fresh evidence: before anything is deleted its evidence must be an ok
//! download report of the report's bucket, project and day that names every object's ETag, every
//! planned key must lie under the day prefix, and every planned material key must be covered by
//! the evidence at the planned size and ETag, with digests that agree with the bucket's where the
//! bucket still holds its reference; otherwise Refused, with purge_ocf's texts (a key outside the
//! prefix is refused even when forced). Throws what purge_ocf throws for listing and writing, and
//! base::ValueError for a report that is not a started one.
reports::PurgeReport resume_purge(s3::Client& s3, const reports::PurgeReport& started,
                                  const PurgeOptions& options = {});

struct PurgeDayOptions {
    //! The purge report's file; a started purge of the same day there is completed, and a
    //! finished one whose certificate was asked and not answered is asked for again.
    std::filesystem::path report_path;
    //! A download report to rest on (read with the reports' size cap and checked as evidence,
    //! forced or not); empty: the bucket's latest verified download.
    std::optional<std::filesystem::path> evidence_file;
    bool force = false;
    base::LogSink log;
};

//! How purge_day ended.
enum class PurgeEnd {
    finished,     //!< the report is written at report_path
    no_evidence,  //!< no verified download and not forced: nothing was done
    empty_day,    //!< not forced, and the bucket holds nothing of the day (nor its evidence)
    refused,      //!< Refused: nothing was deleted
    failed,       //!< another failure, before the purge started deleting
    cut,          //!< a failure after the started report was written: a rerun completes it
    answered,     //!< the report at report_path is finished and its certificate was answered
    uncertified,  //!< the report at report_path is finished, its certificate never asked, no server
};

struct PurgeDay {
    PurgeEnd end = PurgeEnd::finished;
    reports::PurgeReport report;
    //! The failure's text (refused, failed, cut, empty_day).
    std::string error;
    //! The answer to the "deleted" notice (only for a purge that deleted something, with
    //! server and token); nullopt when none was sent.
    std::optional<varnex::Outcome> notice;
};

//! The purge of cfg's day: completes the started purge kept at report_path (on the evidence it
//! rested on, logging "Evidencia: …" for it), else rests on the evidence (logged the same way):
//! the evidence file, or the day's newest download report in the bucket. The newest word of the
//! day decides: when the bucket's newest download report (latest_download_evidence) is no
//! evidence, and is not older than the evidence file, the purge is Refused naming it and what it
//! found ("la bajada más reciente de la jornada (…) …; no se borra sobre una anterior: corre
//! `download` de nuevo"); forced, that is logged and the purge rests on the evidence file alone,
//! or on none. The report is written at report_path; with server and token, a purge that deleted
//! something gets a purge identifier and is certified ("deleted", with force): the report
//! records the request before it is sent and its answer when it comes (both written at
//! report_path), and its answer is logged. A finished report there whose request got no answer
//! is asked again with the same identifier; one that was answered only says so
//! (PurgeEnd::answered). When the bucket holds nothing of the day and a finished report there
//! deleted something without asking its certificate, the certificate is asked now (with server
//! and token) or the operator is told how to ask it (PurgeEnd::uncertified). Every line follows
//! the operator's language. Throws base::Interrupted, and base::Error when the report cannot be
//! written before the request.
PurgeDay purge_day(const settings::NodeConfig& cfg, s3::Client& s3, const PurgeDayOptions& options);

}  // namespace qz::node::ocf
