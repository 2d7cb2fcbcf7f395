// The question for a key's passphrase as the service asks it and the dialog
// answers it: one at a time, in the order asked, never left hanging.
#include "ui/passphrase_prompt.h"

#include "await.h"

#include <QSignalSpy>
#include <QTest>

using Answer = std::optional<PassphraseAnswer>;

namespace {

const QString key = QStringLiteral("/home/ana/.ssh/id_ed25519");
const QString protectedText = QStringLiteral("La clave id_ed25519 está protegida con una frase de contraseña.");
const QString wrongText = QStringLiteral("La frase de contraseña no es correcta. Probá de nuevo.");

// A question asked and not yet awaited: its task runs up to the wait.
struct Asked {
    QCoro::Task<Answer> task;
    Answer result()
    {
        return await(std::move(task));
    }
};

} // namespace

class TestPassphrasePrompt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answeredOrCancelled_data();
    void answeredOrCancelled();
    void oneQuestionAtATime();
    void nobodyLeftToAnswer_data();
    void nobodyLeftToAnswer();
    void nothingRememberedWhereItCannotBe();
};

void TestPassphrasePrompt::answeredOrCancelled_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("wrongBefore");
    // "answer" with the passphrase and remember, or "cancel".
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("remember");
    QTest::addColumn<QString>("message");

    QTest::newRow("first time, answered") << key << false << "answer" << false << protectedText;
    QTest::newRow("answered, to remember") << key << false << "answer" << true << protectedText;
    QTest::newRow("after a wrong one") << key << true << "answer" << false << wrongText;
    QTest::newRow("cancelled") << key << false << "cancel" << false << protectedText;
    QTest::newRow("cancelled after a wrong one") << key << true << "cancel" << false << wrongText;
    QTest::newRow("name with spaces") << "/media/llave/clave de ana" << false << "answer" << false
                                      << "La clave clave de ana está protegida con una frase de contraseña.";
}

void TestPassphrasePrompt::answeredOrCancelled()
{
    QFETCH(QString, path);
    QFETCH(bool, wrongBefore);
    QFETCH(QString, way);
    QFETCH(bool, remember);
    PassphrasePrompt prompt;
    QSignalSpy changed(&prompt, &PassphrasePrompt::questionChanged);
    QCOMPARE(prompt.question(), 0);

    // The caller may drop what asked while the question is open.
    auto ask = std::make_unique<AskPassphrase>(prompt.asker());
    Asked asked{(*ask)({path, wrongBefore})};
    ask.reset();
    QCOMPARE(changed.size(), 1);
    const int question = prompt.question();
    QVERIFY(question != 0);
    QTEST(prompt.message(), "message");
    QCOMPARE(prompt.keyPath(), path);

    // An answer for another question changes nothing.
    prompt.answer(question + 1, QStringLiteral("otra"), false);
    prompt.cancel(question + 1);
    QCOMPARE(prompt.question(), question);

    if (way == QLatin1String("answer"))
        prompt.answer(question, QStringLiteral(" frase secreta "), remember);
    else
        prompt.cancel(question);
    QCOMPARE(prompt.question(), 0);
    QCOMPARE(prompt.message(), QString());
    QCOMPARE(prompt.keyPath(), QString());
    QCOMPARE(changed.size(), 2);

    const Answer answer = asked.result();
    if (way == QLatin1String("cancel")) {
        QVERIFY(!answer);
        return;
    }
    QVERIFY(answer);
    // As typed, spaces and all.
    QCOMPARE(answer->passphrase, QStringLiteral(" frase secreta "));
    QCOMPARE(answer->remember, remember);

    // Answered once: a second answer for it goes nowhere.
    prompt.answer(question, QStringLiteral("tarde"), true);
    QCOMPARE(changed.size(), 2);
}

void TestPassphrasePrompt::oneQuestionAtATime()
{
    PassphrasePrompt prompt;
    QSignalSpy changed(&prompt, &PassphrasePrompt::questionChanged);
    Asked first{prompt.ask({key, false})};
    const int shownFirst = prompt.question();
    Asked second{prompt.ask({QStringLiteral("/srv/claves/id_rsa"), true})};
    // The second waits behind the first, unseen.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(prompt.question(), shownFirst);
    QCOMPARE(prompt.message(), protectedText);
    QCOMPARE(prompt.waiting(), 1);

    prompt.answer(shownFirst, QStringLiteral("uno"), true);
    QCOMPARE(changed.size(), 2);
    const int shownSecond = prompt.question();
    QVERIFY(shownSecond != 0 && shownSecond != shownFirst);
    QCOMPARE(prompt.message(), wrongText);
    QCOMPARE(prompt.keyPath(), QStringLiteral("/srv/claves/id_rsa"));
    QCOMPARE(prompt.waiting(), 0);
    // The first question's late cancel (its dialog closing) leaves the second alone.
    prompt.cancel(shownFirst);
    QCOMPARE(prompt.question(), shownSecond);

    const Answer one = first.result();
    QVERIFY(one);
    QCOMPARE(one->passphrase, QStringLiteral("uno"));
    QVERIFY(one->remember);

    // A third asked after the second is up comes after it, again with a number of its own.
    Asked third{prompt.ask({key, true})};
    QCOMPARE(prompt.question(), shownSecond);
    prompt.cancel(shownSecond);
    QVERIFY(!second.result());
    QVERIFY(prompt.question() != 0 && prompt.question() != shownFirst && prompt.question() != shownSecond);
    QCOMPARE(prompt.message(), wrongText);
    prompt.answer(prompt.question(), QStringLiteral("tres"), false);
    const Answer three = third.result();
    QVERIFY(three);
    QCOMPARE(three->passphrase, QStringLiteral("tres"));
    QVERIFY(!three->remember);
    QCOMPARE(prompt.question(), 0);
}

void TestPassphrasePrompt::nobodyLeftToAnswer_data()
{
    QTest::addColumn<bool>("promptDeleted");
    QTest::newRow("given up") << false;
    QTest::newRow("prompt deleted") << true;
}

void TestPassphrasePrompt::nobodyLeftToAnswer()
{
    QFETCH(bool, promptDeleted);
    auto prompt = std::make_unique<PassphrasePrompt>();
    const AskPassphrase ask = prompt->asker();
    QSignalSpy changed(prompt.get(), &PassphrasePrompt::questionChanged);
    Asked shown{ask({key, false})};
    Asked waiting{ask({key, true})};
    if (promptDeleted) {
        prompt.reset();
    } else {
        prompt->giveUp();
        QCOMPARE(prompt->question(), 0);
        QCOMPARE(prompt->waiting(), 0);
        QCOMPARE(changed.size(), 2);
    }
    // Both end, with nothing; neither waits for an answer that cannot come.
    QVERIFY(!shown.result());
    QVERIFY(!waiting.result());
    if (promptDeleted) {
        // What the service kept asks nobody now.
        QVERIFY(!Asked{ask({key, false})}.result());
    }
}

void TestPassphrasePrompt::nothingRememberedWhereItCannotBe()
{
    PassphrasePrompt prompt;
    QVERIFY(prompt.canRemember());
    QSignalSpy changed(&prompt, &PassphrasePrompt::canRememberChanged);
    prompt.setCanRemember(false);
    prompt.setCanRemember(false);
    QCOMPARE(changed.size(), 1);

    // A tick that reaches it anyway keeps the passphrase for this run only.
    Asked asked{prompt.ask({key, false})};
    prompt.answer(prompt.question(), QStringLiteral("frase"), true);
    const Answer answer = asked.result();
    QVERIFY(answer);
    QCOMPARE(answer->passphrase, QStringLiteral("frase"));
    QVERIFY(!answer->remember);

    prompt.setCanRemember(true);
    QCOMPARE(changed.size(), 2);
    Asked again{prompt.ask({key, false})};
    prompt.answer(prompt.question(), QStringLiteral("frase"), true);
    QVERIFY(again.result()->remember);
}

QTEST_GUILESS_MAIN(TestPassphrasePrompt)
#include "test_passphrase_prompt.moc"
