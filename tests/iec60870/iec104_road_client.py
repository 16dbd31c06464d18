#!/usr/bin/env python3
"""The control centre's side of examples/iec104-road: a scripted IEC 60870-5-104 controlling
station written from the standard's APDU and ASDU formats (IEC 60870-5-104 clause 5,
IEC 60870-5-101 clause 7; common address of 2 octets, object addresses of 3), sharing nothing
with the gateway's code, and a pymodbus client that changes the field device directly.

    iec104_road_client.py <104 port> <field device port> <level IOA> <pump IOA> <unknown IOA> <QRP>...
    iec104_road_client.py setpoints <104 port> <field device port> <level IOA>
    iec104_road_client.py early <104 port> <pump IOA> <set-point IOA>
    iec104_road_client.py watch <104 port> <IOA> <seconds>

Connects (retrying while the gateway starts), sends STARTDT act and waits for the end of
initialisation; sends a general interrogation and collects its answers until the termination;
sets the field device's level register and waits for the spontaneous value; switches the pump
on with C_SC_NA_1 and reads the coil on the field device; sends a command to an unknown address;
then a reset process command for each QRP given.

The second form sends the set-points of the example (C_SE_NA_1 0.5 to 500, C_SE_NB_1 1500 to 501
with select, C_SE_NC_1 12.5 to 502, C_SE_TC_1 3.25 with the current time to 503 with select),
collects each one's confirmations and reads the field device's holding registers 1 to 6; then a
clock synchronisation C_CS_NA_1 with the current time (UTC) and its confirmation; then the
cyclic values of the level for five seconds (type, cause and time tag of each).

The third form sends, at once after STARTDT (before the gateway has initialised), a C_SE_NC_1
set-point and the pump command C_SC_NA_1, and collects each one's answers until a negative one
or the termination.

The fourth form waits for the end of initialisation, interrogates and then watches the
information object for the seconds given: type, cause and value of each of its elements, from
the interrogation and after it.

Every I-frame is checked for its sequence number and acknowledged. Prints one JSON object.
"""
import datetime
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
           45: 1, 46: 1, 48: 3, 49: 3, 50: 5, 63: 12, 100: 1, 101: 1, 103: 7, 105: 1, 70: 1}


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

    def during(self, seconds):
        """(type, cause, [(ioa, value)]) and the octets of each ASDU received within the seconds."""
        end = time.time() + seconds
        while time.time() < end:
            asdu = self.asdu(end)
            if asdu is None:
                return
            yield objects(asdu), asdu

    def first(self, type_id, seconds):
        """The first ASDU of a type within the seconds given, or None."""
        end = time.time() + seconds
        while time.time() < end:
            asdu = self.asdu(end)
            if asdu is not None and asdu[0] == type_id:
                return asdu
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


def cp56(utc):
    """CP56Time2a of a UTC datetime (the station's zone is UTC)."""
    ms = utc.second * 1000 + utc.microsecond // 1000
    return struct.pack("<H", ms) + bytes([utc.minute, utc.hour, utc.day | (utc.isoweekday() << 5), utc.month,
                                          utc.year % 100])


def from_cp56(octets):
    """Seconds since the epoch of a CP56Time2a read as UTC."""
    ms = struct.unpack("<H", octets[0:2])[0]
    t = datetime.datetime(2000 + (octets[6] & 0x7F), octets[5] & 0x0F, octets[4] & 0x1F, octets[3] & 0x1F,
                          octets[2] & 0x3F, tzinfo=datetime.timezone.utc)
    return t.timestamp() + ms / 1000.0


def confirmations(station, type_id, select, seconds=20):
    """The causes of the station's answers to a set-point of a type, until the termination (or the
    selection's confirmation) or a negative one."""
    causes = []
    end = time.time() + seconds
    while time.time() < end:
        asdu = station.asdu(end)
        if asdu is None:
            break
        if asdu[0] != type_id:
            continue
        causes.append(asdu[2])
        if asdu[2] & 0x40 or asdu[2] & 0x3F == 10 or (select and asdu[2] & 0x3F == 7):
            break
    return causes


def setpoints(port, field_port, level_ioa):
    result = {}
    station = Station(port)
    try:
        station.first(70, 60)
        result["setpoints"] = []
        plans = [(48, 500, struct.pack("<h", 16384), False),
                 (49, 501, struct.pack("<h", 1500), True),
                 (50, 502, struct.pack("<f", 12.5), False),
                 (63, 503, struct.pack("<f", 3.25), True)]
        for type_id, ioa, value, select in plans:
            causes = []
            if select:
                element = value + bytes([0x80]) + (cp56(datetime.datetime.now(datetime.timezone.utc))
                                                   if type_id == 63 else b"")
                station.send(command(type_id, 6, ioa, element))
                causes.append(confirmations(station, type_id, True))
            element = value + bytes([0x00]) + (cp56(datetime.datetime.now(datetime.timezone.utc))
                                               if type_id == 63 else b"")
            station.send(command(type_id, 6, ioa, element))
            causes.append(confirmations(station, type_id, False))
            result["setpoints"].append([type_id, ioa, causes])
        field = ModbusTcpClient("127.0.0.1", port=field_port, timeout=5, retries=0)
        field.connect()
        registers = None
        end = time.time() + 20
        while time.time() < end:
            r = field.read_holding_registers(1, 6, slave=1)
            registers = None if r.isError() else list(r.registers)
            if registers is not None and registers[4] != 0:
                break
            time.sleep(0.2)
        field.close()
        result["registers"] = registers
        if registers is not None:
            result["floats"] = list(struct.unpack(">ff", struct.pack(">4H", *registers[2:6])))

        # The clock: the current time, confirmed with cause 7.
        now = datetime.datetime.now(datetime.timezone.utc)
        result["clock_sent"] = now.timestamp()
        station.send(command(103, 6, 0, cp56(now)))
        asdu = station.first(103, 20)
        result["clock"] = None if asdu is None else asdu[2]

        # The level's cyclic values for five seconds: type, cause, value and time tag of each.
        result["cyclic"] = []
        for (type_id, cot, items), asdu in station.during(5):
            if cot & 0x3F == 1 and items and items[0][0] == level_ioa:
                result["cyclic"].append([type_id, cot, items[0][1], from_cp56(asdu[-7:])])
    except (OSError, RuntimeError) as error:
        result["error"] = str(error)
    result["asdus"] = station.log
    print(json.dumps(result), flush=True)
    return 0


def early(port, pump_ioa, setpoint_ioa):
    result = {}
    station = Station(port)
    try:
        started = time.time()
        station.send(command(50, 6, setpoint_ioa, struct.pack("<f", 12.5) + bytes([0x00])))
        station.send(command(45, 6, pump_ioa, bytes([0x01])))
        result["setpoint"] = confirmations(station, 50, False, 30)
        result["command"] = confirmations(station, 45, False, 30)
        result["command_seconds"] = time.time() - started
    except (OSError, RuntimeError) as error:
        result["error"] = str(error)
    result["asdus"] = station.log
    print(json.dumps(result), flush=True)
    return 0


def watch(port, ioa, seconds):
    result = {"gi": [], "after": []}
    station = Station(port)
    try:
        station.first(70, 60)
        station.send(command(100, 6, 0, bytes([20])))
        for (type_id, cot, items), _ in station.during(30):
            if type_id == 100 and cot & 0x3F == 10:
                break
            result["gi"] += [[type_id, cot, value] for item, value in items if item == ioa]
        for (type_id, cot, items), _ in station.during(seconds):
            result["after"] += [[type_id, cot, value] for item, value in items if item == ioa]
    except (OSError, RuntimeError) as error:
        result["error"] = str(error)
    print(json.dumps(result), flush=True)
    return 0


def main():
    if sys.argv[1] == "watch":
        return watch(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    if sys.argv[1] == "setpoints":
        return setpoints(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    if sys.argv[1] == "early":
        return early(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    port, field_port = int(sys.argv[1]), int(sys.argv[2])
    level_ioa, pump_ioa, unknown_ioa = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    resets = [int(q) for q in sys.argv[6:]]
    result = {}
    station = Station(port)
    try:
        # The end of initialisation.
        asdu = station.first(70, 60)
        if asdu is not None:
            result["init"] = {"cot": asdu[2], "coi": asdu[9]}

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
        asdu = station.first(45, 10)
        result["unknown"] = None if asdu is None else asdu[2]

        # Reset process commands, one by one.
        result["reset"] = []
        for qrp in resets:
            station.send(command(105, 6, 0, bytes([qrp])))
            asdu = station.first(105, 10)
            result["reset"].append([qrp, None if asdu is None else asdu[2]])
    except (OSError, RuntimeError) as error:
        result["error"] = str(error)
    result["asdus"] = station.log
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
