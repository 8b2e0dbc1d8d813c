#include "base/parallel.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qz::base {

void parallel_for(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body,
                  const ParallelOptions& options) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::size_t error_index = count;
    std::exception_ptr error;
    const auto run = [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (i < error_index) {
                error_index = i;
                error = std::current_exception();
            }
            failed.store(true);
        }
    };
    const auto work = [&] {
        for (;;) {
            if (options.stop.stop_requested()) return;
            if (options.on_error == OnError::stop && failed.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            run(i);
        }
    };

    const std::size_t threads = std::min(count, std::max<std::size_t>(1, workers));
    if (threads == 1) {
        work();
    } else if (threads > 1) {
        // With a thread for every item, each takes its own: one that is quick to start must not
        // take a second item (one disk's work) from a thread still starting.
        const bool own_item = threads == count;
        // Declared after everything the workers use, so it joins them before those go.
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                if (!options.thread_name.empty())
                    pthread_setname_np(pthread_self(),
                                       fmt::format("{}-{}", options.thread_name, t + 1).substr(0, 15).c_str());
                if (!own_item)
                    work();
                else if (!options.stop.stop_requested())
                    run(t);
            });
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace qz::base
