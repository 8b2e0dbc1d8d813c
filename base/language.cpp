#include "base/language.hpp"

#include "base/utf8.hpp"

#include <atomic>
#include <cstdlib>

namespace qz::base {
namespace {

// Read on first use (the loader runs the first use at start, below), so that QZ_LANG is taken as
// the process found it and no initialisation order between libraries matters.
std::atomic<bool>& process_english() {
    static std::atomic<bool> flag{[] {
        const char* env = std::getenv("QZ_LANG");
        return env != nullptr && starts_with_ci(env, "en");
    }()};
    return flag;
}

[[maybe_unused]] const bool fixed_at_start = process_english().load();

// -1: the process's language; 0 or 1: a ThreadEnglish's.
thread_local int thread_english = -1;

}  // namespace

void set_english(bool english) {
    process_english().store(english);
}

bool english() {
    return thread_english >= 0 ? thread_english == 1 : process_english().load();
}

ThreadEnglish::ThreadEnglish(bool english) : previous_(thread_english) {
    thread_english = english ? 1 : 0;
}

ThreadEnglish::~ThreadEnglish() {
    thread_english = previous_;
}

std::string_view said(std::string_view es, std::string_view en) {
    return english() ? en : es;
}

}  // namespace qz::base
