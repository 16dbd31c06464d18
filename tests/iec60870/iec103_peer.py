#!/usr/bin/env python3
"""A scripted IEC 60870-5-103 station on a serial line, for the 103 tests.

Written from the standard's frame formats and ASDUs (FT1.2 frames as in ft12_station.py; the
ASDU: type, VSQ, COT, common address, then FUN, INF and the element; a four-octet time is
milliseconds of the minute, minute, hour; a seven-octet one adds day, month, year). Roles:

  device   a protection device: answers the reset of the frame count bit and class polls;
           a general interrogation gives the states of its messages (COT 9), its measurands and
           the end of the interrogation (type 8, COT 10), unless --no-gi-end; later a
           spontaneous time-tagged message, a measurand with relative time and a counter;
           measurands II (COT 2) answer class 2 polls; a clock synchronisation is confirmed
           with its time; a general command is acknowledged (type 1, COT 20, SIN = RII).
  master   a control system: resets the frame count bit, interrogates (and expects the end),
           polls class 1 and 2, synchronises the clock (and expects the echo), sends a general
           command to --command FUN/INF and one to --unknown FUN/INF, and collects events;
           it polls on after that, or ends with --end.

Printed lines: "READY", "RX <hex>" for every frame taken, "TX <hex>" for every frame sent, "ASDU <hex>" for every ASDU received,
"GI <n>" (device: the n-th interrogation), "TS <hex>" (a clock synchronisation received),
"CMD <hex>" (a command received), "DONE" when the master's script is over.
"""
import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ft12_station import FrameCount, Line, hexs, out  # noqa: E402


class TracedLine(Line):
    """The line with every frame sent printed as "TX <hex>"."""

    def send(self, frame):
        out("TX " + hexs(frame))
        super().send(frame)


def time4(ms_of_minute, minute, hour):
    return struct.pack("<HBB", ms_of_minute, minute, hour)


def asdu(type_id, cot, common, objects, vsq_flag=0x80):
    """objects: list of (fun, inf, element bytes); per-object addressing unless vsq_flag is 0."""
    body = bytearray([type_id, vsq_flag | len(objects), cot, common])
    for k, (fun, inf, element) in enumerate(objects):
        if vsq_flag or k == 0:
            body += bytes([fun, inf])
        body += element
    return bytes(body)


def device(line, args):
    fcb_in = FrameCount()
    last = None
    class1 = []
    gis = 0
    common = args.common
    spontaneous_sent = False
    gi_ended_at = None

    def spontaneous_due():
        if spontaneous_sent or gi_ended_at is None:
            return False
        if args.spontaneous_after:
            return os.path.exists(args.spontaneous_after)
        return time.monotonic() - gi_ended_at >= 3.0

    while True:
        if spontaneous_due():
            spontaneous_sent = True
            # A trip (DPI on) at 10:05:59.999, a float measurand with relative time, a counter.
            class1.append(asdu(1, 1, common, [(128, 17, bytes([2]) + time4(59999, 5, 10) + bytes([0]))]))
            class1.append(asdu(4, 1, common, [(128, 180, struct.pack("<fHH", 12.5, 0, 0) + time4(59999, 5, 10))]))
            class1.append(asdu(205, 1, common, [(128, 32, struct.pack("<I", 1234) + time4(59999, 5, 10))]))
        got = line.frame(0.2)
        if got is None:
            continue
        kind, control, address, data, raw = got
        out("RX " + hexs(raw))
        if kind == "single" or not control & 0x40:
            continue
        broadcast = address == 0xFF
        if address != line.address and not broadcast:
            continue
        function = control & 0x0F
        if not fcb_in.new(control):
            if last is not None:
                line.send(last)
            continue
        if kind == "variable":
            out("ASDU " + hexs(data))
            t = data[0]
            if t == 7 and data[2] == 9:
                gis += 1
                out("GI %d" % gis)
                if not args.no_gi_end:
                    scn = data[6]
                    class1.append(asdu(1, 9, common, [(128, 16, bytes([2]) + time4(59999, 5, 10) + bytes([scn]))]))
                    class1.append(asdu(8, 10, common, [(255, 0, bytes([scn]))]))
            elif t == 6:
                out("TS " + hexs(data))
                if not broadcast:
                    class1.append(asdu(6, 8, common, [(255, 0, bytes(data[6:13]))]))
            elif t == 20:
                out("CMD " + hexs(data))
                fun, inf, dco, rii = data[4], data[5], data[6], data[7]
                class1.append(asdu(1, 20, common, [(fun, inf, bytes([dco & 3]) + time4(1000, 0, 0) + bytes([rii]))]))
            if function == 3:
                last = line.fixed(0x00 | (0x20 if class1 else 0))
                line.send(last)
            continue
        if function in (7, 0):
            fcb_in.expected = None
            last = line.fixed(0x00 | (0x20 if class1 else 0))
        elif function == 9:
            last = line.fixed(0x0B | (0x20 if class1 else 0))
        elif function == 10:
            if class1:
                item = class1.pop(0)
                if item[0] == 8 and gi_ended_at is None:
                    gi_ended_at = time.monotonic()
                last = line.variable(0x08 | (0x20 if class1 else 0), item)
            else:
                last = line.fixed(0x09)
        elif function == 11:
            if gis and not args.no_gi_end:
                # Measurands II: FUN 128, INF 148, the second measurand 0x7FF8 (32760 / 32767).
                item = asdu(9, 2, common, [(128, 148, struct.pack("<H", 0)), (128, 148, struct.pack("<H", 0x7FF8))],
                            vsq_flag=0)
                last = line.variable(0x08 | (0x20 if class1 else 0), item)
            else:
                last = line.fixed(0x09 | (0x20 if class1 else 0))
        else:
            last = line.fixed(0x0F)
        line.send(last)


class Primary:
    """The controlling side of the unbalanced link: sends, repeats, toggles the frame count bit."""

    def __init__(self, line):
        self.line = line
        self.fcb = 1
        self.acd = False

    def exchange(self, control, asdu_bytes=None, counted=True):
        for _ in range(5):
            c = control
            if counted:
                c |= 0x10 | (0x20 if self.fcb else 0)
            frame = self.line.variable(c, asdu_bytes) if asdu_bytes is not None else self.line.fixed(c)
            self.line.send(frame)
            got = self.line.frame(1.5)
            if got is None:
                continue
            out("RX " + hexs(got[4]))
            if got[0] != "single" and got[2] != self.line.address:
                continue
            if counted:
                self.fcb ^= 1
            if got[0] != "single":
                self.acd = bool(got[1] & 0x20)
            return got
        return None

    def poll(self):
        """One class poll (class 1 while ACD says so); the ASDU received or None."""
        got = self.exchange(0x4A if self.acd else 0x4B)
        if got is not None and got[0] == "variable" and got[1] & 0x0F == 8:
            out("ASDU " + hexs(got[3]))
            return got[3]
        return None


def master(line, args):
    p = Primary(line)
    while p.exchange(0x47, counted=False) is None:
        pass
    p.fcb = 1
    common = args.common
    seen = []

    def send(data):
        while True:
            got = p.exchange(0x43, data)
            if got is not None and (got[0] == "single" or got[1] & 0x0F == 0):
                return

    def until(test, polls=200):
        for _ in range(polls):
            item = p.poll()
            if item is not None:
                seen.append(item)
                if test(item):
                    return item
        return None

    # The interrogation's end carries its scan number: an end with another is not this one's.
    send(asdu(7, 9, common, [(255, 0, bytes([5]))]))
    until(lambda a: a[0] == 8 and a[2] == 10 and len(a) > 6 and a[6] == 5)
    # Wednesday 16 December 2026: the day of week in the top bits of the day.
    sync = bytes(asdu(6, 8, common, [(255, 0, time4(30500, 15, 13) + bytes([16 | 3 << 5, 12, 26]))]))
    send(sync)
    until(lambda a: a[0] == 6)
    fun, inf = (int(x) for x in args.command.split("/"))
    send(asdu(20, 20, common, [(fun, inf, bytes([2, 7]))]))
    until(lambda a: a[0] == 1 and a[2] in (20, 21) and a[4] == fun and a[5] == inf)
    fun, inf = (int(x) for x in args.unknown.split("/"))
    send(asdu(20, 20, common, [(fun, inf, bytes([1, 8]))]))
    until(lambda a: a[0] == 1 and a[2] in (20, 21) and a[4] == fun and a[5] == inf)
    # The events the gateway offers, until --events messages came or the polls run out.
    events = sum(a[1] & 0x7F for a in seen if a[0] == 1 and a[2] in (1, 9))

    def enough(item):
        nonlocal events
        if item[0] == 1 and item[2] in (1, 9):
            events += item[1] & 0x7F
        return events >= args.events

    if events < args.events:
        until(enough, polls=args.polls)
    out("DONE")
    while not args.end:
        time.sleep(0.2)
        p.poll()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--role", choices=["device", "master"], required=True)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--common", type=int, default=1)
    parser.add_argument("--no-gi-end", action="store_true", help="device: never end an interrogation")
    parser.add_argument("--command", default="128/20", help="master: FUN/INF of the general command")
    parser.add_argument("--unknown", default="128/99", help="master: FUN/INF no output has")
    parser.add_argument("--events", type=int, default=0, help="master: messages to collect before DONE")
    parser.add_argument("--polls", type=int, default=400)
    parser.add_argument("--end", action="store_true", help="master: end after DONE instead of polling on")
    parser.add_argument("--spontaneous-after", default="",
                        help="device: the spontaneous data follow the interrogation once this file exists "
                             "(without it: 3 s after the end of the interrogation)")
    args = parser.parse_args()
    line = TracedLine(args.device, args.address, 1)
    out("READY")
    {"device": device, "master": master}[args.role](line, args)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError, OSError):
        pass
