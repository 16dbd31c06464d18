"""A control centre reading the lumox-outstation example through the gateway's Modbus slave.

    scada_client.py <slave port>

Prints one JSON object: the tank level read (a float in input registers 0-1) once it is not 0,
and the answer to the write of coil 0 (the pump).
"""
import json
import os
import sys
import time

from pymodbus.client import ModbusTcpClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "modbus", "peers"))
from road_client import read_float  # noqa: E402 (the float of input registers 0-1)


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
