/*
 * Keeps each begun day as a small JSON file whose path is computed from the project and day, so
 * writing and removing a record need no shared state in memory. Listing works the other way: it
 * scans the folder and goes by the fields inside each file, not by its name.
 */
#include "qz_dailies_node/pipeline/unfinished.hpp"

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/iso_time.hpp"
#include "base/json.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

namespace qz::node::unfinished {

namespace fs = std::filesystem;
using base::Json;

namespace {

// One file per project and day, whatever characters the two hold.
fs::path record_path(const settings::NodeConfig& cfg) {
    std::string key = cfg.project_id;
    // The NUL keeps the two parts apart: without it, project "p1" with day "2A" and project "p12"
    // with day "A" would both give "p12A".
    key += '\0';
    key += cfg.day;
    return records_dir(cfg.work_dir) / fs::path(base::lock_name("day", key)).replace_extension(".json");
}

}  // namespace

fs::path records_dir(const std::string& work_dir) {
    return settings::absolute_home(work_dir) / ".qz-watch";
}

bool note_begun(const settings::NodeConfig& cfg, const base::Clock& clock) {
    const fs::path path = record_path(cfg);
    std::error_code ec;
    // The first started_at survives a resumed run, so the day keeps its place in the order; false
    // tells the caller that the record was not its own to remove.
    if (fs::exists(path, ec)) return false;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw base::Error("no se pudo crear " + path.parent_path().string() + ": " + ec.message());
    base::write_json_atomic(path, Json{{"project_id", cfg.project_id},
                                       {"day", cfg.day},
                                       {"fetch", cfg.fetch},
                                       {"started_at", base::now_iso_utc(clock, base::IsoPrecision::Second)}});
    return true;
}

void forget(const settings::NodeConfig& cfg) {
    std::error_code ec;
    fs::remove(record_path(cfg), ec);
}

std::vector<BegunDay> left_unfinished(const std::string& work_dir, std::string_view project_id) {
    std::vector<BegunDay> out;
    std::error_code ec;
    // A missing folder sets ec at construction, so the loop never runs and the list is empty.
    for (fs::directory_iterator it(records_dir(work_dir), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json" || !it->is_regular_file(ec)) continue;
        try {
            const Json record = base::read_json_file(it->path());
            if (!record.is_object()) continue;
            BegunDay day{.project_id = record.value("project_id", ""),
                         .day = record.value("day", ""),
                         .fetch = record.value("fetch", true),
                         .started_at = record.value("started_at", "")};
            // Projects can share a work folder, so records of the others are filtered out here.
            if (day.project_id == project_id && !day.day.empty()) out.push_back(std::move(day));
        } catch (const std::exception&) {
            // A record half written or of another kind names no day to take up.
        }
    }
    std::sort(out.begin(), out.end(), [](const BegunDay& a, const BegunDay& b) {
        // Timestamps of one UTC format sort as text in time order; the day name settles ties
        // within a second, and a record without started_at comes first.
        return std::tie(a.started_at, a.day) < std::tie(b.started_at, b.day);
    });
    return out;
}

}  // namespace qz::node::unfinished
