#pragma once

#include "store/secure_store.h"

// Windows: one JSON object of text values in the user's application-data
// folder, encrypted whole with DPAPI for the current user and rewritten
// completely and atomically on every write. A file that cannot be read back
// (damaged, or sealed for another user) fails every read; the next write keeps
// it aside as NAME.damaged and starts a new one.
class DpapiSecureStore : public SecureStore {
public:
    DpapiSecureStore();
    explicit DpapiSecureStore(QString filePath);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;

private:
    QString _filePath;
};
