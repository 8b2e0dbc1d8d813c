#include "qz_dailies_node/pipeline/ocf_download.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/storage.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

namespace qz::node::ocf {

namespace fs = std::filesystem;
namespace hashing = uploader::hashing;
using namespace detail;
using base::member_or_null;
using base::member_string;
using base::say;
using i18n::tr;

using day_run::load_recipe;
using settings::NODE_VERSION;
using settings::NodeConfig;
using settings::put_local_json;

namespace {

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
        try {
            computed = hashing::file_hashes(*local, {algo}, progress).at(algo);
        } catch (const hashing::FileChanged& e) {
            entry["status"] = fetch::verify_result_text(fetch::VerifyResult::failed);
            entry["error"] = e.what();
            return entry;
        }
    }
    entry["hash_algo"] = algo;
    if (digests_agree({algo, expected}, algo, computed)) {
        entry["status"] = fetch::verify_result_text(fetch::VerifyResult::verified);
        entry["hash"] = computed;
    } else {
        entry["status"] = fetch::verify_result_text(fetch::VerifyResult::mismatch);
        entry["error"] =
            fmt::format("{} no coincide: bucket {} · calculado {}", algo, base::shown_outside(expected), computed);
    }
    return entry;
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
                const auto size = base::size_member(line, "size");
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
        return Json{{"key", key}, {"size", e.size}, {"etag", e.etag}, {"stat", base::stamp_json(e.stat)}};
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

// The keys of the day that a volume which does not tell case or Unicode normalisation apart
// (exFAT, APFS, HFS+) would store as one file or folder: each with the first other key it meets
// there. Such keys are never downloaded, on any archive, so that two objects never end as one
// byte stream that both are "verified" against.
std::vector<std::pair<fetch::RemoteFile, std::string>> key_twins(const std::vector<fetch::RemoteFile>& files) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.rel_path);
    std::vector<std::pair<fetch::RemoteFile, std::string>> out;
    for (const auto& [i, other] : day_twins(paths)) out.emplace_back(files[i], files[other].key);
    return out;
}

}  // namespace

namespace detail {

bool usable_evidence(const std::optional<Json>& evidence) {
    if (!evidence || !evidence->is_object()) return false;
    if (member_string(*evidence, "schema") != SCHEMA_DOWNLOAD) return false;
    const Json* ok = base::find_member(*evidence, "ok");
    return ok && ok->is_boolean() && ok->get<bool>();
}

}  // namespace detail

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
    if (!stored || stored->problem) return std::nullopt;
    return std::move(stored->report);
}

std::uint64_t sequence_of(const Json& report) {
    const Json* value = report.is_object() ? base::find_member(report, "sequence") : nullptr;
    const auto whole = value ? base::whole_number(*value) : std::nullopt;
    return whole && *whole > 0 ? static_cast<std::uint64_t>(*whole) : 0;
}

namespace {

// The day's download reports in the bucket, each with the time the bucket received it; the
// bodies that are not JSON or not this day's download reports are named in the log and left out.
std::vector<std::pair<StoredReport, std::string>> stored_reports(s3::Client& s3, std::string_view bucket,
                                                                 std::string_view project_id, std::string_view day,
                                                                 const base::LogSink& log) {
    const std::string prefix = fetch::day_prefix(project_id, day);
    std::vector<std::pair<StoredReport, std::string>> out;
    for (const auto& object : list_keys(s3, bucket, prefix + REPORTS_HEAD + std::string(EVIDENCE_PREFIX))) {
        const auto got =
            s3.get_object({.bucket = std::string(bucket), .key = object.key, .max_bytes = s3::MAX_REPORT_BYTES});
        StoredReport stored{object.key, nullptr};
        // Every report passed over is named with why: the operator may have expected it to count.
        try {
            stored.report = base::parse_json(got.body);
        } catch (const std::exception& e) {
            say(log, tr("  {key}: ilegible ({why}); no se toma como evidencia",
                        "  {key}: unreadable ({why}); not taken as evidence",
                        {{"key", base::shown_outside(object.key)}, {"why", e.what()}}));
            continue;
        }
        const Json& r = stored.report;
        if (!r.is_object() || member_string(r, "schema") != SCHEMA_DOWNLOAD || member_string(r, "bucket") != bucket ||
            member_string(r, "project_id") != project_id || member_string(r, "day") != day ||
            member_string(r, "prefix") != prefix) {
            const std::string why = evidence_problem(r, bucket, project_id, day).value_or("");
            say(log, tr("  {key}: {why}; no se toma como evidencia", "  {key}: {why}; not taken as evidence",
                        {{"key", base::shown_outside(object.key)}, {"why", base::shown_outside(why)}}));
            continue;
        }
        stored.problem = evidence_problem(r, bucket, project_id, day);
        out.emplace_back(std::move(stored), object.last_modified);
    }
    return out;
}

}  // namespace

std::optional<StoredReport> latest_download_evidence(s3::Client& s3, std::string_view bucket,
                                                     std::string_view project_id, std::string_view day,
                                                     const EvidenceLookup& lookup) {
    auto reports = stored_reports(s3, bucket, project_id, day, lookup.log);
    if (reports.empty()) return std::nullopt;
    // By the reports' own order, then by the bucket's: never by a machine's clock, which may lie
    // behind or ahead of another's.
    const auto newest = std::ranges::max_element(reports, [](const auto& a, const auto& b) {
        return std::tuple(sequence_of(a.first.report), a.second, a.first.key) <
               std::tuple(sequence_of(b.first.report), b.second, b.first.key);
    });
    return std::move(newest->first);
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
        if (!key || !key->is_string() || !base::size_member(o, "size") || !text_or_null(o, "etag") ||
            !text_or_null(o, "crc32"))
            return shape("objects", i);
        if (!plain_key(prefix, key->get<std::string>()) || key->get<std::string>().size() == prefix.size())
            outside.push_back(key->get<std::string>());
    }
    if (!outside.empty())
        return fmt::format("nombra {} clave(s) fuera de s3://{}/{}: {}", outside.size(), bucket, prefix,
                           quoted_list(outside, 5));
    // Two keys a case-insensitive archive holds as one file cannot both have been verified there,
    // unless they are one object.
    std::vector<std::string> rels;
    std::vector<const Json*> listed;
    for (const Json& o : *objects) {
        const std::string key = o["key"].get<std::string>();
        if (is_marker(key, *base::size_member(o, "size"))) continue;
        rels.push_back(key.substr(prefix.size()));
        listed.push_back(&o);
    }
    for (const auto& [i, j] : day_twins(rels))
        if (i < j && (*base::size_member(*listed[i], "size") != *base::size_member(*listed[j], "size") ||
                      bare_etag(member_string(*listed[i], "etag")) != bare_etag(member_string(*listed[j], "etag")) ||
                      bare_etag(member_string(*listed[i], "etag")).empty()))
            return fmt::format(
                "nombra {}{} y {}{}, que en un disco que no distingue mayúsculas o acentos son un solo archivo, "
                "con otros objetos en el bucket",
                prefix, rels[i], prefix, rels[j]);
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
            (size && !base::size_member(f, "size")) || (stat && !stat->is_object()))
            return shape("files", i);
    }
    const Json* cards = base::find_member(e, "cards");
    const Json* totals = base::find_member(e, "totals");
    if (const Json* machine = base::find_member(e, "machine_id"); machine && !machine->is_string())
        return std::string("no tiene la forma de un reporte de bajada: machine_id");
    if (!cards || !cards->is_array() || !totals || !totals->is_object())
        return std::string("no tiene la forma de un reporte de bajada: cards, totals");
    return std::nullopt;
}

// --- Download ---------------------------------------------------------------------------------

std::string gone_text(std::string_view card) {
    return fmt::format("{}: el uploader la subió y no está en el bucket", card);
}

std::string gone_file_text(std::string_view path) {
    return fmt::format("{}: el uploader lo subió y no está en el bucket", path);
}

std::vector<std::pair<std::string, std::string>> sent_files(const Json& report, std::string_view prefix,
                                                            std::string_view card) {
    std::vector<std::pair<std::string, std::string>> out;
    const Json* files = base::find_member(report, "files");
    if (!files || !files->is_array()) return out;
    for (const Json& f : *files) {
        if (!f.is_object() || member_string(f, "status") != "done") continue;
        const std::string path = member_string(f, "path");
        if (path.empty()) continue;
        const std::string rel = fmt::format("{}/{}", card, path);
        const std::string key = member_string(f, "key");
        out.emplace_back(key.starts_with(prefix) && key.size() > prefix.size() ? key : std::string(prefix) + rel,
                         key.starts_with(prefix) && key.size() > prefix.size() ? key.substr(prefix.size()) : rel);
    }
    return out;
}

std::optional<std::string> referenced_card(std::string_view reference) {
    const fs::path path = fs::path(std::string(reference)).lexically_normal();
    std::string previous;
    for (const auto& part : path) {
        const std::string name = part.string();
        if (name == "ascmhl")
            return previous.empty() || previous == ".." || previous == "." ? std::nullopt : std::optional(previous);
        previous = name;
    }
    return std::nullopt;
}

OcfDownload download_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
                         const fs::path& dest_root, std::string_view code, const DownloadOcfOptions& options) {
    const base::Clock& clock = base::clock_or_system(options.clock);
    const std::string started_at = base::now_iso_utc(clock, base::IsoPrecision::Second);
    const base::MonoTime started = clock.monotonic();
    const fs::path dest = ocf_dest(dest_root, code, day);

    const fetch::RemoteDay remote = fetch::list_day(s3, bucket, project_id, day);
    if (remote.files.empty())
        throw base::Error(fmt::format("la jornada está vacía en s3://{}/{}", bucket, remote.prefix));
    // One writer per archive and per day of the bucket: a purge of the day waits for the
    // evidence this download leaves.
    const base::FileLock bucket_day = day_run::lock_bucket_day(bucket, project_id, day);
    const base::FileLock archive = day_run::lock_day(dest.parent_path(), day);
    fs::create_directories(dest);
    const std::vector<std::string> cards = remote.cards();
    const std::uint64_t total = remote.total_bytes();
    say(options.log, tr("En S3: {cards} tarjeta(s), {files} archivo(s), {gb:.1f} GB → {dest}",
                        "In S3: {cards} card(s), {files} file(s), {gb:.1f} GB → {dest}",
                        {{"cards", cards.size()},
                         {"files", remote.files.size()},
                         {"gb", double(total) / 1e9},
                         {"dest", dest.string()}}));

    // Keys that cannot be a path inside the archive are named, and not fetched; so are keys that
    // are not UTF-8, which no name of the uploader's is.
    std::vector<std::string> problems;
    // A card the uploader certified (its report lies in the bucket) that has no object left is
    // gone from the bucket, not a card the day never had.
    const std::set<std::string> listed_cards(cards.begin(), cards.end());
    for (const auto& [card, _] : remote.reports)
        if (!card.starts_with("_") && !listed_cards.contains(card)) {
            problems.push_back(gone_text(card));
            say(options.log, "  " + problems.back());
        }
    // A file the uploader's reports say it sent that the bucket no longer holds is gone from the
    // day, even when the manifest generation that certified it went with it.
    std::unordered_set<std::string> listed_keys;
    for (const auto& f : remote.files) listed_keys.insert(f.key);
    const std::optional<Json> materials = materials_report(s3, bucket, remote.prefix);
    std::vector<std::pair<std::string, const Json*>> sent_by;  // card -> its report
    for (const auto& [card, report] : remote.reports)
        if (!card.starts_with("_") && listed_cards.contains(card)) sent_by.emplace_back(card, &report);
    if (materials) sent_by.emplace_back(std::string(MATERIALS_HEAD.substr(0, MATERIALS_HEAD.size() - 1)), &*materials);
    for (const auto& [card, report] : sent_by)
        for (const auto& [key, rel] : sent_files(*report, remote.prefix, card))
            if (!listed_keys.contains(key)) {
                problems.push_back(gone_file_text(rel));
                say(options.log, "  " + problems.back());
            }
    std::vector<fetch::RemoteFile> unsafe;
    fetch::RemoteDay wanted = remote;
    wanted.files.clear();
    for (const auto& f : remote.files)
        (base::is_safe_relative(f.rel_path) && base::is_valid_utf8(f.rel_path) ? wanted.files : unsafe).push_back(f);
    for (const auto& m : remote.markers)
        if (!is_marker(m.key, m.size) ||
            !base::is_safe_relative(std::string_view(m.rel_path).substr(0, m.rel_path.size() - 1)))
            unsafe.push_back(m);

    const auto twins = key_twins(wanted.files);
    if (!twins.empty()) {
        std::unordered_set<std::string> twinned;
        for (const auto& [f, other] : twins) twinned.insert(f.key);
        std::erase_if(wanted.files, [&](const fetch::RemoteFile& f) { return twinned.contains(f.key); });
    }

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
        const std::string text = fmt::format("{}: {}", base::shown_outside(f.key), UNSAFE_KEY_DOWNLOAD);
        say(options.log, "  " + text);
        got.failed.push_back(f.rel_path);
        got.errors.push_back(text);
    }
    for (const auto& [f, other] : twins) {
        const std::string text = fmt::format("{}: {} {}; no se baja", f.key, CASE_TWIN_DOWNLOAD, other);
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
        // Downloaded whole: no file of the archive is still arriving.
        checks = fetch::verify_day(
            dest, remote.reports,
            {.progress = options.progress, .log = options.log, .settle_seconds = 0, .stop = options.stop});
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
        // The child histories the cards' histories name are cards of their own in the bucket.
        std::set<std::string> referenced;
        for (const auto& card : fetch::card_dirs(dest)) {
            std::optional<uploader::mhl::MHLManifest> manifest;
            try {
                manifest = uploader::mhl::find_manifest(card);
            } catch (const std::exception&) {
                continue;  // the card's own check names it
            }
            if (!manifest) continue;
            for (const auto& ref : manifest->references)
                if (const auto child = referenced_card(ref); child && !listed_cards.contains(*child))
                    referenced.insert(*child);
        }
        for (const auto& child : referenced)
            if (!remote.reports.contains(child)) {  // named above already
                problems.push_back(gone_text(child));
                say(options.log, "  " + problems.back());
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
        const auto material_digests = materials_digests(materials, remote.prefix);
        for (const auto& file : wanted.files) {
            if (named.contains(file.key)) continue;
            base::throw_if_stopped(options.stop);
            Json entry = extra_entry(s3, bucket, file, dest, material_digests, options.progress);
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
                stat = base::stamp_json(*now);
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
    report["finished_at"] = base::now_iso_utc(clock, base::IsoPrecision::Second);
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
    // Its place among the day's download reports, so that the newest is known whatever the
    // clocks of the machines that made them say.
    std::uint64_t sequence = 1;
    try {
        for (const auto& [stored, _] : stored_reports(s3, bucket, project_id, day, {}))
            sequence = std::max(sequence, sequence_of(stored.report) + 1);
    } catch (const base::Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        problems.push_back(
            fmt::format("no se pudieron leer las bajadas anteriores de la jornada en el bucket ({}): "
                        "no se sabe si esta es la más reciente",
                        e.what()));
        say(options.log, "  " + problems.back());
    }
    report["ok"] = got.ok() && checks_ok && extras_ok && problems.empty();
    report["problems"] = problems;
    report["sequence"] = sequence;
    // Which machine holds the archive, whatever its network name becomes.
    report["machine_id"] = base::machine_id();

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

// --- The day's download and purge ------------------------------------------------------------

DayDownload download_day(NodeConfig& cfg, const fs::path& dest_root, const DownloadDayOptions& options) {
    std::string code = options.code;
    if (code.empty() && cfg.server && cfg.auth_token()) {
        // Read for its project code alone: the template and LUT that come with the recipe go to a
        // folder of their own that goes with them, so that nothing is written for a day the
        // download then refuses.
        const base::ScratchFolder templates("qz-recipe");
        const std::optional<std::string> saved = cfg.templates_dir;
        cfg.templates_dir = templates.path().string();
        auto [recipe, error] = load_recipe(cfg);
        cfg.templates_dir = saved;
        if (!error) code = recipe.project_code;
    }
    if (code.empty()) code = cfg.project_id.substr(0, cfg.project_id.find('-'));

    const auto transport = cdn::make_transport(cfg, nullptr, options.log);
    const auto s3 = storage::make_s3(cfg);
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
        out.notice =
            post_ocf_event(*cfg.server, *token, cfg.project_id, cfg.day, varnex::OcfNotice::downloaded, out.got.report);
    return out;
}

}  // namespace qz::node::ocf
