"""Peers below SSH: TCP servers that send a fixed opening or nothing, and the
relay that flips one bit of the server's stream."""

import asyncio
import struct

from records import next_conn_id, rec
from wire import text

# What each raw scenario sends once it has accepted; None closes at once.
RAW_SCENARIOS = ('bad-ident', 'close-on-accept', 'silent', 'ident-then-silent', 'long-line', 'http')


def raw_opening(scenario, length):
    return {'close-on-accept': None,
            'bad-ident': b'HELLO\r\n',
            'ident-then-silent': b'SSH-2.0-CorvaneTestPeer_1.0\r\n',
            'long-line': b'A' * length,
            'silent': b'',
            # What a web server answers to a line it cannot read as a request.
            'http': b'HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'}[scenario]


class RawPeer:
    """Sends its opening, then records the client's first line and how much
    it sent until it closes."""

    def __init__(self, opening):
        self.opening = opening

    async def __call__(self, reader, writer):
        cid = next_conn_id()
        rec('conn_open', cid)
        if self.opening is None:
            writer.close()
            rec('conn_lost', cid, bytes_received=0)
            return
        if self.opening:
            writer.write(self.opening)
        total = 0
        buf = b''
        line_done = False
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                total += len(data)
                if not line_done:
                    buf += data
                    if b'\n' in buf or len(buf) > 8192:
                        rec('client_line', cid, line=text(buf.split(b'\n')[0].rstrip(b'\r')))
                        line_done = True
        except (ConnectionError, OSError):
            pass
        if not line_done and buf:
            rec('client_line', cid, line=text(buf), complete=False)
        rec('conn_lost', cid, bytes_received=total)
        writer.close()


class S2CTracker:
    """Finds the end of the server's cleartext NEWKEYS in the relayed stream."""

    def __init__(self):
        self.buf = b''
        self.newkeys_end = None

    def feed(self, data):
        if self.newkeys_end is not None or len(self.buf) > 1 << 20:
            return
        self.buf += data
        pos = 0
        while True:  # lines before and including the identification
            nl = self.buf.find(b'\n', pos)
            if nl < 0:
                return
            line = self.buf[pos:nl]
            pos = nl + 1
            if line.startswith(b'SSH-'):
                break
        while pos + 6 <= len(self.buf):
            plen = struct.unpack('>I', self.buf[pos:pos + 4])[0]
            if pos + 4 + plen > len(self.buf):
                return
            msg = self.buf[pos + 5]
            pos += 4 + plen
            if msg == 21:
                self.newkeys_end = pos
                return


class FlipBitRelay:
    """Relays each connection to 127.0.0.1:target_port and flips bit `bit`
    of one server-to-client byte: at offset `after` from the stream start,
    or else `after_newkeys` bytes past the server's cleartext NEWKEYS."""

    def __init__(self, target_port, after, after_newkeys, bit):
        self.target_port = target_port
        self.after = after
        self.after_newkeys = after_newkeys
        self.bit = bit

    async def __call__(self, creader, cwriter):
        cid = next_conn_id()
        rec('conn_open', cid)
        try:
            sreader, swriter = await asyncio.open_connection('127.0.0.1', self.target_port)
        except OSError as exc:
            rec('relay_error', cid, error=str(exc))
            cwriter.close()
            return
        await asyncio.gather(self._client_to_server(creader, swriter),
                             self._server_to_client(cid, sreader, cwriter))
        swriter.close()
        rec('conn_lost', cid)

    @staticmethod
    async def _client_to_server(creader, swriter):
        try:
            while data := await creader.read(65536):
                swriter.write(data)
                await swriter.drain()
        except (ConnectionError, OSError):
            pass
        try:
            swriter.write_eof()
        except (OSError, RuntimeError):
            pass

    def _target(self, tracker):
        if self.after is not None:
            return self.after
        if tracker.newkeys_end is not None:
            return tracker.newkeys_end + self.after_newkeys
        return None

    async def _server_to_client(self, cid, sreader, cwriter):
        offset = 0
        tracker = S2CTracker()
        flipped = False
        try:
            while data := await sreader.read(65536):
                if not flipped:
                    tracker.feed(data)
                    target = self._target(tracker)
                    if target is not None and offset <= target < offset + len(data):
                        b = bytearray(data)
                        b[target - offset] ^= 1 << self.bit
                        data = bytes(b)
                        flipped = True
                        rec('flip', cid, offset=target, bit=self.bit)
                offset += len(data)
                cwriter.write(data)
                await cwriter.drain()
        except (ConnectionError, OSError):
            pass
        try:
            cwriter.close()
        except OSError:
            pass
