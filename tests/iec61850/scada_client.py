#!/usr/bin/env python3
"""A control centre of the gateway's Modbus TCP slave (unit 1), for the example's road tests.

    scada_client.py PORT wait-float VALUE SECONDS   read input registers 0-1 (a big-endian float)
                                                    until they hold VALUE; prints the last value
    scada_client.py PORT write-coil ADDRESS on|off  prints "ok" or "exception <code>"

Exits 0 when the value came or the write was answered, 1 otherwise.
"""
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def connected(port, seconds):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=30, retries=0)
    end = time.monotonic() + seconds
    while not client.connect():
        if time.monotonic() > end:
            return None
        time.sleep(0.2)
    return client


def read_float(client):
    try:
        response = client.read_input_registers(0, 2, slave=1)
    except Exception:  # the gateway may close a connection while it starts
        return None
    if response.isError():
        return None
    return struct.unpack(">f", struct.pack(">HH", *response.registers))[0]


def main(argv):
    port, command = int(argv[1]), argv[2]
    client = connected(port, 60)
    if client is None:
        print("no connection")
        return 1
    if command == "wait-float":
        wanted, seconds = float(argv[3]), float(argv[4])
        end = time.monotonic() + seconds
        value = read_float(client)
        while (value is None or abs(value - wanted) > 1e-3) and time.monotonic() < end:
            time.sleep(0.1)
            client.connect()  # again, when the gateway closed it
            value = read_float(client)
        print(value)
        return 0 if value is not None and abs(value - wanted) <= 1e-3 else 1
    if command == "write-coil":
        write = client.write_coil(int(argv[3]), argv[4] == "on", slave=1)
        if write.isError():
            code = getattr(write, "exception_code", None)
            print("exception %d" % code if code is not None else str(write))
            return 1
        print("ok")
        return 0
    print("unknown command " + command)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
