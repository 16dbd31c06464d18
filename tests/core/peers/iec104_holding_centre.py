#!/usr/bin/env python3
"""A control centre of a redundant pair that leaves the last frames unacknowledged: keeps one
IEC 60870-5-104 connection to whichever unit of the pair serves (common address of 2 octets,
object addresses of 3), starts data transfer and sends a general interrogation on each new
connection, and after every I-frame acknowledges all but the last <hold> received on it (hold 0
acknowledges every frame at once). When the connection ends it tries the ports in turn.

    iec104_holding_centre.py <hold> <104 port> [<104 port> ...]

Prints, as they arrive:
    CONNECTED <time> <port>            data transfer started on a connection
    FRAME <time> <port> <n>            the connection's I-frame n (counted from 0)
    ITEM <time> <port> <n> <type id> <cause> <IOA> <value> <quality> <time tag or -1>
    ACK <time> <port> <count>          the first <count> I-frames of the connection acknowledged
    LOST <time> <port>
Runs until it is ended (SIGTERM).
"""
import os
import select
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iec104_centre  # noqa: E402
from iec104_centre import items, out  # noqa: E402
from iec104_centre import STARTDT_ACT, STARTDT_CON, TESTFR_ACT, TESTFR_CON  # noqa: E402


def serve(connection, hold):
    connection.sock.sendall(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))
    started = False
    deadline = time.time() + 2
    acknowledged = 0
    while True:
        ready, _, _ = select.select([connection.sock], [], [], 0.1 if started else max(0.0, deadline - time.time()))
        if not ready:
            if not started and time.time() >= deadline:
                raise ConnectionError("no STARTDT_CON")
            continue
        for body in connection.frames():
            now = time.time()
            control = body[0]
            if control & 0x01 == 0:
                frame = connection.received
                connection.received += 1
                out("FRAME", "%.3f" % now, connection.port, frame)
                for item in items(body[4:]):
                    value = "%.6f" % item[3] if isinstance(item[3], float) else item[3]
                    out("ITEM", "%.3f" % now, connection.port, frame, *item[:3], value, item[4], "%.3f" % item[5])
                if connection.received - hold > acknowledged:
                    acknowledged = connection.received - hold
                    connection.sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", (acknowledged % 32768) << 1))
                    out("ACK", "%.3f" % time.time(), connection.port, acknowledged)
            elif control & 0x03 == 0x03:
                if control == TESTFR_ACT:
                    connection.sock.sendall(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))
                elif control == STARTDT_CON and not started:
                    started = True
                    out("CONNECTED", "%.3f" % now, connection.port)
                    connection.send_asdu(bytes([100, 1, 6, 0]) + struct.pack("<H", 1) + b"\0\0\0" + bytes([20]))


def main():
    # The connection loop is the one of iec104_centre.py, with this acknowledgement.
    hold = int(sys.argv[1])
    iec104_centre.serve = lambda connection: serve(connection, hold)
    sys.argv[1:] = sys.argv[2:]
    iec104_centre.main()


if __name__ == "__main__":
    main()
