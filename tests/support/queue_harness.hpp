#pragma once
// What the in-process tests of the agent's upload queue share: the event lines captured and
// waited for, a sleeper that holds the upload loop between passes until the test lets it go,
// and an in-memory store behind the storage client's interface with a few fault knobs.
// Header only: it needs the ingest engine, which the base tests do not link.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_core/agent.hpp"
#include "qz_uploader/s3/body.hpp"
#include "qz_uploader/s3/client.hpp"
#include "qz_uploader/s3/error.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

using namespace std::chrono_literals;

//! Generous bound of every wait for the loop thread; never what a test asserts.
inline constexpr std::chrono::seconds kQueueWait{30};

//! The agent's event lines, parsed, from any thread.
class EventLog {
public:
    agent::LineWriter writer() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            events_.push_back(base::parse_json(line));
            changed_.notify_all();
            return true;
        };
    }
    std::vector<base::Json> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    //! Events named `name` (every event when empty), from position `from` on.
    std::vector<base::Json> named(std::string_view name, std::size_t from = 0) const {
        std::vector<base::Json> out;
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < events_.size(); ++i)
            if (name.empty() || events_[i].value("event", "") == name) out.push_back(events_[i]);
        return out;
    }
    //! The names of the events from `from` on, leaving out those in `skip`.
    std::vector<std::string> names(std::size_t from = 0,
                                   const std::vector<std::string>& skip = {"log", "file", "progress"}) const {
        std::vector<std::string> out;
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < events_.size(); ++i) {
            const auto name = events_[i].value("event", "");
            if (std::find(skip.begin(), skip.end(), name) == skip.end()) out.push_back(name);
        }
        return out;
    }
    //! Waits for an event matching `match` from `from` on; nullopt after kQueueWait.
    std::optional<base::Json> wait(const std::function<bool(const base::Json&)>& match, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<base::Json> found;
        changed_.wait_for(lock, kQueueWait, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) {
                    found = events_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<base::Json> wait_named(std::string_view name, std::size_t from = 0) {
        return wait([&](const base::Json& e) { return e.value("event", "") == name; }, from);
    }
    //! The messages of the `log` events.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& e : named("log")) out.push_back(e.value("message", ""));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<base::Json> events_;
};

//! Holds the upload loop in its wait after each pass until the test releases it (or a stop
//! cuts the wait short). Records the waits asked for.
class PassGate final : public base::Sleeper {
public:
    bool sleep_for(std::chrono::microseconds duration, std::stop_token stop = {}) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(duration);
        const std::size_t mine = asked_.size();
        changed_.notify_all();
        return changed_.wait(lock, stop, [&] { return released_ >= mine; });
    }
    //! Waits until the loop has entered its n-th wait (so n passes are over).
    bool wait_sleeping(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kQueueWait, [&] { return asked_.size() >= n; });
    }
    //! Lets the loop out of its current wait.
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    //! Releases the current wait and waits for the end of the next pass.
    bool next_pass() {
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            n = asked_.size();
            released_ = n;
            changed_.notify_all();
        }
        return wait_sleeping(n + 1);
    }
    std::vector<std::chrono::microseconds> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::chrono::microseconds> asked_;
    std::size_t released_ = 0;
};

//! Objects kept in memory, for small single-request uploads (multipart is the uploader's own
//! tests' business).
class MemoryStore final : public s3::Client {
public:
    //! Keys containing this text are refused (AccessDenied) while it is set.
    void fail_puts_containing(std::string text) {
        std::lock_guard lock(mutex_);
        fail_text_ = std::move(text);
    }
    //! Called before a put is stored, outside the store's lock (may block).
    void before_put(std::function<void(const std::string& key)> hook) {
        std::lock_guard lock(mutex_);
        before_put_ = std::move(hook);
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [key, _] : objects_) out.push_back(key);
        return out;
    }
    //! Keys in the order they were stored.
    std::vector<std::string> put_order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::optional<std::string> object(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(key);
        return it == objects_.end() ? std::nullopt : std::optional(it->second);
    }

    s3::PutObjectResult put_object(const s3::PutObjectRequest& r) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = before_put_;
            if (!fail_text_.empty() && r.key.find(fail_text_) != std::string::npos)
                throw s3::ServiceError("AccessDenied", "Access Denied", 403);
        }
        if (hook) hook(r.key);
        std::string bytes;
        auto reader = r.body.open();
        char buffer[4096];
        while (const std::size_t n = reader->read(buffer, sizeof buffer)) bytes.append(buffer, n);
        if (r.on_sent) r.on_sent(bytes.size());
        std::lock_guard lock(mutex_);
        objects_[r.key] = bytes;
        order_.push_back(r.key);
        return {"\"etag\"", s3::crc32_base64(r.body.crc32())};
    }
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        std::lock_guard lock(mutex_);
        s3::ListObjectsV2Result out;
        for (auto it = objects_.lower_bound(r.prefix); it != objects_.end() && it->first.starts_with(r.prefix); ++it) {
            if (static_cast<int>(out.contents.size()) == r.max_keys) break;
            out.contents.push_back({it->first, it->second.size(), "\"etag\"", ""});
        }
        out.key_count = static_cast<int>(out.contents.size());
        return out;
    }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest& r) override {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(r.key);
        if (it == objects_.end()) throw s3::ServiceError("404", "Not Found", 404);
        return {it->second.size(), "\"etag\"", "", "", ""};
    }
    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest&) override {
        unsupported();
    }
    s3::UploadPartResult upload_part(const s3::UploadPartRequest&) override { unsupported(); }
    s3::ListPartsResult list_parts(const s3::ListPartsRequest&) override { unsupported(); }
    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest&) override {
        unsupported();
    }
    s3::GetObjectResult get_object(const s3::GetObjectRequest& r) override {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(r.key);
        if (it == objects_.end()) throw s3::ServiceError("NoSuchKey", "missing", 404);
        s3::GetObjectResult out;
        out.body = it->second;
        out.content_length = it->second.size();
        return out;
    }

private:
    [[noreturn]] static void unsupported() { throw base::Error("the memory store keeps small objects only"); }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> objects_;
    std::vector<std::string> order_;
    std::string fail_text_;
    std::function<void(const std::string&)> before_put_;
};

}  // namespace qz::test
