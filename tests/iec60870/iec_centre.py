#!/usr/bin/env python3
"""A scripted IEC 60870-5 control centre that runs a plan of commands against a controlled
station and prints every ASDU it sends and receives with its time. Written from the standard
(IEC 60870-5-101 clause 6 and IEC 60870-5-2 for the FT1.2 frames and link functions,
IEC 60870-5-104 clause 5 for the APDUs) and sharing nothing with the gateway's code:

  iec_centre.py --link 104 --port PORT --plan FILE
  iec_centre.py --link 101u|101b --device PTY [--address A] [--address-length N] --plan FILE

  104   a TCP client of 127.0.0.1:PORT: STARTDT, every I-frame acknowledged at once (S-frame),
        TESTFR answered.
  101u  the primary station of unbalanced transmission: status request and reset of the remote
        link, then class 2 polls one after the other (class 1 while the station sets ACD);
        each command goes as SEND/CONFIRM user data between two polls.
  101b  the controlling station of balanced transmission (DIR 1): status request and reset of
        the remote link, answers the station's own link requests (status, reset, test link),
        confirms its user data and sends each command as SEND/CONFIRM user data. Its own link
        takes the station's user data only once the station has reset it (after the centre's
        start and after each restart); before, it leaves it unanswered.

The plan is JSON: {"cases": [{"name": N, "not_before_ms": T, "steps": [{"asdu": HEX,
"expect": K, "bound_ms": B, "after_ms": D, "restart": R}, ...]}, ...]}. The cases run one after
the other, a case not before T ms after the first one began. Each step's ASDU is sent D ms after
the step before was over (default 0); with R true the centre first restarts its link (104: a new
connection and STARTDT; 101: its status request and reset of the remote link, its frame count
bits forgotten) and sends the ASDU as soon as its own link is up again. A step is over once K
ASDUs came after it (default 0; an end of initialisation does not count), or B ms after it was
sent (default 2000). After its last step a case waits until the line was quiet for 300 ms
(at most 2 s), so that an answer nobody expected is seen within its case. It prints (times are
the monotonic clock's seconds, the clock every process of the machine shares; a plan of no
cases connects and only listens):

  READY <t>             once the link is up (a balanced one both ways)
  RESTART <t>           the centre restarts its link
  UP <t>                its link is up again after the restart
  CASE <t> <name>       a case begins
  TX <t> <hex>          an ASDU the centre sent (the frame left)
  RX <t> <hex>          an ASDU the station sent
  END <t> <name>        the case is over
  DONE <t>              the plan is over (the link keeps being served until the process ends)
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ft12_station import FrameCount, Line, hexs  # noqa: E402

PRM, FCB, FCV, DIR, ACD = 0x40, 0x20, 0x10, 0x80, 0x20
M_EI_NA_1 = 70


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def now():
    return time.monotonic()


class Centre104:
    def __init__(self, port):
        self.port = port
        self.received = []
        self.connect()

    def connect(self):
        port = self.port
        deadline = now() + 60
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if now() > deadline:
                    raise SystemExit("no connection")
                time.sleep(0.2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rx = b""
        self.vs = self.vr = 0
        self.started = False
        self.sock.sendall(bytes([0x68, 4, 0x07, 0, 0, 0]))
        deadline = now() + 30
        while not self.started:
            if now() > deadline:
                raise SystemExit("no STARTDT con")
            self.serve(0.1)

    def restart(self):
        """A new connection: the station's answers of the old one are gone with it."""
        self.sock.close()
        self.connect()

    def is_up(self):
        return self.started

    def send(self, asdu):
        apdu = bytes([0x68, len(asdu) + 4]) + struct.pack("<HH", self.vs << 1, self.vr << 1) + asdu
        self.vs = (self.vs + 1) % 32768
        self.sock.sendall(apdu)
        return True

    def serve(self, seconds):
        self.sock.settimeout(max(0.005, seconds))
        try:
            chunk = self.sock.recv(4096)
        except socket.timeout:
            return
        if not chunk:
            raise SystemExit("connection closed")
        self.rx += chunk
        while len(self.rx) >= 2 and len(self.rx) >= self.rx[1] + 2:
            apdu, self.rx = self.rx[:self.rx[1] + 2], self.rx[self.rx[1] + 2:]
            control = apdu[2]
            if control & 0x01 == 0:
                self.vr = (self.vr + 1) % 32768
                self.received.append(apdu[6:])
                self.sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", self.vr << 1))
            elif control == 0x0B:
                self.started = True
            elif control == 0x43:
                self.sock.sendall(bytes([0x68, 4, 0x83, 0, 0, 0]))


class Centre101:
    """Both FT1.2 roles: the unbalanced primary and the balanced controlling station."""

    def __init__(self, line, balanced):
        self.line = line
        self.balanced = balanced
        self.fcb = 1
        self.fcb_in = FrameCount()
        self.received = []
        self.outbox = []
        self.acd = False
        self.waiting = None  # [frame, deadline, tries, on_answer]
        self.up = False
        # The station reset this centre's link since its start or restart (balanced).
        self.reset_by_station = False
        self.start()

    def control(self, function, counted):
        c = PRM | function
        if self.balanced:
            c |= DIR
        if counted:
            c |= FCV | (FCB if self.fcb else 0)
        return c

    def request(self, function, asdu=None, counted=False, on_answer=None):
        c = self.control(function, counted)
        if counted:
            self.fcb ^= 1
        frame = self.line.fixed(c) if asdu is None else self.line.variable(c, asdu)
        self.line.send(frame)
        self.waiting = [frame, now() + 1.0, 1, on_answer]

    def start(self):
        self.up = False
        self.fcb = 1
        self.fcb_in = FrameCount()
        self.reset_by_station = False

        def after_reset(kind, control, data):
            self.up = True

        def after_status(kind, control, data):
            self.request(0, on_answer=after_reset)

        self.request(9, on_answer=after_status)

    def restart(self):
        """The link starts afresh on a quiet line, as a primary restarts it: the answer to a
        request still on its way is taken as that request's (or its wait runs out) before the
        restart's first request goes, so that it is never taken for one of the restart's."""
        while self.waiting is not None and now() < self.waiting[1]:
            got = self.line.frame(max(0.0, min(0.005, self.waiting[1] - now())))
            if got is not None:
                self.take(got)
        self.waiting = None
        self.start()

    def is_up(self):
        return self.up

    def send(self, asdu):
        """Queues a command; it leaves with the next free request."""
        self.outbox.append(asdu)
        return False

    def serve(self, seconds):
        end = now() + seconds
        while True:
            self.step()
            got = self.line.frame(max(0.0, min(0.005, end - now())))
            if got is not None:
                self.take(got)
            if now() >= end:
                return

    def step(self):
        if self.waiting is not None:
            if now() > self.waiting[1]:
                if self.waiting[2] >= 3:
                    self.waiting = None
                    self.start()
                else:
                    self.line.send(self.waiting[0])
                    self.waiting[1] = now() + 1.0
                    self.waiting[2] += 1
            return
        if not self.up:
            return
        if self.outbox:
            asdu = self.outbox.pop(0)
            self.request(3, asdu, counted=True)
            out("TX %.6f %s" % (now(), hexs(asdu)))
            return
        if not self.balanced:
            self.request(10 if self.acd else 11, counted=True, on_answer=self.polled)

    def polled(self, kind, control, data):
        if kind == "variable":
            self.deliver(data)

    def deliver(self, data):
        self.received.append(bytes(data))

    def take(self, got):
        kind, control, address, data, raw = got
        if kind != "single" and address != self.line.address:
            return
        if kind == "single":
            control = 0x00
        if kind != "single" and control & PRM:
            self.station_request(kind, control, data)
            return
        if kind != "single":
            self.acd = bool(control & ACD) and not self.balanced
        if self.waiting is None:
            return
        on_answer = self.waiting[3]
        self.waiting = None
        if on_answer is not None:
            on_answer(kind, control, data)

    def station_request(self, kind, control, data):
        """The balanced station's own requests."""
        function = control & 0x0F
        if kind == "variable":
            if function == 3:
                if not self.reset_by_station:
                    return  # this link was not reset since it started: not taken
                if self.fcb_in.new(control):
                    self.deliver(data)
                self.line.send(self.line.fixed(DIR | 0x00 if self.balanced else 0x00))
            return
        if function == 9:
            self.line.send(self.line.fixed((DIR if self.balanced else 0) | 0x0B))
        elif function == 0:
            self.fcb_in.expected = None
            self.reset_by_station = True
            self.line.send(self.line.fixed((DIR if self.balanced else 0) | 0x00))
        elif function == 2:
            self.fcb_in.new(control)
            self.line.send(self.line.fixed((DIR if self.balanced else 0) | 0x00))
        else:
            self.line.send(self.line.fixed((DIR if self.balanced else 0) | 0x0F))


def run_plan(centre, plan):
    seen = 0

    def drain():
        nonlocal seen
        while seen < len(centre.received):
            out("RX %.6f %s" % (now(), hexs(centre.received[seen])))
            seen += 1

    def wait(seconds):
        end = now() + seconds
        while now() < end:
            centre.serve(min(0.01, max(0.0, end - now())))
            drain()

    def quiet(limit, still=0.3):
        end = now() + limit
        count = len(centre.received)
        since = now()
        while now() < end:
            wait(0.01)
            if len(centre.received) != count:
                count = len(centre.received)
                since = now()
            elif now() - since >= still:
                return

    def answers_since(start):
        # An end of initialisation answers no command.
        return sum(1 for asdu in centre.received[start:] if asdu[:1] != bytes([M_EI_NA_1]))

    first = None
    for case in plan["cases"]:
        if first is not None:
            wait(max(0.0, first + case.get("not_before_ms", 0) / 1000.0 - now()))
        begin = now()
        if first is None:
            first = begin
        out("CASE %.6f %s" % (begin, case["name"]))
        for step in case.get("steps", []):
            wait(step.get("after_ms", 0) / 1000.0)
            if step.get("restart"):
                out("RESTART %.6f" % now())
                centre.restart()
                deadline = now() + 30
                while not centre.is_up():
                    if now() > deadline:
                        raise SystemExit("the link did not come up after the restart")
                    wait(0.005)
                out("UP %.6f" % now())
            start = len(centre.received)
            if centre.send(bytes.fromhex(step["asdu"])):
                out("TX %.6f %s" % (now(), hexs(bytes.fromhex(step["asdu"]))))
            deadline = now() + step.get("bound_ms", 2000) / 1000.0
            while now() < deadline and answers_since(start) < step.get("expect", 0):
                wait(0.005)
        quiet(2.0)
        out("END %.6f %s" % (now(), case["name"]))
    out("DONE %.6f" % now())
    while True:
        wait(1.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", choices=["104", "101u", "101b"], required=True)
    parser.add_argument("--port", type=int)
    parser.add_argument("--device")
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--address-length", type=int, default=1)
    parser.add_argument("--plan", required=True)
    args = parser.parse_args()
    with open(args.plan, encoding="utf-8") as f:
        plan = json.load(f)
    if args.link == "104":
        centre = Centre104(args.port)
    else:
        centre = Centre101(Line(args.device, args.address, args.address_length), args.link == "101b")
        deadline = now() + 60
        while not centre.up or (centre.balanced and not centre.reset_by_station):
            if now() > deadline:
                raise SystemExit("the link did not come up")
            centre.serve(0.05)
    out("READY %.6f" % now())
    run_plan(centre, plan)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
