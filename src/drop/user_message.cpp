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
    switch (step) {
    case FailedStep::Connecting:
        return QStringLiteral("Error de conexión: ") + failureText(failure);
    case FailedStep::Uploading:
        return QStringLiteral("Error al subir: ") + failureText(failure);
    case FailedStep::Listing:
        break;
    }
    return failureText(failure);
}
