#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace pending_detail {

// Waiters are resumed from the event loop, never from inside resolve() or
// fail(), so whoever completes a result can go on (or be destroyed) safely.
// Those woken meanwhile wait in one queue behind one posted event: a reply
// that completes thirty requests costs one wake-up of the loop, not thirty,
// and what they send in turn leaves together. They are resumed in the order
// they were woken.
struct Resumptions {
    std::deque<std::coroutine_handle<>> waiting;
    QCoreApplication *app = nullptr;
    bool posted = false;

    static Resumptions &instance()
    {
        static Resumptions resumptions;
        return resumptions;
    }

    void post()
    {
        posted = true;
        QMetaObject::invokeMethod(app, [this] { resumeWaiting(); }, Qt::QueuedConnection);
    }

    // Those waiting when it starts; whoever they wake waits for the next
    // event, so other events still come between. The rest always has an
    // event posted before one is resumed: a loop run from inside a waiter
    // goes on resuming them.
    void resumeWaiting()
    {
        posted = false;
        for (std::size_t due = waiting.size(); due > 0 && !waiting.empty(); --due) {
            const std::coroutine_handle<> next = waiting.front();
            waiting.pop_front();
            if (!waiting.empty() && !posted)
                post();
            next.resume();
        }
    }
};

inline void resumeLater(std::coroutine_handle<> waiter)
{
    Resumptions &r = Resumptions::instance();
    // An application made anew (tests do) drops what the old one's events
    // would have resumed, as the old one did when it went.
    if (r.app != QCoreApplication::instance()) {
        r.waiting.clear();
        r.app = QCoreApplication::instance();
        r.posted = false;
    }
    r.waiting.push_back(waiter);
    if (!r.posted)
        r.post();
}

// A result that arrives later. With `shared`, any number of coroutines
// await it and each is resumed once it is there; without, at most one at a
// time, and a second waiter is a mistake in the caller: it fails at once
// with std::logic_error rather than silently taking the first one's place
// (which would leave the first waiting for ever). Copies share the result.
template<typename T, bool shared>
class Result {
public:
    Result() : _state(std::make_shared<State>()) {}

    bool isDone() const { return _state->isDone(); }

    void resolve(T value = T{})
    {
        if (isDone())
            return;
        _state->value = std::move(value);
        wake();
    }

    void fail(std::exception_ptr error)
    {
        if (isDone())
            return;
        _state->error = std::move(error);
        wake();
    }

    template<typename E>
    void fail(const E &error) { fail(std::make_exception_ptr(error)); }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const { return state->isDone(); }
            void await_suspend(std::coroutine_handle<> h)
            {
                // Thrown here, it is rethrown in the awaiting coroutine.
                if (!shared && !state->waiters.empty())
                    throw std::logic_error("a Pending result awaited by a second coroutine");
                state->waiters.push_back(h);
            }
            T await_resume()
            {
                if (state->error)
                    std::rethrow_exception(state->error);
                return *state->value;
            }
        };
        return Awaiter{_state};
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        bool isDone() const { return value.has_value() || error; }
    };

    void wake()
    {
        for (std::coroutine_handle<> waiter : std::exchange(_state->waiters, {}))
            resumeLater(waiter);
    }

    std::shared_ptr<State> _state;
};

} // namespace pending_detail

// Awaited by one coroutine at a time.
template<typename T = std::monostate>
using Pending = pending_detail::Result<T, false>;

// Awaited by any number of coroutines at once (an opening all callers share).
template<typename T = std::monostate>
using SharedPending = pending_detail::Result<T, true>;
