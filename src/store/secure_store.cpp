#include "store/secure_store.h"

SecureStoreError::SecureStoreError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}
