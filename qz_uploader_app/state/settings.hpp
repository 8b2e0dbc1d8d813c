#pragma once
// The operator's lasting choices: the chosen project, the days set up on this machine, the
// upload limits and schedule, local processing, the taxi-disk name and the verification of
// local runs. Loaded once at start-up from the preferences store; every save writes through
// at once and then notifies.
//
//   Settings settings(preferences);
//   settings.load();
//   settings.addDay(ShootDaySpec{"DAY03", "/media/dit/OFFLOAD", {}});
//   controller.uploads().startWatch(spec, server, token, project, 8, settings.limitForCore(), "");
//
// The store keeps text only: a number or a flag is stored as its text and read back when it
// reads as one; a value of the wrong kind counts as absent. Failures of the store (a file that
// cannot be written) are not caught here and reach the caller of the save.

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/core/platform.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qz::app {

class Settings : public Observable {
    Q_OBJECT
public:
    explicit Settings(PreferencesStore& preferences, QObject* parent = nullptr);

    std::optional<std::string> projectId;
    std::optional<std::string> projectName;
    std::vector<ShootDaySpec> days;
    int limitMbps = 0;  //!< megabits per second; 0 means no limit
    std::string schedule;
    int concurrency = 8;
    bool localMode = false;
    std::string diskPrefix = "YTF_TAXI";
    std::string localVerifyMode = "trust";  //!< "trust", "deferred" or "full"

    //! Reads every key, then notifies once. A damaged day list loads as no days.
    void load();
    void saveProject(const std::string& id, const std::string& name);
    //! Stores the limit, the schedule and the concurrency, in this order.
    void saveBandwidth(int concurrency, int limitMbps, const std::string& schedule);
    //! Stores the name trimmed.
    void saveDiskPrefix(const std::string& prefix);
    void saveLocalVerifyMode(const std::string& mode);
    void saveLocalMode(bool on);
    //! Every other day in order, then `spec` at the end.
    void addDay(const ShootDaySpec& spec);
    void removeDay(const std::string& day);

    //! The limit as the core's watch takes it ("12.50MB/s" for 100); nullopt without a limit.
    std::optional<std::string> limitForCore() const;

private:
    void storeDays();

    PreferencesStore& preferences_;
};

}  // namespace qz::app
