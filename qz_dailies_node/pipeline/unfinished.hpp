#pragma once
// The days a watcher began and has not ended: one record per project and day in the work
// folder, written before the day runs and removed once it ends with its report. A node killed
// meanwhile (or stopped) finds the record at its next start and takes the day up again; the
// queue hands a day out once.
//
//   unfinished::note_begun(cfg);                  // <work>/.qz-watch/day-<16 hex digits>.json
//   run_day(cfg, args);
//   unfinished::forget(cfg);                      // once the day ended with its report
//   for (const unfinished::BegunDay& left : unfinished::left_unfinished(cfg.work_dir, cfg.project_id))
//       take_up(left.day, left.fetch);

#include "base/clock.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::unfinished {

//! A day begun and not ended, as its record gives it.
struct BegunDay {
    std::string project_id;
    std::string day;
    //! The camera files came from the bucket (false: from a disk, already in the work folder).
    bool fetch = true;
    //! When it was first begun (ISO 8601, UTC).
    std::string started_at;
};

//! The folder of the records: <work>/.qz-watch.
std::filesystem::path records_dir(const std::string& work_dir);

//! Records cfg's day (cfg.project_id, cfg.day, cfg.fetch) as begun. A record already there is
//! kept as it is; gives true when this call wrote it. Throws base::Error when it cannot be written.
bool note_begun(const settings::NodeConfig& cfg, const base::Clock& clock = base::system_clock());

//! Removes cfg's day's record. Never throws.
void forget(const settings::NodeConfig& cfg);

//! The project's days begun and not ended, the oldest first. A record that cannot be read is
//! passed over. Never throws.
std::vector<BegunDay> left_unfinished(const std::string& work_dir, std::string_view project_id);

}  // namespace qz::node::unfinished
