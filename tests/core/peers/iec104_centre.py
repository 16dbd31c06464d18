#!/usr/bin/env python3
"""A control centre of a redundant pair: keeps one IEC 60870-5-104 connection to whichever unit
of the pair serves (common address of 2 octets, object addresses of 3), through the scripted
station of tests/iec60870/iec104_road_client.py. On each new connection it starts data transfer
and sends a general interrogation; it acknowledges I-frames as a control centre with w = 8 (or
the w given) and t2 = 2 s (or the t2 given) does (after w of them, or 2 s after the first unacknowledged one); when
the connection ends it tries the ports in turn until one confirms STARTDT.

    iec104_centre.py [--w W] [--t2 SECONDS] <104 port> [<104 port> ...]

Prints one line per information object, as it arrives:
    ITEM <receive time> <port> <type id> <cause> <IOA> <value> <quality> <time tag or -1> <frame>
(times in seconds since 1970; a single point's value is 0 or 1 and its quality the SIQ octet
without the value bit, a float's quality the QDS octet; the frame is the I-frame's number on its
connection, counted from 1), and "CONNECTED <time> <port>" and "LOST <time> <port> <acknowledged>"
for the connections (the number of I-frames the centre had acknowledged when it ended), and
"ACK <time> <port> <acknowledged>" for each acknowledgement it sends. Runs until it is ended
(SIGTERM).
"""
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "iec60870"))
from iec104_road_client import ELEMENT, STARTDT_CON, STARTDT_ACT, TESTFR_ACT, TESTFR_CON, from_cp56  # noqa: E402

TIMED = {30: 7, 31: 7, 36: 7, 37: 7}
W, T2 = 8, 2.0


def items(asdu):
    type_id, vsq, cot = asdu[0], asdu[1], asdu[2] & 0x3F
    size = ELEMENT.get(type_id)
    if size is None or type_id >= 45:
        return
    count, sequence = vsq & 0x7F, vsq & 0x80
    at, base = 6, 0
    for i in range(count):
        if not sequence or i == 0:
            base = struct.unpack("<I", asdu[at:at + 3] + b"\0")[0]
            at += 3
        element = asdu[at:at + size]
        at += size
        if type_id in (13, 36):
            value, quality = struct.unpack("<f", element[0:4])[0], element[4]
        elif type_id in (1, 30):
            value, quality = element[0] & 0x01, element[0] & 0xF0
        else:
            value, quality = element[0], 0
        tag = from_cp56(element[size - 7:size]) if type_id in TIMED else -1
        yield type_id, cot, base + i if sequence else base, value, quality, tag


class Connection:
    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=0.5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.data = b""
        self.received = 0
        self.sent = 0

    def send_asdu(self, asdu):
        control = struct.pack("<HH", (self.sent % 32768) << 1, (self.received % 32768) << 1)
        self.sent += 1
        self.sock.sendall(bytes([0x68, 4 + len(asdu)]) + control + asdu)

    def frames(self):
        """The complete APDUs received so far; raises when the connection ended."""
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.data += chunk
        while len(self.data) >= 2 and len(self.data) >= self.data[1] + 2:
            if self.data[0] != 0x68:
                raise ConnectionError("bad start")
            body = self.data[2:self.data[1] + 2]
            self.data = self.data[self.data[1] + 2:]
            yield body


def out(*words):
    print(*words, flush=True)


def serve(connection):
    """Runs the connection until it ends."""
    connection.sock.sendall(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))
    started = False
    deadline = time.time() + 2
    acknowledged, unacknowledged_since = 0, None

    def acknowledge():
        nonlocal acknowledged, unacknowledged_since
        connection.sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", (connection.received % 32768) << 1))
        acknowledged, unacknowledged_since = connection.received, None
        connection.acknowledged = acknowledged
        out("ACK", "%.3f" % time.time(), connection.port, acknowledged)

    connection.acknowledged = 0
    while True:
        wait = max(0.0, deadline - time.time()) if not started else 0.1
        ready, _, _ = select.select([connection.sock], [], [], wait)
        if unacknowledged_since is not None and time.time() - unacknowledged_since >= T2:
            acknowledge()
        if not ready:
            if not started and time.time() >= deadline:
                raise ConnectionError("no STARTDT_CON")
            continue
        for body in connection.frames():
            now = time.time()
            control = body[0]
            if control & 0x01 == 0:
                connection.received += 1
                if unacknowledged_since is None:
                    unacknowledged_since = now
                if connection.received - acknowledged >= W:
                    acknowledge()
                for item in items(body[4:]):
                    out("ITEM", "%.3f" % now, connection.port, *item[:3], "%.6f" % item[3] if isinstance(item[3], float)
                        else item[3], item[4], "%.3f" % item[5], connection.received)
            elif control & 0x03 == 0x03:
                if control == TESTFR_ACT:
                    connection.sock.sendall(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))
                elif control == STARTDT_CON and not started:
                    started = True
                    out("CONNECTED", "%.3f" % now, connection.port)
                    connection.send_asdu(bytes([100, 1, 6, 0]) + struct.pack("<H", 1) + b"\0\0\0" + bytes([20]))


def main():
    global W, T2
    args = sys.argv[1:]
    while args[:1] in (["--w"], ["--t2"]):
        if args[0] == "--w":
            W = int(args[1])
        else:
            T2 = float(args[1])
        args = args[2:]
    ports = [int(p) for p in args]
    turn = 0
    while True:
        port = ports[turn % len(ports)]
        turn += 1
        connection = None
        try:
            connection = Connection(port)
            serve(connection)
        except (OSError, ConnectionError):
            if connection is not None and connection.sent:
                out("LOST", "%.3f" % time.time(), port, getattr(connection, "acknowledged", 0))
            time.sleep(0.1)
        finally:
            if connection is not None:
                connection.sock.close()


if __name__ == "__main__":
    main()
