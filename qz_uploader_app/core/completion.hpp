#pragma once
// A result that arrives later, awaited by any number of coroutines: a core's reply, its
// `ready`, one shared start of the core. Completing resumes the waiters at once, in the order
// they began to wait, on the completing call's stack; later completions are ignored.
//
//   Completion<Json> reply;
//   reply.complete(object);          // or reply.fail(std::make_exception_ptr(error))
//   const Json value = co_await reply;

#ifndef Q_MOC_RUN  // moc cannot read the coroutine headers
#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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

//! The message of a failure that was caught: the exception's what(), "unknown error" for one
//! that is not a std::exception. The one text every state object and page shows for a failure.
inline std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

//! What a task ended with: its value or its exception.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    explicit operator bool() const { return !error; }
    //! The error's message, errorText().
    std::string message() const { return errorText(error); }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
    explicit operator bool() const { return !error; }
    std::string message() const { return errorText(error); }
};

//! Awaits `task` and gives its outcome instead of throwing, so that the code after a wait reads
//! one value. Two traps of this toolchain that callers keep clear of: g++ 12 destroys a
//! temporary inside a co_await expression twice (await a task held in a named variable), and
//! QCoro 0.8's co_return moves from an lvalue it is given (co_return a copy of a member).
template <class T, class Task>
auto attempt(Task& task) -> QCoro::Task<Outcome<T>> {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            outcome.value.emplace(co_await task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace qz::app
#endif  // Q_MOC_RUN
