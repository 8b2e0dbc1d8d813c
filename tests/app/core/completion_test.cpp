// Results that arrive later: every waiter resumed in the order it began to wait, a result that
// was there before anyone waited, failures, and attempt() turning a failure into a value. Also
// what the asynchronous code relies on: a task nobody awaits may throw without ending App, and
// a wait whose owner went away is noticed through QPointer.

#include "qz_uploader_app/core/completion.hpp"
#include "tests/app/app_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QCoroTimer>
#include <QPointer>

#include <stdexcept>

namespace qz::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

QCoro::Task<> waitAndNote(Completion<int> c, std::vector<std::string>& notes, std::string name) {
    auto outcome = attempt<int>(c);
    const auto got = co_await outcome;
    notes.push_back(name + (got ? "=" + std::to_string(*got.value) : " failed: " + got.message()));
}

TEST(Completion, WaitersResumeInOrderWithTheValue) {
    test::app();
    Completion<int> c;
    std::vector<std::string> notes;
    waitAndNote(c, notes, "a");
    waitAndNote(c, notes, "b");
    EXPECT_TRUE(notes.empty());
    c.complete(7);
    c.complete(8);  // ignored
    EXPECT_THAT(notes, ElementsAre("a=7", "b=7"));
    waitAndNote(c, notes, "late");
    EXPECT_THAT(notes, ElementsAre("a=7", "b=7", "late=7")) << "done before the wait: no suspension";
}

TEST(Completion, FailuresReachEveryWaiter) {
    test::app();
    Completion<int> c;
    std::vector<std::string> notes;
    waitAndNote(c, notes, "a");
    c.fail(std::make_exception_ptr(std::runtime_error("The upload core stopped.")));
    c.complete(1);
    EXPECT_THAT(notes, ElementsAre("a failed: The upload core stopped."));
}

QCoro::Task<> throwsLater() {
    auto sleeping = QCoro::sleepFor(5ms);
    co_await sleeping;
    throw std::runtime_error("nobody hears this");
}

class Owner : public QObject {
public:
    QCoro::Task<> touchAfterWait(bool& noticed) {
        QPointer<Owner> self(this);
        auto sleeping = QCoro::sleepFor(20ms);
        co_await sleeping;
        if (!self) {
            noticed = true;
            co_return;
        }
        touched = true;
    }
    bool touched = false;
};

TEST(AsyncGround, AnUnawaitedFailureAndAnOwnerGoneMidWait) {
    test::app();
    throwsLater();
    test::spinFor(30ms);  // still running: the failure stayed inside the task

    bool noticed = false;
    auto* owner = new Owner;
    owner->touchAfterWait(noticed);
    delete owner;
    EXPECT_TRUE(test::spinUntil([&] { return noticed; }));
}

}  // namespace
}  // namespace qz::app
