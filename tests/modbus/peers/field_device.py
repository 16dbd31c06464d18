"""A Modbus field device for the master's tests: a pymodbus server over TCP or RTU.

Usage: field_device.py (--tcp PORT | --rtu DEVICE) --state FILE [--unit N]
                       [--exception FC:ADDRESS:CODE ...] [--count-up N:MS] [--clock MS]
                       [--clock-coil ADDRESS:OFFSET_MS ...] [--stamp] [--busy-for MS]

The state file is JSON: {"co": {"0": 1}, "di": {...}, "hr": {"0": 258}, "ir": {...},
"typed": [["hr", 10, ">f", "CDAB", 2.5], ...]} with zero-based addresses; every table holds 10000
entries. A typed entry packs a number with Python's struct format and lays its bytes out in the
order given (letters name the bytes of the big-endian image, A first), two bytes per register. An --exception rule answers a request
of that function code starting at that zero-based address with that exception code.
With --count-up, holding registers 0 to N-1 count up by one every MS milliseconds (0 after 32767),
so that a master polling them sees a new value at each step.
With --clock, every MS milliseconds holding register 0 takes the wall clock's time in steps of MS
milliseconds (modulo 32768) and coil 0 the parity of the wall clock's second: devices that run
side by side hold the same values at the same time, and a value tells when it was current.
A --clock-coil coil takes the parity of the second OFFSET_MS milliseconds after the wall clock's
(a multiple of the --clock step): it toggles that long after coil 0 does.
Each write prints "WRITE <table> <address> <values...>" (with --stamp "WRITE <t> <table> ...", t
the monotonic clock's seconds, which every process of the machine shares); "READY" is printed
once serving.
With --busy-for, every request of the first MS milliseconds gets exception 6 (device busy): a
master reads nothing from the device for that long.
"""
import argparse
import asyncio
import json
import struct
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.pdu import ExceptionResponse
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

SIZE = 10000


class LoggingBlock(ModbusSequentialDataBlock):
    stamp = False

    def __init__(self, name, values):
        super().__init__(0, values)
        self.name = name

    def setValues(self, address, values):  # noqa: N802 (pymodbus interface)
        super().setValues(address, values)
        if not isinstance(values, list):
            values = [values]
        stamp = ["%.6f" % time.monotonic()] if LoggingBlock.stamp else []
        print("WRITE", *stamp, self.name, address - 1, *[int(v) for v in values], flush=True)


class Context(ModbusSlaveContext):
    last = (0, 0)

    def validate(self, fc_as_hex, address, count=1):
        Context.last = (fc_as_hex, address)
        return super().validate(fc_as_hex, address, count)


def table(name, values):
    data = [0] * (SIZE + 1)
    for address, value in values.items():
        data[int(address) + 1] = int(value)
    return LoggingBlock(name, data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--rtu")
    parser.add_argument("--state", required=True)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--exception", action="append", default=[])
    parser.add_argument("--count-up", default="")
    parser.add_argument("--clock", type=int, default=0)
    parser.add_argument("--clock-coil", action="append", default=[])
    parser.add_argument("--stamp", action="store_true")
    parser.add_argument("--busy-for", type=int, default=0)
    args = parser.parse_args()
    LoggingBlock.stamp = args.stamp
    with open(args.state, encoding="utf-8") as f:
        state = json.load(f)
    for name, address, fmt, order, value in state.get("typed", []):
        image = struct.pack(fmt, int(value) if fmt[-1] in "hHiIqQ" else float(value))
        laid = bytes(image[ord(letter) - ord("A")] for letter in order)
        registers = state.setdefault(name, {})
        for i in range(0, len(laid), 2):
            registers[str(address + i // 2)] = (laid[i] << 8) | laid[i + 1]
    rules = {}
    for rule in args.exception:
        fc, address, code = (int(x) for x in rule.split(":"))
        rules[(fc, address)] = code
    store = Context(
        co=table("co", state.get("co", {})),
        di=table("di", state.get("di", {})),
        hr=table("hr", state.get("hr", {})),
        ir=table("ir", state.get("ir", {})),
        zero_mode=False,
    )
    context = ModbusServerContext(slaves={args.unit: store}, single=False)

    started = time.monotonic()

    def manipulate(response):
        code = rules.get(Context.last)
        if args.busy_for and (time.monotonic() - started) * 1000 < args.busy_for:
            code = 6
        if code is None:
            return response, False
        refused = ExceptionResponse(Context.last[0], code)
        refused.transaction_id = response.transaction_id
        refused.unit_id = response.unit_id
        return refused, False

    async def count_up(count, period):
        block = store.store["h"]
        while True:
            await asyncio.sleep(period)
            values = block.getValues(1, count)
            # the plain block's setValues: these are no writes of a master
            ModbusSequentialDataBlock.setValues(block, 1, [(v + 1) % 32768 for v in values])

    shifted = [tuple(int(x) for x in rule.split(":")) for rule in args.clock_coil]

    async def clock(ms):
        registers, coils = store.store["h"], store.store["c"]
        while True:
            now = time.time()
            ModbusSequentialDataBlock.setValues(registers, 1, [int(now * 1000 // ms) % 32768])
            ModbusSequentialDataBlock.setValues(coils, 1, [int(now) % 2 == 1])
            for address, offset in shifted:
                ModbusSequentialDataBlock.setValues(coils, address + 1, [int(now - offset / 1000.0) % 2 == 1])
            await asyncio.sleep(ms / 1000.0 - (now * 1000 % ms) / 1000.0)

    async def serve():
        loop = asyncio.get_running_loop()
        loop.call_later(0.3, lambda: print("READY", flush=True))
        if args.count_up:
            count, ms = (int(x) for x in args.count_up.split(":"))
            loop.create_task(count_up(count, ms / 1000.0))
        if args.clock:
            loop.create_task(clock(args.clock))
        if args.tcp:
            await StartAsyncTcpServer(context=context, address=("127.0.0.1", args.tcp),
                                      framer=ModbusSocketFramer, response_manipulator=manipulate)
        else:
            await StartAsyncSerialServer(context=context, port=args.rtu, framer=ModbusRtuFramer,
                                         baudrate=38400, timeout=0.005, response_manipulator=manipulate)

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
