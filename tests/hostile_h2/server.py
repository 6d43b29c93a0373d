#!/usr/bin/python3
"""A hostile HTTP/2 server for the engine's tests: TLS with h2 by ALPN on a loopback address, and
one misbehaviour per run (--scenario). Frames are written by hand (hyperframe, hpack) so that it
can break the protocol the way a broken or malicious front end does.

    server.py --scenario NAME --certs DIR --ready-file FILE --events FILE [--address 127.0.0.1]

DIR holds ca.pem, server.pem and server.key (made with the emulator's throw-away CA when
missing). FILE gets {"port": P, "ca_file": ...} once the server listens. The events file gets one
JSON object a line: {"event": "request", "conn": N, "stream": S, "method": ..., "path": ...,
"action": "answered" | "refused" | ...} and the like, so that a test reads what reached the
server and what it sent.

Requests for /warm... are answered normally in every scenario except "no_settings": a test
warms the connection first, so that the server's SETTINGS are known to the client before the
hostile part starts. An answer is JSON: {"code": 0, "message": "0", "data": {"method", "path",
"body"}}.

Scenarios (what a request other than /warm meets):
    reset_partial           200, half a JSON body, then RST_STREAM(NO_ERROR) without END_STREAM
    complete_then_reset     a whole reply with END_STREAM before the request's body is in (a
                            stream window of 16 bytes), then RST_STREAM(NO_ERROR): RFC 9113 8.1
    stream_limit_zero       /warm lowers SETTINGS_MAX_CONCURRENT_STREAMS to 0; raised to 100
                            0.5 s after the warm reply
    tiny_window             a stream window of 16 bytes, opened by 64 bytes every 10 ms
    ping_flood              20 000 PINGs before the reply
    goaway_zero             first connection: at most 2 streams; GOAWAY(last 0) once 2 requests
                            are open (or 0.2 s after the first), then closed; later connections
                            answer
    goaway_zero_always      every request meets GOAWAY(last 0) and a closed connection
    refused_once            the first arrival of each path is refused (RST_STREAM REFUSED_STREAM)
    push_promise            a PUSH_PROMISE (the client has turned push off), then 30 s of silence
    interleaved_continuation  HEADERS without END_HEADERS, a PING, then 30 s of silence
    continuation_flood      HEADERS without END_HEADERS, then CONTINUATION frames without end
    indexed_header_flood    a 4 KB header, indexed once, referenced 100 000 times
    bad_header_bytes        a reply header whose value holds a control byte
    huge_body               a 300 MB body, as fast as flow control lets it go
    no_settings             TLS accepted, then nothing: no SETTINGS, no answer
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, PushPromiseFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR, REFUSED_STREAM = 0x0, 0x7
DEFAULT_WINDOW = 65535

events_path = None


def event(**fields):
    with open(events_path, "a") as f:
        f.write(json.dumps(fields) + "\n")


class Stream:
    def __init__(self, sid, window):
        self.sid = sid
        self.headers = []
        self.body = bytearray()
        self.window = window  # what the client lets us send on it
        self.reset = False
        self.done = False  # the request's END_STREAM came

    def header(self, name):
        return next((v for n, v in self.headers if n == name), "")


class Server:
    def __init__(self, scenario):
        self.scenario = scenario
        self.connections = 0
        self.seen_paths = set()


class Connection:
    def __init__(self, server, reader, writer):
        self.server = server
        self.scenario = server.scenario
        server.connections += 1
        self.conn = server.connections
        self.reader, self.writer = reader, writer
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.streams = {}
        self.conn_window = DEFAULT_WINDOW
        self.client_initial_window = DEFAULT_WINDOW
        self.max_frame = 16384
        self.window_changed = asyncio.Condition()
        self.limit = 100
        self.open = 0  # request streams not yet answered or reset
        self.closed = False
        self.tasks = set()
        self.goaway_timer = None
        self.ping_acks = 0

    # ---- writing ----------------------------------------------------------------------------

    async def send(self, *frames):
        if self.closed:
            return
        self.writer.write(b"".join(f.serialize() if isinstance(f, Frame) else f for f in frames))
        try:
            await self.writer.drain()
        except (ConnectionError, ssl.SSLError):
            self.closed = True

    def block(self, headers):
        return self.encoder.encode(headers)

    async def reply_headers(self, s, status=200, extra=(), end=False):
        flags = {"END_HEADERS"} | ({"END_STREAM"} if end else set())
        await self.send(HeadersFrame(s.sid, data=self.block(
            [(":status", str(status)), ("content-type", "application/json"), *extra]),
            flags=flags))

    async def send_data(self, s, data, end=True):
        """Sends as flow control allows; returns the bytes sent before the client reset."""
        view, sent = memoryview(data), 0
        while True:
            async with self.window_changed:
                await self.window_changed.wait_for(
                    lambda: self.closed or s.reset or (self.conn_window > 0 and s.window > 0))
            if self.closed or s.reset:
                return sent
            n = min(len(view) - sent, self.conn_window, s.window, self.max_frame)
            last = sent + n == len(view)
            await self.send(DataFrame(s.sid, data=bytes(view[sent:sent + n]),
                                      flags={"END_STREAM"} if last and end else set()))
            self.conn_window -= n
            s.window -= n
            sent += n
            if last:
                return sent

    def answer_body(self, s):
        return json.dumps({"code": 0, "message": "0", "data": {
            "method": s.header(":method"), "path": s.header(":path"),
            "body": s.body.decode("utf-8", "replace")}}).encode()

    async def answer(self, s):
        body = self.answer_body(s)
        await self.reply_headers(s, extra=[("content-length", str(len(body)))])
        self.finished(s, "answered")  # noted before the client can have it all
        await self.send_data(s, body)

    def finished(self, s, action, **extra):
        if not s.done and action == "answered":
            action = "answered early"
        event(event="request", conn=self.conn, stream=s.sid, method=s.header(":method"),
              path=s.header(":path"), action=action, **extra)
        self.open -= 1

    # ---- reading ----------------------------------------------------------------------------

    async def frame(self):
        head = await self.reader.readexactly(9)
        f, length = Frame.parse_frame_header(memoryview(head))
        f.parse_body(memoryview(await self.reader.readexactly(length)))
        return f

    async def run(self):
        try:
            if self.scenario == "no_settings":
                while await self.reader.read(65536):
                    pass
                return
            settings = {SettingsFrame.MAX_CONCURRENT_STREAMS: self.limit}
            if self.scenario == "goaway_zero" and self.conn == 1:
                self.limit = settings[SettingsFrame.MAX_CONCURRENT_STREAMS] = 2
            if self.scenario in ("tiny_window", "complete_then_reset"):
                settings[SettingsFrame.INITIAL_WINDOW_SIZE] = 16
            await self.send(SettingsFrame(0, settings=settings))
            if await self.reader.readexactly(len(PREFACE)) != PREFACE:
                return
            await self.read_frames()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            await self.close()

    async def close(self):
        if self.closed:
            return
        self.closed = True
        async with self.window_changed:
            self.window_changed.notify_all()
        try:
            self.writer.close()
        except Exception:
            pass

    async def read_frames(self):
        pending = None  # a HEADERS frame waiting for its CONTINUATION frames
        while not self.closed:
            f = await self.frame()
            if pending is not None:
                if not isinstance(f, ContinuationFrame) or f.stream_id != pending[0]:
                    return  # the client broke HTTP/2; nothing of interest follows
                pending[1].extend(f.data)
                if "END_HEADERS" in f.flags:
                    sid, data, end = pending
                    pending = None
                    self.headers_in(sid, bytes(data), end)
                continue
            if isinstance(f, SettingsFrame):
                if "ACK" not in f.flags:
                    await self.settings_in(f.settings)
                    await self.send(SettingsFrame(0, flags={"ACK"}))
            elif isinstance(f, PingFrame):
                if "ACK" in f.flags:
                    self.ping_acks += 1
                else:
                    await self.send(PingFrame(0, opaque_data=f.opaque_data, flags={"ACK"}))
            elif isinstance(f, WindowUpdateFrame):
                async with self.window_changed:
                    if f.stream_id == 0:
                        self.conn_window += f.window_increment
                    elif f.stream_id in self.streams:
                        self.streams[f.stream_id].window += f.window_increment
                    self.window_changed.notify_all()
            elif isinstance(f, HeadersFrame):
                if "END_HEADERS" in f.flags:
                    self.headers_in(f.stream_id, f.data, "END_STREAM" in f.flags)
                else:
                    pending = (f.stream_id, bytearray(f.data), "END_STREAM" in f.flags)
            elif isinstance(f, DataFrame):
                await self.data_in(f)
            elif isinstance(f, RstStreamFrame):
                s = self.streams.get(f.stream_id)
                if s and not s.reset:
                    async with self.window_changed:
                        s.reset = True
                        self.window_changed.notify_all()
            elif isinstance(f, GoAwayFrame):
                # Noted, and otherwise ignored: a hostile peer keeps the connection open.
                event(event="client_goaway", conn=self.conn, error_code=f.error_code,
                      data=f.additional_data.decode("latin1"))

    async def settings_in(self, settings):
        async with self.window_changed:
            for key, value in settings.items():
                if key == SettingsFrame.INITIAL_WINDOW_SIZE:
                    delta = value - self.client_initial_window
                    self.client_initial_window = value
                    for s in self.streams.values():
                        s.window += delta
                elif key == SettingsFrame.MAX_FRAME_SIZE:
                    self.max_frame = value
            self.window_changed.notify_all()

    def headers_in(self, sid, data, end):
        s = self.streams.get(sid)
        fields = [(n.decode("latin1"), v.decode("latin1"))
                  for n, v in self.decoder.decode(data, raw=True)]
        if s is not None:  # trailers
            if end and not s.done:
                s.done = True
                self.start(self.request(s))
            return
        s = self.streams[sid] = Stream(sid, self.client_initial_window)
        s.headers = fields
        s.done = end
        if self.open >= self.limit:
            self.start(self.refuse(s, "over the stream limit"))
            return
        self.open += 1
        if s.done or self.scenario == "complete_then_reset" and not self.warm(s):
            self.start(self.request(s))

    async def data_in(self, f):
        s = self.streams.get(f.stream_id)
        size = f.flow_controlled_length
        if size:
            # The connection's window is given back at once; a stream's too, except where the
            # scenario keeps it small.
            updates = [WindowUpdateFrame(0, window_increment=size)]
            if s and (self.warm(s) or self.scenario != "tiny_window"):
                updates.append(WindowUpdateFrame(f.stream_id, window_increment=size))
            await self.send(*updates)
        if s is None or s.reset:
            return
        s.body.extend(f.data)
        if "END_STREAM" in f.flags:
            s.done = True
            if self.scenario != "complete_then_reset" or self.warm(s):
                self.start(self.request(s))

    def start(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    @staticmethod
    def warm(s):
        return s.header(":path").startswith("/warm")

    async def refuse(self, s, why):
        await self.send(RstStreamFrame(s.sid, error_code=REFUSED_STREAM))
        event(event="request", conn=self.conn, stream=s.sid, method=s.header(":method"),
              path=s.header(":path"), action="refused", why=why)

    # ---- the scenarios ----------------------------------------------------------------------

    async def request(self, s):
        if self.warm(s):
            if self.scenario == "stream_limit_zero":
                self.limit = 0
                await self.send(SettingsFrame(0, settings={
                    SettingsFrame.MAX_CONCURRENT_STREAMS: 0}))
                await self.answer(s)
                self.start(self.raise_limit())
                return
            return await self.answer(s)
        handler = getattr(self, "on_" + self.scenario, None)
        await (handler(s) if handler else self.answer(s))

    async def raise_limit(self):
        await asyncio.sleep(0.5)
        event(event="limit_raised", conn=self.conn)
        self.limit = 100
        await self.send(SettingsFrame(0, settings={SettingsFrame.MAX_CONCURRENT_STREAMS: 100}))

    async def on_reset_partial(self, s):
        await self.reply_headers(s)
        sent = await self.send_data(s, b'{"code":0,"data":{"pa', end=False)
        self.finished(s, "cut", sent=sent)
        await self.send(RstStreamFrame(s.sid, error_code=NO_ERROR))

    async def on_complete_then_reset(self, s):
        await self.answer(s)
        await self.send(RstStreamFrame(s.sid, error_code=NO_ERROR))

    async def trickle_window(self):
        while not self.closed:
            await asyncio.sleep(0.01)
            for s in list(self.streams.values()):
                if not self.warm(s) and not s.done and not s.reset:
                    await self.send(WindowUpdateFrame(s.sid, window_increment=64))

    async def on_ping_flood(self, s):
        for batch in range(20):
            await self.send(*[PingFrame(0, opaque_data=(batch * 1000 + i).to_bytes(8, "big"))
                              for i in range(1000)])
        await self.answer(s)
        event(event="pings", conn=self.conn, acks=self.ping_acks)

    async def goaway(self, last=0):
        await self.send(GoAwayFrame(0, last_stream_id=last, error_code=NO_ERROR))
        for sid, st in self.streams.items():
            if not self.warm(st) and sid > last and not st.reset:
                event(event="request", conn=self.conn, stream=sid, method=st.header(":method"),
                      path=st.header(":path"), action="refused", why="goaway")
        await asyncio.sleep(0.3)
        await self.close()

    async def on_goaway_zero(self, s):
        if self.conn > 1:
            return await self.answer(s)
        if self.goaway_timer is None:
            async def later():
                await asyncio.sleep(0.2)
                await self.goaway()
            self.goaway_timer = asyncio.ensure_future(later())
        if self.open >= 2 and not self.goaway_timer.done():
            self.goaway_timer.cancel()
            self.goaway_timer = asyncio.ensure_future(self.goaway())

    async def on_goaway_zero_always(self, s):
        if self.goaway_timer is None:
            self.goaway_timer = asyncio.ensure_future(self.goaway())

    async def on_refused_once(self, s):
        path = s.header(":path")
        if path in self.server.seen_paths:
            return await self.answer(s)
        self.server.seen_paths.add(path)
        self.open -= 1
        await self.refuse(s, "first arrival")

    async def on_push_promise(self, s):
        promised = self.block([(":method", "GET"), (":scheme", "https"),
                               (":authority", s.header(":authority")), (":path", "/pushed")])
        await self.send(PushPromiseFrame(s.sid, promised_stream_id=2, data=promised,
                                         flags={"END_HEADERS"}))
        await asyncio.sleep(30)  # and nothing more: only the client can end it now
        await self.answer(s)

    async def on_interleaved_continuation(self, s):
        block = self.block([(":status", "200"), ("content-type", "application/json"),
                            ("x-filler", "y" * 64)])
        await self.send(HeadersFrame(s.sid, data=block[:8]), PingFrame(0, opaque_data=b"12345678"))
        await asyncio.sleep(30)  # and nothing more: only the client can end it now
        await self.send(ContinuationFrame(s.sid, data=block[8:], flags={"END_HEADERS"}))
        await self.send_data(s, self.answer_body(s))
        self.finished(s, "interleaved")

    async def on_continuation_flood(self, s):
        await self.send(HeadersFrame(s.sid, data=self.block([(":status", "200")])))
        sent = 0
        while not self.closed and sent < 1_000_000:
            await self.send(*[ContinuationFrame(s.sid, data=b"") for _ in range(1000)])
            sent += 1000
        self.finished(s, "flooded", continuations=sent)

    async def on_indexed_header_flood(self, s):
        # A name of its own for each reply: the header is new to the table and lands at index 62,
        # the first dynamic entry, which one byte (0xbe) refers to.
        block = self.block([(":status", "200"), ("x-big-%d" % s.sid, "A" * 4000)])
        block += b"\xbe" * 100_000
        frames, size = [], self.max_frame
        for at in range(0, len(block), size):
            last = at + size >= len(block)
            cls = HeadersFrame if at == 0 else ContinuationFrame
            frames.append(cls(s.sid, data=block[at:at + size],
                              flags={"END_HEADERS"} if last else set()))
        await self.send(*frames)
        await self.send_data(s, self.answer_body(s))
        self.finished(s, "header flood", block=len(block))

    async def on_bad_header_bytes(self, s):
        await self.reply_headers(s, extra=[("x-bad", "a\x01z")])
        await self.send_data(s, self.answer_body(s))
        self.finished(s, "bad header")

    async def on_huge_body(self, s):
        await self.reply_headers(s)
        chunk, sent = b"x" * (1 << 20), 0  # 300 times over: the server holds 1 MB, not 300
        for i in range(300):
            sent += await self.send_data(s, chunk, end=i == 299)
            if s.reset or self.closed:
                break
        self.finished(s, "huge body", sent=sent, reset=s.reset)


async def main():
    global events_path
    p = argparse.ArgumentParser()
    p.add_argument("--scenario", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--address", default="127.0.0.1")
    args = p.parse_args()
    events_path = args.events
    ca, cert, key = (os.path.join(args.certs, n) for n in ("ca.pem", "server.pem", "server.key"))
    if not os.path.exists(key):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "..", "emulator"))
        from emulator import make_certificates
        ca, cert, key = make_certificates(args.certs)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    tls.set_alpn_protocols(["h2"])
    server = Server(args.scenario)

    async def on_connection(reader, writer):
        c = Connection(server, reader, writer)
        event(event="connection", conn=c.conn)
        if args.scenario == "tiny_window":
            c.start(c.trickle_window())
        await c.run()

    listener = await asyncio.start_server(on_connection, host=args.address, port=0, ssl=tls)
    port = listener.sockets[0].getsockname()[1]
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"port": port, "ca_file": ca}, f)
    os.rename(tmp, args.ready_file)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
