#include "ssh/random.h"

#include "base/errors.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace ssh {

void fillRandom(quint8 *data, int size)
{
    if (size > 0 && RAND_bytes(data, size) != 1)
        throw Error(QStringLiteral("The system random generator failed"));
}

void fillPadding(quint8 *data, int size)
{
    thread_local quint8 pool[4096];
    thread_local int left = 0;
    while (size > 0) {
        if (left == 0) {
            fillRandom(pool, int(sizeof pool));
            left = int(sizeof pool);
        }
        const int n = std::min(size, left);
        std::memcpy(data, pool + sizeof pool - left, size_t(n));
        left -= n;
        data += n;
        size -= n;
    }
}

QByteArray randomBytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    fillRandom(reinterpret_cast<quint8 *>(out.data()), size);
    return out;
}

} // namespace ssh
