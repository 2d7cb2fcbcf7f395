#include "ui/picked_files.h"

#include "drop/local_file.h"
#include "drop/naming.h"
#include "drop/transfer_progress.h"
#include "ui/file_count.h"

#include <algorithm>
#include <utility>

PickedFiles::PickedFiles(QObject *parent) : QAbstractListModel(parent) {}

int PickedFiles::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant PickedFiles::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const Row &row = _rows[index.row()];
    switch (role) {
    case NameRole:
        return row.name;
    case SizeTextRole:
        return row.size < 0 ? QString() : transfer::formatBytes(row.size);
    case StateRole:
        return int(row.state);
    case StateTextRole:
        return stateText(row.state, share(index.row()));
    case ShareRole:
        return share(index.row());
    default:
        return {};
    }
}

QHash<int, QByteArray> PickedFiles::roleNames() const
{
    return {{NameRole, "name"}, {SizeTextRole, "sizeText"}, {StateRole, "state"},
            {StateTextRole, "stateText"}, {ShareRole, "share"}};
}

bool PickedFiles::add(const QStringList &paths)
{
    QStringList added;
    for (const QString &path : paths) {
        if (!_paths.contains(path) && !added.contains(path))
            added.append(path);
    }
    if (added.isEmpty())
        return false;
    beginInsertRows({}, int(_rows.size()), int(_rows.size() + added.size() - 1));
    _paths += added;
    for (const QString &path : added)
        _rows.append(_rowFor(path));
    endInsertRows();
    Q_EMIT choiceChanged();
    return true;
}

void PickedFiles::clear()
{
    if (_paths.isEmpty())
        return;
    beginResetModel();
    _paths.clear();
    _rows.clear();
    endResetModel();
    Q_EMIT choiceChanged();
}

PickedFiles::Row PickedFiles::_rowFor(const QString &path)
{
    const LocalFileCheck info = checkLocalFile(path);
    const QString name = localFileName(path);
    return {name, naming::sanitizeName(name), info.kind == LocalFileKind::Regular ? info.size : -1};
}

void PickedFiles::remove(qsizetype row)
{
    if (row < 0 || row >= _rows.size())
        return;
    beginRemoveRows({}, int(row), int(row));
    _paths.removeAt(row);
    _rows.removeAt(row);
    endRemoveRows();
    Q_EMIT choiceChanged();
}

double PickedFiles::share(qsizetype row) const
{
    const Row &r = _rows[row];
    if (r.state == State::Landed)
        return 1;
    if (r.size <= 0)
        return 0;
    return std::clamp(double(r.sent) / double(r.size), 0.0, 1.0);
}

QString PickedFiles::label() const
{
    // The system's own wording, kept as it is.
    if (_paths.isEmpty())
        return QStringLiteral("Tocá para elegir archivos");
    return QString::number(_paths.size()) + QStringLiteral(" archivo(s) elegido(s)");
}

QString PickedFiles::summary() const
{
    if (_rows.isEmpty())
        return {};
    QString text = file_count::files(_rows.size());
    qint64 total = 0;
    bool known = false;
    for (const Row &row : _rows) {
        if (row.size >= 0) {
            total += row.size;
            known = true;
        }
    }
    if (known)
        text += QStringLiteral(" · ") + transfer::formatBytes(total);
    return text;
}

QStringList PickedFiles::names() const
{
    QStringList names;
    names.reserve(_rows.size());
    for (const Row &row : _rows)
        names.append(row.name);
    return names;
}

void PickedFiles::wait(const QStringList &paths)
{
    QStringList added;
    for (const QString &path : paths) {
        if (!_waiting.contains(path) && !added.contains(path))
            added.append(path);
    }
    const bool wasRefused = _waitingRefusal.has_value();
    _waitingRefusal.reset();
    _waiting += added;
    if (!added.isEmpty() || wasRefused)
        Q_EMIT waitingChanged();
}

void PickedFiles::refuseWaiting(const QString &sentence)
{
    _waitingRefusal = sentence;
    Q_EMIT waitingChanged();
}

QStringList PickedFiles::takeWaiting()
{
    if (_waiting.isEmpty() && !_waitingRefusal)
        return {};
    const QStringList waiting = std::exchange(_waiting, {});
    _waitingRefusal.reset();
    Q_EMIT waitingChanged();
    return waiting;
}

QString PickedFiles::waitingText() const
{
    if (_waitingRefusal)
        return *_waitingRefusal;
    if (_waiting.isEmpty())
        return {};
    return file_count::files(_waiting.size())
        + (_waiting.size() == 1 ? QStringLiteral(" espera") : QStringLiteral(" esperan"))
        + QStringLiteral(" la próxima subida");
}

void PickedFiles::startBatch()
{
    for (Row &row : _rows) {
        row.state = State::Waiting;
        row.sent = 0;
    }
    if (!_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
}

void PickedFiles::report(const QString &label, qint64 fileSent)
{
    // Files of the same name share a label: the bytes are those of the first
    // of them on its way and still short of its size, else of the first
    // still waiting, else of one whose bytes a new connection took back.
    const auto first = [&](auto matches) -> qsizetype {
        for (qsizetype i = 0; i < _rows.size(); ++i) {
            const Row &row = _rows[i];
            if ((row.label == label || row.name == label) && matches(row))
                return i;
        }
        return -1;
    };
    qsizetype at = first([](const Row &row) {
        return row.state == State::Sending && (row.size < 0 || row.sent < row.size);
    });
    if (at < 0)
        at = first([](const Row &row) { return row.state == State::Waiting; });
    if (at < 0)
        at = first([fileSent](const Row &row) { return row.state == State::Sending && fileSent < row.sent; });
    if (at < 0)
        return;
    Row &row = _rows[at];
    // A new connection may go on from less than was acknowledged before: the row follows it.
    row.sent = std::max<qint64>(fileSent, 0);
    row.state = State::Sending;
    _changed(at);
}

void PickedFiles::landed(qsizetype row)
{
    if (row < 0 || row >= _rows.size())
        return;
    _rows[row].state = State::Landed;
    _changed(row);
}

void PickedFiles::stop(bool cancelled, qsizetype failedRow)
{
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        Row &row = _rows[i];
        if (row.state == State::Landed)
            continue;
        row.state = cancelled ? State::Cancelled : i == failedRow ? State::Failed : State::NotSent;
        _changed(i);
    }
}

QString PickedFiles::stateText(State state, double share)
{
    switch (state) {
    case State::Picked:
        return {};
    case State::Waiting:
        return QStringLiteral("En espera");
    case State::Sending:
        return QString::number(int(share * 100)) + QStringLiteral(" %");
    case State::Landed:
        return QStringLiteral("En el servidor");
    case State::Failed:
        return QStringLiteral("Falló");
    case State::NotSent:
        return QStringLiteral("No se subió");
    case State::Cancelled:
        return QStringLiteral("Cancelado");
    }
    return {};
}

void PickedFiles::_changed(qsizetype row)
{
    const QModelIndex at = index(int(row));
    Q_EMIT dataChanged(at, at, {StateRole, StateTextRole, ShareRole});
}
