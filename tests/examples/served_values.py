#!/usr/bin/env python3
"""A client of a unit's served objects that reads them until each holds its expected value, valid,
or the time is up. Written from the protocols' standards and sharing nothing with the gateway:

    served_values.py <seconds> <reads as JSON>

Each read is an object {"via": V, "port": P, "at": A, "expect": X, "within": W, "invalid": I}:

  via "modbus"  a Modbus TCP client (pymodbus) of unit "unit" (default 1); A in the register
                notation of the examples' READMEs: 1.. a coil, 10001.. a discrete input, 30001..
                input registers, 40001.. holding registers; "as" (registers only) "float32"
                (default), "uint32" or "int16", two registers high word first.
  via "iec104"  an IEC 60870-5-104 controlling station (common address of 2 octets, object
                addresses of 3): STARTDT, then a general interrogation again and again; A is the
                information object address, its value the last one the station sent (from an
                interrogation or by itself), valid while IV and NT are clear.
  via "iec103"  the tests' scripted IEC 60870-5-103 control system (tests/iec60870/iec103_peer.py
                --role master) on the serial line "device" (a pseudo-terminal of the run): A is
                "FUN/INF" of a message, its value the last DPI the unit sent (valid: 1 or 2). Its
                general commands go to addresses no output has.
  via "log101"  the log of the tests' scripted balanced IEC 60870-5-101 station that run.sh starts
                as the example's peer (its file "device"; cause of one octet, common address and
                object addresses of two): its "ASDU <hex>" lines are what it received; A is the
                information object address, its value the last one the station got.
  via "file"    the exchange file "device" that a unit writes for a daemon (the SMS channel's
                message file): its first line up to the message's time, as a text.
  via "ws"      a websocket client of the web port (ws://127.0.0.1:P/): it asks for the objects
                of device "device" (with the session cookie of a first page) and follows the
                spontaneous events; A is the object's id, valid while its flags hold neither
                Invalid nor NotTopical.

A value matches when it is valid and the one X names (see expected()); with "invalid"
true it matches when the client gets the object invalid instead (an object the example names as
showing a fault). Prints one JSON object {"ok": all matched, "values": {label: [value, valid]}},
the label "<via>:<port>:<at>"; exits 0 when all matched.
"""
import asyncio
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
import urllib.request


def label(read):
    return "%s:%s:%s" % (read["via"], read["port"], read["at"])


def expected(read, value):
    """Whether the value is the one the read expects. "expect" is a number, or one of
    "text:T" (that text), "multiple:S" (a whole positive multiple of S), "power:B" (a whole power
    of B), "between:L:H" (from L to H), "utc-seconds-of-day" (the seconds since midnight UTC of
    the clock now); "within" is the difference allowed (default 1e-6)."""
    within = float(read.get("within", 1e-6))
    expect = str(read["expect"])
    kind, _, argument = expect.partition(":")
    if kind == "text":
        return str(value) == argument
    try:
        number = float(value)
    except (TypeError, ValueError):
        return False
    if kind == "multiple":
        step = float(argument)
        return number > 0 and abs(number - round(number / step) * step) <= within
    if kind == "power":
        base, power = float(argument), 1.0
        while power < number - within:
            power *= base
        return abs(number - power) <= within
    if kind == "between":
        low, high = (float(x) for x in argument.split(":"))
        return low - within <= number <= high + within
    if kind == "utc-seconds-of-day":
        now = time.time() % 86400
        return min(abs(number - now), 86400 - abs(number - now)) <= within
    return abs(number - float(expect)) <= within


def matches(read, value, valid):
    if value is None:
        return False
    if read.get("invalid"):
        return not valid
    return valid and expected(read, value)


# ---- Modbus TCP -------------------------------------------------------------------------------

def modbus_values(port, reads):
    from pymodbus.client import ModbusTcpClient

    client = ModbusTcpClient("127.0.0.1", port=int(port), timeout=2, retries=0)
    found = {}
    if not client.connect():
        return found
    try:
        for read in reads:
            at, unit = int(read["at"]), int(read.get("unit", 1))
            kind = read.get("as", "float32")
            if at < 10001:
                r = client.read_coils(at - 1, 1, slave=unit)
                value = None if r.isError() else int(r.bits[0])
            elif at < 30001:
                r = client.read_discrete_inputs(at - 10001, 1, slave=unit)
                value = None if r.isError() else int(r.bits[0])
            else:
                count = 1 if kind == "int16" else 2
                if at < 40001:
                    r = client.read_input_registers(at - 30001, count, slave=unit)
                else:
                    r = client.read_holding_registers(at - 40001, count, slave=unit)
                if r.isError():
                    value = None
                else:
                    words = struct.pack(">%dH" % count, *r.registers)
                    value = struct.unpack({"float32": ">f", "uint32": ">I", "int16": ">h"}[kind], words)[0]
            # Modbus carries no quality: a value read is what the slave serves.
            found[label(read)] = [value, value is not None]
    finally:
        client.close()
    return found


# ---- IEC 60870-5-104 ---------------------------------------------------------------------------

STARTDT_ACT, STARTDT_CON, TESTFR_ACT, TESTFR_CON = 0x07, 0x0B, 0x43, 0x83
C_IC_NA_1 = 100
# Octets of an information element per monitor type (value and quality, time tag included).
ELEMENT = {1: 1, 3: 1, 5: 2, 7: 5, 9: 3, 11: 3, 13: 5, 15: 5, 30: 8, 31: 8, 32: 9, 33: 12, 34: 10,
           35: 10, 36: 12, 37: 12}


def element_value(type_id, octets):
    """(value, valid) of an information element."""
    if type_id in (1, 30):
        return octets[0] & 0x01, octets[0] & 0xC0 == 0
    if type_id in (3, 31):
        return octets[0] & 0x03, octets[0] & 0xC0 == 0
    if type_id in (5, 32):
        step = octets[0] & 0x7F
        return (step - 128 if step & 0x40 else step), octets[1] & 0xC0 == 0
    if type_id in (7, 33):
        return struct.unpack("<I", octets[0:4])[0], octets[4] & 0xC0 == 0
    if type_id in (9, 34):
        return struct.unpack("<h", octets[0:2])[0] / 32768.0, octets[2] & 0xC0 == 0
    if type_id in (11, 35):
        return struct.unpack("<h", octets[0:2])[0], octets[2] & 0xC0 == 0
    if type_id in (13, 36):
        return struct.unpack("<f", octets[0:4])[0], octets[4] & 0xC0 == 0
    return struct.unpack("<i", octets[0:4])[0], octets[4] & 0x80 == 0  # 15, 37: BCR


class Station104:
    def __init__(self, port, deadline):
        port = int(port)
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        self.received = self.sent = 0
        self.buffer = b""
        self.common = 1
        self.sock.sendall(bytes([0x68, 4, STARTDT_ACT, 0, 0, 0]))

    def frames(self, until):
        """The ASDUs that arrive until the time given (U-frames answered on the way)."""
        while time.time() < until:
            while len(self.buffer) >= 2 and len(self.buffer) >= 2 + self.buffer[1]:
                body, self.buffer = self.buffer[2:2 + self.buffer[1]], self.buffer[2 + self.buffer[1]:]
                if body[0] & 0x01 == 0:
                    self.received += 1
                    self.sock.sendall(bytes([0x68, 4, 0x01, 0]) + struct.pack("<H", (self.received % 32768) << 1))
                    yield body[4:]
                elif body[0] == TESTFR_ACT:
                    self.sock.sendall(bytes([0x68, 4, TESTFR_CON, 0, 0, 0]))
            self.sock.settimeout(max(0.01, until - time.time()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return
            if not chunk:
                raise RuntimeError("connection closed")
            self.buffer += chunk

    def interrogate(self):
        asdu = bytes([C_IC_NA_1, 1, 6, 0]) + struct.pack("<H", self.common) + b"\0\0\0" + bytes([20])
        control = struct.pack("<HH", (self.sent % 32768) << 1, (self.received % 32768) << 1)
        self.sent += 1
        self.sock.sendall(bytes([0x68, 4 + len(asdu)]) + control + asdu)


def take_asdu(asdu, found, cause=2, common=2, address=3):
    """Records the elements of a monitor ASDU in `found` (IOA -> (value, valid)); True for the
    end of an interrogation or its refusal. The octets of the cause, the common address and the
    object address are those of 104 unless given."""
    type_id, vsq, cot = asdu[0], asdu[1], asdu[2] & 0x3F
    if type_id == C_IC_NA_1:
        return cot == 10 or asdu[2] & 0x40 != 0
    size = ELEMENT.get(type_id)
    if size is None:
        return False
    count, sequence, at, base = vsq & 0x7F, vsq & 0x80, 2 + cause + common, 0
    for i in range(count):
        if not sequence or i == 0:
            base = int.from_bytes(asdu[at:at + address], "little")
            at += address
        found[base + i if sequence else base] = element_value(type_id, asdu[at:at + size])
        at += size
    return False


def iec104_poll(port, reads, deadline):
    found = {}
    station = Station104(port, deadline)
    while time.time() < deadline:
        station.interrogate()
        round_end = min(deadline, time.time() + 3)
        for asdu in station.frames(round_end):
            if take_asdu(asdu, found):
                break
        values = {label(r): list(found.get(int(r["at"]), (None, False))) for r in reads}
        yield values
        for asdu in station.frames(min(deadline, time.time() + 0.3)):
            take_asdu(asdu, found)


# ---- IEC 60870-5-103 ---------------------------------------------------------------------------

def iec103_poll(line, reads, deadline):
    """The control system's messages as they come: FUN/INF -> (DPI, valid)."""
    peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "iec60870", "iec103_peer.py")
    process = subprocess.Popen([sys.executable, peer, "--role", "master", "--device", line, "--command", "128/98",
                                "--unknown", "128/99", "--polls", "100000"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = {}
    try:
        while time.time() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], max(0.01, deadline - time.time()))
            if not ready:
                break
            text = process.stdout.readline()
            if not text:
                break
            if not text.startswith("ASDU "):
                continue
            octets = bytes.fromhex(text[5:].replace(" ", ""))
            # Types 1 and 2: time-tagged messages, DPI in the first octet of the element.
            if octets[0] in (1, 2) and len(octets) > 6:
                dpi = octets[6] & 0x03
                found["%d/%d" % (octets[4], octets[5])] = (dpi, dpi in (1, 2))
                yield {label(r): list(found.get(r["at"], (None, False))) for r in reads}
    finally:
        process.kill()
        process.wait()


# ---- websocket ---------------------------------------------------------------------------------

async def ws_poll(port, reads, deadline, out):
    import websockets

    found = {}
    device = reads[0].get("device", "")
    port = int(port)
    uri = "ws://127.0.0.1:%d/" % port
    while time.time() < deadline:
        try:
            # A page opens its websocket with the session cookie the web server gave it.
            with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=3) as page:
                cookies = [c.split(";")[0] for c in page.headers.get_all("Set-Cookie") or []]
            async with websockets.connect(uri, origin="http://127.0.0.1:%d" % port, open_timeout=3,
                                          extra_headers={"Cookie": "; ".join(cookies)}) as ws:
                await ws.send(json.dumps({"type": "fetch", "topic": "spontaneous", "id": "page", "bEnabled": True}))
                while time.time() < deadline:
                    await ws.send(json.dumps({"type": "fetch", "topic": "objects", "id": device}))
                    round_end = min(deadline, time.time() + 1)
                    while time.time() < round_end:
                        try:
                            text = await asyncio.wait_for(ws.recv(), max(0.01, round_end - time.time()))
                        except asyncio.TimeoutError:
                            break
                        take_ws(text, found)
                    values = {label(r): list(found.get(r["at"], (None, False))) for r in reads}
                    out.update(values)
                    if all(matches(r, *values[label(r)]) for r in reads):
                        return True
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):  # noqa: PERF203
            await asyncio.sleep(0.3)
    return False


def web_value(item):
    """(value, valid) of an object as a web message gives it: "v" its value, "f" its flags."""
    try:
        value = float(item.get("v"))
    except (TypeError, ValueError):
        return None, False
    flags = str(item.get("f", ""))
    return value, "Invalid" not in flags and "NotTopical" not in flags


def take_ws(text, found):
    try:
        message = json.loads(text)
    except ValueError:
        return
    if not isinstance(message, dict):
        return
    if message.get("topic") == "event" and "id" in message:
        found[message["id"]] = web_value(message)
    if message.get("topic") == "objects":
        data = message.get("data", message.get("objects", []))
        for item in data if isinstance(data, list) else []:
            if isinstance(item, dict) and "id" in item and isinstance(item.get("value"), dict):
                found[item["id"]] = web_value(item["value"])


# ---- the reads ---------------------------------------------------------------------------------

def main():
    seconds, reads = float(sys.argv[1]), json.loads(sys.argv[2])
    deadline = time.time() + seconds
    values = {label(r): [None, False] for r in reads}
    groups = {}
    for read in reads:
        groups.setdefault((read["via"], read["port"]), []).append(read)
    error = None
    try:
        for (via, port), group in groups.items():
            if via == "modbus":
                while True:
                    values.update(modbus_values(port, group))
                    if all(matches(r, *values[label(r)]) for r in group) or time.time() > deadline:
                        break
                    time.sleep(0.3)
            elif via == "iec104":
                for found in iec104_poll(port, group, deadline):
                    values.update(found)
                    if all(matches(r, *values[label(r)]) for r in group):
                        break
            elif via == "iec103":
                for found in iec103_poll(group[0]["device"], group, deadline):
                    values.update(found)
                    if all(matches(r, *values[label(r)]) for r in group):
                        break
            elif via == "log101":
                while True:
                    found = {}
                    try:
                        with open(group[0]["device"], encoding="utf-8") as log:
                            for line in log:
                                if line.startswith("ASDU "):
                                    take_asdu(bytes.fromhex(line[5:].replace(" ", "")), found, 1, 2, 2)
                    except OSError:
                        pass
                    values.update({label(r): list(found.get(int(r["at"]), (None, False))) for r in group})
                    if all(matches(r, *values[label(r)]) for r in group) or time.time() > deadline:
                        break
                    time.sleep(0.3)
            elif via == "file":
                while True:
                    for read in group:
                        try:
                            with open(read["device"], encoding="utf-8") as message:
                                line = message.readline()
                            values[label(read)] = [line.split(" (")[0].rstrip("\n"), True]
                        except OSError:
                            pass
                    if all(matches(r, *values[label(r)]) for r in group) or time.time() > deadline:
                        break
                    time.sleep(0.3)
            elif via == "ws":
                asyncio.run(ws_poll(port, group, deadline, values))
            else:
                raise ValueError("no client for " + via)
    except Exception as e:  # noqa: BLE001 - the test reads the error beside the values
        error = "%s: %s" % (type(e).__name__, e)
    ok = error is None and all(matches(r, *values[label(r)]) for r in reads)
    result = {"ok": ok, "values": values}
    if error:
        result["error"] = error
    print(json.dumps(result))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
