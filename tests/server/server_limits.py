"""The server offers "limits@openssh.com" in VERSION and answers it with the
values given (max-packet-length, max-read-length, max-write-length,
max-open-handles; 0 for no limit), as OpenSSH's sftp-server does from 8.6 on.
asyncssh itself knows no such extension.

    --limits PACKET,READ,WRITE,HANDLES
    --later-session-limits PACKET,READ,WRITE,HANDLES   (a connection's second
        and later SFTP sessions answer these instead)
"""

import struct

from asyncssh import sftp as asftp

import recording

FXP_EXTENDED_REPLY = 201
NAME = b'limits@openssh.com'


class _Limits:
    def __init__(self, values):
        self.values = values

    def encode(self, _version):
        return struct.pack('>4Q', *self.values)


def parse(value):
    values = [int(v) for v in value.split(',')]
    if len(values) != 4 or any(v < 0 for v in values):
        raise ValueError('four counts: packet,read,write,handles')
    return values


def install(values, later_values=None):
    """Every SFTP session of the run names the extension and answers it."""
    handler = asftp.SFTPServerHandler

    async def process_limits(self, packet):
        packet.check_end()
        if later_values is not None and recording.sftp_session_number(self) > 1:
            return _Limits(later_values)
        return _Limits(values)

    handler._extensions = list(handler._extensions) + [(NAME, b'1')]
    handler._packet_handlers = {**handler._packet_handlers, NAME: process_limits}
    handler._return_types = {**handler._return_types, NAME: FXP_EXTENDED_REPLY}
