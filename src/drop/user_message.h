#pragma once

#include "store/remembered_host_key.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <exception>

// What was being done when a failure happened.
enum class FailedStep { Uploading, Listing, TrustingHostKey };

// The sentence the user reads for a failure of the drop service: a failure to
// open the session is already one (SftpConnectionException); any other is
// told by its own text after what was being done.
QString userMessage(const std::exception_ptr &failure, FailedStep step);

// The sentence for a failure to open the session to host:port, which
// SftpConnectionException carries; a server refused for showing another key
// than the remembered one gets a second line with both.
QString connectionMessage(const std::exception_ptr &failure, const QString &host, qint64 port,
                          const std::optional<RememberedHostKey> &remembered = {},
                          const std::optional<RememberedHostKey> &presented = {});

// What the user reads when a batch stopped before its end: "Subida cancelada"
// after a cancel (UploadCancelled), else the sentence for the failure while
// uploading; then, on a second line, the final names of the files that are on
// the server all the same.
QString unfinishedBatchMessage(const std::exception_ptr &failure, const QStringList &landed);

// The batch was stopped by a cancel rather than by a failure.
bool isCancel(const std::exception_ptr &failure);
