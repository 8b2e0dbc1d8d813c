#pragma once
// The hand-over of a shoot day's camera files from the bucket to the production's archive:
// a resumable, verified download that leaves its evidence beside the material and in the bucket,
// then a certified purge of the day prefix that rests on that evidence.
//
//   OcfDownload got = download_ocf(s3, "qz-ingest", "p1", "DAY03", "~/Archive", "QZ", {.log = log});
//   post_ocf_event(server, token, "p1", "DAY03", "downloaded", got.report);
//   ...                                        // later, from any machine
//   Json purge = purge_ocf(s3, "qz-ingest", "p1", "DAY03", latest_download_report(s3, ...), {.log = log});
//   post_ocf_event(server, token, "p1", "DAY03", "deleted", purge);
//
// A purge deletes only what a verified download covers: each key at today's size, with a
// digest this system compared and that still agrees with the bucket's own record of it (the
// card's MHL or card report, the uploader's materials report, the object's stored CRC32).
// Multipart uploads still arriving and a versioned bucket keep a purge from being certified.
// On the machine that made the download, the archive must still hold each file as the download
// left it; while any material stays in the bucket, so do the day's _reports/.

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/s3/client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::ocf {

using base::Json;

inline constexpr std::string_view SCHEMA_DOWNLOAD = "varnex.dailies.ocf_download/1";
inline constexpr std::string_view SCHEMA_PURGE = "varnex.dailies.ocf_purge/1";
//! Base names of the download evidence under the day's _reports/ begin with this.
inline constexpr std::string_view EVIDENCE_PREFIX = "_download_";
//! The uploader's materials report under the day's _reports/.
inline constexpr std::string_view MATERIALS_REPORT = "_materiales.json";
//! Keys per DeleteObjects request (the service's limit).
inline constexpr std::size_t DELETE_BATCH = 1000;
inline constexpr std::chrono::seconds EVENT_TIMEOUT{120};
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
//! What follows a key that cannot be a path inside the day: the download does not fetch it, the
//! purge does not delete it (an HTTP path with "." or ".." segments may be rewritten on its way).
inline constexpr std::string_view UNSAFE_KEY_DOWNLOAD = "la clave no es una ruta segura dentro del día; no se baja";
inline constexpr std::string_view UNSAFE_KEY_PURGE = "la clave no es una ruta segura dentro del día; no se borra";
//! Why a key stays, in the purge report's `kept`, besides the texts above and "{key}: {code}".
inline constexpr std::string_view ARRIVED_DURING_PURGE = "subió durante el borrado";
inline constexpr std::string_view UPLOAD_PENDING = "subida sin terminar";
inline constexpr std::string_view REPORTS_KEPT = "se guarda mientras quede material de la jornada";
inline constexpr std::string_view NOT_REACHED = "el borrado se detuvo antes de llegar a ella";
//! How far in the future an evidence's time may lie (another machine's clock) and still count.
inline constexpr std::chrono::minutes CLOCK_SKEW{5};
//! A present archive file this machine did not download as the object now listed is moved to
//! "<file>.qz-prev" and fetched again; it goes back in place unless the new bytes verify.
inline constexpr std::string_view ASIDE_SUFFIX = ".qz-prev";
//! DeleteObject requests under way at once: each key is deleted by a request of its own,
//! conditional on its ETag.
inline constexpr std::size_t DELETE_WORKERS = 16;

//! A purge refused before it deleted anything.
class Refused : public base::Error {
public:
    using base::Error::Error;
};

//! One listed object.
struct Listed {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;  //!< as the listing gave it ("" when it gave none)
};

struct OcfDownload {
    Json report;
    std::filesystem::path dest;         //!< the OCF folder
    std::filesystem::path report_path;  //!< OCF_<day>_download.json beside it
    bool ok() const;
};

struct DownloadOcfOptions {
    int concurrency = 8;
    std::uint64_t part_size = fetch::DEFAULT_PART_SIZE;
    fetch::Progress progress;
    base::LogSink log;
    //! Null: straight from S3 ("s3" in the report).
    fetch::DownloadTransport* transport = nullptr;
    std::stop_token stop;
    const base::Clock* clock = nullptr;  //!< null: the system clock
};

//! <dest_root>/<code>/<day label>/OCF, "~" expanded. Throws base::Error "nombre de carpeta no
//! válido: '{name}'" when the code, the day or its label is not one safe path segment.
std::filesystem::path ocf_dest(const std::filesystem::path& dest_root, std::string_view code, std::string_view day);

//! Downloads and verifies the day into ocf_dest, writes OCF_<day>_download.json beside the OCF
//! folder and stores the same report as <prefix>_reports/_download_<stamp>.json (a failure to
//! store is logged; a failure to write the local report makes it not ok, is named under
//! `problems`, and the report is stored all the same, `report_path` then empty).
//! A present file counts as already there only when this machine downloaded it for the same
//! key, size and ETag and it is still the file it wrote (".OCF_<day>_fetched.jsonl" beside the
//! report keeps that record); any other is set aside and fetched again, and put back unless the
//! new bytes verify. Each verified file's stat (size, modification and change times in
//! nanoseconds, inode) goes into its `files` entry as `stat`; folder markers are listed under
//! `objects`; keys that are no safe path inside the day are not fetched and make the report not
//! ok. Throws ocf_dest's error and "la jornada está vacía en s3://{bucket}/{prefix}" before
//! anything is made, what listing the bucket or preparing the transport throws, and
//! base::Interrupted when stopped.
OcfDownload download_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
                         const std::filesystem::path& dest_root, std::string_view code,
                         const DownloadOcfOptions& options = {});

//! Every object under the prefix (all pages of ListObjectsV2). Throws the store's errors.
std::vector<Listed> list_keys(s3::Client& s3, std::string_view bucket, std::string_view prefix);

//! A download report as the bucket keeps it.
struct StoredReport {
    std::string key;  //!< <prefix>_reports/_download_<stamp>.json
    Json report;
    //! The <stamp> of the key ("" when the key has none).
    std::string stamp() const;
};

struct EvidenceLookup {
    base::LogSink log;
    const base::Clock* clock = nullptr;  //!< null: the system clock
};

//! The newest stored download report of the day, by its own `finished_at`, that is evidence a
//! purge may rest on (evidence_problem finds nothing), with its key; bodies that are not JSON are
//! passed over, and so, with a line naming it, is one whose time or key stamp lies more than
//! CLOCK_SKEW past now; nullopt when none. Throws the store's errors.
std::optional<StoredReport> latest_download_evidence(s3::Client& s3, std::string_view bucket,
                                                     std::string_view project_id, std::string_view day,
                                                     const EvidenceLookup& lookup = {});

//! Why `evidence` is no download report a purge of this bucket, project and day may rest on: not
//! an object, another schema, another day's (or bucket's), not ok, members of the wrong type, or
//! object keys outside the day prefix (or with "." or ".." segments). nullopt when it may.
std::optional<std::string> evidence_problem(const Json& evidence, std::string_view bucket, std::string_view project_id,
                                            std::string_view day);

//! latest_download_evidence's report alone.
std::optional<Json> latest_download_report(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                           std::string_view day);

//! What the bucket itself says an object's digest is.
struct Reference {
    std::string algo;  //!< canonical name, or "crc32"
    std::string digest;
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
//! `uncovered` with the versioning text. When the evidence was made on this machine, its OCF
//! folder must be there and readable (else Refused "la copia del archivo en {dest} no está o no
//! se puede leer", nothing deleted), and each material file in it must still be the file the
//! download verified before its object is deleted: one stat against the recorded one, or, where
//! it differs or none was recorded, one read whose digest must equal the evidence's; else the
//! key stays and "{path}: la copia del archivo cambió después de la bajada verificada" (or "...
//! ya no está") goes under `uncovered`. Evidence from elsewhere is logged as not checked. Keys
//! with "." or ".." segments are never deleted. The `_reports/` objects go last, and only when no
//! material is left under the prefix. Only a forced purge aborts pending multipart uploads;
//! otherwise one found before a batch stops the purge there, and one found after the last batch
//! is reported, its key under `uncovered` and the report not ok. `deleted` holds the keys it set
//! out to delete that are gone at its end, `kept` a line with its reason for each key left.
//! Throws, deleting nothing, "la jornada está vacía en s3://{bucket}/{prefix}" for an empty
//! prefix; Refused with evidence_problem's text for evidence that is no evidence of this day,
//! Refused "La evidencia {where} no registra los ETag de los objetos: corre `download` de
//! nuevo antes de borrar" for evidence whose objects lack their ETags (forced or not), and
//! Refused "{n} objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?):
//! [...]" when material is uncovered (keys of pending multipart uploads count) and `force` is
//! off; the store's errors of listing the prefix, its pending uploads or the reference digests,
//! and base::Error when the report file cannot be written.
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

//! POST {server}/projects/{id}/nimbara/days/{day}/ocf/{kind} ({"host", "report", "force"}, 120 s,
//! no redirects). (true, "") for a 200, else (false, "{status} {detail}") or (false, the
//! failure's text). `kind` is "downloaded" or "deleted". Never throws.
std::pair<bool, std::string> post_ocf_event(std::string_view server, std::string_view token,
                                            std::string_view project_id, std::string_view day, std::string_view kind,
                                            const Json& report, bool force = false,
                                            std::shared_ptr<http::Transport> transport = nullptr);

//! The server's answer to a notice of post_ocf_event: (accepted, the refusal's detail).
using Notice = std::pair<bool, std::string>;

struct DownloadDayOptions {
    //! The archive's project code; empty: the recipe's project_code when server and token are
    //! set, else project_id up to its first "-".
    std::string code;
    //! Called once the code, the transport and the client are ready, right before the download.
    std::function<void()> on_start;
    fetch::Progress progress;
    base::LogSink log;
    std::stop_token stop;
};

//! A day's download for the archive and what the server was told of it.
struct DayDownload {
    OcfDownload got;
    //! Files whose list carries no digest and were only measured: a purge will not rest on them.
    std::size_t size_only = 0;
    //! The answer to the "downloaded" notice; nullopt without server and token.
    std::optional<Notice> notice;
};

//! The day of `cfg` downloaded and verified for the archive (download_ocf through make_transport
//! and make_s3, with cfg's concurrency and part size), then with server and token the server told
//! ("downloaded"). Throws what download_ocf, make_transport and make_s3 throw.
DayDownload download_day(settings::NodeConfig& cfg, const std::filesystem::path& dest_root,
                         const DownloadDayOptions& options = {});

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
    refused,      //!< Refused: nothing was deleted
    failed,       //!< another failure, before the purge started deleting
    cut,          //!< a failure after the started report was written: a rerun completes it
    answered,     //!< the report at report_path is finished and its certificate was answered
};

struct PurgeDay {
    PurgeEnd end = PurgeEnd::finished;
    reports::PurgeReport report;
    //! The failure's text (refused, failed, cut).
    std::string error;
    //! The answer to the "deleted" notice (only for a purge that deleted something, with
    //! server and token); nullopt when none was sent.
    std::optional<Notice> notice;
};

//! The purge of cfg's day: completes the started purge kept at report_path (on the evidence it
//! rested on, logging "Evidencia: …" for it), else rests on the evidence file or the bucket's
//! latest verified download (logged the same way once it is found to be evidence) and purges.
//! The report is written at report_path; with server and token, a purge that deleted something
//! gets a purge identifier and is certified ("deleted", with force): the report records the
//! request before it is sent and its answer when it comes (both written at report_path), and
//! its answer is logged. A finished report there whose request got no answer is asked again
//! with the same identifier; one that was answered only says so (PurgeEnd::answered). Throws
//! base::Interrupted, and base::Error when the report cannot be written before the request.
PurgeDay purge_day(const settings::NodeConfig& cfg, s3::Client& s3, const PurgeDayOptions& options);

}  // namespace qz::node::ocf
