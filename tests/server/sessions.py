"""Sessions of the scenarios that serve no SFTP."""

import struct

import asyncssh

from records import rec
from wire import Reader, sftp_init_extensions


class RefuseSubsystemSession(asyncssh.SSHServerSession):
    def subsystem_requested(self, subsystem):
        return False

    def shell_requested(self):
        return False

    def exec_requested(self, command):
        return False


class SilentSession(asyncssh.SSHServerSession):
    """Takes the subsystem and stays mute; with answer_version4 it answers
    INIT once with VERSION 4."""

    def __init__(self, answer_version4=False):
        self.answer_version4 = answer_version4

    def connection_made(self, chan):
        self.chan = chan
        self.buf = b''
        self.answered = not self.answer_version4

    def subsystem_requested(self, subsystem):
        return True

    def data_received(self, data, datatype):
        cid = getattr(self.chan.get_connection(), 'conn_id', 0)
        rec('session_data', cid, channel=self.chan._recv_chan, length=len(data))
        if self.answered:
            return
        self.buf += data
        if len(self.buf) >= 4 and len(self.buf) >= 4 + struct.unpack('>I', self.buf[:4])[0]:
            r = Reader(self.buf[4:4 + struct.unpack('>I', self.buf[:4])[0]])
            ptype = r.byte()
            version = r.u32()
            exts = sftp_init_extensions(r)
            rec('sftp', cid, op='INIT' if ptype == 1 else 'TYPE_%d' % ptype,
                version=version, extensions=exts)
            self.chan.write(struct.pack('>IBI', 5, 2, 4))
            self.answered = True
