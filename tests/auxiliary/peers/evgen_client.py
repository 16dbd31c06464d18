"""A control centre watching the event-generator example through the gateway's Modbus slave.

    evgen_client.py <slave port> <seconds>

Reads discrete input 0 and input registers 0-5 every 100 ms for that many seconds (once the
counter of seconds since midnight has a value) and prints one JSON object: the samples, each
with the local UTC time in seconds since midnight when it was read, the toggle, the two
counters (unsigned 32-bit, high word first) and the ramp (float, high word first).
"""
import datetime
import json
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def utc_seconds():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.hour * 3600 + now.minute * 60 + now.second + now.microsecond / 1e6


def sample(gateway):
    bits = gateway.read_discrete_inputs(0, 1, slave=1)
    regs = gateway.read_input_registers(0, 6, slave=1)
    if bits.isError() or regs.isError():
        return None
    words = regs.registers
    return {
        "t": utc_seconds(),
        "toggle": int(bits.bits[0]),
        "seconds": (words[0] << 16) | words[1],
        "to_sunset": (words[2] << 16) | words[3],
        "ramp": struct.unpack(">f", struct.pack(">HH", words[4], words[5]))[0],
    }


def main():
    gateway = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=10, retries=0)
    end = time.monotonic() + 30
    while not gateway.connect() and time.monotonic() < end:
        time.sleep(0.2)
    if not gateway.connect():
        print(json.dumps({"connect": False}))
        return 1
    end = time.monotonic() + 30
    first = sample(gateway)
    while (first is None or first["seconds"] == 0) and time.monotonic() < end:
        time.sleep(0.1)
        first = sample(gateway)
    samples = []
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        s = sample(gateway)
        if s is not None:
            samples.append(s)
        time.sleep(0.1)
    print(json.dumps({"samples": samples}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
