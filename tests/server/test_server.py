#!/usr/bin/python3
"""Scriptable, recording SSH/SFTP peer for Corvane's client tests.

Run with /usr/bin/python3 (Debian's asyncssh 2.10). Listens on 127.0.0.1 on a
free port. Before it accepts it prints, flushed, on stdout:
    HOSTKEY <algorithm> <SHA256:fingerprint> <public key in OpenSSH form>   (asyncssh scenarios)
    ROOT <dir>                                                              (sftp-serving scenarios)
    PORT <n>                                                                (always, last)
It runs until killed, until its stdin closes, or until its parent dies.

Common options:
    --scenario NAME      one of the names below (default normal)
    --record FILE        append JSON lines (one record per line, flushed)
    --user U --password P    the account that password auth accepts
                         (default corvane / corvane-pw)
    --no-stdin-watch     keep running when stdin closes (for manual runs)

Every record has "type", "t" (seconds since the server started, monotonic)
and "conn" (1-based number of the accepted TCP connection; 0 for none).

Scenarios on asyncssh (all accept --user/--password unless said otherwise):
    normal       Password auth; serves the "sftp" subsystem from a directory
                 (--root DIR, else a temp dir deleted at exit).
    sftp         The same server as normal; takes the SFTP fault options:
                 --fail-write-on-file N  the Nth file opened for writing (across
                     the whole run) gets a failure status on its first WRITE
                     (--fail-write-status CODE, default 4 = SSH_FX_FAILURE)
                 --fail-open-on-file N   the Nth OPEN for writing fails with
                     SSH_FX_PERMISSION_DENIED
                 --fail-rename-on-file N the Nth request that gives a file
                     its name (RENAME, hardlink@openssh.com or
                     posix-rename@openssh.com) fails with
                     SSH_FX_PERMISSION_DENIED
                 --close-after-writes N  when the Nth WRITE (across the whole
                     run) arrives it is neither done nor answered and the TCP
                     connection is aborted; later connections work normally
               How it publishes files, as servers differ (default: a RENAME
               that refuses an existing name, working hard links, and the
               extensions posix-rename, hardlink, fsync and statvfs):
                 --rename-replaces   RENAME replaces an existing file, as
                     POSIX rename(2) does
                 --no-hardlinks      a file system without hard links:
                     hardlink@openssh.com fails with PERMISSION_DENIED, and
                     RENAME checks the new name, waits --rename-pause seconds
                     (default 0.05), then replaces whatever is there
                 --no-extensions     VERSION names no extension at all
                 --refuse-listing    OPENDIR of a folder below the drop folder
                     fails with PERMISSION_DENIED (it can still be written)
                 --statvfs-zero      statvfs@openssh.com answers 0 for every
                     count (a server that knows nothing of its disk)
    password-refused-none-accepted   password requests fail, "none" succeeds
    all-refused  every auth request fails (failure lists "password")
    kbdint-echo  no "password" method; keyboard-interactive asks one prompt
                 that echoes (not a password prompt)
    kbdint-twice no "password" method; keyboard-interactive asks for the
                 password, then asks again whatever the answer
    password-change  the right password is answered with PASSWD_CHANGEREQ
                 (--change-prompt TEXT); the change request succeeds when the
                 old password is right and the new one is not empty (and equals
                 --new-password when given)
    refuse-session   "session" channel opens fail with --open-fail-code
                 (default 1) and --open-fail-text (default
                 "administratively prohibited: no sessions")
    refuse-subsystem session opens; subsystem/shell/exec requests are refused
    sftp-silent  subsystem accepted, never answers anything
    sftp-version4    subsystem accepted, INIT is answered with VERSION 4 and
                 nothing else is ever sent
    ignore-flood like normal, plus right after auth it sends --flood-ignores N
                 (default 500) SSH_MSG_IGNORE of --flood-size bytes (default
                 1000), --flood-debug N (default 5) SSH_MSG_DEBUG and
                 --flood-requests N (default 20) global requests
                 "flood@corvane.test" with want_reply; the client's replies are
                 recorded as global_reply
  Algorithm/transport options (asyncssh names, comma lists): --kex-algs,
  --ciphers, --macs, --compression, --host-key-algs (signature algorithms),
  --host-key-types (ed25519,ecdsa,rsa; default all), --host-key-dir DIR (keys
  are loaded from / saved to DIR so restarts keep them), --rekey-bytes N
  (asyncssh counts only the bytes it sends),
  --rekey-seconds S, --window N, --max-packet N, --server-version TEXT,
  --login-timeout S, --record-data (also record channel_data lengths),
  --debug (asyncssh's debug log on stderr).

Raw scenarios (no SSH library; they record conn_open, client_line = the first
line the client sent, and conn_lost with bytes_received):
    bad-ident          sends "HELLO\\r\\n" and waits
    close-on-accept    closes each connection at once
    silent             accepts and never sends anything
    ident-then-silent  sends "SSH-2.0-CorvaneTestPeer_1.0\\r\\n", then nothing
    long-line          sends --length N bytes (default 20000) of "A" with no
                       line end, then nothing

Relay:
    flip-bit-relay --target-port P [--after BYTES | --after-newkeys BYTES] [--bit K]
        relays every connection to 127.0.0.1:P and flips bit K (default 0) of
        one byte of the server-to-client stream: the byte at offset BYTES from
        the stream start (--after), or BYTES after the end of the server's
        cleartext NEWKEYS packet (--after-newkeys; default 8 when --after is
        absent), so the client sees a bad MAC. Records flip {offset}.

Hostile scenarios (asyncssh patched to break the protocol in one way; their
options and records are described in hostile_server.py, next to this script):
    bad-packet     --corrupt-at kexinit|encrypted, --packet-length N, --padding N
    bad-kexinit    --kexinit-names FIELD=A,B, --kexinit-overrun FIELD
                   [--overrun-length N]
    bad-kex-reply  --server-value x25519-zero|x25519-one|short|off-curve|f-zero|
                   f-one|f-p-minus-1|f-p, --bad-signature flip|wrong-data
    bad-string     --bad-string-in disconnect|channel-open-failure
                   [--bad-string-length N]
    sftp-hostile   --sftp-fault name-count|unknown-id|extra-reply|no-version|
                   packet-length [--name-count N] [--sftp-length N] [--fault-reply K]
    window-stop    --stop-window-after BYTES (with a small --window)
  All take --fault-conns N (only the first N connections misbehave).

Records of the asyncssh scenarios (payload fields as received):
    conn_open, conn_lost {error}
    ident {version}                      the client's identification line
    kexinit {index, kex, hostkey, enc_cs, enc_sc, mac_cs, mac_sc, comp_cs,
             comp_sc, lang_cs, lang_sc, first_kex_follows, reserved}
    newkeys, service_request {service}, ext_info {extensions: {name: value}}
    userauth {user, service, method, [change, password: matches|empty|wrong,
              new_password: empty|set], [algorithm, has_signature], [submethods]}
    global_request {name, want_reply}, global_reply {success}
    channel_open {channel_type, sender_channel, window, max_packet}
    channel_request {channel, client_channel, request, want_reply,
                     [subsystem] [command] [env_name]}
    channel_reply {channel, success}, channel_eof {channel},
    channel_close {channel}, window_adjust {channel, bytes},
    channel_data {channel, length} (only with --record-data)
    disconnect {code, text}, ignore {length}, debug {message},
    unimplemented {seq}, packet {msg}   (any other connection-level message)
    sftp {op, id, ...}: INIT {version, extensions}, OPEN {path, pflags, attrs},
        CLOSE {handle}, READ {handle, offset, length}, WRITE {handle, offset,
        length}, LSTAT/STAT/OPENDIR/REALPATH/READLINK/REMOVE/RMDIR {path},
        FSTAT/READDIR {handle}, SETSTAT {path, attrs}, FSETSTAT {handle, attrs},
        MKDIR {path, attrs}, RENAME/SYMLINK {path, newpath}, EXTENDED {name}
        (handles are hex text)
    sftp_reply {id, reply: STATUS|HANDLE|DATA|NAME|ATTRS|..., [code, message],
        [handle], [length], [count]}
    sftp_fault {kind: write_failure|drop, ...}
    session_data {channel, length}       (sftp-silent, sftp-version4)
    flood_sent {ignores, debug, requests}
    hostile {kind, ...}                  a fault injected by a hostile scenario
"""

import warnings

warnings.filterwarnings('ignore')  # noisy CryptographyDeprecationWarning at import

import argparse
import asyncio
import ctypes
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import time

import hostile_server

START = time.monotonic()
OPTS = None
_record_file = None
_conn_counter = 0


def next_conn_id():
    global _conn_counter
    _conn_counter += 1
    return _conn_counter


def rec(rtype, conn=0, **fields):
    if _record_file is None:
        return
    entry = {'type': rtype, 't': round(time.monotonic() - START, 6), 'conn': conn}
    entry.update(fields)
    _record_file.write(json.dumps(entry) + '\n')
    _record_file.flush()


def out(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def text(b):
    return b.decode('utf-8', 'backslashreplace') if isinstance(b, bytes) else b


class Reader:
    """Minimal SSH wire decoder over a byte string."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError('short packet')
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def byte(self):
        return self.take(1)[0]

    def boolean(self):
        return self.byte() != 0

    def u32(self):
        return struct.unpack('>I', self.take(4))[0]

    def u64(self):
        return struct.unpack('>Q', self.take(8))[0]

    def string(self):
        return self.take(self.u32())

    def namelist(self):
        s = self.string()
        return [text(x) for x in s.split(b',')] if s else []

    def left(self):
        return len(self.data) - self.pos


def ssh_string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack('>I', len(b)) + b


# ---------------------------------------------------------------- raw peers

async def raw_peer(reader, writer):
    cid = next_conn_id()
    rec('conn_open', cid)
    sc = OPTS.scenario
    if sc == 'close-on-accept':
        writer.close()
        rec('conn_lost', cid, bytes_received=0)
        return
    if sc == 'bad-ident':
        writer.write(b'HELLO\r\n')
    elif sc == 'ident-then-silent':
        writer.write(b'SSH-2.0-CorvaneTestPeer_1.0\r\n')
    elif sc == 'long-line':
        writer.write(b'A' * OPTS.length)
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


# ---------------------------------------------------------------- relay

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


async def relay_peer(creader, cwriter):
    cid = next_conn_id()
    rec('conn_open', cid)
    try:
        sreader, swriter = await asyncio.open_connection('127.0.0.1', OPTS.target_port)
    except OSError as exc:
        rec('relay_error', cid, error=str(exc))
        cwriter.close()
        return

    async def c2s():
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

    async def s2c():
        offset = 0
        tracker = S2CTracker()
        flipped = False
        try:
            while data := await sreader.read(65536):
                if not flipped:
                    tracker.feed(data)
                    if OPTS.after is not None:
                        target = OPTS.after
                    elif tracker.newkeys_end is not None:
                        target = tracker.newkeys_end + OPTS.after_newkeys
                    else:
                        target = None
                    if target is not None and offset <= target < offset + len(data):
                        b = bytearray(data)
                        b[target - offset] ^= 1 << OPTS.bit
                        data = bytes(b)
                        flipped = True
                        rec('flip', cid, offset=target, bit=OPTS.bit)
                offset += len(data)
                cwriter.write(data)
                await cwriter.drain()
        except (ConnectionError, OSError):
            pass
        try:
            cwriter.close()
        except OSError:
            pass

    await asyncio.gather(c2s(), s2c())
    swriter.close()
    rec('conn_lost', cid)


# ---------------------------------------------------------------- asyncssh peers

def build_asyncssh_server(asyncssh):
    from asyncssh import connection as ac
    from asyncssh import channel as achan
    from asyncssh import sftp as asftp
    from asyncssh.packet import SSHPacketHandler

    sc = OPTS.scenario

    def password_class(pw):
        if pw == '':
            return 'empty'
        return 'matches' if pw == OPTS.password else 'wrong'

    def parse_attrs(r):
        flags = r.u32()
        a = {}
        if flags & 0x1:
            a['size'] = r.u64()
        if flags & 0x2:
            a['uid'] = r.u32()
            a['gid'] = r.u32()
        if flags & 0x4:
            a['permissions'] = r.u32()
        if flags & 0x8:
            a['atime'] = r.u32()
            a['mtime'] = r.u32()
        if flags & 0x80000000:
            n = r.u32()
            a['extended'] = {text(r.string()): text(r.string()) for _ in range(n)}
        return a

    def record_conn_packet(conn, pkttype, payload):
        cid = conn.conn_id
        if not conn.ident_recorded:
            conn.ident_recorded = True
            rec('ident', cid, version=text(conn._client_version))
        r = Reader(payload)
        if pkttype == 1:
            rec('disconnect', cid, code=r.u32(), text=text(r.string()))
        elif pkttype == 2:
            rec('ignore', cid, length=len(r.string()))
        elif pkttype == 3:
            rec('unimplemented', cid, seq=r.u32())
        elif pkttype == 4:
            r.boolean()
            rec('debug', cid, message=text(r.string()))
        elif pkttype == 5:
            rec('service_request', cid, service=text(r.string()))
        elif pkttype == 7:
            n = r.u32()
            exts = {}
            for _ in range(n):
                name = text(r.string())
                exts[name] = text(r.string())
            rec('ext_info', cid, extensions=exts)
        elif pkttype == 20:
            conn.kexinit_count += 1
            r.take(16)
            names = ['kex', 'hostkey', 'enc_cs', 'enc_sc', 'mac_cs', 'mac_sc',
                     'comp_cs', 'comp_sc', 'lang_cs', 'lang_sc']
            fields = {n: r.namelist() for n in names}
            fields['first_kex_follows'] = r.boolean()
            fields['reserved'] = r.u32()
            rec('kexinit', cid, index=conn.kexinit_count, **fields)
        elif pkttype == 21:
            rec('newkeys', cid)
        elif pkttype == 50:
            user = text(r.string())
            service = text(r.string())
            method = text(r.string())
            f = {'user': user, 'service': service, 'method': method}
            if method == 'password':
                change = r.boolean()
                f['change'] = change
                f['password'] = password_class(text(r.string()))
                if change:
                    f['new_password'] = 'set' if r.string() else 'empty'
            elif method == 'publickey':
                has_sig = r.boolean()
                f['algorithm'] = text(r.string())
                f['has_signature'] = has_sig
            elif method == 'keyboard-interactive':
                r.string()
                f['submethods'] = text(r.string())
            rec('userauth', cid, **f)
        elif pkttype == 80:
            rec('global_request', cid, name=text(r.string()), want_reply=r.boolean())
        elif pkttype in (81, 82):
            rec('global_reply', cid, success=pkttype == 81)
        elif pkttype == 90:
            rec('channel_open', cid, channel_type=text(r.string()),
                sender_channel=r.u32(), window=r.u32(), max_packet=r.u32())
        else:
            rec('packet', cid, msg=pkttype)

    def record_chan_packet(chan, pkttype, payload):
        conn = chan._conn
        cid = getattr(conn, 'conn_id', 0)
        ch = chan._recv_chan
        r = Reader(payload)
        if pkttype == 93:
            rec('window_adjust', cid, channel=ch, bytes=r.u32())
        elif pkttype in (94, 95):
            if OPTS.record_data:
                if pkttype == 95:
                    r.u32()
                rec('channel_data', cid, channel=ch, length=len(r.string()))
        elif pkttype == 96:
            rec('channel_eof', cid, channel=ch)
        elif pkttype == 97:
            rec('channel_close', cid, channel=ch)
        elif pkttype == 98:
            name = text(r.string())
            f = {'channel': ch, 'client_channel': chan._send_chan,
                 'request': name, 'want_reply': r.boolean()}
            if name == 'subsystem':
                f['subsystem'] = text(r.string())
            elif name == 'exec':
                f['command'] = text(r.string())
            elif name == 'env':
                f['env_name'] = text(r.string())
            rec('channel_request', cid, **f)
        elif pkttype in (99, 100):
            rec('channel_reply', cid, channel=ch, success=pkttype == 99)

    base_process = SSHPacketHandler.process_packet

    def chan_process_packet(self, pkttype, pktid, packet):
        try:
            record_chan_packet(self, pkttype, packet.get_remaining_payload())
        except Exception as exc:  # a malformed packet is the client's fault, keep going
            rec('record_error', getattr(self._conn, 'conn_id', 0), error=str(exc))
        return base_process(self, pkttype, pktid, packet)

    achan.SSHChannel.process_packet = chan_process_packet

    class RecordingConnection(ac.SSHServerConnection):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.conn_id = next_conn_id()
            self.ident_recorded = False
            self.kexinit_count = 0
            self.raw_requests_pending = 0
            self.lost_recorded = False

        def connection_made(self, transport):
            rec('conn_open', self.conn_id)
            super().connection_made(transport)

        def connection_lost(self, exc=None):
            if not self.lost_recorded:  # asyncssh may report a loss twice
                self.lost_recorded = True
                rec('conn_lost', self.conn_id, error=str(exc) if exc else None)
            super().connection_lost(exc)

        def process_packet(self, pkttype, pktid, packet):
            payload = packet.get_remaining_payload()
            try:
                record_conn_packet(self, pkttype, payload)
            except Exception as exc:
                rec('record_error', self.conn_id, error=str(exc))
            if pkttype in (81, 82) and self.raw_requests_pending > 0:
                self.raw_requests_pending -= 1
                return True
            if (pkttype == 50 and sc == 'password-refused-none-accepted'
                    and not self._auth_complete):
                r = Reader(payload)
                user = text(r.string())
                r.string()
                if r.string() == b'none':
                    if self._auth:
                        self._auth.cancel()
                        self._auth = None
                    self._username = user
                    self.send_userauth_success()
                    return True
            return super().process_packet(pkttype, pktid, packet)

    ac.SSHServerConnection = RecordingConnection

    # SFTP request log, taken from the handler's own receive hook.
    sftp_names = {
        1: 'INIT', 3: 'OPEN', 4: 'CLOSE', 5: 'READ', 6: 'WRITE', 7: 'LSTAT',
        8: 'FSTAT', 9: 'SETSTAT', 10: 'FSETSTAT', 11: 'OPENDIR', 12: 'READDIR',
        13: 'REMOVE', 14: 'MKDIR', 15: 'RMDIR', 16: 'REALPATH', 17: 'STAT',
        18: 'RENAME', 19: 'READLINK', 20: 'SYMLINK', 200: 'EXTENDED'}
    reply_names = {2: 'VERSION', 101: 'STATUS', 102: 'HANDLE', 103: 'DATA',
                   104: 'NAME', 105: 'ATTRS', 201: 'EXTENDED_REPLY'}

    def handler_conn_id(handler):
        try:
            return handler._reader.get_extra_info('connection').conn_id
        except Exception:
            return 0

    def record_sftp_request(handler, pkttype, pktid, payload):
        cid = handler_conn_id(handler)
        r = Reader(payload)
        op = sftp_names.get(pkttype, 'TYPE_%d' % pkttype)
        f = {'op': op}
        if pkttype == 1:
            f['version'] = r.u32()
            exts = {}
            while r.left():
                name = text(r.string())
                exts[name] = text(r.string())
            f['extensions'] = exts
            rec('sftp', cid, **f)
            return
        f['id'] = pktid
        if pkttype == 3:
            f['path'] = text(r.string())
            f['pflags'] = r.u32()
            f['attrs'] = parse_attrs(r)
        elif pkttype in (4, 8, 12):
            f['handle'] = r.string().hex()
        elif pkttype == 5:
            f['handle'] = r.string().hex()
            f['offset'] = r.u64()
            f['length'] = r.u32()
        elif pkttype == 6:
            f['handle'] = r.string().hex()
            f['offset'] = r.u64()
            f['length'] = len(r.string())
        elif pkttype in (7, 11, 13, 15, 16, 17, 19):
            f['path'] = text(r.string())
        elif pkttype in (9, 14):
            f['path'] = text(r.string())
            f['attrs'] = parse_attrs(r)
        elif pkttype == 10:
            f['handle'] = r.string().hex()
            f['attrs'] = parse_attrs(r)
        elif pkttype in (18, 20):
            f['path'] = text(r.string())
            f['newpath'] = text(r.string())
        elif pkttype == 200:
            f['name'] = text(r.string())
            if f['name'] in ('hardlink@openssh.com', 'posix-rename@openssh.com'):
                f['path'] = text(r.string())
                f['newpath'] = text(r.string())
            elif f['name'] == 'statvfs@openssh.com':
                f['path'] = text(r.string())
        rec('sftp', cid, **f)

    orig_log_received = asftp.SFTPServerHandler.log_received_packet
    orig_send = asftp.SFTPServerHandler.send_packet

    def log_received(self, pkttype, pktid, packet, *args, **kwargs):
        try:
            record_sftp_request(self, pkttype, pktid, packet.get_remaining_payload())
        except Exception as exc:
            rec('record_error', handler_conn_id(self), error=str(exc))
        return orig_log_received(self, pkttype, pktid, packet, *args, **kwargs)

    def send_reply(self, pkttype, pktid, *args):
        try:
            f = {'id': pktid, 'reply': reply_names.get(pkttype, str(pkttype))}
            r = Reader(b''.join(args))
            if pkttype != 2:
                r.u32()  # request id, echoed
            if pkttype == 101:
                f['code'] = r.u32()
                f['message'] = text(r.string())
            elif pkttype == 102:
                f['handle'] = r.string().hex()
            elif pkttype == 103:
                f['length'] = len(r.string())
            elif pkttype == 104:
                f['count'] = r.u32()
            if pkttype != 2:
                rec('sftp_reply', handler_conn_id(self), **f)
        except Exception as exc:
            rec('record_error', handler_conn_id(self), error=str(exc))
        return orig_send(self, pkttype, pktid, *args)

    asftp.SFTPServerHandler.log_received_packet = log_received
    asftp.SFTPServerHandler.send_packet = send_reply
    if OPTS.no_extensions:
        asftp.SFTPServerHandler._extensions = []

    state = {'write_opens': 0, 'writes': 0, 'renames': 0, 'dropped': False}
    failing_files = set()

    class FaultySFTPServer(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=OPTS.root)

        def open(self, path, pflags, attrs):
            if pflags & 0x2:  # SSH_FXF_WRITE
                state['write_opens'] += 1
                if state['write_opens'] == OPTS.fail_open_on_file:
                    rec('sftp_fault', getattr(self.connection, 'conn_id', 0), kind='open_failure',
                        file=state['write_opens'])
                    raise asyncssh.SFTPError(3, 'injected open failure')
            file_obj = super().open(path, pflags, attrs)
            if pflags & 0x2 and state['write_opens'] == OPTS.fail_write_on_file:
                failing_files.add(id(file_obj))
            return file_obj

        def _count_publish(self):
            state['renames'] += 1
            if state['renames'] == OPTS.fail_rename_on_file:
                rec('sftp_fault', getattr(self.connection, 'conn_id', 0), kind='rename_failure',
                    file=state['renames'])
                raise asyncssh.SFTPError(3, 'injected rename failure')

        def rename(self, oldpath, newpath):
            self._count_publish()
            if OPTS.rename_replaces:
                os.replace(self.map_path(oldpath), self.map_path(newpath))
                return None
            if OPTS.no_hardlinks:
                return self._check_then_replace(oldpath, newpath)
            return super().rename(oldpath, newpath)

        async def _check_then_replace(self, oldpath, newpath):
            # What a server without link() does: look, then rename over
            # whatever came meanwhile.
            new = self.map_path(newpath)
            if os.path.lexists(new):
                raise asyncssh.SFTPError(4, 'Failure')
            await asyncio.sleep(OPTS.rename_pause)
            os.replace(self.map_path(oldpath), new)

        def link(self, oldpath, newpath):
            self._count_publish()
            if OPTS.no_hardlinks:
                raise asyncssh.SFTPError(3, 'Operation not permitted')
            return super().link(oldpath, newpath)

        def posix_rename(self, oldpath, newpath):
            self._count_publish()
            return super().posix_rename(oldpath, newpath)

        def statvfs(self, path):
            if OPTS.statvfs_zero:
                return type('NoSizes', (), {f: 0 for f in (
                    'f_bsize', 'f_frsize', 'f_blocks', 'f_bfree', 'f_bavail', 'f_files',
                    'f_ffree', 'f_favail', 'f_fsid', 'f_flag', 'f_namemax')})()
            return super().statvfs(path)

        def listdir(self, path):
            if OPTS.refuse_listing and text(path).strip('/').count('/') >= 1:
                raise asyncssh.SFTPError(3, 'Permission denied')
            return super().listdir(path)

        def close(self, file_obj):
            failing_files.discard(id(file_obj))
            return super().close(file_obj)

        def write(self, file_obj, offset, data):
            cid = getattr(self.connection, 'conn_id', 0)
            state['writes'] += 1
            if state['writes'] == OPTS.close_after_writes and not state['dropped']:
                state['dropped'] = True
                rec('sftp_fault', cid, kind='drop', after_writes=state['writes'])
                self.connection.abort()
                raise asyncssh.SFTPConnectionLost('dropped by test server')
            if id(file_obj) in failing_files:
                failing_files.discard(id(file_obj))
                rec('sftp_fault', cid, kind='write_failure', file=state['write_opens'])
                raise asyncssh.SFTPError(OPTS.fail_write_status, 'injected write failure')
            return super().write(file_obj, offset, data)

    class RefuseSubsystemSession(asyncssh.SSHServerSession):
        def subsystem_requested(self, subsystem):
            return False

        def shell_requested(self):
            return False

        def exec_requested(self, command):
            return False

    class SilentSession(asyncssh.SSHServerSession):
        """Takes the subsystem and stays mute; for sftp-version4 it answers
        INIT once with VERSION 4."""

        def connection_made(self, chan):
            self.chan = chan
            self.buf = b''
            self.answered = sc != 'sftp-version4'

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
                exts = {}
                while r.left():
                    name = text(r.string())
                    exts[name] = text(r.string())
                rec('sftp', cid, op='INIT' if ptype == 1 else 'TYPE_%d' % ptype,
                    version=version, extensions=exts)
                self.chan.write(struct.pack('>IBI', 5, 2, 4))
                self.answered = True

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self.conn = conn

        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return sc not in KBDINT_SCENARIOS

        def kbdint_auth_supported(self):
            return sc in KBDINT_SCENARIOS

        def get_kbdint_challenge(self, username, lang, submethods):
            rec('kbdint_challenge')
            return '', '', '', [('Usuario: ', True)] if sc == 'kbdint-echo' else [('Password: ', False)]

        def validate_kbdint_response(self, username, responses):
            rec('kbdint_response', count=len(responses))
            return '', '', '', [('Password: ', False)]

        def validate_password(self, username, password):
            if sc in ('all-refused', 'password-refused-none-accepted'):
                return False
            ok = username == OPTS.user and password == OPTS.password
            if ok and sc == 'password-change':
                raise asyncssh.PasswordChangeRequired(OPTS.change_prompt)
            return ok

        def change_password(self, username, old_password, new_password):
            if sc != 'password-change':
                return False
            if username != OPTS.user or old_password != OPTS.password or not new_password:
                return False
            return OPTS.new_password is None or new_password == OPTS.new_password

        def session_requested(self):
            if sc == 'refuse-session':
                raise asyncssh.ChannelOpenError(OPTS.open_fail_code, OPTS.open_fail_text)
            if sc == 'refuse-subsystem':
                return RefuseSubsystemSession()
            return SilentSession()

        def auth_completed(self):
            if sc == 'ignore-flood':
                asyncio.get_event_loop().create_task(flood(self.conn))

    async def flood(conn):
        from asyncssh.packet import String, Boolean
        n_ign, n_dbg, n_req = OPTS.flood_ignores, OPTS.flood_debug, OPTS.flood_requests
        total = max(n_ign, n_dbg, n_req)
        pad = b'\0' * OPTS.flood_size
        for i in range(total):
            if i < n_ign:
                conn.send_packet(2, String(pad))
            if i < n_dbg:
                conn.send_packet(4, Boolean(False), String('flood %d' % i), String(''))
            if i < n_req:
                conn.raw_requests_pending += 1
                conn.send_packet(80, String('flood@corvane.test'), Boolean(True))
            if i % 50 == 49:
                await asyncio.sleep(0)
        rec('flood_sent', conn.conn_id, ignores=n_ign, debug=n_dbg, requests=n_req)

    return Server, (FaultySFTPServer if sc in SFTP_SCENARIOS else None)


def load_host_keys(asyncssh):
    algs = {'ed25519': ('ssh-ed25519', {}), 'ecdsa': ('ecdsa-sha2-nistp256', {}),
            'rsa': ('ssh-rsa', {'key_size': 3072})}
    keys = []
    for t in [x.strip() for x in OPTS.host_key_types.split(',') if x.strip()]:
        alg, kw = algs[t]
        path = os.path.join(OPTS.host_key_dir, t) if OPTS.host_key_dir else None
        key = None
        if path and os.path.exists(path):
            key = asyncssh.read_private_key(path)
        if key is None:
            key = asyncssh.generate_private_key(alg, comment='corvane-test-peer', **kw)
            if path:
                os.makedirs(OPTS.host_key_dir, exist_ok=True)
                tmp = '%s.%d.tmp' % (path, os.getpid())
                key.write_private_key(tmp)
                os.replace(tmp, path)  # atomic for servers starting side by side
        keys.append(key)
        out('HOSTKEY %s %s %s' % (alg, key.get_fingerprint('sha256'),
                                  key.export_public_key('openssh').decode().strip()))
    return keys


async def main():
    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def finish(*_):
        if not stop.done():
            stop.set_result(None)

    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, finish)
    if not OPTS.no_stdin_watch:
        def on_stdin():
            try:
                data = os.read(0, 4096)
            except OSError:
                data = b''
            if not data:
                loop.remove_reader(0)
                finish()
        try:
            loop.add_reader(0, on_stdin)
        except (OSError, ValueError, PermissionError):
            pass  # stdin not pollable (e.g. a regular file): rely on signals

    sc = OPTS.scenario
    if sc in ('bad-ident', 'close-on-accept', 'silent', 'ident-then-silent', 'long-line'):
        server = await asyncio.start_server(raw_peer, '127.0.0.1', 0)
    elif sc == 'flip-bit-relay':
        if not OPTS.target_port:
            sys.exit('flip-bit-relay needs --target-port')
        server = await asyncio.start_server(relay_peer, '127.0.0.1', 0)
    else:
        import asyncssh
        if OPTS.debug:
            import logging
            logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
            asyncssh.set_debug_level(2)
        server_cls, sftp_cls = build_asyncssh_server(asyncssh)
        if sc in hostile_server.SCENARIOS:
            hostile_server.install(asyncssh, OPTS, rec)
        keys = load_host_keys(asyncssh)
        # Password only, like the real fixture: asyncssh would also offer
        # keyboard-interactive on top of password auth.
        kw = dict(server_factory=server_cls, server_host_keys=keys, kbdint_auth=sc in KBDINT_SCENARIOS,
                  public_key_auth=False, host_based_auth=False)
        if sftp_cls:
            out('ROOT %s' % OPTS.root)
            kw['sftp_factory'] = sftp_cls
        else:
            kw['encoding'] = None
        for opt, name in (('kex_algs', 'kex_algs'), ('ciphers', 'encryption_algs'),
                          ('macs', 'mac_algs'), ('compression', 'compression_algs'),
                          ('host_key_algs', 'signature_algs')):
            v = getattr(OPTS, opt)
            if v:
                kw[name] = v.split(',')
        for opt in ('rekey_bytes', 'rekey_seconds', 'window', 'login_timeout'):
            v = getattr(OPTS, opt)
            if v is not None:
                kw[opt] = v
        if OPTS.max_packet is not None:
            kw['max_pktsize'] = OPTS.max_packet
        if OPTS.server_version:
            kw['server_version'] = OPTS.server_version
        server = await asyncssh.listen('127.0.0.1', 0, **kw)

    port = server.sockets[0].getsockname()[1] if hasattr(server, 'sockets') \
        else server.get_port()
    out('PORT %d' % port)
    await stop
    server.close()


def parse_args(argv):
    p = argparse.ArgumentParser(description='Corvane test SSH peer')
    p.add_argument('--scenario', default='normal')
    p.add_argument('--record')
    p.add_argument('--user', default='corvane')
    p.add_argument('--password', default='corvane-pw')
    p.add_argument('--new-password')
    p.add_argument('--change-prompt', default='Password expired; choose a new one')
    p.add_argument('--root')
    p.add_argument('--no-stdin-watch', action='store_true')
    p.add_argument('--fail-write-on-file', type=int, default=0)
    p.add_argument('--fail-write-status', type=int, default=4)
    p.add_argument('--fail-open-on-file', type=int, default=0)
    p.add_argument('--fail-rename-on-file', type=int, default=0)
    p.add_argument('--close-after-writes', type=int, default=0)
    p.add_argument('--rename-replaces', action='store_true')
    p.add_argument('--no-hardlinks', action='store_true')
    p.add_argument('--rename-pause', type=float, default=0.05)
    p.add_argument('--no-extensions', action='store_true')
    p.add_argument('--refuse-listing', action='store_true')
    p.add_argument('--statvfs-zero', action='store_true')
    p.add_argument('--open-fail-code', type=int, default=1)
    p.add_argument('--open-fail-text', default='administratively prohibited: no sessions')
    p.add_argument('--flood-ignores', type=int, default=500)
    p.add_argument('--flood-size', type=int, default=1000)
    p.add_argument('--flood-debug', type=int, default=5)
    p.add_argument('--flood-requests', type=int, default=20)
    p.add_argument('--length', type=int, default=20000)
    p.add_argument('--target-port', type=int, default=0)
    p.add_argument('--after', type=int)
    p.add_argument('--after-newkeys', type=int, default=8)
    p.add_argument('--bit', type=int, default=0, choices=range(8))
    p.add_argument('--kex-algs')
    p.add_argument('--ciphers')
    p.add_argument('--macs')
    p.add_argument('--compression')
    p.add_argument('--host-key-algs')
    p.add_argument('--host-key-types', default='ed25519,ecdsa,rsa')
    p.add_argument('--host-key-dir')
    p.add_argument('--rekey-bytes', type=int)
    p.add_argument('--rekey-seconds', type=float)
    p.add_argument('--window', type=int)
    p.add_argument('--max-packet', type=int)
    p.add_argument('--login-timeout', type=float)
    p.add_argument('--server-version')
    p.add_argument('--record-data', action='store_true')
    p.add_argument('--debug', action='store_true')
    hostile_server.add_options(p)
    return p.parse_args(argv)


SFTP_SCENARIOS = {'normal', 'sftp', 'ignore-flood', 'password-change',
                  'password-refused-none-accepted'} | hostile_server.SFTP_SCENARIOS
KBDINT_SCENARIOS = {'kbdint-echo', 'kbdint-twice'}
KNOWN = {'normal', 'sftp', 'password-refused-none-accepted', 'all-refused', 'kbdint-echo', 'kbdint-twice',
         'password-change', 'refuse-session', 'refuse-subsystem', 'sftp-silent',
         'sftp-version4', 'ignore-flood', 'bad-ident', 'close-on-accept', 'silent',
         'ident-then-silent', 'long-line', 'flip-bit-relay'} | hostile_server.SCENARIOS


if __name__ == '__main__':
    OPTS = parse_args(sys.argv[1:])
    if OPTS.scenario not in KNOWN:
        sys.exit('unknown scenario %r; known: %s' % (OPTS.scenario, ', '.join(sorted(KNOWN))))
    try:  # die with the parent even if it is SIGKILLed (PR_SET_PDEATHSIG)
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)
        if os.getppid() == 1:
            sys.exit(0)
    except (OSError, AttributeError):
        pass
    if OPTS.record:
        _record_file = open(OPTS.record, 'a', encoding='utf-8')
    own_root = False
    if OPTS.root is None and OPTS.scenario in SFTP_SCENARIOS:
        OPTS.root = tempfile.mkdtemp(prefix='corvane-peer-root-')
        own_root = True
    if OPTS.root:
        OPTS.root = os.path.realpath(OPTS.root)
    try:
        asyncio.run(main())
    finally:
        if own_root:
            shutil.rmtree(OPTS.root, ignore_errors=True)
