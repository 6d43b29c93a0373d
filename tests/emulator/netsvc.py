#!/usr/bin/python3
"""The emulator's DNS resolvers and SNTP server, on loopback.

    /usr/bin/python3 netsvc.py [--host api.salvo.test] [--a 127.0.0.2,127.0.0.3,127.0.0.4]
        [--aaaa ::1] [--large-count 40] [--sntp-shift-ms 0] [--bind 127.0.0.1]

Resolvers (each on its own port, UDP and TCP on the same number):
    full      every A and AAAA address of the host; NXDOMAIN for other names
    rotating  one A address per query, taking turns (a load-balancing resolver); no AAAA
    large     `large-count` A addresses 127.0.1.1, 127.0.1.2, ...: too long for a 512-byte UDP
              answer, so UDP gets a truncated reply and the client has to ask again over TCP
    silent    never answers
    nxdomain  NXDOMAIN for every name
SNTP: a version 3/4 server on UDP whose clock runs `shift` ahead of this machine's clock
(negative: behind). It stamps the arrival of a request with the kernel's receive time, so the
offset a client measures is not blurred by this process's scheduling. A fault table (control
"sntp_fault") makes it a hostile server: each fault answers the next `count` requests its way
(count -1: every request until cleared), the first fault in the table first:
    date      {"year": 2100}    the reply dated 1 January of that year, otherwise valid
    shift     {"ms": 3000}      the reply dated `ms` off the server's clock (a passing step)
    random    {"datagrams": 20, "echo": false}  datagrams of random bytes instead of the reply
              (echo: each carries the request's transmit time where a reply echoes it)
    mode      {"value": 3}      the reply in another mode
    version   {"value": 2}      the reply of another version
    stratum   {"value": 16}     another stratum (0 with the refid "EMU": an unknown kiss code)
    leap      {"value": 3}      leap indicator 3: the server's clock is not synchronised
    origin    {}                the origin timestamp does not echo the request
    kiss      {"code": "RATE"}  a kiss-o'-death (stratum 0, leap 3, the code in the refid)
    slow      {"ms": 800}       stamped on arrival, sent `ms` later: a return path that long
    silent    {}                no answer

Standalone, it prints one JSON line once everything listens, e.g.
    {"ready": true, "dns": {"full": 40001, ...}, "sntp": 40006, "host": "api.salvo.test", ...}
and runs until SIGTERM or SIGINT. The emulator core uses NetServices directly: `await start()`,
`ready_info()`, `profile_values()`, `control(command, payload)`, `await stop()`.
"""

import argparse
import asyncio
import ipaddress
import json
import os
import random
import signal
import socket
import struct
import time

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSRecord

API_HOST = "api.salvo.test"
DEFAULT_A = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
DEFAULT_AAAA = ["::1"]
RESOLVER_KINDS = ("full", "rotating", "large", "silent", "nxdomain")

# Linux values; Python's socket module does not name them.
SO_TIMESTAMPNS = 35
SCM_TIMESTAMPNS = SO_TIMESTAMPNS

NTP_UNIX_EPOCH = 2208988800  # 1970-01-01 in seconds since 1900


# ---- DNS ---------------------------------------------------------------------------------------


class Resolver:
    """One resolver: answers by `kind`; listens on UDP and TCP on the same loopback port."""

    def __init__(self, kind, zone):
        self.kind = kind
        self.zone = zone
        self.port = None
        self.queries = 0  # answered or not; tests read it through control "dns_stats"
        self.tcp_queries = 0
        self._turn = 0
        self._udp = None
        self._tcp = None

    async def start(self, bind):
        loop = asyncio.get_running_loop()
        resolver = self

        class Udp(asyncio.DatagramProtocol):
            def connection_made(self, transport):
                self.transport = transport

            def datagram_received(self, data, addr):
                reply = resolver.answer(data, tcp=False)
                if reply is not None:
                    self.transport.sendto(reply, addr)

        # Same number for UDP and TCP: take a free UDP port, then bind TCP to it (retry if taken).
        for _ in range(50):
            self._udp, _ = await loop.create_datagram_endpoint(Udp, local_addr=(bind, 0))
            self.port = self._udp.get_extra_info("sockname")[1]
            try:
                self._tcp = await asyncio.start_server(self._on_tcp, host=bind, port=self.port)
                return self.port
            except OSError:
                self._udp.close()
        raise RuntimeError(f"no free port for resolver {self.kind}")

    def close(self):
        if self._udp:
            self._udp.close()
        if self._tcp:
            self._tcp.close()

    async def _on_tcp(self, reader, writer):
        try:
            while True:
                size = struct.unpack("!H", await reader.readexactly(2))[0]
                data = await reader.readexactly(size)
                self.tcp_queries += 1
                reply = self.answer(data, tcp=True)
                if reply is not None:
                    writer.write(struct.pack("!H", len(reply)) + reply)
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def answer(self, data, tcp):
        """The reply datagram for a query, or None to stay silent."""
        self.queries += 1
        if self.kind == "silent" or self.zone.muted:
            return None
        try:
            request = DNSRecord.parse(data)
        except Exception:  # dnslib raises several types on garbage; a resolver just drops it
            return None
        reply = request.reply()
        if not request.questions:
            reply.header.rcode = RCODE.FORMERR
            return reply.pack()
        question = request.q
        name = str(question.qname).rstrip(".").lower()
        if self.kind == "nxdomain" or name != self.zone.host:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply.pack()
        for address in self._addresses(question.qtype):
            if ":" in address:
                reply.add_answer(RR(question.qname, QTYPE.AAAA, rdata=AAAA(address), ttl=60))
            else:
                reply.add_answer(RR(question.qname, QTYPE.A, rdata=A(address), ttl=60))
        packed = reply.pack()
        if not tcp and len(packed) > udp_limit(request):
            # Too long for UDP: the header and question with TC set, as a real server does.
            reply = request.reply()
            reply.header.tc = 1
            packed = reply.pack()
        return packed

    def _addresses(self, qtype):
        if qtype == QTYPE.A:
            if self.kind == "rotating":
                if not self.zone.a:
                    return []
                address = self.zone.a[self._turn % len(self.zone.a)]
                self._turn += 1
                return [address]
            if self.kind == "large":
                return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(self.zone.large_count)]
            return list(self.zone.a)
        if qtype == QTYPE.AAAA and self.kind == "full":
            return list(self.zone.aaaa)
        return []


def udp_limit(request):
    """512 bytes, or the payload size the client announced with EDNS."""
    for rr in request.ar:
        if rr.rtype == QTYPE.OPT:
            return max(512, int(rr.rclass))
    return 512


class Zone:
    """What the resolvers answer for the API host; shared, so a change applies to all of them."""

    def __init__(self, host, a, aaaa, large_count):
        self.host = host.rstrip(".").lower()
        self.muted = False  # every resolver silent, as when the network to them is cut
        self.set(a, aaaa)
        self.large_count = large_count

    def set(self, a=None, aaaa=None):
        if a is not None:
            self.a = [str(ipaddress.IPv4Address(x)) for x in a]
        if aaaa is not None:
            self.aaaa = [str(ipaddress.IPv6Address(x)) for x in aaaa]


# ---- SNTP --------------------------------------------------------------------------------------


def to_ntp(unix_ns):
    seconds, ns = divmod(unix_ns, 1_000_000_000)
    return (((seconds + NTP_UNIX_EPOCH) & 0xFFFFFFFF) << 32) | ((ns << 32) // 1_000_000_000)


SNTP_FAULTS = ("date", "shift", "random", "mode", "version", "stratum", "leap", "origin", "kiss",
               "slow", "silent")


class SntpFault:
    """One row of the SNTP fault table."""

    def __init__(self, wanted):
        self.kind = wanted["kind"]
        if self.kind not in SNTP_FAULTS:
            raise ValueError(f"unknown sntp fault kind {self.kind}")
        self.count = int(wanted.get("count", 1))
        self.year = int(wanted.get("year", 2100))
        self.ms = float(wanted.get("ms", 0))
        self.datagrams = int(wanted.get("datagrams", 1))
        self.echo = bool(wanted.get("echo", False))
        self.value = int(wanted.get("value", 0))
        self.code = str(wanted.get("code", "RATE")).encode("ascii")[:4].ljust(4, b"\0")

    def describe(self):
        return {"kind": self.kind, "count": self.count}

    def pending(self):
        return self.count != 0


def unix_ns_of_year(year):
    days = (year - 1970) * 365 + sum(1 for y in range(1970, year) if y % 4 == 0 and (
        y % 100 != 0 or y % 400 == 0))
    return days * 86400 * 1_000_000_000


class SntpServer:
    """An SNTP server whose clock is this machine's clock plus `shift_ns`."""

    def __init__(self, shift_ns=0, stratum=1):
        self.shift_ns = int(shift_ns)
        self.stratum = stratum
        self.port = None
        self.requests = 0
        self.arrivals = []  # arrival times (ns, this machine's clock) of the latest requests
        self.muted = False  # requests are read and dropped unanswered
        self.faults = []
        self._sock = None

    def set_shift_ms(self, ms):
        self.shift_ns = int(round(float(ms) * 1_000_000))

    def now_ns(self):
        return time.time_ns() + self.shift_ns

    async def start(self, bind, port=0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.setblocking(False)
        sock.bind((bind, port))
        self._sock = sock
        self.port = sock.getsockname()[1]
        # A plain reader instead of a DatagramProtocol: only recvmsg gives the receive time.
        asyncio.get_running_loop().add_reader(sock.fileno(), self._on_readable)
        return self.port

    def close(self):
        if self._sock:
            asyncio.get_running_loop().remove_reader(self._sock.fileno())
            self._sock.close()
            self._sock = None

    def _on_readable(self):
        while True:
            try:
                data, ancillary, _, addr = self._sock.recvmsg(512, socket.CMSG_SPACE(16))
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # an ICMP error from an earlier reply; nothing to answer
            arrival = time.time_ns()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS and len(value) >= 16:
                    sec, nsec = struct.unpack("qq", value[:16])
                    arrival = sec * 1_000_000_000 + nsec
            datagrams, later_s = self.answer(data, arrival)
            if later_s > 0:
                asyncio.get_running_loop().call_later(later_s, self._send, datagrams, addr)
            else:
                self._send(datagrams, addr)

    def _send(self, datagrams, addr):
        for datagram in datagrams:
            try:
                if self._sock:
                    self._sock.sendto(datagram, addr)
            except OSError:
                pass

    def _take_fault(self):
        for fault in self.faults:
            if fault.count != 0:
                if fault.count > 0:
                    fault.count -= 1
                return fault
        return None

    def answer(self, data, arrival_ns):
        """The datagrams that answer a request, and how many seconds to hold them first."""
        if len(data) < 48:
            return [], 0
        version = (data[0] >> 3) & 7
        mode = data[0] & 7
        if mode != 3 or version not in (3, 4):
            return [], 0
        self.requests += 1  # counted even when muted: a test sees it was asked
        self.arrivals = self.arrivals[-999:] + [arrival_ns]
        if self.muted:
            return [], 0
        fault = self._take_fault()
        kind = fault.kind if fault else None
        if kind == "silent":
            return [], 0
        if kind == "random":
            out = []
            for _ in range(max(fault.datagrams, 1)):
                junk = bytearray(os.urandom(random.randint(48, 68)))
                if fault.echo:
                    junk[24:32] = data[40:48]
                out.append(bytes(junk))
            return out, 0
        shift = self.shift_ns
        if kind == "date":
            shift = unix_ns_of_year(fault.year) - time.time_ns()
        elif kind == "shift":
            shift += int(round(fault.ms * 1_000_000))
        leap, stratum, refid = 0, self.stratum, b"EMU\0"
        if kind == "mode":
            mode = fault.value & 7
        else:
            mode = 4
        if kind == "version":
            version = fault.value & 7
        if kind == "leap":
            leap = fault.value & 3
        if kind == "stratum":
            stratum = fault.value & 0xFF
        if kind == "kiss":
            leap, stratum, refid = 3, 0, fault.code
        origin = os.urandom(8) if kind == "origin" else data[40:48]
        reply = self.reply_packet(leap, version, mode, stratum, data[2], refid, origin,
                                  arrival_ns + shift, time.time_ns() + shift)
        return [reply], (fault.ms / 1000 if kind == "slow" else 0)

    def reply(self, data, received_ns):
        """The plain reply to a request (no fault), with `received_ns` on the server's clock."""
        if len(data) < 48 or data[0] & 7 != 3:
            return None
        return self.reply_packet(0, (data[0] >> 3) & 7, 4, self.stratum, data[2], b"EMU\0",
                                 data[40:48], received_ns, self.now_ns())

    @staticmethod
    def reply_packet(leap, version, mode, stratum, poll, refid, origin, received_ns, transmit_ns):
        header = struct.pack(
            "!BBbb II4s",
            (leap << 6) | (version << 3) | mode,
            stratum,
            poll if poll < 128 else poll - 256,  # copied
            -20,  # precision: about a microsecond
            0,  # root delay
            16,  # root dispersion (1/4096 s in 16.16 fixed point)
            refid,
        )
        reference = to_ntp(transmit_ns - 1_000_000_000)
        return header + struct.pack("!Q", reference) + origin + struct.pack(
            "!QQ", to_ntp(received_ns), to_ntp(transmit_ns))


# ---- the component the core starts -------------------------------------------------------------


class NetServices:
    def __init__(self, host=API_HOST, a=None, aaaa=None, large_count=40, sntp_shift_ns=0,
                 bind="127.0.0.1"):
        self.bind = bind
        self.zone = Zone(host, DEFAULT_A if a is None else a,
                         DEFAULT_AAAA if aaaa is None else aaaa, large_count)
        self.resolvers = {kind: Resolver(kind, self.zone) for kind in RESOLVER_KINDS}
        self.sntp = SntpServer(sntp_shift_ns)

    async def start(self):
        try:
            for resolver in self.resolvers.values():
                await resolver.start(self.bind)
            await self.sntp.start(self.bind)
        except BaseException:
            await self.stop()
            raise
        return self.ready_info()

    async def stop(self):
        for resolver in self.resolvers.values():
            resolver.close()
        self.sntp.close()

    def resolver_address(self, kind):
        return f"{self.bind}:{self.resolvers[kind].port}"

    def ready_info(self):
        return {
            "ready": True,
            "host": self.zone.host,
            "a": self.zone.a,
            "aaaa": self.zone.aaaa,
            "dns": {kind: r.port for kind, r in self.resolvers.items()},
            "sntp": self.sntp.port,
            "sntp_shift_ns": self.sntp.shift_ns,
        }

    def profile_values(self, kinds=("full", "rotating")):
        """`dns_resolvers` and `ntp_server` for service.yaml (answering resolvers by default)."""
        return {
            "dns_resolvers": [self.resolver_address(k) for k in kinds],
            "ntp_server": f"{self.bind}:{self.sntp.port}",
        }

    def control(self, command, payload):
        """sntp_shift {"ms": 40} | dns_answers {"a": [...], "aaaa": [...]} | net_stats {}
        | mute {"dns": true, "sntp": true} (a key left out keeps its state)
        | sntp_fault {"kind": ..., "count": 1, ...} (see the module's text) | sntp_fault {"clear": true}
        | sntp_fault {} (the faults still to be taken)"""
        if command == "sntp_shift":
            if "ns" in payload:
                self.sntp.shift_ns = int(payload["ns"])
            else:
                self.sntp.set_shift_ms(payload["ms"])
            return {"ok": True, "sntp_shift_ns": self.sntp.shift_ns}
        if command == "sntp_fault":
            if payload.get("clear"):
                self.sntp.faults.clear()
            elif "kind" in payload:
                try:
                    self.sntp.faults.append(SntpFault(payload))
                except (KeyError, ValueError) as e:
                    return {"error": f"bad sntp fault: {e}"}
            return {"ok": True, "faults": [f.describe() for f in self.sntp.faults if f.pending()]}
        if command == "dns_answers":
            self.zone.set(payload.get("a"), payload.get("aaaa"))
            return {"ok": True, "a": self.zone.a, "aaaa": self.zone.aaaa}
        if command == "mute":
            self.zone.muted = bool(payload.get("dns", self.zone.muted))
            self.sntp.muted = bool(payload.get("sntp", self.sntp.muted))
            return {"ok": True, "dns": self.zone.muted, "sntp": self.sntp.muted}
        if command == "net_stats":
            return {
                "dns": {k: {"queries": r.queries, "tcp_queries": r.tcp_queries}
                        for k, r in self.resolvers.items()},
                "sntp_requests": self.sntp.requests,
                "sntp_arrivals_ns": self.sntp.arrivals,
            }
        return {"error": f"unknown command {command}"}


def split_list(text):
    return [x.strip() for x in text.split(",") if x.strip()]


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default=API_HOST)
    parser.add_argument("--a", default=",".join(DEFAULT_A), help="A addresses, comma-separated")
    parser.add_argument("--aaaa", default=",".join(DEFAULT_AAAA),
                        help="AAAA addresses, comma-separated (may be empty)")
    parser.add_argument("--large-count", type=int, default=40)
    parser.add_argument("--sntp-shift-ms", type=float, default=0.0)
    parser.add_argument("--bind", default="127.0.0.1")
    args = parser.parse_args()
    if not ipaddress.ip_address(args.bind).is_loopback:
        parser.error("--bind must be a loopback address")

    services = NetServices(args.host, split_list(args.a), split_list(args.aaaa), args.large_count,
                           int(round(args.sntp_shift_ms * 1_000_000)), args.bind)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    info = await services.start()
    print(json.dumps(info), flush=True)
    await stop.wait()
    await services.stop()


if __name__ == "__main__":
    asyncio.run(main())
