#include "qz_uploader/throttle.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace qz::uploader::throttle {
namespace {

struct Unit {
    std::string_view name;
    double bytes;
};

constexpr Unit UNITS[] = {
    {"", 1.0},   {"b", 1.0},      {"k", 1e3},         {"kb", 1e3},           {"m", 1e6}, {"mb", 1e6}, {"g", 1e9},
    {"gb", 1e9}, {"kib", 1024.0}, {"mib", 1048576.0}, {"gib", 1073741824.0},
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Rounded up, so that a wait always covers what is missing and never spins on zero-length
// sleeps; capped, so a waiting request reads the clock again at least once a second.
std::chrono::microseconds wait_for(double seconds) {
    const double micros = std::ceil(seconds * 1e6);
    return std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(micros, 1.0, 1e6)));
}

}  // namespace

double parse_rate(std::string_view text) {
    const auto invalid = [&] {
        return base::ValueError(fmt::format("invalid rate: '{}' (examples: 20MB/s, 500kb/s, 0)", text));
    };
    std::string s = base::ascii_lower(base::trim(text));
    // One suffix of each kind only: "20MB/sps" stays invalid.
    if (s.ends_with("/s")) s.resize(s.size() - 2);
    if (s.ends_with("ps")) s.resize(s.size() - 2);

    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == 0) throw invalid();
    if (i < s.size() && s[i] == '.') {
        const std::size_t point = i++;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == point + 1) throw invalid();
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + i, value);
    if (ec != std::errc() || end != s.data() + i || !std::isfinite(value)) throw invalid();
    while (i < s.size() && is_space(s[i])) ++i;
    const std::string_view unit = std::string_view(s).substr(i);
    for (const auto& u : UNITS) {
        if (u.name != unit) continue;
        // Read as a real, a count of 2^64 and more would wrap wherever it is taken as bytes.
        if (value * u.bytes > MAX_RATE)
            throw base::ValueError(fmt::format("invalid rate: '{}' (at most 1000GB/s)", text));
        return value * u.bytes;
    }
    throw invalid();
}

bool Window::contains(int minute) const {
    if (start_min <= end_min) return start_min <= minute && minute < end_min;
    return minute >= start_min || minute < end_min;
}

namespace {

constexpr int MINUTES_PER_DAY = 24 * 60;

// "H:MM" or "HH:MM" at `at`, moved past it; nullopt when the text does not have that form there
// or names no time from 00:00 to 24:00 (a window at 25:00 would never apply).
// No regular expression: a window comes from outside (agent lines, command lines) and the
// library's backtracking recursion overflows the stack on a chunk of some 100,000 characters.
std::optional<int> clock_minutes(std::string_view text, std::size_t& at) {
    std::size_t i = at;
    int hours = 0;
    while (i < text.size() && i - at < 2 && is_digit(text[i])) hours = hours * 10 + (text[i++] - '0');
    if (i == at || i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    if (i + 2 > text.size() || !is_digit(text[i]) || !is_digit(text[i + 1])) return std::nullopt;
    const int mins = (text[i] - '0') * 10 + (text[i + 1] - '0');
    if (mins > 59 || hours * 60 + mins > MINUTES_PER_DAY) return std::nullopt;
    at = i + 2;
    return hours * 60 + mins;
}

// The parts of "H:MM-H:MM = rate" (the rate as written, not empty, on one line).
std::optional<Window> window_form(std::string_view chunk, std::string_view& rate) {
    std::size_t at = 0;
    const auto start = clock_minutes(chunk, at);
    if (!start || at >= chunk.size() || chunk[at] != '-') return std::nullopt;
    ++at;
    const auto end = clock_minutes(chunk, at);
    if (!end) return std::nullopt;
    while (at < chunk.size() && is_space(chunk[at])) ++at;
    if (at >= chunk.size() || chunk[at] != '=') return std::nullopt;
    ++at;
    while (at < chunk.size() && is_space(chunk[at])) ++at;
    rate = chunk.substr(at);
    if (rate.empty() || rate.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return Window{*start, *end, 0.0};
}

}  // namespace

std::vector<Window> parse_schedule(std::string_view text) {
    std::vector<Window> windows;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t comma = text.find(',', begin);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string chunk = base::trim(text.substr(begin, comma - begin));
        begin = comma + 1;
        if (chunk.empty()) continue;
        std::string_view rate;
        auto window = window_form(chunk, rate);
        if (!window) throw base::ValueError(fmt::format("invalid window: '{}' (format HH:MM-HH:MM=20MB/s)", chunk));
        window->rate = parse_rate(rate);
        windows.push_back(*window);
    }
    return windows;
}

Throttle::Throttle(std::optional<double> rate, std::vector<Window> windows, const base::Clock& clock,
                   base::Sleeper& sleeper)
    : rate_(rate.value_or(0.0)),
      windows_(std::move(windows)),
      clock_(&clock),
      sleeper_(&sleeper),
      last_refill_(clock.monotonic()) {}

double Throttle::current_rate() const {
    if (windows_.empty()) return rate_;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(clock_->now()).time_since_epoch().count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const int minute = local.tm_hour * 60 + local.tm_min;
    for (const auto& window : windows_)
        if (window.contains(minute)) return window.rate;
    return rate_;
}

std::int64_t Throttle::step_bytes() const {
    const double rate = current_rate();
    if (rate <= 0.0) return MAX_STEP_BYTES;
    const double step = std::floor(rate * STEP_SECONDS);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min(step, 1e15)), 1, MAX_STEP_BYTES);
}

void Throttle::idle() {
    std::lock_guard lock(mutex_);
    if (!idle_since_) idle_since_ = clock_->monotonic();
}

bool Throttle::acquire(std::int64_t bytes) {
    const double rate = current_rate();
    if (rate <= 0.0 || bytes <= 0) return false;
    const double wanted = static_cast<double>(bytes);
    const double capacity = CAPACITY_SECONDS * rate;
    // A request larger than the bucket is granted once the bucket is full and leaves the tokens
    // negative by its excess; it waits that debt out before returning, so it is sent after about
    // bytes / rate and the long-run average stays at the rate. Every wait holds the lock, so the
    // requests behind it wait no longer than that debt plus their own bytes.
    const double needed = std::min(wanted, capacity);
    bool taken = false;
    bool waited = false;
    std::lock_guard lock(mutex_);
    if (idle_since_) {
        // What the bucket had gathered when the senders went idle is kept; the idle time adds
        // nothing.
        if (*idle_since_ > last_refill_)
            tokens_ = std::min(tokens_ + std::chrono::duration<double>(*idle_since_ - last_refill_).count() * rate,
                               CAPACITY_SECONDS * rate);
        last_refill_ = std::max(last_refill_, clock_->monotonic());
        idle_since_.reset();
    }
    for (;;) {
        const auto now = clock_->monotonic();
        const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
        tokens_ = std::min(tokens_ + elapsed * rate, capacity);
        last_refill_ = now;
        if (!taken && tokens_ >= needed) {
            tokens_ -= wanted;
            taken = true;
        }
        if (taken && tokens_ >= 0.0) return waited;
        const double missing = taken ? -tokens_ : needed - tokens_;
        // Held while sleeping: waiting callers are served one at a time.
        waited = true;
        sleeper_->sleep_for(wait_for(missing / rate));
    }
}

}  // namespace qz::uploader::throttle
