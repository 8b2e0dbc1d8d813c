#pragma once
// What the tests of the upload controller and of the state objects over it share: a controller
// whose core is the fake core (which counts its starts) with short command limits, and one with
// running watches and a marked log, for the core's events.

#include "qz_uploader_app/state/upload_controller.hpp"
#include "tests/app/app_test.hpp"
#include "tests/app/fake_core.hpp"

#include <QSignalSpy>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::app::test {

using namespace std::chrono_literals;

inline Json parse(const char* text) {
    return Json::parse(text);
}

inline CommandLimits quickLimits() {
    CommandLimits limits;
    limits.start = limits.status = limits.closeDay = limits.setToken = limits.setLang = 2000ms;
    limits.stop = 300ms;
    return limits;
}

//! A controller whose factory starts the fake core and counts the starts.
struct Rig {
    explicit Rig(const Json& script = Json::object()) : fake(script) {
        controller = std::make_unique<UploadController>(UploadController::Options{.agentFactory =
                                                                                      [this] {
                                                                                          ++starts;
                                                                                          return AgentClient::spawn(
                                                                                              {.timeouts = quick()});
                                                                                      },
                                                                                  .limits = quickLimits(),
                                                                                  .steady = [this] { return clock; }});
    }
    ~Rig() {
        if (controller) await(controller->shutdown());
    }
    void start(const std::string& day, std::optional<std::string> limit = std::nullopt, std::string schedule = "") {
        await(controller->uploads().startWatch({day, "/o/" + day, {}}, "https://s", "t0", "p1", 8, std::move(limit),
                                               std::move(schedule)));
    }
    //! The log as "text" or "! text" for error lines.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& line : controller->uploads().logLines()) out.push_back((line.error ? "! " : "") + line.text);
        return out;
    }
    //! Commands recorded after the ones already seen at `from`.
    std::vector<std::string> sent(std::size_t from = 0) const {
        auto all = fake.recorded();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }
    bool waitSent(std::size_t count) const {
        return spinUntil([&] { return fake.recorded().size() >= count; });
    }

    FakeCore fake;
    int starts = 0;
    //! The clock of the cards' rates and stalls: it stands still unless a test moves it.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    std::unique_ptr<UploadController> controller;
};

//! A controller with running watches (through the fake core) and an empty log.
struct EventRig : Rig {
    explicit EventRig(std::vector<std::string> days = {"DAY03"}, const std::string& lang = "en") {
        await(controller->setLanguage(lang));
        for (const auto& day : days) start(day);
        marked = controller->uploads().logCount();
    }
    std::vector<std::string> newLines() const {
        const auto all = log();
        const auto fresh = static_cast<std::size_t>(controller->uploads().logCount() - marked);
        return {all.end() - static_cast<long>(std::min(fresh, all.size())), all.end()};
    }
    //! Applies the events; gives the notifications they sent.
    int apply(const std::vector<const char*>& events) {
        // Each event notifies through the object whose state it changes.
        QSignalSpy spy(&controller->uploads(), &Observable::changed);
        QSignalSpy local(&controller->localRuns(), &Observable::changed);
        QSignalSpy slates(&controller->slates(), &Observable::changed);
        QSignalSpy assistant(&controller->assistant(), &Observable::changed);
        for (const char* e : events) controller->handleEvent(Json::parse(e));
        return static_cast<int>(spy.count() + local.count() + slates.count() + assistant.count());
    }
    const WatchState& w(const std::string& day = "DAY03") const { return *controller->uploads().watch(day); }
    std::uint64_t marked = 0;
};

//! A local run request for DAY03 on the given folders; notify on, size-only off.
inline LocalRunRequest localRequest(std::vector<std::string> folders) {
    LocalRunRequest r;
    r.spec = {"DAY03", folders.front(), {folders.begin() + 1, folders.end()}};
    r.projectId = "p1";
    r.server = "https://s";
    r.token = "t0";
    r.verifyMode = "full";
    return r;
}

}  // namespace qz::app::test
