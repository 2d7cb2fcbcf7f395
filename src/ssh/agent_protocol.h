#pragma once

#include <QtGlobal>

namespace ssh::agentProtocol {

// Message numbers (draft-miller-ssh-agent section 5.1).
enum : quint8 {
    AgentFailure = 5,
    RequestIdentities = 11,
    IdentitiesAnswer = 12,
    SignRequest = 13,
    SignResponse = 14,
};

} // namespace ssh::agentProtocol
