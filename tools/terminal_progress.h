#pragma once

#include "drop/transfer_progress.h"

#include <QObject>
#include <QTimer>

// The batch's progress on one line of standard error, drawn over itself with
// a carriage return, when standard error is a terminal; nothing otherwise.
class TerminalProgress : public QObject {
public:
    TerminalProgress();

    // A batch starts: its speed is measured from now.
    void start();
    void report(qint64 sent, qint64 total);
    // The batch ended: the line goes.
    void finish();
    // Prints a line on standard output, above the progress line.
    void printAbove(const QString &line);

private:
    void draw();

    const bool _terminal;
    bool _running = false;
    bool _shown = false;
    transfer::TransferProgress _transfer;
    std::chrono::milliseconds _drawn{};
    // Redraws while no report comes, so a stall shows.
    QTimer _tick;
};
