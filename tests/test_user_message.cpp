#include "drop/drop_service.h"
#include "drop/user_message.h"

#include <QTest>

// Every caller (the drop screen, corvane-drop, the service's own connection
// failures) shows failures through userMessage, so its rules are checked once here.
class TestUserMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sentence_data();
    void sentence();
    void connectionSentence_data();
    void connectionSentence();
    void unfinishedBatch_data();
    void unfinishedBatch();
};

Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(FailedStep)

void TestUserMessage::sentence_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<FailedStep>("step");
    QTest::addColumn<QString>("expected");

    const auto connection = std::make_exception_ptr(SftpConnectionException("Usuario o contraseña incorrectos"));
    QTest::newRow("connection sentence while uploading") << connection << FailedStep::Uploading
                                                        << "Usuario o contraseña incorrectos";
    QTest::newRow("connection sentence while listing") << connection << FailedStep::Listing
                                                      << "Usuario o contraseña incorrectos";
    QTest::newRow("local file while uploading")
        << std::make_exception_ptr(LocalFileError("No such file or directory")) << FailedStep::Uploading
        << "Error al subir: No such file or directory";
    QTest::newRow("sftp status while uploading")
        << std::make_exception_ptr(SftpStatusError(4, "Failure")) << FailedStep::Uploading
        << "Error al subir: SFTP error: Failure(code 4)";
    QTest::newRow("sftp protocol while listing")
        << std::make_exception_ptr(SftpProtocolError("Unexpected reply")) << FailedStep::Listing
        << "SFTP protocol error: Unexpected reply";
    QTest::newRow("local file named")
        << std::make_exception_ptr(LocalFileError("Permission denied", "foto.jpg")) << FailedStep::Uploading
        << "Error al subir: Permission denied\nNo se pudo leer el archivo foto.jpg";
    const QString day = "Drop/2026-12-16";
    QTest::newRow("no such folder")
        << std::make_exception_ptr(SftpStatusError(2, "No such file", day + "/a.txt")) << FailedStep::Uploading
        << "Error al subir: SFTP error: No such file(code 2)\nNo existe la carpeta " + day + " en el servidor";
    QTest::newRow("no permission")
        << std::make_exception_ptr(SftpStatusError(3, "Permission denied", day + "/a.txt")) << FailedStep::Uploading
        << "Error al subir: SFTP error: Permission denied(code 3)\nNo hay permiso para escribir en la carpeta " + day;
    QTest::newRow("failure, perhaps a full disk")
        << std::make_exception_ptr(SftpStatusError(4, "Failure", day + "/a.txt")) << FailedStep::Uploading
        << "Error al subir: SFTP error: Failure(code 4)\nEl servidor no pudo guardar " + day
               + "/a.txt; puede que su disco esté lleno";
    QTest::newRow("disk full")
        << std::make_exception_ptr(RemoteDiskFull(4, "Failure", day + "/big.bin")) << FailedStep::Uploading
        << "Error al subir: SFTP error: Failure(code 4)\nEl disco del servidor está lleno: no hubo lugar para " + day
               + "/big.bin";
    QTest::newRow("folder not made")
        << std::make_exception_ptr(RemoteFolderError(2, "No such file", "a/b/2026-12-16")) << FailedStep::Uploading
        << "Error al subir: SFTP error: No such file(code 2)\n"
           "No se pudo crear la carpeta a/b/2026-12-16 en el servidor: falta la carpeta que la contiene";
    QTest::newRow("standard exception") << std::make_exception_ptr(std::runtime_error("Operación denegada"))
                                        << FailedStep::Uploading << "Error al subir: Operación denegada";
    QTest::newRow("not an exception") << std::make_exception_ptr(42) << FailedStep::Uploading
                                      << "Error al subir: error desconocido";
}

void TestUserMessage::sentence()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(FailedStep, step);
    QFETCH(QString, expected);
    QCOMPARE(userMessage(failure, step), expected);
}

void TestUserMessage::connectionSentence_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("expected");
    QTest::newRow("socket") << std::make_exception_ptr(SocketError("Connection refused"))
                            << "No se pudo conectar a example.org:2222 (Connection refused)";
    QTest::newRow("rejected") << std::make_exception_ptr(AuthenticationRejected("Authentication rejected"))
                              << "Usuario o contraseña incorrectos";
    QTest::newRow("aborted") << std::make_exception_ptr(AuthenticationAborted("Authentication aborted: x"))
                             << "No se pudo autenticar con el VPS";
    QTest::newRow("store") << std::make_exception_ptr(SecureStoreError("keyring locked"))
                           << "Error de conexión: keyring locked";
    QTest::newRow("channel refused") << std::make_exception_ptr(ChannelOpenError(4, "sin sesiones"))
                                     << "Error de conexión: Channel open failed (reason 4): sin sesiones";
}

void TestUserMessage::connectionSentence()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, expected);
    QCOMPARE(connectionMessage(failure, "example.org", 2222), expected);
}

void TestUserMessage::unfinishedBatch_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QStringList>("landed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("cancel");

    const auto cancelled = std::make_exception_ptr(UploadCancelled());
    const auto missing = std::make_exception_ptr(LocalFileError("No such file or directory"));
    QTest::newRow("cancelled before anything landed") << cancelled << QStringList() << "Subida cancelada" << true;
    QTest::newRow("cancelled after two files") << cancelled << QStringList{"a.bin", "b_1.bin"}
                                               << "Subida cancelada\nYa están en el servidor: a.bin, b_1.bin" << true;
    QTest::newRow("failed before anything landed") << missing << QStringList()
                                                   << "Error al subir: No such file or directory" << false;
    QTest::newRow("failed after a file")
        << missing << QStringList{"a.bin"} << "Error al subir: No such file or directory\nYa están en el servidor: a.bin"
        << false;
    QTest::newRow("connection lost after the note")
        << std::make_exception_ptr(SftpConnectionException("Se perdió la conexión con el VPS"))
        << QStringList{"nota_101500.txt"} << "Se perdió la conexión con el VPS\nYa están en el servidor: nota_101500.txt"
        << false;
    QTest::newRow("not an exception") << std::make_exception_ptr(42) << QStringList()
                                      << "Error al subir: error desconocido" << false;
}

void TestUserMessage::unfinishedBatch()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(QStringList, landed);
    QTEST(unfinishedBatchMessage(failure, landed), "expected");
    QTEST(isCancel(failure), "cancel");
}

QTEST_GUILESS_MAIN(TestUserMessage)
#include "test_user_message.moc"
