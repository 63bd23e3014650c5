#!/usr/bin/python3
"""An IM server's WebSocket side, built on Python's websockets package (Debian's
python3-websockets), for checking zekcore against a WebSocket implementation of
another maker.

    ws_im_server.py --port-file FILE --records FILE [--port N]

It listens on 127.0.0.1 (port 0: a free one), writes the port it got to the port
file, answers each connection's first text, the login, with {"code":0,"msg":"ok"},
and sends back every later text that is JSON. When a connection has ended it appends
one JSON line to the records file:

    {"path": "/ws", "deviceid": "...", "login": true, "texts": ["...", ...],
     "close_code": 1000, "close_reason": "", "ended": "ok" | "error"}

"close_code" is the status of the client's close frame, or 1006 when none came (the
connection was dropped or reset). It runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import json
import os
import signal

import websockets


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--records", required=True)
    return parser.parse_args()


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, record):
        # One line a write, flushed at once, so that a reader never sees half a line.
        self._file.write(json.dumps(record) + "\n")
        self._file.flush()


def is_json(text):
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


async def serve_connection(ws, recorder):
    record = {"path": ws.path, "deviceid": None, "login": False, "texts": [],
              "close_code": None, "close_reason": "", "ended": "ok"}
    try:
        async for message in ws:
            text = message if isinstance(message, str) else message.decode("utf-8", "replace")
            if not record["login"]:
                try:
                    login = json.loads(text)
                except ValueError:
                    login = None
                if not isinstance(login, dict):
                    record["texts"].append(text)
                    continue
                record["deviceid"] = login.get("deviceid")
                record["login"] = True
                await ws.send(json.dumps({"code": 0, "msg": "ok"}))
                continue
            record["texts"].append(text)
            if not is_json(text):
                continue
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                # Keep reading: what arrived before the end still counts.
                pass
    except websockets.ConnectionClosedError:
        record["ended"] = "error"
    finally:
        await ws.wait_closed()
        record["close_code"] = ws.close_code
        record["close_reason"] = ws.close_reason
        recorder.write(record)


async def main():
    args = parse_args()
    recorder = Recorder(args.records)
    stop = asyncio.get_running_loop().create_future()
    for signum in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set_result, None)

    async def handler(ws, path=None):
        await serve_connection(ws, recorder)

    # No pings of its own: every connection of the checks lasts seconds, far below the
    # 40 s after which the client gives a silent server up.
    async with websockets.serve(handler, "127.0.0.1", args.port, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        with open(args.port_file + ".tmp", "w", encoding="utf-8") as out:
            out.write("%d\n" % port)
        # Renamed into place so that a reader sees the whole number or nothing.
        os.replace(args.port_file + ".tmp", args.port_file)
        await stop


if __name__ == "__main__":
    asyncio.run(main())
