#pragma once

#include "drop/sftp_service.h"

// What the tests look at inside a service.
struct SftpServiceProbe {
    // Whether it holds an open session now.
    static bool isOpen(const SftpService &service) { return service._session.isOpen(); }
};
