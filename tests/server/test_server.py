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
    --authorized-keys FILE   publickey auth too, for the keys whose
                         authorized_keys lines FILE holds
    --close-after-key-refusals N  the Nth key refused on a connection is not
                         answered: the connection just ends, without DISCONNECT
                         (a server's limit of tries, said by closing)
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
                 --close-after-writes N[,M...]  when the Nth WRITE (across the
                     whole run) arrives it is neither done nor answered and the
                     TCP connection is aborted; later connections work normally
                     until the Mth WRITE, and so on
                 --out-of-order  WRITEs are run concurrently, as some servers
                     do: each is held --max-hold MS (default 30) at most, a
                     random time drawn from --seed N (default 1), before its
                     data is written and its answer sent, while the requests
                     after it go on being processed. Other requests keep their
                     order; CLOSE, READ, FSTAT, FSETSTAT and fsync@openssh.com
                     first wait for the held WRITEs of their handle. With
                     --close-after-writes the Nth WRITE is held --max-hold,
                     then it is not done and the connection is aborted; the
                     WRITEs still held go with it, neither done nor answered,
                     while later ones done meanwhile leave holes in the file.
                     Records sftp_fault {kind: out_of_order, id, handle,
                     offset, overtaken} for each WRITE answered while earlier
                     ones are still held; the drop's record lists every WRITE
                     not done, the Nth first: held [{id, handle, offset, length}]
                 --close-after-publish N the Nth request that gives a file
                     its name and succeeds is done, then the TCP connection is aborted
                     before its answer; later connections work normally
                 --refuse-mkdir  every MKDIR fails with SSH_FX_FAILURE; records
                     sftp_fault {kind: mkdir_failure, path}
                 --hostile-texts the failures above carry, as their message,
                     a text that would take over a terminal printing it: ESC
                     sequences (window title, clear screen), CRs, line
                     breaks, bidi and C1 controls, then 100 KB of text
                     (HOSTILE_TEXT in sftp_server.py)
                 --silent-after-requests N  on every connection the first N
                     SFTP requests are answered (INIT aside) and every later
                     one is read and never answered, as a server in front of
                     a hung file system does; 0: nothing but VERSION
                 --silent-from-publish OP  the same from the first OP (rename,
                     hardlink or posix-rename) of each connection on, OP
                     included (silent_after.py). Both record sftp_fault
                     {kind: silent, id, op} at the first request not answered
                 --publish-does-nothing  RENAME, hardlink@openssh.com and
                     posix-rename@openssh.com answer OK and do nothing (a
                     hard link still fails with --no-hardlinks). Records
                     sftp_fault {kind: publish_does_nothing, path, newpath}
                 --writes-store-nothing  every WRITE answers OK and stores
                     nothing. Records sftp_fault {kind: write_lost} once per file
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
                 --limits P,R,W,H    VERSION also names limits@openssh.com,
                     answered with max-packet-length P, max-read-length R,
                     max-write-length W, max-open-handles H (server_limits.py)
                 --later-session-limits P,R,W,H  a connection's second and
                     later SFTP sessions answer these instead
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
    synthetic-listing  like normal, but every folder listing is made up as
                 it is read (nothing on disk): the drop folder holds
                 --listing-folders N day folders (default 20), each day
                 folder --listing-entries M files (default 200000); see
                 synthetic_listing.py
    unread-flood right after auth the server stops reading what the client
                 sends and sends global requests "flood@corvane.test" with
                 want_reply until the connection is gone; records
                 flood_stopped_reading, then flood_sent {requests} at the end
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
    http               answers like a web server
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
        (handles are hex text; every sftp record has `session`: 1 for the
        connection's first SFTP session, 2 for its second, ...)
    sftp_reply {id, reply: STATUS|HANDLE|DATA|NAME|ATTRS|..., [code, message],
        [handle], [length], [count]}
    sftp_fault {kind: write_failure|open_failure|rename_failure|mkdir_failure|drop|
                drop_after_publish|out_of_order, ...}
    session_data {channel, length}       (sftp-silent, sftp-version4)
    flood_sent {ignores, debug, requests}
    hostile {kind, ...}                  a fault injected by a hostile scenario
"""

import warnings

warnings.filterwarnings('ignore')  # noisy CryptographyDeprecationWarning at import

import argparse
import asyncio
import ctypes
import os
import shutil
import signal
import sys
import tempfile

import asyncssh

import hostile_server
import records
import recording
from raw_peers import RAW_SCENARIOS, FlipBitRelay, RawPeer, raw_opening
from records import out
from scenario_server import KBDINT_SCENARIOS, Flood, Login, ScenarioServer
import out_of_order
import synthetic_listing
import server_limits
import silent_after
from sftp_server import Faults, Publishing, sftp_factory

SFTP_SCENARIOS = {'normal', 'sftp', 'ignore-flood', 'password-change',
                  'password-refused-none-accepted', 'synthetic-listing'} | hostile_server.SFTP_SCENARIOS
KNOWN = {'normal', 'sftp', 'password-refused-none-accepted', 'all-refused', 'kbdint-echo', 'kbdint-twice',
         'password-change', 'refuse-session', 'refuse-subsystem', 'sftp-silent',
         'sftp-version4', 'ignore-flood', 'flip-bit-relay', 'synthetic-listing',
         'unread-flood'} | set(RAW_SCENARIOS) | hostile_server.SCENARIOS


def load_host_keys(types, key_dir):
    algs = {'ed25519': ('ssh-ed25519', {}), 'ecdsa': ('ecdsa-sha2-nistp256', {}),
            'rsa': ('ssh-rsa', {'key_size': 3072})}
    keys = []
    for t in [x.strip() for x in types.split(',') if x.strip()]:
        alg, kw = algs[t]
        path = os.path.join(key_dir, t) if key_dir else None
        key = None
        if path and os.path.exists(path):
            key = asyncssh.read_private_key(path)
        if key is None:
            key = asyncssh.generate_private_key(alg, comment='corvane-test-peer', **kw)
            if path:
                os.makedirs(key_dir, exist_ok=True)
                tmp = '%s.%d.tmp' % (path, os.getpid())
                key.write_private_key(tmp)
                os.replace(tmp, path)  # atomic for servers starting side by side
        keys.append(key)
        out('HOSTKEY %s %s %s' % (alg, key.get_fingerprint('sha256'),
                                  key.export_public_key('openssh').decode().strip()))
    return keys


def login_of(opts):
    flood = None
    if opts.scenario == 'ignore-flood':
        flood = Flood(ignores=opts.flood_ignores, size=opts.flood_size,
                      debug=opts.flood_debug, requests=opts.flood_requests)
    elif opts.scenario == 'unread-flood':
        flood = Flood(ignores=0, debug=0, requests=-1, stop_reading=True)
    return Login(scenario=opts.scenario, user=opts.user, password=opts.password,
                 new_password=opts.new_password, change_prompt=opts.change_prompt,
                 open_fail_code=opts.open_fail_code, open_fail_text=opts.open_fail_text,
                 flood=flood, login_delay=opts.login_delay,
                 authorized_keys=opts.authorized_keys,
                 close_after_key_refusals=opts.close_after_key_refusals)


def sftp_factory_of(opts):
    publishing = Publishing(rename_replaces=opts.rename_replaces, no_hardlinks=opts.no_hardlinks,
                            rename_pause=opts.rename_pause, refuse_listing=opts.refuse_listing,
                            statvfs_zero=opts.statvfs_zero)
    faults = Faults(fail_write_on_file=opts.fail_write_on_file,
                    fail_write_status=opts.fail_write_status,
                    fail_open_on_file=opts.fail_open_on_file,
                    fail_rename_on_file=opts.fail_rename_on_file,
                    close_after_writes=tuple(opts.close_after_writes),
                    close_after_publish=opts.close_after_publish,
                    refuse_mkdir=opts.refuse_mkdir, hostile_texts=opts.hostile_texts,
                    publish_does_nothing=opts.publish_does_nothing,
                    writes_store_nothing=opts.writes_store_nothing)
    return sftp_factory(opts.root, publishing, faults)


async def listen_asyncssh(opts):
    sc = opts.scenario
    if opts.debug:
        import logging
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
        asyncssh.set_debug_level(2)
    recording.install(recording.RecordOptions(password=opts.password, record_data=opts.record_data,
                                              accept_none=sc == 'password-refused-none-accepted'),
                      no_extensions=opts.no_extensions)
    if opts.out_of_order and sc in SFTP_SCENARIOS:
        out_of_order.install(opts.max_hold / 1000.0, opts.seed)
    if sc == 'synthetic-listing':
        synthetic_listing.install(opts.listing_folders, opts.listing_entries)
    if opts.limits and sc in SFTP_SCENARIOS:
        server_limits.install(opts.limits, opts.later_session_limits)
    if (opts.silent_after_requests is not None or opts.silent_from_publish) and sc in SFTP_SCENARIOS:
        silent_after.install(opts.silent_after_requests, opts.silent_from_publish)
    if sc in hostile_server.SCENARIOS:
        hostile_server.install(asyncssh, opts, records.rec)
    keys = load_host_keys(opts.host_key_types, opts.host_key_dir)
    login = login_of(opts)
    # Password only, like the real fixture: asyncssh would also offer
    # keyboard-interactive on top of password auth.
    kw = dict(server_factory=lambda: ScenarioServer(login), server_host_keys=keys,
              kbdint_auth=sc in KBDINT_SCENARIOS, public_key_auth=bool(opts.authorized_keys),
              host_based_auth=False)
    if sc in SFTP_SCENARIOS:
        out('ROOT %s' % opts.root)
        kw['sftp_factory'] = sftp_factory_of(opts)
    else:
        kw['encoding'] = None
    for opt, name in (('kex_algs', 'kex_algs'), ('ciphers', 'encryption_algs'),
                      ('macs', 'mac_algs'), ('compression', 'compression_algs'),
                      ('host_key_algs', 'signature_algs')):
        v = getattr(opts, opt)
        if v:
            kw[name] = v.split(',')
    for opt in ('rekey_bytes', 'rekey_seconds', 'window', 'login_timeout'):
        v = getattr(opts, opt)
        if v is not None:
            kw[opt] = v
    if opts.max_packet is not None:
        kw['max_pktsize'] = opts.max_packet
    if opts.server_version:
        kw['server_version'] = opts.server_version
    return await asyncssh.listen('127.0.0.1', 0, **kw)


async def main(opts):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def finish(*_):
        if not stop.done():
            stop.set_result(None)

    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, finish)
    if not opts.no_stdin_watch:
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

    sc = opts.scenario
    if sc in RAW_SCENARIOS:
        server = await asyncio.start_server(RawPeer(raw_opening(sc, opts.length)), '127.0.0.1', 0)
    elif sc == 'flip-bit-relay':
        if not opts.target_port:
            sys.exit('flip-bit-relay needs --target-port')
        relay = FlipBitRelay(opts.target_port, opts.after, opts.after_newkeys, opts.bit)
        server = await asyncio.start_server(relay, '127.0.0.1', 0)
    else:
        server = await listen_asyncssh(opts)

    port = server.sockets[0].getsockname()[1] if hasattr(server, 'sockets') \
        else server.get_port()
    out('PORT %d' % port)
    await stop
    server.close()


def limits_arg(value):
    try:
        return server_limits.parse(value)
    except ValueError:
        raise argparse.ArgumentTypeError('not packet,read,write,handles: %r' % value) from None


def counts_list(value):
    try:
        counts = [int(v) for v in value.split(',')]
    except ValueError:
        raise argparse.ArgumentTypeError('not a list of counts: %r' % value) from None
    return [n for n in counts if n > 0]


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
    p.add_argument('--login-delay', type=float, default=0)
    p.add_argument('--authorized-keys')
    p.add_argument('--close-after-key-refusals', type=int, default=0)
    p.add_argument('--fail-write-on-file', type=int, default=0)
    p.add_argument('--fail-write-status', type=int, default=4)
    p.add_argument('--fail-open-on-file', type=int, default=0)
    p.add_argument('--fail-rename-on-file', type=int, default=0)
    p.add_argument('--close-after-writes', type=counts_list, default=[])
    p.add_argument('--out-of-order', action='store_true')
    p.add_argument('--max-hold', type=float, default=30)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--close-after-publish', type=int, default=0)
    p.add_argument('--refuse-mkdir', action='store_true')
    p.add_argument('--hostile-texts', action='store_true')
    p.add_argument('--silent-after-requests', type=int)
    p.add_argument('--silent-from-publish', choices=sorted(silent_after.PUBLISH_OPS))
    p.add_argument('--publish-does-nothing', action='store_true')
    p.add_argument('--writes-store-nothing', action='store_true')
    p.add_argument('--rename-replaces', action='store_true')
    p.add_argument('--no-hardlinks', action='store_true')
    p.add_argument('--rename-pause', type=float, default=0.05)
    p.add_argument('--no-extensions', action='store_true')
    p.add_argument('--limits', type=limits_arg, help='offer limits@openssh.com: packet,read,write,handles')
    p.add_argument('--later-session-limits', type=limits_arg,
                   help="what a connection's second and later SFTP sessions answer instead")
    p.add_argument('--refuse-listing', action='store_true')
    p.add_argument('--statvfs-zero', action='store_true')
    p.add_argument('--open-fail-code', type=int, default=1)
    p.add_argument('--open-fail-text', default='administratively prohibited: no sessions')
    p.add_argument('--flood-ignores', type=int, default=500)
    p.add_argument('--flood-size', type=int, default=1000)
    p.add_argument('--flood-debug', type=int, default=5)
    p.add_argument('--flood-requests', type=int, default=20)
    p.add_argument('--listing-folders', type=int, default=20)
    p.add_argument('--listing-entries', type=int, default=200000)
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
        records.open_log(OPTS.record)
    own_root = False
    if OPTS.root is None and OPTS.scenario in SFTP_SCENARIOS:
        OPTS.root = tempfile.mkdtemp(prefix='corvane-peer-root-')
        own_root = True
    if OPTS.root:
        OPTS.root = os.path.realpath(OPTS.root)
    try:
        asyncio.run(main(OPTS))
    finally:
        if own_root:
            shutil.rmtree(OPTS.root, ignore_errors=True)
