#!/usr/bin/python3
"""Local emulator of the service: TLS on loopback (HTTP/1.1 and HTTP/2), a journal, fault knobs.

    /usr/bin/python3 emulator.py --state-dir DIR [--addresses 127.0.0.2,127.0.0.3,127.0.0.4]
        [--http1-addresses 127.0.0.5] [--port 443] [--control-port 0] [--socks]
        [--h2-streams 128] [--no-latency] [--keylog FILE] [--ready-file FILE]

At start it makes a throw-away CA and server certificate in DIR, writes DIR/service.yaml pointing
salvo at itself, serves the service hosts on every address and a plain-HTTP control API on
127.0.0.1, then prints one JSON line (the ready signal) on stdout. SIGTERM or SIGINT stop it.

The HTTP side is hypercorn (HTTP/1.1 and HTTP/2 with ALPN). We start its per-connection server
(TCPServer) ourselves instead of its `serve()` so that each connection is known by its addresses:
the reset, truncate and GOAWAY faults act on the connection that carried the request, which the
ASGI interface alone cannot reach. This leans on hypercorn 0.13's module layout (Debian 12).

By default it answers as a real front end would: at most 128 concurrent HTTP/2 streams per
connection, and each address a few milliseconds slower or faster than the others (3, 1 and 6 ms
on the three default addresses, 2 ms on the HTTP/1.1 one). A test that needs other values sets
them (/control/latency, /control/h2_streams) and says why; reset restores the defaults. Its
one Python core answers 1300 to 2000 requests a second (h2load over 4 to 30 connections, on a
busy machine): a test that sends more measures the emulator's backlog, not salvo.

Control API (JSON over plain HTTP on 127.0.0.1:<control port>):
    GET  /control/info                 ports, addresses, paths, profile values
    GET  /control/keys                 the signing values written into service.yaml
    POST /control/reset                empty journal, no faults, the default latencies and
                                       stream limit, a fresh Service
    GET  /control/journal[?since=N][&path=P]
                                       {"next": M, "entries": [...]} (entries with index >= N,
                                       only those of path P when given)
    POST /control/latency              {"address": "127.0.0.3", "ms": 20} (0: none)
    POST /control/h2_streams           {"streams": 1000}: the HTTP/2 stream limit of the
                                       connections opened from now on
    POST /control/fault                {"path": "/x", "kind": "...", "count": 1, "ms": 0,
                                        "status": 503, "host": ""}
         kinds: delay (ms, then the normal reply), stall (the normal reply's headers and first
         body byte, the rest ms later), reset (RST the connection), status (reply
         `status`, default 503; 429 works too), nonjson (200 with an HTML body), truncated (headers
         promise more than arrives, then the connection drops), goaway (normal reply, then HTTP/2
         GOAWAY: the streams up to it are answered, later ones refused, then the connection
         closes; HTTP/1.1 gets "connection: close"), trailing (the
         normal reply with text after its JSON), restatus (the normal body under HTTP `status`),
         echo (200, code -400, and the request as it arrived under "data": cookies, query, body)
    POST /control/service/<command>    forwarded to Service.control(command, payload)
    POST /control/net/<command>        forwarded to NetServices.control (netsvc.py): sntp_shift
                                       {"ms": 40}, dns_answers {"a": [...]}, net_stats {},
                                       mute {"dns": true, "sntp": true}

DNS resolvers and the SNTP server come from netsvc.py: the resolvers answer the API host with the
served addresses (A only), and service.yaml names the answering ones ("full", "rotating") and the
SNTP server. Their ports are under "net" in the ready line and /control/info.

Journal entry: index, t_ns (wall clock when the request reached the app), rx_ns (when the bytes
carrying it were read off the connection: earlier by hypercorn's parsing time in a burst),
tx_ns (just before the reply was handed to the connection; absent while it is pending and after injected
faults), local_addr, local_port, peer_addr, peer_port, conn_id, via_relay (came through the SOCKS5 relay),
http_version, stream_id (HTTP/2; null on HTTP/1.1), method, host, path, raw_query, headers ([name, value] in order; HTTP/1.1 names in
their original case), cookies ([name, value]), body (text, or base64 with body_base64 true),
reply (the reply's body as text, when it was under 4 KB and served by the service).

Built-in paths on every service host, kept out of Service (engine tests):
    /__echo[/...]     200, JSON of what arrived; reply header "Cpu_usage: 7"
    /__status/<code>  that status with a small JSON body
    /__sleep/<ms>     200 after that many milliseconds
"""

import argparse
import asyncio
import base64
import contextvars
import functools
import json
import os
import secrets
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import traceback
import urllib.parse

import h2.errors
import h2.exceptions
import h2.events
import hpack.hpack
import hyperframe.frame
import priority
from hypercorn.asyncio.tcp_server import TCPServer
from hypercorn.asyncio.worker_context import WorkerContext
from hypercorn.config import Config
from hypercorn.events import Closed, RawData
from hypercorn.protocol import ProtocolWrapper
from hypercorn.protocol.events import Body, EndBody, Request
from hypercorn.protocol.h2 import H2Protocol
from hypercorn.protocol.http_stream import HTTPStream


class _StreamQueue:
    """What hypercorn asks of its priority tree, in the order streams became ready to send.

    A front end answers each stream as its reply is ready; weighing streams against each other
    bought nothing here, and the tree's bookkeeping cost more per request than the reply (its
    child lists are searched on every removal). A stream stays known until hypercorn has flushed
    its end, and HTTP/2 lets the client open the next one as soon as that end is on the wire, so
    there is no fixed cap (the tree's cap of 1000 made hypercorn drop the connection unseen)."""

    def __init__(self, maximum_streams=None):
        self._known = set()
        self._ready = {}  # stream id -> None: an ordered set, oldest ready first

    def insert_stream(self, stream_id, depends_on=None, weight=16, exclusive=False):
        if stream_id in self._known:
            raise priority.DuplicateStreamError(stream_id)
        self._known.add(stream_id)
        self._ready[stream_id] = None

    def reprioritize(self, stream_id, depends_on=None, weight=16, exclusive=False):
        if stream_id not in self._known:
            raise priority.MissingStreamError(stream_id)

    def remove_stream(self, stream_id):
        if stream_id not in self._known:
            raise priority.MissingStreamError(stream_id)
        self._known.discard(stream_id)
        self._ready.pop(stream_id, None)

    def block(self, stream_id):
        self._ready.pop(stream_id, None)

    def unblock(self, stream_id):
        if stream_id in self._known:
            self._ready.setdefault(stream_id, None)

    def __iter__(self):
        return self

    def __next__(self):
        # Round robin: the stream sent from goes to the back, behind the others that are ready.
        for stream_id in self._ready:
            del self._ready[stream_id]
            self._ready[stream_id] = None
            return stream_id
        raise priority.DeadlockError("no stream is ready")


# hypercorn builds its tree as priority.PriorityTree().
priority.PriorityTree = _StreamQueue

# A reply's body goes through a per-stream buffer that hypercorn's sending task drains, and the
# app waits for that task before its stream can end: two task switches a request. A body that
# fits the stream's window and one frame, on a stream with nothing buffered, is framed at once,
# and the end of such a stream follows it; anything else takes hypercorn's own path.
_stream_send = H2Protocol.stream_send


async def _direct_stream_send(self, event):
    if isinstance(event, (Body, EndBody)):
        stream_id = event.stream_id
        buffer = self.stream_buffers.get(stream_id)
        if buffer is not None and not buffer.buffer and not buffer.complete:
            try:
                if isinstance(event, Body):
                    room = min(self.connection.local_flow_control_window(stream_id),
                               self.connection.max_outbound_frame_size)
                    if len(event.data) <= room:
                        self.connection.send_data(stream_id, event.data)
                        return await self._flush()
                else:
                    self.connection.end_stream(stream_id)
                    await self._flush()
                    del self.stream_buffers[stream_id]
                    self.priority.remove_stream(stream_id)
                    return
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError,
                    priority.MissingStreamError):
                # The stream or the connection closed meanwhile, as hypercorn's path allows.
                if self.stream_buffers.pop(stream_id, None) is not None:
                    await buffer.close()
                    try:
                        self.priority.remove_stream(stream_id)
                    except priority.MissingStreamError:
                        pass
                return
    return await _stream_send(self, event)


H2Protocol.stream_send = _direct_stream_send

# Header blocks repeat the same few literals (paths, cookies); hpack decodes each one again
# through a pure Python Huffman table, which was a tenth of the emulator's time per request.
_decode_huffman = functools.lru_cache(maxsize=4096)(hpack.hpack.decode_huffman)
hpack.hpack.decode_huffman = lambda data: _decode_huffman(bytes(data))


class _Quiet:
    """hpack writes a debug record for every header it codes: two dozen calls a request."""

    def debug(self, *args, **kwargs):
        pass


hpack.hpack.log = _Quiet()


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netsvc import NetServices  # noqa: E402
from service_api import Reply, Req, Service  # noqa: E402

API_HOST = "api.salvo.test"
PASSPORT_HOST = "passport.salvo.test"
PAY_HOST = "pay.salvo.test"
SERVICE_HOSTS = (API_HOST, PASSPORT_HOST, PAY_HOST)
WILDCARD = "*.salvo.test"
WEB_ORIGIN = "https://www.salvo.test"

# Fixed test values so that tests can recompute signatures; they sign nothing real.
KEYS = {
    "app_key": "0123456789abcdef",
    "app_secret": "00112233445566778899aabbccddeeff",
    "aurora_key": "salvo-aurora",
}

# The relay's outgoing connections are bound here, so the journal can tell relayed requests apart.
DEFAULT_RELAY_BIND = "127.0.0.10"

# A front end's HTTP/2 stream limit: what a real service allows one connection at a time.
DEFAULT_H2_STREAMS = 128

# Extra milliseconds before each reply, by the served address's position: each address answers a
# little slower or faster than the others, as a service's edge nodes do, so a probe has a real
# best address to find (the second address, which the tests pin to, is the fastest). Small
# enough for loopback; addresses beyond the table get its last value.
DEFAULT_LATENCY_MS = (3, 1, 6)
DEFAULT_HTTP1_LATENCY_MS = 2


def default_latency(addresses, http1_addresses):
    table = {a: DEFAULT_LATENCY_MS[min(i, len(DEFAULT_LATENCY_MS) - 1)]
             for i, a in enumerate(addresses)}
    table.update({a: DEFAULT_HTTP1_LATENCY_MS for a in http1_addresses})
    return table


# When the bytes that carried a request were read off its connection. Stream tasks inherit the
# value from the read loop that spawned them, so the app sees its own request's read time; the
# app's own clock reading comes later by the time hypercorn spends parsing a whole burst.
_read_ns = contextvars.ContextVar("read_ns", default=0)
_wrapped_handle = ProtocolWrapper.handle


async def _timed_handle(self, event):
    if isinstance(event, RawData):
        _read_ns.set(time.time_ns())
    return await _wrapped_handle(self, event)


ProtocolWrapper.handle = _timed_handle

# The HTTP/2 stream that carried a request, handed to its app task the same way: a packet
# capture decrypted with the key log knows each request by its stream.
_stream_id = contextvars.ContextVar("stream_id", default=None)
_stream_handle = HTTPStream.handle


async def _stream_known_handle(self, event):
    if isinstance(event, Request):
        _stream_id.set(self.stream_id)
    return await _stream_handle(self, event)


HTTPStream.handle = _stream_known_handle


# hypercorn writes every frame by itself (a reply's HEADERS, its DATA, its end), each one a TLS
# record and a send(2) of its own: most of the emulator's time under load went there. Writes are
# gathered instead and go out once per turn of the event loop, in the order they were made; a
# close sends what was gathered first. Back-pressure stays: a writer whose peer does not read
# waits as before once a lot is pending.
_WRITE_HIGH_WATER = 1 << 20
_protocol_send = TCPServer.protocol_send


def _flush_gathered(server):
    pending = server.salvo_pending
    server.salvo_pending = None
    if not pending:
        return
    try:
        server.writer.write(b"".join(pending))
    except (ConnectionError, RuntimeError):
        server.loop.create_task(server.protocol.handle(Closed()))


async def _gathering_send(self, event):
    if not isinstance(event, RawData):
        if isinstance(event, Closed):
            _flush_gathered(self)
        return await _protocol_send(self, event)
    pending = getattr(self, "salvo_pending", None)
    if pending is None:
        self.salvo_pending = pending = []
        self.loop.call_soon(_flush_gathered, self)
    pending.append(event.data)
    transport = self.writer.transport
    if transport.get_write_buffer_size() > _WRITE_HIGH_WATER:
        _flush_gathered(self)
        try:
            await self.writer.drain()
        except ConnectionError:
            await self.protocol.handle(Closed())


TCPServer.protocol_send = _gathering_send


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def make_certificates(state_dir):
    """A throw-away CA and one server certificate for the three hosts and the wildcard name."""
    ca_key = os.path.join(state_dir, "ca.key")
    ca_pem = os.path.join(state_dir, "ca.pem")
    key = os.path.join(state_dir, "server.key")
    csr = os.path.join(state_dir, "server.csr")
    pem = os.path.join(state_dir, "server.pem")
    ext = os.path.join(state_dir, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run(["req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "3",
         "-subj", "/CN=salvo emulator test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    with open(ext, "w") as f:
        sans = ",".join(f"DNS:{h}" for h in (*SERVICE_HOSTS, WILDCARD))
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n"
                f"subjectAltName={sans}\n")
    run(["req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={WILDCARD}"])
    run(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
         str(secrets.randbits(63)), "-days", "3", "-out", pem, "-extfile", ext])
    return ca_pem, pem, key


def yaml_text(value):
    return json.dumps(value)  # a JSON string is a valid YAML scalar


def write_profile(state_dir, ca_pem, resolve_addr, net_values):
    path = os.path.join(state_dir, "service.yaml")
    lines = [
        "# Written by the salvo emulator: points salvo at the local emulator.",
        f"api_host: {yaml_text(API_HOST)}",
        f"passport_host: {yaml_text(PASSPORT_HOST)}",
        f"pay_host: {yaml_text(PAY_HOST)}",
        f"web_origin: {yaml_text(WEB_ORIGIN)}",
        f"cert_name: {yaml_text(WILDCARD)}",
        f"app_key: {yaml_text(KEYS['app_key'])}",
        f"app_secret: {yaml_text(KEYS['app_secret'])}",
        f"aurora_key: {yaml_text(KEYS['aurora_key'])}",
        f"ca_file: {yaml_text(ca_pem)}",
        "resolve:",
        *[f"  {yaml_text(h)}: {yaml_text(resolve_addr)}" for h in SERVICE_HOSTS],
        "dns_resolvers:",
        *[f"  - {yaml_text(r)}" for r in net_values["dns_resolvers"]],
        f"ntp_server: {yaml_text(net_values['ntp_server'])}",
    ]
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, path)
    return path


def body_fields(body):
    try:
        return {"body": body.decode("utf-8"), "body_base64": False}
    except UnicodeDecodeError:
        return {"body": base64.b64encode(body).decode(), "body_base64": True}


def parse_cookies(headers):
    cookies = []
    for name, value in headers:
        if name.lower() != "cookie":
            continue
        for part in value.split(";"):
            part = part.strip()
            if part:
                k, _, v = part.partition("=")
                cookies.append([k.strip(), v.strip()])
    return cookies


def json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode()


class Fault:
    def __init__(self, wanted):
        self.path = wanted.get("path", "/")
        self.host = wanted.get("host", "")
        self.kind = wanted["kind"]
        self.count = int(wanted.get("count", 1))
        self.ms = int(wanted.get("ms", 0))
        self.status = int(wanted.get("status", 503))
        if self.kind not in ("delay", "stall", "reset", "status", "nonjson", "truncated",
                             "goaway", "trailing", "restatus", "echo"):
            raise ValueError(f"unknown fault kind {self.kind}")

    def matches(self, host, path):
        return self.count > 0 and path.startswith(self.path) and (not self.host or host == self.host)


class Emulator:
    def __init__(self, args):
        self.args = args
        self.addresses = [a.strip() for a in args.addresses.split(",") if a.strip()]
        # Addresses whose TLS offers only http/1.1: a client that insists on HTTP/2 must refuse.
        self.http1_addresses = [a.strip() for a in args.http1_addresses.split(",") if a.strip()]
        self.port = args.port
        self.state_dir = os.path.abspath(args.state_dir)
        self.journal = []
        self.faults = []
        self.latency_ms = self._default_latency()
        self.connections = {}  # (local host, local port, peer host, peer port) -> TCPServer
        self.service = Service(self)
        self.socks_port = None
        self.relay_bind = args.socks_bind
        self.socks_proc = None
        self.servers = []
        self.ca_file = ""
        self.profile_path = ""
        # Only the addresses that speak both protocols: a probe's winner gets pinned HTTP/2 clients.
        self.net = NetServices(API_HOST, a=self.addresses, aaaa=[])

        self.config = Config()
        # Read by each new connection: a change applies to the connections made after it.
        self.config.h2_max_concurrent_streams = args.h2_streams
        # Warm pinned connections must survive the seconds between warm-up and use.
        self.config.keep_alive_timeout = 600
        self.config.accesslog = None
        self.context = WorkerContext()

    def _default_latency(self):
        return {} if self.args.no_latency else default_latency(self.addresses,
                                                               self.http1_addresses)

    @staticmethod
    def now_ns():
        return time.time_ns()

    # ---- start and stop -------------------------------------------------------------------

    async def start(self):
        os.makedirs(self.state_dir, exist_ok=True)
        self.ca_file, cert, key = make_certificates(self.state_dir)
        await self.net.start()
        self.profile_path = write_profile(self.state_dir, self.ca_file, self.addresses[0],
                                          self.net.profile_values())

        def tls_context(alpn):
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(cert, key)
            tls.set_alpn_protocols(alpn)
            # Benchmarks decrypt their packet captures with the session secrets of these test keys.
            keylog = self.args.keylog or os.environ.get("SALVO_EMULATOR_KEYLOG")
            if keylog:
                tls.keylog_filename = keylog
            return tls

        both, http1 = tls_context(["h2", "http/1.1"]), tls_context(["http/1.1"])
        for addr, tls in [*[(a, both) for a in self.addresses],
                          *[(a, http1) for a in self.http1_addresses]]:
            self.servers.append(await asyncio.start_server(
                self._on_connection, host=addr, port=self.port, ssl=tls, backlog=1024,
                reuse_address=True))
        self.control_port = self.args.control_port or free_port()
        self.servers.append(await asyncio.start_server(
            self._on_connection, host="127.0.0.1", port=self.control_port, reuse_address=True))
        if self.args.socks:
            await self._start_relay()

    async def _start_relay(self):
        self.socks_port = self.args.socks_port or free_port()
        cmd = ["microsocks", "-i", "127.0.0.1", "-p", str(self.socks_port)]
        if self.relay_bind:
            cmd += ["-b", self.relay_bind]
        self.socks_proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                _, w = await asyncio.open_connection("127.0.0.1", self.socks_port)
                w.close()
                return
            except OSError:
                await asyncio.sleep(0.01)
        raise RuntimeError("microsocks did not start")

    async def stop(self):
        await self.net.stop()
        for s in self.servers:
            s.close()
        for conn in list(self.connections.values()):
            conn.writer.transport.abort()
        if self.socks_proc:
            self.socks_proc.terminate()
            try:
                self.socks_proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.socks_proc.kill()

    def ready_info(self):
        return {
            "ready": True,
            "pid": os.getpid(),
            "control_port": self.control_port,
            "control_url": f"http://127.0.0.1:{self.control_port}",
            "addresses": self.addresses,
            "http1_addresses": self.http1_addresses,
            "port": self.port,
            "hosts": {"api": API_HOST, "passport": PASSPORT_HOST, "pay": PAY_HOST},
            "cert_name": WILDCARD,
            "web_origin": WEB_ORIGIN,
            "state_dir": self.state_dir,
            "service_yaml": self.profile_path,
            "ca_file": self.ca_file,
            "socks_port": self.socks_port,
            "relay_bind": self.relay_bind if self.socks_port else None,
            "net": self.net.ready_info(),
            "keylog": self.args.keylog or None,
        }

    # ---- connections ----------------------------------------------------------------------

    async def _on_connection(self, reader, writer):
        sock = writer.get_extra_info("socket")
        key = (*sock.getsockname()[:2], *sock.getpeername()[:2])
        server = TCPServer(self, asyncio.get_running_loop(), self.config, self.context, reader, writer)
        self.connections[key] = server
        try:
            await server
        except Exception:
            # hypercorn lets an error of its own end the connection without a word: say it.
            traceback.print_exc()
            raise
        finally:
            self.connections.pop(key, None)

    def _connection(self, scope):
        return self.connections.get((*scope["server"], *scope["client"]))

    def _abort(self, scope):
        conn = self._connection(scope)
        if conn is None:
            return
        raw = conn.writer.get_extra_info("socket")
        try:
            # Linger 0 turns the close into a TCP RST, which is what a reset should look like.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        conn.salvo_pending = None  # a reset sends nothing more
        conn.writer.transport.abort()

    async def _goaway(self, scope):
        conn = self._connection(scope)
        proto = getattr(getattr(conn, "protocol", None), "protocol", None)
        h2conn = getattr(proto, "connection", None)
        if h2conn is None or not hasattr(h2conn, "close_connection"):
            return
        # One GOAWAY a connection: a later one may not name a higher stream, and the first one
        # already waits for every reply before its own.
        if getattr(proto, "salvo_going_away", False):
            return
        proto.salvo_going_away = True
        # As a server leaving in good order: GOAWAY names the last stream it took, finishes every
        # stream up to it, refuses those that cross the GOAWAY on the wire (never seen by the app,
        # so a client may send them again anywhere), and only then closes.
        last = h2conn.highest_inbound_stream_id
        handle_events = proto._handle_events

        async def refusing_later_streams(events):
            kept = []
            for event in events:
                stream_id = getattr(event, "stream_id", None)
                if stream_id is None or stream_id <= last:
                    kept.append(event)
                elif isinstance(event, h2.events.RequestReceived):
                    h2conn.reset_stream(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            await handle_events(kept)

        proto._handle_events = refusing_later_streams
        # The frame goes out by hand: h2's close_connection would stop the open streams' replies.
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last
        frame.error_code = 0
        h2conn._data_to_send += frame.serialize()
        await proto._flush()
        deadline = time.monotonic() + 5
        while any(stream_id <= last for stream_id in proto.streams) and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        await proto._flush()
        _flush_gathered(conn)
        conn.writer.close()

    # ---- ASGI entry -----------------------------------------------------------------------

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            return
        arrival = time.time_ns()
        if scope["server"][1] == self.control_port and scope["server"][0] == "127.0.0.1":
            await self._control(scope, receive, send)
        else:
            await self._service_request(scope, receive, send, arrival)

    async def _read_body(self, receive):
        chunks = []
        while True:
            msg = await receive()
            if msg["type"] != "http.request":
                break
            chunks.append(msg.get("body", b""))
            if not msg.get("more_body"):
                break
        return b"".join(chunks)

    @staticmethod
    async def _reply(send, status, body=b"", headers=None, more=False):
        hdrs = [(k.encode(), v.encode()) for k, v in (headers or [])]
        await send({"type": "http.response.start", "status": status, "headers": hdrs})
        await send({"type": "http.response.body", "body": body, "more_body": more})

    async def _service_request(self, scope, receive, send, arrival):
        raw_headers = scope["headers"]
        # h11 keeps the original case in raw_items(); HTTP/2 names are lower case on the wire.
        items = raw_headers.raw_items() if hasattr(raw_headers, "raw_items") else raw_headers
        headers = [(n.decode("latin1"), v.decode("latin1")) for n, v in items]
        host = ""
        for name, value in headers:
            if name.lower() in ("host", ":authority"):
                host = value
        if not host:
            for name, value in scope["headers"]:
                if name == b":authority":
                    host = value.decode("latin1")
        host = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        local_addr, local_port = scope["server"]
        peer_addr, peer_port = scope["client"]
        raw_path = scope["raw_path"].decode("latin1")
        raw_query = scope["query_string"]
        body = await self._read_body(receive)
        entry = {
            "index": len(self.journal),
            "t_ns": arrival,
            "rx_ns": _read_ns.get() or arrival,
            "local_addr": local_addr,
            "local_port": local_port,
            "peer_addr": peer_addr,
            "peer_port": peer_port,
            "conn_id": f"{local_addr}:{local_port}<-{peer_addr}:{peer_port}",
            "via_relay": bool(self.socks_port) and peer_addr == self.relay_bind,
            "http_version": scope["http_version"],
            "stream_id": _stream_id.get() if scope["http_version"] == "2" else None,
            "method": scope["method"],
            "host": host,
            "path": raw_path,
            "raw_query": raw_query.decode("latin1"),
            "headers": [[n, v] for n, v in headers],
            "cookies": parse_cookies(headers),
            **body_fields(body),
        }
        self.journal.append(entry)

        fault = next((f for f in self.faults if f.matches(host, raw_path)), None)
        if fault:
            fault.count -= 1
            self.faults = [f for f in self.faults if f.count > 0]
        extra = self.latency_ms.get(local_addr, 0)
        if extra:
            await asyncio.sleep(extra / 1000)

        if fault and fault.kind == "delay":
            await asyncio.sleep(fault.ms / 1000)
        elif fault and fault.kind == "reset":
            self._abort(scope)
            return
        elif fault and fault.kind == "status":
            return await self._reply(send, fault.status, json_bytes(
                {"code": -fault.status, "message": "injected", "ttl": 1}),
                [("content-type", "application/json")])
        elif fault and fault.kind == "nonjson":
            return await self._reply(send, 200, b"<html><body>busy</body></html>",
                                     [("content-type", "text/html")])
        elif fault and fault.kind == "truncated":
            await self._reply(send, 200, b'{"code":0,"data":{"pa', [
                ("content-type", "application/json"), ("content-length", "400")], more=True)
            await asyncio.sleep(0.01)
            self._abort(scope)
            return

        elif fault and fault.kind == "echo":
            # A service that quotes the request back: its cookies, query and body.
            echo = {k: entry[k] for k in ("method", "path", "raw_query", "headers", "cookies",
                                          "body")}
            return await self._reply(send, 200, json_bytes(
                {"code": -400, "message": "echo", "ttl": 1, "data": echo}),
                [("content-type", "application/json")])

        status, rheaders, rbody = await self._route(scope, entry, host, raw_path, raw_query, headers,
                                                    body, local_addr)
        if fault and fault.kind == "trailing":
            rbody = rbody + b"\n<!-- served by cache -->"
        elif fault and fault.kind == "restatus":
            status = fault.status
        if fault and fault.kind == "goaway" and scope["http_version"] != "2":
            rheaders = [*rheaders, ("connection", "close")]
        # Stamped before the write: a benchmark compares it with the reply's segment on the wire.
        tx_ns = time.time_ns()
        if fault and fault.kind == "stall" and len(rbody) > 1:
            # The reply starts at once and ends late: a client's time to the first byte stays small.
            await self._reply(send, status, rbody[:1], rheaders, more=True)
            await asyncio.sleep(fault.ms / 1000)
            await send({"type": "http.response.body", "body": rbody[1:], "more_body": False})
        else:
            await self._reply(send, status, rbody, rheaders)
        entry["tx_ns"] = tx_ns
        if len(rbody) < 4096:  # tells benchmarks which worker a request was (a drawn card's id)
            entry["reply"] = rbody.decode("utf-8", "replace")
        if fault and fault.kind == "goaway" and scope["http_version"] == "2":
            await self._goaway(scope)

    async def _route(self, scope, entry, host, path, raw_query, headers, body, local_addr):
        js = [("content-type", "application/json")]
        if path == "/__echo" or path.startswith("/__echo/"):
            echo = {k: entry[k] for k in ("http_version", "method", "host", "path", "raw_query",
                                          "headers", "cookies", "body", "body_base64",
                                          "local_addr", "conn_id")}
            return 200, [*js, ("Cpu_usage", "7")], json_bytes(echo)
        if path.startswith("/__status/"):
            code = int(path.rsplit("/", 1)[1] or 500)
            return code, js, json_bytes({"code": -code, "message": "status", "ttl": 1})
        if path.startswith("/__sleep/"):
            await asyncio.sleep(int(path.rsplit("/", 1)[1] or 0) / 1000)
            return 200, js, json_bytes({"code": 0, "message": "0", "ttl": 1})
        if host not in SERVICE_HOSTS:
            return 421, js, json_bytes({"code": -421, "message": f"unknown host {host}"})
        req = Req(host=host, method=scope["method"], path=path, raw_query=raw_query,
                  query=urllib.parse.parse_qsl(raw_query.decode("latin1"), keep_blank_values=True),
                  headers=[(n.lower(), v) for n, v in headers], body=body, local_addr=local_addr,
                  http_version=scope["http_version"], conn_id=entry["conn_id"])
        try:
            reply = await self.service.handle(req)
        except Exception as e:  # a fault in the scenario code must show up, not kill the server
            print(f"emulator: Service.handle failed: {e!r}", file=sys.stderr)
            return 500, js, json_bytes({"code": -500, "message": f"emulator error: {e!r}"})
        if not isinstance(reply, Reply):
            reply = Reply(body=json_bytes(reply))
        body_out = reply.body if isinstance(reply.body, bytes) else str(reply.body).encode()
        return reply.status, list(reply.headers), body_out

    # ---- control API ----------------------------------------------------------------------

    async def _control(self, scope, receive, send):
        body = await self._read_body(receive)
        path = scope["path"]
        query = dict(urllib.parse.parse_qsl(scope["query_string"].decode()))
        try:
            payload = json.loads(body) if body.strip() else {}
            status, result = await self._control_command(scope["method"], path, query, payload)
        except (ValueError, KeyError, TypeError) as e:
            status, result = 400, {"error": str(e)}
        await self._reply(send, status, json_bytes(result), [("content-type", "application/json")])

    async def _control_command(self, method, path, query, payload):
        if path == "/control/info":
            return 200, {**self.ready_info(), "keys": KEYS, "latency_ms": self.latency_ms,
                         "h2_streams": self.config.h2_max_concurrent_streams}
        if path == "/control/keys":
            return 200, dict(KEYS)
        if path == "/control/reset":
            self.journal.clear()
            self.faults.clear()
            self.latency_ms = self._default_latency()
            self.config.h2_max_concurrent_streams = self.args.h2_streams
            self.service = Service(self)
            self.net.sntp.shift_ns = 0
            self.net.control("mute", {"dns": False, "sntp": False})
            self.net.control("sntp_fault", {"clear": True})
            self.net.zone.set(a=self.addresses, aaaa=[])
            return 200, {"ok": True}
        if path == "/control/journal":
            since = int(query.get("since", 0))
            entries = self.journal[since:]
            if "path" in query:  # a long run's journal is large: one path's entries alone
                entries = [e for e in entries if e["path"] == query["path"]]
            return 200, {"next": len(self.journal), "entries": entries}
        if path == "/control/h2_streams":
            self.config.h2_max_concurrent_streams = int(payload["streams"])
            return 200, {"ok": True}
        if path == "/control/latency":
            addr = payload["address"]
            if addr not in self.addresses + self.http1_addresses:
                return 400, {"error": f"not a served address: {addr}"}
            self.latency_ms[addr] = int(payload.get("ms", 0))
            return 200, {"ok": True}
        if path == "/control/fault":
            self.faults.append(Fault(payload))
            return 200, {"ok": True}
        if path.startswith("/control/net/"):
            result = self.net.control(path[len("/control/net/"):], payload)
            return (400 if "error" in result else 200), result
        if path.startswith("/control/service/"):
            command = path[len("/control/service/"):]
            result = self.service.control(command, payload)
            if asyncio.iscoroutine(result):
                result = await result
            return 200, result if result is not None else {}
        return 404, {"error": f"unknown control path {path}"}


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--addresses", default="127.0.0.2,127.0.0.3,127.0.0.4")
    parser.add_argument("--http1-addresses", default="127.0.0.5")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--h2-streams", type=int, default=DEFAULT_H2_STREAMS)
    parser.add_argument("--no-latency", action="store_true",
                        help="no extra latency on any address (the default gives each its own)")
    parser.add_argument("--keylog", default="",
                        help="append the TLS session secrets here (to decrypt packet captures)")
    parser.add_argument("--socks", action="store_true", help="start microsocks as a SOCKS5 relay")
    parser.add_argument("--socks-port", type=int, default=0)
    parser.add_argument("--socks-bind", default=DEFAULT_RELAY_BIND)
    parser.add_argument("--ready-file", default="")
    args = parser.parse_args()

    emu = Emulator(args)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    try:
        await emu.start()
    except BaseException:
        await emu.stop()
        raise
    line = json.dumps(emu.ready_info())
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.ready_file)
    print(line, flush=True)
    await stop.wait()
    await emu.stop()


if __name__ == "__main__":
    # hypercorn leaves per-stream tasks behind when a connection closes; their "destroyed"
    # warnings at exit are noise, not faults.
    import logging
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    asyncio.run(main())
