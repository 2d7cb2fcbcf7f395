#!/usr/bin/python3
"""A known-good SSH client (asyncssh) that checks a test peer works before
Corvane's own client exists.

    ssh_probe.py --port P --user U --password PW [--new-password NPW]
                 [--put NAME [--data TEXT | --size N]] [--list DIR] [--timeout S]
                 [--kex-algs L] [--ciphers L] [--macs L] [--host-key-algs L]
                 [--keepalive S] [--hold S] [--rekey-bytes N]

Logs in with password auth, opens SFTP, optionally writes a file and lists a
directory, optionally stays connected --hold seconds sending keep-alives
every --keepalive seconds. Prints one JSON object: ok, error_class, error, server_version,
fingerprint (SHA256:...), host_key_alg, sftp_version, sha256 (of what --put wrote), listing. Exits 0 whenever it could
report (also on failure); 2 on bad usage.
"""

import warnings

warnings.filterwarnings('ignore')

import argparse
import asyncio
import hashlib
import json
import random

import asyncssh


class Client(asyncssh.SSHClient):
    def password_change_requested(self, prompt, lang):
        return (ARGS.password, ARGS.new_password) if ARGS.new_password else NotImplemented


async def probe():
    result = {'ok': False}
    kw = {}
    for opt, name in (('kex_algs', 'kex_algs'), ('ciphers', 'encryption_algs'),
                      ('macs', 'mac_algs'), ('host_key_algs', 'server_host_key_algs')):
        v = getattr(ARGS, opt)
        if v:
            kw[name] = v.split(',')
    if ARGS.rekey_bytes:
        kw['rekey_bytes'] = ARGS.rekey_bytes
    if ARGS.keepalive:
        kw['keepalive_interval'] = ARGS.keepalive
    try:
        conn, _ = await asyncssh.create_connection(
            Client, '127.0.0.1', ARGS.port, username=ARGS.user, password=ARGS.password,
            known_hosts=None, client_keys=None, agent_path=None,
            preferred_auth='password', **kw)
        async with conn:
            result['server_version'] = conn.get_extra_info('server_version')
            key = conn.get_server_host_key()
            if key is not None:
                result['fingerprint'] = key.get_fingerprint('sha256')
                result['host_key_alg'] = key.get_algorithm()
            async with conn.start_sftp_client() as sftp:
                result['sftp_version'] = sftp.version
                if ARGS.put:
                    data = ARGS.data.encode()
                    if ARGS.size is not None:  # incompressible, so byte counts are real
                        data = random.Random(ARGS.size).randbytes(ARGS.size)
                    result['sha256'] = hashlib.sha256(data).hexdigest()
                    async with sftp.open(ARGS.put, 'wb') as f:
                        await f.write(data)
                if ARGS.list is not None:
                    result['listing'] = sorted(await sftp.listdir(ARGS.list))
            if ARGS.hold:
                await asyncio.sleep(ARGS.hold)
            result['ok'] = True
    except Exception as exc:  # reported to the caller, which decides
        result['error_class'] = type(exc).__name__
        result['error'] = str(exc)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--user', required=True)
    p.add_argument('--password', required=True)
    p.add_argument('--new-password')
    p.add_argument('--put')
    p.add_argument('--data', default='corvane probe\n')
    p.add_argument('--size', type=int)
    p.add_argument('--list')
    p.add_argument('--timeout', type=float, default=20)
    p.add_argument('--kex-algs')
    p.add_argument('--ciphers')
    p.add_argument('--macs')
    p.add_argument('--host-key-algs')
    p.add_argument('--keepalive', type=float)
    p.add_argument('--rekey-bytes', type=int)
    p.add_argument('--hold', type=float)
    global ARGS
    ARGS = p.parse_args()

    async def bounded():
        try:
            return await asyncio.wait_for(probe(), ARGS.timeout)
        except asyncio.TimeoutError:
            return {'ok': False, 'error_class': 'Timeout', 'error': 'probe timed out'}

    print(json.dumps(asyncio.run(bounded())), flush=True)


if __name__ == '__main__':
    main()
