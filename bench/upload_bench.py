#!/usr/bin/python3
"""Upload benchmark: corvane-drop against OpenSSH sftp, curl's sftp:// and an ssh pipe.

Starts its own sshd on 127.0.0.1 (throwaway user, own host keys, internal-sftp),
forces one cipher and MAC per server, and times each client on the same files.
Needs root (sshd, useradd). Prints Markdown tables; --out also writes them.

    bench/upload_bench.py --drop build-bench/tools/corvane-drop            # loopback
    bench/upload_bench.py --drop ... --delay                               # 50 ms RTT, 100 Mbit/s
"""
import argparse
import datetime
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

USER = "corvane-test"
PASSWORD = "corvane-test-pw"
SSHD = "/usr/sbin/sshd"
HERE = os.path.dirname(os.path.abspath(__file__))

ALGORITHM_SETS = [
    ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    ("aes256-ctr", "hmac-sha2-512"),
]
# libssh2 before 1.11 has no encrypt-then-MAC; curl then gets the plain MAC.
CURL_MAC_FALLBACK = {"hmac-sha2-256-etm@openssh.com": "hmac-sha2-256",
                     "hmac-sha2-512-etm@openssh.com": "hmac-sha2-512"}

MiB = 1 << 20


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_tcp(port, timeout, alive):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not alive():
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                # sshd greets first; wait for the banner so it is really up.
                s.settimeout(2)
                if s.recv(4).startswith(b"SSH-"):
                    return True
        except OSError:
            time.sleep(0.05)
    return False


def children_of(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def die_with_parent():
    """Run in the child before exec: a killed benchmark leaves no sshd or proxy behind."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def own_cpu(pid):
    """CPU seconds of the process itself (utime + stime)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CpuSampler(threading.Thread):
    """Sums the CPU of a process's descendants by sampling /proc: sshd does
    not always reap its session processes, so cutime would miss them. Each
    process loses at most its last interval."""

    def __init__(self, root, interval=0.02):
        super().__init__(daemon=True)
        self.root, self.interval = root, interval
        self.seen = {}
        self.stop_flag = False

    def sample(self):
        stack = list(children_of(self.root))
        while stack:
            pid = stack.pop()
            c = own_cpu(pid)
            if c is not None:
                self.seen[pid] = max(self.seen.get(pid, 0.0), c)
            stack += children_of(pid)

    def run(self):
        while not self.stop_flag:
            self.sample()
            time.sleep(self.interval)

    def total(self):
        self.stop_flag = True
        self.join(2)
        return sum(self.seen.values())


class User:
    def __init__(self):
        try:
            pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["/usr/sbin/useradd", "-m", "-U", "-s", "/bin/bash", "-c",
                            "Corvane test account", USER], check=True, capture_output=True)
        subprocess.run(["/usr/sbin/chpasswd"], input=f"{USER}:{PASSWORD}\n", text=True,
                       check=True, capture_output=True)
        pw = pwd.getpwnam(USER)
        self.uid, self.gid, self.home = pw.pw_uid, pw.pw_gid, pw.pw_dir
        os.makedirs(self.home, exist_ok=True)
        os.chown(self.home, self.uid, self.gid)
        os.chmod(self.home, 0o755)

    def mkdir(self, rel):
        path = os.path.join(self.home, rel)
        os.makedirs(path, exist_ok=True)
        # Every level below home belongs to the user.
        p = path
        while os.path.realpath(p) != os.path.realpath(self.home):
            os.chown(p, self.uid, self.gid)
            p = os.path.dirname(p)
        return path

    def path(self, rel):
        return os.path.join(self.home, rel)


class Sshd:
    def __init__(self, workdir, keydir, ciphers, macs):
        self.dir = tempfile.mkdtemp(prefix="sshd-", dir=workdir)
        self.ciphers, self.macs = ciphers, macs
        self.logfile = os.path.join(self.dir, "sshd.log")
        for _ in range(5):
            self.port = free_port()
            cfg = [f"ListenAddress 127.0.0.1:{self.port}"]
            cfg += [f"HostKey {os.path.join(keydir, 'ssh_host_' + k + '_key')}" for k in ("ed25519", "rsa", "ecdsa")]
            cfg += [f"PidFile {os.path.join(self.dir, 'sshd.pid')}",
                    "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                    "PubkeyAuthentication no", "PermitEmptyPasswords no", "PermitRootLogin no",
                    "UsePAM no", "StrictModes no", "AuthorizedKeysFile none",
                    "Subsystem sftp internal-sftp", "LogLevel DEBUG1", "SyslogFacility AUTH",
                    "LoginGraceTime 60", "MaxStartups 100:30:200", "MaxAuthTries 10",
                    "X11Forwarding no", "PrintMotd no", "UseDNS no", f"AllowUsers {USER}"]
            conf = os.path.join(self.dir, "sshd_config")
            with open(conf, "w") as f:
                f.write("\n".join(cfg) + "\n")
            args = [SSHD, "-D", "-e", "-f", conf, "-E", self.logfile,
                    "-o", f"Ciphers={ciphers}", "-o", f"MACs={macs}"]
            out = open(os.path.join(self.dir, "sshd.out"), "w")
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         preexec_fn=die_with_parent)
            if wait_tcp(self.port, 15, lambda: self.proc.poll() is None):
                return
            self.proc.kill()
            self.proc.wait()
            if "Address already in use" not in self.log_text():
                raise RuntimeError("sshd did not start:\n" + self.log_text()[-2000:])
        raise RuntimeError("sshd: no free port")

    def log_text(self):
        text = ""
        for name in ("sshd.log", "sshd.out"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def log_size(self):
        try:
            return os.path.getsize(self.logfile)
        except OSError:
            return 0

    def log_since(self, offset):
        with open(self.logfile, errors="replace") as f:
            f.seek(offset)
            return f.read()

    def settle(self, timeout=5.0):
        """Waits until no session process is left, so CPU figures are complete."""
        end = time.monotonic() + timeout
        while children_of(self.proc.pid) and time.monotonic() < end:
            time.sleep(0.01)


    def stop(self):
        if self.proc.poll() is None:
            kids = children_of(self.proc.pid)
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for k in kids:
                try:
                    os.kill(k, signal.SIGKILL)
                except OSError:
                    pass


class Proxy:
    def __init__(self, target_port, delay_ms, rate_mbit):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "delay_proxy.py"), "--listen-port", "0",
             "--target-port", str(target_port), "--delay-ms", str(delay_ms), "--rate-mbit", str(rate_mbit)],
            stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("delay proxy did not start")
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Watcher(threading.Thread):
    """Polls a directory tree for the bytes the server has written: the
    transfer phase is from the first byte on disk to the last."""

    def __init__(self, root, expected, interval=0.004):
        super().__init__(daemon=True)
        self.root, self.expected, self.interval = root, expected, interval
        self.first = self.last = None
        self.stop_flag = False

    def total(self):
        n = 0
        stack = [self.root]
        while stack:
            try:
                with os.scandir(stack.pop()) as it:
                    for e in it:
                        if e.is_dir(follow_symlinks=False):
                            stack.append(e.path)
                        elif e.is_file(follow_symlinks=False):
                            n += e.stat(follow_symlinks=False).st_size
            except OSError:
                pass
        return n

    def run(self):
        while not self.stop_flag:
            n = self.total()
            now = time.perf_counter()
            if n > 0 and self.first is None:
                self.first = now
            if n >= self.expected:
                self.last = now
                return
            time.sleep(self.interval)

    def phase(self):
        if self.first is None or self.last is None:
            return None
        return self.last - self.first


class Clients:
    """Command lines of every client against one server port."""

    def __init__(self, work, drop, port, ciphers, macs, curl_port=None):
        self.work, self.drop, self.port = work, drop, port
        self.curl_port = curl_port or port
        self.ssh_opts = ["-o", f"Ciphers={ciphers}", "-o", f"MACs={macs}",
                         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                         "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                         "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR",
                         # sftp -b turns batch mode on, which would forbid the password.
                         "-o", "BatchMode=no", "-o", "Compression=no"]
        self.askpass = os.path.join(work, "askpass")
        if not os.path.exists(self.askpass):
            with open(self.askpass, "w") as f:
                f.write('#!/bin/sh\nprintf \'%s\\n\' "$CORVANE_BENCH_SECRET"\n')
            os.chmod(self.askpass, 0o700)
        self.env = dict(os.environ, SSH_ASKPASS=self.askpass, SSH_ASKPASS_REQUIRE="force",
                        CORVANE_BENCH_SECRET=PASSWORD, CORVANE_PASSWORD=PASSWORD, DISPLAY=":0")
        self.env.pop("SSH_AUTH_SOCK", None)
        self.curl_config = os.path.join(work, "curl.cfg")
        if not os.path.exists(self.curl_config):
            with open(self.curl_config, "w") as f:
                f.write(f'user = "{USER}:{PASSWORD}"\n')
            os.chmod(self.curl_config, 0o600)

    def corvane(self, remote_dir, files=(), listing=False):
        cmd = [self.drop, "--host", "127.0.0.1", "--port", str(self.port), "--user", USER, "--dir", remote_dir]
        if listing:
            cmd.append("--list")
        return cmd + list(files), None

    def sftp(self, batch_lines, buffer=None):
        batch = os.path.join(self.work, f"batch-{time.monotonic_ns()}")
        with open(batch, "w") as f:
            f.write("\n".join(batch_lines) + "\n")
        cmd = ["sftp", "-q", "-P", str(self.port)] + self.ssh_opts
        if buffer:
            cmd += ["-B", str(buffer)]
        return cmd + ["-b", batch, f"{USER}@127.0.0.1"], None

    def curl_upload(self, files, remote_dir):
        names = [os.path.basename(f) for f in files]
        src = os.path.dirname(files[0])
        glob = names[0] if len(names) == 1 else "{" + ",".join(names) + "}"
        cmd = ["curl", "-sS", "-f", "-k", "-K", self.curl_config, "--ftp-create-dirs",
               "-T", os.path.join(src, glob) if len(names) == 1 else glob,
               f"sftp://127.0.0.1:{self.curl_port}/~/{remote_dir}/"]
        return cmd, (src if len(names) > 1 else None)

    def curl_list(self, remote_dir):
        return ["curl", "-sS", "-f", "-k", "-K", self.curl_config,
                f"sftp://127.0.0.1:{self.curl_port}/~/{remote_dir}/"], None

    def ssh_pipe(self, local, remote_path):
        ssh = " ".join(["ssh", "-p", str(self.port)] + [shq(o) for o in self.ssh_opts]
                       + [f"{USER}@127.0.0.1", shq(f"cat > {remote_path}")])
        return ["/bin/sh", "-c", f"cat {shq(local)} | /usr/bin/time -f '%M %U %S' -o {shq(self.work)}/pipe.time {ssh}"], None


def shq(s):
    return "'" + s.replace("'", "'\\''") + "'"


class Sample:
    def __init__(self, wall, rss_kib, user_s, sys_s, server_cpu, phase, kex):
        self.wall, self.rss_kib, self.user_s, self.sys_s = wall, rss_kib, user_s, sys_s
        self.server_cpu, self.phase, self.kex = server_cpu, phase, kex


KEX_RE = {
    "kex": re.compile(r"kex: algorithm: (\S+)"),
    "hostkey": re.compile(r"kex: host key algorithm: (\S+)"),
    "c2s": re.compile(r"kex: client->server cipher: (\S+) MAC: (\S+) compression: (\S+)"),
}


def parse_kex(text):
    out = {}
    for k, rx in KEX_RE.items():
        m = rx.findall(text)
        if m:
            out[k] = m[-1]
    return out


def run_client(cmd_cwd, sshd, watch=None, expected=0, check_output=None):
    cmd, cwd = cmd_cwd
    timefile = os.path.join(os.path.dirname(sshd.dir), "client.time")
    piped = cmd[0] == "/bin/sh"
    full = cmd if piped else ["/usr/bin/time", "-f", "%M %U %S", "-o", timefile] + cmd
    if piped:
        timefile = os.path.join(os.path.dirname(sshd.dir), "pipe.time")
    sshd.settle()
    sampler = CpuSampler(sshd.proc.pid)
    sampler.start()
    log0 = sshd.log_size()
    watcher = None
    if watch:
        watcher = Watcher(watch, expected)
        watcher.start()
    t0 = time.perf_counter()
    p = subprocess.run(full, cwd=cwd, env=CLIENT_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, text=True)
    wall = time.perf_counter() - t0
    if watcher:
        watcher.stop_flag = True
        watcher.join(2)
    sshd.settle()
    server_cpu = sampler.total()
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0] if not piped else 'ssh pipe'} failed ({p.returncode}): "
                           f"{p.stderr.strip()[-800:]}")
    if check_output is not None:
        check_output(p.stdout)
    with open(timefile) as f:
        fields = f.read().split()
    kex = parse_kex(sshd.log_since(log0))
    phase = watcher.phase() if watcher else None
    return Sample(wall, int(fields[0]), float(fields[1]), float(fields[2]), server_cpu, phase, kex)


def upload_once(user, rel, name, make, sshd, nbytes, watch, check):
    """One upload into the user's folder rel: timed, the bytes on the server
    checked, the folder removed again."""
    target = user.path(rel)
    if name.startswith("ssh pipe"):
        user.mkdir(rel)
    s = run_client(make(rel), sshd, watch=target if watch else None, expected=nbytes, check_output=check)
    got = Watcher(target, 0).total()
    if got != nbytes:
        raise RuntimeError(f"{name}: server holds {got} bytes, expected {nbytes}")
    shutil.rmtree(target, ignore_errors=True)
    return s


CLIENT_ENV = None


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


def make_files(work, count, size):
    folder = os.path.join(work, f"files-{count}x{size}")
    os.mkdir(folder)
    for i in range(count):
        make_file(os.path.join(folder, f"f{i:05d}.bin"), size)
    return folder


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, nd=1):
    return "–" if x is None else f"{x:.{nd}f}"


class Results:
    def __init__(self):
        self.rows = []  # (section, case, algos, client, samples, bytes)

    def add(self, section, case, algos, client, samples, nbytes, shown):
        self.rows.append((section, case, algos, client, samples, nbytes, shown))

    def get(self, section, case, algos, client):
        for r in self.rows:
            if r[:4] == (section, case, algos, client):
                return r
        return None


def verify_algos(samples, ciphers, macs):
    bad = [s.kex for s in samples if s.kex.get("c2s", (None, None))[:2] != (ciphers, macs)]
    return "" if not bad else f" (!! negotiated {bad[0].get('c2s')})"


def bench_loopback(args, work, keydir, user, files, res, drop):
    big, small = files
    big_size = 0 if args.skip_big else os.path.getsize(big)
    base = "corvane-bench-%d" % os.getpid()
    user.mkdir(base + "/empty")
    for ciphers, macs in ALGORITHM_SETS:
        algos = f"{ciphers} + {macs}"
        log(f"== loopback, {algos}")
        sshd = Sshd(work, keydir, ciphers, macs)
        curl_sshd = None
        curl_macs = macs
        cl = Clients(work, drop, sshd.port, ciphers, macs)
        global CLIENT_ENV
        CLIENT_ENV = cl.env
        # Does curl's SSH library speak this MAC? Else a second server for it.
        probe = subprocess.run(cl.curl_list(base + "/empty")[0], env=cl.env, capture_output=True, text=True)
        if probe.returncode != 0 and macs in CURL_MAC_FALLBACK:
            curl_macs = CURL_MAC_FALLBACK[macs]
            curl_sshd = Sshd(work, keydir, ciphers, curl_macs)
            cl.curl_port = curl_sshd.port
            log(f"   curl cannot use {macs}; it gets {curl_macs}")
        curl_server = curl_sshd or sshd
        curl_algos = f"{ciphers} + {curl_macs}"

        clients_big = [
            ("corvane-drop", sshd, lambda d: cl.corvane(d, [big])),
            ("sftp", sshd, lambda d: cl.sftp([f"-mkdir {d}", f"put {big} {d}/"])),
            ("sftp -B 16384", sshd, lambda d: cl.sftp([f"-mkdir {d}", f"put {big} {d}/"], 16384)),
            ("curl sftp://", curl_server, lambda d: cl.curl_upload([big], d)),
            ("ssh pipe, cat > f", sshd, lambda d: cl.ssh_pipe(big, f"{d}/{os.path.basename(big)}")),
        ]
        def clients_for(files, only_corvane=False):
            clients = [("corvane-drop", sshd, lambda d: cl.corvane(d, files))]
            if only_corvane:
                return clients
            return clients + [
                ("sftp", sshd, lambda d: cl.sftp([f"-mkdir {d}"] + [f"put {f} {d}/" for f in files])),
                ("sftp -B 16384", sshd,
                 lambda d: cl.sftp([f"-mkdir {d}"] + [f"put {f} {d}/" for f in files], 16384)),
                ("curl sftp://", curl_server, lambda d: cl.curl_upload(files, d)),
            ]

        def expect_lines(n):
            def check(out):
                got = len([l for l in out.splitlines() if l.strip()])
                if got != n:
                    raise RuntimeError(f"corvane-drop printed {got} names, expected {n}")
            return check

        cases = []
        if not args.skip_big:
            cases.append((f"1 file of {big_size // MiB} MiB", clients_big, big_size, True, 1))
        if not args.skip_small:
            for folder, only_corvane in small:
                files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
                cases.append((f"{len(files)} files of {os.path.getsize(files[0]) // 1024} KiB",
                              clients_for(files, only_corvane), sum(os.path.getsize(f) for f in files), False,
                              len(files)))
        for case, clients, nbytes, watch, count in cases:
            samples = {name: [] for name, _, _ in clients}
            for run in range(args.runs):
                for name, server, make in clients:
                    rel = f"{base}/run-{len(res.rows)}-{run}-{abs(hash(name)) % 10000}"
                    user.mkdir(os.path.dirname(rel))
                    check = expect_lines(count) if name == "corvane-drop" else None
                    s = upload_once(user, rel, name, make, server, nbytes, watch, check)
                    samples[name].append(s)
                    log(f"   {case} run {run + 1} {name}: {s.wall:.2f} s, {nbytes / s.wall / 1e6:.1f} MB/s, "
                        f"RSS {s.rss_kib / 1024:.1f} MiB")
            for name, server, _ in clients:
                a = curl_algos if server is curl_server and name.startswith("curl") else algos
                res.add("loopback", case, algos, name, samples[name], nbytes,
                        a + verify_algos(samples[name], ciphers, curl_macs if a == curl_algos else macs))

        if not args.skip_latency:
            latency_clients = [
                ("corvane-drop --list", sshd, lambda: cl.corvane(base + "/empty", listing=True)),
                ("sftp ls", sshd, lambda: cl.sftp([f"ls {base}/empty"])),
                ("curl sftp:// listing", curl_server, lambda: cl.curl_list(base + "/empty")),
            ]
            samples = {name: [] for name, _, _ in latency_clients}
            for run in range(args.latency_runs):
                for name, server, make in latency_clients:
                    samples[name].append(run_client(make(), server))
            for name, server, _ in latency_clients:
                a = curl_algos if name.startswith("curl") else algos
                res.add("loopback", "connect + login + first listing (empty)", algos, name, samples[name], 0,
                        a + verify_algos(samples[name], ciphers, curl_macs if a == curl_algos else macs))
                log(f"   latency {name}: {med([s.wall for s in samples[name]]) * 1000:.0f} ms")
        sshd.stop()
        if curl_sshd:
            curl_sshd.stop()
    shutil.rmtree(user.path(base), ignore_errors=True)


def bench_delay(args, work, keydir, user, res, drop):
    ciphers, macs = ALGORITHM_SETS[0]
    algos = f"{ciphers} + {macs}"
    base = "corvane-bench-%d" % os.getpid()
    log(f"== delay proxy {args.rtt_ms} ms RTT, {args.rate_mbit} Mbit/s, {algos}")
    sshd = Sshd(work, keydir, ciphers, macs)
    proxy = Proxy(sshd.port, args.rtt_ms / 2, args.rate_mbit)
    direct = Clients(work, drop, sshd.port, ciphers, macs)
    cl = Clients(work, drop, proxy.port, ciphers, macs)
    global CLIENT_ENV
    CLIENT_ENV = cl.env
    try:
        # A year of daily drops: 365 day folders of 3 files each.
        year = user.mkdir(base + "/year")
        today = datetime.date.today()
        now = time.time()
        for d in range(365):
            day = today - datetime.timedelta(days=d)
            folder = os.path.join(year, day.isoformat())
            os.mkdir(folder)
            os.chown(folder, user.uid, user.gid)
            for i in range(3):
                p = os.path.join(folder, f"archivo_{i + 1}.txt")
                with open(p, "w") as f:
                    f.write(f"{day} {i}\n")
                os.chown(p, user.uid, user.gid)
                t = now - d * 86400 - i * 60
                os.utime(p, (t, t))
        user.mkdir(base + "/empty")

        def expect_recent(out):
            got = len([l for l in out.splitlines() if l.strip()])
            if got != 50:
                raise RuntimeError(f"corvane-drop --list printed {got} lines, expected 50")

        # sftp lists only the drop folder: one `ls`, as in the reference figure.
        lat = [
            ("365 day folders", "corvane-drop --list", lambda c: c.corvane(base + "/year", listing=True),
             expect_recent),
            ("365 day folders", "sftp ls", lambda c: c.sftp([f"ls {base}/year"]), None),
            ("empty folder", "corvane-drop --list", lambda c: c.corvane(base + "/empty", listing=True), None),
            ("empty folder", "sftp ls", lambda c: c.sftp([f"ls {base}/empty"]), None),
        ]
        for label, via in (() if args.skip_latency else (("loopback", direct), ("proxy", cl))):
            samples = {(what, name): [] for what, name, _, _ in lat}
            for run in range(args.runs):
                for what, name, make, check in lat:
                    samples[(what, name)].append(run_client(make(via), sshd, check_output=check))
            for what, name, _, _ in lat:
                got = samples[(what, name)]
                res.add("delay" if label == "proxy" else "loopback", f"connect + first listing, {what}",
                        algos, name, got, 0, algos + verify_algos(got, ciphers, macs))
                log(f"   {label} {what} {name}: {med([s.wall for s in got]):.3f} s")

        size = args.delay_mb * 1000000
        src = os.path.join(work, "delay.bin")
        make_file(src, size)
        ups = [
            ("corvane-drop", lambda d: cl.corvane(d, [src])),
            ("sftp", lambda d: cl.sftp([f"-mkdir {d}", f"put {src} {d}/"])),
            ("sftp -B 16384", lambda d: cl.sftp([f"-mkdir {d}", f"put {src} {d}/"], 16384)),
            ("ssh pipe, cat > f", lambda d: cl.ssh_pipe(src, f"{d}/delay.bin")),
        ]
        samples = {name: [] for name, _ in ups}
        for run in range(0 if args.skip_big else args.runs):
            for name, make in ups:
                rel = f"{base}/up-{run}-{abs(hash(name)) % 10000}"
                s = upload_once(user, rel, name, make, sshd, size, True, None)
                samples[name].append(s)
                log(f"   {args.delay_mb} MB run {run + 1} {name}: {s.wall:.2f} s"
                    f", phase {fmt(s.phase, 2)} s")
        for name, _ in ([] if args.skip_big else ups):
            res.add("delay", f"1 file of {args.delay_mb} MB", algos, name, samples[name], size,
                    algos + verify_algos(samples[name], ciphers, macs))

        # Batches of files: the wait per file, not the bytes, decides here.
        for count, kib in ((100, 16), (30, 1024)):
            folder = make_files(work, count, kib * 1024)
            files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
            nbytes = count * kib * 1024
            case = f"{count} files of {kib // 1024} MiB" if kib >= 1024 else f"{count} files of {kib} KiB"
            batch = [
                ("corvane-drop", lambda d: cl.corvane(d, files)),
                ("sftp", lambda d: cl.sftp([f"-mkdir {d}"] + [f"put {f} {d}/" for f in files])),
            ]
            samples = {name: [] for name, _ in batch}
            for run in range(args.batch_runs):
                for name, make in batch:
                    rel = f"{base}/batch-{count}-{run}-{abs(hash(name)) % 10000}"
                    s = upload_once(user, rel, name, make, sshd, nbytes, False, None)
                    samples[name].append(s)
                    log(f"   {case} run {run + 1} {name}: {s.wall:.2f} s")
            for name, _ in batch:
                res.add("delay", case, algos, name, samples[name], nbytes,
                        algos + verify_algos(samples[name], ciphers, macs))
    finally:
        proxy.stop()
        sshd.stop()
        shutil.rmtree(user.path(base), ignore_errors=True)


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores ({subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()} usable), {model}"


def versions():
    ssh = subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip()
    curl = subprocess.run(["curl", "-V"], capture_output=True, text=True).stdout.splitlines()[0]
    lib = re.search(r"libssh2?/\S+", curl)
    return ssh, curl.split(" (")[0], lib.group(0) if lib else "?"


def report(res, args, commit, started, load):
    out = []
    ssh, curl, lib = versions()
    out.append(f"Date {started:%Y-%m-%d %H:%M}; machine: {machine()}; load average at start {load}; "
               f"benchmark processes at nice {os.nice(0)}.")
    out.append(f"corvane-drop at commit {commit}; {ssh}; server sshd internal-sftp; "
               f"{curl} with {lib}. Medians of {args.runs} runs "
               f"(latency: {args.latency_runs}). MB = 10^6 bytes.")
    out.append("")
    out.append("MB/s is bytes over the client's whole wall time, connection and login included; "
               "'transfer' is first to last byte on the server's disk. RSS is the peak of the client "
               "(largest process of its tree, /usr/bin/time %M); CPU is user+system seconds.")
    out.append("")
    out.append("| Where | Case | Algorithms | Client | Wall s | MB/s | Transfer MB/s | Peak RSS MiB "
               "| Client CPU s | Server CPU s |")
    out.append("|---|---|---|---|---:|---:|---:|---:|---:|---:|")
    for section, case, algos, client, samples, nbytes, shown in res.rows:
        wall = med([s.wall for s in samples])
        phase = med([s.phase for s in samples])
        rate = nbytes / wall / 1e6 if nbytes else None
        trate = nbytes / phase / 1e6 if nbytes and phase else None
        out.append(f"| {section} | {case} | {shown} | {client} | {wall:.3f} | {fmt(rate)} | {fmt(trate)} | "
                   f"{med([s.rss_kib for s in samples]) / 1024:.1f} | "
                   f"{med([s.user_s + s.sys_s for s in samples]):.2f} | {med([s.server_cpu for s in samples]):.2f} |")
    out.append("")
    # Ratios: corvane over each other client, same case, same run.
    ratio_lines = []
    for section, case, algos, client, samples, nbytes, shown in res.rows:
        if not client.startswith("corvane"):
            continue
        mine = med([s.wall for s in samples])
        for other in res.rows:
            if other[:3] != (section, case, algos) or other[3].startswith("corvane"):
                continue
            theirs = med([s.wall for s in other[4]])
            kind = "speed" if nbytes else "latency"
            value = theirs / mine
            note = "higher is better" if nbytes else "their time / ours: higher is better"
            ratio_lines.append(f"| {section} | {case} | {algos} | {client} / {other[3]} | {value:.2f}× | {kind}, {note} |")
    if ratio_lines:
        out.append("| Where | Case | Algorithms | Ratio | Value | |")
        out.append("|---|---|---|---|---:|---|")
        out += ratio_lines
        out.append("")
    if args.delay:
        out.append(f"'delay' rows go through bench/delay_proxy.py ({args.rtt_ms:g} ms round trip, "
                   f"{args.rate_mbit:g} Mbit/s each way); 'loopback' rows are the same clients without it.")
        out.append("")
        link = args.rate_mbit * 1e6 / 8
        extra = []
        for section, case, algos, client, samples, nbytes, shown in res.rows:
            if section == "delay" and nbytes:
                phase = med([s.phase for s in samples])
                wall = med([s.wall for s in samples])
                extra.append(f"| {client} | {nbytes / wall / link:.2f} | "
                             f"{fmt(nbytes / phase / link if phase else None, 2)} |")
        if extra:
            out.append(f"Share of the link rate ({args.rate_mbit:g} Mbit/s = {link / 1e6:.1f} MB/s):")
            out.append("")
            out.append("| Client | whole command | transfer phase |")
            out.append("|---|---:|---:|")
            out += extra
            out.append("")
        a0 = f"{ALGORITHM_SETS[0][0]} + {ALGORITHM_SETS[0][1]}"
        case = "connect + first listing, empty folder"
        lp = res.get("loopback", case, a0, "corvane-drop --list")
        pp = res.get("delay", case, a0, "corvane-drop --list")
        sl = res.get("loopback", case, a0, "sftp ls")
        sp = res.get("delay", case, a0, "sftp ls")
        if lp and pp and sl and sp:
            rtt = args.rtt_ms / 1000
            est = lambda a, b: (med([s.wall for s in b[4]]) - med([s.wall for s in a[4]])) / rtt
            out.append(f"Round trips of connection + login + one listing, estimated as (time through proxy − "
                       f"time on loopback) / RTT: corvane-drop {est(lp, pp):.1f}, sftp {est(sl, sp):.1f}.")
            out.append("")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--drop", default=os.path.join(HERE, "..", "build-bench", "corvane-drop"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--latency-runs", type=int, default=15)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--quick", action="store_true", help="256 MiB instead of 1 GiB")
    p.add_argument("--small-count", type=int, default=200)
    p.add_argument("--small-kib", type=int, default=64)
    p.add_argument("--tiny-count", type=int, default=2000, help="files of 1 KiB, every client")
    p.add_argument("--many-count", type=int, default=10000, help="files of 1 KiB, corvane-drop only (memory)")
    p.add_argument("--batch-runs", type=int, default=3)
    p.add_argument("--skip-big", action="store_true")
    p.add_argument("--skip-small", action="store_true")
    p.add_argument("--skip-latency", action="store_true")
    p.add_argument("--delay", action="store_true", help="the high-latency targets, through the delay proxy")
    p.add_argument("--rtt-ms", type=float, default=50.0)
    p.add_argument("--rate-mbit", type=float, default=100.0)
    p.add_argument("--delay-mb", type=int, default=50)
    p.add_argument("--workdir", default=None, help="local scratch (default: a temp dir)")
    p.add_argument("--out", help="also write the tables here")
    p.add_argument("--nice", type=int, default=-19,
                   help="niceness of the benchmark and everything it starts; a shared machine "
                        "otherwise decides the figures (0 = leave as is)")
    args = p.parse_args()
    if args.quick:
        args.big_mib = 256
    if os.geteuid() != 0:
        sys.exit("needs root: it runs sshd and creates the user " + USER)
    drop = os.path.abspath(args.drop)
    if not os.access(drop, os.X_OK):
        sys.exit(f"no corvane-drop at {drop} (build the target corvane-drop)")
    for tool in ("sftp", "ssh", "curl", "ssh-keygen"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("missing /usr/bin/time (apt-get install time)")
    curl_v = subprocess.run(["curl", "-V"], capture_output=True, text=True).stdout
    if " sftp" not in curl_v:
        sys.exit("curl lacks sftp support")

    if args.nice:
        os.nice(args.nice)
    started = datetime.datetime.now()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    commit = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "log", "-1", "--format=%h"],
                            capture_output=True, text=True).stdout.strip() or "?"
    dirty = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "status", "--porcelain", "--", "src", "tools"],
                           capture_output=True, text=True).stdout.strip()
    if dirty:
        diff = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "diff", "HEAD", "--", "src", "tools"],
                              capture_output=True).stdout
        import hashlib
        commit += f" + uncommitted changes in src/ or tools/ (diff sha1 {hashlib.sha1(diff).hexdigest()[:10]})"

    work = tempfile.mkdtemp(prefix="corvane-bench-", dir=args.workdir)
    os.chmod(work, 0o755)
    os.makedirs("/run/sshd", exist_ok=True)
    os.chmod("/run/sshd", 0o755)
    user = User()
    keydir = os.path.join(work, "hostkeys")
    os.mkdir(keydir)
    for kind, bits in (("ed25519", []), ("rsa", ["-b", "3072"]), ("ecdsa", ["-b", "256"])):
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "corvane-bench-sshd",
                        "-f", os.path.join(keydir, f"ssh_host_{kind}_key")] + bits, check=True)
    res = Results()
    try:
        if args.delay:
            bench_delay(args, work, keydir, user, res, drop)
        else:
            big = os.path.join(work, "big.bin")
            if not args.skip_big:
                log(f"making a {args.big_mib} MiB file")
                make_file(big, args.big_mib * MiB)
            # (count, KiB, corvane-drop only): the last is for its memory with many files.
            sets = [(args.small_count, args.small_kib, False), (args.tiny_count, 1, False)]
            if args.many_count:
                sets.append((args.many_count, 1, True))
            small = []
            for count, kib, only_corvane in sets:
                folder = make_files(work, count, kib * 1024)
                small.append((folder, only_corvane))
            bench_loopback(args, work, keydir, user, (big, small), res, drop)
    finally:
        text = report(res, args, commit, started, load)
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
