#!/usr/bin/env python3
"""A scripted partner of the redundancy link, on python3-websockets. Prints one line per event.

client <uri> [--key FILE] [--proof TEXT] [--skew S] [--local ADDR] [--no-pong] [--drop-at-ping]
       [--send TEXT] [--hold S] [--until TEXT]
    Connects; with --key the opening handshake carries the header "X-Lumox-Partner":
    "<UTC seconds>.<32 hex digit nonce>.<HMAC-SHA256 of seconds "." nonce, hex>" (the time moved
    by --skew seconds), or the --proof text as it stands. Prints "PROOF <value>" first, then
    "OPEN", or "REFUSED <HTTP status>" / "FAILED <text>". Once open it sends --send, prints
    "MSG <text>" for each message and "CLOSED <code> <reason>" when the server closes, or "HELD"
    after --hold seconds (then closes); with --until it prints "DONE" and closes as soon as a
    message equal to TEXT arrived. --no-pong leaves the server's pings unanswered;
    --drop-at-ping leaves the first ping unanswered and drops the connection at once, without a
    closing handshake, as a partner cut off does ("DROPPED").
server <port> [--send TEXT ...] [--events BID:N] [--go N] [--pings K]
    Listens on 127.0.0.1:<port>, prints "LISTENING", then per connection "OPEN <user agent>",
    sends each --send text, then N analog "BUFF_EVT" events for buffer BID (event ids 1..N,
    values i % 1000 + 0.5; "SENT <N>" once sent), then {"TYPE": "SEC_ACTION_GO"} N times (default
    1); with --pings it then pings K times, once a second, each pong awaited for 1 s as the
    secondary does ("PONG <seconds>" each, then "PONGS <K>", or "PONG TIMEOUT"). Prints "MSG <text>" per message and
    "CLOSE <code> <reason>".
"""
import argparse
import asyncio
import hashlib
import hmac
import secrets
import sys
import time

import websockets


def say(*parts):
    print(*parts, flush=True)


def proof(key_file, skew):
    with open(key_file, "rb") as f:
        key = f.read().rstrip(b" \t\r\n")
    signed = f"{int(time.time()) + skew}.{secrets.token_hex(16)}"
    mac = hmac.new(key, signed.encode(), hashlib.sha256).hexdigest()
    return f"{signed}.{mac}"


async def client(args):
    headers = {}
    value = args.proof or (proof(args.key, args.skew) if args.key else None)
    if value:
        headers["X-Lumox-Partner"] = value
        say("PROOF", value)
    extra = {"local_addr": (args.local, 0)} if args.local else {}
    try:
        ws = await websockets.connect(args.uri, extra_headers=headers, ping_interval=None, **extra)
    except websockets.exceptions.InvalidStatusCode as e:
        say("REFUSED", e.status_code)
        return
    except Exception as e:  # noqa: BLE001 - the test reads the line
        say("FAILED", repr(e))
        return
    say("OPEN")
    if args.no_pong:
        async def no_pong(data=b""):
            return None
        ws.pong = no_pong
    if args.drop_at_ping:
        async def drop(data=b""):
            ws.transport.abort()
            say("DROPPED")
        ws.pong = drop
    if args.send:
        await ws.send(args.send)
    try:
        async def read():
            async for message in ws:
                say("MSG", message)
                if args.until is not None and message == args.until:
                    return True
            return False
        if await asyncio.wait_for(read(), args.hold):
            say("DONE")
            await ws.close()
        else:
            say("CLOSED", ws.close_code, ws.close_reason)
    except asyncio.TimeoutError:
        say("HELD")
        await ws.close()
    except websockets.exceptions.ConnectionClosed:
        say("CLOSED", ws.close_code, ws.close_reason)


async def server(args):
    async def serve(ws, path=None):
        say("OPEN", ws.request_headers.get("User-Agent", ""))
        for text in args.send or []:
            await ws.send(text)
        if args.events:
            bid, count = args.events.rsplit(":", 1)
            for i in range(int(count)):
                await ws.send('{"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"%s","eid":%d,"f":0,"is_time":true,'
                              '"k":"AI","t":1765900000000,"v":%d.5}' % (bid, i + 1, i % 1000))
            say("SENT", count)
        if args.flood:
            # Events without end for that many seconds, as a partner that keeps sending.
            bid, seconds = args.flood.rsplit(":", 1)
            end = time.monotonic() + float(seconds)
            i = 0
            say("FLOODING")
            while time.monotonic() < end:
                i += 1
                await ws.send('{"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"%s","eid":%d,"f":0,"is_time":true,'
                              '"k":"AI","t":1765900000000,"v":%d.5}' % (bid, i, i % 1000))
            say("FLOODED", i)
        for _ in range(args.go):
            await ws.send('{"TYPE": "SEC_ACTION_GO"}')

        async def read():
            try:
                async for message in ws:
                    say("MSG", message)
            except websockets.exceptions.ConnectionClosed:
                pass
        reader = asyncio.ensure_future(read())
        try:
            for _ in range(args.pings):
                await asyncio.sleep(1)
                sent = time.monotonic()
                await asyncio.wait_for(await ws.ping(), 1.0)
                say("PONG %.3f" % (time.monotonic() - sent))
            if args.pings:
                say("PONGS", args.pings)
        except asyncio.TimeoutError:
            say("PONG TIMEOUT")
        except websockets.exceptions.ConnectionClosed:
            pass
        await reader
        say("CLOSE", ws.close_code, ws.close_reason)

    async with websockets.serve(serve, "127.0.0.1", args.port, ping_interval=None, max_queue=None):
        say("LISTENING")
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="role", required=True)
    c = sub.add_parser("client")
    c.add_argument("uri")
    c.add_argument("--key")
    c.add_argument("--proof")
    c.add_argument("--skew", type=int, default=0)
    c.add_argument("--local")
    c.add_argument("--no-pong", action="store_true")
    c.add_argument("--drop-at-ping", action="store_true")
    c.add_argument("--send")
    c.add_argument("--hold", type=float, default=10.0)
    c.add_argument("--until")
    s = sub.add_parser("server")
    s.add_argument("port", type=int)
    s.add_argument("--go", type=int, default=1)
    s.add_argument("--send", action="append")
    s.add_argument("--events")
    s.add_argument("--flood")
    s.add_argument("--pings", type=int, default=0)
    args = parser.parse_args()
    asyncio.run(client(args) if args.role == "client" else server(args))


if __name__ == "__main__":
    sys.exit(main())
