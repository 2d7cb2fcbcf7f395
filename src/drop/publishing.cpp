#include "drop/publishing.h"

#include "drop/drop_service.h"
#include "drop/temporary_file.h"

namespace {

const QByteArray hardLinkExtension = QByteArrayLiteral("hardlink@openssh.com");
const QByteArray posixRenameExtension = QByteArrayLiteral("posix-rename@openssh.com");

} // namespace

sftp::SftpClient &sessionOf(const QPointer<sftp::SftpClient> &session)
{
    if (!session)
        throw NoSessionError();
    return *session;
}

QCoro::Task<void> removeIgnoringFailure(QPointer<sftp::SftpClient> session, QString path)
{
    try {
        co_await sessionOf(session).remove(path);
    } catch (...) {
    }
}

QCoro::Task<bool> remoteNameExists(QPointer<sftp::SftpClient> session, QString path)
{
    try {
        co_await sessionOf(session).lstat(path);
        co_return true;
    } catch (const SftpStatusError &) {
        co_return false;
    }
}

QCoro::Task<Published> Publishing::publish(std::shared_ptr<Publishing> self, QPointer<sftp::SftpClient> session,
                                           QString temporary, QString target, std::function<void()> claimed)
{
    Publishing &p = *self;
    if (!p._method) {
        const sftp::SftpClient &s = sessionOf(session);
        p._canClaim = s.hasExtension(posixRenameExtension);
        p._method = s.hasExtension(hardLinkExtension) ? PublishMethod::HardLink
                    : p._canClaim                     ? PublishMethod::Claim
                                                      : PublishMethod::Rename;
    }
    if (p._method == PublishMethod::Claim)
        co_return co_await _claim(session, temporary, target, claimed);

    const bool linking = p._method == PublishMethod::HardLink;
    std::exception_ptr refused;
    try {
        if (linking)
            co_await sessionOf(session).hardLink(temporary, target);
        else
            co_await sessionOf(session).rename(temporary, target);
    } catch (const SftpStatusError &) {
        refused = std::current_exception();
    }
    if (!refused) {
        if (!linking)
            co_return Published{Published::Moved, {}};
        p._linksWork = true;
        co_return Published{Published::LinkedKeepingTemp, {}};
    }
    if (co_await remoteNameExists(session, target))
        co_return Published{Published::Taken, refused};
    if (!linking || p._linksWork)
        std::rethrow_exception(refused);
    // Refused onto a free name: no hard links here.
    if (p._method == PublishMethod::HardLink)
        p._method = p._canClaim ? PublishMethod::Claim : PublishMethod::Rename;
    co_return co_await publish(self, session, temporary, target, claimed);
}

// For about one round trip an empty file stands under the final name; nobody
// else can take it meanwhile, and the rename replaces only our own claim.
QCoro::Task<Published> Publishing::_claim(QPointer<sftp::SftpClient> session, QString temporary, QString target,
                                          std::function<void()> claimed)
{
    QByteArray claim;
    std::exception_ptr refused;
    try {
        claim = co_await sessionOf(session).open(target, _writeCreate);
    } catch (const SftpStatusError &) {
        refused = std::current_exception();
    }
    if (refused) {
        if (co_await remoteNameExists(session, target))
            co_return Published{Published::Taken, refused};
        std::rethrow_exception(refused);
    }
    if (claimed)
        claimed();
    // Both go out together: the server takes them in this order.
    QCoro::Task<void> closing = sessionOf(session).close(claim);
    QCoro::Task<void> moving = sessionOf(session).posixRename(temporary, target);
    try {
        co_await closing;
    } catch (...) {
        // What counts is the move.
    }
    try {
        co_await moving;
    } catch (const SftpStatusError &) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await removeIgnoringFailure(session, target);
        std::rethrow_exception(refused);
    }
    co_return Published{Published::Moved, {}};
}
