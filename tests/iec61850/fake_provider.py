#!/usr/bin/env python3
"""A scripted stand-in for mmsprovd, written from the provider protocol's record tables.

It accepts connections on 127.0.0.1:<port>, one thread per connection, reads each request as
the protocol lays it out (service code, then exactly that service's body), checks its bytes
and appends one JSON line per request to the log file:

  {"conn": 0, "service": 40, "fields": {...}, "raw": "<hex of code and body>"}

A request that breaks the layout (a text field without terminator, a counted string over its
limit, an unknown code) is logged with "violation" and ends the connection unanswered, as the
daemon does. Replies come from the script (JSON):

  {"release_delay": 5.0,                       seconds between a release and the close
   "replies": {"40": [{...}, ...]},            taken in order per service; then the default
   "reports": [{entry fields}], "reports_mms": [...]}

A reply holds the record's fields by name ("status", "more", "entry", "text", "time",
"content", "length", "error", "results"), or "stall": true (never answer), "close_after": n
(send n bytes of the reply, then close), "delay": seconds, "raw": hex (send these bytes).
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time

NAME = 512
FILE_NAME = 256
TEXT = 4096
FILE_SIZE_MAX = 2000000

ENTRY_LAYOUT = [  # (field, offset, kind, size) of a report queue entry, 6724 bytes
    ("more_data", 0, "i", 4), ("time", 4, "s", 40), ("report_id", 44, "s", 512),
    ("data_set", 556, "s", 512), ("sequence", 1068, "i", 4), ("sub_sequence", 1072, "i", 4),
    ("conf_rev", 1076, "i", 4), ("more_segments", 1080, "i", 4), ("overflow", 1084, "i", 4),
    ("member", 1088, "s", 512), ("member_index", 1600, "i", 4), ("value", 1604, "s", 4096),
    ("reasons", 5700, "s", 512), ("entry_id", 6212, "s", 512),
]
ENTRY_SIZE = 6724


class Violation(Exception):
    pass


class Closed(Exception):
    pass


def text_field(data, what):
    if b"\0" not in data:
        raise Violation(f"{what}: no terminator in {len(data)} bytes")
    return data[: data.index(b"\0")].decode("latin-1")


def put_text(text, size):
    raw = text.encode("latin-1")[: size - 1]
    return raw + b"\0" * (size - len(raw))


def i32(value):
    return struct.pack("=i", value)


def entry_bytes(fields):
    record = bytearray(ENTRY_SIZE)
    for name, offset, kind, size in ENTRY_LAYOUT:
        if name not in fields:
            continue
        if kind == "i":
            record[offset:offset + 4] = i32(fields[name])
        else:
            record[offset:offset + size] = put_text(fields[name], size)
    return bytes(record)


class Shared:
    def __init__(self, script, log_path):
        self.script = script
        self.lock = threading.Lock()
        self.log = open(log_path, "a", buffering=1)
        self.replies = {int(k): list(v) for k, v in script.get("replies", {}).items()}
        self.queues = {80: list(script.get("reports", [])), 81: list(script.get("reports_mms", []))}
        self.connections = 0

    def next_reply(self, service):
        with self.lock:
            queue = self.replies.get(service)
            return queue.pop(0) if queue else {}

    def write(self, line):
        with self.lock:
            self.log.write(json.dumps(line) + "\n")


class Connection:
    def __init__(self, sock, number, shared):
        self.sock = sock
        self.number = number
        self.shared = shared
        self.raw = bytearray()

    def read(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        self.raw += data
        return bytes(data)

    def int(self):
        return struct.unpack("=i", self.read(4))[0]

    def text(self, size, what):
        return text_field(self.read(size), what)

    def counted(self, limit, what):
        length = self.int()
        if length < 0 or length >= limit:
            raise Violation(f"{what}: length {length}")
        return self.read(length).decode("latin-1")

    def counted_list(self, what):
        items = []
        while True:
            length = self.int()
            if length == 0:
                return items
            if length < 0 or length >= NAME:
                raise Violation(f"{what}: length {length}")
            items.append(self.read(length).decode("latin-1"))

    def data_request(self):
        return {"ld": self.text(NAME, "logical device"), "ln": self.text(NAME, "logical node"),
                "fc": self.text(4, "functional constraint"), "ref": self.text(NAME, "reference"),
                "ref2": self.text(NAME, "second reference")}

    def body(self, service):
        if service == 1:
            record = self.read(221)
            fields = dict(zip(["timeout", "ied", "provider", "port", "ae_invocation", "ae_qualifier",
                               "ap_invocation", "ap_arcs"],
                              struct.unpack("=i4s4siiiii", record[:32])))
            fields["ied"] = ".".join(str(b) for b in fields["ied"])
            fields["provider"] = ".".join(str(b) for b in fields["provider"])
            fields["ap_title"] = list(struct.unpack("=9i", record[32:68]))[: max(0, min(9, fields["ap_arcs"]))]
            for name, offset in (("p_selector", 68), ("s_selector", 119), ("t_selector", 170)):
                length = record[offset]
                if length > 50:
                    raise Violation(f"{name}: length {length}")
                fields[name] = record[offset + 1:offset + 1 + length].hex()
            return fields
        if service in (3, 4, 300, 305):
            return {}
        if service == 10:
            return {"class": self.int()}
        if service == 20:
            return {"ld": self.text(NAME, "logical device")}
        if service == 30:
            return {"ld": self.text(NAME, "logical device"), "ln": self.text(NAME, "logical node"),
                    "class": self.int(), "fc": self.text(4, "functional constraint")}
        if service in (40, 43):
            return self.data_request()
        if service == 41:
            fields = self.data_request()
            fields["value"] = self.text(TEXT, "value")
            return fields
        if service == 52:
            return {"name": self.counted(NAME, "data set"), "members": self.counted_list("member")}
        if service == 53:
            return {"name": self.text(NAME, "data set")}
        if service == 54:
            return {"ld": self.text(NAME, "logical device"), "ln": self.text(NAME, "logical node"),
                    "name": self.text(NAME, "data set")}
        if service in (80, 81):
            wait, count = struct.unpack("=ii", self.read(8))
            if count < 0 or count > 500:
                raise Violation(f"report count {count}")
            return {"wait": wait, "count": count}
        if service in (200, 202):
            return {"name": self.text(FILE_NAME, "file name")}
        if service == 201:
            name = self.counted(FILE_NAME, "file name")
            size = self.int()
            if size < 0 or size > FILE_SIZE_MAX:
                raise Violation(f"file size {size}")
            return {"name": name, "size": size}
        if service == 301:
            return {"prefix": self.counted(NAME, "prefix"), "components": self.counted_list("component")}
        if service == 302:
            prefix = self.counted(NAME, "prefix")
            pairs = []
            while True:
                length = self.int()
                if length == 0:
                    break
                if length < 0 or length >= NAME:
                    raise Violation(f"component: length {length}")
                component = self.read(length).decode("latin-1")
                pairs.append([component, self.counted(NAME, "value")])
            return {"prefix": prefix, "pairs": pairs}
        raise Violation(f"unknown service {service}")

    def reports(self, service, fields, reply):
        queue = self.shared.queues[service]
        if fields["count"] == 0:
            end = time.monotonic() + max(0, fields["wait"])
            while True:
                with self.shared.lock:
                    queued = bool(queue)
                if queued or time.monotonic() >= end:
                    break
                time.sleep(0.02)
            return i32(reply.get("status", 0 if queued else -700)) + bytes(ENTRY_SIZE)
        out = bytearray()
        for _ in range(fields["count"]):
            with self.shared.lock:
                entry = queue.pop(0) if queue else None
            out += i32(0) + entry_bytes(entry) if entry is not None else i32(-3) + bytes(ENTRY_SIZE)
        return bytes(out)

    def answer(self, service, fields, reply):
        status = reply.get("status", 0)
        if service in (1, 4, 52, 53, 202):
            return i32(status)
        if service in (10, 20, 30, 54):
            return i32(status) + i32(reply.get("more", 0)) + put_text(reply.get("entry", ""), NAME)
        if service in (40, 41, 43):
            return i32(status) + put_text(reply.get("text", ""), TEXT)
        if service in (80, 81):
            return self.reports(service, fields, reply)
        if service == 200:
            return i32(status) + i32(reply.get("more", 0)) + put_text(reply.get("entry", ""), 320)
        if service == 201:
            content = reply.get("content", "").encode("latin-1")
            content = (content + b"\0" * fields["size"])[: fields["size"]]
            return i32(status) + (content if status == 0 else b"")
        if service == 300:
            return i32(status) + put_text(reply.get("time", ""), 40)
        if service == 301:
            text = reply.get("text", "").encode("latin-1")
            return i32(status) + i32(reply.get("length", len(text))) + text
        if service == 302:
            out = i32(status)
            if status != 0:
                error = reply.get("error", "").encode("latin-1")
                out += i32(reply.get("length", len(error))) + error
            results = reply.get("results", [])
            for i in range(min(len(fields["pairs"]), 15)):
                out += put_text(results[i] if i < len(results) else "", TEXT)
            return out
        if service == 305:
            with self.shared.lock:
                return i32(len(self.shared.queues[80]))
        return b""

    def serve(self):
        try:
            while True:
                self.raw = bytearray()
                service = self.int()
                line = {"conn": self.number, "service": service}
                try:
                    line["fields"] = self.body(service)
                except Violation as violation:
                    line["violation"] = str(violation)
                    line["raw"] = self.raw.hex()
                    self.shared.write(line)
                    return
                line["raw"] = self.raw.hex()
                self.shared.write(line)
                if service == 3:
                    time.sleep(float(self.shared.script.get("release_delay", 0)))
                    return
                reply = self.shared.next_reply(service)
                if reply.get("stall"):
                    while self.sock.recv(4096):
                        pass
                    return
                time.sleep(float(reply.get("delay", 0)))
                data = bytes.fromhex(reply["raw"]) if "raw" in reply else self.answer(service, line["fields"], reply)
                if "close_after" in reply:
                    self.sock.sendall(data[: reply["close_after"]])
                    return
                self.sock.sendall(data)
        except (Closed, ConnectionError):
            return
        finally:
            self.shared.write({"conn": self.number, "closed": True})
            self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script) as f:
        shared = Shared(json.load(f), args.log)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(512)
    print("ready", flush=True)
    while True:
        sock, _ = server.accept()
        number = shared.connections
        shared.connections += 1
        threading.Thread(target=Connection(sock, number, shared).serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
