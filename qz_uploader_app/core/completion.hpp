#pragma once
// A result that arrives later, awaited by any number of coroutines: a core's reply, its
// `ready`, one shared start of the core. Completing resumes the waiters at once, in the order
// they began to wait, on the completing call's stack; later completions are ignored.
//
//   Completion<Json> reply;
//   ... reply.complete(object);      // or reply.fail(std::make_exception_ptr(...))
//   const Json value = co_await reply;

#ifndef Q_MOC_RUN  // moc cannot read the coroutine headers
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qz::app {

template <class T>
class Completion {
public:
    bool done() const { return state_->done; }

    void complete(T value) {
        if (state_->done) return;
        state_->value = std::move(value);
        settle();
    }

    void fail(std::exception_ptr error) {
        if (state_->done) return;
        state_->error = std::move(error);
        settle();
    }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
            T await_resume() const {
                if (state->error) std::rethrow_exception(state->error);
                return *state->value;
            }
        };
        return Awaiter{state_};
    }

private:
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

    void settle() {
        state_->done = true;
        // A resumed waiter may drop the last copy of this completion.
        const auto keep = state_;
        const auto waiters = std::exchange(keep->waiters, {});
        for (const auto waiter : waiters) waiter.resume();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qz::app
#endif  // Q_MOC_RUN
