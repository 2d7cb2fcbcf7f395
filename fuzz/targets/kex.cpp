// Every key-exchange method's handling of the server's replies.
#include "fuzz_input.h"
#include "targets.h"

#include "base/errors.h"
#include "ssh/kex.h"

namespace fuzz {

Outcome kex(QByteArrayView data)
{
    FuzzInput in(data);
    const auto &methods = ssh::kexMethods();
    const ssh::KexMethod *method = methods[in.byte() % methods.size()];
    const ssh::KexInputs inputs{"SSH-2.0-Corvane_fuzz", "SSH-2.0-Server", "\x14 client kexinit",
                                "\x14 server kexinit"};
    try {
        std::unique_ptr<ssh::KeyExchange> exchange = method->create(inputs);
        exchange->start();
        while (!in.atEnd()) {
            if (std::holds_alternative<ssh::KexResult>(exchange->handle(in.chunk())))
                return Outcome::Accepted;
        }
    } catch (const Error &) {
        return Outcome::Refused;
    }
    return Outcome::Accepted;
}

} // namespace fuzz
