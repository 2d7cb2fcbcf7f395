// libFuzzer entry for the target named by CORVANE_FUZZ_TARGET.
#include "targets.h"

#include "base/errors.h"

#include <QCoreApplication>
#include <cstdint>

namespace {

void quiet(QtMsgType type, const QMessageLogContext &, const QString &)
{
    if (type == QtFatalMsg)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(quiet);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        fuzz::CORVANE_FUZZ_TARGET(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const Error &) {
        // A clean refusal that the entry point did not catch itself.
    }
    return 0;
}
