#!/usr/bin/env python3
"""A TCP relay on loopback that caps the total rate of what the server sends, across
all connections together (nginx's own limit_rate is per connection), adds a round trip
and counts what the server sent.

Usage: rate_relay.py --to PORT [--rate BYTES_PER_SECOND] [--rtt SECONDS] [--port N]
                     [--burst BYTES] [--count FILE]
Prints "rate-relay ready PORT" once it listens (port 0, the default, picks a free one),
then relays until SIGTERM. What the server sends is read in pieces of at most 64 KiB and
each piece waits for its turn on one clock shared by all connections, so at any time t
the bytes passed on since the start are at most rate * t + burst + one piece. Each piece,
either way, is passed on half the round trip after it arrived, in order, without holding
up the pieces behind it. With --count, the bytes passed on to clients so far are written
to FILE on SIGUSR1 (whole: written beside it, then renamed) and at the end.
"""

import argparse
import asyncio
import os
import signal
import socket
import sys
import time

PIECE = 64 * 1024


class Clock:
    """One schedule for every connection: each piece takes len / rate seconds of it."""

    def __init__(self, rate, burst):
        self.rate, self.burst = float(rate), float(burst)
        self.next_free = time.monotonic()

    def delay(self, size):
        now = time.monotonic()
        # Idle time is credited only up to the burst, so a pause never buys a flood.
        start = max(self.next_free, now - self.burst / self.rate)
        self.next_free = start + size / self.rate
        return start - now


class Counter:
    def __init__(self):
        self.bytes = 0


async def pump(reader, writer, clock, delay=0.0, counter=None):
    """Passes pieces on `delay` seconds after they arrive; a line of that latency holds
    what arrives meanwhile, so reading goes on while the pieces wait."""
    queue = asyncio.Queue(maxsize=1024)

    async def send():
        loop = asyncio.get_running_loop()
        while (item := await queue.get()) is not None:
            due, data = item
            if due > loop.time():
                await asyncio.sleep(due - loop.time())
            writer.write(data)
            if counter:
                counter.bytes += len(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    try:
        while data := await reader.read(PIECE):
            if clock:
                wait = clock.delay(len(data))
                if wait > 0:
                    await asyncio.sleep(wait)
            await queue.put((asyncio.get_running_loop().time() + delay, data))
        await queue.put(None)
        await sender
    except (ConnectionError, OSError):
        pass
    finally:
        sender.cancel()


async def relay(client_reader, client_writer, upstream_port, clock, delay=0.0, counter=None):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up = asyncio.create_task(pump(client_reader, server_writer, None, delay))
    down = asyncio.create_task(pump(server_reader, client_writer, clock, delay, counter))
    # HTTP clients do not half-close: either side's end ends the connection.
    await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
    for task in (up, down):
        task.cancel()
    for w in (client_writer, server_writer):
        w.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--to", type=int, required=True, help="the server's port on 127.0.0.1")
    p.add_argument("--rate", type=float, help="bytes a second, all connections together (default: no cap)")
    p.add_argument("--rtt", type=float, default=0.0, help="round trip added, in seconds")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--burst", type=float, default=PIECE)
    p.add_argument("--count", help="file for the bytes passed on to clients")
    a = p.parse_args()
    clock = Clock(a.rate, a.burst) if a.rate else None
    counter = Counter()
    server = await asyncio.start_server(lambda r, w: relay(r, w, a.to, clock, a.rtt / 2, counter), "127.0.0.1",
                                        a.port, limit=PIECE, reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    def write_count():
        if a.count:
            with open(a.count + ".part", "w") as out:
                out.write(f"{counter.bytes}\n")
            os.replace(a.count + ".part", a.count)

    loop.add_signal_handler(signal.SIGUSR1, write_count)
    print(f"rate-relay ready {server.sockets[0].getsockname()[1]}", flush=True)
    await stop.wait()
    server.close()
    write_count()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
