#!/usr/bin/env python3
"""Headless chromium as the browser of a web test, driven through its DevTools protocol: opens a
page, answers the server's authentication challenge with the given user, waits until the page's
element holds a text, runs a program, then waits until the element holds another text.

Usage: chromium_page.py <url> --user NAME --password TEXT --element ID --ready TEXT
                        [--run JSON-ARGV] --expect TEXT [--timeout S] [--insecure]

--insecure accepts the server's self-signed certificate (tests only). The JSON report holds
"status" ("done", "no ready" or "missed"), "auth" (challenges answered), "runs" (exit codes) and
"text" (the element's last text).
"""
import argparse
import asyncio
import json
import os
import shutil
import subprocess
import tempfile
import time

import websockets


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.serial = 0
        self.answers = {}
        self.auth = 0

    async def call(self, method, **params):
        self.serial += 1
        key = self.serial
        await self.ws.send(json.dumps({"id": key, "method": method, "params": params}))
        while key not in self.answers:
            await asyncio.sleep(0.02)
        return self.answers.pop(key)

    async def pump(self, user, password):
        async for text in self.ws:
            message = json.loads(text)
            if "id" in message:
                self.answers[message["id"]] = message
            elif message.get("method") == "Fetch.requestPaused":
                asyncio.ensure_future(self.call("Fetch.continueRequest", requestId=message["params"]["requestId"]))
            elif message.get("method") == "Fetch.authRequired":
                self.auth += 1
                asyncio.ensure_future(self.call(
                    "Fetch.continueWithAuth", requestId=message["params"]["requestId"],
                    authChallengeResponse={"response": "ProvideCredentials", "username": user, "password": password}))

    async def text(self, element):
        answer = await self.call("Runtime.evaluate", returnByValue=True,
                                 expression="(function(){var e=document.getElementById(%s);"
                                            "return e ? e.textContent : null;})()" % json.dumps(element))
        return answer.get("result", {}).get("result", {}).get("value")


async def wait_text(tools, element, wanted, deadline):
    last = None
    while time.monotonic() < deadline:
        last = await tools.text(element)
        if last is not None and wanted in last:
            return True, last
        await asyncio.sleep(0.2)
    return False, last


def devtools_port(profile, deadline):
    path = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < deadline:
        if os.path.exists(path):
            lines = open(path, encoding="utf-8").read().split("\n")
            if len(lines) >= 2 and lines[0].isdigit():
                return int(lines[0])
        time.sleep(0.1)
    return None


async def drive(args, port, report, deadline):
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as answer:
        pages = [t for t in json.load(answer) if t.get("type") == "page"]
    async with websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None, ping_interval=None) as ws:
        tools = DevTools(ws)
        pump = asyncio.ensure_future(tools.pump(args.user, args.password))
        await tools.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])
        await tools.call("Runtime.enable")
        await tools.call("Page.navigate", url=args.url)
        ok, report["text"] = await wait_text(tools, args.element, args.ready, deadline)
        if not ok:
            report["status"] = "no ready"
        else:
            if args.run:
                process = await asyncio.create_subprocess_exec(*json.loads(args.run), stdout=asyncio.subprocess.DEVNULL)
                report["runs"].append(await process.wait())
            ok, report["text"] = await wait_text(tools, args.element, args.expect, deadline)
            report["status"] = "done" if ok else "missed"
        report["auth"] = tools.auth
        pump.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--element", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--run")
    parser.add_argument("--expect", required=True)
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--insecure", action="store_true")
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout
    report = {"status": "failed", "runs": [], "auth": 0}
    profile = tempfile.mkdtemp(prefix="chromium-page-")
    command = [shutil.which("chromium") or "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
               "--no-first-run", "--no-default-browser-check", "--disable-extensions",
               "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"]
    if args.insecure:
        command.insert(1, "--ignore-certificate-errors")
    browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = devtools_port(profile, deadline)
        if port is None:
            report["status"] = "no devtools"
        else:
            asyncio.run(drive(args, port, report, deadline))
    except Exception as error:  # the report says what went wrong
        report["error"] = repr(error)
    finally:
        browser.terminate()
        try:
            browser.wait(15)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
