#!/usr/bin/python3
"""TCP relay on 127.0.0.1 that adds a one-way delay and a rate cap per direction.

    delay_proxy.py --listen-port 0 --target-port P --delay-ms 25 --rate-mbit 100
prints "PORT n" once listening. --self-check measures the round trip and the
rate it really gives, through an echo server and a sink of its own.
--reset-after BYTES cuts the first connection once its client has sent more
than BYTES: the client gets a TCP reset, the server side is closed, and bytes
still on the link are lost, as on a real cut.

It counts the bytes of every connection, each way, as read from its sender:
SIGUSR1 prints the counts so far, and they are printed again when it ends
(SIGTERM, SIGINT), as one line on standard output:
    COUNTS {"up": N, "down": N, "connections": [{"opened": T, "closed": T,
            "up": N, "down": N, "reset": false}, ...]}
"up" is client to server; times are CLOCK_MONOTONIC seconds (Python's
time.monotonic()), so another process on the machine can set them against
its own.

Each direction is one link shared by every connection, as a real one is:
bytes are serialised at the rate (pacing) in the order they came in, whatever
connection they are on, then arrive after the delay. Eight connections get
the same 100 Mbit/s as one, not eight times it. The queue in between holds at
most --queue-kib over all connections; when it is full the relay stops
reading, so the senders' TCP windows close.
"""
import argparse
import asyncio
import json
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))
from fault_proxy import reset_socket as reset  # noqa: E402  (one way to reset, the tests' own)

CHUNK = 16384


class Wire:
    """One direction of the link, shared by all connections: paced departure
    in arrival order, fixed propagation delay, one bounded queue."""

    def __init__(self, delay_s, rate_bps, queue_bytes):
        self.delay = delay_s
        self.rate = rate_bps  # bytes per second; 0 = unlimited
        self.capacity = max(2 * CHUNK, queue_bytes)
        self.queued = 0  # bytes come in and not yet delivered, over all connections
        self.next_free = 0.0  # when the link finishes serialising what it has
        self.waiting = []  # futures of senders waiting for room

    async def enter(self, n, now):
        """Waits for room for n bytes; returns when they arrive at the far end."""
        # A full queue blocks here: back-pressure to the sender.
        while self.queued and self.queued + n > self.capacity:
            room = asyncio.get_running_loop().create_future()
            self.waiting.append(room)
            await room
        self.queued += n
        start = max(now(), self.next_free)
        self.next_free = start + n / self.rate if self.rate else start
        return self.next_free + self.delay

    def leave(self, n):
        self.queued -= n
        waiting, self.waiting = self.waiting, []
        for room in waiting:
            if not room.done():
                room.set_result(None)


class Link:
    """One connection's bytes in one direction, over the shared wire."""

    def __init__(self, wire, cut=None):
        self.wire = wire
        self.cut = cut  # (bytes, callback): called once more than that has come in
        self.passed = 0

    async def run(self, reader, writer):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()
        held = 0

        async def ingress():
            nonlocal held
            try:
                while True:
                    data = await reader.read(CHUNK)
                    if not data:
                        break
                    self.passed += len(data)
                    if self.cut is not None:
                        if self.passed > self.cut[0]:
                            self.cut[1]()
                            return
                    due = await self.wire.enter(len(data), loop.time)
                    held += len(data)
                    await queue.put((due, data))
            except (ConnectionError, OSError):
                pass
            await queue.put((None, None))

        async def egress():
            nonlocal held
            try:
                while True:
                    due, data = await queue.get()
                    if data is None:
                        if writer.can_write_eof():
                            writer.write_eof()
                        await writer.drain()
                        return
                    wait = due - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    writer.write(data)
                    held -= len(data)
                    self.wire.leave(len(data))
                    await writer.drain()
            except (ConnectionError, OSError):
                pass

        feeder = asyncio.create_task(ingress())
        try:
            await egress()
        finally:
            feeder.cancel()
            # What a closed or cut connection still held leaves the queue with it.
            if held:
                self.wire.leave(held)
                held = 0


def tune(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Keep our own user-space write buffer small: the queue is the buffer.
    writer.transport.set_write_buffer_limits(high=CHUNK * 2, low=CHUNK)


async def serve(args, ready=None):
    delay = args.delay_ms / 2000.0 if args.rtt else args.delay_ms / 1000.0
    rate = args.rate_mbit * 1e6 / 8 if args.rate_mbit else 0
    bdp = int(rate * delay * 2) if rate else 1 << 20
    queue_bytes = args.queue_kib * 1024 if args.queue_kib else max(bdp + (256 << 10), 512 << 10)
    reset_pending = args.reset_after is not None
    connections = []  # per connection: its record and its two links
    upstream = Wire(delay, rate, queue_bytes)
    downstream = Wire(delay, rate, queue_bytes)

    async def handle(cr, cw):
        nonlocal reset_pending
        first, reset_pending = reset_pending, False
        record = {"opened": time.monotonic(), "closed": None, "reset": False}
        try:
            sr, sw = await asyncio.open_connection(args.target_host, args.target_port)
        except OSError:
            cw.close()
            return
        tune(cw)
        tune(sw)
        links = []

        def cut():
            record["reset"] = True
            record["closed"] = time.monotonic()
            print(f"delay_proxy: reset the connection after {args.reset_after} client bytes",
                  file=sys.stderr, flush=True)
            reset(cw)
            sw.close()
            for t in links:
                t.cancel()

        up = Link(upstream, (args.reset_after, cut) if first else None)
        down = Link(downstream)
        connections.append((record, up, down))
        links = [asyncio.create_task(up.run(cr, sw)), asyncio.create_task(down.run(sr, cw))]
        await asyncio.gather(*links, return_exceptions=True)
        if record["closed"] is None:
            record["closed"] = time.monotonic()
        for w in (cw, sw):
            w.close()

    def print_counts():
        rows = [dict(r, up=up.passed, down=down.passed) for r, up, down in connections]
        counts = {"up": sum(r["up"] for r in rows), "down": sum(r["down"] for r in rows), "connections": rows}
        print("COUNTS " + json.dumps(counts), flush=True)

    server = await asyncio.start_server(handle, "127.0.0.1", args.listen_port)
    port = server.sockets[0].getsockname()[1]
    if ready is not None:
        ready.set_result(port)
        await server.serve_forever()
        return
    print(f"PORT {port}", flush=True)
    loop = asyncio.get_running_loop()
    stopping = loop.create_future()
    loop.add_signal_handler(signal.SIGUSR1, print_counts)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stopping.done() or stopping.set_result(None))
    async with server:
        await stopping
        print_counts()


async def self_check(args):
    async def echo(r, w):
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
        w.close()

    received = {}

    async def sink(r, w):
        n = 0
        while data := await r.read(1 << 20):
            n += len(data)
        received["n"] = n
        w.write(b"k")
        await w.drain()
        w.close()

    echo_srv = await asyncio.start_server(echo, "127.0.0.1", 0)
    sink_srv = await asyncio.start_server(sink, "127.0.0.1", 0)
    results = {}
    for name, srv in (("echo", echo_srv), ("sink", sink_srv)):
        ns = argparse.Namespace(**vars(args))
        ns.target_port = srv.sockets[0].getsockname()[1]
        ns.listen_port = 0
        fut = asyncio.get_running_loop().create_future()
        asyncio.create_task(serve(ns, fut))
        results[name] = await fut

    r, w = await asyncio.open_connection("127.0.0.1", results["echo"])
    w.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rtts = []
    for _ in range(10):
        t = time.perf_counter()
        w.write(b"x")
        await w.drain()
        await r.readexactly(1)
        rtts.append(time.perf_counter() - t)
    # Order check: a numbered stream must come back byte for byte.
    blob = b"".join(i.to_bytes(4, "big") for i in range(200000))
    t = time.perf_counter()

    async def send():
        w.write(blob)
        await w.drain()

    sender = asyncio.create_task(send())
    back = await r.readexactly(len(blob))
    await sender
    echo_s = time.perf_counter() - t
    w.close()

    total = args.check_mb * 1000000
    piece = b"\0" * (1 << 20)

    # N bytes into the sink, until it says it has them all.
    async def one(n):
        r, w = await asyncio.open_connection("127.0.0.1", results["sink"])
        sent = 0
        while sent < n:
            k = min(len(piece), n - sent)
            w.write(piece[:k])
            await w.drain()
            sent += k
        w.write_eof()
        await r.readexactly(1)
        w.close()

    t = time.perf_counter()
    await one(total)
    elapsed = time.perf_counter() - t
    single_n = received.get("n")
    # Two connections at once share the link: together they get its rate, not twice it.
    t = time.perf_counter()
    await asyncio.gather(one(total // 2), one(total - total // 2))
    shared_s = time.perf_counter() - t
    rtts.sort()
    print(f"round trip (1 byte, median of 10): {rtts[5] * 1000:.1f} ms, min {rtts[0] * 1000:.1f} ms")
    print(f"echo of {len(blob)} bytes: order {'intact' if back == blob else 'BROKEN'}, {echo_s:.2f} s")
    print(f"one-way {args.check_mb} MB: {elapsed:.2f} s = {total * 8 / elapsed / 1e6:.1f} Mbit/s "
          f"(sink got {single_n} bytes)")
    print(f"the same over two connections at once: {shared_s:.2f} s = {total * 8 / shared_s / 1e6:.1f} Mbit/s together")
    return 0 if back == blob and single_n == total else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen-port", type=int, default=0)
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--target-port", type=int)
    p.add_argument("--delay-ms", type=float, default=25.0, help="one-way delay per direction")
    p.add_argument("--rtt", action="store_true", help="read --delay-ms as the round trip instead")
    p.add_argument("--rate-mbit", type=float, default=100.0, help="cap per direction; 0 = none")
    p.add_argument("--queue-kib", type=int, default=0, help="queue per direction; default BDP + 256 KiB")
    p.add_argument("--reset-after", type=int, metavar="BYTES",
                   help="reset the first connection once its client sent more than BYTES")
    p.add_argument("--self-check", action="store_true")
    p.add_argument("--check-mb", type=int, default=25)
    args = p.parse_args()
    if args.self_check:
        sys.exit(asyncio.run(self_check(args)))
    if args.target_port is None:
        p.error("--target-port is required")
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
