"""The benchmark's report: the rows the cases measured, as Markdown tables."""
import os
import re
import subprocess

from harness import ALGORITHM_SETS, fmt, med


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
