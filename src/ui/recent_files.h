#pragma once

#include "drop/drop_service.h"
#include "messages/user_message.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// The drop screen's list of the newest files on the server. A failed listing
// keeps the rows before it, said to be old; it is never shown as an empty server.
class RecentFiles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the drop screen.")
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // {name, date} for the first shownCount files.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // Why the last listing failed: all of it in place of the rows when there
    // are none, else its first line over the rows it could not renew; empty
    // after a listing that succeeded.
    Q_PROPERTY(QString note READ note NOTIFY changed)
    // The rows are those of an earlier listing: the last one failed.
    Q_PROPERTY(bool stale READ stale NOTIFY changed)
    // Said under rows that are the newest of only part of a folder too large
    // to read whole; empty otherwise.
    Q_PROPERTY(QString partialNote READ partialNote NOTIFY changed)
    // "vacío": a listing found nothing.
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    // A refresh the user asked for is under way: the pull indicator stays.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)

public:
    // Each listing's failure, or null after a success, is told to onOutcome.
    RecentFiles(std::shared_ptr<DropService> service, FailureContext context,
                std::function<void(const std::exception_ptr &)> onOutcome, QObject *parent = nullptr);

    static constexpr int shownCount = 12;

    bool loading() const { return _loading; }
    const QList<RemoteFile> &files() const { return _files; }
    QVariantList rows() const;
    QString note() const;
    bool stale() const { return _failure && !_files.isEmpty(); }
    QString partialNote() const;
    bool empty() const { return !_loading && _files.isEmpty() && !_failure; }
    bool refreshing() const { return _refreshes > 0; }

    // F5, Ctrl+R, a pull: lists again.
    Q_INVOKABLE void refresh();
    QCoro::Task<void> load();
    // Every later outcome is dropped.
    void dismiss() { _shown = false; }

    // "2024-03-05 09:07".
    static QString formatDate(const QDateTime &when);

Q_SIGNALS:
    void changed();
    void refreshingChanged();

private:
    QCoro::Task<void> _refresh();

    const std::shared_ptr<DropService> _service;
    const FailureContext _context;
    const std::function<void(const std::exception_ptr &)> _onOutcome;
    bool _shown = true;
    bool _loading = false;
    QList<RemoteFile> _files;
    // Those rows are the newest of part of the folder only.
    bool _partial = false;
    // The user's sentence for the last listing's failure, if it failed.
    std::optional<QString> _failure;
    // Its one line, said over the rows of an earlier list.
    QString _headline;
    int _refreshes = 0;
};
