#!/usr/bin/env python3
"""Headless chromium as the browser of a web test, driven through its DevTools protocol: opens a
page, answers the server's authentication challenge with the given user, waits until the page's
element holds a text, runs a program, then waits until the element holds another text. Without
an element it waits until each page has loaded.

Usage: chromium_page.py <url>... --user NAME --password TEXT [--element ID --ready TEXT
                        [--run JSON-ARGV] --expect TEXT] [--errors] [--await TEXT]...
                        [--timeout S] [--insecure]

--insecure accepts the server's self-signed certificate (tests only). --errors collects what the
browser's console would show as an error: uncaught exceptions, console.error, error entries of
the browser's log and answers of status 400 or more. --await waits, after the last page, until a
request whose URL holds the text was answered (the browser asks for /favicon.ico after a page
has loaded). The JSON report holds "status" ("done", "no ready", "missed" or "not loaded"),
"auth" (challenges answered), "runs" (exit codes), "text" (the element's last text), "errors"
(with --errors) and "answered" (URL to status of every answer).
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
        self.errors = []
        self.answered = {}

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
            else:
                self.note(message.get("method"), message.get("params", {}))

    def note(self, method, params):
        if method == "Network.responseReceived":
            response = params.get("response", {})
            status = response.get("status", 0)
            self.answered[response.get("url", "")] = status
            # the challenge before the login is the login's, not an error
            if status >= 400 and status != 401:
                self.errors.append("status %d: %s" % (status, response.get("url", "")))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self.errors.append("exception: %s" % details.get("exception", {}).get("description", details.get("text")))
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            self.errors.append("console: %s" % " ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            if entry.get("level") == "error" and "status of 401" not in entry.get("text", ""):
                self.errors.append("log: %s %s" % (entry.get("text", ""), entry.get("url", "")))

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


async def wait_loaded(tools, deadline):
    while time.monotonic() < deadline:
        answer = await tools.call("Runtime.evaluate", returnByValue=True, expression="document.readyState")
        if answer.get("result", {}).get("result", {}).get("value") == "complete":
            return True
        await asyncio.sleep(0.2)
    return False


async def wait_answered(tools, texts, deadline):
    while time.monotonic() < deadline:
        if all(any(text in url for url in tools.answered) for text in texts):
            return True
        await asyncio.sleep(0.2)
    return False


async def drive(args, port, report, deadline):
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as answer:
        pages = [t for t in json.load(answer) if t.get("type") == "page"]
    async with websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None, ping_interval=None) as ws:
        tools = DevTools(ws)
        pump = asyncio.ensure_future(tools.pump(args.user, args.password))
        await tools.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])
        await tools.call("Runtime.enable")
        if args.errors or args.awaited:
            await tools.call("Network.enable")
            await tools.call("Log.enable")
        report["status"] = "done"
        for url in args.url:
            await tools.call("Page.navigate", url=url)
            if not args.element:
                if not await wait_loaded(tools, deadline):
                    report["status"] = "not loaded"
                    break
                continue
            ok, report["text"] = await wait_text(tools, args.element, args.ready, deadline)
            if not ok:
                report["status"] = "no ready"
                break
            if args.run:
                process = await asyncio.create_subprocess_exec(*json.loads(args.run), stdout=asyncio.subprocess.DEVNULL)
                report["runs"].append(await process.wait())
            ok, report["text"] = await wait_text(tools, args.element, args.expect, deadline)
            if not ok:
                report["status"] = "missed"
                break
        if report["status"] == "done" and args.awaited and not await wait_answered(tools, args.awaited, deadline):
            report["status"] = "not answered"
        report["auth"] = tools.auth
        report["answered"] = {url: status for url, status in tools.answered.items() if url.startswith("http")}
        if args.errors:
            report["errors"] = tools.errors
        pump.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url", nargs="+")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--element")
    parser.add_argument("--ready")
    parser.add_argument("--run")
    parser.add_argument("--expect")
    parser.add_argument("--errors", action="store_true")
    parser.add_argument("--await", dest="awaited", action="append", default=[])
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
