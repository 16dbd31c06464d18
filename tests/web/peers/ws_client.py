#!/usr/bin/env python3
"""A websocket client of the web proxy's public port: completes the opening handshake (offering
permessage-deflate, as browsers do), sends one text message and prints a JSON report of what was
negotiated. Usage: ws_client.py <ws:// or wss:// URI> [--insecure]"""
import asyncio
import json
import ssl
import sys

import websockets


async def main(uri: str, insecure: bool) -> int:
    context = None
    if uri.startswith("wss://"):
        context = ssl.create_default_context()
        if insecure:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
    report = {"uri": uri}
    try:
        async with websockets.connect(uri, ssl=context, compression="deflate", open_timeout=10,
                                      close_timeout=5) as ws:
            report["status"] = "open"
            report["extensions"] = ws.response_headers.get("Sec-WebSocket-Extensions", "")
            report["deflate"] = any(e.name == "permessage-deflate" for e in ws.extensions)
            await ws.send(json.dumps({"type": "ping"}))
            await ws.close()
            report["closed"] = ws.close_code
    except Exception as error:  # the report says what went wrong
        report["status"] = "failed"
        report["error"] = f"{type(error).__name__}: {error}"
    print(json.dumps(report))
    return 0 if report["status"] == "open" else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], "--insecure" in sys.argv[2:])))
