#!/usr/bin/env python3
"""A scripted IEC 60870-5-104 outstation (controlled station) for the tests of the gateway's 104
controlling station, written from the standard's APDU and ASDU formats (IEC 60870-5-104 clause 5,
IEC 60870-5-101 clause 7: cause of transmission of two octets, common address of two, object
address of three) and sharing nothing with the gateway's code.

  iec104_outstation.py --port PORT [--common CA] [--refuse N] [--no-gi-end] [--end-of-init]
                       [--reset-confirmation] [--no-actterm] [--unknown-ioa IOA] [--board]

It listens on 127.0.0.1:PORT for the gateway, answers STARTDT act and TESTFR act, acknowledges
I-frames after 8 of them (and before t2), and answers:
  C_IC_NA_1 act   the confirmation (cause 7), the station's values (cause 20), the termination
                  (cause 10); the first N interrogations (--refuse) are refused with the negative
                  confirmation (cause 7 with P/N), and with --no-gi-end none is ever terminated.
  C_CI_NA_1 act   confirmation, the counter (cause 37), termination.
  C_CS_NA_1 act   confirmation with the received time.
  C_RP_NA_1 act   confirmation.
  C_SC_NA_1, C_DC_NA_1, C_RC_NA_1, C_SE_NA_1, C_SE_NB_1, C_SE_NC_1 act
                  the confirmation (cause 7), and for an execute (S/E clear) the termination
                  (cause 10) unless --no-actterm; a command at the object address --unknown-ioa
                  is refused with cause 47 (unknown object address) and P/N.
With --board it is an I/O board of the unit: an interrogation of group 15 or 16 (QOI 35, 36) is
confirmed and answered with one sequence of parameters (P_ME_NA_1, cause = QOI) at IOA 100-102,
values 0x1234 0x0001 0xFFFF, then terminated; single commands and set-points (its setup) are
confirmed and terminated, parameter writes (P_ME_NA_1, cause 6) confirmed.
After the first interrogation's values it sends spontaneous values once (cause 3): the counter
and two values with CP56Time2a tags; with --reset-confirmation then a reset process confirmation
(C_RP_NA_1, cause 7, QRP 1) as if the station had asked for a restart. It prints "ASDU <hex>" for every ASDU it receives, "U <hex>"
for every U-frame, "RX <hex>" / "TX <hex>" for every APDU, "GI <t>" with the time (in seconds of
its monotonic clock) of every interrogation it takes, "READY" when it listens and "CONNECTED" per
connection; it runs until it is ended.

The station's values (IOA: type, element):
  100 M_SP_NA_1 SIQ 1 (on)         101 M_DP_NA_1 DIQ 2 (on)       102 M_DP_NA_1 DIQ 0x81 (off, IV)
  200 M_ME_NA_1 NVA 0x4000 (0.5)   201 M_ME_NB_1 SVA -1234         202 M_ME_NC_1 12.5
  203 M_ST_NA_1 VTI 0xC5 (-59, transient)
  300 M_IT_NA_1 123456 status 0x03 (cause 37 and 3)
spontaneous: 110 M_SP_TB_1 on at 2024-03-05 06:07:08.009 local time; 210 M_ME_TF_1 -7.25 at the
same time; 300 M_IT_NA_1 123457.
"""
import argparse
import select
import socket
import struct
import sys
import time

STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
STOPDT_ACT, STOPDT_CON = 0x13, 0x23
TESTFR_ACT, TESTFR_CON = 0x43, 0x83
MOD = 32768
# Single, double and regulating-step commands, and the three set-points without time tag.
COMMANDS = (45, 46, 47, 48, 49, 50)


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def hexs(data):
    return " ".join("%02X" % b for b in data)


def cp56(ms, minute, hour, day, month, year, iv=False, su=False):
    return struct.pack("<H", ms) + bytes([minute | (0x80 if iv else 0), hour | (0x80 if su else 0), day, month, year])


class App:
    """The outstation's application: its values and its answers, with the ASDU layout's lengths
    (cause of transmission with originator, common address, information object address)."""

    def __init__(self, args, cot_length=2, ca_length=2, ioa_length=3):
        self.args = args
        self.common = args.common
        self.cot_length = cot_length
        self.ca_length = ca_length
        self.ioa_length = ioa_length
        self.spontaneous_sent = False

    def asdu(self, type_id, cot, objects):
        """objects: list of (address, element octets)."""
        head = bytes([type_id, len(objects), cot & 0xFF]) + (b"\0" if self.cot_length == 2 else b"")
        head += struct.pack("<I", self.common)[:self.ca_length]
        return head + b"".join(struct.pack("<I", a)[:self.ioa_length] + e for a, e in objects)

    def values(self):
        return [
            self.asdu(1, 20, [(100, bytes([0x01]))]),
            self.asdu(3, 20, [(101, bytes([0x02])), (102, bytes([0x81]))]),
            self.asdu(9, 20, [(200, struct.pack("<h", 0x4000) + bytes([0]))]),
            self.asdu(11, 20, [(201, struct.pack("<h", -1234) + bytes([0]))]),
            self.asdu(13, 20, [(202, struct.pack("<f", 12.5) + bytes([0]))]),
            self.asdu(5, 20, [(203, bytes([0xC5, 0]))]),
        ]

    def spontaneous(self):
        tag = cp56(8 * 1000 + 9, 7, 6, 5, 3, 24)
        return [
            self.asdu(15, 3, [(300, struct.pack("<i", 123457) + bytes([0x04]))]),
            self.asdu(30, 3, [(110, bytes([0x01]) + tag)]),
            self.asdu(36, 3, [(210, struct.pack("<f", -7.25) + bytes([0]) + tag)]),
        ]

    def started(self):
        """What the outstation sends once it may: its end of initialisation with --end-of-init."""
        return [self.asdu(70, 4, [(0, bytes([0]))])] if self.args.end_of_init else []

    def respond(self, data):
        """The ASDUs that answer a received one, in order."""
        type_id, cot = data[0], data[2]
        if cot & 0x3F != 6:
            return []
        reply = bytearray(data)
        reply[2] = 7
        answers = []
        board = getattr(self.args, "board", False)
        if board and type_id == 100 and data[-1] in (35, 36):
            # The board's setup read back: one sequence of parameters, then the termination.
            answers.append(bytes(reply))
            values = b"".join(struct.pack("<H", v) + b"\0" for v in (0x1234, 0x0001, 0xFFFF))
            head = bytes([110, 0x80 | 3, data[-1]]) + (b"\0" if self.cot_length == 2 else b"")
            head += struct.pack("<I", self.common)[:self.ca_length]
            answers.append(head + struct.pack("<I", 100)[:self.ioa_length] + values)
            end = bytearray(data)
            end[2] = 10
            answers.append(bytes(end))
        elif board and type_id in (45, 48, 110):
            # Setup commands and parameter writes are confirmed (commands also terminated).
            answers.append(bytes(reply))
            if type_id != 110:
                end = bytearray(data)
                end[2] = 10
                answers.append(bytes(end))
        elif type_id == 100:
            out("GI %.3f" % time.monotonic())
            self.args.refuse -= 1
            if self.args.refuse >= 0:
                reply[2] = 7 | 0x40
                return [bytes(reply)]
            answers.append(bytes(reply))
            answers += self.values()
            if not self.args.no_gi_end:
                end = bytearray(data)
                end[2] = 10
                answers.append(bytes(end))
            if not self.spontaneous_sent:
                self.spontaneous_sent = True
                answers += self.spontaneous()
                if self.args.reset_confirmation:
                    # As if the station had asked for a restart (QRP 1): its confirmation.
                    answers.append(self.asdu(105, 7, [(0, bytes([1]))]))
        elif type_id == 101:
            answers.append(bytes(reply))
            answers.append(self.asdu(15, 37, [(300, struct.pack("<i", 123456) + bytes([0x03]))]))
            end = bytearray(data)
            end[2] = 10
            answers.append(bytes(end))
        elif type_id in (103, 105, 104, 107):
            answers.append(bytes(reply))
        elif type_id in COMMANDS:
            start = 2 + self.cot_length + self.ca_length
            address = int.from_bytes(data[start:start + self.ioa_length], "little")
            if address == self.args.unknown_ioa:
                reply[2] = 47 | 0x40
                return [bytes(reply)]
            answers.append(bytes(reply))
            # The S/E bit: of the command octet, or of the set-point's qualifier (the last octet).
            if not data[-1] & 0x80 and not self.args.no_actterm:
                end = bytearray(data)
                end[2] = 10
                answers.append(bytes(end))
        else:
            # Anything else: unknown type (cause 44, negative).
            reply[2] = 44 | 0x40
            answers.append(bytes(reply))
        return answers


class Outstation:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.vs = 0
        self.vr = 0
        self.unacked_received = 0
        self.last_receive = 0.0
        self.started = False
        self.buffer = b""
        self.app = App(args)

    def send_apdu(self, apdu):
        out("TX " + hexs(apdu))
        self.sock.sendall(apdu)

    def send_u(self, code):
        self.send_apdu(bytes([0x68, 4, code, 0, 0, 0]))

    def send_s(self):
        self.send_apdu(bytes([0x68, 4, 0x01, 0x00]) + struct.pack("<H", self.vr << 1))
        self.unacked_received = 0

    def send_i(self, data):
        apdu = bytes([0x68, len(data) + 4]) + struct.pack("<HH", self.vs << 1, self.vr << 1) + data
        self.vs = (self.vs + 1) % MOD
        self.unacked_received = 0
        self.send_apdu(apdu)

    def answer(self, data):
        for asdu in self.app.respond(data):
            self.send_i(asdu)

    def frame(self, apdu):
        out("RX " + hexs(apdu))
        control = apdu[2]
        if control & 0x01 == 0:
            ns = struct.unpack("<H", apdu[2:4])[0] >> 1
            if ns != self.vr:
                out("ERROR sequence %d expected %d" % (ns, self.vr))
            self.vr = (ns + 1) % MOD
            self.unacked_received += 1
            self.last_receive = time.monotonic()
            data = apdu[6:]
            out("ASDU " + hexs(data))
            if self.started:
                self.answer(data)
            if self.unacked_received >= 8:
                self.send_s()
        elif control & 0x03 == 0x01:
            pass
        else:
            out("U %02X" % control)
            if control == STARTDT_ACT:
                self.started = True
                self.send_u(STARTDT_CON)
                for asdu in self.app.started():
                    self.send_i(asdu)
            elif control == STOPDT_ACT:
                self.started = False
                self.send_u(STOPDT_CON)
            elif control == TESTFR_ACT:
                self.send_u(TESTFR_CON)

    def run(self):
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if ready:
                chunk = self.sock.recv(4096)
                if not chunk:
                    out("CLOSED")
                    return
                self.buffer += chunk
                while len(self.buffer) >= 2:
                    if self.buffer[0] != 0x68:
                        out("ERROR start octet %02X" % self.buffer[0])
                        return
                    length = self.buffer[1] + 2
                    if len(self.buffer) < length:
                        break
                    apdu, self.buffer = self.buffer[:length], self.buffer[length:]
                    self.frame(apdu)
            if self.unacked_received and time.monotonic() - self.last_receive > 1.0:
                self.send_s()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--common", type=int, default=1)
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--no-gi-end", action="store_true")
    parser.add_argument("--end-of-init", action="store_true")
    parser.add_argument("--reset-confirmation", action="store_true")
    parser.add_argument("--no-actterm", action="store_true")
    parser.add_argument("--unknown-ioa", type=int, default=-1)
    parser.add_argument("--board", action="store_true")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(1)
    out("READY")
    while True:
        sock, _ = server.accept()
        out("CONNECTED")
        try:
            Outstation(sock, args).run()
        except (ConnectionError, OSError) as e:
            out("CLOSED " + str(e))
        finally:
            sock.close()


if __name__ == "__main__":
    main()
