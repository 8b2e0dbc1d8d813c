#pragma once
// Work spread over a few threads: each worker takes the next index from a shared counter, so a
// slow item never holds the others back, and the first failure comes back to the caller once
// every worker has ended.
//
//   std::vector<std::string> etags(parts.size());
//   base::parallel_for(parts.size(), concurrency, [&](std::size_t i) { etags[i] = send(parts[i]); });

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

namespace qz::base {

//! What the workers do once a body has thrown.
enum class OnError {
    stop,   //!< no further item starts; the ones under way finish
    go_on,  //!< every item still runs
};

struct ParallelOptions {
    OnError on_error = OnError::stop;
    //! Once a stop is requested no further item starts. parallel_for throws nothing for it: what a
    //! stop means (an Interrupted, a partial result) is the caller's to say.
    std::stop_token stop;
    //! When set, the worker threads are named "{thread_name}-1", "{thread_name}-2", ... (cut to
    //! the 15 bytes Linux keeps), so they can be told apart in top or a debugger.
    std::string thread_name;
};

//! Calls body(0) ... body(count - 1), each index at most once and, unless a stop or an error
//! ends the run early, every index, on min(count, max(1, workers)) threads; with one, on the
//! calling thread. With at least as many workers as items, each item has a thread of its own and
//! all start at once. Returns only after every worker has ended, then rethrows the error of the
//! lowest failing index. Indexes are handed out in order, so under OnError::stop that is the
//! error a run one item after the other would have met first. Zero items: no thread, no call.
void parallel_for(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body,
                  const ParallelOptions& options = {});

}  // namespace qz::base
