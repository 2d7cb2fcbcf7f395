#pragma once

#include "base/errors.h"

#include <QCoroTask>
#include <QString>
#include <optional>

// Text values under text keys, kept per user and encrypted at rest.
// Completions resume on the caller's event loop.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The stored text, or nothing for a key never written.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;

    // Completes once a later read, also after a restart, gives the value back.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
};
