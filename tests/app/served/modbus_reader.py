#!/usr/bin/env python3
"""A SCADA PC that reads the unit's Modbus TCP slave over and over: discrete inputs 10001 and
10002 and the six float32 values of input registers 30001..30012 (high word first), every
200 ms. Prints "READY" once connected, then for every read that answered one line
"V <t> <address> <value>" per object (t the monotonic clock's seconds), and "X <t> <what>" for a
read that answered with an exception. Ends on SIGTERM.

  modbus_reader.py <port>
"""
import logging
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    # The slave is not there yet at the first attempts: no line of pymodbus for each.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    deadline = time.monotonic() + 60
    while not client.connect():
        if time.monotonic() > deadline:
            raise SystemExit("no connection")
        time.sleep(0.2)
    print("READY", flush=True)
    while True:
        t = "%.3f" % time.monotonic()
        lines = []
        states = client.read_discrete_inputs(0, 2, slave=1)
        if states.isError():
            lines.append("X %s states" % t)
        else:
            lines += ["V %s %d %d" % (t, 10001 + i, int(states.bits[i])) for i in range(2)]
        registers = client.read_input_registers(0, 12, slave=1)
        if registers.isError():
            lines.append("X %s registers" % t)
        else:
            for i in range(6):
                value = struct.unpack(">f", struct.pack(">HH", *registers.registers[2 * i:2 * i + 2]))[0]
                lines.append("V %s %d %r" % (t, 30001 + 2 * i, value))
        print("\n".join(lines), flush=True)
        time.sleep(0.2)


if __name__ == "__main__":
    main()
