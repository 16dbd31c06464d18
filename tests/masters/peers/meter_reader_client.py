"""A control centre reading the iec62056-meter example through the reader unit's Modbus slave.

    meter_reader_client.py <slave port> [seconds]

Reads input registers 0-3 (two big-endian floats: the energy counter and the temperature) every
50 ms and prints one JSON object with the distinct values each took, in order, leaving out the
0 before the first readout; it stops once the counter has taken three values and the
temperature two, or after the seconds (default 60).
"""
import json
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=5, retries=0)
    end = time.monotonic() + limit
    while not client.connect() and time.monotonic() < end:
        time.sleep(0.2)
    seen = {"counter": [], "analog": []}
    while time.monotonic() < end and (len(seen["counter"]) < 3 or len(seen["analog"]) < 2):
        response = client.read_input_registers(0, 4, slave=1)
        if not response.isError():
            counter, analog = struct.unpack(">ff", struct.pack(">HHHH", *response.registers))
            for key, value in (("counter", counter), ("analog", round(analog, 4))):
                if value != 0 and (not seen[key] or seen[key][-1] != value):
                    seen[key].append(value)
        time.sleep(0.05)
    print(json.dumps(seen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
