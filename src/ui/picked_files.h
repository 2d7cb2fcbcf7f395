#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>

// The drop screen's choice, its one owner: the picked paths, one row each
// (name, size and, once a batch takes them, how far each one is), and what
// was handed during a batch to be the next choice.
class PickedFiles : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the drop screen.")
    Q_PROPERTY(int count READ count NOTIFY choiceChanged)
    // The pick button's text: "Tocá para elegir archivos", "2 archivo(s) elegido(s)".
    Q_PROPERTY(QString label READ label NOTIFY choiceChanged)
    // "3 archivos · 12,4 MB", the sizes that could be read added up; empty without files.
    Q_PROPERTY(QString summary READ summary NOTIFY choiceChanged)
    Q_PROPERTY(QStringList names READ names NOTIFY choiceChanged)
    // "2 archivos esperan la próxima subida", or why the last of them were
    // refused; empty when nothing waits.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY waitingChanged)
    Q_PROPERTY(bool waitingIsError READ waitingIsError NOTIFY waitingChanged)

public:
    enum class State {
        Picked,    // chosen, no batch has taken it yet
        Waiting,   // in the running batch, nothing of it acknowledged
        Sending,   // part of it acknowledged
        Landed,    // complete under its final name
        Failed,    // the batch stopped on it
        NotSent,   // the batch failed on another file first
        Cancelled, // the batch was cancelled before it landed
    };
    Q_ENUM(State)

    enum Role {
        NameRole = Qt::UserRole + 1,
        SizeTextRole,
        StateRole,
        StateTextRole,
        ShareRole,
    };

    explicit PickedFiles(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Adds after the rows there are (which keep their states) the paths not
    // chosen yet, each size read now (-1 where it cannot be); whether any was new.
    bool add(const QStringList &paths);
    void remove(qsizetype row);
    void clear();
    const QStringList &paths() const { return _paths; }
    int count() const { return int(_paths.size()); }
    bool isEmpty() const { return _paths.isEmpty(); }
    QString label() const;
    QString summary() const;
    QStringList names() const;
    qint64 size(qsizetype row) const { return _rows[row].size; }
    State state(qsizetype row) const { return _rows[row].state; }
    // Of what is acknowledged of the file, 0 to 1.
    double share(qsizetype row) const;

    // During a batch: paths to join the next choice (those not waiting yet),
    // or the sentence of a refused handing, said until more come.
    void wait(const QStringList &paths);
    void refuseWaiting(const QString &sentence);
    // What waited, for the choice after the batch; nothing waits then.
    QStringList takeWaiting();
    const QStringList &waiting() const { return _waiting; }
    QString waitingText() const;
    bool waitingIsError() const { return _waitingRefusal.has_value(); }

    // A batch takes every row.
    void startBatch();
    // What the batch reports of a file by the name it gave it (its safe
    // name): the bytes of it the server has acknowledged, which a new
    // connection may take back.
    void report(const QString &label, qint64 fileSent);
    void landed(qsizetype row);
    // The batch stopped: the rows not landed say why. failedRow is the one
    // it failed on, if known; nothing is failed after a cancel.
    void stop(bool cancelled, qsizetype failedRow);

    static QString stateText(State state, double share);

Q_SIGNALS:
    void choiceChanged();
    void waitingChanged();

private:
    struct Row {
        QString name;
        QString label;
        qint64 size = -1;
        State state = State::Picked;
        qint64 sent = 0;
    };

    void _changed(qsizetype row);
    static Row _rowFor(const QString &path);

    QStringList _paths;
    QList<Row> _rows;
    QStringList _waiting;
    std::optional<QString> _waitingRefusal;
};
