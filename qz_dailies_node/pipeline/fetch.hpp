#pragma once
// A shoot day's camera files from the ingest bucket to the node's disk, and each card proved
// against its media hash list.
//
//   RemoteDay day = list_day(s3, "qz-ingest", "p1", "DAY03");
//   DownloadResult got = download_day(s3, day, ocf_dir, {.progress = meter, .log = log, .stop = stop});
//   for (const CardCheck& check : verify_day(ocf_dir, local_reports(ocf_dir), {.log = log}))
//       if (!check.ok()) fail(describe_problems(check));
//
// Object keys are outside input: a file lands only at a safe relative path that stays under
// the destination folder once links are resolved; any other is listed in `failed`. A stop
// (the stop token) throws base::Interrupted and leaves partial files for the next run.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/client.hpp"
#include "qz_uploader/verdict.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::fetch {

using base::Json;

//! The folder of card reports, under a day prefix and inside a local OCF folder.
inline constexpr std::string_view REPORTS_DIR = "_reports";
//! Part size of S3 downloads.
inline constexpr std::uint64_t DEFAULT_PART_SIZE = 67108864;

//! True when the extension (with its dot, any case) is a video or sound extension of the
//! day-folder scan: such a listed file is media, any other a sidecar.
bool is_media(std::string_view path);

//! A callable that takes one line; a callable that takes a number of bytes just processed.
using Log = base::LogSink;
using Progress = std::function<void(std::uint64_t bytes)>;

//! "projects/{project_id}/ocf/{day}/".
std::string day_prefix(std::string_view project_id, std::string_view day);

//! One object of the day.
struct RemoteFile {
    std::string key;
    std::uint64_t size = 0;
    //! The key without the day prefix, "/"-separated.
    std::string rel_path;
    //! rel_path up to its first "/" (the whole of it when it has none).
    std::string card() const;
    //! The ETag the listing gave ("" when it gave none): which object this is, not only its name.
    std::string etag;
};

//! A listed day.
struct RemoteDay {
    std::string bucket;
    std::string prefix;
    //! Every object under the prefix but folder markers and _reports/, in listing order.
    std::vector<RemoteFile> files;
    //! The keys ending in "/" outside _reports/ (folder markers, nothing to download), in
    //! listing order.
    std::vector<RemoteFile> markers;
    //! Card name to the uploader's card report.
    std::map<std::string, Json> reports;
    //! The distinct cards of `files` not beginning with "_", sorted.
    std::vector<std::string> cards() const;
    std::uint64_t total_bytes() const;
    std::vector<RemoteFile> files_of(std::string_view card) const;
};

struct DownloadResult {
    int files = 0;
    int skipped = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;  //!< rounded to 0.1 s
    std::vector<std::string> failed;
    //! "{rel_path}: {why}" for each path of `failed`, in its order.
    std::vector<std::string> errors;
    bool ok() const { return failed.empty(); }
};

//! What verifying one listed file found: the "status" of a card check's details, of an import's
//! copy details and of the download evidence's files. `failed`: what stands at the listed path
//! cannot be taken as it is (see entry_fault), or a media file the list does not cover; its
//! detail's "error" says why. `incomplete`: shorter than listed while it is still arriving
//! (uploader::verdict::size_verdict).
enum class VerifyResult { verified, size_only, mismatch, missing, missing_sidecar, failed, incomplete };
//! "verified", "size_only", "mismatch", "missing", "missing_sidecar", "failed", "incomplete".
std::string_view verify_result_text(VerifyResult result);
//! What a detail record that is not "verified" says to the operator: its "error", else its
//! status in the operator's language ("falta en el disco" / "missing on disk", "falta en el disco;
//! no es media" / "missing on disk; not media", ...).
std::string detail_text(const Json& detail);
//! nullopt for texts outside the set.
std::optional<VerifyResult> verify_result_named(std::string_view text);
//! The result a detail record carries in "status"; nullopt when it carries none of the set.
std::optional<VerifyResult> result_of(const Json& detail);

//! One card's verdict.
struct CardCheck {
    std::string card;
    std::string manifest_source;  //!< "mhl1", "ascmhl", "report" or ""
    int files = 0;
    int verified = 0;
    std::vector<std::string> mismatched;
    std::vector<std::string> missing;
    std::vector<std::string> size_only;
    std::vector<std::string> missing_sidecars;
    //! Listed paths whose file cannot be taken as it stands (entry_fault), and media files of the
    //! card folder that its MHL does not list (the run would render them unverified), each detail
    //! saying why.
    std::vector<std::string> failed;
    //! Listed paths shorter than listed while they are still arriving.
    std::vector<std::string> incomplete;
    std::optional<bool> upload_ok;
    std::optional<std::string> error;
    std::vector<Json> details;
    //! Path of each file verified or measured -> its modification time (ns) as it was checked;
    //! not part of the dictionary form, so a check read back from one has none.
    std::map<std::string, std::int64_t> checked_mtimes;

    bool ok() const { return mismatched.empty() && missing.empty() && failed.empty() && incomplete.empty() && !error; }
    //! The JSON form, keys in the order the node's reports keep ("failed" and then "incomplete" after
    //! "missing_sidecars" only when there are any), "ok" derived; without "details" when asked.
    Json as_dict(bool with_details = true) const;
    //! The inverse of as_dict (defaults for what is absent, "ok" derived again).
    static CardCheck from_dict(const Json& value);
};

//! A transport's refusal that no retry can change (an address it will not reach, a URL refused
//! again after a fresh signature): download_day stops at the first one instead of trying every
//! other file the same way.
class TransportRefused : public base::Error {
public:
    using base::Error::Error;
};

//! What download_day uses instead of direct S3 reads (the CDN transport).
class DownloadTransport {
public:
    virtual ~DownloadTransport() = default;
    //! How the download is recorded in reports ("cdn").
    virtual std::string name() const = 0;
    //! Called once with the files still to fetch, before the first download; throws to end the
    //! download call.
    virtual void prepare(const std::vector<RemoteFile>& files) = 0;
    //! Leaves the complete object at `local` or throws; `progress` may be called from several
    //! threads. A stop throws base::Interrupted and leaves what resumes the object; a refusal for
    //! good throws TransportRefused.
    virtual void download(const RemoteFile& file, const std::filesystem::path& local, const Progress& progress,
                          std::stop_token stop) = 0;
};

//! The day's objects and card reports. S3 failures are raised.
RemoteDay list_day(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day);

struct DownloadOptions {
    int concurrency = 8;
    std::uint64_t part_size = DEFAULT_PART_SIZE;
    Progress progress;
    Log log;
    //! Null: S3.
    DownloadTransport* transport = nullptr;
    //! Checked between files, parts and chunks.
    std::stop_token stop;
    //! Called on the calling thread once a file fetched by this call lies at its local path,
    //! before the next file is fetched.
    std::function<void(const RemoteFile& file, const std::filesystem::path& local)> on_fetched;
};

//! Downloads what is not yet on disk (a regular file of the listed size is skipped unread) so
//! that each file lies at dest_dir / rel_path, writes the card reports into dest_dir/_reports,
//! and returns the tally. S3 reads are conditional on the listed ETag, so a file is one object's
//! bytes; a file that starts retrying is logged once. Per-file failures are collected and
//! logged (a failed S3 file leaves no ".part" behind); a transport's refusal for good fails that
//! file and every file still to fetch, logged once; a failure of the transport's prepare is
//! raised; a stop raises base::Interrupted.
DownloadResult download_day(s3::Client& s3, const RemoteDay& remote, const std::filesystem::path& dest_dir,
                            const DownloadOptions& options = {});

//! The manifest rebuilt from a card report: its files with both "hash_mhl" and "hash_algo".
uploader::mhl::MHLManifest manifest_from_report(const std::filesystem::path& card_dir, const Json& report);

//! The Spanish text of a problem of a card's history (uploader::verdict::history_problems): for a
//! reference "falta la historia que referencia", "la historia que referencia queda fuera de la
//! jornada; no se sigue", "... queda tras un enlace fuera de la jornada; no se sigue", "... no se
//! puede leer ({error})", "la referencia es una ruta absoluta; no nombra ninguna historia de la
//! jornada", "la referencia no nombra ninguna generación de una carpeta ascmhl", "la historia que
//! referencia es otra: su C4 no es el de la referencia"; for the chain "historia {card}: falta la
//! generación {file} que nombra la cadena", "historia {card}: la generación {file} no es la que
//! nombra la cadena", "historia {card}: la generación {file} que nombra la cadena no se puede leer
//! ({error})", "historia {card}: no se puede leer el archivo de la cadena ({error})".
std::string history_problem_text(const uploader::verdict::HistoryProblem& problem);

//! The history's problems as a card's lists carry them: each path to `missing` or `mismatched`
//! (HistoryProblem::is_missing) with a detail {"path", "status", "error"} in `details`.
void add_history_problems(const std::vector<uploader::verdict::HistoryProblem>& problems,
                          std::vector<std::string>& missing, std::vector<std::string>& mismatched,
                          std::vector<Json>& details);

//! The Spanish error of a file still arriving: "incompleto (aún se está copiando): {size} de
//! {mhl_size} bytes".
std::string incomplete_text(std::uint64_t size, std::uint64_t mhl_size);

//! The Spanish error of a listed file not made yet while its card still arrives
//! (uploader::verdict::still_to_come).
inline constexpr std::string_view NOT_THERE_YET = "aún no está (se está copiando)";

//! The Spanish error of a file whose size is not the one its list gives (cut, or grown): "tamaño
//! {size} distinto al del manifiesto ({mhl_size})".
std::string size_differs_text(std::uint64_t size, std::uint64_t mhl_size);

struct VerifyOptions {
    Progress progress;
    bool size_only = false;
    //! The folder the day's cards lie in (verify_day's OCF folder, a disk's day folder), where the
    //! card's child histories must be, below it or beside it; empty: the folder holding the card.
    std::filesystem::path within;
    //! How long the card's files and manifest must have been still before a file shorter than
    //! listed is a mismatch rather than incomplete (uploader::verdict::arriving); 0 for files
    //! that cannot be arriving (the node's own downloads and copies).
    double settle_seconds = uploader::verdict::DEFAULT_SETTLE_SECONDS;
    //! "now" of that test; null: the system clock.
    const base::Clock* clock = nullptr;
    //! Checked between blocks of every file.
    std::stop_token stop;
};

//! The reason given for a listed file that is a link: "es un enlace; no se copia".
inline constexpr std::string_view LINK_REASON = "es un enlace; no se copia";
//! The reason given for a listed path where something other than a regular file stands.
inline constexpr std::string_view NOT_REGULAR_REASON = "no es un archivo regular";
//! The reason given for a media file of a card folder that the card's MHL does not list.
inline constexpr std::string_view NOT_LISTED_REASON = "el MHL de la tarjeta no lo lista; no se procesa sin verificar";

//! Why the card's entry path names nothing that can be taken as it stands, when something stands
//! there (or the name itself is at fault): the name's base::name_fault, LINK_REASON when a link
//! stands on its way below the root, NOT_REGULAR_REASON for a FIFO, device or folder. nullopt
//! for a regular file and where nothing stands (missing), and for an absolute path or one with
//! "." or ".." parts, which stays the caller's to judge.
std::optional<std::string> entry_fault(const std::filesystem::path& root, std::string_view rel_path);

//! "{path}: {error}" for the first five `failed` paths (shown by base::printable; the error that
//! the path's detail of status "failed" gives, the path alone without one), joined by "; ", with
//! "; …" after them when there are more; "" when there are none.
std::string failed_text(const std::vector<std::string>& failed, const std::vector<Json>& details);

//! A card's problems counted, as the import and the background check give them: "tarjeta {card}:
//! {m} no coinciden, {k} faltan", then ", {i} aún se están copiando" when files are still
//! arriving, then "; " and failed_text (alone when only files failed), then " ({error})" when
//! there is one; a card that could not be verified at all says so first: "tarjeta {card}:
//! {error}", followed by "; " and the counts only when there are any.
std::string counted_problems(std::string_view card, std::size_t mismatched, std::size_t missing,
                             const std::vector<std::string>& failed, const std::vector<Json>& details,
                             const std::optional<std::string>& error, std::size_t incomplete = 0);

//! The card folder checked against its MHL, else against the report's digests. An entry that
//! names nothing to check (a path that cannot be a file of the card, a size that is no number
//! of bytes) is a problem of the card ("missing" or "mismatch", with an "error"); a list of
//! nothing else is an error. A listed path with an entry_fault is `failed`. A listed file not
//! there while its card still arrives (uploader::verdict::still_to_come, with the options'
//! settle time) is `incomplete`, its error NOT_THERE_YET. A file absent from a
//! card that came from a disk keeps the verdict the disk's card report (source "disk") gave it,
//! when that was a problem, so every road names the problem as the import found it. A file
//! recorded as failed in the card's history is held to the digest before it: a match carries a
//! "note", a mismatch names the generation. Throws what reading a present file throws,
//! base::Interrupted when stopped.
CardCheck verify_card(const std::filesystem::path& card_dir, const std::optional<Json>& report = std::nullopt,
                      const VerifyOptions& options = {});

//! The card folders of ocf_dir, found by the uploader's own discovery (mhl::cards_of): each
//! sub-folder (links to folders count) not beginning with "." or "_", in sorted order, then the
//! cards below it (histories nested at any depth or referenced, cards whose history cannot be
//! read); a sub-folder without a manifest of its own that holds cards is left out. Each real
//! folder once, under the first path met (a sub-folder's own first). Empty when ocf_dir is no
//! folder.
std::vector<std::filesystem::path> card_dirs(const std::filesystem::path& ocf_dir);

//! What changed of the media files the checks vouched for (verified or by size: the size of
//! their detail, and the modification time where the check holds one, checked_mtimes) since
//! they were checked, each card looked for among ocf_dir's card_dirs by its name: "tarjeta {card}:
//! {path} cambió después de verificarse: {how}" ("tiene {n} bytes y tenía {m} al verificarse",
//! "se modificó de nuevo", "ya no está", why it cannot be read), in the checks' order. Never
//! throws.
std::vector<std::string> changed_since_checked(const std::vector<CardCheck>& checks,
                                               const std::filesystem::path& ocf_dir);

//! Card name to report, from ocf_dir/_reports/*.json (unreadable ones skipped).
std::map<std::string, Json> local_reports(const std::filesystem::path& ocf_dir);

//! "{a} no coinciden{an}, {b} faltan{bn}", or localized through tr; ", {c} aún se están
//! copiando{cn}" / ", {c} still being copied{cn}" when files are still arriving; a card with
//! `failed` files adds "; " and their failed_text (alone when nothing else is wrong).
std::string describe_problems(const CardCheck& check, bool localized = false);

//! Everything that keeps the card from verifying, as the node says it: why it could not be
//! verified at all first, when it could not (its `error`), then describe_problems when that
//! names anything ("{error} · {problems}"; the error alone; the problems alone).
std::string check_problems(const CardCheck& check, bool localized = false);

struct VerifyDayOptions {
    Progress progress;
    Log log;
    bool size_only = false;
    //! As VerifyOptions::settle_seconds.
    double settle_seconds = uploader::verdict::DEFAULT_SETTLE_SECONDS;
    const base::Clock* clock = nullptr;
    std::stop_token stop;
    //! The device of a card folder; unset: st_dev of its resolved path (0 when unreadable).
    std::function<dev_t(const std::filesystem::path&)> device_of;
};

//! One check per folder of card_dirs, in that order; cards of one device one after another,
//! one "qz-verify" thread per device when there are several. The first error is raised after
//! every worker has finished.
std::vector<CardCheck> verify_day(const std::filesystem::path& ocf_dir, const std::map<std::string, Json>& reports = {},
                                  const VerifyDayOptions& options = {});

}  // namespace qz::node::fetch
