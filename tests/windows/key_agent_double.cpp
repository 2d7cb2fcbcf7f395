// A stand-in for the agents of Windows, for the tests under Wine: it holds
// the private keys of the files it is given and answers the OpenSSH agent
// protocol (identities and signatures) on a named pipe, as OpenSSH's agent
// service does, and as Pageant, through its window and a file mapping.
//
//   key_agent_double [--pipe NAME] [--pageant] [--ready FILE] [--record FILE]
//                    [--pageant-answer oversize|decline] KEYFILE...
//
// --ready is written once it listens; --record gets a line per request
// ("pipe identities", "pageant sign SHA256:…").
#include "ssh/private_key.h"
#include "ssh/wire.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <qt_windows.h>
#include <aclapi.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

enum : quint8 {
    AgentFailure = 5,
    RequestIdentities = 11,
    IdentitiesAnswer = 12,
    SignRequest = 13,
    SignResponse = 14,
};

constexpr ULONG_PTR agentCopydataId = 0x804e50ba;

std::vector<ssh::PrivateKey> keys;
QString recordPath;
QString pageantAnswer;

void record(const QString &line)
{
    if (recordPath.isEmpty())
        return;
    QFile f(recordPath);
    if (f.open(QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}

QByteArray failure()
{
    return QByteArray(1, char(AgentFailure));
}

// The answer to one request (type byte and body).
QByteArray answer(const QByteArray &request, const QString &via)
{
    try {
        ssh::Reader r(request);
        const quint8 type = r.byte();
        if (type == RequestIdentities) {
            record(via + QStringLiteral(" identities"));
            ssh::Writer w;
            w.byte(IdentitiesAnswer).uint32(quint32(keys.size()));
            for (const ssh::PrivateKey &key : keys)
                w.string(key.publicBlob()).string(key.comment().toUtf8());
            return w.take();
        }
        if (type == SignRequest) {
            const QByteArray blob = r.string().toByteArray();
            const QByteArray data = r.string().toByteArray();
            const quint32 flags = r.uint32();
            for (const ssh::PrivateKey &key : keys) {
                if (key.publicBlob() != blob)
                    continue;
                record(via + QStringLiteral(" sign ") + key.fingerprint());
                QByteArray algorithm = key.keyType();
                if (algorithm == "ssh-rsa")
                    algorithm = (flags & 2) ? "rsa-sha2-256" : (flags & 4) ? "rsa-sha2-512" : QByteArray();
                if (algorithm.isEmpty())
                    return failure();
                return ssh::Writer().byte(SignResponse).string(key.sign(algorithm, data)).take();
            }
            record(via + QStringLiteral(" sign unknown"));
            return failure();
        }
        record(via + QStringLiteral(" type %1").arg(type));
    } catch (const std::exception &) {
        record(via + QStringLiteral(" malformed"));
    }
    return failure();
}

void serve(QLocalSocket *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
        buffer->append(socket->readAll());
        while (buffer->size() >= 4) {
            const quint32 n = qFromBigEndian<quint32>(buffer->constData());
            if (buffer->size() < qsizetype(4 + n))
                return;
            const QByteArray reply = answer(buffer->mid(4, n), QStringLiteral("pipe"));
            buffer->remove(0, 4 + n);
            socket->write(ssh::Writer().uint32(quint32(reply.size())).raw(reply).take());
        }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

// Whether the mapping belongs to the user this runs as, as Pageant demands.
bool ownedByUs(HANDLE mapping)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(mapping, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        char user[256];
        DWORD size = sizeof user;
        if (GetTokenInformation(token, TokenUser, user, size, &size))
            same = EqualSid(owner, reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return same;
}

LRESULT pageantRequest(const COPYDATASTRUCT *data)
{
    if (data->dwData != agentCopydataId || data->cbData == 0)
        return 0;
    const auto *name = static_cast<const char *>(data->lpData);
    if (name[data->cbData - 1] != '\0')
        return 0;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!mapping)
        return 0;
    LRESULT result = 0;
    void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info {};
    if (view && ownedByUs(mapping) && VirtualQuery(view, &info, sizeof info) >= sizeof info && info.RegionSize >= 4) {
        auto *bytes = static_cast<uchar *>(view);
        const quint32 n = qFromBigEndian<quint32>(bytes);
        if (n + 4 <= info.RegionSize) {
            if (pageantAnswer == QLatin1String("decline")) {
                record(QStringLiteral("pageant declined"));
            } else if (pageantAnswer == QLatin1String("oversize")) {
                // A length the mapping could never hold.
                record(QStringLiteral("pageant oversize"));
                qToBigEndian<quint32>(quint32(info.RegionSize - 3), bytes);
                result = 1;
            } else {
                const QByteArray reply =
                    answer(QByteArray(reinterpret_cast<const char *>(bytes + 4), qsizetype(n)), QStringLiteral("pageant"));
                if (qsizetype(reply.size() + 4) <= qsizetype(info.RegionSize)) {
                    qToBigEndian<quint32>(quint32(reply.size()), bytes);
                    std::memcpy(bytes + 4, reply.constData(), size_t(reply.size()));
                    result = 1;
                }
            }
        }
    } else {
        record(QStringLiteral("pageant refused the mapping"));
    }
    if (view)
        UnmapViewOfFile(view);
    CloseHandle(mapping);
    return result;
}

LRESULT CALLBACK pageantWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA)
        return pageantRequest(reinterpret_cast<const COPYDATASTRUCT *>(lParam));
    return DefWindowProcW(window, message, wParam, lParam);
}

bool openPageantWindow()
{
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = pageantWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"Pageant";
    if (!RegisterClassW(&windowClass))
        return false;
    // Never shown, as Pageant's own; a top-level window, so FindWindow sees it.
    return CreateWindowExW(0, L"Pageant", L"Pageant", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           windowClass.hInstance, nullptr)
        != nullptr;
}

int fail(const QString &why)
{
    QFile err;
    if (err.open(stderr, QIODevice::WriteOnly))
        err.write("key_agent_double: " + why.toUtf8() + '\n');
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption pipe(QStringLiteral("pipe"), {}, QStringLiteral("name"));
    const QCommandLineOption pageant(QStringLiteral("pageant"));
    const QCommandLineOption ready(QStringLiteral("ready"), {}, QStringLiteral("file"));
    const QCommandLineOption recordTo(QStringLiteral("record"), {}, QStringLiteral("file"));
    const QCommandLineOption pageantMode(QStringLiteral("pageant-answer"), {}, QStringLiteral("how"));
    parser.addOptions({pipe, pageant, ready, recordTo, pageantMode});
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText());
    recordPath = parser.value(recordTo);
    pageantAnswer = parser.value(pageantMode);
    for (const QString &path : parser.positionalArguments()) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return fail(path + QStringLiteral(": ") + f.errorString());
        try {
            keys.push_back(ssh::PrivateKey::fromFile(f.readAll()));
        } catch (const std::exception &e) {
            return fail(path + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }

    QLocalServer server;
    if (parser.isSet(pipe)) {
        if (!server.listen(parser.value(pipe)))
            return fail(server.errorString());
        QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
            while (QLocalSocket *s = server.nextPendingConnection())
                serve(s);
        });
    }
    if (parser.isSet(pageant) && !openPageantWindow())
        return fail(QStringLiteral("cannot open Pageant's window"));
    if (parser.isSet(ready)) {
        QFile f(parser.value(ready));
        if (!f.open(QIODevice::WriteOnly))
            return fail(f.errorString());
    }
    return app.exec();
}
