"""The service side of the emulator: scenario state and the replies of the API, passport and pay hosts.

The HTTP core (emulator.py) owns sockets, TLS, the journal and the control API; for every request
on a service host it calls Service.handle, and for every control command under /control/service/
it calls Service.control.
"""

from dataclasses import dataclass, field


@dataclass
class Req:
    host: str  # the Host / :authority name, without port
    method: str
    path: str
    raw_query: bytes  # the query exactly as received, without "?"
    query: list  # [(name, value)] decoded, in order
    headers: list  # [(lower-case name, value)] in order
    body: bytes
    local_addr: str  # the loopback address that received it
    http_version: str  # "1.1" or "2"
    conn_id: str


@dataclass
class Reply:
    status: int = 200
    headers: list = field(default_factory=lambda: [("content-type", "application/json")])
    body: bytes = b""


class Service:
    def __init__(self, emulator):
        # emulator.now_ns() is the emulator's wall clock in ns (the truth tests compare against).
        self.emulator = emulator

    async def handle(self, req: Req) -> Reply:
        return Reply(404, body=b'{"code":-404,"message":"not found","ttl":1}')

    def control(self, command: str, payload: dict) -> dict:
        return {"error": f"unknown command {command}"}
