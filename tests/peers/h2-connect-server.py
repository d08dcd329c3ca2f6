#!/usr/bin/python3
"""A small HTTP/2 CONNECT proxy (cleartext, prior knowledge) on python3-h2.

Unlike nghttpx, it passes half-closes through: END_STREAM from the client
half-closes the target connection, and the target's EOF ends the stream with
END_STREAM. A failed target connection is answered with 502.
Flow control: request data is acknowledged only once written to the target.
Usage: h2-connect-server.py PORT
"""
import asyncio
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions


class Conn:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding="utf-8", validate_inbound_headers=False))
        self.up = {}          # stream id -> asyncio.Queue of bytes (None: end)
        self.targets = {}     # stream id -> target StreamWriter
        self.window = asyncio.Event()

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.writer.write(data)

    async def run(self):
        self.h2.initiate_connection()
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                for ev in self.h2.receive_data(data):
                    await self.handle(ev)
                self.flush()
                await self.writer.drain()
        except (h2.exceptions.ProtocolError, ConnectionError):
            pass
        finally:
            for w in self.targets.values():
                w.close()
            self.writer.close()

    async def handle(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            hdrs = dict(ev.headers)
            sid = ev.stream_id
            if hdrs.get(":method") != "CONNECT":
                self.h2.send_headers(sid, [(":status", "405")], end_stream=True)
                return
            host, _, port = hdrs.get(":authority", "").rpartition(":")
            try:
                tr, tw = await asyncio.open_connection(host.strip("[]"), int(port))
            except (OSError, ValueError):
                self.h2.send_headers(sid, [(":status", "502")], end_stream=True)
                return
            self.targets[sid] = tw
            q = asyncio.Queue()
            self.up[sid] = q
            self.h2.send_headers(sid, [(":status", "200")])
            asyncio.ensure_future(self.uplink(sid, q, tw))
            asyncio.ensure_future(self.downlink(sid, tr))
        elif isinstance(ev, h2.events.DataReceived):
            q = self.up.get(ev.stream_id)
            if q is None:
                self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            else:
                q.put_nowait((ev.data, ev.flow_controlled_length))
        elif isinstance(ev, h2.events.StreamEnded):
            q = self.up.get(ev.stream_id)
            if q is not None:
                q.put_nowait(None)
        elif isinstance(ev, h2.events.StreamReset):
            self.up.pop(ev.stream_id, None)
            w = self.targets.pop(ev.stream_id, None)
            if w:
                w.close()
            self.window.set()
        elif isinstance(ev, h2.events.WindowUpdated):
            self.window.set()

    async def uplink(self, sid, q, tw):
        try:
            while True:
                item = await q.get()
                if item is None:
                    tw.write_eof()
                    return
                data, n = item
                tw.write(data)
                await tw.drain()
                if sid in self.up:
                    try:
                        self.h2.acknowledge_received_data(n, sid)
                    except h2.exceptions.StreamClosedError:
                        pass
                    self.flush()
        except (ConnectionError, OSError):
            pass

    async def downlink(self, sid, tr):
        try:
            while True:
                data = await tr.read(65536)
                if sid not in self.targets:
                    return
                if not data:
                    self.h2.end_stream(sid)
                    self.flush()
                    return
                while data:
                    room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                    if room <= 0:
                        self.window.clear()
                        await self.window.wait()
                        if sid not in self.targets:
                            return
                        continue
                    self.h2.send_data(sid, data[:room])
                    data = data[room:]
                    self.flush()
                await self.writer.drain()
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, ConnectionError, OSError):
            pass


async def main(port):
    async def serve(r, w):
        await Conn(r, w).run()
    server = await asyncio.start_server(serve, "127.0.0.1", port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
