#!/usr/bin/env python3
"""A scripted IEC 60870-5-104 station for the link tests, written from the standard's APDU
formats (IEC 60870-5-104 clause 5) and sharing nothing with the gateway's code.

  iec104_peer.py controlled PORT COUNT EXPECT [K W]   listens on 127.0.0.1:PORT
  iec104_peer.py controlling PORT COUNT EXPECT [K W]  connects to 127.0.0.1:PORT

The controlling station sends STARTDT act and TESTFR act and waits for their confirmations; the
controlled station answers them and then tests the gateway's link with a TESTFR act of its own.
Both then send COUNT I-frames (single commands from the controlling station, single points with
CP56Time2a from the controlled one), at most K unacknowledged, acknowledge received I-frames
after W of them, and check every sequence number. Each received ASDU is printed as "ASDU" and its
octets in hexadecimal; once EXPECT have arrived and all sent frames are acknowledged the
controlling station sends STOPDT act and waits for its confirmation. "DONE" ends a good run,
"ERROR" and a reason a bad one (exit status 1).
"""
import select
import socket
import struct
import sys
import time

STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
STOPDT_ACT, STOPDT_CON = 0x13, 0x23
TESTFR_ACT, TESTFR_CON = 0x43, 0x83
T1 = 15.0
MOD = 32768


def fail(reason):
    print("ERROR " + reason, flush=True)
    sys.exit(1)


def u_frame(code):
    return bytes([0x68, 4, code, 0, 0, 0])


def s_frame(nr):
    return bytes([0x68, 4, 0x01, 0x00]) + struct.pack("<H", nr << 1)


def i_frame(ns, nr, asdu):
    return bytes([0x68, len(asdu) + 4]) + struct.pack("<HH", ns << 1, nr << 1) + asdu


def single_command(i):
    # C_SC_NA_1, one object, activation, originator 0, common address 1, IOA 2000 + i, SCO.
    return bytes([45, 1, 6, 0]) + struct.pack("<H", 1) + struct.pack("<I", 2000 + i)[:3] + bytes([i & 1])


def single_point(i):
    # M_SP_TB_1, one object, spontaneous, common address 1, IOA 100 + i, SIQ, CP56Time2a of
    # 2024-03-05 06:07:08.009 plus i minutes.
    ms = 8 * 1000 + 9
    time_tag = struct.pack("<H", ms) + bytes([(7 + i) % 60, 6, 5, 3, 24])
    return bytes([30, 1, 3, 0]) + struct.pack("<H", 1) + struct.pack("<I", 100 + i)[:3] + bytes([i & 1]) + time_tag


class Station:
    def __init__(self, sock, k, w):
        self.sock = sock
        self.k = k
        self.w = w
        self.vs = 0  # next N(S)
        self.vr = 0  # next expected N(S) of the peer
        self.acked = 0  # our frames the peer acknowledged
        self.unacked_received = 0
        self.received = 0  # ASDUs taken, also while waiting for a confirmation
        self.rx = b""

    def send(self, data):
        self.sock.sendall(data)

    def outstanding(self):
        return (self.vs - self.acked) % MOD

    def acknowledge(self, nr):
        if (nr - self.acked) % MOD > self.outstanding():
            fail("N(R) %d acknowledges frames never sent (sent %d, acknowledged %d)" % (nr, self.vs, self.acked))
        self.acked = nr

    def next_frame(self, timeout):
        """The next APDU as (kind, value, asdu), or None when nothing came within the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.rx) >= 2:
                if self.rx[0] != 0x68:
                    fail("start octet %02x" % self.rx[0])
                length = self.rx[1]
                if length < 4 or length > 253:
                    fail("APDU length %d" % length)
                if len(self.rx) >= length + 2:
                    apdu, self.rx = self.rx[:length + 2], self.rx[length + 2:]
                    return self.decode(apdu)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                chunk = self.sock.recv(4096)
                if not chunk:
                    fail("connection closed")
                self.rx += chunk

    def decode(self, apdu):
        c1, c2, c3, c4 = apdu[2:6]
        if c1 & 0x01 == 0:
            ns = ((c1 | c2 << 8) >> 1)
            nr = ((c3 | c4 << 8) >> 1)
            if apdu[1] == 4:
                fail("I-frame without ASDU")
            if ns != self.vr:
                fail("N(S) %d, expected %d" % (ns, self.vr))
            self.vr = (self.vr + 1) % MOD
            self.acknowledge(nr)
            self.unacked_received += 1
            return ("I", ns, apdu[6:])
        if c1 & 0x03 == 0x01:
            if apdu[1] != 4:
                fail("S-frame of length %d" % apdu[1])
            self.acknowledge((c3 | c4 << 8) >> 1)
            return ("S", None, None)
        if apdu[1] != 4:
            fail("U-frame of length %d" % apdu[1])
        return ("U", c1, None)

    def expect_u(self, code):
        deadline = time.monotonic() + T1
        while time.monotonic() < deadline:
            frame = self.next_frame(deadline - time.monotonic())
            if frame is None:
                break
            kind, value, asdu = frame
            if kind == "U" and value == code:
                return
            if kind == "U" and value == TESTFR_ACT:
                self.send(u_frame(TESTFR_CON))
                continue
            if kind == "I":
                print("ASDU " + asdu.hex(" ").upper(), flush=True)
                self.received += 1
                continue
            if kind == "S":
                continue
            fail("waiting for U-frame %02x, got %s %s" % (code, kind, value))
        fail("no U-frame %02x within t1" % code)

    def exchange(self, to_send, expect):
        """Sends the ASDUs within the window and takes the peer's until both are done."""
        sent = 0
        last_activity = time.monotonic()
        while self.received < expect or sent < len(to_send) or self.outstanding() != 0:
            while sent < len(to_send) and self.outstanding() < self.k:
                self.send(i_frame(self.vs, self.vr, to_send[sent]))
                self.vs = (self.vs + 1) % MOD
                self.unacked_received = 0  # the I-frame acknowledges as well
                sent += 1
            frame = self.next_frame(0.5)
            if frame is None:
                if self.unacked_received:  # t2: acknowledge what is left
                    self.send(s_frame(self.vr))
                    self.unacked_received = 0
                if time.monotonic() - last_activity > T1:
                    fail("no progress: received %d of %d, sent %d, %d unacknowledged"
                         % (self.received, expect, sent, self.outstanding()))
                continue
            last_activity = time.monotonic()
            kind, value, asdu = frame
            if kind == "I":
                print("ASDU " + asdu.hex(" ").upper(), flush=True)
                self.received += 1
                if self.unacked_received >= self.w:
                    self.send(s_frame(self.vr))
                    self.unacked_received = 0
            elif kind == "U" and value == TESTFR_ACT:
                self.send(u_frame(TESTFR_CON))
            elif kind == "U":
                fail("unexpected U-frame %02x" % value)
        if self.unacked_received:
            self.send(s_frame(self.vr))
            self.unacked_received = 0


def main():
    role, port, count, expect = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    k = int(sys.argv[5]) if len(sys.argv) > 5 else 12
    w = int(sys.argv[6]) if len(sys.argv) > 6 else 8
    if role == "controlled":
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(1)
        print("LISTENING", flush=True)
        server.settimeout(30)
        sock, _ = server.accept()
        station = Station(sock, k, w)
        station.expect_u(STARTDT_ACT)
        station.send(u_frame(STARTDT_CON))
        station.send(u_frame(TESTFR_ACT))
        station.expect_u(TESTFR_CON)
        station.exchange([single_point(i) for i in range(count)], expect)
    else:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        station = Station(sock, k, w)
        station.send(u_frame(STARTDT_ACT))
        station.expect_u(STARTDT_CON)
        station.send(u_frame(TESTFR_ACT))
        station.expect_u(TESTFR_CON)
        station.exchange([single_command(i) for i in range(count)], expect)
        station.send(u_frame(STOPDT_ACT))
        station.expect_u(STOPDT_CON)
    sock.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
