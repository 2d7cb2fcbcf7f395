#pragma once

#include "store/secure_store.h"

#include <QByteArray>
#include <QCoroTask>

// The id that names this installation's resumable temporary files, made and
// kept in the store the first time; empty when the store cannot keep it.
// Touches nothing but the store, which must outlive the wait.
QCoro::Task<QByteArray> installationId(SecureStore &store);
