/*
 * Serves preferences, keychain entries, folder choices and URL opening from plain members, with no
 * call to the system. The coroutines await nothing, so each runs to its end without suspending.
 */
#include "qz_uploader_app/core/memory_platform.hpp"

namespace qz::app {

std::optional<std::string> MemoryPreferences::getString(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// Adds the key or replaces its earlier value.
void MemoryPreferences::setString(const std::string& key, const std::string& value) {
    values_[key] = value;
}

void MemoryPreferences::remove(const std::string& key) {
    values_.erase(key);
}

QCoro::Task<std::optional<std::string>> MemoryKeychain::read(std::string key) {
    const auto it = values_.find(key);
    if (it == values_.end()) co_return std::nullopt;
    co_return std::optional<std::string>(it->second);  // co_return moves from an lvalue
}

QCoro::Task<> MemoryKeychain::write(std::string key, std::string value) {
    values_[std::move(key)] = std::move(value);
    co_return;
}

QCoro::Task<> MemoryKeychain::remove(std::string key) {
    values_.erase(key);
    co_return;
}

QCoro::Task<std::optional<std::string>> ScriptedFileChooser::chooseFolder(std::string, std::string) {
    // Each call uses up one answer, in order; once they run out, the result is nullopt.
    if (answers_.empty()) co_return std::nullopt;
    // Moved out before pop_front, which destroys the front element.
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
}

// Opens nothing: the URL is appended to the record and success is reported whatever its text.
QCoro::Task<bool> RecordingUrlOpener::open(std::string url) {
    opened_.push_back(std::move(url));
    co_return true;
}

}  // namespace qz::app
