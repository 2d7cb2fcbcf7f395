#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Choosing the algorithms of a key exchange from the two KEXINITs (RFC 4253
// section 7.1): no state, no socket.
namespace ssh {

// The names agreed for one key exchange.
struct Algorithms {
    QByteArray kex, hostKey, cipherOut, cipherIn, macOut, macIn;
};

// A KEXINIT's name-lists, in the order they travel.
struct KexInitLists {
    QList<QByteArray> kex, hostKey, cipherOut, cipherIn, macOut, macIn, compOut, compIn;
    bool firstFollows = false;
};

// Throws ProtocolError when a list runs past the end.
KexInitLists parseKexInit(QByteArrayView payload);

// Our KEXINIT payload; only the first exchange offers strict KEX.
// preferredHostKey, one of ours, goes first in the host-key list (the
// algorithm of a key remembered for the server); empty keeps our order.
// askForExtensions adds "ext-info-c" to the first exchange's list.
QByteArray buildKexInit(QByteArrayView cookie, bool firstExchange, const QByteArray &preferredHostKey = {},
                        bool askForExtensions = false);

// The first of our names the server also offers, per category; throws
// ProtocolError "no common ... algorithm" when a category has none.
Algorithms negotiate(const KexInitLists &ours, const KexInitLists &theirs);

// The server's KEXINIT asks for strict KEX.
bool offersStrictKex(const KexInitLists &theirs);

// The server sent a guessed packet after its KEXINIT that the negotiated
// algorithms make wrong, so it must be dropped (RFC 4253 section 7).
bool wrongGuessFollows(const KexInitLists &theirs, const Algorithms &agreed);

} // namespace ssh
