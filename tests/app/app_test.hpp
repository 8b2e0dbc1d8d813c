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
#include <clocale>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qz::app::test {

//! The variables App (and the core it starts) reads from the environment. A test program
//! starts with none of them, whatever the caller exported; a test that wants one sets it.
inline void clearAppEnvironment() {
    for (const char* name :
         {"QZ_UPLOADER_CORE", "QZ_VARNEX_URL", "QZ_VARNEX_STAGING_URL", "QZ_UPDATE_URL", "QZ_VOLUMES_ROOT",
          "QZ_S3_ENDPOINT", "QZ_STS_ENDPOINT", "QZ_LANG", "FAKE_CORE_SCRIPT", "FAKE_CORE_RECORD"})
        qunsetenv(name);
}

//! The locales whose numbers App must not show: the C locale and two with a decimal comma.
//! scripts/setup generates them; a machine without them fails the tests that use them.
inline const std::vector<const char*>& numberLocales() {
    static const std::vector<const char*> names = {"C", "es_ES.UTF-8", "de_DE.UTF-8"};
    return names;
}

//! The process locale (every category, LC_NUMERIC included, as QCoreApplication sets it from
//! the system's) switched for one scope; the one before again at its end.
class ProcessLocale {
public:
    explicit ProcessLocale(const char* name)
        : before_(std::setlocale(LC_ALL, nullptr)), ok_(std::setlocale(LC_ALL, name) != nullptr) {}
    ~ProcessLocale() { std::setlocale(LC_ALL, before_.c_str()); }
    ProcessLocale(const ProcessLocale&) = delete;
    ProcessLocale& operator=(const ProcessLocale&) = delete;
    //! False when the locale is not installed.
    bool ok() const { return ok_; }

private:
    std::string before_;
    bool ok_;
};

inline QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "qz-app-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = [] {
        // A widget test made its QApplication first.
        if (QCoreApplication* existing = QCoreApplication::instance()) return existing;
        clearAppEnvironment();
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
