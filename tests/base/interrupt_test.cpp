// Ctrl+C for the command lines: the stop token, the children's process groups, the stop text
// said once, and the process ended with its code when the work does not wind down.
#include "base/interrupt.hpp"
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace qz::base {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool wait_for(Condition done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// No such process, or only its exit status left for a parent that is not us.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Interrupt, StopsTheWorkAndEndsTheChildrensGroups) {
    std::atomic<int> said{0};
    Interrupt interrupt({.say = [&] { ++said; }, .grace = std::chrono::milliseconds(60000)});
    // A child whose own child would outlive it if only the child were signalled.
    const std::string pid_file = ::testing::TempDir() + "interrupt_grandchild." + std::to_string(::getpid());
    std::remove(pid_file.c_str());
    auto child = std::async(std::launch::async, [&] {
        return run_process({"/bin/sh", "-c", "sleep 60 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pid_file},
                           {.timeout = 60s});
    });
    pid_t grandchild = 0;
    ASSERT_TRUE(wait_for([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> grandchild);
    }));
    std::remove(pid_file.c_str());
    EXPECT_EQ(live_children(), 1);
    EXPECT_FALSE(interrupt.requested());

    ::raise(SIGINT);
    ASSERT_TRUE(wait_for([&] { return interrupt.requested(); }));
    const ProcessResult ended = child.get();
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(live_children(), 0);
    EXPECT_TRUE(wait_for([&] { return gone(grandchild); }));

    interrupt.say_stopped();
    interrupt.say_stopped();
    EXPECT_EQ(said.load(), 1);
}

TEST(Interrupt, TheHandlerBeforeComesBack) {
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    { Interrupt interrupt; }
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

using InterruptDeathTest = ::testing::Test;

TEST(InterruptDeathTest, WorkThatDoesNotStopEndsWithTheCodeAndTheText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Interrupt interrupt({.say = [] { std::fputs("Detenido.\n", stderr); },
                                 .exit_code = 130,
                                 .grace = std::chrono::milliseconds(10)});
            ::raise(SIGINT);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(130), "Detenido.");
}

TEST(InterruptDeathTest, BusyWorkEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Interrupt interrupt(
                {.say = [] { std::fputs("Stopped.\n", stderr); }, .exit_code = 0, .grace = std::nullopt});
            Interrupt::Busy busy(interrupt);
            ::raise(SIGINT);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0), "Stopped.");
}

TEST(InterruptDeathTest, ASecondCtrlCEndsWorkThatWouldBeWaitedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Interrupt interrupt({.say = [] { std::fputs("Vigilante detenido.\n", stderr); }, .grace = std::nullopt});
            ::raise(SIGINT);
            while (!interrupt.requested()) std::this_thread::sleep_for(1ms);
            ::raise(SIGINT);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(130), "Vigilante detenido.");
}

}  // namespace
}  // namespace qz::base
