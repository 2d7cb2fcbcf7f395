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

} // namespace

QString userMessage(const std::exception_ptr &failure, FailedStep step)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SftpConnectionException &e) {
        return e.message;
    } catch (...) {
    }
    if (step == FailedStep::Uploading)
        return QStringLiteral("Error al subir: ") + failureText(failure);
    return failureText(failure);
}

QString connectionMessage(const std::exception_ptr &failure, const QString &host, qint64 port)
{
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
