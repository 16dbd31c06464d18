#!/usr/bin/env python3
"""A Modbus TCP client that sends request PDUs as they are given, right or wrong, on one
connection, and prints the answer PDU of each. Written from the Modbus application protocol and
Modbus messaging on TCP/IP specifications and sharing nothing with the gateway's code:

  modbus_client.py --port PORT --unit N --plan FILE

The plan is JSON: {"cases": [{"name": N, "pdu": HEX, "times": K, "not_before_ms": T}, ...]}. Each
case sends its PDU K times (default 1), each once the answer to the one before came (or 2 s went
by), and begins not before T ms after the first case began. A connection the slave closed is
made again. It prints (times are the monotonic
clock's seconds):

  CASE <t> <name>      a case begins
  ANSWER <t> <hex>     the answer PDU to one request ("none" when no answer came within 2 s)
  DONE <t>             the plan is over
"""
import argparse
import json
import socket
import struct
import sys
import time


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def connect(port):
    deadline = time.monotonic() + 60
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("no connection")
            time.sleep(0.2)


def exchange(sock, transaction, unit, pdu):
    sock.sendall(struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu)
    rx = b""
    deadline = time.monotonic() + 2
    while True:
        if len(rx) >= 7:
            length = struct.unpack(">H", rx[4:6])[0]
            if len(rx) >= 6 + length:
                frame, rx = rx[:6 + length], rx[6 + length:]
                if struct.unpack(">H", frame[0:2])[0] == transaction:
                    return frame[7:]
                continue
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            return None
        if not chunk:
            raise ConnectionError("connection closed")
        rx += chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--plan", required=True)
    args = parser.parse_args()
    with open(args.plan, encoding="utf-8") as f:
        plan = json.load(f)
    sock = connect(args.port)
    transaction = 0
    began = None
    for case in plan["cases"]:
        if began is None:
            began = time.monotonic()
        wait = began + case.get("not_before_ms", 0) / 1000.0 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        out("CASE %.6f %s" % (time.monotonic(), case["name"]))
        for _ in range(case.get("times", 1)):
            transaction = (transaction + 1) % 65536
            try:
                answer = exchange(sock, transaction, args.unit, bytes.fromhex(case["pdu"]))
            except OSError:
                # The slave closes the connection of a client that was silent for a while: a
                # client connects again and asks again.
                sock.close()
                sock = connect(args.port)
                answer = exchange(sock, transaction, args.unit, bytes.fromhex(case["pdu"]))
            out("ANSWER %.6f %s" % (time.monotonic(), "none" if answer is None else answer.hex()))
    out("DONE %.6f" % time.monotonic())


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
