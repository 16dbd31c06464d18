#!/usr/bin/env python3
"""A scripted IEC 60870-5-101 outstation on an unbalanced serial line (the secondary station),
for the tests of the gateway's unbalanced 101 controlling station. Written from the standard:
the FT1.2 frames and the secondary's link functions (IEC 60870-5-101 clause 6, IEC 60870-5-2)
through ft12_station.py's line, the application of iec104_outstation.py with the 101 layout
(cause of transmission of one octet, common address of one, object address of two).

  iec101_outstation.py --device PTY [--address A] [--common CA] [--refuse N] [--no-gi-end]
                       [--no-actterm] [--unknown-ioa IOA]

It answers the link's status request and reset, confirms user data (send/confirm) and takes its
ASDU to the application, and offers every answer of the application as class 1 data (ACD set
while any waits); a class 2 poll gets "no data" with ACD as it stands. It prints "ASDU <hex>" for
every new ASDU it takes, "RX <hex>" / "TX <hex>" for every frame, "READY" once the line is open.
"""
import argparse
import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ft12_station import FrameCount, Line, hexs, out  # noqa: E402
from iec104_outstation import App  # noqa: E402


def serve(line, app):
    fcb_in = FrameCount()
    last = None
    pending = collections.deque()
    while True:
        got = line.frame(0.5)
        if got is None:
            continue
        kind, control, address, data, raw = got
        out("RX " + hexs(raw))
        if kind == "single" or not control & 0x40:
            continue
        if address != line.address:
            continue
        function = control & 0x0F
        if not fcb_in.new(control):
            # A repeated request: the last answer again.
            if last is not None:
                out("TX " + hexs(last))
                line.send(last)
            continue
        if kind == "variable":
            if function in (3, 4):
                out("ASDU " + hexs(data))
                pending.extend(app.respond(bytes(data)))
                if function == 3:
                    last = line.fixed(0x00 | (0x20 if pending else 0))
                    out("TX " + hexs(last))
                    line.send(last)
            continue
        if function == 9:
            last = line.fixed(0x0B | (0x20 if pending else 0))
        elif function == 0:
            fcb_in.expected = None
            pending.extend(app.started())
            last = line.fixed(0x00 | (0x20 if pending else 0))
        elif function == 10 and pending:
            asdu = pending.popleft()
            last = line.variable(0x08 | (0x20 if pending else 0), asdu)
        elif function in (10, 11):
            last = line.fixed(0x09 | (0x20 if pending else 0))
        else:
            last = line.fixed(0x0F)
        out("TX " + hexs(last))
        line.send(last)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--common", type=int, default=1)
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--no-gi-end", action="store_true")
    parser.add_argument("--end-of-init", action="store_true")
    parser.add_argument("--reset-confirmation", action="store_true")
    parser.add_argument("--no-actterm", action="store_true")
    parser.add_argument("--unknown-ioa", type=int, default=-1)
    args = parser.parse_args()
    line = Line(args.device, args.address, 1)
    out("READY")
    serve(line, App(args, cot_length=1, ca_length=1, ioa_length=2))


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
