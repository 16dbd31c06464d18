#!/usr/bin/env python3
"""A scripted IEC 60870-5-104 controlling station that runs a list of steps, written from the
standard's APDU formats (IEC 60870-5-104 clause 5) and sharing nothing with the gateway's code.

  iec104_commander.py PORT STEP...

It connects to 127.0.0.1:PORT (trying for up to 60 s), sends STARTDT act and waits for its confirmation, acknowledges
every I-frame it receives (checking its send sequence number) and answers TESTFR act. Steps:
  send:HEX            sends the ASDU (octets in hexadecimal)
  expect:TYPE:COT     waits up to 60 s for an ASDU of that type and cause (decimal; the whole
                      cause octet) that no earlier expect matched
  quiet:SECONDS       keeps reading for that long
It prints "ASDU <hex>" for every ASDU received, "MATCH <hex>" for the ASDU a step matched,
"RX <hex>" / "TX <hex>" for every APDU (as the gateway sent it / as it was sent to the gateway),
then "DONE" (exit 0), or "ERROR" and a reason (exit 1).
"""
import socket
import struct
import sys
import time

STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
TESTFR_ACT, TESTFR_CON = 0x43, 0x83


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def fail(reason):
    out("ERROR " + reason)
    sys.exit(1)


class Station:
    def __init__(self, port):
        deadline = time.monotonic() + 60
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                break
            except OSError:
                # The gateway may not listen yet.
                if time.monotonic() > deadline:
                    fail("no connection")
                time.sleep(0.2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.vs = 0
        self.vr = 0
        self.started = False
        self.asdus = []

    def send_apdu(self, apdu):
        out("TX " + apdu.hex(" ").upper())
        self.sock.sendall(apdu)

    def send_i(self, asdu):
        self.send_apdu(bytes([0x68, len(asdu) + 4]) + struct.pack("<HH", self.vs << 1, self.vr << 1) + asdu)
        self.vs = (self.vs + 1) % 32768

    def poll(self, seconds):
        """Reads and handles APDUs for up to that long."""
        self.sock.settimeout(max(0.05, seconds))
        try:
            chunk = self.sock.recv(4096)
        except socket.timeout:
            return
        if not chunk:
            fail("connection closed")
        self.buffer += chunk
        while len(self.buffer) >= 2:
            if self.buffer[0] != 0x68:
                fail("start octet %02x" % self.buffer[0])
            length = self.buffer[1] + 2
            if len(self.buffer) < length:
                break
            apdu, self.buffer = self.buffer[:length], self.buffer[length:]
            self.frame(apdu)

    def frame(self, apdu):
        out("RX " + apdu.hex(" ").upper())
        control = apdu[2]
        if control & 0x01 == 0:
            ns = struct.unpack("<H", apdu[2:4])[0] >> 1
            if ns != self.vr:
                fail("send sequence %d, expected %d" % (ns, self.vr))
            self.vr = (self.vr + 1) % 32768
            asdu = apdu[6:]
            out("ASDU " + asdu.hex(" ").upper())
            self.asdus.append(asdu)
            self.send_apdu(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", self.vr << 1))
        elif control & 0x03 == 0x03:
            if control == STARTDT_CON:
                self.started = True
            elif control == TESTFR_ACT:
                self.send_apdu(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))


def main():
    port = int(sys.argv[1])
    station = Station(port)
    station.send_apdu(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))
    deadline = time.monotonic() + 30
    while not station.started:
        if time.monotonic() > deadline:
            fail("no STARTDT con")
        station.poll(0.2)
    matched = set()
    for step in sys.argv[2:]:
        kind, _, rest = step.partition(":")
        if kind == "send":
            station.send_i(bytes.fromhex(rest))
        elif kind == "expect":
            type_id, cot = (int(x) for x in rest.split(":"))
            deadline = time.monotonic() + 60
            while True:
                found = next((i for i in range(len(station.asdus)) if i not in matched and
                              station.asdus[i][0] == type_id and station.asdus[i][2] == cot), None)
                if found is not None:
                    matched.add(found)
                    out("MATCH " + station.asdus[found].hex(" ").upper())
                    break
                if time.monotonic() > deadline:
                    fail("no ASDU of type %d cause %d" % (type_id, cot))
                station.poll(0.2)
        elif kind == "quiet":
            end = time.monotonic() + float(rest)
            while time.monotonic() < end:
                station.poll(end - time.monotonic())
        else:
            fail("unknown step " + step)
    out("DONE")


if __name__ == "__main__":
    main()
