#!/usr/bin/env python3
"""The scripted balanced IEC 60870-5-101 station of iec101_balanced_station.py, here for the
commands both ways. Written from the standard (IEC 60870-5-101 clause 7: the command and
set-point ASDUs, their confirmations and terminations), with the same line and link.

  iec101_balanced_commands.py --device PTY [--address A] [--address-length N] [--common CA]

Besides the station's interrogation answers it:
  - confirms the gateway's commands (C_SC_NA_1, C_DC_NA_1, C_RC_NA_1; cause 7, or 9 for a
    deactivation) and terminates the executions (cause 10); prints "CMD <hex>" for each;
  - confirms and terminates the gateway's set-points (C_SE_NA_1, C_SE_NB_1, C_SE_NC_1) and prints
    "SETPOINT <type> <ioa> <value>" (the NVA or SVA as a signed number, the float as it is);
  - once the gateway has ended its initialisation (M_EI_NA_1) sends its own commands to the
    gateway's objects: C_SC_NA_1 ON to IOA 600, then C_SE_NA_1 0.5 (NVA 0x4000) to IOA 700, and
    prints "OWN <cause> <hex>" for every answer the gateway gives to them;
  - prints "EVENT <hex>" for every spontaneous monitor ASDU of the gateway (cause 3).
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ft12_station import Line, hexs, out  # noqa: E402
from iec101_balanced_station import App, run  # noqa: E402

COMMANDS = (45, 46, 47)
SET_POINTS = (48, 49, 50)


class CommandApp(App):
    def own_commands(self):
        return [
            self.asdu(45, 6, [(600, bytes([0x01]))]),
            self.asdu(48, 6, [(700, struct.pack("<h", 0x4000) + bytes([0x00]))]),
        ]

    def respond(self, data):
        type_id, cot = data[0], data[2]
        if type_id == 70:
            return self.own_commands()
        if cot == 3 and type_id < 45:
            out("EVENT " + hexs(data))
            return []
        if type_id in COMMANDS + SET_POINTS and cot not in (6, 8):
            out("OWN %d %s" % (cot & 0x3F, hexs(data)))
            return []
        if type_id in COMMANDS + SET_POINTS:
            if type_id in COMMANDS:
                out("CMD " + hexs(data))
            else:
                element = data[7:]
                if type_id == 50:
                    value = "%g" % struct.unpack("<f", element[:4])[0]
                else:
                    value = "%d" % struct.unpack("<h", element[:2])[0]
                out("SETPOINT %d %d %s" % (type_id, struct.unpack("<H", data[5:7])[0], value))
            reply = bytearray(data)
            reply[2] = 7 if cot == 6 else 9
            answers = [bytes(reply)]
            select = data[-1] & 0x80
            if cot == 6 and not select:
                end = bytearray(data)
                end[2] = 10
                answers.append(bytes(end))
            return answers
        return super().respond(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--address-length", type=int, default=1)
    parser.add_argument("--common", type=int, default=1)
    args = parser.parse_args()
    line = Line(args.device, args.address, args.address_length)
    out("READY")
    run(line, CommandApp(args.common, 0))


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
