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
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace qz::app::test {

inline QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "qz-app-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = [] {
        // A widget test made its QApplication first.
        if (QCoreApplication* existing = QCoreApplication::instance()) return existing;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QCoreApplication(argc, argv);
    }();
    return *instance;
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

namespace detail {
template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
    try {
        value.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
inline QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr& error, bool& done) {
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
}  // namespace detail

//! Runs the event loop until the task ends; gives its result or throws its exception.
//! (QCoro::waitFor never returns when the task throws.)
template <class T>
T await(QCoro::Task<T>&& task) {
    app();
    bool done = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        detail::capture(std::move(task), error, done);
        if (!spinUntil([&] { return done; }, std::chrono::seconds(60))) throw std::runtime_error("task never ended");
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        detail::capture(std::move(task), value, error, done);
        if (!spinUntil([&] { return done; }, std::chrono::seconds(60))) throw std::runtime_error("task never ended");
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

//! A program at the top of the build folder that CTest names.
inline std::filesystem::path builtProgram(const std::string& name) {
    const char* dir = std::getenv("QZ_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / name;
}

}  // namespace qz::app::test
