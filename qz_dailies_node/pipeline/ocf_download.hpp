#pragma once
// The archive download of a shoot day's camera files from the bucket: resumable and verified,
// leaving its evidence beside the material and in the bucket, where a purge finds it
// (purge.hpp).
//
//   DayDownload day = download_day(cfg, "~/Archive", {.log = log});   // and the server told
//
// or, step by step:
//
//   OcfDownload got = download_ocf(s3, "qz-ingest", "p1", "DAY03", "~/Archive", "QZ", {.log = log});
//   post_ocf_event(server, token, "p1", "DAY03", varnex::OcfNotice::downloaded, got.report);
//   // later, from any machine:
//   std::optional<Json> evidence = latest_download_report(s3, "qz-ingest", "p1", "DAY03");

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/ocf.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/s3/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::ocf {

inline constexpr std::string_view SCHEMA_DOWNLOAD = "varnex.dailies.ocf_download/1";
//! Base names of the download evidence under the day's _reports/ begin with this.
inline constexpr std::string_view EVIDENCE_PREFIX = "_download_";
//! A present archive file this machine did not download as the object now listed is moved to
//! "<file>.qz-prev" and fetched again; it goes back in place unless the new bytes verify.
inline constexpr std::string_view ASIDE_SUFFIX = ".qz-prev";
//! What follows a key that cannot be a path inside the day: the download does not fetch it, the
//! purge does not delete it (an HTTP path with "." or ".." segments may be rewritten on its way).
inline constexpr std::string_view UNSAFE_KEY_DOWNLOAD = "la clave no es una ruta segura dentro del día; no se baja";

//! A card the uploader certified (its card report is in the bucket, or a parent's history names
//! it) without any object left: "{card}: el uploader la subió y no está en el bucket". The
//! download is then not ok, so no purge rests on it.
std::string gone_text(std::string_view card);

//! A file the uploader's card report (or materials report) says it sent, without its object in
//! the bucket: "{card}/{path}: el uploader lo subió y no está en el bucket". The download is
//! then not ok.
std::string gone_file_text(std::string_view path);

//! The files a card report (or the materials report, `card` "_materiales") says were sent
//! (status "done"): each object's key and its path under the day prefix.
std::vector<std::pair<std::string, std::string>> sent_files(const Json& report, std::string_view prefix,
                                                            std::string_view card);

//! The card a child history reference names: the folder holding the referenced "ascmhl" folder
//! ("Reels/a/N001/ascmhl/0001.mhl" gives "N001"); nullopt for a reference that names none.
std::optional<std::string> referenced_card(std::string_view reference);

//! What stands between a key and the other key that a volume telling neither case nor Unicode
//! normalisation apart would store in the same file: "{key}: en un disco que no distingue
//! mayúsculas o acentos choca con {other}; no se baja" (day_twins).
inline constexpr std::string_view CASE_TWIN_DOWNLOAD = "en un disco que no distingue mayúsculas o acentos choca con";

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
//! ok, and so are two keys whose paths (or folders) are one once case-folded and NFC-normalised,
//! whatever the archive's file system (CASE_TWIN_DOWNLOAD, day_twins). Each card report (and the
//! materials report) is held against the bucket: a file it says was sent that the bucket no
//! longer holds is named (gone_file_text) and makes the report not ok, whatever the manifests
//! that came down say. After `problems` comes `sequence` (sequence_of: one more than the highest
//! of the day's download reports in the bucket; one that cannot be read makes the report not
//! ok), and the report ends with `machine_id`, this machine's identifier (base::machine_id), by
//! which a purge knows the archive is here. Throws ocf_dest's error
//! and "la jornada está vacía en s3://{bucket}/{prefix}" before anything is made, what listing the bucket or preparing
//! the transport throws, and base::Interrupted when stopped.
OcfDownload download_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
                         const std::filesystem::path& dest_root, std::string_view code,
                         const DownloadOcfOptions& options = {});

//! A download report as the bucket keeps it.
struct StoredReport {
    std::string key;  //!< <prefix>_reports/_download_<stamp>.json
    Json report;
    //! Why it is no evidence a purge may rest on (evidence_problem); nullopt when it is.
    std::optional<std::string> problem;
    //! The <stamp> of the key ("" when the key has none).
    std::string stamp() const;
};

struct EvidenceLookup {
    base::LogSink log;
};

//! A download report's place among the day's: its `sequence`, one more than the highest of the
//! day's download reports in the bucket when it was stored; 0 for a report without one.
std::uint64_t sequence_of(const Json& report);

//! The newest download report of this bucket, project and day stored in the bucket, whatever it
//! says: the highest `sequence`, then the one the bucket received last (its listing's time, the
//! service's own clock), then the later key; never the clocks of the machines that wrote them.
//! Bodies that are not JSON and reports of another schema, bucket, project or day are passed
//! over, each with a line naming it. `problem` says why the newest is no evidence a purge may
//! rest on: a purge rests on the newest word of the day or on none. nullopt when the day has
//! none. Throws the store's errors.
std::optional<StoredReport> latest_download_evidence(s3::Client& s3, std::string_view bucket,
                                                     std::string_view project_id, std::string_view day,
                                                     const EvidenceLookup& lookup = {});

//! Why `evidence` is no download report a purge of this bucket, project and day may rest on: not
//! an object, another schema, another day's (or bucket's), not ok, members of the wrong type,
//! object keys outside the day prefix (or with "." or ".." segments), or two object keys that are
//! one file on a case-insensitive volume (day_twins) and not one object (size and ETag).
//! nullopt when it may.
std::optional<std::string> evidence_problem(const Json& evidence, std::string_view bucket, std::string_view project_id,
                                            std::string_view day);

//! latest_download_evidence's report, when it is evidence a purge may rest on; nullopt when the
//! day's newest download report is not, or there is none.
std::optional<Json> latest_download_report(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                           std::string_view day);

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
    std::optional<varnex::Outcome> notice;
};

//! The day of `cfg` downloaded and verified for the archive (download_ocf through
//! cdn::make_transport and storage::make_s3, with cfg's concurrency and part size), then with
//! server and token the server told ("downloaded"). The recipe read for the code leaves nothing
//! on disk (its template and LUT go to a scratch folder), so a refused day writes nothing. Throws what download_ocf,
//! make_transport and make_s3 throw.
DayDownload download_day(settings::NodeConfig& cfg, const std::filesystem::path& dest_root,
                         const DownloadDayOptions& options = {});

//! What a stat says of a file: enough to tell, without reading it, that it is still the file a
//! download left (a rewrite in place changes the times, a replacement the inode). The download
//! records it of every file it leaves; the purge reads it back.
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileStat&) const = default;
};

//! The stat of a regular file, links not followed; nullopt for anything else or no file.
std::optional<FileStat> stat_of(const std::filesystem::path& path);
//! A stat as the download report records it ({"size", "mtime_ns", "ctime_ns", "ino"});
//! nullopt for another shape.
std::optional<FileStat> stat_from(const Json& value);

namespace detail {

//! An ok download report: its schema, and `ok` true.
bool usable_evidence(const std::optional<Json>& evidence);

}  // namespace detail

}  // namespace qz::node::ocf
