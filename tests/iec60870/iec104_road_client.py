#!/usr/bin/env python3
"""The control centre's side of examples/iec104-road: a scripted IEC 60870-5-104 controlling
station written from the standard's APDU and ASDU formats (IEC 60870-5-104 clause 5,
IEC 60870-5-101 clause 7; common address of 2 octets, object addresses of 3), sharing nothing
with the gateway's code, and a pymodbus client that changes the field device directly.

    iec104_road_client.py <104 port> <field device port> <level IOA> <pump IOA> <unknown IOA> <QRP>...

Connects (retrying while the gateway starts), sends STARTDT act and waits for the end of
initialisation; sends a general interrogation and collects its answers until the termination;
sets the field device's level register and waits for the spontaneous value; switches the pump
on with C_SC_NA_1 and reads the coil on the field device; sends a command to an unknown address;
then a reset process command for each QRP given. Every I-frame is checked for its sequence
number and acknowledged. Prints one JSON object.
"""
import json
import socket
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient

STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
TESTFR_ACT, TESTFR_CON = 0x43, 0x83
# Octets of an information element (value and quality together) per type; time tags follow.
ELEMENT = {1: 1, 3: 1, 5: 2, 7: 5, 9: 3, 11: 3, 13: 5, 15: 5, 30: 8, 31: 8, 36: 12, 37: 12,
           45: 1, 46: 1, 100: 1, 101: 1, 103: 7, 105: 1, 70: 1}


class Station:
    def __init__(self, port):
        end = time.time() + 60
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.received = 0
        self.sent = 0
        self.log = []
        self.sock.sendall(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))
        while self.frame(time.time() + 30) != "STARTDT_CON":
            pass

    def recv(self, n, deadline):
        data = b""
        while len(data) < n:
            self.sock.settimeout(max(0.05, deadline - time.time()))
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("connection closed")
            data += chunk
        return data

    def frame(self, deadline):
        """One APDU: the ASDU of an I-frame as bytes, or the name of a U-frame, or None."""
        head = self.recv(2, deadline)
        if head[0] != 0x68 or head[1] < 4:
            raise RuntimeError("bad APDU start %s" % head.hex())
        body = self.recv(head[1], deadline)
        control = body[0]
        if control & 0x01 == 0:
            ns = struct.unpack("<H", body[0:2])[0] >> 1
            if ns != self.received % 32768:
                raise RuntimeError("send sequence %d, expected %d" % (ns, self.received))
            self.received += 1
            self.sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", (self.received % 32768) << 1))
            self.log.append(body[4:].hex())
            return body[4:]
        if control & 0x03 == 0x03:
            if control == TESTFR_ACT:
                self.sock.sendall(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))
            return {STARTDT_CON: "STARTDT_CON"}.get(control)
        return None

    def asdu(self, deadline):
        while time.time() < deadline:
            try:
                item = self.frame(deadline)
            except socket.timeout:
                return None
            if isinstance(item, bytes):
                return item
        return None

    def send(self, asdu):
        control = struct.pack("<HH", (self.sent % 32768) << 1, (self.received % 32768) << 1)
        self.sent += 1
        self.sock.sendall(bytes([0x68, 4 + len(asdu)]) + control + asdu)


def command(type_id, cot, ioa, element):
    return bytes([type_id, 1, cot, 0]) + struct.pack("<H", 1) + struct.pack("<I", ioa)[:3] + element


def objects(asdu):
    """(type, cause, [(ioa, value)]) of a received ASDU."""
    type_id, vsq, cot = asdu[0], asdu[1], asdu[2] & 0x3F
    count, sequence = vsq & 0x7F, vsq & 0x80
    size = ELEMENT.get(type_id)
    result = []
    if size is None:
        return type_id, asdu[2], result
    at = 6
    base = None
    for i in range(count):
        if not sequence or i == 0:
            base = struct.unpack("<I", asdu[at:at + 3] + b"\0")[0]
            at += 3
        element = asdu[at:at + size]
        at += size
        if type_id in (13, 36):
            value = struct.unpack("<f", element[0:4])[0]
        elif type_id in (11,):
            value = struct.unpack("<h", element[0:2])[0]
        elif type_id in (15, 37):
            value = struct.unpack("<i", element[0:4])[0]
        else:
            value = element[0]
        result.append((base + i if sequence else base, value))
    return type_id, asdu[2], result


def main():
    port, field_port = int(sys.argv[1]), int(sys.argv[2])
    level_ioa, pump_ioa, unknown_ioa = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    resets = [int(q) for q in sys.argv[6:]]
    result = {}
    station = Station(port)
    try:
        # The end of initialisation.
        end = time.time() + 60
        while time.time() < end:
            asdu = station.asdu(end)
            if asdu is not None and asdu[0] == 70:
                result["init"] = {"cot": asdu[2], "coi": asdu[9]}
                break

        # The general interrogation.
        station.send(command(100, 6, 0, bytes([20])))
        gi = {"con": None, "term": None, "values": []}
        end = time.time() + 30
        while time.time() < end:
            asdu = station.asdu(end)
            if asdu is None:
                break
            type_id, cot, items = objects(asdu)
            if type_id == 100:
                gi["con" if cot & 0x3F == 7 else "term" if cot & 0x3F == 10 else "other"] = cot
                if cot & 0x3F == 10:
                    break
            elif cot & 0x3F in (20, 37):
                gi["values"] += [[type_id, cot, ioa, value] for ioa, value in items]
        result["gi"] = gi

        # The field device changes; the value comes spontaneously.
        field = ModbusTcpClient("127.0.0.1", port=field_port, timeout=5, retries=0)
        field.connect()
        field.write_register(0, 32767, slave=1)
        changed = time.time()
        end = changed + 20
        result["spontaneous"] = None
        while time.time() < end and result["spontaneous"] is None:
            asdu = station.asdu(end)
            if asdu is None:
                break
            type_id, cot, items = objects(asdu)
            for ioa, value in items:
                if cot == 3 and ioa == level_ioa and value > 9.0:
                    result["spontaneous"] = [type_id, cot, ioa, value, time.time() - changed]

        # The pump: C_SC_NA_1 execute ON, confirmed and terminated once the field device took it.
        station.send(command(45, 6, pump_ioa, bytes([0x01])))
        causes = []
        end = time.time() + 20
        while time.time() < end:
            asdu = station.asdu(end)
            if asdu is None:
                break
            if asdu[0] == 45:
                causes.append(asdu[2])
                if asdu[2] & 0x3F == 10 or asdu[2] & 0x40:
                    break
        result["command"] = causes
        coils = field.read_coils(0, 1, slave=1)
        result["field_coil"] = None if coils.isError() else int(coils.bits[0])
        field.close()

        # A command for an address the gateway does not serve.
        station.send(command(45, 6, unknown_ioa, bytes([0x01])))
        result["unknown"] = None
        end = time.time() + 10
        while time.time() < end:
            asdu = station.asdu(end)
            if asdu is not None and asdu[0] == 45:
                result["unknown"] = asdu[2]
                break

        # Reset process commands, one by one.
        result["reset"] = []
        for qrp in resets:
            station.send(command(105, 6, 0, bytes([qrp])))
            answer = None
            end = time.time() + 10
            while time.time() < end:
                asdu = station.asdu(end)
                if asdu is not None and asdu[0] == 105:
                    answer = asdu[2]
                    break
            result["reset"].append([qrp, answer])
    except (OSError, RuntimeError) as error:
        result["error"] = str(error)
    result["asdus"] = station.log
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
