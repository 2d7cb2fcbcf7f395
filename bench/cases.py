"""The benchmark's cases: on loopback, per algorithm pair, one big file, batches
of small files and connection latency; through the delay proxy, listings,
one file and batches; a large file whose connection is lost halfway, through
the proxy and on loopback. Each adds its rows to a report.Results."""
import datetime
import os
import shutil
import subprocess
import time

from harness import (ALGORITHM_SETS, CURL_MAC_FALLBACK, MiB, Clients, CutRun, PeerServer, Proxy, Sshd, Watcher, fmt,
                     log, make_file, make_files, med, run_client, run_timed, upload_once, verify_algos)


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
            ("lftp", sshd, lambda d: cl.lftp_put([big], d)),
            ("ssh pipe, cat > f", sshd, lambda d: cl.ssh_pipe(big, f"{d}/{os.path.basename(big)}")),
            ("ssh pipe, cat > /dev/null", sshd, lambda d: cl.ssh_pipe(big, "/dev/null")),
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
                ("lftp mirror --parallel=8", sshd, lambda d: cl.lftp_mirror(os.path.dirname(files[0]), d)),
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
                    s = upload_once(user, rel, name, make, server, cl.env, nbytes, watch, check)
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
                    samples[name].append(run_client(make(), server, cl.env))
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
                    samples[(what, name)].append(run_client(make(via), sshd, cl.env, check_output=check))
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
            ("lftp", lambda d: cl.lftp_put([src], d)),
            ("ssh pipe, cat > f", lambda d: cl.ssh_pipe(src, f"{d}/delay.bin")),
            ("ssh pipe, cat > /dev/null", lambda d: cl.ssh_pipe(src, "/dev/null")),
        ]
        samples = {name: [] for name, _ in ups}
        for run in range(0 if args.skip_big else args.runs):
            for name, make in ups:
                rel = f"{base}/up-{run}-{abs(hash(name)) % 10000}"
                s = upload_once(user, rel, name, make, sshd, cl.env, size, True, None)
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
                ("lftp mirror --parallel=8", lambda d: cl.lftp_mirror(folder, d)),
            ]
            samples = {name: [] for name, _ in batch}
            for run in range(args.batch_runs):
                for name, make in batch:
                    rel = f"{base}/batch-{count}-{run}-{abs(hash(name)) % 10000}"
                    s = upload_once(user, rel, name, make, sshd, cl.env, nbytes, False, None)
                    samples[name].append(s)
                    log(f"   {case} run {run + 1} {name}: {s.wall:.2f} s")
            for name, _ in batch:
                res.add("delay", case, algos, name, samples[name], nbytes,
                        algos + verify_algos(samples[name], ciphers, macs))
    finally:
        proxy.stop()
        sshd.stop()
        shutil.rmtree(user.path(base), ignore_errors=True)


def _cut_figures(r, lost_at, reconnected_at):
    """The times of a cut run, from the moment the connection was lost: when
    the client said it was retrying, when the new connection came, when the
    server's file was first written again and when it grew past the size it
    had at the cut."""
    size = max([n for t, n, _ in r.samples if t <= (reconnected_at or lost_at)] or [0])
    detected = next((t for t, l in r.lines if "reintentando (1 de" in l), None)
    first_write = r.first_change_after(reconnected_at) if reconnected_at else None
    past = r.first_above_after(lost_at, size)
    rel = lambda t: None if t is None else t - lost_at
    return {"lost_size": r.size_at(lost_at), "lost_at": lost_at - r.started, "detected": rel(detected),
            "reconnected": rel(reconnected_at), "first_write": rel(first_write), "past": rel(past),
            "end": rel(r.ended)}


def bench_reconnect(args, work, keydir, user, res, drop):
    """One large file, uninterrupted and with its connection lost halfway:
    through the delay proxy, which resets the first connection after half the
    file's bytes; on loopback, by killing sshd's session processes when the
    server holds half the file. Round-robin, plain then cut, each round."""
    ciphers, macs = ALGORITHM_SETS[0]
    algos = f"{ciphers} + {macs}"
    base = "corvane-bench-%d" % os.getpid()
    size = args.reconnect_mib * MiB
    src = os.path.join(work, "reconnect.bin")
    log(f"making a {args.reconnect_mib} MiB file")
    make_file(src, size)
    sshd = Sshd(work, keydir, ciphers, macs)
    wheres = ("delay", "loopback") if args.reconnect_where == "both" else (args.reconnect_where,)
    try:
        for where in wheres:
            if where == "delay":
                log(f"== reconnect, delay proxy {args.rtt_ms} ms RTT, {args.rate_mbit} Mbit/s, {algos}")
            else:
                log(f"== reconnect, loopback, {algos}")
            for run in range(args.runs):
                for cut in (False, True):
                    load = os.getloadavg()
                    proxy = None
                    if where == "delay":
                        proxy = Proxy(sshd.port, args.rtt_ms / 2, args.rate_mbit, size // 2 if cut else None)
                        port = proxy.port
                    else:
                        port = sshd.port
                    cl = Clients(work, drop, port, ciphers, macs)
                    rel = f"{base}/cut-{where}-{run}-{int(cut)}"
                    user.mkdir(base)
                    target = user.path(rel)
                    cmd, _ = cl.corvane(rel, [src])
                    r = CutRun(cmd, cl.env, sshd, target,
                               kill_at=size // 2 if cut and where == "loopback" else None)
                    try:
                        r.run()
                    finally:
                        counts = proxy.stop() if proxy else None
                    sshd.settle()
                    # The file must be whole and the same, and nothing else left in the folder.
                    got = Watcher(target, 0).total()
                    if got != size:
                        raise RuntimeError(f"server holds {got} bytes, expected {size}")
                    landed = [os.path.join(d, f) for d, _, fs in os.walk(target) for f in fs]
                    if len(landed) != 1 or subprocess.run(["cmp", "-s", src, landed[0]]).returncode != 0:
                        raise RuntimeError(f"the file on the server differs from the local one: {landed}")
                    if len([l for l in r.stdout.splitlines() if l.strip()]) != 1:
                        raise RuntimeError(f"corvane-drop printed {r.stdout!r}")
                    retried = [l for _, l in r.lines if "reintentando" in l]
                    if bool(retried) != cut:
                        raise RuntimeError(f"retry lines {retried} in a run {'with' if cut else 'without'} a cut")
                    row = {"where": where, "run": run + 1, "cut": cut, "load": load, "wall": r.wall,
                           "wchar": r.wchar, "rss_kib": r.rss_kib, "cpu": r.cpu, "size": size,
                           "retries": len(retried)}
                    if counts:
                        row["up"], row["connections"] = counts["up"], len(counts["connections"])
                    if cut and where == "delay":
                        conns = counts["connections"] if counts else []
                        lost = next((c["closed"] for c in conns if c["reset"]), None)
                        if lost is None:
                            raise RuntimeError("the proxy did not reset the connection")
                        again = next((c["opened"] for c in conns if c["opened"] > lost), None)
                        row.update(_cut_figures(r, lost, again))
                    elif cut:
                        if r.killed_at is None:
                            raise RuntimeError("the session was not killed")
                        row.update(_cut_figures(r, r.killed_at, r.new_session_at))
                        row["killed_size"] = r.killed_size
                    res.cuts.append(row)
                    extra = ""
                    if cut:
                        extra = (f", lost at {row['lost_size'] / MiB:.0f} MiB on the server; from the loss: "
                                 f"retry said {fmt(row['detected'], 3)} s, new connection "
                                 f"{fmt(row['reconnected'], 3)} s, first write {fmt(row['first_write'], 3)} s, "
                                 f"past the old size {fmt(row['past'], 3)} s, end {fmt(row['end'], 2)} s")
                    sent = f", client sent {row['up']} bytes" if "up" in row else ""
                    log(f"   {where} run {run + 1} {'cut' if cut else 'plain'}: {r.wall:.2f} s{sent}, "
                        f"wrote {r.wchar}{extra} (load {load[0]:.2f})")
                    shutil.rmtree(target, ignore_errors=True)
    finally:
        sshd.stop()
        shutil.rmtree(user.path(base), ignore_errors=True)


# The most a listing may hold in memory, whatever the folders hold.
LISTING_RSS_TARGET_MIB = 64


def bench_listing(args, res, drop):
    """corvane-drop --list over day folders of many files, synthesized by the
    test server as they are read (no disk): peak RSS against its target, wall
    time. 20 folders of 200,000 files are past the 1,000,000 entries a
    listing reads (it says so on stderr); 20 of 40,000 are read whole."""
    env = dict(os.environ, CORVANE_PASSWORD="corvane-pw")
    env.pop("SSH_AUTH_SOCK", None)
    for folders, entries in ((20, 200000), (20, 40000)):
        partial = folders * (entries + 2) + folders + 2 > 1000000
        case = f"--list, {folders} day folders of {entries:,} files"
        log(f"== listing: {case}")
        samples = []
        for run in range(args.runs):
            server = PeerServer("synthetic-listing", ["--listing-folders", str(folders),
                                                      "--listing-entries", str(entries)])
            try:
                cmd = [drop, "--host", "127.0.0.1", "--port", str(server.port), "--user", server.user,
                       "--dir", "Drop", "--accept-host-key", server.fingerprint, "--list"]
                s, out, err = run_timed(cmd, env)
            finally:
                server.stop()
            lines = [l for l in out.splitlines() if l.strip()]
            if len(lines) != 50 or not lines[0].startswith("archivo_000000.txt\t"):
                raise RuntimeError(f"corvane-drop --list printed {len(lines)} lines, first {lines[:1]}")
            if ("no se leyó entera" in err) != partial:
                raise RuntimeError(f"corvane-drop --list said {err.strip()!r} for a listing "
                                   f"{'past' if partial else 'within'} its limit")
            samples.append(s)
            log(f"   run {run + 1}: {s.wall:.2f} s, RSS {s.rss_kib / 1024:.1f} MiB")
        rss = max(s.rss_kib for s in samples) / 1024
        res.listings.append({"case": case, "partial": partial, "samples": samples, "largest_rss_mib": rss,
                             "holds": rss <= LISTING_RSS_TARGET_MIB})
