#include "drop/user_message.h"

#include "drop/drop_service.h"

namespace {

QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("error desconocido");
    }
}

QString parentFolder(const QString &path)
{
    const qsizetype cut = path.lastIndexOf(u'/');
    return cut > 0 ? path.left(cut) : path;
}

// The line under the sentence: which file or folder, in plain words.
QString failureDetail(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const LocalFileError &e) {
        if (!e.file.isEmpty())
            return QStringLiteral("No se pudo leer el archivo %1").arg(e.file);
    } catch (const RemoteDiskFull &e) {
        return QStringLiteral("El disco del servidor está lleno: no hubo lugar para %1").arg(e.path);
    } catch (const RemoteFolderError &e) {
        const QString folder = QStringLiteral("No se pudo crear la carpeta %1 en el servidor: ").arg(e.path);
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
    } catch (...) {
    }
    return {};
}

} // namespace

QString userMessage(const std::exception_ptr &failure, FailedStep step)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SftpConnectionException &e) {
        return e.message;
    } catch (...) {
    }
    const QString detail = failureDetail(failure);
    QString sentence = failureText(failure);
    if (step == FailedStep::Uploading)
        sentence = QStringLiteral("Error al subir: ") + sentence;
    else if (step == FailedStep::TrustingHostKey)
        sentence = QStringLiteral("No se pudo recordar la clave nueva: ") + sentence;
    return detail.isEmpty() ? sentence : sentence + u'\n' + detail;
}

QString connectionMessage(const std::exception_ptr &failure, const QString &host, qint64 port,
                          const std::optional<RememberedHostKey> &remembered,
                          const std::optional<RememberedHostKey> &presented)
{
    if (remembered && presented) {
        // Said before anything else: nothing was sent after the key exchange.
        return QStringLiteral("No se pudo autenticar con el VPS\n"
                              "La clave del servidor cambió: la recordada es %1 y la que presentó es %2")
            .arg(remembered->shown(), presented->shown());
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SocketError &e) {
        return QStringLiteral("No se pudo conectar a %1:%2 (%3)").arg(host).arg(port).arg(e.message());
    } catch (const AuthenticationRejected &) {
        return QStringLiteral("Usuario o contraseña incorrectos");
    } catch (const AuthenticationAborted &) {
        return QStringLiteral("No se pudo autenticar con el VPS");
    } catch (...) {
    }
    return QStringLiteral("Error de conexión: ") + failureText(failure);
}

bool isCancel(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const UploadCancelled &) {
        return true;
    } catch (...) {
    }
    return false;
}

QString unfinishedBatchMessage(const std::exception_ptr &failure, const QStringList &landed)
{
    QString message = isCancel(failure) ? QStringLiteral("Subida cancelada") : userMessage(failure, FailedStep::Uploading);
    if (!landed.isEmpty())
        message += QStringLiteral("\nYa están en el servidor: ") + landed.join(QStringLiteral(", "));
    return message;
}
