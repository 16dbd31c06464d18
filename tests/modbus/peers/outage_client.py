"""The control centre's side of a field device outage: a pymodbus client of the gateway's Modbus
slave, while the field device behind the gateway does not answer.

    outage_client.py <slave port> [--watch SECONDS] [--write]

Reads the level (input registers 0-1, a float) and the communication state (discrete input 0)
every 0.1 s: until the state shows the device lost and for two seconds more, or, with --watch,
for that many seconds. With --write it then writes coil 0. Prints one JSON object: every level
and state read, whether the loss was seen and after how many seconds, and the answer to the
write ("ok" or "exception <code>").
"""
import argparse
import json
import sys
import time

from pymodbus.client import ModbusTcpClient

from road_client import read_float


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--watch", type=float)
    parser.add_argument("--write", action="store_true")
    args = parser.parse_args()
    gateway = ModbusTcpClient("127.0.0.1", port=args.port, timeout=60, retries=0)
    if not gateway.connect():
        print(json.dumps({"connect": False}))
        return 1
    result = {"levels": [], "states": [], "lost": False}
    start = time.monotonic()
    lost_at = None
    while time.monotonic() < start + (args.watch or 60):
        result["levels"].append(read_float(gateway))
        state = gateway.read_discrete_inputs(0, 1, slave=1)
        result["states"].append(None if state.isError() else int(state.bits[0]))
        if lost_at is None and result["states"][-1] == 1:
            lost_at = time.monotonic()
            result["lost"] = True
            result["lost_after"] = lost_at - start
        if not args.watch and lost_at is not None and time.monotonic() > lost_at + 2:
            break
        time.sleep(0.1)

    if args.write:
        # A command for the device that does not answer: the gateway answers once it gives up.
        sent = time.monotonic()
        write = gateway.write_coil(0, True, slave=1)
        if write.isError():
            code = getattr(write, "exception_code", None)
            result["write_coil"] = "exception %d" % code if code is not None else str(write)
        else:
            result["write_coil"] = "ok"
        result["write_seconds"] = time.monotonic() - sent
    gateway.close()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
