/*
 * Tests parallel_for, which calls a function for indexes 0 to count - 1 on a given number of
 * workers. The tests cover how many threads run and which ones, which exception comes back, when a
 * stop takes effect, and how threads are named. Latches and atomic waits force the overlaps that
 * matter, so results do not hang on timing or sleeps. State shared between items is atomic or
 * guarded by a mutex, except where a single worker runs them all.
 */
#include "base/parallel.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qz::base {
namespace {

TEST(ParallelFor, RunsEveryIndexOnce) {
    for (const std::size_t workers : {0, 1, 3, 8}) {
        SCOPED_TRACE(workers);
        // The vector gets its full size here because atomics can be neither copied nor moved.
        std::vector<std::atomic<int>> hits(1000);
        parallel_for(hits.size(), workers, [&](std::size_t i) { ++hits[i]; });
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
    }
}

TEST(ParallelFor, ZeroItemsCallNothing) {
    std::atomic<int> calls{0};
    parallel_for(0, 4, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelFor, HonoursTheWorkerCount) {
    struct Row {
        const char* name;
        std::size_t count;
        std::size_t workers;
        std::size_t threads;  // how many run at once
    };
    const std::vector<Row> rows = {
        {"as many workers as asked", 12, 3, 3},
        {"no more workers than items", 2, 8, 2},
    };
    for (const auto& row : rows) {
        // The latch makes the lower bound certain: with fewer threads than expected the items
        // would wait for ever, so a fault here shows up as a hang.
        SCOPED_TRACE(row.name);
        // The first `threads` items wait for each other: they return only if that many run at once.
        std::latch together(static_cast<std::ptrdiff_t>(row.threads));
        std::atomic<int> running{0}, most{0};
        std::mutex mutex;
        std::set<std::thread::id> ids;
        parallel_for(row.count, row.workers, [&](std::size_t i) {
            const int now = ++running;
            // Raises the recorded maximum to now. A failed exchange reloads seen, and the loop
            // ends once the stored value is at least now or the exchange succeeds.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard lock(mutex);
                ids.insert(std::this_thread::get_id());
            }
            // Later items must not touch the latch, whose count has already been used up and may
            // not go below zero.
            if (i < row.threads) together.arrive_and_wait();
            --running;
        });
        EXPECT_EQ(static_cast<std::size_t>(most.load()), row.threads);
        EXPECT_EQ(ids.size(), row.threads);
        // With more than one worker the calling thread runs no items itself.
        EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
    }
}

TEST(ParallelFor, AsManyWorkersAsItemsGiveEachItemAThreadOfItsOwn) {
    for (const std::size_t workers : {3, 8}) {
        SCOPED_TRACE(workers);
        // No item waits for another: a worker quick to start must still not take a second one.
        std::mutex mutex;
        std::set<std::thread::id> ids;
        std::vector<std::string> names;
        parallel_for(3, workers,
                     [&](std::size_t i) {
                         // Linux thread names hold 15 characters plus the ending zero, hence 16
                         // bytes.
                         char name[16] = {};
                         pthread_getname_np(pthread_self(), name, sizeof name);
                         std::lock_guard lock(mutex);
                         ids.insert(std::this_thread::get_id());
                         // The first item to get the lock sizes the vector, and later calls change
                         // nothing. Sizing under the lock keeps the slots in place while they are
                         // written.
                         names.resize(3);
                         names[i] = name;
                     },
                     {.thread_name = "qz-item"});
        EXPECT_EQ(ids.size(), 3u);
        // Names are stored by item index, so this also checks that item i ran on worker i + 1.
        EXPECT_EQ(names, (std::vector<std::string>{"qz-item-1", "qz-item-2", "qz-item-3"}));
    }
}

TEST(ParallelFor, OneWorkerRunsOnTheCallingThread) {
    for (const std::size_t workers : {0, 1}) {
        SCOPED_TRACE(workers);
        std::set<std::thread::id> ids;
        // The set needs no lock, since 0 and 1 workers both run the items one after another on the
        // caller's thread.
        parallel_for(5, workers, [&](std::size_t) { ids.insert(std::this_thread::get_id()); });
        EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}

TEST(ParallelFor, RethrowsTheLowestFailingIndex) {
    struct Row {
        const char* name;
        std::size_t workers;
        OnError on_error;
        std::vector<std::size_t> failing;
        std::string error;
        std::size_t ran;  // items called in all; 0: not fixed by the row
    };
    // With one worker and stop, items 0 to 3 run and item 3 fails, so 4 calls are made. With four
    // workers the number already started varies, so that row leaves it open. Under go_on all 10
    // items run, and of the failures 7, 1 and 4 the lowest index, 1, is the one thrown.
    const std::vector<Row> rows = {
        {"stop: nothing starts after the failure", 1, OnError::stop, {3, 6}, "item 3", 4},
        {"stop with workers: the first failure in index order", 4, OnError::stop, {2, 3}, "item 2", 0},
        {"go on: every item runs", 1, OnError::go_on, {3, 6}, "item 3", 10},
        {"go on with workers: every item runs, the lowest failure comes back",
         4,
         OnError::go_on,
         {7, 1, 4},
         "item 1",
         10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<std::size_t> ran{0};
        try {
            parallel_for(10, row.workers,
                         [&](std::size_t i) {
                             ++ran;
                             for (const std::size_t f : row.failing)
                                 if (i == f) throw Error("item " + std::to_string(i));
                         },
                         {.on_error = row.on_error});
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
        if (row.ran != 0) {
            EXPECT_EQ(ran.load(), row.ran);
        }
    }
}

TEST(ParallelFor, RethrowsOnlyAfterEveryWorkerHasEnded) {
    // Item 0 is still under way when item 1 fails; the error comes back only once item 0 is done.
    std::atomic<bool> thrown{false}, slow_done{false};
    try {
        // Two workers are needed: item 0 waits for item 1, so on a single thread the call would
        // never return.
        parallel_for(2, 2, [&](std::size_t i) {
            if (i == 1) {
                thrown = true;
                thrown.notify_all();
                throw ValueError("bad part");
            }
            // Blocks while the flag is still false, and returns at once if item 1 has already set
            // it, so the order in which the two start does not matter.
            thrown.wait(false);
            slow_done = true;
        });
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "bad part");
        // slow_done is set after the failure, so finding it true here shows that the error was
        // held back until item 0 had finished.
        EXPECT_TRUE(slow_done.load());
    }
}

TEST(ParallelFor, AStopStartsNoFurtherItemAndThrowsNothing) {
    std::stop_source stopped;
    stopped.request_stop();
    std::atomic<int> calls{0};
    // The stop was requested before the call, so no item starts, and returning early is not an
    // error.
    EXPECT_NO_THROW(parallel_for(10, 3, [&](std::size_t) { ++calls; }, {.stop = stopped.get_token()}));
    EXPECT_EQ(calls.load(), 0);

    std::stop_source source;
    std::vector<std::size_t> ran;
    // One worker makes the order certain and lets ran do without a lock. Item 2 requests the stop
    // and still finishes; item 3 is not started.
    EXPECT_NO_THROW(parallel_for(10, 1,
                                 [&](std::size_t i) {
                                     ran.push_back(i);
                                     if (i == 2) source.request_stop();
                                 },
                                 {.stop = source.get_token()}));
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ParallelFor, NamesTheWorkerThreads) {
    struct Row {
        const char* name;
        std::string thread_name;
        std::set<std::string> names;
    };
    // The worker number is added before the cut to 15 characters. In the long name it falls off
    // the end, so both workers show the same name and the set holds one entry.
    const std::vector<Row> rows = {
        {"numbered from one", "qz-verify", {"qz-verify-1", "qz-verify-2"}},
        {"cut to what Linux keeps", "qz-a-long-thread-name", {"qz-a-long-threa"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Holds both items until the other has arrived, so one thread cannot run the two and leave
        // a name out.
        std::latch together(2);
        std::mutex mutex;
        std::set<std::string> names;
        parallel_for(2, 2,
                     [&](std::size_t) {
                         char name[16] = {};
                         pthread_getname_np(pthread_self(), name, sizeof name);
                         {
                             // The lock must be released before the latch wait. Held across it,
                             // the other item could not get past the mutex to arrive, and both
                             // would be stuck.
                             std::lock_guard lock(mutex);
                             names.insert(name);
                         }
                         together.arrive_and_wait();
                     },
                     {.thread_name = row.thread_name});
        EXPECT_EQ(names, row.names);
    }
}

}  // namespace
}  // namespace qz::base
