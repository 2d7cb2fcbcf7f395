#pragma once

#include "drop/drop_service.h"

#include <QtGlobal>
#include <memory>

// Whether what a coroutine works for is still there after a wait: the one
// way the session, the login and the service ask it. The owner holds a
// Lifetime; a coroutine takes a Watch before its first wait. A close starts
// a new period, which the waits begun before it see as over.
class Lifetime {
    struct State {
        bool ended = false;
        quint64 period = 0;
    };

public:
    Lifetime() = default;
    ~Lifetime() { _state->ended = true; }
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;

    class Watch {
    public:
        // The owner is still there.
        bool alive() const { return !_state->ended; }
        // ... and has not begun another period since.
        bool current() const { return alive() && _state->period == _period; }
        // NoSessionError where the owner is gone.
        void checkAlive() const
        {
            if (!alive())
                throw NoSessionError();
        }
        // NoSessionError where the owner is gone or was closed since.
        void checkCurrent() const
        {
            if (!current())
                throw NoSessionError();
        }

    private:
        friend class Lifetime;
        Watch(std::shared_ptr<const State> state) : _state(std::move(state)), _period(_state->period) {}
        std::shared_ptr<const State> _state;
        quint64 _period;
    };

    Watch watch() const { return Watch(_state); }
    void beginPeriod() { ++_state->period; }
    // Over before the owner's own destruction begins to undo what it holds.
    void end() { _state->ended = true; }

private:
    const std::shared_ptr<State> _state = std::make_shared<State>();
};
