"""A Modbus client that runs one fixed sequence of requests against the gateway's slave and
prints what came back as one JSON object.

    slave_client.py tcp <host> <port> <unit>
    slave_client.py rtu <device> <unit>
"""
import json
import struct
import sys

from pymodbus.bit_write_message import WriteSingleCoilRequest
from pymodbus.client import ModbusSerialClient, ModbusTcpClient


class RawCoilWrite(WriteSingleCoilRequest):
    """A single-coil write carrying any 16-bit value (the standard allows only FF00 and 0000)."""

    def __init__(self, address, raw, **kwargs):
        super().__init__(address, True, **kwargs)
        self.raw = raw

    def encode(self):
        return struct.pack(">HH", self.address, self.raw)


def outcome(response, kind=None, count=None):
    if response is None:
        return {"error": "no answer"}
    if response.isError():
        code = getattr(response, "exception_code", None)
        return {"exception": code} if code is not None else {"error": str(response)}
    if kind == "bits":
        return {"bits": [1 if b else 0 for b in response.bits[:count]]}
    if kind == "registers":
        return {"registers": list(response.registers)}
    return {"ok": True}


def run(client, unit):
    results = {}

    def step(name, call, kind=None, count=None):
        try:
            results[name] = outcome(call(), kind, count)
        except Exception as e:  # an answer pymodbus could not take is a failure of the step
            results[name] = {"error": repr(e)}

    step("read_coils", lambda: client.read_coils(0, 10, slave=unit), "bits", 10)
    step("read_discrete", lambda: client.read_discrete_inputs(0, 3, slave=unit), "bits", 3)
    step("read_holding", lambda: client.read_holding_registers(0, 4, slave=unit), "registers")
    step("read_holding_cut", lambda: client.read_holding_registers(0, 1, slave=unit), "registers")
    step("read_input", lambda: client.read_input_registers(0, 2, slave=unit), "registers")
    step("write_coil", lambda: client.write_coil(3, True, slave=unit))
    step("write_register", lambda: client.write_register(7, 0xFF9C, slave=unit))
    step("write_coils", lambda: client.write_coils(0, [True, False, True], slave=unit))
    step("write_registers", lambda: client.write_registers(10, [0x3FC0, 0x0000], slave=unit))
    step("bad_function", lambda: client.mask_write_register(0, 0xFFFF, 0x0000, unit=unit))
    step("bad_address", lambda: client.write_coil(99, True, slave=unit))
    step("bad_value", lambda: client.execute(RawCoilWrite(3, 0x1234, unit=unit)))
    step("bad_count", lambda: client.read_holding_registers(0, 126, slave=unit), "registers")
    return results


def main():
    if sys.argv[1] == "tcp":
        client = ModbusTcpClient(sys.argv[2], port=int(sys.argv[3]), timeout=3, retries=0)
        unit = int(sys.argv[4])
    else:
        client = ModbusSerialClient(sys.argv[2], baudrate=19200, timeout=3, retries=0)
        unit = int(sys.argv[3])
    if not client.connect():
        print(json.dumps({"connect": False}))
        return 1
    try:
        print(json.dumps(run(client, unit)))
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
