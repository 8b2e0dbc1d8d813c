#include "qz_dailies_node/pipeline/purge.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/volume.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/body.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <thread>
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
using namespace detail;
using base::member_or_null;
using base::member_string;
using base::say;
using i18n::tr;

using settings::NODE_VERSION;
using settings::NodeConfig;

namespace {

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

// A file of a scratch folder: no one else's, and gone with the folder, so it is not synced (a
// day of thousands of clips would otherwise wait on as many syncs).
void write_scratch(const fs::path& path, std::string_view content) {
    const base::UniqueFd fd(base::open_retry(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (!fd || !base::write_all(fd.get(), content.data(), content.size()))
        throw base::Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
}

}  // namespace

// --- Evidence checks --------------------------------------------------------------------------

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
    const base::ScratchFolder folder("qz-ocf");
    const fs::path& scratch = folder.path();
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
                write_scratch(*local, "");
                continue;
            }
            const auto got = s3.get_object({.bucket = std::string(bucket), .key = object.key});
            write_scratch(*local, got.body);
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
            sizes[member_string(o, "key")] = base::size_member(o, "size");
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
            const auto entry_size = base::size_member(*entry->second, "size");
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
    std::string etag;              // of the object it was downloaded from
    std::optional<FileStat> stat;  // as the download left it, when it recorded one
    std::string algo, digest;      // what it verified, when it did
    // Its folder lies on a file system whose change time a user can set back (exFAT, FAT, NTFS,
    // network mounts): a stat vouches for nothing, and the file is read right before its key goes.
    bool read = false;
};

// Where the archive copy the evidence names stands, when this machine can look at it: a
// material key's object is deleted only while its file is still the one the download verified.
struct ArchiveCopy {
    bool here = false;
    fs::path dest;                                        // the OCF folder
    std::unordered_map<std::string, ArchivedFile> files;  // material key -> its record
    std::optional<base::FileLock> held;                   // the archive's day folder, while the purge looks at it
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

// A re-download cut short may have left archived files set aside ("<file>.qz-prev") with nothing
// under their own names: each goes back under its name before the purge counts it, so that the
// archive a certified purge leaves holds every file as itself. A copy that cannot go back refuses
// the purge, naming it.
void restore_asides(const ArchiveCopy& copy, const std::string& prefix, const base::LogSink& log) {
    std::size_t restored = 0;
    std::vector<std::string> stuck;
    std::vector<std::string> keys;
    for (const auto& entry : copy.files) keys.push_back(entry.first);
    std::ranges::sort(keys);
    for (const auto& key : keys) {
        const auto local = base::contained_path(copy.dest, key.substr(std::min(prefix.size(), key.size())));
        if (!local) continue;
        const fs::path aside = local->string() + std::string(ASIDE_SUFFIX);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(*local, ec)) || !fs::is_regular_file(fs::symlink_status(aside, ec))) continue;
        fs::rename(aside, *local, ec);
        if (ec)
            stuck.push_back(fmt::format("{} ({})", aside.string(), ec.message()));
        else
            ++restored;
    }
    if (restored > 0)
        say(log, tr("  {n} archivo(s) que una bajada cortada dejó apartados vuelven a su nombre",
                    "  {n} file(s) a download cut short left set aside are back under their names", {{"n", restored}}));
    if (!stuck.empty())
        throw Refused(
            fmt::format("{} archivo(s) de la copia del archivo quedan apartados por una bajada cortada y no "
                        "vuelven a su nombre: {}; no se borra nada",
                        stuck.size(), quoted_list(stuck, 5)));
}

// The material files of the archive that are one file (the same device and inode): a hard link
// to another clip, or two names a case-insensitive volume that numbers files (not names, as
// FUSE does) takes for one. Two objects of other bytes cannot both be there, so evidence naming
// them both is refused; the same object under two keys can. The names themselves are judged by
// evidence_problem.
void refuse_shared_files(const ArchiveCopy& copy, const std::string& prefix) {
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    std::vector<std::string> keys;
    for (const auto& entry : copy.files) keys.push_back(entry.first);
    std::ranges::sort(keys);
    for (const auto& key : keys) {
        const ArchivedFile& file = copy.files.at(key);
        const std::string rel = key.substr(std::min(prefix.size(), key.size()));
        const auto local = base::contained_path(copy.dest, rel);
        struct stat st {};
        if (!local || ::lstat(local->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // named later
        const auto [it, fresh] = seen.emplace(std::pair{st.st_dev, st.st_ino}, key);
        if (fresh) continue;
        const ArchivedFile& other = copy.files.at(it->second);
        const bool same_object = other.size == file.size &&
                                 ((!file.etag.empty() && other.etag == file.etag) ||
                                  (!file.digest.empty() && other.algo == file.algo && other.digest == file.digest));
        if (!same_object)
            throw Refused(
                fmt::format("{}: {} y {} son un solo archivo en la copia del archivo, con otros bytes "
                            "en el bucket; no se borra nada",
                            local->string(), it->second, key));
    }
}

// The archive copy the evidence names, when it can be looked at from here: evidence of this
// machine (by its identifier, whatever its network name now; by its name for evidence that
// carries no identifier), or whose archive folder stands here. Then its OCF folder must be
// there and readable, or nothing is deleted. Evidence of another machine whose folder is not
// here is said to be unchecked.
ArchiveCopy archive_copy(const Json& evidence, const std::string& prefix, const base::LogSink& log) {
    ArchiveCopy copy;
    if (!evidence.is_object()) return copy;
    const std::string host = member_string(evidence, "host");
    const std::string machine = member_string(evidence, "machine_id");
    const std::string dest = member_string(evidence, "dest");
    const std::string this_machine = base::machine_id();
    std::error_code ec;
    const bool dest_here = !dest.empty() && fs::exists(fs::symlink_status(dest, ec));
    if (!dest_here) {
        // Evidence that names no machine (or a machine that cannot name itself) is no evidence
        // of another machine: its archive may be this one's, gone.
        if (machine.empty() || this_machine.empty()) throw Refused(std::string(MACHINE_UNKNOWN));
        if (machine != this_machine) {
            say(log, tr("La copia del archivo está en {host}: no se comprobó desde aquí",
                        "The archive copy is on {host}: not checked from here", {{"host", host}}));
            return copy;
        }
        // This machine's identifier on another host: a clone, or this machine renamed.
        if (host != base::host_name())
            throw Refused(
                fmt::format("la copia del archivo en {} no está o no se puede leer; la bajada se hizo en {}, "
                            "con el mismo identificador de máquina que esta ({}): si es un clon de esta "
                            "máquina, corre `purge` allí, o `download` de nuevo aquí",
                            dest, host, machine));
    }
    // On its own machine, an archive that is not where the evidence says is no archive at all.
    if (dest.empty() || !readable_folder(dest))
        throw Refused(fmt::format("la copia del archivo en {} no está o no se puede leer", dest));
    copy.here = true;
    copy.dest = dest;
    if (const Json* objects = base::find_member(evidence, "objects"); objects && objects->is_array())
        for (const Json& o : *objects)
            if (const auto size = base::size_member(o, "size"); size && !is_marker(member_string(o, "key"), *size)) {
                ArchivedFile& file = copy.files[member_string(o, "key")];
                file.size = *size;
                file.etag = bare_etag(member_string(o, "etag"));
            }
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
    // One writer of the archive's day folder: a copy set aside goes back under its name here.
    copy.held.emplace(day_run::lock_day(copy.dest.parent_path(), member_string(evidence, "day")));
    restore_asides(copy, prefix, log);
    refuse_shared_files(copy, prefix);
    // Each file's own folder says whether its stat vouches: a card folder may be a link to
    // another disk.
    std::map<fs::path, base::VolumeKind> volumes;
    std::map<std::string, std::size_t> read_on;  // file system -> files read there
    for (auto& [key, file] : copy.files) {
        const auto local = base::contained_path(copy.dest, key.substr(std::min(prefix.size(), key.size())));
        const fs::path folder = local ? local->parent_path() : copy.dest;
        auto it = volumes.find(folder);
        if (it == volumes.end()) it = volumes.emplace(folder, base::volume_kind(folder)).first;
        file.read = !it->second.stat_vouches;
        if (file.read) ++read_on[it->second.name];
    }
    for (const auto& [fs_name, n] : read_on)
        say(log,
            tr("la copia del archivo está en {fs}: se leen los {n} archivos antes de borrar",
               "the archive copy is on {fs}: its {n} files are read before deleting", {{"fs", fs_name}, {"n", n}}));
    return copy;
}

// The digest of the file by the algorithm the download verified it with.
std::string digest_of(const fs::path& path, const std::string& algo) {
    if (algo == "crc32") return crc32_hex(s3::Body::from_file(path).crc32());
    return hashing::file_hashes(path, {algo}).at(algo);
}

// The file that stands for a material key's archive copy, and its stat when it was judged: what
// is looked at again right before the key's deletion goes out.
struct ArchiveGuard {
    fs::path path;
    FileStat seen;
    fs::path shown;
    // Where a stat vouches for nothing: the digest the file's bytes must have, read right before
    // the key's deletion is sent (empty: the stat alone decides).
    std::string algo, digest;
};

// Why the file's bytes are not the ones the download verified; nullopt when they are, with
// `guard.seen` then the stat they were read under (a file changed while it is read is changed).
std::optional<std::string> bytes_changed(ArchiveGuard& guard) {
    const auto before = stat_of(guard.path);
    if (!before) return fmt::format("{}: {}", guard.shown.string(), ARCHIVE_COPY_GONE);
    std::string digest;
    try {
        digest = digest_of(guard.path, guard.algo);
    } catch (const std::exception&) {
        return fmt::format("{}: {}", guard.shown.string(), ARCHIVE_COPY_CHANGED);
    }
    const auto after = stat_of(guard.path);
    if (!after || *after != *before || !digests_agree({guard.algo, guard.digest}, guard.algo, digest))
        return fmt::format("{}: {}", guard.shown.string(), after ? ARCHIVE_COPY_CHANGED : ARCHIVE_COPY_GONE);
    guard.seen = *after;
    return std::nullopt;
}

// Why the archive file of a material key is not the file the download verified: gone, or
// another (a stat that differs from the recorded one, then a digest that does, or a file that
// cannot be read or has no digest to compare). nullopt while it may be, with the file it found in
// `guard`. A stat alone vouches only where the file system keeps a change time no user can set;
// elsewhere the bytes decide, read later, right before the key's own deletion (`guard`'s digest).
std::optional<std::string> archive_file_changed(const PurgeRun& run, const Planned& p,
                                                std::optional<ArchiveGuard>& guard) {
    guard.reset();
    if (!run.archive.here || !is_material(run.prefix, p.key)) return std::nullopt;
    const auto recorded = run.archive.files.find(p.key);
    if (recorded == run.archive.files.end()) return std::nullopt;  // never archived: a forced purge's
    const std::string rel = p.key.substr(std::min(run.prefix.size(), p.key.size()));
    const fs::path shown = run.archive.dest / rel;
    const auto local = base::contained_path(run.archive.dest, rel);
    const ArchivedFile& file = recorded->second;
    const auto stat = local ? stat_of(*local) : std::nullopt;
    if (!stat) return fmt::format("{}: {}", shown.string(), ARCHIVE_COPY_GONE);
    const auto changed = fmt::format("{}: {}", shown.string(), ARCHIVE_COPY_CHANGED);
    if (stat->size != file.size) return changed;
    if (file.read) {
        if (file.digest.empty()) return changed;  // nothing to read it against
        guard = ArchiveGuard{*local, *stat, shown, file.algo, file.digest};
        return std::nullopt;
    }
    ArchiveGuard found{*local, *stat, shown};
    if (file.stat && *file.stat == *stat) {
        guard = std::move(found);
        return std::nullopt;
    }
    // Another stat, maybe the same bytes (a file system that numbers inodes anew at each mount).
    if (file.digest.empty()) return changed;
    found.algo = file.algo;
    found.digest = file.digest;
    if (auto why = bytes_changed(found)) return why;
    found.algo.clear();
    found.digest.clear();
    guard = std::move(found);
    return std::nullopt;
}

// What became of one conditional deletion.
enum class Outcome { deleted, changed, marker, failed, archive_changed };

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
// batch (the keys it deleted are absent when the batch goes out again). A key with a guard is
// sent only while its archive file is still there with the stat it was judged by, so an archive
// destroyed while the batch is under way keeps every key not yet sent. A key whose guard holds a
// digest goes last: its file is read, one after the other on one thread (a disk read at one place
// at a time stays ahead of its read-ahead), and the key's deletion is taken up by a worker before
// the next file is read, so that what may change unseen is one file while it is read.
void delete_batch(s3::Client& s3, PurgeRun& run, const std::vector<const Planned*>& batch,
                  std::vector<std::optional<ArchiveGuard>> guards = {}, const PurgeOptions* options = nullptr) {
    guards.resize(batch.size());
    std::vector<Outcome> outcomes(batch.size(), Outcome::failed);
    std::vector<std::string> codes(batch.size());
    std::vector<std::size_t> order, reads;
    for (std::size_t i = 0; i < batch.size(); ++i)
        (guards[i] && !guards[i]->digest.empty() ? reads : order).push_back(i);
    const std::size_t first_read = order.size();
    order.insert(order.end(), reads.begin(), reads.end());

    enum class Read { pending, ready, changed };
    std::vector<Read> read(batch.size(), Read::pending);
    std::vector<char> taken(batch.size(), 0);
    std::mutex mutex;
    std::condition_variable changed_cv;
    bool ended = false;  // the deletions ended early (a failure to reach the service)
    std::exception_ptr read_error;
    {
        std::jthread reader;
        if (!reads.empty())
            reader = std::jthread([&] {
                for (std::size_t r = 0; r < reads.size(); ++r) {
                    const std::size_t i = reads[r];
                    if (r > 0) {
                        std::unique_lock lock(mutex);
                        const std::size_t previous = reads[r - 1];
                        changed_cv.wait(lock,
                                        [&] { return read[previous] != Read::ready || taken[previous] || ended; });
                        if (ended) return;
                    }
                    std::optional<std::string> why;
                    try {
                        if (options && options->before_read) options->before_read(guards[i]->path);
                        why = bytes_changed(*guards[i]);
                    } catch (...) {
                        std::lock_guard lock(mutex);
                        read_error = std::current_exception();
                        ended = true;
                        changed_cv.notify_all();
                        return;
                    }
                    std::lock_guard lock(mutex);
                    if (why) codes[i] = std::move(*why);
                    read[i] = why ? Read::changed : Read::ready;
                    changed_cv.notify_all();
                }
            });
        const auto end_early = [&] {
            std::lock_guard lock(mutex);
            ended = true;
            changed_cv.notify_all();
        };
        try {
            base::parallel_for(order.size(), DELETE_WORKERS,
                               [&](std::size_t k) {
                                   const std::size_t i = order[k];
                                   const Planned& p = *batch[i];
                                   if (k >= first_read) {
                                       std::unique_lock lock(mutex);
                                       changed_cv.wait(lock, [&] { return read[i] != Read::pending || ended; });
                                       if (read[i] != Read::ready) {
                                           outcomes[i] = Outcome::archive_changed;
                                           return;
                                       }
                                       taken[i] = 1;
                                       changed_cv.notify_all();
                                   }
                                   if (guards[i]) {
                                       const auto now = stat_of(guards[i]->path);
                                       if (!now || *now != guards[i]->seen) {
                                           outcomes[i] = Outcome::archive_changed;
                                           codes[i] = fmt::format("{}: {}", guards[i]->shown.string(),
                                                                  now ? ARCHIVE_COPY_CHANGED : ARCHIVE_COPY_GONE);
                                           return;
                                       }
                                   }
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
                                   } catch (...) {
                                       end_early();
                                       throw;
                                   }
                               },
                               {.thread_name = "qz-purge"});
        } catch (...) {
            end_early();
            throw;
        }
    }
    if (read_error) std::rethrow_exception(read_error);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string& key = batch[i]->key;
        switch (outcomes[i]) {
            case Outcome::deleted: break;
            case Outcome::changed:
                keep_key(run, key, fmt::format("{}: {}", base::shown_outside(key), CHANGED_AFTER_DOWNLOAD));
                break;
            case Outcome::marker:
                keep_key(run, key, fmt::format("{}: {}", base::shown_outside(key), VERSIONED_BUCKET));
                break;
            case Outcome::archive_changed: keep_key(run, key, codes[i]); break;
            case Outcome::failed:
                run.errors.push_back(fmt::format("{}: {}", base::shown_outside(key), codes[i]));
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
            keep_key(run, p.key, fmt::format("{}: {}", base::shown_outside(p.key), UNSAFE_KEY_PURGE));
        } else if (it->second.size != p.size || bare_etag(it->second.etag) != p.etag) {
            keep_key(run, p.key, fmt::format("{}: {}", base::shown_outside(p.key), CHANGED_AFTER_DOWNLOAD));
        } else {
            batch.push_back(&p);
        }
    }
    delete_batch(s3, run, batch);
}

// A card's manifest (an MHL, or a file of its ascmhl folder): what a later download or purge
// verifies the card's files against.
bool is_manifest(std::string_view prefix, std::string_view key) {
    const std::string rel = base::ascii_lower(key.substr(std::min(prefix.size(), key.size())));
    return rel.ends_with(".mhl") || rel.starts_with("ascmhl/") || rel.find("/ascmhl/") != std::string::npos;
}

// The first part of a key's path under the prefix, with its "/": the card it belongs to.
std::string card_head(std::string_view prefix, std::string_view key) {
    const std::string_view rel = key.substr(std::min(prefix.size(), key.size()));
    return std::string(rel.substr(0, rel.find('/') + 1));
}

// What is looked at before each batch: uploads still arriving (unless forced) and versioning
// turned on stop the purge there. False when it stops.
bool may_go_on(s3::Client& s3, PurgeRun& run, const PurgeOptions& options) {
    if (!options.force) {
        const auto pending = pending_uploads(s3, run.bucket, run.prefix);
        if (!pending.empty()) {
            note_pending(run, pending);
            keep(run, options);
            return false;
        }
    }
    if (const auto problem = versioning_problem(s3, run.bucket)) {
        run.errors.push_back(*problem);
        run.stopped = true;
        keep(run, options);
        return false;
    }
    return true;
}

// The planned material keys the bucket still holds as the purge planned them and whose archive
// file is still the one verified, with their guards; the others are kept with their reasons.
void send_planned(s3::Client& s3, PurgeRun& run, const PurgeOptions& options, const std::vector<Planned*>& planned,
                  const std::unordered_map<std::string, Listed>& now) {
    std::vector<const Planned*> batch;
    std::vector<std::optional<ArchiveGuard>> guards;
    for (Planned* pp : planned) {
        Planned& p = *pp;
        const auto it = now.find(p.key);
        if (it == now.end() || run.left.contains(p.key)) continue;  // gone already, or kept before
        if (p.etag.empty()) p.etag = bare_etag(it->second.etag);    // a plan made without one
        if (!plain_key(run.prefix, p.key)) {
            keep_key(run, p.key, fmt::format("{}: {}", base::shown_outside(p.key), UNSAFE_KEY_PURGE));
            continue;
        }
        if (it->second.size != p.size || bare_etag(it->second.etag) != p.etag) {
            keep_key(run, p.key, fmt::format("{}: {}", base::shown_outside(p.key), CHANGED_AFTER_DOWNLOAD));
            continue;
        }
        std::optional<ArchiveGuard> guard;
        if (auto why = archive_file_changed(run, p, guard)) {
            keep_key(run, p.key, *why);
            continue;
        }
        batch.push_back(&p);
        guards.push_back(std::move(guard));
    }
    delete_batch(s3, run, batch, std::move(guards), &options);
}

std::unordered_map<std::string, Listed> listed_now(s3::Client& s3, const PurgeRun& run) {
    std::unordered_map<std::string, Listed> now;
    for (auto& o : list_keys(s3, run.bucket, run.prefix)) now.emplace(o.key, std::move(o));
    return now;
}

// Deletes the planned material keys from `run.sent` on, batch by batch, then the cards'
// manifests, then the reports. Before each batch the pending uploads (unless forced), the
// bucket's versioning and the prefix are looked at again: material arriving or versioning turned
// on stops the purge, and a key the bucket now holds as another object, one that is no plain
// path, or one whose archive file is not the one verified, is kept. A card's manifest goes only
// once none of the card's other material is left (a card whose clip stays can be checked again
// against it). The started report is written before the first deletion and after each batch.
void delete_planned(s3::Client& s3, PurgeRun& run, const PurgeOptions& options) {
    keep(run, options);
    while (run.sent < run.plan.size()) {
        if (!may_go_on(s3, run, options)) return;
        const auto now = listed_now(s3, run);
        const std::size_t end = std::min(run.plan.size(), run.sent + DELETE_BATCH);
        std::vector<Planned*> planned;
        for (std::size_t i = run.sent; i < end; ++i)
            // The reports and the manifests go later.
            if (is_material(run.prefix, run.plan[i].key) && !is_manifest(run.prefix, run.plan[i].key))
                planned.push_back(&run.plan[i]);
        send_planned(s3, run, options, planned, now);
        run.sent = end;
        keep(run, options);
    }

    std::vector<Planned*> manifests;
    for (Planned& p : run.plan)
        if (is_material(run.prefix, p.key) && is_manifest(run.prefix, p.key)) manifests.push_back(&p);
    for (std::size_t from = 0; from < manifests.size(); from += DELETE_BATCH) {
        const auto now = listed_now(s3, run);
        std::set<std::string> cards_left;
        for (const auto& [key, _] : now)
            if (is_material(run.prefix, key) && !is_manifest(run.prefix, key))
                cards_left.insert(card_head(run.prefix, key));
        for (const auto& key : run.left)
            if (!is_manifest(run.prefix, key)) cards_left.insert(card_head(run.prefix, key));
        std::vector<Planned*> planned;
        for (std::size_t i = from; i < std::min(manifests.size(), from + DELETE_BATCH); ++i) {
            Planned* p = manifests[i];
            if (now.contains(p->key) && !run.left.contains(p->key) &&
                cards_left.contains(card_head(run.prefix, p->key)))
                run.reasons[p->key] = fmt::format("{}: {}", base::shown_outside(p->key), MANIFEST_KEPT);
            else
                planned.push_back(p);
        }
        if (planned.empty()) continue;
        if (!may_go_on(s3, run, options)) return;
        send_planned(s3, run, options, planned, now);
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
    if (!planned.empty() && !planned.contains(key))
        return fmt::format("{}: {}", base::shown_outside(key), ARRIVED_DURING_PURGE);
    if (!is_material(run.prefix, key) && run.reports_kept)
        return fmt::format("{}: {}", base::shown_outside(key), REPORTS_KEPT);
    return fmt::format("{}: {}", base::shown_outside(key), NOT_REACHED);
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
    for (const auto& key : run.pending) kept.push_back(fmt::format("{}: {}", base::shown_outside(key), UPLOAD_PENDING));
    Json evidence_part = nullptr;
    if (!run.evidence.is_null()) {
        evidence_part = Json::object();
        for (const char* key : {"host", "dest", "finished_at", "totals", "cards", "files"})
            evidence_part[key] = member_or_null(run.evidence, key);
        if (const Json* machine = base::find_member(run.evidence, "machine_id")) evidence_part["machine_id"] = *machine;
    }
    const bool ok = run.errors.empty() && remaining.empty() && run.left.empty() && !run.stopped;

    PurgeReport report = report_head(run, false);
    report.finished_at = base::now_iso_utc(clock, base::IsoPrecision::Second);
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
    // Two purges of one day at once would both delete and both be certified.
    const base::FileLock held = day_run::lock_bucket_day(bucket, project_id, day);
    const base::Clock& clock = base::clock_or_system(options.clock);
    const base::MonoTime started = clock.monotonic();
    PurgeRun run{.bucket = std::string(bucket),
                 .project_id = std::string(project_id),
                 .day = std::string(day),
                 .prefix = fetch::day_prefix(project_id, day),
                 .started_at = base::now_iso_utc(clock, base::IsoPrecision::Second),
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
    const base::FileLock held = day_run::lock_bucket_day(started.bucket, started.project_id, started.day);
    const base::Clock& clock = base::clock_or_system(options.clock);
    const base::MonoTime began = clock.monotonic();
    PurgeRun run{.bucket = started.bucket,
                 .project_id = started.project_id,
                 .day = started.day,
                 .started_at = started.started_at,
                 .evidence = started.rests_on_evidence,
                 .evidence_source = started.rests_on_source};
    run.prefix = fetch::day_prefix(run.project_id, run.day);
    for (const Json& p : started.to_delete)
        if (const auto size = base::size_member(p, "size"); size && !member_string(p, "key").empty())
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

namespace {

// "Evidencia: bajada verificada el {when} en {host} → {dest} ({where})": the evidence a purge
// rests on, the machine and archive folder it names and where it was read.
std::string evidence_line(const Json& evidence, const std::string& where) {
    return tr("Evidencia: bajada verificada el {when} en {host} \u2192 {dest} ({where})",
              "Evidence: verified download of {when} on {host} \u2192 {dest} ({where})",
              {{"when", base::member_text(evidence, "finished_at")},
               {"host", base::member_text(evidence, "host")},
               {"dest", base::member_text(evidence, "dest")},
               {"where", where}});
}

// Why the newest download report of the day is no ground for a purge, naming it and what it
// found wrong.
std::string newest_not_evidence(const StoredReport& stored, const std::string& where) {
    std::vector<std::string> found;
    if (const Json* problems = base::find_member(stored.report, "problems"); problems && problems->is_array())
        for (const Json& p : *problems)
            if (p.is_string() && found.size() < 5) found.push_back(p.get<std::string>());
    if (const Json* cards = base::find_member(stored.report, "cards"); cards && cards->is_array())
        for (const Json& c : *cards)
            if (c.is_object() && !base::truthy(base::find_member(c, "ok")) && found.size() < 5)
                found.push_back(fmt::format("{}: {}", member_string(c, "card"),
                                            fetch::describe_problems(fetch::CardCheck::from_dict(c))));
    return fmt::format(
        "la bajada más reciente de la jornada ({}, {} en {}) {}{}; no se borra sobre una anterior: "
        "corre `download` de nuevo",
        where, base::member_text(stored.report, "finished_at"), base::member_text(stored.report, "host"),
        stored.problem.value_or(""), found.empty() ? "" : fmt::format(" ({})", fmt::join(found, "; ")));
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

// The finished report of this day at `path` that deleted something and never asked its
// certificate (a purge run without server and token).
std::optional<PurgeReport> uncertified_report(const fs::path& path, const NodeConfig& cfg) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    PurgeReport report = PurgeReport::from_json(base::read_json_file(path));
    if (report.schema != SCHEMA_PURGE || report.started() || report.bucket != cfg.bucket ||
        report.project_id != cfg.project_id || report.day != cfg.day || !report.purge_id.empty() ||
        report.certificate.is_object() || report.count == 0)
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

// The answer a report's record keeps ({"at", "accepted", "status", "detail"}): only answers
// are recorded, so it was accepted or refused.
varnex::Outcome recorded_answer(const Json& answer) {
    const bool accepted = base::truthy(base::find_member(answer, "accepted"));
    const Json* status = base::find_member(answer, "status");
    return {.kind = accepted ? varnex::Outcome::Kind::accepted : varnex::Outcome::Kind::refused,
            .status = status ? static_cast<long>(base::whole_number(*status).value_or(0)) : 0,
            .detail = base::member_text(answer, "detail")};
}

// Asks Varnex for the certificate of the report kept at `path` (whose record says it was asked,
// already on disk), then records the answer there. A request without an answer leaves the
// record unanswered: the next run asks again, with the same purge identifier.
varnex::Outcome ask_certificate(const NodeConfig& cfg, const std::string& token, PurgeReport& report,
                                const fs::path& path, const base::LogSink& log) {
    using Kind = varnex::Outcome::Kind;
    const varnex::Outcome answer =
        post_ocf_event(*cfg.server, token, cfg.project_id, cfg.day, varnex::OcfNotice::deleted, certified_form(report),
                       base::truthy(base::find_member(report.certificate, "force")));
    switch (answer.kind) {
        case Kind::accepted:
            say(log, tr("Varnex emitió el certificado de borrado (Drive del proyecto y correo a producción)",
                        "Varnex issued the deletion certificate (the project's Drive and a mail to production)"));
            break;
        case Kind::refused:
            say(log, tr("Varnex no registró el borrado ({why}); guarda el reporte local",
                        "Varnex did not record the purge ({why}); keep the local report", {{"why", answer.text()}}));
            break;
        case Kind::unreachable:
        case Kind::no_endpoint:
            // No answer: the record stays unanswered, so the next run asks again.
            say(log, tr("Varnex no respondió al pedido del certificado de borrado ({why}); guarda el reporte local",
                        "Varnex did not answer the request for the deletion certificate ({why}); keep the local "
                        "report",
                        {{"why", answer.text()}}));
            break;
    }
    if (answer.kind != Kind::accepted && answer.kind != Kind::refused) return answer;
    report.certificate["answer"] = Json{{"at", base::now_iso_utc(base::system_clock(), base::IsoPrecision::Second)},
                                        {"accepted", answer.accepted()},
                                        {"status", answer.status},
                                        {"detail", answer.detail}};
    try {
        base::write_json_atomic(path, report.to_json(), {.indent = 2});
    } catch (const std::exception& e) {
        say(log, tr("No se pudo anotar la respuesta de Varnex en {path} ({exc}): otro `purge` pide el certificado de "
                    "nuevo, con el mismo identificador {id}",
                    "Could not note Varnex's answer in {path} ({exc}): another `purge` asks for the certificate again, "
                    "with the same identifier {id}",
                    {{"path", path.string()}, {"exc", e.what()}, {"id", report.purge_id}}));
    }
    return answer;
}

}  // namespace

PurgeDay purge_day(const NodeConfig& cfg, s3::Client& s3, const PurgeDayOptions& options) {
    const fs::path& path = options.report_path;
    const auto token = cfg.auth_token();
    const bool certifies = cfg.server && token;
    PurgeDay out;
    std::optional<base::FileLock> held;
    try {
        held.emplace(day_run::lock_bucket_day(cfg.bucket, cfg.project_id, cfg.day));
        // A finished purge whose certificate was asked: answered, it is only said; not answered
        // (the process went away, or the answer could not be noted), it is asked again.
        if (auto asked = certificate_asked(path, cfg)) {
            out.report = std::move(*asked);
            if (const Json* answer = certificate_answer(out.report)) {
                out.end = PurgeEnd::answered;
                out.notice = recorded_answer(*answer);
                say(options.log,
                    tr("Este borrado ({id}) ya tiene la respuesta de Varnex: {answer}. Reporte: {path}",
                       "This purge ({id}) has Varnex's answer already: {answer}. Report: {path}",
                       {{"id", out.report.purge_id},
                        {"answer", out.notice->accepted() ? tr("certificado emitido", "certificate issued")
                                                          : tr("no lo registró ({detail})", "not recorded ({detail})",
                                                               {{"detail", out.notice->detail}})},
                        {"path", path.string()}}));
                return out;
            }
            if (certifies)
                out.notice = ask_certificate(cfg, *token, out.report, path, options.log);
            else
                say(options.log, tr("El certificado de este borrado ({id}) se pidió y no tuvo respuesta: pídelo de "
                                    "nuevo con --server y --token",
                                    "The certificate of this purge ({id}) was asked and got no answer: ask it again "
                                    "with --server and --token",
                                    {{"id", out.report.purge_id}}));
            return out;
        }
        // A purge cut short left its report marked started: this run completes that one, on the
        // evidence it rested on (the bucket's copy may have gone with the day).
        if (const auto started = started_purge(path, cfg.bucket, cfg.project_id, cfg.day)) {
            if (started->rests_on_evidence.is_object())
                say(options.log, evidence_line(started->rests_on_evidence,
                                               tr("borrado sin terminar en {path}, sobre {source}",
                                                  "unfinished purge in {path}, on {source}",
                                                  {{"path", path.string()}, {"source", started->rests_on_source}})));
            out.report = resume_purge(s3, *started, {.force = options.force, .log = options.log, .report_path = path});
        } else {
            std::optional<Json> evidence;
            std::string source;
            if (options.evidence_file) {
                source = options.evidence_file->string();
                const std::string text =
                    base::read_regular_file(*options.evidence_file, {.max_size = s3::MAX_REPORT_BYTES});
                try {
                    evidence = base::parse_json(text);
                } catch (const base::Error& e) {
                    throw base::Error(fmt::format("{}: {}", source, e.what()));
                }
                // A report named on the command line is evidence or nothing, forced or not.
                if (const auto problem = evidence_problem(*evidence, cfg.bucket, cfg.project_id, cfg.day))
                    throw Refused(fmt::format("La evidencia {} {}", source, *problem));
            }
            // The newest word of the day decides: a later download that is not verified stops the
            // purge, even beside an older one that was (or a report given on the command line).
            if (auto stored = latest_download_evidence(s3, cfg.bucket, cfg.project_id, cfg.day, {.log = options.log})) {
                const std::string where = fmt::format("s3://{}/{}", cfg.bucket, stored->key);
                if (stored->problem && (!evidence || sequence_of(stored->report) >= sequence_of(*evidence))) {
                    const std::string text = newest_not_evidence(*stored, where);
                    if (!options.force) throw Refused(text);
                    say(options.log, tr("Forzado, aunque {why}", "Forced, although {why}", {{"why", text}}));
                    if (!options.evidence_file) evidence.reset();
                } else if (!evidence && !stored->problem) {
                    source = where;
                    evidence = std::move(stored->report);
                }
            }
            if (!evidence && !options.force) {
                // A day the bucket no longer holds has no evidence left either: an earlier purge
                // took both, and its report is where that purge ran.
                const std::string prefix = fetch::day_prefix(cfg.project_id, cfg.day);
                if (list_keys(s3, cfg.bucket, prefix).empty()) {
                    // That purge may have run here without a server: its certificate is asked now.
                    if (auto done = uncertified_report(path, cfg)) {
                        out.report = std::move(*done);
                        if (!certifies) {
                            out.end = PurgeEnd::uncertified;
                            say(options.log,
                                tr("Esta jornada ya se borró (reporte {path}) y su certificado no se pidió: corre de "
                                   "nuevo con --server y --token para pedirlo",
                                   "This day was purged already (report {path}) and its certificate was not asked: "
                                   "run again with --server and --token to ask it",
                                   {{"path", path.string()}}));
                            return out;
                        }
                        say(options.log, tr("Esta jornada ya se borró (reporte {path}): se pide su certificado",
                                            "This day was purged already (report {path}): its certificate is asked",
                                            {{"path", path.string()}}));
                        out.report.purge_id = new_purge_id();
                        out.report.certificate =
                            Json{{"asked_at", base::now_iso_utc(base::system_clock(), base::IsoPrecision::Second)},
                                 {"force", out.report.forced},
                                 {"answer", nullptr}};
                        base::write_json_atomic(path, out.report.to_json(), {.indent = 2});
                        out.notice = ask_certificate(cfg, *token, out.report, path, options.log);
                        return out;
                    }
                    out.end = PurgeEnd::empty_day;
                    out.error = fmt::format("la jornada está vacía en s3://{}/{}", cfg.bucket, prefix);
                    return out;
                }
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
        out.report.certificate = Json{{"asked_at", base::now_iso_utc(base::system_clock(), base::IsoPrecision::Second)},
                                      {"force", options.force},
                                      {"answer", nullptr}};
    }
    base::write_json_atomic(path, out.report.to_json(), {.indent = 2});
    if (!out.report.purge_id.empty())
        out.notice = ask_certificate(cfg, *token, out.report, path, options.log);
    else if (out.report.count > 0)
        say(options.log, i18n::tr("Sin --server y --token: no se pidió certificado de este borrado a Varnex",
                                  "Without --server and --token: no certificate of this purge was asked of Varnex"));
    return out;
}

}  // namespace qz::node::ocf
