"""The control centre's side of the road through the gateway: a pymodbus client of the
gateway's Modbus slave, with a second client that changes the field device directly.

    road_client.py <slave port> <field device port>

Prints one JSON object: the value read first, the value read after the field device changed
and the seconds that took, the answer to a coil write through the slave, the coil as the
field device holds it afterwards and as the slave serves it (waited for at most 10 s); then the
answers to eleven more coil writes (off and on in turn), more than the slave's output buffer
holds, and the coil as the field device holds it after them and as the slave serves it.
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


def gateway_coil(client, expected):
    """Coil 00001 of the gateway's slave, read until it is the expected state or 10 s passed."""
    end = time.monotonic() + 10
    while True:
        coils = client.read_coils(0, 1, slave=1)
        state = None if coils.isError() else int(coils.bits[0])
        if state == expected or time.monotonic() > end:
            return state
        time.sleep(0.1)


def main():
    gateway = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=5, retries=0)
    field = ModbusTcpClient("127.0.0.1", port=int(sys.argv[2]), timeout=5, retries=0)
    # The gateway opens its slave port once its channels run: try for a while.
    end = time.monotonic() + 30
    while not gateway.connect() and time.monotonic() < end:
        time.sleep(0.2)
    if not gateway.connect() or not field.connect():
        print(json.dumps({"connect": False}))
        return 1
    result = {}
    # The first value, once the master has read it (bounded wait).
    end = time.monotonic() + 20
    first = read_float(gateway)
    while (first is None or first == 0.0) and time.monotonic() < end:
        time.sleep(0.05)
        first = read_float(gateway)
    result["first"] = first

    # The field device changes; the gateway follows.
    field.write_register(0, 32767, slave=1)
    changed = time.monotonic()
    value = read_float(gateway)
    while value == first and time.monotonic() < changed + 20:
        time.sleep(0.02)
        value = read_float(gateway)
    result["changed"] = value
    result["seconds"] = time.monotonic() - changed

    # A coil written through the gateway ends written on the field device.
    write = gateway.write_coil(0, True, slave=1)
    if write.isError():
        code = getattr(write, "exception_code", None)
        result["write_coil"] = "exception %d" % code if code is not None else str(write)
    else:
        result["write_coil"] = "ok"
    coils = field.read_coils(0, 1, slave=1)
    result["field_coil"] = None if coils.isError() else int(coils.bits[0])
    result["gateway_coil"] = gateway_coil(gateway, 1)

    # Each answer lands in the output's buffer: once it is full, every further answer pushes
    # out the oldest one, and each write must still be answered.
    result["more_writes"] = []
    for i in range(11):
        write = gateway.write_coil(0, i % 2 == 1, slave=1)
        code = getattr(write, "exception_code", None) if write.isError() else None
        result["more_writes"].append("ok" if not write.isError() else
                                     "exception %d" % code if code is not None else str(write))
    coils = field.read_coils(0, 1, slave=1)
    result["field_coil_after"] = None if coils.isError() else int(coils.bits[0])
    result["gateway_coil_after"] = gateway_coil(gateway, 0)
    gateway.close()
    field.close()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
