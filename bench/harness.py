"""The benchmark's harness: the throwaway user, sshd and the delay proxy, the
clients' command lines, and running one client while measuring it (wall
time, peak RSS, CPU of both sides, the transfer phase on the server's disk)."""
import json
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
    def __init__(self, target_port, delay_ms, rate_mbit, reset_after=None):
        cmd = ["/usr/bin/python3", os.path.join(HERE, "delay_proxy.py"), "--listen-port", "0",
               "--target-port", str(target_port), "--delay-ms", str(delay_ms), "--rate-mbit", str(rate_mbit)]
        if reset_after is not None:
            cmd += ["--reset-after", str(reset_after)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=die_with_parent)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("delay proxy did not start")
        self.port = int(line.split()[1])
        self.counts = None

    def stop(self):
        """Ends the proxy; returns its byte counts (see delay_proxy.py), also kept in .counts."""
        if self.proc.poll() is None:
            self.proc.terminate()
        out = self.proc.stdout.read()
        self.proc.wait()
        for line in out.splitlines():
            if line.startswith("COUNTS "):
                self.counts = json.loads(line[len("COUNTS "):])
        return self.counts


def tree_bytes(root):
    """The bytes of the regular files under root, and the newest of their
    modification times (ns); what vanishes while it is read counts as gone."""
    n, newest = 0, 0
    stack = [root]
    while stack:
        try:
            with os.scandir(stack.pop()) as it:
                for e in it:
                    if e.is_dir(follow_symlinks=False):
                        stack.append(e.path)
                    elif e.is_file(follow_symlinks=False):
                        st = e.stat(follow_symlinks=False)
                        n += st.st_size
                        newest = max(newest, st.st_mtime_ns)
        except OSError:
            pass
    return n, newest


class Watcher(threading.Thread):
    """Polls a directory tree for the bytes the server has written: the
    transfer phase is from the first byte on disk to the last."""

    def __init__(self, root, expected, interval=0.004):
        super().__init__(daemon=True)
        self.root, self.expected, self.interval = root, expected, interval
        self.first = self.last = None
        self.stop_flag = False

    def total(self):
        return tree_bytes(self.root)[0]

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

    def lftp(self, commands):
        """lftp's own SFTP over OpenSSH's ssh with the same options."""
        ssh = " ".join(["ssh", "-a", "-x"] + self.ssh_opts)
        script = "; ".join([f'set sftp:connect-program "{ssh}"', "set cmd:fail-exit yes", "set net:max-retries 1",
                            f"open -u {USER},{PASSWORD} sftp://127.0.0.1:{self.port}"] + commands)
        return ["lftp", "-c", script], None

    def lftp_put(self, files, remote_dir):
        return self.lftp([f"mkdir -p {remote_dir}", f"mput -O {remote_dir} " + " ".join(shq(f) for f in files)])

    def lftp_mirror(self, folder, remote_dir, parallel=8):
        """Every file of the local folder, `parallel` at a time (each on its own connection)."""
        return self.lftp([f"mirror -R --parallel={parallel} {shq(folder)} {remote_dir}"])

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


def run_client(cmd_cwd, sshd, env, watch=None, expected=0, check_output=None):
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
    p = subprocess.run(full, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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


def upload_once(user, rel, name, make, sshd, env, nbytes, watch, check):
    """One upload into the user's folder rel: timed, the bytes on the server
    checked, the folder removed again. Into /dev/null nothing lands: the
    ceiling of the transport, with nothing to check or watch."""
    target = user.path(rel)
    discarded = name.endswith("/dev/null")
    if name.startswith("ssh pipe"):
        user.mkdir(rel)
    s = run_client(make(rel), sshd, env, watch=target if watch and not discarded else None, expected=nbytes,
                   check_output=check)
    got = nbytes if discarded else Watcher(target, 0).total()
    if got != nbytes:
        raise RuntimeError(f"{name}: server holds {got} bytes, expected {nbytes}")
    shutil.rmtree(target, ignore_errors=True)
    return s


def descendants(pid):
    out, stack = [], list(children_of(pid))
    while stack:
        p = stack.pop()
        out.append(p)
        stack += children_of(p)
    return out


def written_bytes(pid):
    """Bytes the process passed to write()/send() so far (/proc/PID/io wchar)."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class CutRun:
    """One upload that may lose its connection, watched from outside on one
    clock (time.monotonic(), as the delay proxy's): the client's stderr lines,
    the bytes it wrote, and the server's files (size and last change).

    kill_at: once the server's files hold that many bytes, every session
    process of the sshd is killed (the listener stays), as a lost server
    side would be; the new session it then serves is noted."""

    def __init__(self, cmd, env, sshd, watch, kill_at=None, interval=0.004):
        self.cmd, self.env, self.sshd, self.watch = cmd, env, sshd, watch
        self.kill_at, self.interval = kill_at, interval
        self.samples = []  # (t, bytes on the server, newest mtime_ns)
        self.lines = []  # (t, stderr line)
        self.wchar = None
        self.killed_at = self.killed_size = self.new_session_at = None
        self.killed = []

    def _poll(self, timer_pid, done):
        client = None
        while not done.is_set():
            now = time.monotonic()
            if client is None:
                kids = children_of(timer_pid)
                client = kids[0] if kids else None
            if client is not None:
                w = written_bytes(client)
                if w is not None:
                    self.wchar = w
            n, newest = tree_bytes(self.watch)
            if not self.samples or self.samples[-1][1:] != (n, newest):
                self.samples.append((now, n, newest))
            if self.kill_at is not None and self.killed_at is None and n >= self.kill_at:
                self.killed = descendants(self.sshd.proc.pid)
                for k in self.killed:
                    try:
                        os.kill(k, signal.SIGKILL)
                    except OSError:
                        pass
                self.killed_at, self.killed_size = time.monotonic(), n
                log(f"   killed sshd's session processes {self.killed} at {n} bytes on the server")
            elif self.killed_at is not None and self.new_session_at is None:
                if any(k not in self.killed for k in children_of(self.sshd.proc.pid)):
                    self.new_session_at = now
            time.sleep(self.interval)

    def run(self):
        timefile = os.path.join(os.path.dirname(self.sshd.dir), "cut.time")
        self.sshd.settle()
        done = threading.Event()
        self.started = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", timefile] + self.cmd, env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        poller = threading.Thread(target=self._poll, args=(p.pid, done), daemon=True)
        poller.start()
        out = []
        reader = threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True)
        reader.start()
        for line in p.stderr:
            self.lines.append((time.monotonic(), line.rstrip("\n")))
        p.wait()
        self.ended = time.monotonic()
        self.wall = self.ended - self.started
        done.set()
        poller.join(2)
        reader.join(2)
        self.stdout = out[0] if out else ""
        if p.returncode != 0:
            raise RuntimeError(f"corvane-drop failed ({p.returncode}): "
                               + "\n".join(l for _, l in self.lines)[-800:])
        with open(timefile) as f:
            fields = f.read().split()
        self.rss_kib, self.cpu = int(fields[0]), float(fields[1]) + float(fields[2])
        return self

    def size_at(self, t):
        """Bytes on the server at time t (the last sample at or before it)."""
        n = 0
        for st, sn, _ in self.samples:
            if st > t:
                break
            n = sn
        return n

    def first_change_after(self, t):
        """First sample after t whose newest mtime differs from the one at t: the first write."""
        before = None
        for st, _, m in self.samples:
            if st <= t:
                before = m
            elif m != before:
                return st
        return None

    def first_above_after(self, t, size):
        for st, sn, _ in self.samples:
            if st > t and sn > size:
                return st
        return None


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


def verify_algos(samples, ciphers, macs):
    bad = [s.kex for s in samples if s.kex.get("c2s", (None, None))[:2] != (ciphers, macs)]
    return "" if not bad else f" (!! negotiated {bad[0].get('c2s')})"


class PeerServer:
    """The tests' asyncssh server (tests/server/test_server.py) in one scenario,
    for cases that need a server no disk could hold, such as synthesized
    listings. Its only host key is Ed25519."""

    SCRIPT = os.path.join(HERE, "..", "tests", "server", "test_server.py")

    def __init__(self, scenario, args=()):
        self.proc = subprocess.Popen(["/usr/bin/python3", self.SCRIPT, "--scenario", scenario,
                                      "--host-key-types", "ed25519"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, preexec_fn=die_with_parent)
        self.port = self.fingerprint = None
        for line in self.proc.stdout:
            if line.startswith("HOSTKEY "):
                self.fingerprint = line.split()[2]
            elif line.startswith("PORT "):
                self.port = int(line.split()[1])
                break
        if not self.port or not self.fingerprint:
            self.stop()
            raise RuntimeError(f"the test server ({scenario}) did not start")
        self.user, self.password = "corvane", "corvane-pw"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # it ends when its stdin does
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_timed(cmd, env):
    """Runs cmd under /usr/bin/time: its Sample (no server figures), stdout and stderr."""
    with tempfile.NamedTemporaryFile(prefix="corvane-time-") as timefile:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", timefile.name] + cmd, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - t0
        fields = open(timefile.name).read().split()
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.strip()[-800:]}")
    return Sample(wall, int(fields[0]), float(fields[1]), float(fields[2]), None, None, {}), p.stdout, p.stderr
