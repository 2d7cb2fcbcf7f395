"""The asyncssh server object of a scenario: which logins it accepts, which
sessions it opens, and the flood it sends after login."""

import asyncio
from dataclasses import dataclass
from typing import Optional

import asyncssh
from asyncssh.packet import Boolean, String

from records import rec
from sessions import RefuseSubsystemSession, SilentSession

KBDINT_SCENARIOS = {'kbdint-echo', 'kbdint-twice'}


@dataclass
class Flood:
    ignores: int = 500      # SSH_MSG_IGNORE sent
    size: int = 1000        # bytes in each
    debug: int = 5          # SSH_MSG_DEBUG sent
    requests: int = 20      # global requests wanting a reply; -1: until the connection is gone
    stop_reading: bool = False  # nothing the client sends is read meanwhile


@dataclass
class Login:
    scenario: str
    user: str
    password: str
    new_password: Optional[str] = None    # the only new password accepted, if given
    change_prompt: str = ''
    open_fail_code: int = 1               # refuse-session's channel open failure
    open_fail_text: str = ''
    flood: Optional[Flood] = None         # ignore-flood: what to send after login
    login_delay: float = 0                # seconds before a password is answered
    authorized_keys: Optional[str] = None # publickey auth for the keys this file holds
    close_after_key_refusals: int = 0     # the connection ends at this refusal of a key


def authorized_fingerprints(path):
    with open(path) as f:
        return {asyncssh.import_public_key(line.strip()).get_fingerprint()
                for line in f if line.strip() and not line.startswith('#')}


async def unread_flood(conn):
    # Whatever the client answers stays in its own buffers: this side reads nothing.
    conn._transport.pause_reading()
    rec('flood_stopped_reading', conn.conn_id)
    sent = 0
    try:
        while not conn._transport.is_closing():
            # Only as fast as the client takes them, so the flood is in its buffers, not ours.
            if conn._transport.get_write_buffer_size() > 256 * 1024:
                await asyncio.sleep(0.001)
                continue
            for _ in range(64):
                conn.raw_requests_pending += 1
                conn.send_packet(80, String('flood@corvane.test'), Boolean(True))
            sent += 64
            await asyncio.sleep(0)
    except Exception:
        pass
    rec('flood_sent', conn.conn_id, ignores=0, debug=0, requests=sent)


async def flood(conn, f):
    if f.stop_reading:
        return await unread_flood(conn)
    total = max(f.ignores, f.debug, f.requests)
    pad = b'\0' * f.size
    for i in range(total):
        if i < f.ignores:
            conn.send_packet(2, String(pad))
        if i < f.debug:
            conn.send_packet(4, Boolean(False), String('flood %d' % i), String(''))
        if i < f.requests:
            conn.raw_requests_pending += 1
            conn.send_packet(80, String('flood@corvane.test'), Boolean(True))
        if i % 50 == 49:
            await asyncio.sleep(0)
    rec('flood_sent', conn.conn_id, ignores=f.ignores, debug=f.debug, requests=f.requests)


class ScenarioServer(asyncssh.SSHServer):
    def __init__(self, login):
        self.login = login
        self.scenario = login.scenario

    def connection_made(self, conn):
        self.conn = conn
        self.key_refusals = 0

    def begin_auth(self, username):
        return True

    def public_key_auth_supported(self):
        return self.login.authorized_keys is not None

    def validate_public_key(self, username, key):
        login = self.login
        ok = username == login.user and key.get_fingerprint() in authorized_fingerprints(login.authorized_keys)
        if not ok:
            self.key_refusals += 1
            if self.key_refusals == login.close_after_key_refusals:
                self.conn.abort()
        return ok

    def password_auth_supported(self):
        return self.scenario not in KBDINT_SCENARIOS

    def kbdint_auth_supported(self):
        return self.scenario in KBDINT_SCENARIOS

    def get_kbdint_challenge(self, username, lang, submethods):
        rec('kbdint_challenge')
        prompt = ('Usuario: ', True) if self.scenario == 'kbdint-echo' else ('Password: ', False)
        return '', '', '', [prompt]

    def validate_kbdint_response(self, username, responses):
        rec('kbdint_response', count=len(responses))
        return '', '', '', [('Password: ', False)]

    def validate_password(self, username, password):
        login = self.login
        if self.scenario in ('all-refused', 'password-refused-none-accepted'):
            return False
        ok = username == login.user and password == login.password
        if ok and self.scenario == 'password-change':
            raise asyncssh.PasswordChangeRequired(login.change_prompt)
        if login.login_delay > 0:
            async def later():
                await asyncio.sleep(login.login_delay)
                return ok
            return later()
        return ok

    def change_password(self, username, old_password, new_password):
        login = self.login
        if self.scenario != 'password-change':
            return False
        if username != login.user or old_password != login.password or not new_password:
            return False
        return login.new_password is None or new_password == login.new_password

    def session_requested(self):
        if self.scenario == 'refuse-session':
            raise asyncssh.ChannelOpenError(self.login.open_fail_code, self.login.open_fail_text)
        if self.scenario == 'refuse-subsystem':
            return RefuseSubsystemSession()
        return SilentSession(answer_version4=self.scenario == 'sftp-version4')

    def auth_completed(self):
        if self.login.flood:
            asyncio.get_event_loop().create_task(flood(self.conn, self.login.flood))
