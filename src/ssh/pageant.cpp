/*
 * Passes one agent request to Pageant through shared memory and brings its answer back.
 * pageantRequest looks up the window, creates a named file mapping, copies the request in and
 * sends the window the mapping's name. The send blocks until the window has handled the message or
 * the timeout passes, and the answer is then read from the same memory. Off Windows there is no
 * window to ask, so pageantRunning is false and pageantRequest throws.
 */
#include "pageant.h"

#include "agent.h"

#include <QtEndian>

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#endif

namespace ssh {

#ifdef Q_OS_WIN

namespace {

// What Pageant takes a WM_COPYDATA for as an agent request.
constexpr ULONG_PTR agentCopydataId = 0x804e50ba;

HWND pageantWindow()
{
    return FindWindowW(L"Pageant", L"Pageant");
}

// The user this process runs as: Pageant answers only requests in a mapping
// its own user owns.
std::unique_ptr<char[]> processUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    // With no buffer this call is expected to fail and only reports the size needed: the SID that
    // goes with TOKEN_USER varies in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> user;
    if (size > 0) {
        user = std::make_unique<char[]>(size);
        if (!GetTokenInformation(token, TokenUser, user.get(), size, &size))
            user.reset();
    }
    CloseHandle(token);
    return user;
}

// Frees the view and the handle whether pageantRequest returns or throws; either is null if its
// creation failed.
struct Mapping {
    HANDLE handle = nullptr;
    void *view = nullptr;
    ~Mapping()
    {
        if (view)
            UnmapViewOfFile(view);
        if (handle)
            CloseHandle(handle);
    }
};

} // namespace

bool pageantRunning()
{
    return pageantWindow() != nullptr;
}

QByteArray pageantRequest(QByteArrayView framed, std::chrono::milliseconds timeout)
{
    const HWND window = pageantWindow();
    if (!window)
        throw AgentError(AgentError::CannotConnect, QStringLiteral("Pageant is not running"));
    if (framed.size() > pageantMappingSize)
        throw AgentError(AgentError::Refused, QStringLiteral("request larger than Pageant takes"));

    // A name of our own for each request, so no stale mapping is ever reused.
    static std::atomic<quint32> counter = 0;
    const QByteArray name = QByteArrayLiteral("PageantRequest")
        + QByteArray::number(quint32(GetCurrentProcessId()), 16) + '_' + QByteArray::number(++counter, 16);

    // The descriptor points into this buffer for the owner's SID, so user must live until the
    // mapping is created. Without a user, lpSecurityDescriptor stays null and Windows applies its
    // default.
    const std::unique_ptr<char[]> user = processUser();
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes {sizeof attributes, nullptr, FALSE};
    if (user && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        && SetSecurityDescriptorOwner(&descriptor, reinterpret_cast<TOKEN_USER *>(user.get())->User.Sid, FALSE))
        attributes.lpSecurityDescriptor = &descriptor;

    Mapping mapping;
    mapping.handle = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        DWORD(pageantMappingSize), name.constData());
    if (mapping.handle)
        mapping.view = MapViewOfFile(mapping.handle, FILE_MAP_WRITE, 0, 0, pageantMappingSize);
    if (!mapping.view)
        throw AgentError(AgentError::CannotConnect, qt_error_string(int(GetLastError())));
    auto *bytes = static_cast<uchar *>(mapping.view);
    std::memcpy(bytes, framed.data(), size_t(framed.size()));

    // The size counts the terminating NUL, so the name arrives as a C string.
    COPYDATASTRUCT data {agentCopydataId, DWORD(name.size() + 1), const_cast<char *>(name.constData())};
    DWORD_PTR answered = 0;
    // Cleared so that a zero result which sets no error is seen as ERROR_SUCCESS, and so as a
    // timeout, not as some older failure.
    SetLastError(ERROR_SUCCESS);
    const LRESULT delivered = SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                                  SMTO_ABORTIFHUNG, UINT(timeout.count()), &answered);
    if (!delivered) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_TIMEOUT || failure == ERROR_SUCCESS)
            throw AgentError(AgentError::TimedOut, QStringLiteral("Pageant"));
        throw AgentError(AgentError::CannotConnect, qt_error_string(int(failure)));
    }
    if (!answered)
        throw AgentError(AgentError::Refused, QStringLiteral("Pageant declined the request"));

    // Read once: the mapping stays writable by Pageant.
    const quint32 length = qFromBigEndian<quint32>(bytes);
    // The length must leave room for its own four bytes, so at most 262144 - 4 = 262140. Bytes 00
    // 00 00 05 give a five-byte message from offset 4.
    if (length == 0 || length > quint32(pageantMappingSize - 4))
        throw AgentError(AgentError::BrokenReply, QStringLiteral("message length %1 from Pageant").arg(length));
    return QByteArray(reinterpret_cast<const char *>(bytes + 4), qsizetype(length));
}

#else

bool pageantRunning()
{
    return false;
}

QByteArray pageantRequest(QByteArrayView, std::chrono::milliseconds)
{
    throw AgentError(AgentError::CannotConnect, QStringLiteral("Pageant runs only on Windows"));
}

#endif

} // namespace ssh
