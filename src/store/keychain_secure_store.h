#pragma once

#include "store/secure_store.h"

// The platform keychain through QtKeychain: Secret Service or KWallet on
// Linux, the Keychain on macOS.
class KeychainSecureStore : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("Corvane"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;

private:
    QString _service;
};
