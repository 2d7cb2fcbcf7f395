#pragma once

#include <QtGlobal>

// Message numbers (RFC 4250 section 4.1, RFC 4419, RFC 5656).
namespace ssh::msg {

enum : quint8 {
    Disconnect = 1,
    Ignore = 2,
    Unimplemented = 3,
    Debug = 4,
    ServiceRequest = 5,
    ServiceAccept = 6,
    ExtInfo = 7,
    KexInit = 20,
    NewKeys = 21,
    KexFirst = 30, // method-specific key-exchange messages: 30 to 49
    KexdhInit = 30, // also ECDH and curve25519 (RFC 5656 section 7.1)
    KexdhReply = 31,
    KexDhGexGroup = 31,
    KexDhGexInit = 32,
    KexDhGexReply = 33,
    KexDhGexRequest = 34,
    KexLast = 49,
    UserauthRequest = 50,
    UserauthFailure = 51,
    UserauthSuccess = 52,
    UserauthBanner = 53,
    UserauthPasswdChangereq = 60,
    // The same number, after a "publickey" query (RFC 4252 section 7).
    UserauthPkOk = 60,
    // The same number, after a "keyboard-interactive" request (RFC 4256).
    UserauthInfoRequest = 60,
    UserauthInfoResponse = 61,
    GlobalRequest = 80,
    RequestSuccess = 81,
    RequestFailure = 82,
    ChannelOpen = 90,
    ChannelOpenConfirmation = 91,
    ChannelOpenFailure = 92,
    ChannelWindowAdjust = 93,
    ChannelData = 94,
    ChannelExtendedData = 95,
    ChannelEof = 96,
    ChannelClose = 97,
    ChannelRequest = 98,
    ChannelSuccess = 99,
    ChannelFailure = 100,
};

} // namespace ssh::msg
