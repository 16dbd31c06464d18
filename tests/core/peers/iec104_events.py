#!/usr/bin/env python3
"""A control centre that only listens: connects to an IEC 60870-5-104 controlled station (common
address of 2 octets, object addresses of 3), starts data transfer and collects what the station
sends by itself, through the scripted station of tests/iec60870/iec104_road_client.py.

    iec104_events.py <104 port> <seconds> [--after SECONDS] [IOA:VALUE ...]

Collects for at most that many seconds, or until an item with each IOA:VALUE pair has come (a
single point's value is its SIQ octet, a float's the number, compared to 3 decimals), and with
--after for that many seconds more (what comes again after them). Prints one
JSON object: {"items": [[type id, cause, IOA, value], ...]}.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "iec60870"))
from iec104_road_client import Station, objects  # noqa: E402


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    rest = sys.argv[3:]
    after = 0.0
    if rest[:1] == ["--after"]:
        after, rest = float(rest[1]), rest[2:]
    wanted = set()
    for pair in rest:
        ioa, value = pair.split(":")
        wanted.add((int(ioa), round(float(value), 3)))
    items = []
    result = {"items": items}
    try:
        station = Station(port)
        end = time.time() + seconds
        lingering = False
        while time.time() < end:
            if not wanted and not lingering:
                if after <= 0:
                    break
                lingering, end = True, min(end, time.time() + after)
            asdu = station.asdu(end)
            if asdu is None:
                break
            type_id, cot, found = objects(asdu)
            for ioa, value in found:
                items.append([type_id, cot & 0x3F, ioa, value])
                wanted.discard((ioa, round(float(value), 3)))
    except Exception as e:  # noqa: BLE001 - the test reads the error beside what came
        result["error"] = repr(e)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
