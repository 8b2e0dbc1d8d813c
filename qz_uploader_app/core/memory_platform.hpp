#pragma once
// In-memory stand-ins for the platform plugins: tests, and App run without a shell.

#include "qz_uploader_app/core/platform.hpp"

#include <deque>
#include <map>
#include <vector>

namespace qz::app {

class MemoryPreferences : public PreferencesStore {
public:
    std::optional<std::string> getString(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    //! Everything stored, by key.
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

class MemoryKeychain : public KeychainStore {
public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

//! Answers each chooseFolder with the next queued answer (nullopt when none is queued).
class ScriptedFileChooser : public FileChooser {
public:
    void queue(std::optional<std::string> answer) { answers_.push_back(std::move(answer)); }
    QCoro::Task<std::optional<std::string>> chooseFolder(std::string title, std::string startFolder) override;

private:
    std::deque<std::optional<std::string>> answers_;
};

//! Records every address it is asked to open.
class RecordingUrlOpener : public UrlOpener {
public:
    QCoro::Task<bool> open(std::string url) override;
    const std::vector<std::string>& opened() const { return opened_; }

private:
    std::vector<std::string> opened_;
};

}  // namespace qz::app
