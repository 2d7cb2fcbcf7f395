"""What the client sends over asyncssh, recorded: connection-level messages,
channel messages, SFTP requests and the server's SFTP replies.

asyncssh builds its connections and SFTP handlers itself, so the recording
goes in by replacing asyncssh.connection.SSHServerConnection with
RecordingConnection and hooking the channel and SFTP handler classes
(install()). The hostile scenarios subclass whatever connection class is in
place, so they are installed after this.
"""

from dataclasses import dataclass

from asyncssh import channel as achan
from asyncssh import connection as ac
from asyncssh import sftp as asftp
from asyncssh.packet import SSHPacketHandler

from records import next_conn_id, rec
from wire import Reader, parse_attrs, sftp_init_extensions, text


@dataclass
class RecordOptions:
    password: str             # a password sent is recorded as matching it, empty or wrong
    record_data: bool         # also record channel_data lengths
    accept_none: bool         # "none" auth succeeds (password-refused-none-accepted)


def password_class(pw, password):
    if pw == '':
        return 'empty'
    return 'matches' if pw == password else 'wrong'


KEXINIT_FIELDS = ['kex', 'hostkey', 'enc_cs', 'enc_sc', 'mac_cs', 'mac_sc',
                  'comp_cs', 'comp_sc', 'lang_cs', 'lang_sc']


def record_conn_packet(conn, pkttype, payload, password):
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
        fields = {n: r.namelist() for n in KEXINIT_FIELDS}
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
            f['password'] = password_class(text(r.string()), password)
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


def record_chan_packet(chan, pkttype, payload, record_data):
    conn = chan._conn
    cid = getattr(conn, 'conn_id', 0)
    ch = chan._recv_chan
    r = Reader(payload)
    if pkttype == 93:
        rec('window_adjust', cid, channel=ch, bytes=r.u32())
    elif pkttype in (94, 95):
        if record_data:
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


class RecordingConnection(ac.SSHServerConnection):
    """Records every connection-level message the client sends. asyncssh
    constructs it, so its options are the class's, set by install()."""

    options = None  # RecordOptions

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.conn_id = next_conn_id()
        self.ident_recorded = False
        self.kexinit_count = 0
        self.raw_requests_pending = 0  # replies to our own global requests, not asyncssh's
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
            record_conn_packet(self, pkttype, payload, self.options.password)
        except Exception as exc:
            rec('record_error', self.conn_id, error=str(exc))
        if pkttype in (81, 82) and self.raw_requests_pending > 0:
            self.raw_requests_pending -= 1
            return True
        if pkttype == 50 and self.options.accept_none and not self._auth_complete:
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


SFTP_NAMES = {
    1: 'INIT', 3: 'OPEN', 4: 'CLOSE', 5: 'READ', 6: 'WRITE', 7: 'LSTAT',
    8: 'FSTAT', 9: 'SETSTAT', 10: 'FSETSTAT', 11: 'OPENDIR', 12: 'READDIR',
    13: 'REMOVE', 14: 'MKDIR', 15: 'RMDIR', 16: 'REALPATH', 17: 'STAT',
    18: 'RENAME', 19: 'READLINK', 20: 'SYMLINK', 200: 'EXTENDED'}
SFTP_REPLY_NAMES = {2: 'VERSION', 101: 'STATUS', 102: 'HANDLE', 103: 'DATA',
                    104: 'NAME', 105: 'ATTRS', 201: 'EXTENDED_REPLY'}


def handler_conn_id(handler):
    try:
        return handler._reader.get_extra_info('connection').conn_id
    except Exception:
        return 0


_sessions_of_connection = {}


def sftp_session_number(handler):
    """Which SFTP session of its connection a request came on: 1, 2, ...
    (handles and request ids are each session's own)."""
    number = getattr(handler, 'recorded_session', None)
    if number is None:
        cid = handler_conn_id(handler)
        number = _sessions_of_connection.get(cid, 0) + 1
        _sessions_of_connection[cid] = number
        handler.recorded_session = number
    return number


def record_sftp_request(handler, pkttype, pktid, payload):
    cid = handler_conn_id(handler)
    r = Reader(payload)
    op = SFTP_NAMES.get(pkttype, 'TYPE_%d' % pkttype)
    f = {'op': op, 'session': sftp_session_number(handler)}
    if pkttype == 1:
        f['version'] = r.u32()
        f['extensions'] = sftp_init_extensions(r)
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


def record_sftp_reply(handler, pkttype, pktid, args):
    f = {'id': pktid, 'reply': SFTP_REPLY_NAMES.get(pkttype, str(pkttype)), 'session': sftp_session_number(handler)}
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
        rec('sftp_reply', handler_conn_id(handler), **f)


def install(options, no_extensions):
    """Puts the recording into asyncssh; no_extensions: VERSION names none."""
    RecordingConnection.options = options
    ac.SSHServerConnection = RecordingConnection

    base_process = SSHPacketHandler.process_packet

    def chan_process_packet(self, pkttype, pktid, packet):
        try:
            record_chan_packet(self, pkttype, packet.get_remaining_payload(), options.record_data)
        except Exception as exc:  # a malformed packet is the client's fault, keep going
            rec('record_error', getattr(self._conn, 'conn_id', 0), error=str(exc))
        return base_process(self, pkttype, pktid, packet)

    achan.SSHChannel.process_packet = chan_process_packet

    # SFTP requests from the handler's own receive hook, replies from its send.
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
            record_sftp_reply(self, pkttype, pktid, args)
        except Exception as exc:
            rec('record_error', handler_conn_id(self), error=str(exc))
        return orig_send(self, pkttype, pktid, *args)

    asftp.SFTPServerHandler.log_received_packet = log_received
    asftp.SFTPServerHandler.send_packet = send_reply
    if no_extensions:
        asftp.SFTPServerHandler._extensions = []
