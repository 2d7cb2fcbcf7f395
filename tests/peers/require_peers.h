#pragma once

#include "test_proftpd.h"
#include "test_server.h"
#include "test_sshd.h"

#include <QTest>

// Skip, with the reason, a test whose peer this machine cannot run.
#define REQUIRE_SSHD()                                                                                  \
    do {                                                                                                \
        QString why;                                                                                    \
        if (!TestSshd::available(&why))                                                                 \
            QSKIP(qPrintable(why));                                                                     \
    } while (0)

#define REQUIRE_PROFTPD()                                                                               \
    do {                                                                                                \
        QString why;                                                                                    \
        if (!TestProftpd::available(&why))                                                              \
            QSKIP(qPrintable(why));                                                                     \
    } while (0)

#define REQUIRE_TEST_SERVER()                                                                           \
    do {                                                                                                \
        QString why;                                                                                    \
        if (!TestServer::available(&why))                                                               \
            QSKIP(qPrintable(why));                                                                     \
    } while (0)
