#include "messages/user_message.h"

#include "drop/drop_service.h"
#include "drop/local_file.h"
#include "drop/login_keys.h"
#include "base/text.h"
#include "sftp/sftp_client.h"
#include "store/remembered_host_key.h"

#include <optional>

namespace {

QString parentFolder(const QString &path)
{
    const qsizetype cut = path.lastIndexOf(u'/');
    return cut > 0 ? path.left(cut) : path;
}

QString server(const FailureContext &c)
{
    if (c.host.isEmpty())
        return QStringLiteral("el servidor");
    return QStringLiteral("%1:%2").arg(c.host).arg(c.port);
}

QString capitalized(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

// Why a file of that kind is not uploaded, to follow its name.
QString kindText(LocalFileKind kind)
{
    switch (kind) {
    case LocalFileKind::Folder:
        return QStringLiteral("es una carpeta");
    case LocalFileKind::Pipe:
        return QStringLiteral("no es un archivo común (es una tubería con nombre)");
    case LocalFileKind::Socket:
        return QStringLiteral("no es un archivo común (es un socket)");
    case LocalFileKind::Device:
        return QStringLiteral("no es un archivo común (es un dispositivo)");
    case LocalFileKind::BrokenLink:
        return QStringLiteral("es un enlace simbólico que no lleva a ningún archivo");
    default:
        return QStringLiteral("no es un archivo común");
    }
}

// What is wrong with a local file, named as `name`: its bare name after
// "Error al subir: ", its path in the line under it.
QString localFileText(const LocalFileError &e, const QString &name)
{
    switch (e.problem) {
    case LocalFileError::Refused:
        return name + u' ' + kindText(e.kind);
    case LocalFileError::Missing:
        return QStringLiteral("no existe el archivo ") + name;
    case LocalFileError::NoPermission:
        return QStringLiteral("no hay permiso para leer ") + name;
    case LocalFileError::HeldOpen:
        return QStringLiteral("otro programa tiene abierto ") + name;
    case LocalFileError::Changed:
        return name + QStringLiteral(" cambió mientras se leía; no se subió");
    case LocalFileError::ChangedWhileSent:
        return name + QStringLiteral(" cambió mientras se subía; no se subió");
    case LocalFileError::NoPath:
        return QStringLiteral("falta el nombre de un archivo (una ruta vacía)");
    case LocalFileError::Unreadable:
        break;
    }
    return QStringLiteral("no se pudo leer ") + name;
}

// The line under it: the file by its path, and where the short text leaves
// something out, what to do.
QString localFileDetail(const LocalFileError &e)
{
    switch (e.problem) {
    case LocalFileError::Unreadable:
        return capitalized(localFileText(e, e.path)) + QStringLiteral(" (%1)").arg(e.systemText);
    case LocalFileError::Changed:
        return QStringLiteral("%1 cambió mientras se subía").arg(e.path);
    case LocalFileError::ChangedWhileSent:
        return QStringLiteral("Se modificó %1 mientras se enviaba; volvé a subirlo cuando no cambie más").arg(e.path);
    case LocalFileError::NoPath:
        return {};
    case LocalFileError::Refused:
    case LocalFileError::Missing:
    case LocalFileError::NoPermission:
    case LocalFileError::HeldOpen:
        break;
    }
    return capitalized(localFileText(e, e.path));
}

QString storeText(const SecureStoreError &e)
{
    switch (e.kind) {
    case SecureStoreError::EncryptFailed:
        return QStringLiteral("no se pudo cifrar el almacén");
    case SecureStoreError::DecryptFailed:
        return QStringLiteral("no se pudo descifrar el almacén");
    case SecureStoreError::Damaged:
        return QStringLiteral("el almacén está dañado");
    case SecureStoreError::FileFailed:
        return QStringLiteral("no se pudo leer ni escribir el archivo del almacén");
    case SecureStoreError::Locked:
        return QStringLiteral("el llavero del escritorio está bloqueado");
    case SecureStoreError::Refused:
        return QStringLiteral("no se desbloqueó el llavero del escritorio");
    case SecureStoreError::NoService:
        return QStringLiteral("el escritorio no tiene un servicio de llavero");
    case SecureStoreError::Unavailable:
        break;
    }
    return QStringLiteral("no se pudo usar el llavero del escritorio");
}

// What to do about a store that never answered, said for the step; the
// backend's own words otherwise (in its language: they are all there is).
QString storeDetail(const SecureStoreError &e, const FailureContext &c)
{
    const FailedStep step = c.step;
    QString again = QStringLiteral("probá de nuevo");
    if (c.fromCommandLine)
        again = QStringLiteral("volvé a ejecutarlo");
    else if (step == FailedStep::LoadingProfile)
        again = QStringLiteral("tocá «Reintentar»");
    else if (step == FailedStep::SavingProfile)
        again = QStringLiteral("guardá de nuevo");
    // Reading at start, the profile may seem gone: it is not.
    const QString kept = step == FailedStep::LoadingProfile ? QStringLiteral("Nada de lo guardado se borró: ") : QString();
    switch (e.kind) {
    case SecureStoreError::Locked:
        return capitalized(kept + QStringLiteral("no se pudo pedir que lo desbloquees; desbloquealo y %1").arg(again));
    case SecureStoreError::Refused:
        return QStringLiteral("Se canceló el pedido para desbloquearlo. ")
            + capitalized(kept + QStringLiteral("%1 y desbloquealo").arg(again));
    case SecureStoreError::NoService:
        return QStringLiteral("Instalá e iniciá gnome-keyring o KeePassXC con su servicio de secretos y %1").arg(again);
    default:
        break;
    }
    if (e.backendText.isEmpty())
        return {};
    // A store kept in a file names it in its own words.
    if (e.kind == SecureStoreError::FileFailed || e.kind == SecureStoreError::Damaged)
        return capitalized(e.backendText);
    return QStringLiteral("El llavero respondió: %1").arg(e.backendText);
}

QString brokeSsh(const QString &where)
{
    return QStringLiteral("%1 no siguió el protocolo SSH y se cortó la conexión").arg(where);
}

QString passphraseNotGiven(const QString &path)
{
    return QStringLiteral("%1 está protegida con una frase de contraseña y no se dio ninguna").arg(path);
}

// How a connection ended, said of the server.
QString endText(const ConnectionEnd &end, const FailureContext &c, bool beforeLogin)
{
    const QString where = server(c);
    switch (end.kind) {
    case ConnectionEnd::ClosedHere:
        return {};
    case ConnectionEnd::ClosedByServer:
        return beforeLogin ? QStringLiteral("%1 cerró la conexión antes de iniciar la sesión").arg(where)
                           : QStringLiteral("Se cortó la conexión con %1: la cerró el servidor").arg(where);
    case ConnectionEnd::NetworkFailed:
        return QStringLiteral("Se cortó la conexión con %1 (%2)").arg(where, end.detail);
    case ConnectionEnd::StoppedAnswering:
        return QStringLiteral("%1 dejó de responder y se cortó la conexión").arg(where);
    case ConnectionEnd::HandshakeTimedOut:
        return QStringLiteral("%1 aceptó la conexión pero no completó el saludo SSH a tiempo").arg(where);
    case ConnectionEnd::NotSsh:
        return QStringLiteral("%1 no respondió como un servidor SSH").arg(where);
    case ConnectionEnd::ProtocolBroken:
        return brokeSsh(where);
    case ConnectionEnd::DisconnectedByServer:
        return QStringLiteral("%1 cortó la conexión").arg(where);
    case ConnectionEnd::HostKeyRefused:
        return QStringLiteral("%1 presentó otra clave que la esperada").arg(where);
    case ConnectionEnd::PasswordChangeAsked:
        return QStringLiteral("%1 pide cambiar la contraseña antes de entrar; cambiala por otro medio y guardá la nueva")
            .arg(where);
    }
    return {};
}

QString socketText(const SocketError &e, const FailureContext &c)
{
    switch (e.kind) {
    case SocketError::Refused:
        return QStringLiteral("%1 no acepta conexiones en el puerto %2").arg(c.host).arg(c.port);
    case SocketError::HostNotFound:
        return QStringLiteral("No se encontró ningún servidor con el nombre %1").arg(c.host);
    case SocketError::TimedOut:
        return QStringLiteral("%1 no respondió a tiempo").arg(c.host);
    case SocketError::Unreachable:
        return QStringLiteral("No hay camino de red hasta %1").arg(c.host);
    case SocketError::InvalidPort:
        return QStringLiteral("El puerto %1 no es válido").arg(c.port);
    case SocketError::Other:
        break;
    }
    return {};
}

// What a refused login tried, where keys were among it.
QString triedText(const AuthenticationRejected &e)
{
    if (e.refusedKeys.isEmpty())
        return {};
    QStringList tried;
    qsizetype fromAgent = 0;
    for (const RefusedLoginKey &key : e.refusedKeys) {
        if (key.fromAgent)
            ++fromAgent;
        else
            tried << QStringLiteral("la clave %1 %2").arg(key.type, key.fingerprint);
    }
    if (fromAgent == 1)
        tried << QStringLiteral("1 clave del agente SSH");
    else if (fromAgent > 1)
        tried << QStringLiteral("%1 claves del agente SSH").arg(fromAgent);
    if (e.passwordRefused)
        tried << QStringLiteral("la contraseña");
    QString list = tried.first();
    for (qsizetype i = 1; i < tried.size(); ++i)
        list += (i + 1 == tried.size() ? QStringLiteral(" y ") : QStringLiteral(", ")) + tried[i];
    return QStringLiteral("El servidor no aceptó nada de lo que se probó: %1").arg(list);
}

QString keyFileText(const KeyFileUnusable &e)
{
    const QString detail = e.detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(e.detail);
    switch (e.problem) {
    case KeyFileUnusable::Missing:
        return QStringLiteral("No existe el archivo de clave %1").arg(e.path);
    case KeyFileUnusable::Unreadable:
        return QStringLiteral("No se pudo leer %1%2").arg(e.path, detail);
    case KeyFileUnusable::NotGiven:
        return passphraseNotGiven(e.path);
    case KeyFileUnusable::KeyFile:
        break;
    }
    switch (e.keyFileKind) {
    case ssh::KeyFileError::NotAKeyFile:
        return QStringLiteral("%1 no es una clave privada SSH").arg(e.path);
    case ssh::KeyFileError::PublicKeyOnly:
        return QStringLiteral("%1 es la mitad pública de una clave; elegí el archivo privado (el mismo nombre sin .pub)")
            .arg(e.path);
    case ssh::KeyFileError::UnsupportedKey:
        return QStringLiteral("%1 es de un tipo de clave que no se puede usar%2").arg(e.path, detail);
    case ssh::KeyFileError::UnsupportedCipher:
    case ssh::KeyFileError::UnsupportedKdf:
        return QStringLiteral("%1 está cifrada de una forma que no se puede leer%2").arg(e.path, detail);
    case ssh::KeyFileError::PassphraseNeeded:
        return passphraseNotGiven(e.path);
    case ssh::KeyFileError::WrongPassphrase:
        return QStringLiteral("La frase de contraseña de %1 no es correcta").arg(e.path);
    case ssh::KeyFileError::WrongPassphraseOrDamaged:
        return QStringLiteral("La frase de contraseña de %1 no es la correcta o el archivo está dañado").arg(e.path);
    case ssh::KeyFileError::TooOpen:
        return QStringLiteral("Otros usuarios pueden leer %1; quitales el permiso (chmod 600 %1) y probá de nuevo")
            .arg(e.path);
    case ssh::KeyFileError::Corrupt:
        return QStringLiteral("%1 está dañada%2").arg(e.path, detail);
    }
    return {};
}

QString agentText(const AgentUnusable &e)
{
    if (!e.error)
        return QStringLiteral("El agente SSH no tiene ninguna clave; agregale una (ssh-add) o elegí un archivo de clave");
    switch (e.error->kind) {
    case ssh::AgentError::NotConfigured:
        return QStringLiteral("No hay ningún agente SSH en esta sesión del escritorio");
    case ssh::AgentError::CannotConnect:
        return QStringLiteral("No responde el agente SSH (%1)").arg(e.error->detail);
    case ssh::AgentError::TimedOut:
        return QStringLiteral("El agente SSH no respondió a tiempo");
    case ssh::AgentError::Refused:
        return QStringLiteral("El agente SSH se negó a dar sus claves");
    case ssh::AgentError::BrokenReply:
    case ssh::AgentError::Closed:
        break;
    }
    return QStringLiteral("El agente SSH respondió algo inesperado (%1)").arg(e.error->detail);
}

QString sftpBrief(const SftpStatusError &e)
{
    return QStringLiteral("Error SFTP: %1(code %2)").arg(e.serverMessage).arg(e.code);
}

QString remoteFolderText(const RemoteFolderError &e)
{
    const QString folder = QStringLiteral("No se pudo crear la carpeta %1 en el servidor: ").arg(e.path);
    if (e.reason == RemoteFolderError::NotAFolder)
        return folder + QStringLiteral("existe, pero es un archivo, no una carpeta");
    if (e.reason == RemoteFolderError::LinkNotToAFolder)
        return folder + QStringLiteral("existe, pero es un enlace simbólico que no lleva a una carpeta");
    switch (e.code) {
    case sftp::NoSuchFile:
        return folder + QStringLiteral("falta la carpeta que la contiene");
    case sftp::PermissionDenied:
        return folder + QStringLiteral("no hay permiso para crearla ahí");
    default:
        return folder + QStringLiteral("el servidor respondió «%1»").arg(e.serverMessage);
    }
}

QString remoteFileText(const SftpStatusError &e)
{
    if (e.path.isEmpty())
        return {};
    switch (e.code) {
    case sftp::NoSuchFile:
        return QStringLiteral("No existe la carpeta %1 en el servidor").arg(parentFolder(e.path));
    case sftp::PermissionDenied:
        return QStringLiteral("No hay permiso para escribir en la carpeta %1").arg(parentFolder(e.path));
    case sftp::Failure:
        return QStringLiteral("El servidor no pudo guardar %1; puede que su disco esté lleno").arg(e.path);
    default:
        return QStringLiteral("Al guardar %1").arg(e.path);
    }
}

QString notStoredText(const RemoteFileNotStored &e, const FailureContext &c)
{
    const QString found = e.foundSize ? QStringLiteral("tiene %1 bytes y se enviaron %2").arg(*e.foundSize).arg(e.sentSize)
                                      : QStringLiteral("no está");
    const QString who = c.host.isEmpty() ? QStringLiteral("El servidor") : QStringLiteral("El servidor ") + server(c);
    QString text = QStringLiteral("%1 dijo haber guardado %2, pero %3").arg(who, e.path, found);
    if (e.temporaryLeft)
        text += QStringLiteral("; el archivo temporal %1 quedó en el servidor").arg(e.temporaryPath);
    return text;
}

// A failure read once: its short text (after "Error al subir: " and the
// like), the line under it (what and where, in plain words), and what the
// steps that say more of some failures need.
struct Reading {
    QString brief;
    QString detail;
    // The first line when the session failed to open; "Error de conexión: "
    // and the short text where it is not set.
    QString connection;
    // The one line for a session that did not open, where `connection`
    // only says the login failed: which end it met (a changed key, a server
    // that closed before the login).
    QString headline;
    // The first line when the pick refused the file.
    QString picking;
    std::optional<ProfileNotSaved::Left> profileLeft;
    // Said of a session that failed to open (SftpConnectionException).
    bool opening = false;
    bool cancel = false;
    bool nothingToUpload = false;
};

// The one dispatch on a failure's type.
Reading read(const std::exception_ptr &failure, const FailureContext &c)
{
    const bool connecting = c.step == FailedStep::Connecting;
    Reading r;
    try {
        if (failure)
            std::rethrow_exception(failure);
        // No failure at all: nothing is known of it.
        r.brief = QStringLiteral("error desconocido");
    } catch (const SftpConnectionException &e) {
        // Said of the server it tried, as the session's opening meets it.
        r = read(e.cause, {FailedStep::Connecting, e.host, e.port});
        r.opening = true;
    } catch (const AuthenticationAborted &e) {
        r.brief = QStringLiteral("no se pudo autenticar");
        r.connection = QStringLiteral("No se pudo autenticar con el VPS");
        if (const auto *key = dynamic_cast<const HostKeyRefused *>(&e)) {
            const RememberedHostKey expected{key->expectedAlgorithm, key->expectedFingerprint};
            const RememberedHostKey presented{key->presentedAlgorithm, key->presentedFingerprint};
            r.detail = QStringLiteral("La clave del servidor cambió: la recordada es %1 y la que presentó es %2")
                           .arg(expected.shown(), presented.shown());
            r.headline = QStringLiteral("La clave del servidor %1 cambió").arg(server(c));
        } else {
            r.detail = endText(e.end, c, true);
            r.headline = r.detail;
        }
    } catch (const AuthenticationRejected &e) {
        r.brief = QStringLiteral("usuario o contraseña incorrectos");
        r.connection = capitalized(r.brief);
        r.detail = triedText(e);
    } catch (const KeyFileUnusable &e) {
        r.brief = QStringLiteral("no se pudo usar la clave %1").arg(localFileName(e.path));
        r.connection = capitalized(r.brief);
        r.detail = keyFileText(e);
    } catch (const AgentUnusable &e) {
        r.brief = QStringLiteral("no se pudo usar el agente SSH");
        r.connection = capitalized(r.brief);
        r.detail = agentText(e);
    } catch (const ClosedBeforeChannel &e) {
        r.brief = QStringLiteral("se cortó la conexión mientras se esperaba el canal");
        r.detail = endText(e.end, c, false);
    } catch (const ConnectionClosed &e) {
        r.brief = e.end.kind == ConnectionEnd::StoppedAnswering ? QStringLiteral("el servidor dejó de responder")
                                                                 : QStringLiteral("se cortó la conexión");
        r.detail = endText(e.end, c, connecting);
    } catch (const SocketError &e) {
        r.brief = QStringLiteral("no se pudo conectar (%1)").arg(e.message());
        r.connection = QStringLiteral("No se pudo conectar a %1:%2 (%3)").arg(c.host).arg(c.port).arg(e.message());
        r.detail = socketText(e, c);
    } catch (const ChannelOpenError &e) {
        r.brief = QStringLiteral("el servidor no abrió el canal (motivo %1): %2").arg(e.reasonCode).arg(e.description);
        r.detail = QStringLiteral("%1 no abrió una sesión para SFTP").arg(server(c));
    } catch (const SftpNotStarted &e) {
        r.brief = QStringLiteral("Error de protocolo SFTP: ") + e.detail;
        r.detail = e.refused ? QStringLiteral("%1 no ofrece SFTP a este usuario").arg(server(c))
                             : QStringLiteral("%1 no inició SFTP a tiempo").arg(server(c));
    } catch (const SftpProtocolError &e) {
        r.brief = QStringLiteral("Error de protocolo SFTP: ") + e.detail;
        r.detail = QStringLiteral("%1 respondió algo que el protocolo SFTP no permite").arg(server(c));
    } catch (const ProtocolError &e) {
        r.brief = QStringLiteral("Error de protocolo SSH: ") + e.detail;
        r.detail = brokeSsh(server(c));
    } catch (const LocalFileError &e) {
        const QString name = localFileName(e.path);
        r.brief = localFileText(e, name);
        r.detail = localFileDetail(e);
        if (e.problem == LocalFileError::Refused)
            r.picking = e.kind == LocalFileKind::Folder ? QStringLiteral("No se puede subir una carpeta: ") + name
                                                        : QStringLiteral("No se puede subir %1: %2").arg(name, kindText(e.kind));
    } catch (const RemoteFileNotStored &e) {
        r.brief = QStringLiteral("el servidor no guardó ") + localFileName(e.path);
        r.detail = notStoredText(e, c);
    } catch (const RemoteDiskFull &e) {
        r.brief = sftpBrief(e);
        r.detail = QStringLiteral("El disco del servidor está lleno: no hubo lugar para %1").arg(e.path);
    } catch (const RemoteFolderError &e) {
        r.brief = sftpBrief(e);
        r.detail = remoteFolderText(e);
    } catch (const SftpStatusError &e) {
        r.brief = sftpBrief(e);
        r.detail = remoteFileText(e);
    } catch (const ProfileNotSaved &e) {
        r.brief = storeText(e.cause);
        r.detail = storeDetail(e.cause, c);
        r.profileLeft = e.left;
    } catch (const SecureStoreError &e) {
        r.brief = storeText(e);
        r.detail = storeDetail(e, c);
    } catch (const NothingToUpload &) {
        r.brief = QStringLiteral("Elegí un archivo o escribí una nota");
        r.nothingToUpload = true;
    } catch (const UploadCancelled &) {
        r.brief = QStringLiteral("Subida cancelada");
        r.cancel = true;
    } catch (const std::exception &e) {
        r.brief = QStringLiteral("error inesperado (%1)").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        r.brief = QStringLiteral("error desconocido");
    }
    if (r.connection.isEmpty())
        r.connection = QStringLiteral("Error de conexión: ") + r.brief;
    return r;
}

QString profileSentence(const Reading &r)
{
    const QString why = capitalized(r.brief) + QStringLiteral(". ");
    switch (r.profileLeft.value_or(ProfileNotSaved::Untouched)) {
    case ProfileNotSaved::Untouched:
        return why + QStringLiteral("No se guardó el perfil nuevo.");
    case ProfileNotSaved::Previous:
        return why + QStringLiteral("No se guardó el perfil nuevo; quedó el anterior.");
    case ProfileNotSaved::Nothing:
        return why + QStringLiteral("No se guardó el perfil nuevo; no queda ninguno guardado.");
    case ProfileNotSaved::NotPutBack:
        return why + QStringLiteral("No se guardó el perfil nuevo ni se pudo volver al anterior: volvé a guardarlo.");
    case ProfileNotSaved::Mixed:
        break;
    }
    return why + QStringLiteral("No se guardó el perfil nuevo y el guardado quedó mezclado: volvé a guardarlo.");
}

// The lines that say what failed, for the step, before what of a batch landed.
QStringList failureLines(const Reading &r, const FailureContext &c)
{
    if (r.opening) {
        if (r.detail.isEmpty())
            return {r.connection};
        return {r.connection, r.detail};
    }
    QString first;
    switch (c.step) {
    case FailedStep::Connecting:
        first = r.connection;
        break;
    case FailedStep::Uploading:
        first = r.cancel || r.nothingToUpload ? r.brief : QStringLiteral("Error al subir: ") + r.brief;
        break;
    case FailedStep::Listing:
        first = QStringLiteral("No se pudo leer la lista: ") + r.brief;
        break;
    case FailedStep::TrustingHostKey:
        first = QStringLiteral("No se pudo recordar la clave nueva: ") + r.brief;
        break;
    case FailedStep::RememberingHostKey:
        first = QStringLiteral("No se pudo guardar la clave de %1: %2").arg(server(c), r.brief);
        break;
    case FailedStep::Picking:
        // The pick names the file; nothing goes under it.
        return {r.picking.isEmpty() ? QStringLiteral("No se puede subir: ") + r.brief : r.picking};
    case FailedStep::LoadingProfile:
        first = QStringLiteral("No se pudo leer el perfil guardado: ") + r.brief;
        break;
    case FailedStep::SavingProfile:
        first = profileSentence(r);
        break;
    case FailedStep::ForgettingProfile:
        first = QStringLiteral("No se pudo vaciar el perfil guardado: ") + r.brief;
        break;
    }
    if (r.detail.isEmpty())
        return {first};
    return {first, r.detail};
}

} // namespace

QString userMessage(const std::exception_ptr &failure, const FailureContext &context)
{
    const Reading reading = read(failure, context);
    QStringList lines = failureLines(reading, context);
    if (context.step == FailedStep::RememberingHostKey)
        lines << (context.fromCommandLine
                      ? QStringLiteral("En esta ejecución solo se acepta esa clave; en la próxima se la tomará como nueva.")
                      : QStringLiteral("Mientras siga abierto, Corvane solo acepta esa clave; la próxima vez se la "
                                       "tomará como nueva."));
    if (!context.landed.isEmpty())
        lines << QStringLiteral("Ya están en el servidor: ") + context.landed.join(QStringLiteral(", "));
    // What did not go is said where the pick alone does not tell: after a
    // cancel, or beside files that did go.
    if (!context.notSent.isEmpty() && (reading.cancel || !context.landed.isEmpty()))
        lines << QStringLiteral("No se subieron: ") + context.notSent.join(QStringLiteral(", "));
    return lines.join(u'\n');
}

QString userHeadline(const std::exception_ptr &failure, const FailureContext &context)
{
    const Reading reading = read(failure, context);
    if (reading.opening && !reading.headline.isEmpty())
        return reading.headline;
    return failureLines(reading, context).first();
}

QStringList notLanded(const QStringList &paths, const QString &note, const QList<qsizetype> &landed)
{
    QStringList names;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (!landed.contains(i))
            names << localFileName(paths[i]);
    }
    if (!text::isBlank(note) && !landed.contains(paths.size()))
        names << QStringLiteral("la nota");
    return names;
}

bool isCancel(const std::exception_ptr &failure)
{
    return read(failure, {FailedStep::Uploading}).cancel;
}
