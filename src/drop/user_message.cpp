#include "drop/user_message.h"

#include "drop/drop_service.h"
#include "drop/local_file.h"
#include "drop/login_keys.h"
#include "base/text.h"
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

// The failure's short text, after "Error al subir: " and the like.
QString shortText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SftpStatusError &e) {
        return QStringLiteral("Error SFTP: %1(code %2)").arg(e.serverMessage).arg(e.code);
    } catch (const SftpProtocolError &e) {
        return QStringLiteral("Error de protocolo SFTP: ") + e.detail;
    } catch (const ProtocolError &e) {
        return QStringLiteral("Error de protocolo SSH: ") + e.detail;
    } catch (const ClosedBeforeChannel &) {
        return QStringLiteral("se cortó la conexión mientras se esperaba el canal");
    } catch (const ConnectionClosed &e) {
        if (e.end.kind == ConnectionEnd::StoppedAnswering)
            return QStringLiteral("el servidor dejó de responder");
        return QStringLiteral("se cortó la conexión");
    } catch (const ChannelOpenError &e) {
        return QStringLiteral("el servidor no abrió el canal (motivo %1): %2").arg(e.reasonCode).arg(e.description);
    } catch (const SocketError &e) {
        return QStringLiteral("no se pudo conectar (%1)").arg(e.message());
    } catch (const AuthenticationRejected &) {
        return QStringLiteral("usuario o contraseña incorrectos");
    } catch (const KeyFileUnusable &e) {
        return QStringLiteral("no se pudo usar la clave %1").arg(localFileName(e.path));
    } catch (const AgentUnusable &) {
        return QStringLiteral("no se pudo usar el agente SSH");
    } catch (const AuthenticationAborted &) {
        return QStringLiteral("no se pudo autenticar");
    } catch (const LocalFileError &e) {
        return localFileText(e, localFileName(e.path));
    } catch (const RemoteFileNotStored &e) {
        return QStringLiteral("el servidor no guardó ") + localFileName(e.path);
    } catch (const ProfileNotSaved &e) {
        return storeText(e.cause);
    } catch (const SecureStoreError &e) {
        return storeText(e);
    } catch (const NothingToUpload &) {
        return QStringLiteral("Elegí un archivo o escribí una nota");
    } catch (const UploadCancelled &) {
        return QStringLiteral("Subida cancelada");
    } catch (const std::exception &e) {
        return QStringLiteral("error inesperado (%1)").arg(QString::fromUtf8(e.what()));
    } catch (...) {
    }
    return QStringLiteral("error desconocido");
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
        return QStringLiteral("%1 no siguió el protocolo SSH y se cortó la conexión").arg(where);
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
        return QStringLiteral("%1 está protegida con una frase de contraseña y no se dio ninguna").arg(e.path);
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
        return QStringLiteral("%1 está protegida con una frase de contraseña y no se dio ninguna").arg(e.path);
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

// The line under the first: what and where, in plain words.
QString detailText(const std::exception_ptr &failure, const FailureContext &c)
{
    const bool connecting = c.step == FailedStep::Connecting;
    try {
        std::rethrow_exception(failure);
    } catch (const HostKeyRefused &e) {
        const RememberedHostKey expected{e.expectedAlgorithm, e.expectedFingerprint};
        const RememberedHostKey presented{e.presentedAlgorithm, e.presentedFingerprint};
        return QStringLiteral("La clave del servidor cambió: la recordada es %1 y la que presentó es %2")
            .arg(expected.shown(), presented.shown());
    } catch (const AuthenticationAborted &e) {
        return endText(e.end, c, true);
    } catch (const AuthenticationRejected &e) {
        return triedText(e);
    } catch (const KeyFileUnusable &e) {
        return keyFileText(e);
    } catch (const AgentUnusable &e) {
        return agentText(e);
    } catch (const ClosedBeforeChannel &e) {
        return endText(e.end, c, false);
    } catch (const ConnectionClosed &e) {
        return endText(e.end, c, connecting);
    } catch (const SocketError &e) {
        return socketText(e, c);
    } catch (const ChannelOpenError &) {
        return QStringLiteral("%1 no abrió una sesión para SFTP").arg(server(c));
    } catch (const SftpNotStarted &e) {
        if (e.refused)
            return QStringLiteral("%1 no ofrece SFTP a este usuario").arg(server(c));
        return QStringLiteral("%1 no inició SFTP a tiempo").arg(server(c));
    } catch (const SftpProtocolError &) {
        return QStringLiteral("%1 respondió algo que el protocolo SFTP no permite").arg(server(c));
    } catch (const ProtocolError &) {
        return QStringLiteral("%1 no siguió el protocolo SSH y se cortó la conexión").arg(server(c));
    } catch (const LocalFileError &e) {
        switch (e.problem) {
        case LocalFileError::Missing:
            return QStringLiteral("No existe el archivo %1").arg(e.path);
        case LocalFileError::NoPermission:
            return QStringLiteral("No hay permiso para leer %1").arg(e.path);
        case LocalFileError::HeldOpen:
            return QStringLiteral("Otro programa tiene abierto %1").arg(e.path);
        case LocalFileError::Unreadable:
            return QStringLiteral("No se pudo leer %1 (%2)").arg(e.path, e.systemText);
        case LocalFileError::Changed:
            return QStringLiteral("%1 cambió mientras se subía").arg(e.path);
        case LocalFileError::ChangedWhileSent:
            return QStringLiteral("Se modificó %1 mientras se enviaba; volvé a subirlo cuando no cambie más").arg(e.path);
        case LocalFileError::Refused:
            return capitalized(e.path + u' ' + kindText(e.kind));
        case LocalFileError::NoPath:
            return {};
        }
    } catch (const RemoteFileNotStored &e) {
        const QString found = e.foundSize
            ? QStringLiteral("tiene %1 bytes y se enviaron %2").arg(*e.foundSize).arg(e.sentSize)
            : QStringLiteral("no está");
        const QString who = c.host.isEmpty() ? QStringLiteral("El servidor") : QStringLiteral("El servidor ") + server(c);
        QString text = QStringLiteral("%1 dijo haber guardado %2, pero %3").arg(who, e.path, found);
        if (e.temporaryLeft)
            text += QStringLiteral("; el archivo temporal %1 quedó en el servidor").arg(e.temporaryPath);
        return text;
    } catch (const RemoteDiskFull &e) {
        return QStringLiteral("El disco del servidor está lleno: no hubo lugar para %1").arg(e.path);
    } catch (const RemoteFolderError &e) {
        const QString folder = QStringLiteral("No se pudo crear la carpeta %1 en el servidor: ").arg(e.path);
        if (e.reason == RemoteFolderError::NotAFolder)
            return folder + QStringLiteral("existe, pero es un archivo, no una carpeta");
        if (e.reason == RemoteFolderError::LinkNotToAFolder)
            return folder + QStringLiteral("existe, pero es un enlace simbólico que no lleva a una carpeta");
        switch (e.code) {
        case 2:
            return folder + QStringLiteral("falta la carpeta que la contiene");
        case 3:
            return folder + QStringLiteral("no hay permiso para crearla ahí");
        default:
            return folder + QStringLiteral("el servidor respondió «%1»").arg(e.serverMessage);
        }
    } catch (const SftpStatusError &e) {
        if (e.path.isEmpty())
            return {};
        switch (e.code) {
        case 2:
            return QStringLiteral("No existe la carpeta %1 en el servidor").arg(parentFolder(e.path));
        case 3:
            return QStringLiteral("No hay permiso para escribir en la carpeta %1").arg(parentFolder(e.path));
        case 4:
            return QStringLiteral("El servidor no pudo guardar %1; puede que su disco esté lleno").arg(e.path);
        default:
            return QStringLiteral("Al guardar %1").arg(e.path);
        }
    } catch (const ProfileNotSaved &e) {
        return storeDetail(e.cause, c);
    } catch (const SecureStoreError &e) {
        return storeDetail(e, c);
    } catch (...) {
    }
    return {};
}

// One of the four sentences of a failed connection.
QString connectionSentence(const std::exception_ptr &failure, const FailureContext &c)
{
    if (failureAs<AuthenticationRejected>(failure))
        return QStringLiteral("Usuario o contraseña incorrectos");
    if (const std::optional<KeyFileUnusable> e = failureAs<KeyFileUnusable>(failure))
        return QStringLiteral("No se pudo usar la clave %1").arg(localFileName(e->path));
    if (failureAs<AgentUnusable>(failure))
        return QStringLiteral("No se pudo usar el agente SSH");
    if (failureAs<AuthenticationAborted>(failure))
        return QStringLiteral("No se pudo autenticar con el VPS");
    if (const std::optional<SocketError> e = failureAs<SocketError>(failure))
        return QStringLiteral("No se pudo conectar a %1:%2 (%3)").arg(c.host).arg(c.port).arg(e->message());
    return QStringLiteral("Error de conexión: ") + shortText(failure);
}

QString profileSentence(const std::exception_ptr &failure)
{
    const std::optional<ProfileNotSaved> e = failureAs<ProfileNotSaved>(failure);
    const QString why = capitalized(shortText(failure)) + QStringLiteral(". ");
    switch (e ? e->left : ProfileNotSaved::Untouched) {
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

QString firstLine(const std::exception_ptr &failure, const FailureContext &c)
{
    switch (c.step) {
    case FailedStep::Connecting:
        return connectionSentence(failure, c);
    case FailedStep::Uploading:
        if (isCancel(failure) || failureAs<NothingToUpload>(failure))
            return shortText(failure);
        return QStringLiteral("Error al subir: ") + shortText(failure);
    case FailedStep::Listing:
        return QStringLiteral("No se pudo leer la lista: ") + shortText(failure);
    case FailedStep::TrustingHostKey:
        return QStringLiteral("No se pudo recordar la clave nueva: ") + shortText(failure);
    case FailedStep::RememberingHostKey:
        return QStringLiteral("No se pudo guardar la clave de %1: %2").arg(server(c), shortText(failure));
    case FailedStep::Picking:
        if (const std::optional<LocalFileError> e = failureAs<LocalFileError>(failure)) {
            const QString name = localFileName(e->path);
            if (e->problem == LocalFileError::Refused && e->kind == LocalFileKind::Folder)
                return QStringLiteral("No se puede subir una carpeta: ") + name;
            if (e->problem == LocalFileError::Refused)
                return QStringLiteral("No se puede subir %1: %2").arg(name, kindText(e->kind));
        }
        return QStringLiteral("No se puede subir: ") + shortText(failure);
    case FailedStep::LoadingProfile:
        return QStringLiteral("No se pudo leer el perfil guardado: ") + shortText(failure);
    case FailedStep::SavingProfile:
        return profileSentence(failure);
    case FailedStep::ForgettingProfile:
        return QStringLiteral("No se pudo vaciar el perfil guardado: ") + shortText(failure);
    }
    return shortText(failure);
}

} // namespace

QString userMessage(const std::exception_ptr &failure, const FailureContext &context)
{
    QStringList lines;
    if (const std::optional<SftpConnectionException> e = failureAs<SftpConnectionException>(failure)) {
        // Rendered when the session failed to open; what follows is the batch's.
        lines << e->message;
    } else {
        lines << firstLine(failure, context);
        if (context.step != FailedStep::Picking) {
            if (const QString detail = detailText(failure, context); !detail.isEmpty())
                lines << detail;
        }
    }
    if (context.step == FailedStep::RememberingHostKey)
        lines << (context.fromCommandLine
                      ? QStringLiteral("En esta ejecución solo se acepta esa clave; en la próxima se la tomará como nueva.")
                      : QStringLiteral("Mientras siga abierto, Corvane solo acepta esa clave; la próxima vez se la "
                                       "tomará como nueva."));
    if (!context.landed.isEmpty())
        lines << QStringLiteral("Ya están en el servidor: ") + context.landed.join(QStringLiteral(", "));
    // What did not go is said where the pick alone does not tell: after a
    // cancel, or beside files that did go.
    if (!context.notSent.isEmpty() && (isCancel(failure) || !context.landed.isEmpty()))
        lines << QStringLiteral("No se subieron: ") + context.notSent.join(QStringLiteral(", "));
    return lines.join(u'\n');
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
    return failureAs<UploadCancelled>(failure).has_value();
}
