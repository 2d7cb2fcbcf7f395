#include "kex_negotiation.h"

#include "base/errors.h"
#include "cipher.h"
#include "host_key.h"
#include "kex.h"
#include "mac.h"
#include "messages.h"
#include "wire.h"

namespace ssh {

namespace {

const QByteArray strictClientMarker = "kex-strict-c-v00@openssh.com";
const QByteArray extInfoClientMarker = "ext-info-c";
const QByteArray strictServerMarker = "kex-strict-s-v00@openssh.com";

template<typename Method>
QList<QByteArray> namesOf(const QList<const Method *> &methods)
{
    QList<QByteArray> names;
    for (const Method *m : methods)
        names.append(m->name);
    return names;
}

QByteArray choose(const QList<QByteArray> &ours, const QList<QByteArray> &theirs, const char *what)
{
    for (const QByteArray &name : ours) {
        // The markers are flags, never algorithms to agree on.
        if (name != strictClientMarker && name != extInfoClientMarker && theirs.contains(name))
            return name;
    }
    throw ProtocolError(QStringLiteral("no common %1 algorithm").arg(QLatin1String(what)));
}

} // namespace

KexInitLists parseKexInit(QByteArrayView payload)
{
    Reader r(payload);
    r.byte();
    r.raw(16);
    KexInitLists l;
    l.kex = r.nameList();
    l.hostKey = r.nameList();
    l.cipherOut = r.nameList();
    l.cipherIn = r.nameList();
    l.macOut = r.nameList();
    l.macIn = r.nameList();
    l.compOut = r.nameList();
    l.compIn = r.nameList();
    r.nameList();
    r.nameList();
    l.firstFollows = r.boolean();
    r.uint32();
    return l;
}

QByteArray buildKexInit(QByteArrayView cookie, bool firstExchange, const QByteArray &preferredHostKey,
                        bool askForExtensions)
{
    Writer w;
    w.byte(msg::KexInit);
    w.raw(cookie);
    QList<QByteArray> kexNames = namesOf(kexMethods());
    if (firstExchange) {
        if (askForExtensions)
            kexNames.append(extInfoClientMarker);
        kexNames.append(strictClientMarker);
    }
    const QList<QByteArray> ciphers = namesOf(cipherMethods());
    const QList<QByteArray> macs = namesOf(macMethods());
    QList<QByteArray> hostKeys = hostKeyAlgorithms();
    if (hostKeys.removeOne(preferredHostKey))
        hostKeys.prepend(preferredHostKey);
    w.nameList(kexNames)
        .nameList(hostKeys)
        .nameList(ciphers)
        .nameList(ciphers)
        .nameList(macs)
        .nameList(macs)
        .nameList({"none"})
        .nameList({"none"})
        .nameList({})
        .nameList({})
        .boolean(false)
        .uint32(0);
    return w.take();
}

Algorithms negotiate(const KexInitLists &ours, const KexInitLists &theirs)
{
    Algorithms a;
    a.kex = choose(ours.kex, theirs.kex, "key exchange");
    a.hostKey = choose(ours.hostKey, theirs.hostKey, "host key");
    a.cipherOut = choose(ours.cipherOut, theirs.cipherOut, "cipher");
    a.cipherIn = choose(ours.cipherIn, theirs.cipherIn, "cipher");
    a.macOut = choose(ours.macOut, theirs.macOut, "MAC");
    a.macIn = choose(ours.macIn, theirs.macIn, "MAC");
    choose(ours.compOut, theirs.compOut, "compression");
    choose(ours.compIn, theirs.compIn, "compression");
    return a;
}

bool offersStrictKex(const KexInitLists &theirs)
{
    return theirs.kex.contains(strictServerMarker);
}

bool wrongGuessFollows(const KexInitLists &theirs, const Algorithms &agreed)
{
    return theirs.firstFollows
        && (theirs.kex.value(0) != agreed.kex || theirs.hostKey.value(0) != agreed.hostKey);
}

} // namespace ssh
