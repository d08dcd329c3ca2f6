#!/usr/bin/python3
"""ws-echo-server.py PORT PATH MODE [CERT KEY]   (run by ws-echo.sh; needs Debian python3-websockets 10.4)
A WebSocket (RFC 6455) server on 127.0.0.1:PORT built on the python3-websockets library: the
protocol work (handshake, framing, masking checks, fragmentation, ping/pong, close) is the
library's. Only requests for PATH are upgraded; any other path gets HTTP 404. Every upgraded
request is logged to stdout as one line: "request PATH USER-AGENT".
MODE:
  echo              every message comes back unchanged (binary stays binary, text stays text)
  close:CODE[:WHY]  after the first message, the server closes with CODE (e.g. 4001, 1011) and WHY
  text              every message is answered with a TEXT message "text:<n bytes>"
  closeafter:N      echo N messages, then close with 1000 "done"
  fragment          every message comes back in three fragments
  ping              before each echo, the server pings and waits for the pong
  send:N:F          at once, without waiting for a message: one binary message of N bytes in
                    frames of F bytes (F >= N: one frame), then close with 1000
With CERT and KEY the server speaks wss:// (TLS)."""
import asyncio, ssl, sys, http
import websockets

port, path, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = None
if len(sys.argv) > 5:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])

async def process_request(req_path, headers):
    if req_path.split("?")[0] != path:
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"no websocket here\n"
    print("request %s %s" % (req_path, headers.get("User-Agent", "")), flush=True)
    return None

async def handler(ws, _path=None):
    try:
        await serve_one(ws)
    except websockets.ConnectionClosed:
        pass

async def serve_one(ws):
    n = 0
    if mode.startswith("send:"):
        size, frag = (int(x) for x in mode.split(":")[1:3])
        data = bytes(range(256)) * (size // 256) + bytes(size % 256)
        if frag >= size:
            await ws.send(data)
        else:
            await ws.send(data[i:i + frag] for i in range(0, size, frag))
        await ws.close(code=1000, reason="done")
        return
    async for msg in ws:
        n += 1
        if mode == "echo":
            await ws.send(msg)
        elif mode == "text":
            await ws.send("text:%d" % len(msg))
        elif mode == "fragment":
            k = len(msg) // 3
            await ws.send([msg[:k], msg[k:2 * k], msg[2 * k:]])
        elif mode == "ping":
            pong = await ws.ping(b"ping %d" % n)
            await asyncio.wait_for(pong, 10)
            await ws.send(msg)
        elif mode.startswith("close:"):
            parts = mode.split(":", 2)
            await ws.close(code=int(parts[1]), reason=parts[2] if len(parts) > 2 else "test close")
            return
        elif mode.startswith("closeafter:"):
            await ws.send(msg)
            if n >= int(mode.split(":")[1]):
                await ws.close(code=1000, reason="done"); return

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, ssl=ctx, process_request=process_request,
                                max_size=None, max_queue=64, ping_interval=None, compression=None):
        print("listening", flush=True)
        await asyncio.Future()

asyncio.run(main())
