#include "drop/drop_service.h"
#include "drop/local_file.h"
#include "drop/login_keys.h"
#include "messages/user_message.h"

#include <QTest>

// Every caller (the screens, corvane-drop, the service's own connection
// failures) shows failures through userMessage, so its rules are checked once
// here; the suites against real servers check that each failure arrives with
// the data these rows give it.
class TestUserMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void message_data();
    void message();
    void headline_data();
    void headline();
    void cancel();
    void notLandedNames();
};

Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(FailedStep)

namespace {

template <class E>
std::exception_ptr failure(E e)
{
    return std::make_exception_ptr(std::move(e));
}

ConnectionEnd ended(ConnectionEnd::Kind kind)
{
    return {kind, QStringLiteral("technical words")};
}

// The session failed to open on another server than the context's.
template <class E>
SftpConnectionException opening(E cause)
{
    return SftpConnectionException(std::make_exception_ptr(std::move(cause)), OpeningStep::LoggingIn,
                                   "vps.example.net", 22);
}

} // namespace

void TestUserMessage::message_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<FailedStep>("step");
    QTest::addColumn<QStringList>("landed");
    QTest::addColumn<QStringList>("notSent");
    QTest::addColumn<QString>("expected");
    const auto up = FailedStep::Uploading;
    const auto connecting = FailedStep::Connecting;
    const QString day = "Drop/2026-12-16";

    // Opening the session: the four sentences, then where and why.
    QTest::newRow("socket refused")
        << failure(SocketError("Connection refused", SocketError::Refused)) << connecting << QStringList() << QStringList()
        << "No se pudo conectar a example.org:2222 (Connection refused)\n"
           "example.org no acepta conexiones en el puerto 2222";
    QTest::newRow("host not found")
        << failure(SocketError("Host not found", SocketError::HostNotFound)) << connecting << QStringList()
        << QStringList()
        << "No se pudo conectar a example.org:2222 (Host not found)\n"
           "No se encontró ningún servidor con el nombre example.org";
    QTest::newRow("rejected") << failure(AuthenticationRejected("Authentication rejected")) << connecting
                              << QStringList() << QStringList() << "Usuario o contraseña incorrectos";
    AuthenticationRejected keysRefused("Authentication rejected");
    keysRefused.refusedKeys = {{"ssh-ed25519", "SHA256:archivo", false},
                               {"ssh-rsa", "SHA256:a", true},
                               {"ecdsa-sha2-nistp256", "SHA256:b", true}};
    keysRefused.passwordRefused = true;
    QTest::newRow("rejected, what was tried") << failure(keysRefused) << connecting << QStringList() << QStringList()
                                             << "Usuario o contraseña incorrectos\nEl servidor no aceptó nada de lo "
                                                "que se probó: la clave ssh-ed25519 SHA256:archivo, 2 claves del "
                                                "agente SSH y la contraseña";
    AuthenticationRejected oneAgentKey("Authentication rejected");
    oneAgentKey.refusedKeys = {{"ssh-ed25519", "SHA256:a", true}};
    QTest::newRow("rejected, one agent key") << failure(oneAgentKey) << connecting << QStringList() << QStringList()
                                            << "Usuario o contraseña incorrectos\nEl servidor no aceptó nada de lo "
                                               "que se probó: 1 clave del agente SSH";
    const QString key = "/home/ana/.ssh/id_ed25519";
    QTest::newRow("key file, wrong passphrase")
        << failure(KeyFileUnusable(KeyFileUnusable::KeyFile, key, ssh::KeyFileError::WrongPassphrase)) << connecting
        << QStringList() << QStringList()
        << "No se pudo usar la clave id_ed25519\nLa frase de contraseña de /home/ana/.ssh/id_ed25519 no es correcta";
    QTest::newRow("PuTTY key file, wrong passphrase or damaged")
        << failure(KeyFileUnusable(KeyFileUnusable::KeyFile, "/home/ana/clave.ppk",
                                   ssh::KeyFileError::WrongPassphraseOrDamaged))
        << connecting << QStringList() << QStringList()
        << "No se pudo usar la clave clave.ppk\nLa frase de contraseña de /home/ana/clave.ppk no es la correcta o el "
           "archivo está dañado";
    QTest::newRow("key file, unsupported type")
        << failure(KeyFileUnusable(KeyFileUnusable::KeyFile, key, ssh::KeyFileError::UnsupportedKey, "ssh-dss"))
        << connecting << QStringList() << QStringList()
        << "No se pudo usar la clave id_ed25519\n/home/ana/.ssh/id_ed25519 es de un tipo de clave que no se puede "
           "usar (ssh-dss)";
    QTest::newRow("agent not answering")
        << failure(AgentUnusable(ssh::AgentError(ssh::AgentError::CannotConnect, "Connection refused"))) << connecting
        << QStringList() << QStringList()
        << "No se pudo usar el agente SSH\nNo responde el agente SSH (Connection refused)";
    QTest::newRow("agent without keys") << failure(AgentUnusable(std::nullopt)) << connecting << QStringList()
                                        << QStringList()
                                        << "No se pudo usar el agente SSH\nEl agente SSH no tiene ninguna clave; "
                                           "agregale una (ssh-add) o elegí un archivo de clave";
    QTest::newRow("not ssh") << failure(AuthenticationAborted(ended(ConnectionEnd::NotSsh))) << connecting
                             << QStringList() << QStringList()
                             << "No se pudo autenticar con el VPS\nexample.org:2222 no respondió como un servidor SSH";
    QTest::newRow("handshake stalled")
        << failure(AuthenticationAborted(ended(ConnectionEnd::HandshakeTimedOut))) << connecting << QStringList()
        << QStringList()
        << "No se pudo autenticar con el VPS\n"
           "example.org:2222 aceptó la conexión pero no completó el saludo SSH a tiempo";
    QTest::newRow("closed before login")
        << failure(AuthenticationAborted(ended(ConnectionEnd::ClosedByServer))) << connecting << QStringList()
        << QStringList()
        << "No se pudo autenticar con el VPS\nexample.org:2222 cerró la conexión antes de iniciar la sesión";
    QTest::newRow("password change")
        << failure(AuthenticationAborted(ended(ConnectionEnd::PasswordChangeAsked))) << connecting << QStringList()
        << QStringList()
        << "No se pudo autenticar con el VPS\nexample.org:2222 pide cambiar la contraseña antes de entrar; "
           "cambiala por otro medio y guardá la nueva";
    QTest::newRow("host key changed")
        << failure(HostKeyRefused("ssh-ed25519", "SHA256:viejo", "ssh-rsa", "SHA256:nuevo")) << connecting
        << QStringList() << QStringList()
        << "No se pudo autenticar con el VPS\nLa clave del servidor cambió: la recordada es SHA256:viejo "
           "(ssh-ed25519) y la que presentó es SHA256:nuevo (ssh-rsa)";
    QTest::newRow("store") << failure(SecureStoreError(SecureStoreError::Unavailable, "locked")) << connecting
                           << QStringList() << QStringList()
                           << "Error de conexión: no se pudo usar el llavero del escritorio\nEl llavero respondió: locked";
    QTest::newRow("channel refused")
        << failure(ChannelOpenError(4, "sin sesiones")) << connecting << QStringList() << QStringList()
        << "Error de conexión: el servidor no abrió el canal (motivo 4): sin sesiones\n"
           "example.org:2222 no abrió una sesión para SFTP";
    QTest::newRow("closed before the channel")
        << failure(ClosedBeforeChannel(ended(ConnectionEnd::ClosedByServer))) << connecting << QStringList()
        << QStringList()
        << "Error de conexión: se cortó la conexión mientras se esperaba el canal\n"
           "Se cortó la conexión con example.org:2222: la cerró el servidor";

    // A session that failed to open is told with its connection's sentence,
    // of the server it tried, whatever was being done.
    const auto refused = failure(opening(AuthenticationRejected("Authentication rejected")));
    QTest::newRow("connection sentence while uploading")
        << refused << up << QStringList() << QStringList{"a.txt"} << "Usuario o contraseña incorrectos";
    QTest::newRow("connection sentence while listing") << refused << FailedStep::Listing << QStringList()
                                                      << QStringList() << "Usuario o contraseña incorrectos";
    QTest::newRow("connection sentence of the server tried")
        << failure(opening(SocketError("Connection refused", SocketError::Refused))) << up << QStringList{"a.txt"}
        << QStringList{"b.txt"}
        << "No se pudo conectar a vps.example.net:22 (Connection refused)\n"
           "vps.example.net no acepta conexiones en el puerto 22\n"
           "Ya están en el servidor: a.txt\nNo se subieron: b.txt";
    QTest::newRow("opening closed meanwhile") << failure(opening(NoSessionError())) << up << QStringList()
                                              << QStringList() << "Error de conexión: se cortó la conexión";

    // Where one line stands for it, it says which of the login's ends it met.
    const auto keyChanged = failure(opening(HostKeyRefused("ssh-ed25519", "SHA256:viejo", "ssh-rsa", "SHA256:nuevo")));
    QTest::newRow("key changed") << keyChanged << up << QStringList() << QStringList()
                                 << "No se pudo autenticar con el VPS\nLa clave del servidor cambió: la recordada es "
                                    "SHA256:viejo (ssh-ed25519) y la que presentó es SHA256:nuevo (ssh-rsa)";

    // A batch.
    QTest::newRow("connection lost")
        << failure(ConnectionClosed({ConnectionEnd::NetworkFailed, "Connection reset by peer"})) << up
        << QStringList{"a.txt"} << QStringList{"b.bin", "la nota"}
        << "Error al subir: se cortó la conexión\nSe cortó la conexión con example.org:2222 (Connection reset by peer)\n"
           "Ya están en el servidor: a.txt\nNo se subieron: b.bin, la nota";
    QTest::newRow("server stalled")
        << failure(ConnectionClosed(ended(ConnectionEnd::StoppedAnswering))) << up << QStringList() << QStringList()
        << "Error al subir: el servidor dejó de responder\nexample.org:2222 dejó de responder y se cortó la conexión";
    QTest::newRow("missing file")
        << failure(LocalFileError(LocalFileError::Missing, "/home/ana/foto.jpg", "No such file or directory")) << up
        << QStringList() << QStringList()
        << "Error al subir: no existe el archivo foto.jpg\nNo existe el archivo /home/ana/foto.jpg";
    QTest::newRow("unreadable file")
        << failure(LocalFileError(LocalFileError::NoPermission, "/home/ana/foto.jpg", "Permission denied")) << up
        << QStringList() << QStringList()
        << "Error al subir: no hay permiso para leer foto.jpg\nNo hay permiso para leer /home/ana/foto.jpg";
    QTest::newRow("file held open by another program")
        << failure(LocalFileError(LocalFileError::HeldOpen, "C:/Users/ana/informe.docx", "sharing violation")) << up
        << QStringList() << QStringList()
        << "Error al subir: otro programa tiene abierto informe.docx\nOtro programa tiene abierto C:/Users/ana/informe.docx";
    QTest::newRow("file changed")
        << failure(LocalFileError(LocalFileError::Changed, "/home/ana/log.txt")) << up << QStringList() << QStringList()
        << "Error al subir: log.txt cambió mientras se leía; no se subió\n/home/ana/log.txt cambió mientras se subía";
    QTest::newRow("file rewritten while sent")
        << failure(LocalFileError(LocalFileError::ChangedWhileSent, "/home/ana/log.txt")) << up << QStringList()
        << QStringList()
        << "Error al subir: log.txt cambió mientras se subía; no se subió\n"
           "Se modificó /home/ana/log.txt mientras se enviaba; volvé a subirlo cuando no cambie más";
    QTest::newRow("server stored nothing under the name")
        << failure(RemoteFileNotStored(day + "/a.txt", day + "/.a.txt.0a1b2c.part", 20000, std::nullopt, true)) << up
        << QStringList() << QStringList()
        << "Error al subir: el servidor no guardó a.txt\nEl servidor example.org:2222 dijo haber guardado " + day
               + "/a.txt, pero no está; el archivo temporal " + day + "/.a.txt.0a1b2c.part quedó en el servidor";
    QTest::newRow("server stored other bytes, nothing left")
        << failure(RemoteFileNotStored(day + "/a.txt", day + "/.a.txt.0a1b2c.part", 20000, 0, false)) << up
        << QStringList() << QStringList()
        << "Error al subir: el servidor no guardó a.txt\nEl servidor example.org:2222 dijo haber guardado " + day
               + "/a.txt, pero tiene 0 bytes y se enviaron 20000";
    QTest::newRow("broken link")
        << failure(LocalFileError(LocalFileError::Refused, "/home/ana/enlace", {}, LocalFileKind::BrokenLink)) << up
        << QStringList() << QStringList()
        << "Error al subir: enlace es un enlace simbólico que no lleva a ningún archivo\n"
           "/home/ana/enlace es un enlace simbólico que no lleva a ningún archivo";
    QTest::newRow("sftp status without a path") << failure(SftpStatusError(4, "Failure")) << up << QStringList()
                                                << QStringList() << "Error al subir: Error SFTP: Failure(code 4)";
    QTest::newRow("no such folder")
        << failure(SftpStatusError(2, "No such file", day + "/a.txt")) << up << QStringList() << QStringList()
        << "Error al subir: Error SFTP: No such file(code 2)\nNo existe la carpeta " + day + " en el servidor";
    QTest::newRow("no permission")
        << failure(SftpStatusError(3, "Permission denied", day + "/a.txt")) << up << QStringList() << QStringList()
        << "Error al subir: Error SFTP: Permission denied(code 3)\nNo hay permiso para escribir en la carpeta " + day;
    QTest::newRow("failure, perhaps a full disk")
        << failure(SftpStatusError(4, "Failure", day + "/a.txt")) << up << QStringList() << QStringList()
        << "Error al subir: Error SFTP: Failure(code 4)\nEl servidor no pudo guardar " + day
               + "/a.txt; puede que su disco esté lleno";
    QTest::newRow("disk full")
        << failure(RemoteDiskFull(4, "Failure", day + "/big.bin")) << up << QStringList() << QStringList()
        << "Error al subir: Error SFTP: Failure(code 4)\nEl disco del servidor está lleno: no hubo lugar para " + day
               + "/big.bin";
    QTest::newRow("folder not made")
        << failure(RemoteFolderError(2, "No such file", "a/b/2026-12-16")) << up << QStringList() << QStringList()
        << "Error al subir: Error SFTP: No such file(code 2)\n"
           "No se pudo crear la carpeta a/b/2026-12-16 en el servidor: falta la carpeta que la contiene";
    QTest::newRow("folder is a file")
        << failure(RemoteFolderError(4, "Failure", "Drop", RemoteFolderError::NotAFolder)) << up << QStringList() << QStringList()
        << "Error al subir: Error SFTP: Failure(code 4)\n"
           "No se pudo crear la carpeta Drop en el servidor: existe, pero es un archivo, no una carpeta";
    QTest::newRow("folder is a link elsewhere")
        << failure(RemoteFolderError(4, "Failure", day, RemoteFolderError::LinkNotToAFolder)) << up << QStringList()
        << QStringList()
        << "Error al subir: Error SFTP: Failure(code 4)\nNo se pudo crear la carpeta " + day
               + " en el servidor: existe, pero es un enlace simbólico que no lleva a una carpeta";
    QTest::newRow("sftp protocol") << failure(SftpProtocolError("Unexpected reply")) << up << QStringList()
                                   << QStringList()
                                   << "Error al subir: Error de protocolo SFTP: Unexpected reply\n"
                                      "example.org:2222 respondió algo que el protocolo SFTP no permite";
    QTest::newRow("nothing to upload") << failure(NothingToUpload()) << up << QStringList() << QStringList()
                                       << "Elegí un archivo o escribí una nota";
    QTest::newRow("cancelled") << failure(UploadCancelled()) << up << QStringList{"a.bin"}
                               << QStringList{"b.bin", "c.bin"}
                               << "Subida cancelada\nYa están en el servidor: a.bin\nNo se subieron: b.bin, c.bin";
    QTest::newRow("standard exception") << failure(std::runtime_error("bad_alloc")) << up << QStringList()
                                        << QStringList() << "Error al subir: error inesperado (bad_alloc)";
    QTest::newRow("not an exception") << std::make_exception_ptr(42) << up << QStringList() << QStringList()
                                      << "Error al subir: error desconocido";

    // Listing, picking, the host key, the profile.
    QTest::newRow("listing stalled")
        << failure(ConnectionClosed(ended(ConnectionEnd::StoppedAnswering))) << FailedStep::Listing << QStringList()
        << QStringList()
        << "No se pudo leer la lista: el servidor dejó de responder\n"
           "example.org:2222 dejó de responder y se cortó la conexión";
    QTest::newRow("picked a folder")
        << failure(LocalFileError(LocalFileError::Refused, "/home/ana/fotos", {}, LocalFileKind::Folder))
        << FailedStep::Picking << QStringList() << QStringList() << "No se puede subir una carpeta: fotos";
    QTest::newRow("picked a pipe")
        << failure(LocalFileError(LocalFileError::Refused, "/tmp/fifo", {}, LocalFileKind::Pipe)) << FailedStep::Picking
        << QStringList() << QStringList()
        << "No se puede subir fifo: no es un archivo común (es una tubería con nombre)";
    QTest::newRow("key not remembered")
        << failure(SecureStoreError(SecureStoreError::Unavailable)) << FailedStep::TrustingHostKey << QStringList()
        << QStringList() << "No se pudo recordar la clave nueva: no se pudo usar el llavero del escritorio";
    QTest::newRow("profile unreadable")
        << failure(SecureStoreError(SecureStoreError::DecryptFailed)) << FailedStep::LoadingProfile << QStringList()
        << QStringList() << "No se pudo leer el perfil guardado: no se pudo descifrar el almacén";
    // A keyring that never answered: what to do, never the backend's English.
    const QString dbusText = "The name org.freedesktop.secrets was not provided by any .service files";
    QTest::newRow("profile behind a refused unlock")
        << failure(SecureStoreError(SecureStoreError::Refused, "dismissed")) << FailedStep::LoadingProfile
        << QStringList() << QStringList()
        << "No se pudo leer el perfil guardado: no se desbloqueó el llavero del escritorio\n"
           "Se canceló el pedido para desbloquearlo. Nada de lo guardado se borró: tocá «Reintentar» y desbloquealo";
    QTest::newRow("profile in a keyring that stays locked")
        << failure(SecureStoreError(SecureStoreError::Locked)) << FailedStep::LoadingProfile << QStringList()
        << QStringList()
        << "No se pudo leer el perfil guardado: el llavero del escritorio está bloqueado\n"
           "Nada de lo guardado se borró: no se pudo pedir que lo desbloquees; desbloquealo y tocá «Reintentar»";
    QTest::newRow("profile without a keyring service")
        << failure(SecureStoreError(SecureStoreError::NoService, dbusText)) << FailedStep::LoadingProfile
        << QStringList() << QStringList()
        << "No se pudo leer el perfil guardado: el escritorio no tiene un servicio de llavero\n"
           "Instalá e iniciá gnome-keyring o KeePassXC con su servicio de secretos y tocá «Reintentar»";
    QTest::newRow("profile not saved, unlock refused")
        << failure(ProfileNotSaved(SecureStoreError(SecureStoreError::Refused,
                                                    "Cannot create an item in a locked collection"),
                                   ProfileNotSaved::Untouched))
        << FailedStep::SavingProfile << QStringList() << QStringList()
        << "No se desbloqueó el llavero del escritorio. No se guardó el perfil nuevo.\n"
           "Se canceló el pedido para desbloquearlo. Guardá de nuevo y desbloquealo";
    QTest::newRow("key not remembered, no keyring service")
        << failure(SecureStoreError(SecureStoreError::NoService, dbusText)) << FailedStep::TrustingHostKey
        << QStringList() << QStringList()
        << "No se pudo recordar la clave nueva: el escritorio no tiene un servicio de llavero\n"
           "Instalá e iniciá gnome-keyring o KeePassXC con su servicio de secretos y probá de nuevo";
    const SecureStoreError locked(SecureStoreError::Unavailable, "locked");
    QTest::newRow("profile not saved, previous kept")
        << failure(ProfileNotSaved(locked, ProfileNotSaved::Previous)) << FailedStep::SavingProfile << QStringList()
        << QStringList()
        << "No se pudo usar el llavero del escritorio. No se guardó el perfil nuevo; quedó el anterior.\n"
           "El llavero respondió: locked";
    QTest::newRow("profile not saved, none left")
        << failure(ProfileNotSaved(SecureStoreError(SecureStoreError::Damaged), ProfileNotSaved::Nothing))
        << FailedStep::SavingProfile << QStringList() << QStringList()
        << "El almacén está dañado. No se guardó el perfil nuevo; no queda ninguno guardado.";
    QTest::newRow("profile not saved, previous not put back")
        << failure(ProfileNotSaved(SecureStoreError(SecureStoreError::Damaged), ProfileNotSaved::NotPutBack))
        << FailedStep::SavingProfile << QStringList() << QStringList()
        << "El almacén está dañado. No se guardó el perfil nuevo ni se pudo volver al anterior: volvé a guardarlo.";
    QTest::newRow("profile not saved, mixed")
        << failure(ProfileNotSaved(SecureStoreError(SecureStoreError::FileFailed), ProfileNotSaved::Mixed))
        << FailedStep::SavingProfile << QStringList() << QStringList()
        << "No se pudo leer ni escribir el archivo del almacén. No se guardó el perfil nuevo y el guardado quedó "
           "mezclado: volvé a guardarlo.";
}

void TestUserMessage::message()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(FailedStep, step);
    QFETCH(QStringList, landed);
    QFETCH(QStringList, notSent);
    QFETCH(QString, expected);
    FailureContext context(step, "example.org", 2222);
    context.landed = landed;
    context.notSent = notSent;
    QCOMPARE(userMessage(failure, context), expected);
}

void TestUserMessage::headline_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("expected");
    QTest::newRow("key changed")
        << failure(opening(HostKeyRefused("ssh-ed25519", "SHA256:viejo", "ssh-rsa", "SHA256:nuevo")))
        << "La clave del servidor vps.example.net:22 cambió";
    QTest::newRow("closed before the login")
        << failure(opening(AuthenticationAborted(ended(ConnectionEnd::ClosedByServer))))
        << "vps.example.net:22 cerró la conexión antes de iniciar la sesión";
    QTest::newRow("not ssh") << failure(opening(AuthenticationAborted(ended(ConnectionEnd::NotSsh))))
                             << "vps.example.net:22 no respondió como un servidor SSH";
    // Otherwise the first line.
    QTest::newRow("closed here") << failure(opening(AuthenticationAborted(ended(ConnectionEnd::ClosedHere))))
                                 << "No se pudo autenticar con el VPS";
    QTest::newRow("refused") << failure(opening(SocketError("Connection refused", SocketError::Refused)))
                             << "No se pudo conectar a vps.example.net:22 (Connection refused)";
    QTest::newRow("listing cut") << failure(ConnectionClosed(ended(ConnectionEnd::ClosedByServer)))
                                 << "No se pudo leer la lista: se cortó la conexión";
}

void TestUserMessage::headline()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, expected);
    QCOMPARE(userHeadline(failure, {FailedStep::Listing, "example.org", 2222}), expected);
}

void TestUserMessage::cancel()
{
    QVERIFY(isCancel(std::make_exception_ptr(UploadCancelled())));
    QVERIFY(!isCancel(std::make_exception_ptr(ConnectionClosed({}))));
    QVERIFY(!isCancel(std::make_exception_ptr(42)));
    QVERIFY(!isCancel(nullptr));
}

void TestUserMessage::notLandedNames()
{
    const QStringList paths{"/a/uno.bin", "/b/dos.bin", "/a/tres.bin"};
    QCOMPARE(notLanded(paths, "nota", {0}), (QStringList{"dos.bin", "tres.bin", "la nota"}));
    QCOMPARE(notLanded(paths, "nota", {0, 1, 2, 3}), QStringList());
    // A blank note is never sent, so it is never missing.
    QCOMPARE(notLanded(paths, " \t ", {1}), (QStringList{"uno.bin", "tres.bin"}));
    QCOMPARE(notLanded({}, "nota", {}), QStringList{"la nota"});
}

QTEST_GUILESS_MAIN(TestUserMessage)
#include "test_user_message.moc"
