#pragma once
// The four platform plugins the shell registers (preferences store, keychain store, file
// chooser, URL opener), as interfaces App's state objects are given at the composition root;
// in-memory doubles for tests and for running without a platform live in memory_platform.hpp.

#include <QCoroTask>
#include "qz_uploader_app/core/app_error.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace qz::app {

//! A write the preferences store did not take (its text says which file and why, in English;
//! the screens word it in their language from `problem` and `path`).
class PreferencesError : public AppError {
public:
    enum class Problem { other, cannotWrite, damaged };
    using AppError::AppError;
    //! "the preferences file cannot be written: {path}" or "the preferences file is damaged: {path}".
    PreferencesError(Problem problem, const std::string& path)
        : AppError((problem == Problem::cannotWrite ? "the preferences file cannot be written: "
                                                    : "the preferences file is damaged: ") +
                   path),
          problem_(problem),
          path_(path) {}
    Problem problem() const { return problem_; }
    const std::string& path() const { return path_; }

private:
    Problem problem_ = Problem::other;
    std::string path_;
};

//! Plain settings of the operator (`qz_server`, `qz_locale`, ...). Reads and writes are
//! immediate; a store writes through to disk on its own, and a write it cannot keep throws
//! PreferencesError (the value the caller set stays in its memory).
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    virtual std::optional<std::string> getString(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

//! Secrets (`qz_access_token`, `qz_password`, `qz_trusted_device_token`). Never written
//! anywhere in the clear; a failure of the platform's store is an exception.
class KeychainStore {
public:
    virtual ~KeychainStore() = default;
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<> write(std::string key, std::string value) = 0;
    virtual QCoro::Task<> remove(std::string key) = 0;
};

//! The folder chooser; nullopt when the operator cancels.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    virtual QCoro::Task<std::optional<std::string>> chooseFolder(std::string title, std::string startFolder) = 0;
};

//! Opens an address in the system's browser; false when nothing could open it.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual QCoro::Task<bool> open(std::string url) = 0;
};

//! What the shell registers before App's first call, in this order; App's entry is handed it.
struct Platform {
    FileChooser* fileChooser = nullptr;
    KeychainStore* keychain = nullptr;
    PreferencesStore* preferences = nullptr;
    UrlOpener* urlOpener = nullptr;
};

}  // namespace qz::app
