#!/usr/bin/python3
"""A burst of HTTP/2 requests fired at one instant on one warm connection, the way an asyncio
program would do it with httpx: one AsyncClient with http2=True, asyncio.sleep until the
instant, asyncio.gather of one task per request. Each task sends a follow-up request as soon as
its reply is in.

    burst_httpx.py ADDRESS PORT SNI CA_FILE PATH N T_UNIX_NS

Prints "ready" once the connection is warm, then one line per request ("i k status") and
"cpu_ns <user+system since ready>", then waits for its standard input to close, so that a
benchmark can read counters of this process before its exit.
"""

import asyncio
import ssl
import sys
import time

import httpx
from httpcore.backends.auto import AutoBackend


class PinnedBackend(AutoBackend):
    """Dials the pinned address whatever the URL's host is; TLS still names the host."""

    def __init__(self, address, port):
        super().__init__()
        self.address, self.port = address, port

    async def connect_tcp(self, host, port, timeout=None, local_address=None):
        return await super().connect_tcp(self.address, self.port, timeout, local_address)


async def main():
    address, port, sni, ca_file, path, n, at = sys.argv[1:8]
    n, at = int(n), int(at)
    ctx = ssl.create_default_context(cafile=ca_file)
    transport = httpx.AsyncHTTPTransport(http2=True, verify=ctx,
                                         limits=httpx.Limits(max_connections=1))
    # The pool has no public way to take a network backend; the emulator's address is pinned.
    transport._pool._network_backend = PinnedBackend(address, int(port))
    base = f"https://{sni}{path}"
    async with httpx.AsyncClient(transport=transport, timeout=30) as client:
        warm = await client.get(base + "&warm=1")
        if warm.http_version != "HTTP/2":
            sys.exit(f"warm-up: {warm.http_version}")
        print("ready", flush=True)
        cpu0 = time.process_time_ns()
        await asyncio.sleep(max(0, at - time.time_ns()) / 1e9)

        async def worker(i):
            url = f"{base}&i={i}"
            first = await client.get(url + "&k=0")
            second = await client.get(url + "&k=1")
            return first.status_code, second.status_code

        status = await asyncio.gather(*(worker(i) for i in range(n)), return_exceptions=True)
        cpu = time.process_time_ns() - cpu0
    lines = []
    for i, s in enumerate(status):
        if isinstance(s, BaseException):
            print(f"request {i}: {s!r}", file=sys.stderr)
            s = (0, 0)
        lines.append(f"{i} 0 {s[0]}\n{i} 1 {s[1]}\n")
    sys.stdout.write("".join(lines) + f"cpu_ns {cpu}\n")
    sys.stdout.flush()
    sys.stdin.read()


asyncio.run(main())
