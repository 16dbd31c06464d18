"""A control centre reading the lumox-outstation example through the gateway's Modbus slave.

    scada_client.py <slave port>

Prints one JSON object: the tank level read (a float in input registers 0-1) once it is not 0,
and the answer to the write of coil 0 (the pump).
"""
import json
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def read_float(client):
    response = client.read_input_registers(0, 2, slave=1)
    if response.isError():
        return None
    return struct.unpack(">f", struct.pack(">HH", *response.registers))[0]


def main():
    gateway = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=10, retries=0)
    end = time.monotonic() + 30
    while not gateway.connect() and time.monotonic() < end:
        time.sleep(0.2)
    if not gateway.connect():
        print(json.dumps({"connect": False}))
        return 1
    end = time.monotonic() + 30
    level = read_float(gateway)
    while (level is None or level == 0.0) and time.monotonic() < end:
        time.sleep(0.05)
        level = read_float(gateway)
    written = gateway.write_coil(0, True, slave=1)
    print(json.dumps({"level": level, "write_coil": "ok" if not written.isError() else str(written)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
