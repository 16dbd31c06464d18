#!/usr/bin/env python3
"""A websocket client of the web proxy's public port: completes the opening handshake (offering
permessage-deflate, as browsers do), runs a script of messages and prints a JSON report.

Usage: ws_client.py <ws:// or wss:// URI> [--insecure] [--cookie-jar FILE | --cookie ID]
                    [--origin ORIGIN] [--steps JSON]

--cookie-jar takes the SESSION_ID of a curl cookie jar, --cookie the id itself. --steps is a JSON
list run in order: {"send": <object or text>} sends one text frame; {"expect": <object>,
"timeout": s} waits for a message whose members include those given (a text that is no JSON
never matches); {"quiet": s} waits that long; {"run": [argv...]} runs a program to its end
(its exit code joins "runs"). Without steps one {"type":"ping"} is sent.
The report holds "status" ("open", "refused" with the HTTP "code", or "failed"), the negotiated
"extensions", "deflate", every message received as text ("received"), and "missed" for an
expect that timed out (the script stops there).
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets


def jar_session(path):
    """The last SESSION_ID of a curl cookie jar (HttpOnly lines included)."""
    session = None
    with open(path, encoding="utf-8") as jar:
        for line in jar:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 7 and fields[5] == "SESSION_ID":
                session = fields[6]
    return session


def matches(text, wanted):
    try:
        message = json.loads(text)
    except ValueError:
        return False
    return isinstance(message, dict) and all(message.get(k) == v for k, v in wanted.items())


async def run(ws, steps, report):
    received = report["received"]
    seen = 0
    for step in steps:
        if "send" in step:
            body = step["send"]
            await ws.send(body if isinstance(body, str) else json.dumps(body))
        elif "run" in step:
            process = await asyncio.create_subprocess_exec(*step["run"], stdout=asyncio.subprocess.DEVNULL)
            report.setdefault("runs", []).append(await process.wait())
        elif "quiet" in step:
            try:
                while True:
                    received.append(await asyncio.wait_for(ws.recv(), step["quiet"]))
            except asyncio.TimeoutError:
                pass
        elif "expect" in step:
            wanted = step["expect"]
            deadline = asyncio.get_running_loop().time() + step.get("timeout", 30)
            found = any(matches(text, wanted) for text in received[seen:])
            while not found:
                left = deadline - asyncio.get_running_loop().time()
                if left <= 0:
                    report["missed"] = wanted
                    return
                try:
                    text = await asyncio.wait_for(ws.recv(), left)
                except asyncio.TimeoutError:
                    continue
                received.append(text if isinstance(text, str) else text.decode("utf-8", "replace"))
                found = matches(received[-1], wanted)
            seen = len(received)


async def main(args) -> int:
    context = None
    if args.uri.startswith("wss://"):
        context = ssl.create_default_context()
        if args.insecure:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
    headers = {}
    session = args.cookie or (jar_session(args.cookie_jar) if args.cookie_jar else None)
    if session:
        headers["Cookie"] = "SESSION_ID=" + session
    steps = json.loads(args.steps) if args.steps else [{"send": {"type": "ping"}}]
    report = {"uri": args.uri, "received": []}
    try:
        async with websockets.connect(args.uri, ssl=context, compression="deflate", open_timeout=10,
                                      close_timeout=5, extra_headers=headers, origin=args.origin,
                                      max_size=None) as ws:
            report["status"] = "open"
            report["extensions"] = ws.response_headers.get("Sec-WebSocket-Extensions", "")
            report["deflate"] = any(e.name == "permessage-deflate" for e in ws.extensions)
            await run(ws, steps, report)
            await ws.close()
            report["closed"] = ws.close_code
    except websockets.exceptions.InvalidStatusCode as error:
        report["status"] = "refused"
        report["code"] = error.status_code
    except Exception as error:  # the report says what went wrong
        report["status"] = "failed"
        report["error"] = f"{type(error).__name__}: {error}"
    print(json.dumps(report))
    return 0 if report["status"] == "open" else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("uri")
    parser.add_argument("--insecure", action="store_true")
    parser.add_argument("--cookie-jar")
    parser.add_argument("--cookie")
    parser.add_argument("--origin")
    parser.add_argument("--steps")
    sys.exit(asyncio.run(main(parser.parse_args())))
