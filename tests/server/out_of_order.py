"""An SFTP server that runs WRITEs concurrently (--out-of-order), as some
servers do: each WRITE is held for a short random time before its data is
written and its answer sent, while the requests after it go on being
processed, so answers come back in another order than the requests went.

asyncssh's handler processes one request after another (recv_packets awaits
each one), so WRITEs are taken out of that loop into tasks of their own.
Everything else keeps its order; a request on a handle (CLOSE, READ, FSTAT,
FSETSTAT, fsync@openssh.com) first waits for that handle's held WRITEs, so a
file is complete when it is closed, read or looked at.

A WRITE that is to drop the connection (--close-after-writes) is held the
longest time; when that is up, it is not done and the connection is aborted,
taking every WRITE still held with it, neither done nor answered. The WRITEs
that came after it and were done meanwhile leave the file with a hole there.
"""

import asyncio
import random
import struct

from asyncssh import sftp as asftp

from records import rec
from recording import handler_conn_id

FXP_CLOSE, FXP_READ, FXP_WRITE, FXP_FSTAT, FXP_FSETSTAT, FXP_EXTENDED = 4, 5, 6, 8, 10, 200
HANDLE_REQUESTS = {FXP_CLOSE, FXP_READ, FXP_WRITE, FXP_FSTAT, FXP_FSETSTAT}
HANDLE_EXTENSIONS = {b'fsync@openssh.com', b'fstatvfs@openssh.com'}


def _string_at(payload, pos):
    n = struct.unpack_from('>I', payload, pos)[0]
    return payload[pos + 4:pos + 4 + n], pos + 4 + n


def handle_of(pkttype, payload):
    """The handle a request names, or None."""
    try:
        if pkttype in HANDLE_REQUESTS:
            return _string_at(payload, 0)[0]
        if pkttype == FXP_EXTENDED:
            name, pos = _string_at(payload, 0)
            if name in HANDLE_EXTENSIONS:
                return _string_at(payload, pos)[0]
    except struct.error:
        pass  # malformed: asyncssh answers it
    return None


class HeldWrite:
    def __init__(self, seq, pktid, handle, offset, length):
        self.seq = seq  # order of arrival on the connection
        self.pktid = pktid
        self.handle = handle
        self.offset = offset
        self.length = length
        self.cut = 0  # the fault's count when this WRITE is to drop the connection
        self.task = None

    def describe(self):
        return {'id': self.pktid, 'handle': self.handle.hex(), 'offset': self.offset, 'length': self.length}


def install(max_hold, seed):
    """Makes every SFTP session of the run one of OutOfOrderHandler, holding
    WRITEs up to max_hold seconds, the delays drawn from one generator seeded
    with seed."""
    rng = random.Random(seed)

    class OutOfOrderHandler(asftp.SFTPServerHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._held = {}  # seq -> HeldWrite
            self._arrived = 0
            self._dropped = False
            # The faults count WRITEs as they arrive, not as they are done.
            self._server.counted_on_arrival = True

        async def _process_packet(self, pkttype, pktid, packet):
            if self._dropped:
                raise asftp.SFTPConnectionLost('dropped by test server')
            payload = packet.get_remaining_payload()
            handle = handle_of(pkttype, payload)
            if pkttype == FXP_WRITE and handle is not None:
                self._take_write(pktid, handle, payload, packet)
                return
            if handle is not None:
                await self._writes_done(handle)
                if self._dropped:
                    raise asftp.SFTPConnectionLost('dropped by test server')
            await super()._process_packet(pkttype, pktid, packet)

        def _take_write(self, pktid, handle, payload, packet):
            pos = 4 + len(handle)
            offset = struct.unpack_from('>Q', payload, pos)[0]
            length = struct.unpack_from('>I', payload, pos + 8)[0]
            self._arrived += 1
            write = HeldWrite(self._arrived, pktid, handle, offset, length)
            write.cut = self._server.count_write()
            delay = rng.uniform(0, max_hold)
            self._held[write.seq] = write
            write.task = asyncio.ensure_future(self._run_held(write, packet, max_hold if write.cut else delay))

        async def _run_held(self, write, packet, delay):
            try:
                await asyncio.sleep(delay)
                if write.cut:
                    self._drop(write)
                    return
                overtaken = sum(1 for seq in self._held if seq < write.seq)
                if overtaken:
                    rec('sftp_fault', handler_conn_id(self), kind='out_of_order', id=write.pktid,
                        handle=write.handle.hex(), offset=write.offset, overtaken=overtaken)
                # Written and answered in one go: nothing in between yields.
                await super()._process_packet(FXP_WRITE, write.pktid, packet)
            except asftp.SFTPError:
                pass  # the answer could not go: the connection is gone
            finally:
                self._held.pop(write.seq, None)

        def _drop(self, write):
            # This one and every one still held go unanswered with the connection.
            self._dropped = True
            self._held.pop(write.seq, None)
            held = [write] + sorted(self._held.values(), key=lambda w: w.seq)
            self._server.drop(write.cut, held=[w.describe() for w in held])
            self._cancel_held()

        async def _writes_done(self, handle):
            tasks = [w.task for w in self._held.values() if w.handle == handle]
            if tasks:
                await asyncio.gather(*tasks, return_exceptions=True)

        def _cancel_held(self):
            for write in list(self._held.values()):
                write.task.cancel()
            self._held.clear()

        async def _cleanup(self, exc):
            # A lost connection takes what is still held, before its files close.
            self._cancel_held()
            await super()._cleanup(exc)

    asftp.SFTPServerHandler = OutOfOrderHandler
