#!/usr/bin/env python3
"""Makes binary setup files for the reader tests, written from the file format alone.

usage: vx2gen.py make <scenario> <out-file>
       vx2gen.py check <file>      prints "words=<n> length=<G+0> checksum=<ok|bad>"
"""
import bz2
import struct
import sys

SEED = 0x0F0F


def checksum(body):
    total = SEED
    for (w,) in struct.iter_unpack("<H", body[: len(body) // 2 * 2]):
        total = (total + w) & 0xFFFF
    return total


def general(ports, tcpip, subdevices, objects, formulas, pnx=False, dido=0, modem=False, xml_generate=True,
            groups=0x0001 | (0x0002 << 5), setup_tool=3):
    g = bytearray(64)
    g[10:14] = bytes([0xA8, 0xC0, 0x01, 0x00])
    struct.pack_into("<H", g, 14, setup_tool)
    struct.pack_into("<HH", g, 16, 772, 7)
    g[24:28] = bytes([0x0A, 0x0A, 0x05, 0x00])  # 10.10.0.5
    struct.pack_into("<H", g, 28, 2404)
    g[30] = 8
    g[43] = (0x08 if pnx else 0) | (dido << 4)
    g[44] = (0x01 if modem else 0) | (0 if xml_generate else 0x02)
    g[46] = tcpip
    g[47] = ports
    struct.pack_into("<HHH", g, 48, subdevices, objects, formulas)
    struct.pack_into("<H", g, 54, groups)  # by default ports 0 and 1 in group 0
    struct.pack_into("<H", g, 58, 30)
    g[61] = 0x02 | (2 << 2)
    return g


def port(baud, protocol, mode=0, variant=0, flags=0, phys=0, link=1, asdu=1, data_bits=0, parity=0, stop=0):
    return struct.pack("<HBBHHHHHHHHHHHHBBH", baud, parity, stop, mode, link, asdu, 0, 2, 2, protocol, phys, flags,
                       data_bits, variant, 500, 5, 20, 0)


def subdevice(objects, link, flags, asdu, port_index, sub_version=0, block=0):
    b = bytearray(struct.pack("<HBBHHHHHHB", objects, link, flags, asdu, 2, 2, port_index, sub_version, 0, 0))
    b += struct.pack("<I", block)[:3]
    return bytes(b)


def obj(kind, master, slave, b1=0, b2=0, b3=0, deadband=0, floats=(0.0, 0.0, 0.0, 0.0), forbidden=0, alarm=0,
        spi=0, blocked_do=None):
    b = bytearray(36)
    b[0] = kind
    b[1] = b1
    b[2] = b2
    b[3] = b3
    b[4:7] = struct.pack("<I", master)[:3]
    b[8:11] = struct.pack("<I", slave)[:3]
    struct.pack_into("<H", b, 12, deadband)
    struct.pack_into("<ffff", b, 16, *floats)
    if blocked_do is not None:
        b[17:20] = struct.pack("<I", blocked_do)[:3]
    struct.pack_into("<HBB", b, 32, forbidden, alarm, spi)
    return bytes(b)


def tcpip(prefix, port_index, peer, own, tcp_port):
    return struct.pack("<BB4B4BH", prefix, port_index, *peer, *own, tcp_port)


def text_block(texts):
    body = b"".join(bytes([len(t)]) + t for t in texts)
    if len(body) % 2:
        body += b"\0"
    return struct.pack("<H", len(body) // 2) + body


def finish(body):
    body = bytearray(body)
    if len(body) % 2:
        body += b"\0"
    words = len(body) // 2 + 1
    struct.pack_into("<H", body, 0, words)
    return bytes(body) + struct.pack("<H", checksum(bytes(body)))


XML = (b"<Setup version=\"1\">\r\n  <Device name=\"unit\"/>\r\n</Setup>")


def full(tail):
    ports = [port(7, 0, variant=1, flags=0x02, phys=0, link=3, asdu=4, data_bits=1, parity=2, stop=1),
             port(10, 3, mode=1, phys=1),
             port(6, 0, mode=3, variant=3, phys=2)]
    subs = [subdevice(2, 5, 0x01, 7, 1, block=0x000102), subdevice(1, 6, 0x07, 8, 65535)]
    objs = [obj(0x80, 100, 1001, b1=0x11, b2=1, b3=1, blocked_do=3001),
            obj(1, 200, 2001, b2=2, b3=1, deadband=250, floats=(4095.0, 0.0, 100.0, -100.0), forbidden=0x0043,
                alarm=3, spi=9),
            obj(100, 300, 3001, b1=1, b3=0x07)]
    formulas = [struct.pack("<HBB4x", 1, 10, 0), struct.pack("<HBB4x", 1, 200, 0)]
    body = bytearray(general(len(ports), 1, len(subs), len(objs), len(formulas), pnx=True, dido=1, modem=True))
    pnx = bytearray(52)
    pnx[0] = 0x11
    struct.pack_into("<H", pnx, 24, 1234)
    body += pnx
    dido = bytearray(212)
    dido[0] = 0x03
    struct.pack_into("<H", dido, 196, 4321)
    body += dido
    body += bytes(range(64))
    for p in ports:
        body += p
    for s in subs:
        body += s
    for o in objs:
        body += o
    for f in formulas:
        body += f
    body += tcpip(16, 1, (10, 0, 0, 9), (10, 0, 0, 5), 2405)
    body += text_block([b"IN1", b"AN", b"OUT-3"])
    if tail == "comments":
        # formula 1 (F = 1): one formula line, one formula object line, three object lines,
        # one device line (the second subdevice has no port), three port lines, one line too many.
        lines = [b"formula one", b"formula object", b"di one", b"ai <Serial", b"do three", b"device one",
                 b"port A", b"port B", b"port C", b"ignored"]
        text = b"".join(l + b"\r\n" for l in lines) + XML + b"after the section\r\n"
        body += bz2.compress(text)
    elif tail == "badtail":
        body += b"BZh9" + bytes(40)
    return finish(body)


def plain():
    body = bytearray(general(1, 0, 0, 0, 0))
    body += port(6, 0, mode=3, variant=3)
    body += struct.pack("<H", 0)
    return finish(body)


TOOL_XML = (b'<Setup device="unit7"><Device id="unit7"><QNV><Version>6.1.0.2170</Version></QNV>'
            b'<Channel id="chan_1" comment="from tool"/></Device></Setup>')


def gateway(xml=None, generate=True):
    """Five ports: an IEC 101 master line with echo suppression, an IEC 101 slave line and its
    redundancy partner, an IEC 104 slave on its own address and a Modbus TCP client."""
    ports = [port(7, 1, flags=0x02, phys=0, link=3, parity=2),
             port(6, 0, phys=1, link=4, asdu=5),
             port(6, 0, variant=3, phys=2, link=6, asdu=7),
             port(6, 0, phys=3, link=4, asdu=5),
             port(9, 3, mode=5, phys=4)]
    subs = [subdevice(4, 5, 0x01, 7, 0, block=3001),   # status DI, AI, DO, DI blocking the DO
            subdevice(0, 9, 0x01, 9, 0),               # no objects: passed over
            subdevice(2, 6, 0x05, 8, 0, block=999),    # unknown-type record and CI; unknown blocking address
            subdevice(1, 7, 0x03, 1, 4),               # Modbus TCP device: forwarding, no minute sync
            subdevice(1, 8, 0x01, 1, 1)]               # a device on a slave port: no protocol
    objs = [obj(0, 1, 1001),
            obj(1, 2, 2001, floats=(4095.0, 0.0, 100.0, 0.0)),
            obj(100, 3, 3001),
            obj(0, 4, 1002, blocked_do=3001),
            obj(50, 5, 0),
            obj(2, 6, 4001),
            obj(1, 7, 2002),
            obj(0, 8, 1003)]
    body = bytearray(general(len(ports), 2, len(subs), len(objs), 0, groups=2 | (4 << 5), setup_tool=2150,
                             xml_generate=generate))
    for p in ports:
        body += p
    for s in subs:
        body += s
    for o in objs:
        body += o
    body += tcpip(16, 2, (0, 0, 0, 0), (10, 0, 0, 5), 2404)
    body += tcpip(24, 4, (192, 168, 1, 50), (0, 0, 0, 0), 502)
    body += text_block([b"status", b"40001"])
    objects = [b"line status", b"voltage", b"breaker", b"breaker block", b"", b"energy", b"flow", b"door"]
    devices = [b"meter line", b"", b"", b"pump plc", b"spare"]
    ports_c = [b"line A", b"control centre", b"", b"control centre backup", b""]
    text = b"".join(l + b"\r\n" for l in objects + devices + ports_c)
    if xml:
        text += xml
    body += bz2.compress(text)
    return finish(body)


def group_master_member(device_objects=1):
    """A redundancy group whose first port is a slave line and whose second is a master line.
    device_objects past 1 makes the master device's object range run past the object list."""
    ports = [port(6, 0, phys=0), port(7, 1, phys=1)]
    subs = [subdevice(device_objects, 5, 0x01, 7, 1)]
    objs = [obj(1, 2, 2001)]
    body = bytearray(general(len(ports), 0, len(subs), len(objs), 0, groups=1 | (2 << 5)))
    for p in ports:
        body += p
    for s in subs:
        body += s
    for o in objs:
        body += o
    body += struct.pack("<H", 0)
    return finish(body)


SCENARIOS = {
    "groupmaster": group_master_member,
    "overrun": lambda: group_master_member(3),
    "gateway": lambda: gateway(),
    "gatewayxml": lambda: gateway(TOOL_XML),
    "gatewayxmlkept": lambda: gateway(b'<Setup device="unit7"><Other/></Setup>', generate=False),
    "gatewayxmlbroken": lambda: gateway(b'<Setup device="unit7"><Device id="unit7"></Setup>'),
    "full": lambda: full("comments"),
    "badtail": lambda: full("badtail"),
    "notail": lambda: full("none"),
    "plain": plain,
}


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        with open(argv[3], "wb") as f:
            f.write(SCENARIOS[argv[2]]())
        return 0
    if len(argv) == 3 and argv[1] == "check":
        data = open(argv[2], "rb").read()
        words = len(data) // 2
        length = struct.unpack_from("<H", data, 0)[0] if words else -1
        good = words > 0 and checksum(data[: 2 * (words - 1)]) == struct.unpack_from("<H", data, 2 * (words - 1))[0]
        print("words=%d length=%d checksum=%s" % (words, length, "ok" if good else "bad"))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
