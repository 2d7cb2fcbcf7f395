// Inputs found by the fuzz targets (fuzz/regressions/<target>/) and their seeds
// (fuzz/corpus/<target>/), fed through the same entry points as the fuzzers.
#include "targets.h"

#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

const fuzz::Target *findTarget(const QString &name)
{
    for (const fuzz::Target &t : fuzz::targets()) {
        if (name == QLatin1String(t.name))
            return &t;
    }
    return nullptr;
}

QByteArray readInput(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// One row per file under dir/<target>/.
void addRows(const QString &dir)
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");
    const QDir root(dir);
    for (const QString &target : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir sub(root.filePath(target));
        for (const QString &file : sub.entryList(QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(target + u'/' + file)) << target << sub.filePath(file);
    }
}

// Outcome of the entry point; an Error it lets through is a refusal too.
fuzz::Outcome run(const fuzz::Target &t, const QByteArray &input)
{
    try {
        return t.run(input);
    } catch (const Error &) {
        return fuzz::Outcome::Refused;
    }
}

} // namespace

class TestFuzzRegressions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void findingsAreRefused_data() { addRows(QStringLiteral(CORVANE_FUZZ_DIR "/regressions")); }
    void findingsAreRefused()
    {
        QFETCH(QString, target);
        QFETCH(QString, path);
        const fuzz::Target *t = findTarget(target);
        QVERIFY2(t, qPrintable(target));
        const QByteArray input = readInput(path);
        QVERIFY(!input.isEmpty());
        QCOMPARE(run(*t, input), fuzz::Outcome::Refused);
    }

    void seedsRunClean_data() { addRows(QStringLiteral(CORVANE_FUZZ_DIR "/corpus")); }
    void seedsRunClean()
    {
        QFETCH(QString, target);
        QFETCH(QString, path);
        const fuzz::Target *t = findTarget(target);
        QVERIFY2(t, qPrintable(target));
        const fuzz::Outcome outcome = run(*t, readInput(path));
        // Real signatures captured from sshd must verify; the rest only must not crash.
        if (target == u"host_key" && QFileInfo(path).fileName().startsWith(u"sshd_"))
            QCOMPARE(outcome, fuzz::Outcome::Accepted);
    }
};

QTEST_GUILESS_MAIN(TestFuzzRegressions)
#include "test_fuzz_regressions.moc"
