#include "ssh/random.h"

#include "ssh/errors.h"

#include <openssl/rand.h>

namespace ssh {

void fillRandom(quint8 *data, int size)
{
    if (size > 0 && RAND_bytes(data, size) != 1)
        throw Error(QStringLiteral("The system random generator failed"));
}

QByteArray randomBytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    fillRandom(reinterpret_cast<quint8 *>(out.data()), size);
    return out;
}

} // namespace ssh
