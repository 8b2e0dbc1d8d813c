#pragma once
// A shoot day from a shuttle disk into the node's work folder: every card copied to
// <work>/<project>/<day>/OCF/<card>/ while its digest is computed in the same read and compared
// with the card's MHL, a card report per card in OCF/_reports/, the day's loose materials in
// OCF/_materiales/, and with a Varnex session the cards registered and the day closed.
//
//   reports::ImportReport report = import_day(cfg, "/media/SHUTTLE/DAY03", {.log = log, .stop = stop});
//   if (!report.ok) return;                             // also in <day>/import_report.json
//
// Manifests and folder names on the disk are outside input: a card's name must be one safe
// path segment not beginning with "_" or ".", and every file lands inside OCF/<card> or
// OCF/_materiales; the walks for extra files and materials neither follow nor copy links.
// Every file of the day is copied or named as left behind, with its reason (a name with control
// characters or not UTF-8, a link, no regular file, a folder that cannot be read, a sound roll
// still being written), and the report is not ok while any is. A card of a name that OCF/ holds
// with other files already (another disk's) is not mixed into it. Copies go through
// base::part_path ("<name>.part"), renamed when whole, so a stop (base::Interrupted) or a read or
// write failure leaves only ".part" files, and a rerun completes them.

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/day_stages.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/verdict.hpp"
#include "varnex/day_calls.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::importer {

using base::Json;

inline constexpr std::string_view MATERIALS_DIR = "_materiales";
inline constexpr std::string_view REPORT_SCHEMA = "varnex.ingest.card_report/1";
inline constexpr std::string_view IMPORT_SCHEMA = "varnex.dailies.disk_import/1";
inline constexpr std::string_view IMPORT_REPORT_FILE = "import_report.json";
//! Lower-cased extensions of loose materials.
inline constexpr std::array<std::string_view, 15> MATERIAL_EXT = {".cc",  ".3dl", ".ale",  ".bwf",  ".ccc",
                                                                  ".cdl", ".csv", ".dat",  ".edl",  ".pdf",
                                                                  ".txt", ".wav", ".cube", ".ilut", ".olut"};
//! Time limit of every server call of the import.
inline constexpr std::chrono::seconds POST_TIMEOUT{120};
//! The error of an MHL entry whose path would leave the card (on the disk or in the copy).
inline constexpr std::string_view OUTSIDE_CARD = "ruta fuera de la tarjeta";

//! Receives the length of every block read (copies and re-reads of existing copies).
using Progress = std::function<void(std::uint64_t bytes)>;

//! The outcome of copying one card.
struct ImportedCard {
    std::string card;
    std::string source_dir;
    std::string dest_dir;
    std::string manifest_format;
    int files = 0;
    std::uint64_t bytes = 0;
    int copied = 0;
    int skipped = 0;
    int verified = 0;
    std::vector<std::string> mismatched;
    std::vector<std::string> missing;
    std::vector<std::string> size_only;
    int extra = 0;
    //! Listed paths whose file cannot be taken as it stands (fetch::entry_fault), not copied.
    std::vector<std::string> failed;
    //! Listed paths shorter than listed while they are still arriving, not copied.
    std::vector<std::string> incomplete;
    //! One per MHL entry, in MHL order; not part of the dictionary form.
    std::vector<Json> details;
    //! Errors of the import for the card's files beyond its MHL that were left behind
    //! (CardExtras::problems); not part of the dictionary form.
    std::vector<std::string> problems;
    //! Media files of the card folder its MHL does not list, card-relative, left on the disk
    //! (CardExtras::uncovered); not part of the dictionary form.
    std::vector<std::string> uncovered;
    std::optional<std::string> error;
    base::SysTime started_at{};
    std::optional<base::SysTime> finished_at;

    bool ok() const { return mismatched.empty() && missing.empty() && failed.empty() && incomplete.empty() && !error; }
    //! card, source_dir, dest_dir, manifest_format, files, bytes, copied, skipped, verified,
    //! mismatched, missing, size_only, extra, failed and incomplete (only when there are any),
    //! error, ok.
    Json as_dict() const;
    //! The import's error for a card that is not ok: "tarjeta {card}: {m} no coinciden, {k}
    //! faltan", then "; " and fetch::failed_text (alone when only files failed), " ({error})".
    std::string failed_text() const;
};

//! What of a card folder lies beside its manifest's entries.
struct CardExtras {
    //! Regular files the manifest does not list and that are no media (its own files, the ascmhl
    //! folder, sidecars): copied with the card.
    std::vector<std::filesystem::path> files;
    //! Media files (fetch::is_media) the manifest does not list: nothing vouches for them, so they
    //! are left on the disk, never rendered with the card.
    std::vector<std::filesystem::path> uncovered;
    //! Errors of the import, one per file or folder of the card left behind: a name that
    //! base::name_fault refuses ("{path}: {fault}; no se copia"), a folder that cannot be read
    //! (unreadable_text), a linked file or a linked folder but one that leads back into the card or
    //! to a folder holding it (link_text).
    std::vector<std::string> problems;
};

//! The card's files beyond its manifest's entries, walked without following links, hidden names
//! left out. Never throws for what is on the disk.
CardExtras card_extras(const uploader::mhl::MHLManifest& manifest);

//! The error for a card whose name another card with other files holds already:
//! "tarjeta {card}: {root} tiene otros archivos que {other}; no se mezclan".
std::string twin_text(std::string_view card, const std::filesystem::path& root, const std::filesystem::path& other);

//! The error for a card whose folder in OCF/ holds media files its MHL does not list (another
//! card's copy left them): "tarjeta {card}: {dest} tiene archivos de media que su MHL no lista
//! ({first three}…); no se mezclan".
std::string uncovered_text(std::string_view card, const std::filesystem::path& dest,
                           const std::vector<std::string>& clips);

//! What follows a card's name in OCF/_reports/ while its copy is under way: the card it comes
//! from (its source and manifest entries), removed once the card is whole.
inline constexpr std::string_view COPYING_SUFFIX = ".copying";

//! OCF/_reports/<card>.copying.
std::filesystem::path copying_path(const std::filesystem::path& ocf_dir, std::string_view card);

//! The error for a card whose name an unfinished copy of another card holds (another disk's, or
//! one nobody recorded): "tarjeta {card}: {dest} es una copia sin terminar de {from}; no se
//! completa con {root}", or, not knowing where it came from, "tarjeta {card}: {dest} es una
//! copia sin terminar de otra tarjeta; bórrala y vuelve a importar" (in English when the
//! language is, i18n).
std::string unfinished_text(std::string_view card, const std::filesystem::path& root, const std::filesystem::path& dest,
                            const std::optional<std::filesystem::path>& from);

//! The error for a card whose name is another card's once case-folded and NFC-normalised
//! (base::name_key), one folder on an exFAT or APFS work disk: "tarjeta {card}: {root} y {other}
//! son una sola carpeta en un disco que no distingue mayúsculas; no se mezclan".
std::string case_twin_text(std::string_view card, const std::filesystem::path& root,
                           const std::filesystem::path& other);

//! The error of a path of a card that another of its paths is once case-folded and
//! NFC-normalised (base::case_twins): "choca con {other} en un disco que no distingue
//! mayúsculas; no se mezclan". Neither is copied.
std::string case_twin_entry(std::string_view other);

//! The error for a work folder inside a day folder being read (an import would copy its own
//! output again): "la carpeta de trabajo {work} está dentro de la jornada {day}; usa otra";
//! nullopt when it is not.
std::optional<std::string> work_inside_day(const std::filesystem::path& work_dir, const std::filesystem::path& day);

//! What the day folder says of its import, for a run that takes its cards from OCF/: each error
//! of an import_report.json that is not ok ("importación: {error}", or "importación: no terminó
//! bien ({path})" when it names none), "importación: no se puede leer {path}: {reason}" for one
//! that cannot be read as an import report, and "importación: tarjeta {card}: la copia quedó sin
//! terminar; vuelve a importar" for each card whose copy was cut short. Empty when no import
//! stands there or it was ok. Never throws.
std::vector<std::string> import_verdict(const std::filesystem::path& day_dir);

//! work_inside_day for the folders a day's cards lie in: the nearest folder holding the work
//! folder (itself included, up to the top of its volume and short of a folder all users share)
//! that is a card or has a card folder directly in it, whatever the records say; then the
//! sources a day folder's records name: its import's day folder, its local runs' disks
//! (registered.json) and the folders holding the cards OCF/ links to. nullopt when the work
//! folder lies inside none. Never throws.
std::optional<std::string> day_inside_source(const std::filesystem::path& work_dir,
                                             const std::filesystem::path& day_dir);

//! The error of a card name the node takes no card under ("tarjeta {card}: nombre no válido", or
//! "tarjeta {card}: {fault}" for a base::name_fault, the name shown by base::printable); nullopt
//! for a good one (one safe path segment not beginning with "_" or ".").
std::optional<std::string> card_name_problem(std::string_view name);

//! "{path}: {fault}; no se copia", the path shown by base::printable.
std::string name_text(const std::filesystem::path& path, std::string_view fault);

struct CopyOptions {
    Progress progress;
    //! Checked between blocks and files.
    std::stop_token stop;
    const base::Clock* clock = nullptr;  //!< null: the system clock
    //! How long the card's files and manifest must have been still before a file shorter than its
    //! MHL says is a mismatch rather than incomplete (uploader::verdict::arriving).
    double settle_seconds = uploader::verdict::DEFAULT_SETTLE_SECONDS;
};

//! Copies the card into dest_dir, each MHL entry while hashing it (a copy of the right size whose
//! digest matches is kept unread again), then the card's files the MHL does not list. Throws
//! base::Error on a read or write failure and base::Interrupted when stopped; what was being
//! copied is then only a ".part" file.
ImportedCard copy_card(const uploader::mhl::MHLManifest& manifest, const std::filesystem::path& dest_dir,
                       const CopyOptions& options = {});

//! The card report "varnex.ingest.card_report/1" of a copied card, source "disk".
Json build_disk_report(const ImportedCard& card, std::string_view project_id, std::string_view day);

//! The import's error for a folder or file of the day that cannot be read:
//! "{path}: no se puede leer ({reason}); no se copia".
std::string unreadable_text(const std::filesystem::path& path, std::string_view reason);

//! The import's and local mode's error for a link of the day folder that is passed over
//! (links are never followed): "{path}: es un enlace; no se copia".
std::string link_text(const std::filesystem::path& path);

//! The error for a card folder of the day that is a link, left out: "{path}: la tarjeta es un
//! enlace; no se copia".
std::string card_link_text(const std::filesystem::path& path);

//! The links of a day folder, outside the card roots, that a copy passes over: each linked
//! folder where discovery looks for cards that would be a card (card_link_text), each other linked folder (but one that
//! leads back into the day, or to a folder that holds it) and each linked file with a MATERIAL_EXT extension
//! (link_text), in walk order.
std::vector<std::string> passed_links(const std::filesystem::path& top,
                                      const std::vector<std::filesystem::path>& card_roots);

//! What copy_materials took, and what of the day it could not take.
struct MaterialsCopy {
    //! Day-relative paths of the materials taken ("/" separators), in walk order.
    std::vector<std::string> paths;
    //! How many of them were copied now (the others stood there already).
    std::size_t copied = 0;
    //! Errors of the import (Spanish), one per folder or file of the day that could not be read
    //! ("{path}: no se puede leer ({reason}); no se copia", the day folder itself when it is
    //! gone), per card folder that is a link ("{path}: la tarjeta es un enlace; no se copia"), per
    //! other linked folder (but one that leads back into the day, or to a folder that holds it)
    //! or linked material file ("{path}: es un enlace; no se copia"), per material whose name
    //! base::name_fault refuses (name_text) and per sound roll still being written or empty
    //! (copy_material).
    std::vector<std::string> problems;
};

//! Copies the loose materials of the day folder that lie in no card (by MATERIAL_EXT) to
//! ocf_dir/_materiales/<day-relative path>, unless a copy of the same size that is not older
//! than the file stands there. Links are not followed. Throws base::Error when a file that was
//! opened cannot be copied, or written.
MaterialsCopy copy_materials(const std::filesystem::path& src, const std::filesystem::path& ocf_dir,
                             const std::vector<std::filesystem::path>& card_roots, const base::LogSink& log = {},
                             std::stop_token stop = {});

//! Copies `src` to `dest` through "<dest>.part" in 8 MiB blocks, reading the next block while the
//! last one is written and hashed; renames the whole copy over `dest` and gives it the source's
//! times and permission bits (failures of that last step ignored). With `algo` empty nothing is
//! hashed and "" is returned, else the hex digest. Throws base::Error on read or write failures,
//! base::Interrupted when stopped, what `progress` throws.
std::string copy_hashing(const std::filesystem::path& src, const std::filesystem::path& dest, std::string_view algo,
                         const Progress& progress = {}, std::stop_token stop = {});

//! Copies a loose file (no digest) unless a regular file of its size that is not older than it
//! stands at `dest`; true when copied. Throws as copy_hashing.
bool copy_if_changed(const std::filesystem::path& src, const std::filesystem::path& dest, std::stop_token stop = {});

//! Copies one loose material of the day (copy_if_changed) unless it cannot be taken as it is:
//! gives the problem instead (nothing copied, or the copy removed): a sound file whose header
//! does not agree with its length or that changed while it was copied
//! (wav_date::incomplete_text), or one that holds no sound (wav_date::empty_text). Throws as
//! copy_hashing.
std::optional<std::string> copy_material(const std::filesystem::path& src, const std::filesystem::path& dest,
                                         std::stop_token stop = {});

struct ImportOptions {
    //! False registers the cards and leaves the day open.
    bool close = true;
    //! Text sent with the day close.
    std::optional<std::string> note;
    std::shared_ptr<http::Transport> transport;
    base::LogSink log;
    Progress progress;
    std::stop_token stop;
    const base::Clock* clock = nullptr;
};

//! Imports the day folder `source` of a disk (see the top of this header) and gives the import
//! report, also written to <day>/import_report.json. Throws base::Error for a copy failure,
//! day_run::DayLockLost when the day's lock file is found removed or replaced (asked before each
//! card and before the materials), http::HttpError when the server cannot be reached,
//! base::Interrupted when stopped; no report is written then.
reports::ImportReport import_day(settings::NodeConfig& cfg, const std::filesystem::path& source,
                                 const ImportOptions& options = {});

}  // namespace qz::node::importer
