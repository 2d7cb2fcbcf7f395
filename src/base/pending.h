#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

// A result that arrives later, awaited by at most one coroutine at a time.
// The waiter is resumed from the event loop, never from inside resolve() or
// fail(), so whoever completes it can go on (or be destroyed) safely.
template<typename T = std::monostate>
class Pending {
public:
    Pending() : _state(std::make_shared<State>()) {}

    bool isDone() const { return _state->value.has_value() || _state->error; }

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
            bool await_ready() const { return state->value.has_value() || state->error; }
            void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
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
        std::coroutine_handle<> waiter;
    };

    void wake()
    {
        if (!_state->waiter)
            return;
        auto waiter = std::exchange(_state->waiter, {});
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); },
                                  Qt::QueuedConnection);
    }

    std::shared_ptr<State> _state;
};

