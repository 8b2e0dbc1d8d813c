#pragma once
// What App's tests share: one QCoreApplication per test program (created on first use, on
// the offscreen platform), waiting for a task or a condition by running the event loop (only
// tests wait like this; state code never does), and the built programs by the build folder.

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace qz::app::test {

inline QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "qz-app-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QCoreApplication(argc, argv);
    }();
    return *instance;
}

//! Runs the event loop until the task ends; gives its result or throws its exception.
template <class T>
T await(QCoro::Task<T>&& task) {
    app();
    return QCoro::waitFor(std::move(task));
}

//! Runs the event loop until `done` holds or the generous limit passes; the limit keeps a
//! broken build from hanging the test and is never what a test asserts.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    app();
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

//! Runs the event loop for a while (to see that nothing more happens).
inline void spinFor(std::chrono::milliseconds span) {
    app();
    QDeadlineTimer deadline(span);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

//! A program at the top of the build folder that CTest names.
inline std::filesystem::path builtProgram(const std::string& name) {
    const char* dir = std::getenv("QZ_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / name;
}

}  // namespace qz::app::test
