// Key-exchange negotiation as pure functions: our KEXINIT, the server's
// parsed, the algorithms chosen from the two.
#include "base/errors.h"
#include "ssh/kex_negotiation.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <QtTest>

using Lists = QList<QByteArray>;

namespace {

// Each side puts its own marker in the key exchange list as a flag. The tests check that neither
// is ever picked as a method.
const QByteArray strictC = "kex-strict-c-v00@openssh.com";
const QByteArray strictS = "kex-strict-s-v00@openssh.com";

// Both sides offering the same short lists.
ssh::KexInitLists plain()
{
    // The first entry of each list is what two unmodified sides agree on, and several tests rely
    // on that. The chained assignments give both directions equal lists.
    ssh::KexInitLists l;
    l.kex = {"curve25519-sha256", "ecdh-sha2-nistp256"};
    l.hostKey = {"ssh-ed25519", "rsa-sha2-256"};
    l.cipherOut = l.cipherIn = {"aes128-ctr", "aes256-ctr"};
    l.macOut = l.macIn = {"hmac-sha2-256", "hmac-sha1"};
    l.compOut = l.compIn = {"none"};
    return l;
}

// Which list of a KEXINIT a row is about.
Lists &field(ssh::KexInitLists &l, const QString &name)
{
    // Returns a reference so that a row can replace the list in place. A name that matches nothing
    // falls through to compIn, so a misspelt row would change that list without an error.
    if (name == "kex")
        return l.kex;
    if (name == "hostKey")
        return l.hostKey;
    if (name == "cipherOut")
        return l.cipherOut;
    if (name == "cipherIn")
        return l.cipherIn;
    if (name == "macOut")
        return l.macOut;
    if (name == "macIn")
        return l.macIn;
    if (name == "compOut")
        return l.compOut;
    return l.compIn;
}

QByteArray agreed(const ssh::Algorithms &a, const QString &name)
{
    // The counterpart of field for the result, without compression. Any other name falls through
    // to macIn, so pass only the six names tested here.
    if (name == "kex")
        return a.kex;
    if (name == "hostKey")
        return a.hostKey;
    if (name == "cipherOut")
        return a.cipherOut;
    if (name == "cipherIn")
        return a.cipherIn;
    if (name == "macOut")
        return a.macOut;
    return a.macIn;
}

} // namespace

// The slots work on list values alone, with no connection. Most start from plain() on both sides
// and change one list, so a different outcome can be traced to that change.
class TestSshNegotiation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstOfOurs_data();
    void firstOfOurs();
    void nothingInCommon_data();
    void nothingInCommon();
    void strictMarker_data();
    void strictMarker();
    void wrongGuess_data();
    void wrongGuess();
    void ourKexInit_data();
    void ourKexInit();
    void preferredHostKeyFirst_data();
    void preferredHostKeyFirst();
};

void TestSshNegotiation::firstOfOurs_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<Lists>("ours");
    QTest::addColumn<Lists>("theirs");
    QTest::addColumn<QByteArray>("chosen");

    // The server's order never matters; each direction is chosen on its own.
    for (const char *c : {"kex", "hostKey", "cipherOut", "cipherIn", "macOut", "macIn"}) {
        // With a, b, c on our side and c, b on theirs, b wins because it comes before c in our
        // list, although the server puts c first.
        QTest::newRow(qPrintable(QString(c) + ", server prefers another"))
            << c << Lists{"a", "b", "c"} << Lists{"c", "b"} << QByteArray("b");
        QTest::newRow(qPrintable(QString(c) + ", only our last in common"))
            << c << Lists{"a", "b", "c"} << Lists{"x", "c"} << QByteArray("c");
    }
    // Our strict-KEX marker is a flag, never the agreed method, even if echoed.
    QTest::newRow("kex, marker echoed first") << "kex" << Lists{"a", strictC} << Lists{strictC, "a"}
                                              << QByteArray("a");
}

void TestSshNegotiation::firstOfOurs()
{
    QFETCH(QString, category);
    QFETCH(Lists, ours);
    QFETCH(Lists, theirs);
    QFETCH(QByteArray, chosen);
    // The category under test is replaced on both sides, while the rest stay equal and must still
    // agree on their first entry.
    ssh::KexInitLists us = plain();
    ssh::KexInitLists them = plain();
    field(us, category) = ours;
    field(them, category) = theirs;
    const ssh::Algorithms a = ssh::negotiate(us, them);
    QCOMPARE(agreed(a, category), chosen);
    // The other categories are unaffected.
    for (const char *other : {"kex", "hostKey", "cipherOut", "cipherIn", "macOut", "macIn"}) {
        // Skips the category the row changed, whose result was compared above.
        if (category != other)
            QCOMPARE(agreed(a, other), field(us, other).first());
    }
}

void TestSshNegotiation::nothingInCommon_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<Lists>("theirs");
    QTest::addColumn<QString>("message");

    // The expected text is complete, prefix included. Both directions of a category share one
    // name, so "cipher" serves for out and in.
    const auto text = [](const char *what) { return QStringLiteral("Protocol error: no common %1 algorithm").arg(what); };
    QTest::newRow("kex") << "kex" << Lists{"x"} << text("key exchange");
    // The test adds our own marker to our list, so strictC really is common to both sides here and
    // still must not count as a method.
    QTest::newRow("kex, only markers") << "kex" << Lists{strictS, strictC} << text("key exchange");
    QTest::newRow("host key") << "hostKey" << Lists{"x"} << text("host key");
    QTest::newRow("cipher out") << "cipherOut" << Lists{"x"} << text("cipher");
    // An empty list from the server is handled like one with no match.
    QTest::newRow("cipher in") << "cipherIn" << Lists{} << text("cipher");
    QTest::newRow("MAC out") << "macOut" << Lists{"x"} << text("MAC");
    QTest::newRow("MAC in") << "macIn" << Lists{"x"} << text("MAC");
    // plain() offers only "none", so any real compression from the server leaves nothing in
    // common.
    QTest::newRow("compression out") << "compOut" << Lists{"zlib"} << text("compression");
    QTest::newRow("compression in") << "compIn" << Lists{"zlib@openssh.com"} << text("compression");
}

void TestSshNegotiation::nothingInCommon()
{
    QFETCH(QString, category);
    QFETCH(Lists, theirs);
    QFETCH(QString, message);
    ssh::KexInitLists us = plain();
    us.kex.append(strictC);
    ssh::KexInitLists them = plain();
    field(them, category) = theirs;
    // Caught by hand because the message is compared as well as the type. If negotiate returns
    // normally, QFAIL ends the test.
    try {
        ssh::negotiate(us, them);
        QFAIL("negotiated");
    } catch (const ProtocolError &e) {
        QCOMPARE(e.message(), message);
    }
}

void TestSshNegotiation::strictMarker_data()
{
    QTest::addColumn<Lists>("kex");
    QTest::addColumn<bool>("strict");
    QTest::newRow("server marker") << Lists{"curve25519-sha256", strictS} << true;
    // The marker counts even without a real method beside it, since detecting it is separate from
    // choosing an algorithm.
    QTest::newRow("server marker alone") << Lists{strictS} << true;
    QTest::newRow("only the client's marker") << Lists{"curve25519-sha256", strictC} << false;
    QTest::newRow("none") << Lists{"curve25519-sha256"} << false;
    // Differs in one digit of the version, so the name has to match in full, not by prefix.
    QTest::newRow("a near miss") << Lists{"kex-strict-s-v01@openssh.com"} << false;
}

void TestSshNegotiation::strictMarker()
{
    QFETCH(Lists, kex);
    QFETCH(bool, strict);
    ssh::KexInitLists them = plain();
    them.kex = kex;
    QCOMPARE(ssh::offersStrictKex(them), strict);
}

void TestSshNegotiation::wrongGuess_data()
{
    QTest::addColumn<bool>("follows");
    QTest::addColumn<QByteArray>("theirKex");
    QTest::addColumn<QByteArray>("theirHostKey");
    QTest::addColumn<bool>("wrong");
    // The names differ from what gets agreed, but with no packet following there is no guess to be
    // wrong about.
    QTest::newRow("no guess") << false << QByteArray("x") << QByteArray("y") << false;
    QTest::newRow("right guess") << true << QByteArray("curve25519-sha256") << QByteArray("ssh-ed25519") << false;
    QTest::newRow("wrong kex") << true << QByteArray("ecdh-sha2-nistp256") << QByteArray("ssh-ed25519") << true;
    // The key exchange guess is right here; a mismatch in the host key algorithm alone is enough
    // to make the guess wrong.
    QTest::newRow("wrong host key") << true << QByteArray("curve25519-sha256") << QByteArray("rsa-sha2-256") << true;
}

void TestSshNegotiation::wrongGuess()
{
    QFETCH(bool, follows);
    QFETCH(QByteArray, theirKex);
    QFETCH(QByteArray, theirHostKey);
    QFETCH(bool, wrong);
    ssh::KexInitLists them = plain();
    them.firstFollows = follows;
    // The guess is the first entry. The second guarantees a common algorithm, so negotiate
    // succeeds whatever the row puts in front.
    them.kex = {theirKex, "curve25519-sha256"};
    them.hostKey = {theirHostKey, "ssh-ed25519"};
    const ssh::Algorithms a = ssh::negotiate(plain(), them);
    QCOMPARE(a.kex, QByteArray("curve25519-sha256"));
    // Depends on the agreed algorithms, so negotiate has to run first. For instance, the server
    // leads with ecdh-sha2-nistp256 while curve25519-sha256 is agreed, which makes the guess
    // wrong.
    QCOMPARE(ssh::wrongGuessFollows(them, a), wrong);
}

void TestSshNegotiation::ourKexInit_data()
{
    QTest::addColumn<bool>("first");
    QTest::addColumn<bool>("extensions");
    QTest::newRow("first exchange") << true << false;
    QTest::newRow("re-exchange") << false << false;
    // Only a login with a key asks for the server's extensions, and only once.
    QTest::newRow("first exchange, with a key") << true << true;
    QTest::newRow("re-exchange, with a key") << false << true;
}

// The layout round trip and what differs between the first exchange and the
// later ones; the lists themselves are checked as a server records them.
void TestSshNegotiation::ourKexInit()
{
    QFETCH(bool, first);
    QFETCH(bool, extensions);
    // Exactly 16 bytes, the size of the cookie field.
    const QByteArray cookie = "0123456789abcdef";
    const QByteArray payload = ssh::buildKexInit(cookie, first, {}, extensions);
    QCOMPARE(quint8(payload[0]), ssh::msg::KexInit);
    // Byte 0 is the message number and the cookie fills bytes 1 to 16. The five zero bytes checked
    // next are the one-byte "first packet follows" flag and the four-byte reserved word.
    QCOMPARE(payload.sliced(1, 16), cookie);
    // Reserved word last, nothing after it.
    QVERIFY(payload.endsWith(QByteArray(5, '\0')));

    const ssh::KexInitLists l = ssh::parseKexInit(payload);
    QCOMPARE(l.kex.contains(strictC), first);
    // The marker goes behind the real methods and appears only in the first exchange, so both
    // checks have to equal the flag.
    QCOMPARE(l.kex.last() == strictC, first);
    QVERIFY(!l.kex.contains(strictS));
    // Both conditions are needed: a re-exchange leaves the entry out even when extensions are
    // requested.
    QCOMPARE(l.kex.contains("ext-info-c"), first && extensions);
    QCOMPARE(l.cipherOut, l.cipherIn);
    QCOMPARE(l.macOut, l.macIn);
    QCOMPARE(l.compOut, Lists{"none"});
    QCOMPARE(l.compIn, Lists{"none"});
    QVERIFY(!l.firstFollows);
    // Against itself every category agrees on our first choice.
    const ssh::Algorithms a = ssh::negotiate(l, l);
    QCOMPARE(a.kex, l.kex.first());
    QCOMPARE(a.hostKey, l.hostKey.first());
    QCOMPARE(a.cipherOut, l.cipherOut.first());
    QCOMPARE(a.macIn, l.macIn.first());
}

void TestSshNegotiation::preferredHostKeyFirst_data()
{
    QTest::addColumn<QByteArray>("preferred");
    // An empty preference must give the same list as leaving the argument out.
    QTest::newRow("none") << QByteArray();
    QTest::newRow("rsa-sha2-512") << QByteArray("rsa-sha2-512");
    QTest::newRow("ecdsa-sha2-nistp384") << QByteArray("ecdsa-sha2-nistp384");
    QTest::newRow("not ours") << QByteArray("ssh-dss");
}

// The remembered key's algorithm leads; the others keep their order, none twice.
void TestSshNegotiation::preferredHostKeyFirst()
{
    QFETCH(QByteArray, preferred);
    // Taken from the real default list rather than written out here, so changing our algorithms
    // needs no change to this test.
    const Lists ours = ssh::parseKexInit(ssh::buildKexInit(QByteArray(16, 'c'), true)).hostKey;
    const Lists offered = ssh::parseKexInit(ssh::buildKexInit(QByteArray(16, 'c'), true, preferred)).hostKey;
    Lists expected = ours;
    // removeOne returns false for a name we do not offer, and the order then stays as it was: an
    // unknown preference is not added. With a, b, c and preferred b, the expected list is b, a, c.
    if (expected.removeOne(preferred))
        expected.prepend(preferred);
    QCOMPARE(offered, expected);
    if (ours.contains(preferred))
        QCOMPARE(offered.first(), preferred);
}

// Runs the slots under a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(TestSshNegotiation)
#include "test_ssh_negotiation.moc"
