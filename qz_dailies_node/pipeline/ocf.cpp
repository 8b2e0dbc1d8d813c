#include "qz_dailies_node/pipeline/ocf.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/body.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::node::ocf {

using reports::PurgeReport;

namespace fs = std::filesystem;
namespace hashing = uploader::hashing;
namespace mhl = uploader::mhl;
using i18n::tr;

using day_run::load_recipe;
using settings::NODE_VERSION;
using settings::NodeConfig;
using settings::put_local_json;

namespace {

const std::string REPORTS_HEAD = std::string(fetch::REPORTS_DIR) + "/";
const std::string MATERIALS_HEAD = "_materiales/";

void say(const base::LogSink& log, std::string_view line) {
    if (log) log(line);
}

const base::Clock& clock_of(const base::Clock* clock) {
    return clock ? *clock : base::system_clock();
}

using base::member_or_null;
using base::member_string;

std::optional<std::uint64_t> size_of(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
    return std::nullopt;
}

// "20261001T180405Z": the evidence keys sort by time.
std::string stamp_of(base::SysTime now) {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

// The time a "20261001T180405Z" stamp names; nullopt for another shape.
std::optional<base::SysTime> stamp_time(std::string_view stamp) {
    if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
    try {
        return base::parse_iso(fmt::format("{}-{}-{}T{}:{}:{}Z", stamp.substr(0, 4), stamp.substr(4, 2),
                                           stamp.substr(6, 2), stamp.substr(9, 2), stamp.substr(11, 2),
                                           stamp.substr(13, 2)))
            .instant;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double seconds_since(base::MonoTime start, const base::Clock& clock) {
    return base::round_to(std::chrono::duration<double>(clock.monotonic() - start).count(), 1);
}

std::string quoted_list(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) shown.push_back(fmt::format("'{}'", items[i]));
    return fmt::format("[{}]", fmt::join(shown, ", "));
}

// The key of a files entry: prefix + card + "/" + path (the card alone for an object at the
// top of the prefix).
std::string entry_key(std::string_view prefix, const Json& entry) {
    const std::string card = member_string(entry, "card");
    const std::string path = member_string(entry, "path");
    return path.empty() ? std::string(prefix) + card : fmt::format("{}{}/{}", prefix, card, path);
}

std::string crc32_hex(std::uint32_t crc) {
    return fmt::format("{:08x}", crc);
}

// The CRC32 of S3's base64 form as hex; "" for a composite (multipart) checksum or no checksum.
std::string crc32_hex_of_base64(std::string_view b64) {
    if (b64.empty() || b64.find('-') != std::string_view::npos) return {};
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t bits = 0;
    int count = 0;
    std::string bytes;
    for (char c : b64) {
        if (c == '=') break;
        const auto at = ALPHABET.find(c);
        if (at == std::string::npos) return {};
        bits = (bits << 6) | at;
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    if (bytes.size() != 4) return {};
    std::uint32_t crc = 0;
    for (unsigned char b : bytes) crc = (crc << 8) | b;
    return crc32_hex(crc);
}

bool digests_agree(const Reference& ref, std::string_view algo, std::string_view digest) {
    if (ref.algo == "crc32" || algo == "crc32")
        return ref.algo == algo && base::ascii_lower(ref.digest) == base::ascii_lower(base::trim(digest));
    try {
        if (hashing::canonical(algo) != ref.algo) return false;
        return hashing::hashes_match(ref.algo, ref.digest, digest);
    } catch (const std::exception&) {
        return false;
    }
}

// The uploader's materials report of the day, or nullopt when the bucket has none (or it is
// not JSON). Other read failures are thrown.
std::optional<Json> materials_report(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    try {
        const auto got = s3.get_object({.bucket = std::string(bucket),
                                        .key = std::string(prefix) + REPORTS_HEAD + std::string(MATERIALS_REPORT),
                                        .max_bytes = s3::MAX_REPORT_BYTES});
        Json report = base::parse_json(got.body);
        if (report.is_object()) return report;
    } catch (const s3::ServiceError& e) {
        if (e.code() != "NoSuchKey" && e.code() != "404" && e.status() != 404) throw;
    } catch (const base::ValueError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

// Key -> (xxh64 digest) of the materials report's files.
std::map<std::string, std::string> materials_digests(const std::optional<Json>& report, std::string_view prefix) {
    std::map<std::string, std::string> out;
    if (!report) return out;
    const Json* files = base::find_member(*report, "files");
    if (!files || !files->is_array()) return out;
    for (const Json& f : *files) {
        const std::string path = member_string(f, "path");
        const std::string digest = member_string(f, "hash_computed");
        const std::string algo = member_string(f, "hash_algo");
        if (path.empty() || digest.empty() || (!algo.empty() && base::ascii_lower(algo) != "xxh64")) continue;
        out[std::string(prefix) + MATERIALS_HEAD + path] = base::ascii_lower(digest);
    }
    return out;
}

// The object's stored CRC32 as hex, "" when the bucket keeps none for the whole object.
std::string stored_crc32(s3::Client& s3, std::string_view bucket, const std::string& key) {
    const auto head = s3.head_object({.bucket = std::string(bucket), .key = key});
    return crc32_hex_of_base64(head.checksum_crc32);
}

// A files entry for an object no card list names.
Json extra_entry(s3::Client& s3, std::string_view bucket, const fetch::RemoteFile& file, const fs::path& ocf_dir,
                 const std::map<std::string, std::string>& materials, const fetch::Progress& progress) {
    const auto slash = file.rel_path.find('/');
    const std::string card = file.card();
    const std::string path = slash == std::string::npos ? std::string() : file.rel_path.substr(slash + 1);
    Json entry{{"card", card},         {"path", path},
               {"size", file.size},    {"status", fetch::verify_result_text(fetch::VerifyResult::size_only)},
               {"hash_algo", nullptr}, {"hash", nullptr},
               {"error", nullptr}};
    const auto local = base::contained_path(ocf_dir, file.rel_path);
    std::error_code ec;
    if (!local || !fs::is_regular_file(*local, ec)) {
        entry["status"] = fetch::verify_result_text(fetch::VerifyResult::missing);
        return entry;
    }
    std::string algo, expected;
    if (file.rel_path.starts_with(MATERIALS_HEAD)) {
        if (auto it = materials.find(file.key); it != materials.end()) algo = "xxh64", expected = it->second;
    } else if (std::string crc = stored_crc32(s3, bucket, file.key); !crc.empty()) {
        algo = "crc32", expected = std::move(crc);
    }
    if (algo.empty()) return entry;
    std::string computed;
    if (algo == "crc32") {
        computed = crc32_hex(s3::Body::from_file(*local).crc32());
        if (progress) progress(file.size);
    } else {
        computed = hashing::file_hashes(*local, {algo}, progress).at(algo);
    }
    entry["hash_algo"] = algo;
    if (digests_agree({algo, expected}, algo, computed)) {
        entry["status"] = fetch::verify_result_text(fetch::VerifyResult::verified);
        entry["hash"] = computed;
    } else {
        entry["status"] = fetch::verify_result_text(fetch::VerifyResult::mismatch);
        entry["error"] = fmt::format("{} no coincide: bucket {} · calculado {}", algo, expected, computed);
    }
    return entry;
}

// ETags are compared without the quotes the service puts around them.
std::string bare_etag(std::string_view etag) {
    std::string t = base::trim(etag);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

bool usable_evidence(const std::optional<Json>& evidence) {
    if (!evidence || !evidence->is_object()) return false;
    if (member_string(*evidence, "schema") != SCHEMA_DOWNLOAD) return false;
    const Json* ok = base::find_member(*evidence, "ok");
    return ok && ok->is_boolean() && ok->get<bool>();
}

// The uploads of the prefix not yet completed, every page.
std::vector<s3::MultipartUploadInfo> pending_uploads(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    std::vector<s3::MultipartUploadInfo> out;
    s3::ListMultipartUploadsRequest request{.bucket = std::string(bucket), .prefix = std::string(prefix)};
    for (;;) {
        auto page = s3.list_multipart_uploads(request);
        out.insert(out.end(), page.uploads.begin(), page.uploads.end());
        if (!page.is_truncated || (page.next_key_marker.empty() && page.next_upload_id_marker.empty())) break;
        if (page.next_key_marker == request.key_marker && page.next_upload_id_marker == request.upload_id_marker)
            break;  // a store that does not move its markers would loop for ever
        request.key_marker = page.next_key_marker;
        request.upload_id_marker = page.next_upload_id_marker;
    }
    return out;
}

// The rel path of a key under the day prefix has no "." or ".." segment (a folder marker's
// trailing "/" aside): sent in an HTTP path, it names this key and no other.
bool plain_key(std::string_view prefix, std::string_view key) {
    if (!key.starts_with(prefix)) return false;
    std::string_view rel = key.substr(prefix.size());
    if (rel.ends_with('/')) rel.remove_suffix(1);
    for (std::size_t start = 0;;) {
        const std::size_t end = rel.find('/', start);
        const std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// A folder marker: a 0-byte key ending "/", nothing to download or archive.
bool is_marker(std::string_view key, std::uint64_t size) {
    return key.ends_with('/') && size == 0;
}

// What a stat says of a file: enough to tell, without reading it, that it is still the file a
// download left (a rewrite in place changes the times, a replacement the inode).
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileStat&) const = default;
};

// The stat of a regular file, links not followed; nullopt for anything else or no file.
std::optional<FileStat> stat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileStat{std::uint64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim), std::uint64_t(st.st_ino)};
}

Json stat_json(const FileStat& s) {
    return Json{{"size", s.size}, {"mtime_ns", s.mtime_ns}, {"ctime_ns", s.ctime_ns}, {"ino", s.ino}};
}

std::optional<FileStat> stat_from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto size = size_of(value, "size");
    const auto ino = size_of(value, "ino");
    const Json* m = base::find_member(value, "mtime_ns");
    const Json* c = base::find_member(value, "ctime_ns");
    if (!size || !ino || !m || !c || !m->is_number_integer() || !c->is_number_integer()) return std::nullopt;
    return FileStat{*size, m->get<std::int64_t>(), c->get<std::int64_t>(), *ino};
}

// What this machine downloaded into one archive: per key, the object it fetched (size, ETag)
// and the stat of the file it wrote right after. A present file counts as downloaded here only
// while both still hold. One JSON line is appended per file fetched (so a download cut short
// keeps what it did), and the whole record is rewritten at the end of each download.
class Ledger {
public:
    static constexpr std::uint64_t MAX_BYTES = std::uint64_t(256) << 20;

    Ledger(fs::path path, base::LogSink log) : path_(std::move(path)), log_(std::move(log)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path_, ec))) return;
        std::string text;
        try {
            text = base::read_regular_file(path_, {.max_size = MAX_BYTES, .follow_links = false});
        } catch (const std::exception& e) {
            say(log_, tr("  No se pudo leer el registro de lo bajado ({exc}): lo presente se baja de nuevo",
                         "  Could not read the record of what was downloaded ({exc}): present files are fetched again",
                         {{"exc", e.what()}}));
            return;
        }
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            try {
                const Json line = base::parse_json(std::string_view(text).substr(start, end - start));
                const auto size = size_of(line, "size");
                const auto stat = stat_from(member_or_null(line, "stat"));
                if (const std::string key = member_string(line, "key"); !key.empty() && size && stat)
                    entries_[key] = {*size, bare_etag(member_string(line, "etag")), *stat};
            } catch (const std::exception&) {
                // a line cut short by a crash: that file is fetched again
            }
            start = end + 1;
        }
    }

    //! The file at `local` is the one this machine wrote for this key at its listed size and ETag.
    bool holds(const fetch::RemoteFile& file, const fs::path& local) const {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(file.key);
        if (it == entries_.end() || it->second.size != file.size || it->second.etag != bare_etag(file.etag))
            return false;
        return stat_of(local) == it->second.stat;
    }

    //! Notes the file just written for its key (appended at once).
    void record(const fetch::RemoteFile& file, const fs::path& local) {
        const auto stat = stat_of(local);
        if (!stat) return;
        std::lock_guard lock(mutex_);
        Entry entry{file.size, bare_etag(file.etag), *stat};
        const std::string line = base::dump_json(line_of(file.key, entry)) + "\n";
        entries_[file.key] = std::move(entry);
        const base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd || !base::write_all(fd.get(), line.data(), line.size())) complain(std::strerror(errno));
    }

    //! Rewrites the record with the keys still listed.
    void compact(const std::vector<fetch::RemoteFile>& files) {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& f : files)
            if (const auto it = entries_.find(f.key); it != entries_.end())
                text += base::dump_json(line_of(f.key, it->second)) + "\n";
        try {
            base::write_file_atomic(path_, text);
        } catch (const std::exception& e) {
            complain(e.what());
        }
    }

private:
    struct Entry {
        std::uint64_t size = 0;
        std::string etag;
        FileStat stat;
    };
    static Json line_of(const std::string& key, const Entry& e) {
        return Json{{"key", key}, {"size", e.size}, {"etag", e.etag}, {"stat", stat_json(e.stat)}};
    }
    // Said once: the files it could not note are fetched again next time, nothing worse.
    void complain(std::string_view why) {
        if (std::exchange(complained_, true)) return;
        say(log_,
            tr("  No se pudo anotar lo bajado en {path}: {exc}",
               "  Could not note what was downloaded in {path}: {exc}", {{"path", path_.string()}, {"exc", why}}));
    }

    fs::path path_;
    base::LogSink log_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    bool complained_ = false;
};

fs::path aside_of(const fs::path& local) {
    return local.string() + std::string(ASIDE_SUFFIX);
}

bool regular_here(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Sets aside every present file the ledger does not vouch for, so that it is fetched again
// without losing it; gives the files that have a copy set aside (from this run or a cut one).
std::vector<fetch::RemoteFile> set_aside_untrusted(const std::vector<fetch::RemoteFile>& files, const fs::path& dest,
                                                   const Ledger& ledger, const base::LogSink& log) {
    std::vector<fetch::RemoteFile> out;
    std::size_t moved = 0;
    for (const auto& f : files) {
        const auto local = base::contained_path(dest, f.rel_path);
        if (!local) continue;  // the download names it
        const fs::path aside = aside_of(*local);
        bool has_aside = regular_here(aside);
        // A link is nothing this machine wrote, whatever it points at: the file is fetched in its
        // place (the link alone goes, not what it points at).
        std::error_code link_ec;
        if (fs::is_symlink(fs::symlink_status(*local, link_ec)) && !fs::remove(*local, link_ec))
            throw base::Error(fmt::format("no se pudo quitar el enlace {}: {}", local->string(), link_ec.message()));
        if (regular_here(*local) && !ledger.holds(f, *local)) {
            std::error_code ec;
            // With a copy set aside already, that one is the archive's: this one is neither what
            // was downloaded here nor verified.
            if (has_aside)
                fs::remove(*local, ec);
            else
                fs::rename(*local, aside, ec);
            if (ec)
                throw base::Error(
                    fmt::format("no se pudo apartar {} para bajarlo de nuevo: {}", local->string(), ec.message()));
            has_aside = true;
            ++moved;
        }
        if (has_aside) out.push_back(f);
    }
    if (moved > 0)
        say(log, tr("  {n} archivo(s) presentes no son los que esta máquina bajó: se bajan de nuevo, y la copia "
                    "anterior se guarda hasta que la nueva se verifique",
                    "  {n} present file(s) are not the ones this machine downloaded: fetched again, the earlier copy "
                    "kept until the new one verifies",
                    {{"n", moved}}));
    return out;
}

// After the verification: a copy set aside goes when the new file verified, else back in place
// (the archive keeps what it had). Gives the problems to report.
std::vector<std::string> settle_asides(const std::vector<fetch::RemoteFile>& aside, const fs::path& dest,
                                       const std::unordered_set<std::string>& verified, const base::LogSink& log) {
    std::vector<std::string> problems;
    for (const auto& f : aside) {
        const auto local = base::contained_path(dest, f.rel_path);
        if (!local) continue;
        std::error_code ec;
        if (verified.contains(f.key)) {
            fs::remove(aside_of(*local), ec);
            continue;
        }
        fs::rename(aside_of(*local), *local, ec);
        const std::string text =
            ec ? fmt::format("{}: no se pudo devolver la copia anterior a su sitio ({}): queda en {}", local->string(),
                             ec.message(), aside_of(*local).string())
               : fmt::format("{}: la copia bajada ahora no se verificó; el archivo guarda la anterior",
                             local->string());
        say(log, "  " + text);
        problems.push_back(text);
    }
    return problems;
}

}  // namespace

bool OcfDownload::ok() const {
    const Json* v = report.is_object() ? base::find_member(report, "ok") : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

fs::path ocf_dest(const fs::path& dest_root, std::string_view code, std::string_view day) {
    const std::string label = recipe::day_label(day);
    for (std::string_view name : {code, day, std::string_view(label)})
        if (!base::is_safe_segment(name))
            throw base::Error(fmt::format("nombre de carpeta no válido: {}", base::quote_literal(name)));
    return base::expand_user(dest_root) / std::string(code) / label / "OCF";
}

std::vector<Listed> list_keys(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    std::vector<Listed> out;
    std::string token;
    for (;;) {
        const auto page = s3.list_objects_v2(
            {.bucket = std::string(bucket), .prefix = std::string(prefix), .continuation_token = token});
        for (const auto& object : page.contents) out.push_back({object.key, object.size, object.etag});
        if (!page.is_truncated || page.next_continuation_token.empty() || page.next_continuation_token == token) break;
        token = page.next_continuation_token;
    }
    return out;
}

std::string StoredReport::stamp() const {
    const auto at = key.rfind(EVIDENCE_PREFIX);
    if (at == std::string::npos) return {};
    std::string rest = key.substr(at + EVIDENCE_PREFIX.size());
    if (rest.ends_with(".json")) rest.resize(rest.size() - 5);
    return rest;
}

std::optional<Json> latest_download_report(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                           std::string_view day) {
    auto stored = latest_download_evidence(s3, bucket, project_id, day);
    if (!stored) return std::nullopt;
    return std::move(stored->report);
}

std::optional<StoredReport> latest_download_evidence(s3::Client& s3, std::string_view bucket,
                                                     std::string_view project_id, std::string_view day,
                                                     const EvidenceLookup& lookup) {
    const std::string head = fetch::day_prefix(project_id, day) + REPORTS_HEAD + std::string(EVIDENCE_PREFIX);
    std::vector<std::string> keys;
    for (const auto& object : list_keys(s3, bucket, head)) keys.push_back(object.key);
    std::ranges::sort(keys);
    // The newest by the report's own time: a key's name is only where it was stored.
    const base::SysTime latest_allowed = clock_of(lookup.clock).now() + CLOCK_SKEW;
    std::optional<StoredReport> best;
    base::SysTime best_at{};
    for (const auto& key : keys) {
        const auto got = s3.get_object({.bucket = std::string(bucket), .key = key, .max_bytes = s3::MAX_REPORT_BYTES});
        StoredReport stored{key, nullptr};
        try {
            stored.report = base::parse_json(got.body);
        } catch (const std::exception&) {
            continue;
        }
        if (evidence_problem(stored.report, bucket, project_id, day)) continue;
        const base::SysTime at = base::parse_iso(member_string(stored.report, "finished_at")).instant;
        const auto stamped = stamp_time(stored.stamp());
        if (at > latest_allowed || (stamped && *stamped > latest_allowed)) {
            say(lookup.log, tr("  {key}: fechada más adelante que ahora ({when}); no se toma como evidencia",
                               "  {key}: dated later than now ({when}); not taken as evidence",
                               {{"key", key}, {"when", member_string(stored.report, "finished_at")}}));
            continue;
        }
        if (!best || at >= best_at) {
            best_at = at;
            best = std::move(stored);
        }
    }
    return best;
}

std::optional<std::string> evidence_problem(const Json& e, std::string_view bucket, std::string_view project_id,
                                            std::string_view day) {
    if (!e.is_object()) return std::string("no es un objeto JSON");
    if (member_string(e, "schema") != SCHEMA_DOWNLOAD)
        return fmt::format("no es un reporte de bajada (esquema {})",
                           base::quote_literal(base::member_text(e, "schema")));
    for (const char* name : {"project_id", "day", "bucket", "prefix", "host", "dest", "finished_at"})
        if (member_string(e, name).empty()) return fmt::format("no tiene la forma de un reporte de bajada: {}", name);
    const std::string prefix = fetch::day_prefix(project_id, day);
    if (member_string(e, "bucket") != bucket || member_string(e, "project_id") != project_id ||
        member_string(e, "day") != day || member_string(e, "prefix") != prefix)
        return fmt::format("es de {}/{} en s3://{}/{}, no de {}/{}", member_string(e, "project_id"),
                           member_string(e, "day"), member_string(e, "bucket"), member_string(e, "prefix"), project_id,
                           day);
    if (!usable_evidence(e)) return std::string("no es de una bajada verificada (su ok no es true)");
    try {
        base::parse_iso(member_string(e, "finished_at"));
    } catch (const std::exception&) {
        return std::string("no tiene la forma de un reporte de bajada: finished_at");
    }
    const auto shape = [](std::string_view where, std::size_t i) {
        return fmt::format("no tiene la forma de un reporte de bajada: {}[{}]", where, i);
    };
    const auto text_or_null = [](const Json& o, std::string_view key) {
        const Json* v = base::find_member(o, key);
        return !v || v->is_string();
    };
    const Json* objects = base::find_member(e, "objects");
    if (!objects || !objects->is_array()) return std::string("no tiene la forma de un reporte de bajada: objects");
    std::vector<std::string> outside;
    for (std::size_t i = 0; i < objects->size(); ++i) {
        const Json& o = (*objects)[i];
        const Json* key = o.is_object() ? base::find_member(o, "key") : nullptr;
        if (!key || !key->is_string() || !size_of(o, "size") || !text_or_null(o, "etag") || !text_or_null(o, "crc32"))
            return shape("objects", i);
        if (!plain_key(prefix, key->get<std::string>()) || key->get<std::string>().size() == prefix.size())
            outside.push_back(key->get<std::string>());
    }
    if (!outside.empty())
        return fmt::format("nombra {} clave(s) fuera de s3://{}/{}: {}", outside.size(), bucket, prefix,
                           quoted_list(outside, 5));
    const Json* files = base::find_member(e, "files");
    if (!files || !files->is_array()) return std::string("no tiene la forma de un reporte de bajada: files");
    for (std::size_t i = 0; i < files->size(); ++i) {
        const Json& f = (*files)[i];
        if (!f.is_object()) return shape("files", i);
        const Json* card = base::find_member(f, "card");
        const Json* path = base::find_member(f, "path");
        const Json* size = base::find_member(f, "size");
        const Json* stat = base::find_member(f, "stat");
        if (!card || !card->is_string() || !path || !path->is_string() || !base::find_member(f, "status") ||
            !base::find_member(f, "status")->is_string() || !text_or_null(f, "hash_algo") || !text_or_null(f, "hash") ||
            (size && !size_of(f, "size")) || (stat && !stat->is_object()))
            return shape("files", i);
    }
    const Json* cards = base::find_member(e, "cards");
    const Json* totals = base::find_member(e, "totals");
    if (!cards || !cards->is_array() || !totals || !totals->is_object())
        return std::string("no tiene la forma de un reporte de bajada: cards, totals");
    return std::nullopt;
}

// --- Download ---------------------------------------------------------------------------------

OcfDownload download_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
                         const fs::path& dest_root, std::string_view code, const DownloadOcfOptions& options) {
    const base::Clock& clock = clock_of(options.clock);
    const std::string started_at = settings::detail::now_utc(clock);
    const base::MonoTime started = clock.monotonic();
    const fs::path dest = ocf_dest(dest_root, code, day);

    const fetch::RemoteDay remote = fetch::list_day(s3, bucket, project_id, day);
    if (remote.files.empty())
        throw base::Error(fmt::format("la jornada está vacía en s3://{}/{}", bucket, remote.prefix));
    fs::create_directories(dest);
    const std::vector<std::string> cards = remote.cards();
    const std::uint64_t total = remote.total_bytes();
    say(options.log, tr("En S3: {cards} tarjeta(s), {files} archivo(s), {gb:.1f} GB → {dest}",
                        "In S3: {cards} card(s), {files} file(s), {gb:.1f} GB → {dest}",
                        {{"cards", cards.size()},
                         {"files", remote.files.size()},
                         {"gb", double(total) / 1e9},
                         {"dest", dest.string()}}));

    // Keys that cannot be a path inside the archive are named, and not fetched.
    std::vector<std::string> problems;
    std::vector<fetch::RemoteFile> unsafe;
    fetch::RemoteDay wanted = remote;
    wanted.files.clear();
    for (const auto& f : remote.files) (base::is_safe_relative(f.rel_path) ? wanted.files : unsafe).push_back(f);
    for (const auto& m : remote.markers)
        if (!is_marker(m.key, m.size) ||
            !base::is_safe_relative(std::string_view(m.rel_path).substr(0, m.rel_path.size() - 1)))
            unsafe.push_back(m);

    Ledger ledger(dest.parent_path() / fmt::format(".OCF_{}_fetched.jsonl", day), options.log);
    const std::vector<fetch::RemoteFile> aside = set_aside_untrusted(wanted.files, dest, ledger, options.log);
    fetch::DownloadResult got = fetch::download_day(
        s3, wanted, dest,
        {.concurrency = options.concurrency,
         .part_size = options.part_size,
         .progress = options.progress,
         .log = options.log,
         .transport = options.transport,
         .stop = options.stop,
         .on_fetched = [&ledger](const fetch::RemoteFile& f, const fs::path& local) { ledger.record(f, local); }});
    for (const auto& f : unsafe) {
        const std::string text = fmt::format("{}: {}", f.key, UNSAFE_KEY_DOWNLOAD);
        say(options.log, "  " + text);
        got.failed.push_back(f.rel_path);
        got.errors.push_back(text);
    }
    say(options.log, tr("Bajada: {files} archivo(s) nuevos, {skipped} ya estaban, {seconds} s",
                        "Download: {files} new file(s), {skipped} already there, {seconds} s",
                        {{"files", got.files}, {"skipped", got.skipped}, {"seconds", got.seconds}}));
    // Each file as the download left it: a file that changes while it is verified gets no
    // record, so a purge reads it again.
    std::unordered_map<std::string, FileStat> left_as;
    for (const auto& f : wanted.files)
        if (const auto local = base::contained_path(dest, f.rel_path))
            if (const auto stat = stat_of(*local)) left_as.emplace(f.key, *stat);

    std::unordered_map<std::string, std::uint64_t> listed;
    for (const auto& f : remote.files) listed[f.key] = f.size;
    std::vector<fetch::CardCheck> checks;
    Json files = Json::array();
    bool extras_ok = true;
    int extras_verified = 0;  // by the bucket's CRC32 or the materials report's xxh64
    if (got.ok()) {
        say(options.log, tr("Verificando contra el MHL…", "Verifying against the MHL…"));
        checks = fetch::verify_day(dest, remote.reports,
                                   {.progress = options.progress, .log = options.log, .stop = options.stop});
        // A card the bucket holds a manifest for was meant to be checked against it: verified
        // against the uploader's report alone, its manifest went missing on the way (a key the
        // listing held, or one the report says was uploaded).
        for (auto& check : checks) {
            if (check.manifest_source != "report" || check.error) continue;
            std::optional<std::string> mhl;
            const std::string head = check.card + "/";
            for (const auto& file : wanted.files)
                if (file.rel_path.starts_with(head) && base::ascii_lower(file.rel_path).ends_with(".mhl")) {
                    mhl = file.rel_path;
                    break;
                }
            if (const auto it = remote.reports.find(check.card); !mhl && it != remote.reports.end()) {
                const Json& report = it->second;
                const Json* summary = base::find_member(report, "summary");
                const Json* uploaded = summary ? base::find_member(*summary, "manifest_uploaded") : nullptr;
                const Json* manifest = base::find_member(report, "manifest");
                const std::string format = manifest ? member_string(*manifest, "format") : std::string();
                if (uploaded && uploaded->is_boolean() && uploaded->get<bool>() &&
                    (format == "mhl1" || format == "ascmhl"))
                    mhl = check.card + "/" + (manifest ? member_string(*manifest, "source") : std::string());
            }
            if (!mhl) continue;
            check.error = tr("el manifiesto {mhl} no bajó: la tarjeta solo se verificó contra el reporte",
                             "the manifest {mhl} did not come down: the card was verified against the report alone",
                             {{"mhl", *mhl}});
            say(options.log, fmt::format("  {}: {}", check.card, *check.error));
        }
        std::unordered_set<std::string> named;
        for (const auto& check : checks) {
            for (const Json& d : check.details) {
                const std::string path = member_string(d, "path");
                const std::string key = fmt::format("{}{}/{}", remote.prefix, check.card, path);
                named.insert(key);
                const auto size = listed.find(key);
                files.push_back(Json{{"card", check.card},
                                     {"path", path},
                                     {"size", size == listed.end() ? Json(nullptr) : Json(size->second)},
                                     {"status", member_or_null(d, "status")},
                                     {"hash_algo", member_or_null(d, "hash_algo")},
                                     {"hash", member_or_null(d, "hash")},
                                     {"error", member_or_null(d, "error")}});
            }
        }
        // What no card list names: the loose materials against the uploader's materials report,
        // the rest (the manifests themselves) against the CRC32 the bucket stored with them.
        const auto materials = materials_digests(materials_report(s3, bucket, remote.prefix), remote.prefix);
        for (const auto& file : wanted.files) {
            if (named.contains(file.key)) continue;
            base::throw_if_stopped(options.stop);
            Json entry = extra_entry(s3, bucket, file, dest, materials, options.progress);
            const auto result = fetch::result_of(entry);
            if (result == fetch::VerifyResult::mismatch || result == fetch::VerifyResult::missing) extras_ok = false;
            if (result == fetch::VerifyResult::verified) ++extras_verified;
            files.push_back(std::move(entry));
        }
    }

    // A copy set aside stays the archive's unless the new bytes verified; then each verified
    // file's stat, as the download left it, is what a purge on this machine compares.
    std::unordered_set<std::string> verified_keys;
    for (const Json& f : files)
        if (fetch::result_of(f) == fetch::VerifyResult::verified) verified_keys.insert(entry_key(remote.prefix, f));
    for (auto& text : settle_asides(aside, dest, verified_keys, options.log)) problems.push_back(std::move(text));
    for (Json& f : files) {
        Json stat = nullptr;
        const auto result = fetch::result_of(f);
        if (result == fetch::VerifyResult::verified || result == fetch::VerifyResult::size_only) {
            const std::string key = entry_key(remote.prefix, f);
            const auto before = left_as.find(key);
            const auto local = base::contained_path(dest, key.substr(remote.prefix.size()));
            if (const auto now = local ? stat_of(*local) : std::nullopt;
                now && before != left_as.end() && *now == before->second)
                stat = stat_json(*now);
        }
        f["stat"] = std::move(stat);
    }
    // A transport's part files resume the download; they are named so they are not forgotten.
    for (const auto& rel : got.failed)
        if (const auto local = base::contained_path(dest, rel); local && regular_here(local->string() + ".part")) {
            problems.push_back(fmt::format("{}.part: queda a medias para seguir la bajada", local->string()));
            say(options.log, "  " + problems.back());
        }

    Json card_list = Json::array();
    int verified = extras_verified;
    bool checks_ok = !checks.empty();
    for (const auto& check : checks) {
        card_list.push_back(check.as_dict(false));
        verified += check.verified;
        checks_ok = checks_ok && check.ok();
    }
    // Which object each key was: a purge deletes a key only while the bucket still holds that
    // object. The stored CRC32 is kept where the bucket has one for the whole object and it was
    // read from the object the listing named.
    Json objects = Json::array();
    for (const auto& f : remote.files) {
        Json crc = nullptr;
        if (got.ok()) {
            base::throw_if_stopped(options.stop);
            try {
                const auto head = s3.head_object({.bucket = std::string(bucket), .key = f.key});
                const std::string hex = crc32_hex_of_base64(head.checksum_crc32);
                if (!hex.empty() && bare_etag(head.etag) == bare_etag(f.etag)) crc = hex;
            } catch (const base::Interrupted&) {
                throw;
            } catch (const std::exception&) {
                // the ETag alone names the object
            }
        }
        objects.push_back(Json{{"key", f.key}, {"size", f.size}, {"etag", bare_etag(f.etag)}, {"crc32", crc}});
    }
    for (const auto& m : remote.markers)
        objects.push_back(Json{{"key", m.key}, {"size", m.size}, {"etag", bare_etag(m.etag)}, {"crc32", nullptr}});

    Json report = Json::object();
    report["schema"] = std::string(SCHEMA_DOWNLOAD);
    report["project_id"] = std::string(project_id);
    report["day"] = std::string(day);
    report["code"] = std::string(code);
    report["bucket"] = std::string(bucket);
    report["prefix"] = remote.prefix;
    // Whole, so that a purge on this machine finds the archive from whatever folder it runs in.
    report["dest"] = fs::absolute(dest).lexically_normal().string();
    report["host"] = base::host_name();
    report["node_version"] = std::string(NODE_VERSION);
    report["started_at"] = started_at;
    report["finished_at"] = settings::detail::now_utc(clock);
    report["seconds"] = seconds_since(started, clock);
    report["download"] = Json{{"via", options.transport ? options.transport->name() : std::string("s3")},
                              {"files", got.files},
                              {"skipped", got.skipped},
                              {"bytes", got.bytes},
                              {"seconds", got.seconds},
                              {"failed", got.failed},
                              {"errors", got.errors}};
    report["cards"] = std::move(card_list);
    report["files"] = std::move(files);
    report["objects"] = std::move(objects);
    report["totals"] =
        Json{{"cards", cards.size()}, {"files", remote.files.size()}, {"bytes", total}, {"verified", verified}};
    report["ok"] = got.ok() && checks_ok && extras_ok && problems.empty();
    report["problems"] = problems;

    OcfDownload out{report, dest, dest.parent_path() / fmt::format("OCF_{}_download.json", day)};
    try {
        put_local_json(out.report_path, out.report);
    } catch (const std::exception& e) {
        // The evidence beside the material is missing: the report is not ok, and the bucket
        // still gets it, so that the failure is on record somewhere.
        const std::string text =
            fmt::format("no se pudo escribir el reporte local {}: {}", out.report_path.string(), e.what());
        say(options.log, "  " + text);
        out.report["ok"] = false;
        out.report["problems"].push_back(text);
        out.report_path.clear();
    }
    const std::string key =
        remote.prefix + REPORTS_HEAD + std::string(EVIDENCE_PREFIX) + stamp_of(clock.now()) + ".json";
    try {
        deliver::put_json(s3, bucket, key, out.report);
    } catch (const std::exception& e) {
        say(options.log, tr("  No se pudo dejar la evidencia de la bajada en el bucket: {exc}",
                            "  Could not leave the download evidence in the bucket: {exc}", {{"exc", e.what()}}));
    }
    ledger.compact(wanted.files);
    return out;
}

// --- Evidence ---------------------------------------------------------------------------------

std::map<std::string, Reference> bucket_digests(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                                std::string_view day, const std::optional<Json>& evidence) {
    std::map<std::string, Reference> out;
    if (!usable_evidence(evidence)) return out;
    const std::string prefix = fetch::day_prefix(project_id, day);
    const Json* files = base::find_member(*evidence, "files");
    if (!files || !files->is_array()) return out;

    // Which keys to look up, and how.
    std::set<std::string> card_names;
    std::vector<std::string> crc_keys;
    bool any_material = false;
    for (const Json& f : *files) {
        if (fetch::result_of(f) != fetch::VerifyResult::verified) continue;
        const std::string card = member_string(f, "card");
        const std::string algo = member_string(f, "hash_algo");
        if (card == "_materiales")
            any_material = true;
        else if (algo == "crc32")
            crc_keys.push_back(entry_key(prefix, f));
        else if (base::is_safe_segment(card))
            card_names.insert(card);
    }

    if (any_material)
        for (auto& [key, digest] : materials_digests(materials_report(s3, bucket, prefix), prefix))
            out[key] = {"xxh64", digest};
    for (const auto& key : crc_keys) {
        std::string crc;
        try {
            crc = stored_crc32(s3, bucket, key);
        } catch (const s3::ServiceError& e) {
            if (e.status() != 404) throw;  // gone: nothing to compare against
        }
        if (!crc.empty()) out[key] = {"crc32", crc};
    }
    if (card_names.empty()) return out;

    // The cards' manifests as the bucket holds them now, read in a private folder; a card
    // without one is read from its card report.
    const std::vector<Listed> objects = list_keys(s3, bucket, prefix);
    std::string scratch_name = (fs::temp_directory_path() / "qz-ocf-XXXXXX").string();
    if (!::mkdtemp(scratch_name.data())) throw base::Error("no se pudo crear una carpeta temporal para los MHL");
    const fs::path scratch = scratch_name;
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{scratch};
    std::optional<fetch::RemoteDay> with_reports;
    for (const auto& card : card_names) {
        const std::string head = prefix + card + "/";
        const fs::path card_dir = scratch / card;
        fs::create_directories(card_dir);
        // The card's other objects stand in as empty files, so that a manifest naming its files
        // under the card's own name reads as it did beside the downloaded card.
        for (const auto& object : objects) {
            if (!object.key.starts_with(head)) continue;
            const std::string rel = object.key.substr(head.size());
            const auto local = base::contained_path(card_dir, rel);
            if (!local || rel.empty() || rel.ends_with("/")) continue;
            fs::create_directories(local->parent_path());
            if (!base::ascii_lower(rel).ends_with(".mhl")) {
                base::write_file_atomic(*local, "");
                continue;
            }
            const auto got = s3.get_object({.bucket = std::string(bucket), .key = object.key});
            base::write_file_atomic(*local, got.body);
        }
        std::optional<mhl::MHLManifest> manifest;
        try {
            manifest = mhl::find_manifest(card_dir);
        } catch (const base::Error&) {
            continue;  // an unreadable manifest vouches for nothing
        }
        if (!manifest) {
            if (!with_reports) with_reports = fetch::list_day(s3, bucket, project_id, day);
            if (auto it = with_reports->reports.find(card); it != with_reports->reports.end())
                manifest = fetch::manifest_from_report(card_dir, it->second);
        }
        if (!manifest) continue;
        for (const auto& entry : manifest->entries)
            if (const auto preferred = entry.preferred_hash())
                out[head + entry.rel_path] = {preferred->first, preferred->second};
    }
    return out;
}

std::vector<std::string> check_evidence(const std::optional<Json>& evidence, const std::vector<Listed>& objects,
                                        const EvidenceScope& scope) {
    std::vector<std::string> all;
    all.reserve(objects.size());
    for (const auto& o : objects) all.push_back(o.key);
    if (!usable_evidence(evidence)) return all;
    const Json& e = *evidence;
    if (member_string(e, "bucket") != scope.bucket || member_string(e, "project_id") != scope.project_id ||
        member_string(e, "day") != scope.day)
        return all;
    const std::string prefix = fetch::day_prefix(scope.project_id, scope.day);

    std::unordered_map<std::string, std::optional<std::uint64_t>> sizes;
    std::unordered_map<std::string, std::string> etags;  // reports written before ETags were kept have none
    if (const Json* list = base::find_member(e, "objects"); list && list->is_array())
        for (const Json& o : *list) {
            sizes[member_string(o, "key")] = size_of(o, "size");
            if (std::string etag = bare_etag(member_string(o, "etag")); !etag.empty())
                etags[member_string(o, "key")] = etag;
        }

    // Key -> its verified entry; one entry at odds with the bucket discredits the whole report.
    std::unordered_map<std::string, const Json*> verified;
    if (const Json* list = base::find_member(e, "files"); list && list->is_array()) {
        for (const Json& f : *list) {
            if (fetch::result_of(f) != fetch::VerifyResult::verified) continue;
            const std::string algo = member_string(f, "hash_algo");
            const std::string digest = member_string(f, "hash");
            if (algo.empty() || digest.empty()) continue;
            const std::string key = entry_key(prefix, f);
            if (auto ref = scope.digests.find(key); ref != scope.digests.end()) {
                if (!digests_agree(ref->second, algo, digest)) return all;
                verified[key] = &f;
            }
        }
    }

    std::vector<std::string> uncovered;
    for (const auto& o : objects) {
        const auto size = sizes.find(o.key);
        const auto entry = verified.find(o.key);
        // A folder marker holds no bytes to verify: listed at 0 bytes, it is covered.
        const bool marker = is_marker(o.key, o.size);
        bool covered = size != sizes.end() && size->second == o.size && (marker || entry != verified.end());
        if (covered && !marker) {
            const auto entry_size = size_of(*entry->second, "size");
            covered = !entry_size || *entry_size == o.size;
        }
        if (covered && !o.etag.empty())
            if (const auto etag = etags.find(o.key); etag != etags.end()) covered = etag->second == bare_etag(o.etag);
        if (!covered) uncovered.push_back(o.key);
    }
    return uncovered;
}

// --- Purge ------------------------------------------------------------------------------------

namespace {

// One key a purge sets out to delete, as the bucket held it when the purge decided to. Its
// deletion is conditional on `etag`.
struct Planned {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;
};

// One archived file as the evidence recorded it.
struct ArchivedFile {
    std::uint64_t size = 0;
    std::optional<FileStat> stat;  // as the download left it, when it recorded one
    std::string algo, digest;      // what it verified, when it did
};

// Where the archive copy the evidence names stands, when this machine can look at it: a
// material key's object is deleted only while its file is still the one the download verified.
struct ArchiveCopy {
    bool here = false;
    fs::path dest;                                        // the OCF folder
    std::unordered_map<std::string, ArchivedFile> files;  // material key -> its record
};

// A purge under way: what it rests on, what it means to delete and how far it got. This is
// what the started report keeps, so that a purge cut short can be completed.
struct PurgeRun {
    std::string bucket;
    std::string project_id;
    std::string day;
    std::string prefix;
    std::string started_at;
    Json evidence = nullptr;  // the whole download report, or null
    std::string evidence_source;
    std::vector<Planned> plan;
    std::size_t sent = 0;  // planned keys whose batch went out
    Json errors = Json::array();
    std::vector<std::string> uncovered;
    std::set<std::string> left;  // planned keys found changed and kept
    bool forced = false;
    bool stopped = false;  // material arriving kept the purge from going on
    int aborted = 0;
    ArchiveCopy archive;
    // Why each key this run kept stays ("{key}: ..."), the uploads it left pending, and whether
    // the day's reports stayed for material that stays.
    std::map<std::string, std::string> reasons;
    std::vector<std::string> pending;
    bool reports_kept = false;
};

bool is_material(std::string_view prefix, std::string_view key) {
    return !key.substr(std::min(prefix.size(), key.size())).starts_with(REPORTS_HEAD);
}

void add_uncovered(PurgeRun& run, const std::string& text) {
    if (std::ranges::find(run.uncovered, text) == run.uncovered.end()) run.uncovered.push_back(text);
}

// The key is kept in the bucket, and why goes under `uncovered`.
void keep_key(PurgeRun& run, const std::string& key, const std::string& why) {
    run.left.insert(key);
    add_uncovered(run, why);
    run.reasons[key] = why;
}

// Why the bucket cannot be purged now: it keeps versions, or its versioning cannot be read.
std::optional<std::string> versioning_problem(s3::Client& s3, const std::string& bucket) {
    try {
        const auto versioning = s3.get_bucket_versioning({.bucket = bucket});
        if (versioning.status == "Enabled" || versioning.status == "Suspended") return std::string(VERSIONED_BUCKET);
    } catch (const base::Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::string evidence_where(const std::string& source) {
    return source.empty() ? "de la bajada" : source;
}

// Evidence a purge may rest on names the object each key was: reports written before ETags were
// kept are refused.
void require_etags(const std::optional<Json>& evidence, const std::string& where) {
    if (!usable_evidence(evidence)) return;
    const Json* objects = base::find_member(*evidence, "objects");
    bool named = objects && objects->is_array() && !objects->empty();
    if (named)
        for (const Json& o : *objects)
            if (bare_etag(member_string(o, "etag")).empty()) {
                named = false;
                break;
            }
    if (!named)
        throw Refused(
            fmt::format("La evidencia {} no registra los ETag de los objetos: corre `download` de nuevo "
                        "antes de borrar",
                        evidence_where(where)));
}

std::string uncovered_text(const std::vector<std::string>& uncovered) {
    return fmt::format("{} objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?): {}",
                       uncovered.size(), quoted_list(uncovered, 5));
}

// A folder this process can list.
bool readable_folder(const fs::path& dest) {
    std::error_code ec;
    if (!fs::is_directory(dest, ec) || ::access(dest.c_str(), R_OK | X_OK) != 0) return false;
    fs::directory_iterator it(dest, ec);
    return !ec;
}

// The archive copy of the evidence, when it was made on this machine: its OCF folder must be
// there and readable, or nothing is deleted. Evidence from elsewhere is said to be unchecked.
ArchiveCopy archive_copy(const Json& evidence, const std::string& prefix, const base::LogSink& log) {
    ArchiveCopy copy;
    if (!evidence.is_object()) return copy;
    const std::string host = member_string(evidence, "host");
    const std::string dest = member_string(evidence, "dest");
    if (host.empty() || host != base::host_name()) {
        say(log, tr("La copia del archivo está en {host}: no se comprobó desde aquí",
                    "The archive copy is on {host}: not checked from here", {{"host", host}}));
        return copy;
    }
    // On its own machine, an archive that is not where the evidence says is no archive at all.
    if (dest.empty() || !readable_folder(dest))
        throw Refused(fmt::format("la copia del archivo en {} no está o no se puede leer", dest));
    copy.here = true;
    copy.dest = dest;
    if (const Json* objects = base::find_member(evidence, "objects"); objects && objects->is_array())
        for (const Json& o : *objects)
            if (const auto size = size_of(o, "size"); size && !is_marker(member_string(o, "key"), *size))
                copy.files[member_string(o, "key")].size = *size;
    if (const Json* files = base::find_member(evidence, "files"); files && files->is_array())
        for (const Json& f : *files) {
            const auto it = copy.files.find(entry_key(prefix, f));
            if (it == copy.files.end()) continue;
            it->second.stat = stat_from(member_or_null(f, "stat"));
            if (fetch::result_of(f) == fetch::VerifyResult::verified) {
                it->second.algo = member_string(f, "hash_algo");
                it->second.digest = member_string(f, "hash");
            }
        }
    return copy;
}

// The digest of the file by the algorithm the download verified it with.
std::string digest_of(const fs::path& path, const std::string& algo) {
    if (algo == "crc32") return crc32_hex(s3::Body::from_file(path).crc32());
    return hashing::file_hashes(path, {algo}).at(algo);
}

// Why the archive file of a material key is not the file the download verified: gone, or
// another (a stat that differs from the recorded one, then a digest that does, or a file that
// cannot be read or has no digest to compare). nullopt while it is.
std::optional<std::string> archive_file_changed(const PurgeRun& run, const Planned& p) {
    if (!run.archive.here || !is_material(run.prefix, p.key)) return std::nullopt;
    const auto recorded = run.archive.files.find(p.key);
    if (recorded == run.archive.files.end()) return std::nullopt;  // never archived: a forced purge's
    const std::string rel = p.key.substr(std::min(run.prefix.size(), p.key.size()));
    const fs::path shown = run.archive.dest / rel;
    const auto local = base::contained_path(run.archive.dest, rel);
    const auto stat = local ? stat_of(*local) : std::nullopt;
    if (!stat) return fmt::format("{}: {}", shown.string(), ARCHIVE_COPY_GONE);
    const ArchivedFile& file = recorded->second;
    if (file.stat && *file.stat == *stat) return std::nullopt;
    // Another stat (a file system that numbers its inodes anew at each mount, or a file touched):
    // the bytes decide.
    bool same = false;
    if (stat->size == file.size && !file.digest.empty()) try {
            same = digests_agree({file.algo, file.digest}, file.algo, digest_of(*local, file.algo));
        } catch (const std::exception&) {
        }
    if (same) return std::nullopt;
    return fmt::format("{}: {}", shown.string(), ARCHIVE_COPY_CHANGED);
}

// What became of one conditional deletion.
enum class Outcome { deleted, changed, marker, failed };

// What both forms of the purge report open with; "state" only while the purge is under way.
PurgeReport report_head(const PurgeRun& run, bool started) {
    PurgeReport report;
    report.schema = std::string(SCHEMA_PURGE);
    if (started) report.state = std::string(PURGE_STARTED);
    report.project_id = run.project_id;
    report.day = run.day;
    report.code = run.evidence.is_object() ? member_or_null(run.evidence, "code") : Json(nullptr);
    report.bucket = run.bucket;
    report.prefix = run.prefix;
    report.host = base::host_name();
    report.node_version = std::string(NODE_VERSION);
    report.started_at = run.started_at;
    return report;
}

std::vector<std::string> texts_in(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

PurgeReport started_report(const PurgeRun& run) {
    Json plan = Json::array();
    for (const auto& p : run.plan) plan.push_back(Json{{"key", p.key}, {"size", p.size}, {"etag", p.etag}});
    PurgeReport report = report_head(run, true);
    report.rests_on_source = run.evidence_source;
    report.rests_on_evidence = run.evidence;
    report.to_delete = std::move(plan);
    report.sent = run.sent;
    report.aborted_uploads = std::uint64_t(run.aborted);
    report.errors = texts_in(run.errors);
    report.forced = run.forced;
    report.uncovered = run.uncovered;
    report.left = std::vector<std::string>(run.left.begin(), run.left.end());
    report.stopped = run.stopped;
    report.ok = false;
    return report;
}

void keep(const PurgeRun& run, const PurgeOptions& options) {
    if (!options.report_path.empty())
        base::write_json_atomic(options.report_path, started_report(run).to_json(), {.indent = 2});
}

// Deletes the keys of one batch, each by its own DeleteObject conditional on its ETag, so that
// the service keeps an object replaced at any moment. A failure to reach the service ends the
// batch (the keys it deleted are absent when the batch goes out again).
void delete_batch(s3::Client& s3, PurgeRun& run, const std::vector<const Planned*>& batch) {
    std::vector<Outcome> outcomes(batch.size(), Outcome::failed);
    std::vector<std::string> codes(batch.size());
    base::parallel_for(batch.size(), DELETE_WORKERS,
                       [&](std::size_t i) {
                           const Planned& p = *batch[i];
                           try {
                               const auto got = s3.delete_object(
                                   {.bucket = run.bucket, .key = p.key, .if_match = "\"" + p.etag + "\""});
                               outcomes[i] = got.delete_marker ? Outcome::marker : Outcome::deleted;
                           } catch (const s3::ServiceError& e) {
                               if (e.status() == 412 || e.code() == "PreconditionFailed")
                                   outcomes[i] = Outcome::changed;
                               else if (e.status() == 404)
                                   outcomes[i] = Outcome::deleted;  // gone already
                               else
                                   codes[i] = e.code();
                           }
                       },
                       {.thread_name = "qz-purge"});
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string& key = batch[i]->key;
        switch (outcomes[i]) {
            case Outcome::deleted: break;
            case Outcome::changed: keep_key(run, key, fmt::format("{}: {}", key, CHANGED_AFTER_DOWNLOAD)); break;
            case Outcome::marker: keep_key(run, key, fmt::format("{}: {}", key, VERSIONED_BUCKET)); break;
            case Outcome::failed:
                run.errors.push_back(fmt::format("{}: {}", key, codes[i]));
                run.reasons[key] = run.errors.back();
                break;
        }
    }
}

// The uploads still arriving: counted against the purge (unless forced, which aborts them).
void note_pending(PurgeRun& run, const std::vector<s3::MultipartUploadInfo>& pending) {
    for (const auto& upload : pending) {
        add_uncovered(run, upload.key);
        if (std::ranges::find(run.pending, upload.key) == run.pending.end()) run.pending.push_back(upload.key);
    }
    if (!pending.empty()) run.stopped = true;
}

// The day's reports (its MHL's card reports and the download evidence) go last, and only when
// no material is left: while material stays, the next download needs its manifests and the
// next purge its evidence.
void delete_reports(s3::Client& s3, PurgeRun& run) {
    bool material_left = run.stopped || !run.left.empty();
    std::unordered_map<std::string, Listed> now;
    for (auto& o : list_keys(s3, run.bucket, run.prefix)) {
        if (is_material(run.prefix, o.key)) material_left = true;
        now.emplace(o.key, std::move(o));
    }
    std::vector<const Planned*> batch;
    for (const Planned& p : run.plan) {
        if (is_material(run.prefix, p.key) || run.left.contains(p.key)) continue;
        const auto it = now.find(p.key);
        if (it == now.end()) continue;
        if (material_left) {
            run.reports_kept = true;
            continue;
        }
        if (!plain_key(run.prefix, p.key)) {
            keep_key(run, p.key, fmt::format("{}: {}", p.key, UNSAFE_KEY_PURGE));
        } else if (it->second.size != p.size || bare_etag(it->second.etag) != p.etag) {
            keep_key(run, p.key, fmt::format("{}: {}", p.key, CHANGED_AFTER_DOWNLOAD));
        } else {
            batch.push_back(&p);
        }
    }
    delete_batch(s3, run, batch);
}

// Deletes the planned material keys from `run.sent` on, batch by batch, then the reports.
// Before each batch the pending uploads (unless forced), the bucket's versioning and the prefix
// are looked at again: material arriving or versioning turned on stops the purge, and a key the
// bucket now holds as another object, one that is no plain path, or one whose archive file is
// not the one verified, is kept. The started report is written before the first deletion and
// after each batch.
void delete_planned(s3::Client& s3, PurgeRun& run, const PurgeOptions& options) {
    keep(run, options);
    while (run.sent < run.plan.size()) {
        if (!options.force) {
            const auto pending = pending_uploads(s3, run.bucket, run.prefix);
            if (!pending.empty()) {
                note_pending(run, pending);
                keep(run, options);
                return;
            }
        }
        if (const auto problem = versioning_problem(s3, run.bucket)) {
            run.errors.push_back(*problem);
            run.stopped = true;
            keep(run, options);
            return;
        }
        std::unordered_map<std::string, Listed> now;
        for (auto& o : list_keys(s3, run.bucket, run.prefix)) now.emplace(o.key, std::move(o));
        const std::size_t end = std::min(run.plan.size(), run.sent + DELETE_BATCH);
        std::vector<const Planned*> batch;
        for (std::size_t i = run.sent; i < end; ++i) {
            Planned& p = run.plan[i];
            const auto it = now.find(p.key);
            if (it == now.end() || run.left.contains(p.key)) continue;  // gone already, or kept before
            if (p.etag.empty()) p.etag = bare_etag(it->second.etag);    // a plan made without one
            if (!is_material(run.prefix, p.key)) continue;              // the reports go last
            if (!plain_key(run.prefix, p.key)) {
                keep_key(run, p.key, fmt::format("{}: {}", p.key, UNSAFE_KEY_PURGE));
                continue;
            }
            if (it->second.size != p.size || bare_etag(it->second.etag) != p.etag) {
                keep_key(run, p.key, fmt::format("{}: {}", p.key, CHANGED_AFTER_DOWNLOAD));
                continue;
            }
            if (auto why = archive_file_changed(run, p)) {
                keep_key(run, p.key, *why);
                continue;
            }
            batch.push_back(&p);
        }
        delete_batch(s3, run, batch);
        run.sent = end;
        keep(run, options);
    }

    try {
        const auto pending = pending_uploads(s3, run.bucket, run.prefix);
        if (!options.force) note_pending(run, pending);
        for (const auto& upload : pending) {
            if (!options.force) break;
            s3.abort_multipart_upload({.bucket = run.bucket, .key = upload.key, .upload_id = upload.upload_id});
            ++run.aborted;
        }
    } catch (const std::exception& e) {
        say(options.log, tr("  No se pudieron revisar los multipart pendientes: {exc}",
                            "  Could not check the pending multipart uploads: {exc}", {{"exc", e.what()}}));
    }
    delete_reports(s3, run);
    keep(run, options);
}

// Why a key still listed at the end of the purge stays.
std::string kept_reason(const PurgeRun& run, const std::string& key, const std::unordered_set<std::string>& planned) {
    if (const auto it = run.reasons.find(key); it != run.reasons.end()) return it->second;
    // Kept by the run that was cut short: its reason is among the texts it left.
    for (const auto& text : run.uncovered)
        if (text.starts_with(key + ": ")) return text;
    for (const auto& text : texts_in(run.errors))
        if (text.starts_with(key + ": ")) return text;
    if (!planned.empty() && !planned.contains(key)) return fmt::format("{}: {}", key, ARRIVED_DURING_PURGE);
    if (!is_material(run.prefix, key) && run.reports_kept) return fmt::format("{}: {}", key, REPORTS_KEPT);
    return fmt::format("{}: {}", key, NOT_REACHED);
}

// The purge report: `deleted` holds the planned keys that are gone from the prefix now, `kept`
// why each key listed now stays.
PurgeReport finished_report(const PurgeRun& run, const std::vector<Listed>& now, const base::Clock& clock,
                            base::MonoTime started) {
    std::unordered_set<std::string> present;
    Json remaining = Json::array();
    for (const auto& o : now) {
        present.insert(o.key);
        remaining.push_back(o.key);
    }
    Json deleted = Json::array();
    std::uint64_t bytes = 0;
    std::set<std::string> cards;
    std::unordered_set<std::string> planned;
    for (const auto& p : run.plan) {
        planned.insert(p.key);
        if (present.contains(p.key) || run.left.contains(p.key)) continue;
        deleted.push_back(Json{{"key", p.key}, {"size", p.size}});
        if (!is_material(run.prefix, p.key)) continue;
        bytes += p.size;
        const std::string rel = p.key.substr(std::min(run.prefix.size(), p.key.size()));
        cards.insert(rel.substr(0, rel.find('/')));
    }
    // What stays: every key listed now, and those kept that a delete marker hides from the
    // listing; material first, then the reports that stayed for it, then the uploads arriving.
    std::vector<std::string> staying;
    for (const auto& o : now) staying.push_back(o.key);
    for (const auto& key : run.left)
        if (!present.contains(key)) staying.push_back(key);
    std::vector<std::string> kept;
    for (const bool material : {true, false})
        for (const auto& key : staying)
            if (is_material(run.prefix, key) == material) kept.push_back(kept_reason(run, key, planned));
    for (const auto& key : run.pending) kept.push_back(fmt::format("{}: {}", key, UPLOAD_PENDING));
    Json evidence_part = nullptr;
    if (!run.evidence.is_null()) {
        evidence_part = Json::object();
        for (const char* key : {"host", "dest", "finished_at", "totals", "cards", "files"})
            evidence_part[key] = member_or_null(run.evidence, key);
    }
    const bool ok = run.errors.empty() && remaining.empty() && run.left.empty() && !run.stopped;

    PurgeReport report = report_head(run, false);
    report.finished_at = settings::detail::now_utc(clock);
    report.seconds = seconds_since(started, clock);
    report.count = deleted.size();
    report.deleted = std::move(deleted);
    report.bytes = bytes;
    report.cards = std::vector<std::string>(cards.begin(), cards.end());
    report.aborted_uploads = std::uint64_t(run.aborted);
    report.errors = texts_in(run.errors);
    report.remaining = texts_in(remaining);
    report.forced = run.forced;
    report.uncovered = run.uncovered;
    report.evidence = std::move(evidence_part);
    report.ok = ok;
    report.kept = std::move(kept);
    return report;
}

// A started report is checked as fresh evidence is: its evidence must cover every planned
// material key at the planned size and ETag, with digests that agree with the bucket's where it
// still holds them (a card whose manifest went in an earlier batch keeps the evidence's own).
// Gives the material keys it does not cover; throws Refused for a key outside the day prefix, for
// evidence without ETags, and (unless forced) for no usable evidence at all.
std::vector<std::string> check_started(s3::Client& s3, const PurgeRun& run, bool force) {
    std::vector<std::string> outside;
    for (const auto& p : run.plan)
        if (!p.key.starts_with(run.prefix) || p.key.size() == run.prefix.size()) outside.push_back(p.key);
    if (!outside.empty())
        throw Refused(fmt::format("el borrado sin terminar nombra {} clave(s) fuera de s3://{}/{}: {}", outside.size(),
                                  run.bucket, run.prefix, quoted_list(outside, 5)));
    const std::optional<Json> evidence = run.evidence.is_null() ? std::nullopt : std::optional<Json>(run.evidence);
    if (evidence)
        if (const auto problem = evidence_problem(*evidence, run.bucket, run.project_id, run.day))
            throw Refused(fmt::format("La evidencia {} {}", evidence_where(run.evidence_source), *problem));
    if (!usable_evidence(evidence) && !force)
        throw Refused(fmt::format("el borrado sin terminar no descansa en una bajada verificada de {}/{}",
                                  run.project_id, run.day));
    require_etags(evidence, run.evidence_source);

    std::vector<Listed> material;
    for (const auto& p : run.plan)
        if (is_material(run.prefix, p.key)) material.push_back({p.key, p.size, p.etag});
    EvidenceScope scope{run.bucket, run.project_id, run.day,
                        bucket_digests(s3, run.bucket, run.project_id, run.day, evidence)};
    if (usable_evidence(evidence))
        if (const Json* files = base::find_member(*evidence, "files"); files && files->is_array())
            for (const Json& f : *files) {
                const std::string algo = member_string(f, "hash_algo");
                const std::string digest = member_string(f, "hash");
                if (fetch::result_of(f) == fetch::VerifyResult::verified && !algo.empty() && !digest.empty())
                    scope.digests.try_emplace(entry_key(run.prefix, f), Reference{algo, digest});
            }
    std::vector<std::string> uncovered = check_evidence(evidence, material, scope);
    std::unordered_set<std::string> seen(uncovered.begin(), uncovered.end());
    for (const auto& o : material)
        if (o.etag.empty() && seen.insert(o.key).second) uncovered.push_back(o.key);
    return uncovered;
}

}  // namespace

PurgeReport purge_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
                      const std::optional<Json>& evidence, const PurgeOptions& options) {
    const base::Clock& clock = clock_of(options.clock);
    const base::MonoTime started = clock.monotonic();
    PurgeRun run{.bucket = std::string(bucket),
                 .project_id = std::string(project_id),
                 .day = std::string(day),
                 .prefix = fetch::day_prefix(project_id, day),
                 .started_at = settings::detail::now_utc(clock),
                 .evidence = evidence ? *evidence : Json(nullptr),
                 .evidence_source = options.evidence_source};

    const std::vector<Listed> all = list_keys(s3, bucket, run.prefix);
    if (all.empty()) throw base::Error(fmt::format("la jornada está vacía en s3://{}/{}", bucket, run.prefix));
    // Evidence that is given must be evidence of this day, forced or not: force stands in only
    // for evidence that does not exist.
    if (evidence && !evidence->is_null())
        if (const auto problem = evidence_problem(*evidence, bucket, project_id, day))
            throw Refused(fmt::format("La evidencia {} {}", evidence_where(options.evidence_source), *problem));

    // With versioning on, a deletion only lays a delete marker over an object that stays: no
    // deletion at all, rather than a prefix that lists empty while every byte is kept.
    if (const auto problem = versioning_problem(s3, run.bucket)) {
        run.errors.push_back(*problem);
        return finished_report(run, all, clock, started);
    }
    require_etags(evidence, options.evidence_source);

    std::vector<Listed> material;
    std::uint64_t bytes = 0;
    for (const auto& o : all)
        if (is_material(run.prefix, o.key)) {
            material.push_back(o);
            bytes += o.size;
        }

    // Everything that decides coverage is read before the first deletion.
    const auto pending = pending_uploads(s3, bucket, run.prefix);
    EvidenceScope scope{run.bucket, run.project_id, run.day, bucket_digests(s3, bucket, project_id, day, evidence)};
    std::vector<std::string> uncovered = check_evidence(evidence, material, scope);
    std::unordered_set<std::string> seen(uncovered.begin(), uncovered.end());
    for (const auto& upload : pending)
        if (seen.insert(upload.key).second) uncovered.push_back(upload.key);
    if (!uncovered.empty() && !options.force) throw Refused(uncovered_text(uncovered));
    run.forced = options.force && !uncovered.empty();
    run.uncovered = std::move(uncovered);
    run.archive = archive_copy(run.evidence, run.prefix, options.log);

    say(options.log, tr("Borrando {n} objeto(s), {gb:.1f} GB, de s3://{bucket}/{prefix}",
                        "Deleting {n} object(s), {gb:.1f} GB, from s3://{bucket}/{prefix}",
                        {{"n", all.size()}, {"gb", double(bytes) / 1e9}, {"bucket", bucket}, {"prefix", run.prefix}}));
    // The covered keys were checked against the evidence at this listing's size and ETag, so
    // each deletion is conditional on the ETag the listing (and so the evidence) gave.
    for (const auto& o : all) run.plan.push_back({o.key, o.size, bare_etag(o.etag)});
    delete_planned(s3, run, options);
    return finished_report(run, list_keys(s3, bucket, run.prefix), clock, started);
}

std::optional<PurgeReport> started_purge(const fs::path& report_path, std::string_view bucket,
                                         std::string_view project_id, std::string_view day) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(report_path, ec))) return std::nullopt;
    Json report = base::read_json_file(report_path);
    if (!report.is_object() || member_string(report, "schema") != SCHEMA_PURGE ||
        member_string(report, "state") != PURGE_STARTED)
        return std::nullopt;
    if (member_string(report, "bucket") != bucket || member_string(report, "project_id") != project_id ||
        member_string(report, "day") != day)
        throw base::Error(fmt::format("{}: guarda un borrado sin terminar de {}/{} en s3://{}", report_path.string(),
                                      member_string(report, "project_id"), member_string(report, "day"),
                                      member_string(report, "bucket")));
    return PurgeReport::from_json(report);
}

PurgeReport resume_purge(s3::Client& s3, const PurgeReport& started, const PurgeOptions& options) {
    if (started.schema != SCHEMA_PURGE || started.state.value_or("") != PURGE_STARTED)
        throw base::ValueError("no es un reporte de borrado empezado");
    const base::Clock& clock = clock_of(options.clock);
    const base::MonoTime began = clock.monotonic();
    PurgeRun run{.bucket = started.bucket,
                 .project_id = started.project_id,
                 .day = started.day,
                 .started_at = started.started_at,
                 .evidence = started.rests_on_evidence,
                 .evidence_source = started.rests_on_source};
    run.prefix = fetch::day_prefix(run.project_id, run.day);
    for (const Json& p : started.to_delete)
        if (const auto size = size_of(p, "size"); size && !member_string(p, "key").empty())
            run.plan.push_back({member_string(p, "key"), *size, bare_etag(member_string(p, "etag"))});
    run.sent = std::min<std::size_t>(run.plan.size(), started.sent);
    for (const auto& error : started.errors) run.errors.push_back(error);
    run.uncovered = started.uncovered;
    run.left.insert(started.left.begin(), started.left.end());
    run.aborted = static_cast<int>(started.aborted_uploads);

    // The file could have been written by anyone: it deletes only what its evidence covers.
    const std::vector<std::string> uncovered = check_started(s3, run, options.force);
    if (!uncovered.empty() && !options.force) throw Refused(uncovered_text(uncovered));
    run.forced = started.forced || !uncovered.empty();
    for (const auto& key : uncovered) add_uncovered(run, key);
    run.archive = archive_copy(run.evidence, run.prefix, options.log);

    // The batch that was out when the purge was cut goes out again: what it deleted is absent
    // now and is left out of it.
    delete_planned(s3, run, options);
    return finished_report(run, list_keys(s3, run.bucket, run.prefix), clock, began);
}

// --- Server notices ---------------------------------------------------------------------------

std::pair<bool, std::string> post_ocf_event(std::string_view server, std::string_view token,
                                            std::string_view project_id, std::string_view day, std::string_view kind,
                                            const Json& report, bool force,
                                            std::shared_ptr<http::Transport> transport) {
    try {
        varnex::OcfNotice notice;
        if (kind == "downloaded")
            notice = varnex::OcfNotice::downloaded;
        else if (kind == "deleted")
            notice = varnex::OcfNotice::deleted;
        else
            return {false, fmt::format("aviso no válido: {}", base::quote_literal(kind))};
        const auto r = varnex::post_ocf_notice(
            {.server = std::string(server), .token = std::string(token), .transport = std::move(transport)}, project_id,
            day, notice, report, force, EVENT_TIMEOUT);
        // Refused: "<status> <detail>"; out of reach: why.
        if (r.accepted()) return {true, ""};
        return {false, r.text()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// --- The day's download and purge ------------------------------------------------------------

DayDownload download_day(NodeConfig& cfg, const fs::path& dest_root, const DownloadDayOptions& options) {
    std::string code = options.code;
    if (code.empty() && cfg.server && cfg.auth_token()) {
        auto [recipe, error] = load_recipe(cfg);
        if (!error) code = recipe.project_code;
    }
    if (code.empty()) code = cfg.project_id.substr(0, cfg.project_id.find('-'));

    const auto transport = make_transport(cfg, nullptr, options.log);
    const auto s3 = make_s3(cfg);
    if (options.on_start) options.on_start();
    DayDownload out;
    out.got = download_ocf(*s3, cfg.bucket, cfg.project_id, cfg.day, dest_root, code,
                           {.concurrency = cfg.concurrency,
                            .part_size = cfg.part_size(),
                            .progress = options.progress,
                            .log = options.log,
                            .transport = transport.get(),
                            .stop = options.stop});
    if (const Json* files = base::find_member(out.got.report, "files"); files != nullptr && files->is_array())
        for (const auto& f : *files)
            if (fetch::verify_result_named(base::member_text(f, "status")) == fetch::VerifyResult::size_only)
                ++out.size_only;
    if (const auto token = cfg.auth_token(); cfg.server && token)
        out.notice = post_ocf_event(*cfg.server, *token, cfg.project_id, cfg.day, "downloaded", out.got.report);
    return out;
}

namespace {

// "Evidencia: bajada verificada el {when} en {host} → {dest} ({where})": the evidence a purge
// rests on, the machine and archive folder it names and where it was read.
std::string evidence_line(const Json& evidence, const std::string& where) {
    return fmt::format("Evidencia: bajada verificada el {} en {} \u2192 {} ({})",
                       base::member_text(evidence, "finished_at"), base::member_text(evidence, "host"),
                       base::member_text(evidence, "dest"), where);
}

// 128 random bits in hex: what tells one purge's certificate request from another's.
std::string new_purge_id() {
    std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", std::uint32_t(random()));
    return out;
}

// The finished report of this day at `path` whose certificate request is on record.
std::optional<PurgeReport> certificate_asked(const fs::path& path, const NodeConfig& cfg) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    PurgeReport report = PurgeReport::from_json(base::read_json_file(path));
    if (report.schema != SCHEMA_PURGE || report.started() || report.bucket != cfg.bucket ||
        report.project_id != cfg.project_id || report.day != cfg.day || report.purge_id.empty() ||
        !report.certificate.is_object())
        return std::nullopt;
    return report;
}

const Json* certificate_answer(const PurgeReport& report) {
    const Json* answer = base::find_member(report.certificate, "answer");
    return answer && answer->is_object() ? answer : nullptr;
}

// The report as Varnex certifies it: without this machine's record of the request.
Json certified_form(const PurgeReport& report) {
    Json body = report.to_json();
    body.erase("certificate");
    return body;
}

// Asks Varnex for the certificate of the report kept at `path` (whose record says it was asked,
// already on disk), then records the answer there. A request without an answer leaves the
// record unanswered: the next run asks again, with the same purge identifier.
Notice ask_certificate(const NodeConfig& cfg, const std::string& token, PurgeReport& report, const fs::path& path,
                       const base::LogSink& log) {
    varnex::DayOutcome answer;
    try {
        answer = varnex::post_ocf_notice({.server = *cfg.server, .token = token}, cfg.project_id, cfg.day,
                                         varnex::OcfNotice::deleted, certified_form(report),
                                         base::truthy(base::find_member(report.certificate, "force")), EVENT_TIMEOUT);
    } catch (const std::exception& e) {
        answer = {.kind = varnex::DayOutcome::Kind::unreachable, .detail = e.what()};
    }
    const Notice notice{answer.accepted(), answer.accepted() ? std::string() : answer.text()};
    say(log, notice.first
                 ? std::string("Varnex emitió el certificado de borrado (Drive del proyecto y correo a producción)")
                 : fmt::format("Varnex no registró el borrado ({}); guarda el reporte local", notice.second));
    if (answer.kind != varnex::DayOutcome::Kind::accepted && answer.kind != varnex::DayOutcome::Kind::refused)
        return notice;
    report.certificate["answer"] = Json{{"at", settings::detail::now_utc()},
                                        {"accepted", notice.first},
                                        {"status", answer.status},
                                        {"detail", answer.detail}};
    try {
        base::write_json_atomic(path, report.to_json(), {.indent = 2});
    } catch (const std::exception& e) {
        say(log, fmt::format("No se pudo anotar la respuesta de Varnex en {} ({}): otro `purge` pide el certificado "
                             "de nuevo, con el mismo identificador {}",
                             path.string(), e.what(), report.purge_id));
    }
    return notice;
}

}  // namespace

PurgeDay purge_day(const NodeConfig& cfg, s3::Client& s3, const PurgeDayOptions& options) {
    const fs::path& path = options.report_path;
    const auto token = cfg.auth_token();
    const bool certifies = cfg.server && token;
    PurgeDay out;
    try {
        // A finished purge whose certificate was asked: answered, it is only said; not answered
        // (the process went away, or the answer could not be noted), it is asked again.
        if (auto asked = certificate_asked(path, cfg)) {
            out.report = std::move(*asked);
            if (const Json* answer = certificate_answer(out.report)) {
                out.end = PurgeEnd::answered;
                out.notice =
                    Notice{base::truthy(base::find_member(*answer, "accepted")), base::member_text(*answer, "detail")};
                say(options.log, fmt::format("Este borrado ({}) ya tiene la respuesta de Varnex: {}. Reporte: {}",
                                             out.report.purge_id,
                                             out.notice->first ? std::string("certificado emitido")
                                                               : "no lo registró (" + out.notice->second + ")",
                                             path.string()));
                return out;
            }
            if (certifies)
                out.notice = ask_certificate(cfg, *token, out.report, path, options.log);
            else
                say(options.log, fmt::format("El certificado de este borrado ({}) se pidió y no tuvo respuesta: "
                                             "pídelo de nuevo con --server y --token",
                                             out.report.purge_id));
            return out;
        }
        // A purge cut short left its report marked started: this run completes that one, on the
        // evidence it rested on (the bucket's copy may have gone with the day).
        if (const auto started = started_purge(path, cfg.bucket, cfg.project_id, cfg.day)) {
            if (started->rests_on_evidence.is_object())
                say(options.log,
                    evidence_line(started->rests_on_evidence, fmt::format("borrado sin terminar en {}, sobre {}",
                                                                          path.string(), started->rests_on_source)));
            out.report = resume_purge(s3, *started, {.force = options.force, .log = options.log, .report_path = path});
        } else {
            std::optional<Json> evidence;
            std::string source;
            if (options.evidence_file) {
                source = options.evidence_file->string();
                evidence = base::parse_json(
                    base::read_regular_file(*options.evidence_file, {.max_size = s3::MAX_REPORT_BYTES}));
                // A report named on the command line is evidence or nothing, forced or not.
                if (const auto problem = evidence_problem(*evidence, cfg.bucket, cfg.project_id, cfg.day))
                    throw Refused(fmt::format("La evidencia {} {}", source, *problem));
            } else if (auto stored =
                           latest_download_evidence(s3, cfg.bucket, cfg.project_id, cfg.day, {.log = options.log})) {
                source = fmt::format("s3://{}/{}", cfg.bucket, stored->key);
                evidence = std::move(stored->report);
            }
            if (!evidence && !options.force) {
                out.end = PurgeEnd::no_evidence;
                return out;
            }
            if (evidence) say(options.log, evidence_line(*evidence, source));
            out.report =
                purge_ocf(s3, cfg.bucket, cfg.project_id, cfg.day, evidence,
                          {.force = options.force, .log = options.log, .report_path = path, .evidence_source = source});
        }
    } catch (const base::Interrupted&) {
        throw;
    } catch (const Refused& e) {
        out.end = PurgeEnd::refused;
        out.error = e.what();
        return out;
    } catch (const std::runtime_error& e) {
        bool cut = false;
        try {
            cut = started_purge(path, cfg.bucket, cfg.project_id, cfg.day).has_value();
        } catch (const std::exception&) {
        }
        out.end = cut ? PurgeEnd::cut : PurgeEnd::failed;
        out.error = e.what();
        return out;
    }
    // Only a purge that deleted something is certified: a versioned bucket or material still
    // arriving before the first batch leaves nothing for Varnex to certify. The finished report
    // is on disk, saying the certificate is asked, before it is asked: a run that goes away
    // while the request is out leaves what the next run needs to ask again, not to purge again.
    if (out.report.count > 0 && certifies) {
        out.report.purge_id = new_purge_id();
        out.report.certificate =
            Json{{"asked_at", settings::detail::now_utc()}, {"force", options.force}, {"answer", nullptr}};
    }
    base::write_json_atomic(path, out.report.to_json(), {.indent = 2});
    if (!out.report.purge_id.empty()) out.notice = ask_certificate(cfg, *token, out.report, path, options.log);
    return out;
}

}  // namespace qz::node::ocf
