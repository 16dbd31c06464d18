#!/usr/bin/env python3
"""The field devices of the lost-devices unit: TCP listeners on the loopback interface that a
gateway's masters cannot read, written from the sockets' behaviour alone and sharing nothing with
the gateway's code.

  devices.py [--drop PORT ...] [--silent PORT ...] [--modbus PORT]

  --drop    takes every connection and closes it at once (a device whose server refuses work)
  --silent  takes every connection and never answers (a device that hangs)
  --modbus  a Modbus TCP device that, like --drop, closes every connection until SIGUSR1; from
            then on it answers every read (function 1 to 4) with zeros, until SIGUSR2 closes its
            connections and it drops them again

It prints "READY" once every port listens, and "UP" and "DOWN" when the Modbus device changes.
"""
import argparse
import selectors
import signal
import socket
import struct
import sys


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def listener(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(16)
    sock.setblocking(False)
    return sock


def modbus_answer(frame):
    """The answer to one Modbus TCP request frame (MBAP header first), or None."""
    if len(frame) < 12:
        return None
    transaction, _, _, unit, function = struct.unpack(">HHHBB", frame[:8])
    count = struct.unpack(">H", frame[10:12])[0]
    if function in (1, 2):
        data = bytes((count + 7) // 8)
    elif function in (3, 4):
        data = bytes(2 * count)
    else:
        pdu = bytes([function | 0x80, 1])
        return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu
    pdu = bytes([function, len(data)]) + data
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drop", type=int, nargs="*", default=[])
    parser.add_argument("--silent", type=int, nargs="*", default=[])
    parser.add_argument("--modbus", type=int)
    args = parser.parse_args()

    selector = selectors.DefaultSelector()
    for port in args.drop:
        selector.register(listener(port), selectors.EVENT_READ, ("drop", None))
    for port in args.silent:
        selector.register(listener(port), selectors.EVENT_READ, ("silent", None))
    if args.modbus:
        selector.register(listener(args.modbus), selectors.EVENT_READ, ("modbus", None))

    state = {"up": False, "changed": False}
    modbus_connections = []

    def up(*_):
        state["up"] = True
        state["changed"] = True

    def down(*_):
        state["up"] = False
        state["changed"] = True

    signal.signal(signal.SIGUSR1, up)
    signal.signal(signal.SIGUSR2, down)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    out("READY")
    while True:
        if state["changed"]:
            state["changed"] = False
            out("UP" if state["up"] else "DOWN")
            if not state["up"]:
                for conn in modbus_connections:
                    selector.unregister(conn)
                    conn.close()
                modbus_connections.clear()
        for key, _ in selector.select(timeout=0.2):
            kind, buffer = key.data
            sock = key.fileobj
            if buffer is None:  # a listener
                try:
                    conn, _ = sock.accept()
                except (BlockingIOError, InterruptedError):
                    continue
                if kind == "drop" or (kind == "modbus" and not state["up"]):
                    conn.close()
                    continue
                conn.setblocking(False)
                selector.register(conn, selectors.EVENT_READ, (kind, bytearray()))
                if kind == "modbus":
                    modbus_connections.append(conn)
                continue
            try:
                chunk = sock.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                selector.unregister(sock)
                sock.close()
                if sock in modbus_connections:
                    modbus_connections.remove(sock)
                continue
            if kind != "modbus":
                continue  # silent: read and forget
            buffer += chunk
            while len(buffer) >= 6:
                length = struct.unpack(">H", buffer[4:6])[0]
                if len(buffer) < 6 + length:
                    break
                frame = bytes(buffer[:6 + length])
                del buffer[:6 + length]
                answer = modbus_answer(frame)
                if answer:
                    sock.sendall(answer)


if __name__ == "__main__":
    main()
