// Shows that sanitizeName stays linear on pathological names, and naming a
// batch stays linear when many files share one name.
#include "drop/naming.h"

#include <QElapsedTimer>
#include <cstdio>

int main()
{
    const struct {
        const char *what;
        QString name;
    } cases[] = {
        {"1e6 separators", QString(1'000'000, u'.')},
        {"1e6 disallowed", QString(1'000'000, u'?')},
        {"1e6 alternating", QString(1'000'000, u'a').replace(QStringLiteral("aa"), QStringLiteral("a?"))},
        {"1e6 accented", QString(1'000'000, QChar(0x00E9))},
        {"5e5 emoji pairs", QString(500'000, u'x').replace(u'x', QStringLiteral("\U0001F4F7"))},
    };
    for (const auto &c : cases) {
        QElapsedTimer timer;
        timer.start();
        const QString out = naming::sanitizeName(c.name);
        std::printf("%-18s %8.2f ms  -> %lld chars\n", c.what, timer.nsecsElapsed() / 1e6,
                    static_cast<long long>(out.size()));
    }

    const struct {
        const char *what;
        bool sameName;
    } batches[] = {{"1e4 same name", true}, {"1e4 different", false}};
    for (const auto &b : batches) {
        QElapsedTimer timer;
        timer.start();
        naming::UniqueNames names({});
        for (int i = 0; i < 10'000; ++i)
            names.take(b.sameName ? QStringLiteral("foto.jpg") : QStringLiteral("foto%1.jpg").arg(i));
        std::printf("%-18s %8.2f ms\n", b.what, timer.nsecsElapsed() / 1e6);
    }
}
