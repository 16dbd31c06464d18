#!/usr/bin/env python3
"""A scripted IEC 60870-5-101 station on a serial line (FT1.2 frames), for the link tests.

Written from the frame formats of the standard: single character E5, fixed frame
10 C A CS 16, variable frame 68 L L 68 C A ASDU CS 16 (A one or two octets, low first; CS the
sum of C, A and the ASDU modulo 256). Roles:

  balanced   the controlled station of balanced transmission (DIR 0): starts its own link
             (status request, reset of the remote link), answers the gateway's requests and
             sends --count ASDUs with send/confirm.
  secondary  the controlled station of unbalanced transmission: answers status requests,
             resets and class polls; offers --count ASDUs of class 1 (ACD set while some wait),
             one after each third poll.
  primary    the controlling station of unbalanced transmission: status request, reset of the
             remote link (with --mode103 only the reset of the frame count bit), then --count ASDUs with send/confirm, and class polls (class 1 after
             ACD) until --expect ASDUs came back.

It prints "RX <hex>" for every frame it takes, "DATA <hex>" for each new ASDU, "SENT <n>" for
each ASDU of its own the gateway confirmed, "READY" once the line is open and "DONE" when its
part is over; it keeps answering until it is ended.
"""
import argparse
import os
import select
import sys
import termios
import time
import tty


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def hexs(data):
    return " ".join("%02X" % b for b in data)


class Line:
    def __init__(self, path, address, address_length):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(self.fd)
        except termios.error:
            pass
        self.address = address
        self.alen = address_length
        self.rx = bytearray()

    def addr_bytes(self, address=None):
        a = self.address if address is None else address
        return bytes([a & 0xFF]) if self.alen == 1 else bytes([a & 0xFF, (a >> 8) & 0xFF])

    def fixed(self, control):
        body = bytes([control]) + self.addr_bytes()
        return bytes([0x10]) + body + bytes([sum(body) & 0xFF, 0x16])

    def variable(self, control, asdu):
        body = bytes([control]) + self.addr_bytes() + bytes(asdu)
        n = len(body)
        return bytes([0x68, n, n, 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])

    def send(self, frame):
        view = memoryview(frame)
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.fd], [], 0.1)

    def frame(self, timeout):
        """The next frame (kind, control, address, asdu, raw) or None at the time-out."""
        end = time.monotonic() + timeout
        while True:
            got = self.parse()
            if got is not None:
                return got
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.rx += os.read(self.fd, 4096)
                except BlockingIOError:
                    pass

    def parse(self):
        rx = self.rx
        while rx:
            start = rx[0]
            if start == 0xE5:
                del rx[:1]
                return ("single", None, None, b"", b"\xE5")
            if start == 0x10:
                n = 4 + self.alen
                if len(rx) < n:
                    return None
                raw = bytes(rx[:n])
                if raw[-1] != 0x16 or sum(raw[1:-2]) & 0xFF != raw[-2]:
                    del rx[:1]
                    continue
                del rx[:n]
                return ("fixed", raw[1], int.from_bytes(raw[2:2 + self.alen], "little"), b"", raw)
            if start == 0x68:
                if len(rx) < 4:
                    return None
                length = rx[1]
                if rx[2] != length or rx[3] != 0x68:
                    del rx[:1]
                    continue
                if len(rx) < length + 6:
                    return None
                raw = bytes(rx[:length + 6])
                if raw[-1] != 0x16 or sum(raw[4:4 + length]) & 0xFF != raw[4 + length]:
                    del rx[:1]
                    continue
                del rx[:length + 6]
                address = int.from_bytes(raw[5:5 + self.alen], "little")
                return ("variable", raw[4], address, raw[5 + self.alen:4 + length], raw)
            del rx[:1]
        return None


class FrameCount:
    """The receiving side's check of the frame count bit."""

    def __init__(self):
        self.expected = None

    def new(self, control):
        if not control & 0x10:
            self.expected = None
            return True
        bit = 1 if control & 0x20 else 0
        if self.expected is not None and bit != self.expected:
            return False
        self.expected = bit ^ 1
        return True


def balanced(line, args, asdu):
    fcb_in = FrameCount()
    fcb_out = 1
    state = "status"  # status, reset, data, done
    sent = 0
    waiting = None  # (frame, deadline, tries)
    received = 0

    def request(frame):
        nonlocal waiting
        line.send(frame)
        waiting = [frame, time.monotonic() + 1.0, 1]

    request(line.fixed(0x49))
    waiting_frame = None
    while True:
        if state == "data" and waiting is None:
            if sent < args.count:
                control = 0x53 | (0x20 if fcb_out else 0)
                fcb_out ^= 1
                waiting_frame = line.variable(control, asdu + bytes([sent]))
                request(waiting_frame)
            elif received >= args.expect:
                state = "done"
                out("DONE")
        if waiting and time.monotonic() > waiting[1]:
            if waiting[2] >= 3:
                state, waiting = "status", None
                request(line.fixed(0x49))
            else:
                line.send(waiting[0])
                waiting[1] = time.monotonic() + 1.0
                waiting[2] += 1
        got = line.frame(0.05)
        if got is None:
            continue
        kind, control, address, data, raw = got
        out("RX " + hexs(raw))
        if kind == "fixed" and address != line.address:
            continue
        if kind == "single":
            control = 0x00  # as ACK
        prm = control & 0x40
        function = control & 0x0F
        if prm:
            # The gateway's request.
            if kind == "variable":
                if function in (3, 4):
                    if fcb_in.new(control) and function in (3, 4):
                        received += 1
                        out("DATA " + hexs(data))
                    if function == 3:
                        line.send(line.fixed(0x00))
                else:
                    line.send(line.fixed(0x0F))
                continue
            fcb_in.new(control)
            if function == 9:
                line.send(line.fixed(0x0B))
            elif function == 0:
                fcb_in.expected = None
                line.send(line.fixed(0x00))
            elif function == 2:
                line.send(line.fixed(0x00))
            else:
                line.send(line.fixed(0x0F))
            continue
        # A response to this station's request.
        if waiting is None or state == "done":
            continue
        waiting = None
        if state == "status" and function == 11:
            state = "reset"
            request(line.fixed(0x40))
        elif state == "reset" and function == 0:
            state = "data"
            fcb_out = 1
        elif state == "data" and function == 0:
            sent += 1
            out("SENT %d" % sent)
        elif state == "data" and function == 1:
            waiting = [waiting_frame, 0, 1]  # NACK: sent again at once


def secondary(line, args, asdu):
    fcb_in = FrameCount()
    last = None
    polls = 0
    waiting_data = 0
    offered = 0
    while True:
        got = line.frame(0.5)
        if got is None:
            continue
        kind, control, address, data, raw = got
        out("RX " + hexs(raw))
        if kind == "single" or not control & 0x40:
            continue
        broadcast = address == (0xFF if line.alen == 1 else 0xFFFF)
        if address != line.address and not broadcast:
            continue
        function = control & 0x0F
        if not fcb_in.new(control):
            if last is not None:
                line.send(last)
            continue
        acd = 0x20 if waiting_data else 0
        if kind == "variable":
            if function in (3, 4):
                out("DATA " + hexs(data))
                if function == 3:
                    last = line.fixed(0x00 | acd)
                    line.send(last)
            continue
        if function == 9:
            last = line.fixed(0x0B | acd)
        elif function == 0:
            fcb_in.expected = None
            last = line.fixed(0x00 | acd)
        elif function in (10, 11):
            polls += 1
            out("POLL %d" % (1 if function == 10 else 2))
            if polls % 3 == 0 and offered < args.count:
                offered += 1
                waiting_data += 1
                acd = 0x20
            if function == 10 and waiting_data:
                waiting_data -= 1
                more = 0x20 if waiting_data else 0
                last = line.variable(0x08 | more, asdu + bytes([offered - 1]))
                if offered == args.count and not waiting_data:
                    out("DONE")
            else:
                last = line.fixed(0x09 | acd)
        else:
            last = line.fixed(0x0F)
        line.send(last)


def primary(line, args, asdu):
    fcb = 0
    toggle = False

    def exchange(control, frame_of, counted):
        nonlocal fcb, toggle
        for _ in range(5):
            c = control
            if counted:
                if toggle:
                    fcb ^= 1
                    toggle = False
                c |= 0x10 | (0x20 if fcb else 0)
            line.rx.clear()
            line.send(frame_of(c))
            got = line.frame(1.0)
            if got is None:
                continue
            out("RX " + hexs(got[4]))
            if got[0] != "single" and got[2] != line.address:
                continue
            if counted:
                toggle = True
            return got
        return None

    while True:
        if not args.mode103 and exchange(0x49, line.fixed, False) is None:
            continue
        got = exchange(0x47 if args.mode103 else 0x40, line.fixed, False)
        if got is None:
            continue
        fcb, toggle = 1, False
        break
    sent = 0
    received = 0
    acd = False
    done = False
    while True:
        if sent < args.count:
            got = exchange(0x43, lambda c: line.variable(c, asdu + bytes([sent])), True)
            if got is not None and (got[0] == "single" or got[1] & 0x0F == 0):
                sent += 1
                out("SENT %d" % sent)
        else:
            got = exchange(0x4A if acd else 0x4B, line.fixed, True)
        if got is None:
            continue
        if got[0] != "single":
            acd = bool(got[1] & 0x20)
        if got[0] == "variable" and got[1] & 0x0F == 8:
            received += 1
            out("DATA " + hexs(got[3]))
        if not done and sent >= args.count and received >= args.expect:
            done = True
            out("DONE")
        if done:
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--role", choices=["balanced", "secondary", "primary"], required=True)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--address-length", type=int, default=1)
    parser.add_argument("--asdu", default="", help="the ASDU's octets in hex; a counting octet is appended")
    parser.add_argument("--count", type=int, default=3)
    parser.add_argument("--expect", type=int, default=0)
    parser.add_argument("--mode103", action="store_true", help="primary: reset of the frame count bit, no status request")
    args = parser.parse_args()
    line = Line(args.device, args.address, args.address_length)
    out("READY")
    asdu = bytes.fromhex(args.asdu)
    {"balanced": balanced, "secondary": secondary, "primary": primary}[args.role](line, args, asdu)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
