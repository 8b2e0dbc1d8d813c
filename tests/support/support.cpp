#include "tests/support/support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace qz::test {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("qz-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

base::LogSink CapturedLog::sink() {
    return [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    };
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturedLog::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

FakeClock::FakeClock(base::SysTime start) : wall_(start), mono_(std::chrono::hours(1000)) {}

base::SysTime FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

base::MonoTime FakeClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

void FakeClock::advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    mono_ += by;
}

bool FakeSleeper::sleep_for(std::chrono::microseconds duration, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    if (clock_) clock_->advance(duration);
    return !stop.stop_requested();
}

std::vector<std::chrono::microseconds> FakeSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::filesystem::path source_dir() {
    const char* dir = std::getenv("QZ_SOURCE_DIR");
    return dir ? dir : std::filesystem::current_path();
}

std::filesystem::path binary_dir() {
    const char* dir = std::getenv("QZ_BINARY_DIR");
    return dir ? dir : std::filesystem::current_path();
}

}  // namespace qz::test
