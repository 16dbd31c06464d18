#!/usr/bin/env python3
"""A Modbus TCP client of a gateway's slave that writes outputs and reads them back.

    modbus_readback.py <port> <steps JSON>

Each step is a list: ["coil", n, 0|1] writes coil n (counted from 0) with function code 5,
["register", n, value] writes holding register n with function code 6 (value as signed 16 bits),
["float", n, value] writes holding registers n and n+1 with function code 16 (IEEE 754 single,
high word first); each write waits up to 60 s for its answer. ["read-coil", n, expected] and
["read-register", n, expected] (signed 16 bits) and ["read-float", n, expected] read until the
value is the expected one or 20 s passed. Prints one JSON list, one entry per step: "ok" or
"exception <code>" (or "no answer") for a write, the last value read (null when every read
failed) for a read.
"""
import json
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def answer(response):
    if response is None:
        return "no answer"
    if response.isError():
        code = getattr(response, "exception_code", None)
        return "exception %d" % code if code is not None else "no answer"
    return "ok"


def read_once(client, kind, address):
    if kind == "read-coil":
        response = client.read_coils(address, 1, slave=1)
        return None if response.isError() else int(response.bits[0])
    count = 2 if kind == "read-float" else 1
    response = client.read_holding_registers(address, count, slave=1)
    if response.isError():
        return None
    if kind == "read-float":
        return struct.unpack(">f", struct.pack(">HH", *response.registers))[0]
    return struct.unpack(">h", struct.pack(">H", response.registers[0]))[0]


def main():
    port = int(sys.argv[1])
    steps = json.loads(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=60, retries=0)
    end = time.monotonic() + 60
    while not client.connect() and time.monotonic() < end:
        time.sleep(0.2)
    results = []
    for kind, address, value in steps:
        try:
            if kind == "coil":
                results.append(answer(client.write_coil(address, bool(value), slave=1)))
            elif kind == "register":
                results.append(answer(client.write_register(address, int(value) & 0xFFFF, slave=1)))
            elif kind == "float":
                words = struct.unpack(">HH", struct.pack(">f", float(value)))
                results.append(answer(client.write_registers(address, list(words), slave=1)))
            else:
                deadline = time.monotonic() + 20
                read = read_once(client, kind, address)
                while read != value and time.monotonic() < deadline:
                    time.sleep(0.1)
                    read = read_once(client, kind, address)
                results.append(read)
        except Exception as e:  # a broken connection: what went wrong shows in the report
            results.append("failed: %s" % e)
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
