#!/usr/bin/env python3
"""A control centre of a unit's IEC 60870-5-104 station, written from the standard's APDU and
ASDU formats (cause of two octets, common address of two, object addresses of three) and sharing
nothing with the gateway:

    centre104.py PORT SECONDS IOA...

STARTDT, then a station interrogation every two seconds (once the previous one ended). For each
IOA it keeps the last state a spontaneous event told (cause 3) and the last one an interrogation
answered (cause 20): the single or double point's state and its IV and NT bits. Once every IOA's
event and answer both say "on, valid" (the device shown lost, or a communication input shown
"no connection") and the interrogation that answered has ended, it prints one JSON line {"events": {...}, "answers": {...}, "done": true} and
ends; at the time limit it prints the same with "done": false.
"""
import json
import socket
import struct
import sys
import time

STARTDT_ACT, TESTFR_ACT, TESTFR_CON = 0x07, 0x43, 0x83
SIZES = {1: 1, 3: 1, 30: 8, 31: 8}


def main():
    port, seconds, ioas = int(sys.argv[1]), float(sys.argv[2]), [int(a) for a in sys.argv[3:]]
    end = time.time() + seconds
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            break
        except OSError:
            if time.time() > end:
                print(json.dumps({"done": False, "error": "no connection"}))
                return
            time.sleep(0.2)
    sock.sendall(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))
    sent = received = 0
    buffer = b""
    events, answers = {}, {}
    gi_due, gi_running = time.time() + 1, False

    def lost(table, ioa):
        s = table.get(str(ioa))
        return s is not None and s["state"] == "on" and not s["iv"] and not s["nt"]

    while time.time() < end:
        # Told once an interrogation has ended: its answers are all in.
        if not gi_running and all(lost(events, a) and lost(answers, a) for a in ioas):
            print(json.dumps({"events": events, "answers": answers, "done": True}), flush=True)
            return
        if not gi_running and time.time() >= gi_due:
            asdu = bytes([100, 1, 6, 0, 1, 0, 0, 0, 0, 20])
            sock.sendall(bytes([0x68, 4 + len(asdu)]) + struct.pack("<HH", sent << 1, received << 1) + asdu)
            sent += 1
            gi_running = True
        sock.settimeout(0.2)
        try:
            chunk = sock.recv(4096)
            if not chunk:
                break
            buffer += chunk
        except socket.timeout:
            pass
        while len(buffer) >= 2 and len(buffer) >= 2 + buffer[1]:
            body, buffer = buffer[2:2 + buffer[1]], buffer[2 + buffer[1]:]
            if body[0] == TESTFR_ACT:
                sock.sendall(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))
            if body[0] & 0x01:
                continue
            received += 1
            sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", received << 1))
            asdu = body[4:]
            type_id, vsq, cot = asdu[0], asdu[1], asdu[2] & 0x3F
            if type_id == 100:
                if cot == 10 or asdu[2] & 0x40:
                    gi_running, gi_due = False, time.time() + 2
                continue
            size = SIZES.get(type_id)
            if size is None or cot not in (3, 20):
                continue
            at, base = 6, 0
            for i in range(vsq & 0x7F):
                if not vsq & 0x80 or i == 0:
                    base = int.from_bytes(asdu[at:at + 3], "little")
                    at += 3
                ioa = base + i if vsq & 0x80 else base
                q = asdu[at]
                at += size
                if type_id in (1, 30):
                    state = "on" if q & 1 else "off"
                else:
                    state = {0: "indeterminate", 1: "off", 2: "on", 3: "indeterminate"}[q & 3]
                table = events if cot == 3 else answers
                table[str(ioa)] = {"state": state, "iv": bool(q & 0x80), "nt": bool(q & 0x40)}
    print(json.dumps({"events": events, "answers": answers, "done": False}), flush=True)


if __name__ == "__main__":
    main()
