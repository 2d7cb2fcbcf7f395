#pragma once

#include <QByteArrayView>
#include <QList>

// One entry point per parser of server bytes, shared by the libFuzzer targets
// and tests/test_fuzz_regressions.cpp. Each returns whether the input was
// refused (an Error thrown, or the connection or session ended with a
// reason); any other exception escapes and counts as a crash.
namespace fuzz {

enum class Outcome { Accepted, Refused };

Outcome transport(QByteArrayView data);
Outcome packetDecoder(QByteArrayView data);
Outcome reader(QByteArrayView data);
Outcome kex(QByteArrayView data);
Outcome hostKey(QByteArrayView data);
Outcome client(QByteArrayView data);
Outcome sftp(QByteArrayView data);
Outcome sanitizeName(QByteArrayView data);
Outcome privateKey(QByteArrayView data);
Outcome agentReply(QByteArrayView data);

struct Target {
    const char *name;
    Outcome (*run)(QByteArrayView);
};
const QList<Target> &targets();

} // namespace fuzz
