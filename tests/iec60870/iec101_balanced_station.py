#!/usr/bin/env python3
"""A scripted IEC 60870-5-101 station on a balanced serial line, controlled and controlling at
once, for the tests of the gateway's balanced 101 station. Written from the standard: the FT1.2
frames and the balanced link functions (IEC 60870-5-101 clause 6, IEC 60870-5-2; this station
sends with DIR 0) through ft12_station.py's line, and the ASDUs of IEC 60870-5-101 clause 7 with a
cause of transmission of one octet and common and object addresses of two.

  iec101_balanced_station.py --device PTY [--address A] [--address-length N] [--common CA]
                             [--refuse N] [--timeout S] [--idle S] [--outage O:D ...]

It starts its link (status request, reset of the remote link), answers the gateway's link
requests, confirms the gateway's user data and sends its own ASDUs one at a time with
send/confirm. Its application:
  C_IC_NA_1 act   the first N (--refuse) are refused (cause 7 with P/N), then: the confirmation,
                  the values below (cause 20) and the termination. After the first one it sends
                  M_IT_NA_1 spontaneously, its own station interrogation of the gateway (sent
                  again 2 s after a refusal), then a spontaneous clock message (2024-03-05 10:15
                  local) and M_SP_TA_1 with a three-octet time tag (minute 20, 20.356 s).
  C_CS_NA_1 act   the confirmation with the received time.
  C_TS_NA_1 act   the confirmation.
Values (IOA: type, element):
  100 M_SP_NA_1 SIQ 1 (on)           101 M_DP_TB_1 DIQ 2 (on) at 2024-03-05 06:07:08.009
  200 M_ME_NA_1 NVA 0x4000 (0.5)     201 M_ME_NB_1 SVA -1234           300 M_IT_NA_1 123456
Its link requests wait --timeout seconds (default 1) for their answer, three tries; with --idle
it tests a link that was quiet that long with TEST_LINK. Each --outage O:D cuts the line for D
seconds (what either side sends is lost), O seconds after the gateway's first clock
synchronisation that comes more than 5 s after the link was up (the first) or after the line
came back: the outages in turn, then "DONE <t>" 12 s after the last one.
It prints "RX <hex>" / "TX <hex>" for every frame, "ASDU <hex>" for every new ASDU of the gateway, "GI <t>"
(monotonic seconds) for each interrogation the gateway sends, "SYNC <t>" for each new clock
synchronisation (C_CS_NA_1, activation), "PEER <cause> <hex>" for every answer to its own
interrogation, "PEER-END" at that one's termination, "ASKED <t>" for each link request that went
onto the line, "ANSWERED <t>" for its answer, "UNASKED <t> <hex>" for an answer of the gateway
while no request of its waits, "CUT <t>" and "BACK <t>" around each outage, "READY" once the line
is open and "UP" once its link is started; it runs until it is ended.
"""
import argparse
import collections
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ft12_station import FrameCount, Line, hexs, out  # noqa: E402

PRM, FCB, FCV = 0x40, 0x20, 0x10
RESET_LINK, TEST_LINK, USER_DATA, REQUEST_STATUS = 0, 2, 3, 9
ACK, STATUS = 0x00, 0x0B


def cp56(ms, minute, hour, day, month, year):
    return struct.pack("<H", ms) + bytes([minute, hour, day, month, year])


class App:
    def __init__(self, common, refuse):
        self.common = common
        self.refuse = refuse
        self.answered = False
        self.ask_again = None  # when its refused interrogation goes out again

    def due(self):
        """ASDUs whose time has come."""
        if self.ask_again is not None and time.monotonic() >= self.ask_again:
            self.ask_again = None
            return [self.asdu(100, 6, [(0, bytes([20]))])]
        return []

    def asdu(self, type_id, cot, objects):
        head = bytes([type_id, len(objects), cot]) + struct.pack("<H", self.common)
        return head + b"".join(struct.pack("<H", a) + e for a, e in objects)

    def values(self):
        return [
            self.asdu(1, 20, [(100, bytes([0x01]))]),
            self.asdu(31, 20, [(101, bytes([0x02]) + cp56(8009, 7, 6, 5, 3, 24))]),
            self.asdu(9, 20, [(200, struct.pack("<h", 0x4000) + bytes([0]))]),
            self.asdu(11, 20, [(201, struct.pack("<h", -1234) + bytes([0]))]),
        ]

    def after_first_interrogation(self):
        return [
            self.asdu(15, 3, [(300, struct.pack("<i", 123456) + bytes([0x00]))]),
            self.asdu(100, 6, [(0, bytes([20]))]),
            self.asdu(103, 3, [(0, cp56(0, 15, 10, 5, 3, 24))]),
            self.asdu(2, 3, [(110, bytes([0x01]) + struct.pack("<H", 20356) + bytes([20]))]),
        ]

    def respond(self, data):
        type_id, cot = data[0], data[2]
        if type_id == 100 and cot != 6:
            # The gateway's answer to this station's interrogation.
            out("PEER %d %s" % (cot, hexs(data)))
            if cot == 10:
                out("PEER-END")
            if cot == 7 | 0x40:
                self.ask_again = time.monotonic() + 2.0
            return []
        if type_id == 1 and cot == 20:
            out("PEER %d %s" % (cot, hexs(data)))
            return []
        if cot != 6:
            return []
        reply = bytearray(data)
        reply[2] = 7
        if type_id == 100:
            out("GI %.3f" % time.monotonic())
            if self.refuse > 0:
                self.refuse -= 1
                reply[2] = 7 | 0x40
                return [bytes(reply)]
            answers = [bytes(reply)] + self.values()
            end = bytearray(data)
            end[2] = 10
            answers.append(bytes(end))
            if not self.answered:
                self.answered = True
                answers += self.after_first_interrogation()
            return answers
        if type_id in (103, 104):
            return [bytes(reply)]
        reply[2] = 44 | 0x40
        return [bytes(reply)]


def run(line, app, timeout=1.0, idle=0.0, outages=()):
    fcb_in = FrameCount()
    fcb_out = 1
    state = "status"  # status, reset, up
    waiting = None  # [frame, deadline, tries]
    queue = collections.deque()
    outages = collections.deque(outages)
    cut_at = None  # when the next outage begins
    cut_until = None  # the line is cut until then
    settled_from = None  # the outage after the next clock synchronisation after this
    done_at = None
    last_frame = time.monotonic()

    def now():
        return time.monotonic()

    def send(frame):
        if cut_until is not None:
            return  # lost on the cut line
        out("TX " + hexs(frame))
        line.send(frame)
        if frame[0] == 0x10 and frame[1] & PRM:
            out("ASKED %.6f" % now())

    def request(frame):
        nonlocal waiting
        send(frame)
        waiting = [frame, now() + timeout, 1]

    request(line.fixed(PRM | REQUEST_STATUS))
    while True:
        if cut_at is not None and now() >= cut_at:
            cut_at, cut_until = None, now() + outages.popleft()[1]
            out("CUT %.6f" % now())
        if cut_until is not None and now() >= cut_until:
            # What the gateway sent into the cut line is lost with it.
            while line.frame(0) is not None:
                pass
            cut_until = None
            settled_from = now() + 5
            out("BACK %.6f" % now())
            if not outages:
                done_at = now() + 12
        if done_at is not None and now() >= done_at:
            done_at = None
            out("DONE %.6f" % now())
        queue.extend(app.due())
        if state == "up" and waiting is None and queue:
            control = PRM | FCV | USER_DATA | (FCB if fcb_out else 0)
            fcb_out ^= 1
            request(line.variable(control, queue[0]))
        if state == "up" and waiting is None and idle and now() - last_frame > idle:
            control = PRM | FCV | TEST_LINK | (FCB if fcb_out else 0)
            fcb_out ^= 1
            last_frame = now()
            request(line.fixed(control))
        if waiting and now() > waiting[1]:
            if waiting[2] >= 3:
                state, waiting = "status", None
                request(line.fixed(PRM | REQUEST_STATUS))
            else:
                send(waiting[0])
                waiting[1] = now() + timeout
                waiting[2] += 1
        got = line.frame(0.02)
        if got is None:
            continue
        if cut_until is not None:
            continue  # lost on the cut line
        last_frame = now()
        kind, control, address, data, raw = got
        out("RX " + hexs(raw))
        if kind != "single" and address != line.address:
            continue
        if kind == "single":
            control = ACK
        function = control & 0x0F
        if control & PRM:
            # The gateway's request.
            if kind == "variable":
                if function == USER_DATA:
                    if fcb_in.new(control):
                        out("ASDU " + hexs(data))
                        if len(data) > 2 and data[0] == 103 and data[2] & 0x3F == 6:
                            out("SYNC %.6f" % now())
                            if outages and cut_at is None and cut_until is None and \
                                    (settled_from is None or now() >= settled_from) and state == "up":
                                cut_at = now() + outages[0][0]
                        queue.extend(app.respond(bytes(data)))
                    send(line.fixed(ACK))
                else:
                    send(line.fixed(0x0F))
                continue
            if function == REQUEST_STATUS:
                send(line.fixed(STATUS))
            elif function == RESET_LINK:
                fcb_in.expected = None
                send(line.fixed(ACK))
            elif function == TEST_LINK:
                fcb_in.new(control)
                send(line.fixed(ACK))
            else:
                send(line.fixed(0x0F))
            continue
        # The gateway's response to this station's request.
        if waiting is None:
            out("UNASKED %.6f %s" % (now(), hexs(raw)))
            continue
        asked = waiting[0]
        if asked[0] == 0x10:
            out("ANSWERED %.6f" % now())
        waiting = None
        if state == "status" and function == 11:
            state = "reset"
            request(line.fixed(PRM | RESET_LINK))
        elif state == "reset" and function == 0:
            state = "up"
            fcb_out = 1
            if settled_from is None:
                settled_from = now() + 5
            out("UP")
        elif state in ("status", "reset"):
            # An answer to another request: the start-up begins again.
            state = "status"
            request(line.fixed(PRM | REQUEST_STATUS))
        elif state == "up" and asked[0] == 0x68 and function == 0:
            queue.popleft()
        elif state == "up" and asked[0] == 0x68 and function == 1:
            fcb_out ^= 1  # NACK: the same frame again


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--address-length", type=int, default=1)
    parser.add_argument("--common", type=int, default=1)
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=1.0)
    parser.add_argument("--idle", type=float, default=0.0)
    parser.add_argument("--outage", action="append", default=[])
    args = parser.parse_args()
    outages = [tuple(float(x) for x in o.split(":")) for o in args.outage]
    line = Line(args.device, args.address, args.address_length)
    out("READY")
    run(line, App(args.common, args.refuse), args.timeout, args.idle, outages)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
