#!/usr/bin/env python3
"""A scripted IEC 60870-5-104 controlling station for the controlled-station tests, written from
the standard's APDU formats (IEC 60870-5-104 clause 5) and sharing nothing with the gateway's code.

  iec104_client.py PORT EXPECT    connects to 127.0.0.1:PORT

Sends STARTDT act and waits for its confirmation, then reads I-frames, checking every send
sequence number and acknowledging each with an S-frame. Each received ASDU is printed as "ASDU"
and its octets in hexadecimal. Once EXPECT ASDUs have arrived it sends STOPDT act and waits for
the confirmation. "DONE" ends a good run, "ERROR" and a reason a bad one (exit status 1).
"""
import socket
import struct
import sys
import time

STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
STOPDT_ACT, STOPDT_CON = 0x13, 0x23
TESTFR_ACT, TESTFR_CON = 0x43, 0x83


def fail(reason):
    print("ERROR " + reason, flush=True)
    sys.exit(1)


def read_apdu(sock, deadline):
    data = b""
    while len(data) < 2:
        data += recv(sock, 2 - len(data), deadline)
    if data[0] != 0x68:
        fail("start octet %02x" % data[0])
    length = data[1]
    if length < 4:
        fail("length %d" % length)
    body = b""
    while len(body) < length:
        body += recv(sock, length - len(body), deadline)
    return body


def recv(sock, n, deadline):
    sock.settimeout(max(0.1, deadline - time.time()))
    try:
        chunk = sock.recv(n)
    except socket.timeout:
        fail("timeout")
    if not chunk:
        fail("connection closed")
    return chunk


def main():
    port, expect = int(sys.argv[1]), int(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    deadline = time.time() + 60
    sock.sendall(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))
    received = 0
    started = stopping = False
    while True:
        body = read_apdu(sock, deadline)
        control = body[0]
        if control & 0x01 == 0:  # I-frame
            ns = struct.unpack("<H", body[0:2])[0] >> 1
            if not started:
                fail("I-frame before STARTDT con")
            if ns != received % 32768:
                fail("send sequence %d, expected %d" % (ns, received))
            received += 1
            print("ASDU " + body[4:].hex(), flush=True)
            sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", (received % 32768) << 1))
            if received == expect and not stopping:
                stopping = True
                sock.sendall(bytes([0x68, 4, STOPDT_ACT, 0, 0, 0]))
        elif control & 0x03 == 0x03:  # U-frame
            if control == STARTDT_CON:
                started = True
            elif control == TESTFR_ACT:
                sock.sendall(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))
            elif control == STOPDT_CON:
                if not stopping:
                    fail("STOPDT con unasked")
                print("DONE", flush=True)
                return
        # S-frames carry nothing to check here.


if __name__ == "__main__":
    main()
