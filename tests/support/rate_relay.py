#!/usr/bin/env python3
"""A TCP relay on loopback that caps the total rate of what the server sends, across
all connections together (nginx's own limit_rate is per connection).

Usage: rate_relay.py --to PORT --rate BYTES_PER_SECOND [--port N] [--burst BYTES]
Prints "rate-relay ready PORT" once it listens (port 0, the default, picks a free one),
then relays until SIGTERM. What clients send goes through as it comes; what the server
sends is read in pieces of at most 64 KiB and each piece waits for its turn on one
clock shared by all connections, so at any time t the bytes passed on since the start
are at most rate * t + burst + one piece.
"""

import argparse
import asyncio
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


async def pump(reader, writer, clock):
    try:
        while data := await reader.read(PIECE):
            if clock:
                wait = clock.delay(len(data))
                if wait > 0:
                    await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass


async def relay(client_reader, client_writer, upstream_port, clock):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up = asyncio.create_task(pump(client_reader, server_writer, None))
    down = asyncio.create_task(pump(server_reader, client_writer, clock))
    # HTTP clients do not half-close: either side's end ends the connection.
    await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
    for task in (up, down):
        task.cancel()
    for w in (client_writer, server_writer):
        w.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--to", type=int, required=True, help="the server's port on 127.0.0.1")
    p.add_argument("--rate", type=float, required=True, help="bytes a second, all connections together")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--burst", type=float, default=PIECE)
    a = p.parse_args()
    clock = Clock(a.rate, a.burst)
    server = await asyncio.start_server(lambda r, w: relay(r, w, a.to, clock), "127.0.0.1", a.port,
                                        limit=PIECE, reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print(f"rate-relay ready {server.sockets[0].getsockname()[1]}", flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
