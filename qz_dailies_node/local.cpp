/*
 * Reads and rewrites two small JSON files: a registry of runs in the work folder and the scene
 * picks in a day's folder. Both are read through read_object, which turns a missing or unreadable
 * file into an empty object, so readers have no error to handle. The two writers follow one order:
 * lock the path, read, merge into what was read, set a broken file aside, then replace the file.
 * The registry links the two files, since an entry's day_dir tells saved_scene_picks where the
 * picks are and probe_runs which folder to inspect.
 */
#include "qz_dailies_node/local.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

namespace qz::node::local {

namespace fs = std::filesystem;

namespace {

// Gives one spelling per location, which lock_for depends on because it keys its mutexes by the
// path text: "/w/./x" and "/w/x" must meet on the same lock. When no absolute path can be formed,
// the expanded one is used.
fs::path absolute_home(const fs::path& path) {
    std::error_code ec;
    const fs::path expanded = base::expand_user(path);
    const fs::path abs = fs::absolute(expanded, ec);
    return (ec ? expanded : abs).lexically_normal();
}

// The lock of one file's read, merge and write, for the life of the process.
std::mutex& lock_for(const fs::path& path) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    // Entries are not removed, so the returned reference stays valid after the guard is released.
    auto& slot = locks[path.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// What a stored file holds.
struct Stored {
    Json value = Json::object();
    //! The file exists but is not a JSON object that could be read.
    bool broken = false;
};

// Tells a missing file from a broken one. A missing file leaves `broken` false and a writer simply
// creates it; a file holding `[1]` or cut-off text sets it, so the writer renames that file first.
Stored read_object(const fs::path& path) {
    Stored out;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone is not taken for a
    // missing file.
    if (!fs::exists(fs::symlink_status(path, ec))) return out;
    try {
        Json parsed = base::read_json_file(path);
        if (parsed.is_object()) {
            out.value = std::move(parsed);
            return out;
        }
    } catch (const std::exception&) {
    }
    out.broken = true;
    return out;
}

// Sets a broken file aside before it is replaced.
void set_aside(const fs::path& path) {
    fs::path broken = path;
    broken += BROKEN_SUFFIX;
    std::error_code ec;
    fs::rename(path, broken, ec);
    // Throwing stops the caller before its write, which would otherwise replace the unreadable
    // file.
    if (ec) throw base::Error(fmt::format("no se pudo apartar {}: {}", path.string(), ec.message()));
}

void ensure_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", folder.string(), ec.message()));
}

// {"A001": {"scene": "12"}, "A002": 3} keeps only A001. Null gives {}, which is how
// merge_scene_picks accepts a call without new picks.
Json object_entries(const Json& value) {
    Json out = Json::object();
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.value().is_object()) out[it.key()] = it.value();
    return out;
}

Json member_or_null(const Json& object, std::string_view key) {
    const Json* v = base::find_member(object, key);
    return v ? *v : Json(nullptr);
}

}  // namespace

fs::path runs_path(const fs::path& work_dir) {
    return absolute_home(work_dir) / RUNS_FILE;
}

Json load_runs(const fs::path& work_dir) {
    return read_object(runs_path(work_dir)).value;
}

void record_run(const fs::path& work_dir, const std::string& key, const Json& fields) {
    if (!fields.is_object()) throw base::Error("record_run: los campos no son un objeto");
    const fs::path path = runs_path(work_dir);
    // Held from the read to the write: with the read outside it, two threads recording different
    // days could each write back a registry lacking the other's entry.
    std::lock_guard lock(lock_for(path));
    Stored stored = read_object(path);
    Json& entry = stored.value[key];
    // A key new to the registry, or one whose value is not an object, starts from {}.
    if (!entry.is_object()) entry = Json::object();
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    ensure_folder(path.parent_path());
    // After a broken read stored.value holds only this entry, so the old file must be moved away
    // before the write takes its name.
    if (stored.broken) set_aside(path);
    base::write_json_atomic(path, stored.value, {.indent = 2});
}

int renders_in(const fs::path& out_dir) {
    int count = 0;
    for (const fs::path& file : base::walk_files(out_dir, {.skip_hidden = false})) {
        const std::string ext = base::ascii_lower(file.extension().string());
        if (ext == ".mxf" || ext == ".mov" || ext == ".mp4") ++count;
    }
    return count;
}

Json probe_runs(const fs::path& work_dir, const std::string& project_id) {
    const Json runs = load_runs(work_dir);
    const std::string prefix = project_id.empty() ? "" : project_id + "/";
    Json out = Json::array();
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        const std::string& key = it.key();
        // The slash belongs to the prefix, so project "p1" does not pick up the keys of "p10".
        if (!prefix.empty() && key.rfind(prefix, 0) != 0) continue;
        const Json entry = it.value().is_object() ? it.value() : Json::object();
        const auto slash = key.find('/');
        const Json* day = base::find_member(entry, "day");
        const Json* offloads = base::find_member(entry, "offloads");
        const Json finished = member_or_null(entry, "finished_at");
        const Json ok = member_or_null(entry, "ok");
        const Json* delivered = base::find_member(entry, "delivered");
        const Json* day_dir = base::find_member(entry, "day_dir");
        int renders = 0;
        bool registered = false;
        // Without a day_dir there is no folder to look in: renders stays 0 and registered false.
        if (day_dir && day_dir->is_string() && !day_dir->get<std::string>().empty()) {
            const fs::path dir = day_dir->get<std::string>();
            renders = renders_in(dir / "out");
            std::error_code ec;
            registered = fs::exists(dir / "registered.json", ec);
        }
        Json probe = Json::object();
        probe["key"] = key;
        // "p1/DAY03" gives project "p1" and, when the entry stores no day, "DAY03". A key without
        // a slash is taken whole as the project and gives an empty day.
        probe["project_id"] = key.substr(0, slash);
        probe["day"] = day ? *day : Json(slash == std::string::npos ? "" : key.substr(slash + 1));
        probe["offloads"] = offloads && offloads->is_array() ? *offloads : Json::array();
        probe["started_at"] = member_or_null(entry, "started_at");
        probe["finished_at"] = finished;
        probe["ok"] = ok;
        // A run with a finish time still counts as unfinished when ok is false, but not when ok is
        // missing or null.
        probe["unfinished"] = finished.is_null() || ok == Json(false);
        // A boolean is taken as it stands; another value that is not null, such as a text, counts
        // as delivered.
        probe["delivered"] =
            delivered && delivered->is_boolean() ? delivered->get<bool>() : delivered && !delivered->is_null();
        probe["renders"] = renders;
        probe["registered"] = registered;
        out.push_back(std::move(probe));
    }
    return out;
}

Json saved_scene_picks(const fs::path& work_dir, const std::string& project_id, const std::string& day) {
    if (project_id.empty() || day.empty()) return Json::object();
    const Json runs = load_runs(work_dir);
    const Json* entry = base::find_member(runs, project_id + "/" + day);
    if (!entry || !entry->is_object()) return Json::object();
    const Json* day_dir = base::find_member(*entry, "day_dir");
    if (!day_dir || !day_dir->is_string() || day_dir->get<std::string>().empty()) return Json::object();
    try {
        // Null picks turn the merge into a plain read: with no new entries nothing is written.
        return merge_scene_picks(day_dir->get<std::string>(), nullptr);
    } catch (const std::exception&) {
        return Json::object();
    }
}

Json merge_scene_picks(const fs::path& day_dir, const Json& picks) {
    const fs::path path = absolute_home(day_dir) / PICKS_FILE;
    std::lock_guard lock(lock_for(path));
    const Stored stored = read_object(path);
    const Json saved = object_entries(stored.value);
    const Json fresh = object_entries(picks);
    // A clip present in both is replaced whole, not field by field: saved {"scene": "12", "take":
    // "3"} with new {"scene": "14"} leaves only the scene.
    Json merged = saved;
    for (auto it = fresh.begin(); it != fresh.end(); ++it) merged[it.key()] = it.value();
    // The file keeps its keys sorted, so member order says nothing about a change.
    if (!fresh.empty() && base::sort_keys(merged) != base::sort_keys(saved)) {
        // Reached only for a real change, so a broken file stays where it is until there are picks
        // to store.
        ensure_folder(path.parent_path());
        if (stored.broken) set_aside(path);
        base::write_json_atomic(path, merged, {.indent = 2, .sort_keys = true});
    }
    return merged;
}

}  // namespace qz::node::local
