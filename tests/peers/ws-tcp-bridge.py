#!/usr/bin/python3
"""ws-tcp-bridge.py PORT PATH TARGET_PORT   (run by ws-tcp-bridge.sh; needs Debian python3-websockets 10.4)
A WebSocket-to-TCP bridge on 127.0.0.1:PORT: each WebSocket connection to PATH opens a TCP
connection to 127.0.0.1:TARGET_PORT; binary messages go to the target as bytes, and the target's
bytes come back as binary messages. A close from the client half-closes the target connection;
the end of the target's stream closes the WebSocket. Other paths get HTTP 404."""
import asyncio, sys, http
import websockets

port, path, target = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

async def process_request(req_path, headers):
    if req_path.split("?")[0] != path:
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"no websocket here\n"
    return None

async def handler(ws, _path=None):
    reader, writer = await asyncio.open_connection("127.0.0.1", target)

    async def up():
        try:
            async for msg in ws:
                writer.write(msg if isinstance(msg, bytes) else msg.encode())
                await writer.drain()
        except websockets.ConnectionClosed:
            pass
        finally:
            if not writer.is_closing() and writer.can_write_eof():
                writer.write_eof()

    async def down():
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                await ws.send(data)
            await ws.close()
        except websockets.ConnectionClosed:
            pass

    await asyncio.gather(up(), down(), return_exceptions=True)
    writer.close()

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, process_request=process_request,
                                max_size=None, ping_interval=None, compression=None):
        print("listening", flush=True)
        await asyncio.Future()

asyncio.run(main())
