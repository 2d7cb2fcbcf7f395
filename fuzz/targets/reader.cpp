// The wire reader: a KEXINIT's layout, or any sequence of reads the input picks.
#include "fuzz_input.h"
#include "targets.h"

#include "base/errors.h"
#include "ssh/wire.h"

namespace fuzz {

Outcome reader(QByteArrayView data)
{
    FuzzInput in(data);
    const quint8 mode = in.byte();
    try {
        if (mode & 1) {
            // KEXINIT (RFC 4253 section 7.1).
            const QByteArray payload = in.rest();
            ssh::Reader r(payload);
            r.byte();
            r.raw(16);
            for (int i = 0; i < 10; ++i)
                r.nameList();
            r.boolean();
            r.uint32();
            return Outcome::Accepted;
        }
        // Each op byte picks one read from the payload that follows the ops.
        const QByteArray ops = in.chunk();
        const QByteArray payload = in.rest();
        ssh::Reader r(payload);
        for (const char op : ops) {
            switch (quint8(op) % 8) {
            case 0: r.byte(); break;
            case 1: r.boolean(); break;
            case 2: r.uint32(); break;
            case 3: r.uint64(); break;
            case 4: r.string(); break;
            case 5: r.nameList(); break;
            case 6: r.mpint(); break;
            case 7: r.raw(quint8(op) >> 3); break;
            }
        }
        r.atEnd();
        r.rest();
    } catch (const Error &) {
        return Outcome::Refused;
    }
    return Outcome::Accepted;
}

} // namespace fuzz
