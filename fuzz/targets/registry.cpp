#include "targets.h"

namespace fuzz {

const QList<Target> &targets()
{
    static const QList<Target> list = {
        {"transport", transport},
        {"packet_decoder", packetDecoder},
        {"reader", reader},
        {"kex", kex},
        {"host_key", hostKey},
        {"client", client},
        {"sftp", sftp},
        {"sanitize_name", sanitizeName},
        {"private_key", privateKey},
        {"agent_reply", agentReply},
    };
    return list;
}

} // namespace fuzz
