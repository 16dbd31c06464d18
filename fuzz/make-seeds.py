#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets whose seeds are made rather than copied: the
binary setups of the reader tests' generator, DNP3 outstation answers, Modbus frames, Python
calculation records, GPIO definitions, TI-TXT images, MMS tokens and texts, the MMS client's
ISO-on-TCP layers (from a test IED's answers), provider requests,
IEC event queues, ASDUs received by the 104 stations, the web server's POSTs and simulation
history files, and the setup files of the examples.
Run from anywhere; it rewrites fuzz/corpus/<name>/seed-* files only."""
import bz2
import json
import os
import shutil
import struct
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def copy(target, name, path):
    with open(os.path.join(root, path), "rb") as f:
        put(target, name, f.read())


# ---- setups ----
copy("setup_xml", "basic.xml", "examples/basic/setup.xml")
copy("setup_xml", "modbus-road.xml", "examples/modbus-road/setup.xml")

# ---- the IEC 61850 client's part of a setup ----
put("iec61850_client_setup", "device.xml",
    '<Device id="dev_0_0"><Protocol id="iec" comment="x (ws) mms-force-readout no-ied-check">'
    '<Type isMaster="1">61850 v</Type><ClientPoll>1</ClientPoll><checkIed>true</checkIed>'
    '<P type="OSI-TSEL">00 01</P><P type="OSI-SSEL">0001</P><P type="OSI-PSEL">00 00 00 01</P>'
    '<P type="OSI-AP-Title">1,3,9999,33</P><P type="OSI-AP-Invoke">0</P><P type="OSI-AE-Qualifier">33</P>'
    '<P type="OSI-AE-Invoke">0</P>'
    '<ReportControl path="LD1/LLN0$BR$brcb01" datSetPath="LD1/LLN0$DS1" IEDSettings="0" createDataSet="true"'
    ' integrityPeriod="5000"/><ReportControl path="LD1/LLN0$RP$urcb01" datSetPath="LD1/LLN0$DS2"/>'
    '<ReportSettings rptID="Dyn" trgOps="Dyn" overrideOptFlds="1"/></Protocol><Objects>'
    '<Object Type="DO" id="do1"><Address>LD1/CSWI1$CO$Pos</Address></Object><Object Type="AO" id="ao1"/>'
    '</Objects></Device>')
put("iec61850_client_setup", "ap-title.txt", "1,3,9999,33")

# ---- type descriptions and value texts of the IEC 61850 client's value walker ----
put("iec61850_value_walker", "status.txt",
    "type struc {\ncomps {\nname stVal,\ntype bool\nname q,\ntype bitString 13\nname t,\ntype utcTime\n}\n}\n"
    "\0{T,[0000000000000],(u12/01/2026_10:00:00.250,[00001010])}")
put("iec61850_value_walker", "measured.txt",
    "type struc {\ncomps {\nname mag,\ntype struc {\ncomps {\nname f,\ntype floating-point {\nformat-width: 32,\n"
    "exponent-width: 8 }\n}\n}\nname q,\ntype bitString 13\n}\n}\n\0{{f1.250500e+03},[0000000000000]}")
put("iec61850_value_walker", "arrays.txt",
    "type struc {\ncomps {\nname m,\ntype < numElements: 2 <\nelementType type < numElements: 2 <\n"
    "elementType type struc {\ncomps {\nname a,\ntype integer 8\nname s,\ntype visibleString -64\n}\n}\n>>\n>>\n"
    "name o,\ntype octetString 8\nname u,\ntype unsigned 32\nname x,\ntype mmsString -8\n}\n}\n"
    "\0{<<{1,\"a\"},{-2,\"b,c\"}>,<{3,\"d\"}>>,'00ff',+7,`m`}")
put("iec61850_value_walker", "elements.txt", "\x03type bool\n\0T,F,T")
put("iec61850_client_setup", "selector.txt", "00 0g")
copy("setup_xml", "gateway.xml", "tests/setup/golden/gateway-setup.xml")
copy("hardware_config", "basic.xml", "examples/basic/hw-conf.xml")
put("hardware_config", "ports.xml", """<Hardware device="PC">
  <Ports defaultcount="4">
    <Port index="1" type="SerialPort" name="/dev/ttyS1" portfinder="FixedSerialPortFinder" timeSyncCorrectionMs="-20"/>
    <Port index="2" type="SerialPort" name="usb2" portfinder="DavoveSerialPortFinder" timeSyncCorrectionMs="0"/>
    <Port index="3" type="VirtualPort" timeSyncCorrectionMs="5"/>
  </Ports>
  <Channels enableSystemChannel="true"/>
</Hardware>""")
generator = os.path.join(root, "tests/setup/vx2gen.py")
tmp = os.path.join(here, ".seed.bin")
for scenario in ["groupmaster", "gateway", "gatewayxml", "full", "badtail", "plain"]:
    subprocess.run([sys.executable, generator, "make", scenario, tmp], check=True)
    with open(tmp, "rb") as f:
        put("setup_binary", scenario + ".bin", f.read())
os.remove(tmp)

# ---- GPIO definitions and TI-TXT ----
put("gpio_definition", "led", "# status LED\n_PIN=38\n_INDEX=5\n_DIRECTION=out\n_INVERT=true\n")
put("gpio_definition", "input", "_PIN=1\n_INDEX=2\n_OTHER=whatever\n_VALUE=1\n_BASH=false\n")
put("titxt", "two-sections", "@4400\n01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\n@FFE0\n" +
    " ".join("%02X" % (i & 0xFF) for i in range(32)) + "\nq\n")
put("titxt", "crlf", "@ 0x10000\r\nA0 A1\r\n\r\nq\r\n")


# A CRC-16 computed bit by bit, least significant bit first, little-endian on the wire.
def crc16(data, polynomial, start, final_xor):
    crc = start
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ polynomial if crc & 1 else crc >> 1
    return struct.pack("<H", crc ^ final_xor)


# ---- DNP3: outstation answers in link frames ----
def dnp_crc(data):
    return crc16(data, 0xA6BC, 0, 0xFFFF)


def link_frame(user, control=0x44, dest=1, src=1024):
    head = bytes([0x05, 0x64, 5 + len(user), control]) + struct.pack("<HH", dest, src)
    out = head + dnp_crc(head)
    for i in range(0, len(user), 16):
        block = user[i:i + 16]
        out += block + dnp_crc(block)
    return out


def segments(apdu, seq=0):
    out = b""
    chunks = [apdu[i:i + 249] for i in range(0, len(apdu), 249)] or [b""]
    for i, c in enumerate(chunks):
        th = (0x40 if i == 0 else 0) | (0x80 if i == len(chunks) - 1 else 0) | ((seq + i) & 0x3F)
        out += link_frame(bytes([th]) + c)
    return out


objects = [
    bytes([1, 2, 0x00, 0, 3, 0x81, 0x01, 0x81, 0x01]),               # binary inputs with flags
    bytes([30, 1, 0x00, 0, 1]) + struct.pack("<BiBi", 1, 1234, 1, -5),  # 32-bit analogs
    bytes([32, 7, 0x28, 1, 0, 2, 0, 1]) + struct.pack("<f", 3.5) + bytes(6),  # analog event, time
    bytes([20, 1, 0x00, 0, 0, 1]) + struct.pack("<I", 77),             # counter
    bytes([52, 2, 0x07, 1]) + struct.pack("<H", 5),                     # delay fine
    bytes([12, 1, 0x28, 1, 0, 1, 0, 3, 1]) + struct.pack("<II", 100, 100) + bytes([0]),  # CROB echo
]
response = bytes([0xC0, 0x81, 0x00, 0x00]) + b"".join(objects[:4])
unsolicited = bytes([0xF1, 0x82, 0x80, 0x00]) + objects[2]
put("dnp3_link", "response", bytes([16]) + segments(response))
put("dnp3_link", "unsolicited", bytes([7]) + segments(unsolicited))
put("dnp3_link", "echo-and-delay", bytes([64]) + segments(bytes([0xC1, 0x81, 0, 0]) + objects[5]) +
    segments(bytes([0xC2, 0x81, 0, 0]) + objects[4], 1))
put("dnp3_link", "link-status", bytes([3]) + link_frame(b"", 0x0B) + link_frame(b"", 0x00))
big = bytes([0xC3, 0x81, 0, 0]) + bytes([30, 1, 0x01]) + struct.pack("<HH", 0, 399) + \
    b"".join(struct.pack("<Bi", 1, i) for i in range(400))
put("dnp3_link", "multi-segment", bytes([63]) + segments(big, 5))


# The same answers as records the target frames itself ([control][length][user data]), and one
# object of each kind the master decodes, so mutations of the objects pass the block CRCs.
def records(apdu, seq=0, control=0x44):
    out = b""
    chunks = [apdu[i:i + 249] for i in range(0, len(apdu), 249)] or [b""]
    for i, c in enumerate(chunks):
        th = (0x40 if i == 0 else 0) | (0x80 if i == len(chunks) - 1 else 0) | ((seq + i) & 0x3F)
        out += bytes([control, 1 + len(c), th]) + c
    return out


time48 = struct.pack("<Q", 1700000000000)[:6]
kinds = [
    bytes([1, 1, 0x00, 0, 9, 0xA5, 0x01]),                               # packed binary inputs
    bytes([2, 2, 0x17, 1, 3, 0x81]) + time48,                           # binary event with time
    bytes([51, 1, 0x07, 1]) + time48 + bytes([2, 3, 0x17, 1, 4, 0x01, 10, 0]),  # CTO, relative event
    bytes([3, 1, 0x00, 0, 3, 0x1B]),                                     # packed double-bit
    bytes([4, 2, 0x17, 1, 0, 0x41]) + time48,                           # double-bit event with time
    bytes([10, 2, 0x00, 0, 1, 0x81, 0x01]),                              # binary output status
    bytes([11, 2, 0x17, 1, 2, 0x81]) + time48,                          # binary output event
    bytes([13, 2, 0x17, 1, 0, 0x80]) + time48,                          # binary command event
    bytes([21, 5, 0x00, 0, 0, 0x01]) + struct.pack("<I", 9) + time48,   # frozen counter with time
    bytes([22, 1, 0x28, 1, 0, 4, 0, 0x01]) + struct.pack("<I", 12),      # counter event
    bytes([23, 5, 0x17, 1, 1, 0x01]) + struct.pack("<I", 13) + time48,  # frozen counter event
    bytes([30, 5, 0x01, 0, 0, 0, 0, 0x01]) + struct.pack("<f", 1.5),     # float analog
    bytes([30, 6, 0x00, 2, 2, 0x01]) + struct.pack("<d", -2.25),         # double analog
    bytes([32, 8, 0x17, 1, 7, 0x01]) + struct.pack("<d", 7.0) + time48,  # double analog event
    bytes([40, 3, 0x00, 0, 0, 0x01]) + struct.pack("<f", 4.0),           # analog output status
    bytes([42, 1, 0x17, 1, 0, 0x01]) + struct.pack("<i", -4),            # analog output event
    bytes([43, 3, 0x17, 1, 0, 0x00]) + struct.pack("<i", 6) + time48,   # analog command event
    bytes([50, 4, 0x07, 1]) + time48 + struct.pack("<I", 60000) + bytes([5]),  # time and interval
    bytes([110, 4, 0x00, 0, 0]) + b"abcd",                              # octet string
    bytes([111, 2, 0x17, 1, 0]) + b"ok",                                # octet string event
    bytes([122, 2, 0x17, 1, 0, 0x01, 1, 0, 5, 0, 0, 0]) + time48,        # security statistic event
    bytes([80, 1, 0x00, 7, 7, 0x00]),                                    # IIN bit
    bytes([60, 2, 0x06]),                                                # class data request
]
put("dnp3_link", "framed-response", bytes([0x80 | 16]) + records(response))
put("dnp3_link", "framed-every-kind", bytes([0x80 | 31]) + records(bytes([0xC4, 0x81, 0, 0]) + b"".join(kinds), 6))
put("dnp3_link", "framed-unsolicited", bytes([0x80 | 5]) + records(unsolicited) + records(b"", 0, 0x49))
put("dnp3_link", "framed-echo-and-delay", bytes([0x80 | 64]) + records(bytes([0xC1, 0x81, 0, 0]) + objects[5]) +
    records(bytes([0xC2, 0x81, 0, 0]) + objects[4], 1))
put("dnp3_link", "framed-confirmed", bytes([0x80 | 9]) + records(b"", 0, 0x40) + records(response, 0, 0x73))


# ---- Modbus: requests to the slave, answers to the master ----
def mb_crc(data):
    return crc16(data, 0xA001, 0xFFFF, 0)


def rtu(pdu, unit=1):
    body = bytes([unit]) + pdu
    return body + mb_crc(body)


def tcp(pdu, tid=0, unit=1):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


requests = [
    bytes([1, 0, 0, 0, 8]), bytes([2, 0, 0, 0, 4]), bytes([3, 0, 0, 0, 2]), bytes([4, 0, 9, 0, 1]),
    bytes([5, 0, 3, 0xFF, 0]), bytes([6, 0, 7, 0, 42]),
    bytes([15, 0, 3, 0, 2, 1, 0x03]), bytes([16, 0, 7, 0, 2, 4, 0x41, 0x20, 0, 0]), bytes([8, 0, 0, 0, 0]),
]
# The first byte chooses RTU (even) or TCP (odd) framing.
put("modbus_slave", "rtu", bytes([0]) + b"".join(rtu(p) for p in requests))
put("modbus_slave", "tcp", bytes([1]) + b"".join(tcp(p, i) for i, p in enumerate(requests)))
answers = [bytes([1, 1, 0x05]), bytes([2, 1, 0x01]), bytes([3, 4, 0, 42, 0x41, 0x20]), bytes([4, 2, 0x12, 0x34]),
           bytes([5, 0, 3, 0xFF, 0]), bytes([16, 0, 7, 0, 2]), bytes([0x83, 2])]
put("modbus_master", "rtu", bytes([0]) + b"".join(rtu(a) for a in answers))
put("modbus_master", "tcp", bytes([1]) + b"".join(tcp(a, i) for i, a in enumerate(answers)))

# ---- a slave's answers as the master handles them: each answer a length byte and its PDU ----
def mb_answer(request):
    """The answer a slave gives to the request: bits, registers (0x4120 0x0000: 10.0 as a float), an echo."""
    fn = request[0]
    count = (request[3] << 8) | request[4] if len(request) >= 5 else 0
    if fn in (1, 2):
        n = (count + 7) // 8
        return bytes([fn, n]) + bytes([0x5A] * n)
    if fn in (3, 4):
        n = 2 * count
        return bytes([fn, n]) + (bytes([0x41, 0x20, 0, 0]) * (n // 4 + 1))[:n]
    return bytes(request[:5])


def mb_chain(*pdus):
    return b"".join(bytes([len(p)]) + p for p in pdus)


# The plain master's cycle: coils, discrete inputs, the AI-bit registers, input and holding
# registers; the VIP410's: a discrete input, a register, its own inputs, then its event counter.
plain_cycle = [bytes.fromhex(r) for r in ("0100000002", "0200000001", "0200080001", "03001d0002", "0400000001",
                                          "0400010002", "0300000008", "0300080004", "03000c0002",
                                          "0300280002")]
vip_cycle = [bytes.fromhex(r) for r in ("0200000001", "0300000002", "010fa00002")]
put("modbus_master_answers", "plain-cycles", bytes([0]) + mb_chain(*[mb_answer(r) for r in plain_cycle * 2]))
put("modbus_master_answers", "plain-exceptions-and-misfits",
    bytes([0]) + mb_chain(bytes([0x81, 2]), bytes([2, 2, 1, 1]), bytes([0x82, 4]), bytes([3, 3, 0, 1, 2]),
                          bytes([4, 2, 0x12, 0x34]), bytes([4, 4, 0xFF, 0xFF, 0x7F, 0xFF]), bytes([7, 0]),
                          bytes([3, 16]) + bytes([0x7F, 0xC0, 0, 0]) * 4, bytes([3, 8]) + bytes([0xFF] * 8)))
put("modbus_master_answers", "plain-commands",
    bytes([2 | 4]) + mb_chain(bytes.fromhex("050010ff00"), bytes.fromhex("1000130002"),
                              *[mb_answer(r) for r in plain_cycle]))
put("modbus_master_answers", "plain-command-refused", bytes([2 | 4]) + mb_chain(bytes([0x85, 3]), bytes([0x90, 2])))
put("modbus_master_answers", "plain-unanswered", bytes([0]) + mb_chain(mb_answer(plain_cycle[0])) + bytes([255, 255]))
put("modbus_master_answers", "vip-events",
    bytes([1]) + mb_chain(*[mb_answer(r) for r in vip_cycle]) +
    mb_chain(bytes([2, 1, 0]), bytes([3, 4, 0, 0, 0, 57]), bytes([2, 1, 1]), bytes([3, 4, 0, 0, 0, 57]),
             bytes([2, 1, 0]), bytes([3, 4, 0, 0, 0, 59]),
             bytes([3, 48]) + (bytes(3) + bytes([24, 3, 5, 14, 7, 0x24, 0x22]) + bytes(2) + bytes([0x0F, 0xA0]) +
                               bytes(7) + bytes([1, 0, 0])) * 2))
put("modbus_master_answers", "vip-clock-and-counter-jump",
    bytes([1 | 2 | 4 | 8]) + mb_chain(bytes.fromhex("1000020004"), bytes.fromhex("050010ff00"),
                                      bytes.fromhex("1000130002"), *[mb_answer(r) for r in vip_cycle]) +
    mb_chain(bytes([2, 1, 0]), bytes([3, 4, 0, 0, 0, 250]), bytes([2, 1, 0]), bytes([3, 4, 0, 0, 0xFF, 0xFF])))

# ---- the IEC 61850 client: the library's answers, NUL-separated segments (see Iec61850ClientScript.h) ----
def segments(*items):
    return b"\0".join(i.encode() if isinstance(i, str) else i for i in items)


def model(n):
    """The model's own answers for the first n calls."""
    return ["="] * n


# The start takes 16 calls (association, block, listings, descriptions, block values), then each
# run of the client drains the report queue and looks for an information report; the controls'
# calls begin at call 141 (LUMOX_FUZZ_TRACE=1 shows which call takes which segment).
batch = "\n".join([
    "LD0/XCBR1$ST$Pos|{[01],[0000000000000],(u12/31/9999_24:00:00.000,[00001010])}|[data-change]|brcb01|0|"
    "'0011223344556677'",
    "LD0/MMXU1$MX$TotW|{{fnan},[0000000000000],(u01/01/2026_23:59:59.999,[00001010])}|[data-change]",
    "LD0/MMXU1$MX$TotW|{{f3.4e38},[0100000000000],(u01/01/2026_23:60:00.000,[01001010])}|[data-change]",
    "LD0/MMXU1$MX$TotW|{{1.0},[0000000000000]}|[data-change]",
    "LD0/GGIO1$ST$Cnt|{99999999999999999999,[1100000000000]}|[data-change]",
    "LD0/MMXU1$MX$A|{{{{f-inf}}},{{{f2.5e+00}}}}|[general-interrogation]",
    "|{[10],[0000000000000]}|[integrity]||||2",
    "LD0/GGIO1$ST$Cnt|{12,[0000000000000]}|[data-change,general-interrogation]|brcb01|7||-1|1|1|2",
])
put("iec61850_client", "model-and-reports", bytes([0]))
put("iec61850_client", "bad-values-and-times", bytes([0]) + segments(*model(16), batch, "=", "=", batch))
put("iec61850_client", "unbuffered-with-check", bytes([32 | 128]))
put("iec61850_client", "odd-model",
    bytes([0]) + segments("=", "T", "LD0\nLD1", "LLN0\nXCBR1\n", "LD0/XCBR1$ST$Pos\n\nLD0/LLN0$ST$Mod", "=",
                        "type struc {\ncomps {\nname stVal,\ntype < numElements: 3 <\nelementType type bool\n>>\n}\n}",
                        "!16", "type floating-point {\nformat-width: 64,\nexponent-width: 11 }", "",
                        "!7:refused", "99999", "denied\n", "T", "T,?,+1", "!16"))
put("iec61850_client", "last-appl-errors",
    bytes([0]) + segments(*model(18), "LastApplError|{\"LD0/XCBR1$CO$Pos$Oper\",0,1,{0,\"\",0},2}", "",
                        "LastApplError|{\"\",5,9}", "", "LastApplError|", "", "Other|{1}"))
for choice, name in ((0, "operate"), (1, "direct"), (4 | 2, "select"), (4 | 3, "select-with-value"),
                     (8 | 2, "cancel"), (16 | 2 | 64, "setting-select")):
    put("iec61850_client", "control-" + name, bytes([choice]))
put("iec61850_client", "control-answers-refused",
    bytes([4 | 2]) + segments(*model(141), "type bitString 2", "20261216T100000.000Z", "=", "\"\"",
                            "type integer 8", "!3:busy", "not a time", "!12:error, object-access-denied"))

messages = [
    ("get_server_directory", None), ("get_logical_device_directory", {"path": " LD0 "}),
    ("get_logical_node_directory", {"path": "LD0/LLN0"}), ("get_logical_node_directory", {"path": "LD0/XCBR1$ST"}),
    ("get_data_values", {"path": "LD0/MMXU1$MX$TotW"}), ("get_data_values", {"path": "LD0/MMXU1$MX$TotW$mag$f"}),
    ("get_data_directory", {"path": "LD0/MMXU1$MX$TotW"}), ("get_brcb_values", {"path": "LD0/LLN0$BR$brcb01", "val": "RptEna"}),
    ("get_urcb_values", {"path": "LD0/LLN0$RP$urcb01", "val": "DatSet"}), ("get_data_set_directory", {"path": "@Temp"}),
    ("get_data_set_directory", {"path": "LD0/LLN0$DS1"}), ("test", None),
    ("set_data_values", {"path": "LD0/GGIO1$SP$SetPnt$setMag$f", "val": "f1.5"}),
    ("set_brcb_values", {"path": "LD0/LLN0$BR$brcb01", "val": "RptEna", "val2": "T"}),
    ("set_urcb_values", {"path": "LD0/LLN0$RP$urcb01", "val": "TrgOps", "val2": "[01100]"}),
    ("delete_data_set", {"path": "@Temp"}), ("associate", None), ("release", None),
]
for i, (topic, data) in enumerate(messages):
    message = {"type": "fetch", "topic": topic, "id": "iec_1"}
    if data is not None:
        message["data"] = data
    put("iec61850_client_web", "%02d-%s" % (i, topic), bytes([1]) + json.dumps(message).encode())
put("iec61850_client_web", "listing-answers",
    bytes([1]) + json.dumps({"type": "fetch", "topic": "get_logical_node_directory", "id": "iec_1",
                             "data": {"path": "LD0/LLN0"}}).encode() +
    b"\0" + segments("Mod\nBeh", "!10", "", "x" * 300, "=", "\xff\xfe"))
put("iec61850_client_web", "refused-writes",
    bytes([2]) + json.dumps({"type": "fetch", "topic": "set_data_values", "id": "iec_1",
                             "data": {"path": "LD0/GGIO1$CO$SetPnt", "val": "f1"}}).encode())

# ---- the Python server's answers: a length byte and the bytes of each answer ----
def py_answer(status, event=None, operation=0):
    body = struct.pack("<hH", status, operation)
    if event is not None:
        body += struct.pack("<QId", *event)
    return bytes([len(body)]) + body


ok = py_answer(0, operation=7)
put("python_answers", "associate-and-calculate",
    bytes([0]) + ok + b"".join(py_answer(0, (1704103200000 + i, 0, 1.5 * i)) for i in range(6)))
put("python_answers", "double-points", bytes([1]) + ok + b"".join(
    py_answer(0, (0, f, v)) for f, v in ((0, 2.0), (1, 3.9), (4, -1.0), (0, 1e300), (0, float("nan")), (0, 4.0))))
put("python_answers", "counter-extremes", bytes([2 | 4 | 8]) + ok + b"".join(
    py_answer(0, (t, 0xFFFFFFFF, v)) for t, v in ((2**64 - 1, float("inf")), (253402300800000, -0.0),
                                                   (9223372036854775807, 5e18), (1, -2**31))))
put("python_answers", "errors-and-short-answers",
    bytes([0]) + ok + py_answer(-621) + py_answer(-640) + bytes([3, 0, 0, 7]) + py_answer(0, (0, 0, 1.0)))
put("python_answers", "unknown-function", bytes([0]) + py_answer(-613) + py_answer(0, (0, 0, 1.0)))
put("python_answers", "answers-too-long", bytes([0]) + bytes([8]) + struct.pack("<hH", 0, 9) + bytes(4) +
    bytes([30]) + struct.pack("<hH", 0, 0) + struct.pack("<QId", 5, 0, 2.0) + bytes(6))

# ---- the redundancy link: the handshake's partner header, then the partner's texts ----
link_texts = [
    '{"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"AI_2_buf","eid":7,"f":1,"is_time":true,"k":"AI","t":1700000000123,'
    '"v":231.25}',
    '{"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"DI_1_buf","eid":3,"f":16384,"is_time":false,"v":true}',
    '{"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"DI_1_buf","eid":3}',
    '{"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[{"TYPE":"LATESTVALUE","f":0,"id":"AI_a","is_time":true,'
    '"t":1000,"v":4.5}]}',
    '{"TYPE":"PRI_BUFFER_SYNC","count":2}',
]
go = '{"TYPE":"SEC_ACTION_GO"}'
put("redundancy_link", "secondary", bytes([1]) + segments(*link_texts))
put("redundancy_link", "primary-go", bytes([1 | 4]) + segments(link_texts[0], link_texts[1], "not json", go, go))
put("redundancy_link", "hand-over-confirmed", bytes([1 | 8]) + segments(link_texts[4], link_texts[0]))
put("redundancy_link", "no-header", bytes([2]) + b"\n" + link_texts[0].encode())
put("redundancy_link", "stale-proof",
    bytes([0]) + b"1700000000.00112233445566778899aabbccddeeff." + b"0" * 64 + b"\n" + link_texts[0].encode())
put("redundancy_link", "malformed-proofs", bytes([0]) + b"..\n")
put("redundancy_link", "long-proof", bytes([0]) + b"9" * 40 + b"." + b"f" * 32 + b"." + b"a" * 64 + b"\n")

# ---- the primary's side of the link: the answer to its handshake, then the partner's frames ----
put("redundancy_primary_link", "hand-over", bytes([1]) + b"Server: partner\r\n\r\n" +
    segments(link_texts[0], link_texts[1], "not json", go, link_texts[0], go))
put("redundancy_primary_link", "two-hand-overs", bytes([1]) + b"\r\n\r\n" +
    segments(link_texts[1], go, link_texts[2], link_texts[1], go, link_texts[3]))
put("redundancy_primary_link", "status-999", bytes([0]) + b"\0HTTP/1.1 999 X\r\n\r\n")
put("redundancy_primary_link", "status-negative", bytes([0]) + b"HTTP/1.1 -1 X\r\n\r\n")
put("redundancy_primary_link", "status-512", bytes([0]) + b"HTTP/1.1 512 X\r\nServer: x\r\n\r\n")
put("redundancy_primary_link", "refused", bytes([0]) + b"HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope")
put("redundancy_primary_link", "no-accept", bytes([0]) + b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
    b"Connection: Upgrade\r\n\r\n")
put("redundancy_primary_link", "raw-frames", bytes([1 | 2]) + b"\r\n\r\n" + b"\x81\x05hello\x89\x00\x88\x02\x03\xe8")

# ---- Python calculation records ----
name = b"scale".ljust(256, b"\0")
events = b"".join(struct.pack("<QId", 1700000000000 + i, 0, 1.5 * i) for i in range(2)).ljust(25 * 20, b"\0")
put("python_messages", "associate-calculate", bytes([1]) + name + bytes([2]) + struct.pack("<HB", 1, 2) + events)
put("python_messages", "responses", struct.pack("<hH", 0, 1) + struct.pack("<hH", 0, 1) +
    struct.pack("<QId", 1700000000000, 0, 2.5) + struct.pack("<hH", -621, 1) + bytes(20))

# ---- Lumox: an outstation's answers (acknowledges and replies) to the master ----
def lumox(function, data):
    body = bytes([0, function]) + bytes(data)
    return b"\x55" + body + bytes([sum(body) % 256])


def lumox_record(code, rel):
    return [code, 0x31, 0x03, 0x04, 0x10, 0x20, 0x30, 0x45, 0x07, rel]


put("lumox_master", "lumox-2c-events", bytes([2]) + lumox(198, [0x0F, 0, 0, 0x80, 1]) + lumox(0, lumox_record(5, 3))
    + lumox(1, lumox_record(255, 250)) + lumox(149, [0xFF, 0x0F] * 24) + lumox(23, [1, 0, 0, 0x80] * 8))
def lumox_steps(*replies):
    """Replies that each start after the master's request: the line hands 16 bytes a step and a
    request drops what came before it, so each reply is padded to whole steps and followed by
    four steps of noise while the master waits its communication delay."""
    return b"".join(r + b"\xAA" * (-len(r) % 16 + 64) for r in replies)


# Lumox-2c's 13-bit analog values (positive, negative, the extremes) and counters, reading
# inputs by TS_INQUIRY (sub-version 22) and by events (6, after its event inquiries).
tm12 = [0xFF, 0x0F, 0x00, 0x10, 0x34, 0x12, 0xFF, 0x1F, 0x00, 0x00, 0x01, 0xF0] * 4
put("lumox_master", "lumox-2c-analog-by-ts", bytes([3]) + lumox_steps(lumox(198, [0x0F, 0, 0, 0x80, 1]), lumox(149, tm12),
                                                                      lumox(23, [1, 0, 0, 0x80] * 8)) * 2)
put("lumox_master", "lumox-2c-analog", bytes([2]) + lumox_steps(lumox(198, [0x0F, 0, 0, 0x80, 1]), lumox(0, lumox_record(5, 3)),
                                                                lumox(1, lumox_record(255, 250)), lumox(149, tm12[::-1]),
                                                                lumox(23, [1, 0, 0, 0x80] * 8)))
put("lumox_master", "lumox-2-command", bytes([4]) + lumox(198, [0, 0, 0, 0]) + lumox(231, [0x82]) + b"\x55"
    + lumox(0, lumox_record(30, 9)) + lumox(1, lumox_record(66, 8)))
put("lumox_master", "clock-and-garbage", bytes([8 | 3]) + bytes([0x33, 0x00, 0xC6, 0x01]) + lumox(198, [0] * 5)
    + b"\x55" * 6 + lumox(100, [1, 2, 3, 4]))

# ---- MMS: Data and type tokens, value texts, the simulated IED's model ----
# The first byte of an mms_data input chooses the output's size (0xFF: 4096 bytes).
mms_tokens = {
    "structure": "a2 11 83 01 ff 86 01 05 87 05 08 3f c0 00 00 8a 02 61 62",
    "nested": "a2 0c 83 01 ff a2 07 86 01 05 84 02 06 80",
    "array": "a1 06 85 01 01 85 01 02",
    "times": "a2 16 91 08 65 ba 45 b7 40 00 00 8a 8c 06 02 cf 97 d2 39 30 8b 02 32 30",
    "strings": "a2 0f 89 02 a1 0f 90 02 68 69 8d 01 0c 8f 03 2b 06 01",
    "access-error": "80 01 0a",
    "type-structure": "a2 19 a1 17 30 0b 80 05 73 74 56 61 6c a1 02 83 00 30 08 80 01 71 a1 03 84 01 0d",
    "type-array": "a1 07 81 01 03 a2 02 83 00",
    "type-float-real": "a2 1b a1 19 30 08 a1 06 a7 04 02 01 20 02 01 08 30 0d a1 0b a8 09 80 01 02 81 01 05 82 01 07",
    "type-name": "a0 0b a1 09 1a 03 4c 44 31 1a 02 54 31",
}
for i, (name, text) in enumerate(sorted(mms_tokens.items())):
    put("mms_data", name, bytes([0xFF if i % 2 else 7 * i]) + bytes.fromhex(text))
mms_texts = {
    "structure": '{T,+5,f1.5,"ab"}',
    "control": "{T,{2,'1111'},+0,(u01/31/2024_13:05:59.250,[10001010]),F,[00]}",
    "times": "u(01/31/2024_13:05,[1]),(U1706706359.25),(unow),t",
    "strings": "'A1b',`x`,#2024#,!12,-12,[0110000000001]",
    "nested": "{{{}},{[]}}",
}
for name, text in mms_texts.items():
    put("mms_value_text", name, text)
copy("mms_sim_model", "two-device.json", "tests/mmsstack/two-device-model.json")
put("mms_sim_model", "edition1.json", '{"edition": 1, "devices": {"LD0": {"LLN0": {"ST": {"Mod": {"stVal": "integer 8"}}}}},'
    ' "dataSets": {"LD0/LLN0$DS": ["LD0/LLN0$ST$Mod"]}, "reports": {"LD0/LLN0$BR$b01": {"datSet": "LD0/LLN0$DS"}},'
    ' "files": {"a.txt": "x", "b.bin": {"size": 10}}}')

# ---- mmsprovd: request streams of a provider client ----
def i32(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def counted(*texts):
    return b"".join(i32(len(t)) + t.encode() for t in texts)


def field(text, size):
    return text.encode().ljust(size, b"\0")


associate = i32(1, 1000) + bytes([127, 0, 0, 1, 127, 0, 0, 1]) + i32(7001, 0, 0, 0, 4, 1, 3, 9999, 33) + bytes(20) \
    + bytes([4, 0, 0, 0, 1]) + bytes(46) + bytes([2, 0, 1]) + bytes(48) + bytes([2, 0, 1]) + bytes(48)
data_request = field("LD0", 512) + field("MMXU1", 512) + field("MX", 4) + field("Hz", 512) + field("mag", 512)
put("mms_provider_requests", "session", associate + i32(4, 10, 0) + i32(20) + field("LD0", 512)
    + i32(30) + field("LD0", 512) + field("XCBR1", 512) + i32(0) + field("ST", 4)
    + i32(40) + data_request + i32(41) + data_request + field("f1.5", 4096) + i32(43) + data_request
    + i32(52) + counted("LD0/LLN0$DS", "LD0/XCBR1$ST$Pos") + i32(0) + i32(53) + field("LD0/LLN0$DS", 512)
    + i32(54) + field("LD0", 512) + field("LLN0", 512) + field("DS1", 512) + i32(80, 0, 2) + i32(81, 1, 0)
    + i32(200) + field("", 256) + i32(201) + counted("log.txt") + i32(8) + i32(202) + field("log.txt", 256)
    + i32(300, 301) + counted("LD0/LLN0$BR$brcb01", "RptID", "DatSet") + i32(0)
    + i32(302) + counted("LD0/LLN0$BR$brcb01", "IntgPd", "+1000") + i32(0) + i32(305, 3))
put("mms_provider_requests", "broken-list", i32(52) + counted("LD0/LLN0$DS", "LD0/a") + i32(512) + i32(4))
put("mms_provider_requests", "report-count", associate + i32(80, 0, 501))


# ---- mmsprovd's connection: the IED's answers (length first), then the client's requests ----
def ied(*answers):
    """Each completion: a byte without a report (0), then its status and answer."""
    script = b"".join(bytes([0]) + a for a in answers)
    return struct.pack("<H", len(script)) + script


float42 = bytes([0x87, 5, 8, 0x42, 0x28, 0, 0])
put("mms_provider_session", "read-and-write",
    ied(bytes([0]), bytes([0, 0, 0xFF, len(float42)]) + float42 + bytes([0xFF, 5, 0x8A, 3]) + b"abc",
        bytes([0, 0xFF, 0xFF]), bytes([0, 0, 0xFF, 3, 0x85, 1, 7]), bytes([0, 0, 3, 7]))
    + associate + i32(301) + counted("LD0/MMXU1$MX$Hz", "mag", "f") + i32(0)
    + i32(302) + counted("LD0/GGIO1$CO$SPCSO1", "Oper", "true", "ctlNum", "5") + i32(0)
    + i32(40) + data_request + i32(301) + counted("LD0/GGIO1$ST", "Ind1") + i32(0))
put("mms_provider_session", "directories-and-files",
    ied(bytes([0]), bytes([0, 2, 3]) + b"LD0" + bytes([4]) + b"PROT" + bytes([0]),
        bytes([0, 1, 7]) + b"log.txt" + bytes([0, 0, 0, 4, 0, 0, 15]) + b"20240101120000Z" + bytes([0]),
        bytes([0, 0, 0, 0, 1, 0, 0, 15]) + b"20240101120000Z", bytes([0, 4]) + b"text" + bytes([0]), bytes([0]))
    + associate + i32(20) + field("LD0", 512) + i32(200) + field("", 256) + i32(201) + counted("log.txt") + i32(8))
put("mms_provider_session", "reports",
    struct.pack("<H", 40) + bytes([0, 0, 1]) + b"\x00" + bytes([1, 17]) + b"LD0/LLN0$RP$urcb1" + bytes([3, 0x85, 1, 9])
    + bytes([3, 2]) + b"r1" + bytes([0]) * 5
    + associate + i32(80, 0, 1) + i32(81, 1, 0) + i32(305))

# ---- rows of the database files as a unit reads them back at its start ----
def stored(kind, which, value, bits, micros, event_id=None, ack=0):
    row = bytes([(which << 1) | kind]) + struct.pack("<dIq", value, bits, micros)
    return row + (struct.pack("<IB", event_id, ack) if kind else b"")


put("stored_rows", "values-and-events",
    stored(0, 0, 2.0, 0, 1765900000000000) + stored(0, 1, 231.5, 0x200, 1765900000123000) + stored(0, 2, 7.0, 0, 0)
    + stored(1, 0, 1.0, 0, 1765900000000000, 1) + stored(1, 1, 3.5, 0x1, 1765900001000000, 2, 1)
    + stored(1, 1, 4.5, 0, 1765900002000000, 3) + stored(1, 5, 0.0, 0, 1765900003000000, 1))

# ---- the MSP430 bootstrap loader's replies to bslflash ----
def bsl_crc(data):
    crc = 0xFFFF
    for b in data:
        x = ((crc >> 8) ^ b) & 0xFF
        x ^= x >> 4
        crc = ((crc << 8) ^ (x << 12) ^ (x << 5) ^ x) & 0xFFFF
    return crc


def bsl_reply(kind, data):
    body = bytes([kind]) + data
    return bytes([0, 0x80]) + struct.pack("<H", len(body)) + body + struct.pack("<H", bsl_crc(body))


bsl_ok = bsl_reply(0x3B, bytes([0]))
put("bslflash_loader", "write-and-verify", bytes([0]) + bsl_ok * 3 + bsl_reply(0x3A, bytes([0x3F, 0x40] * 40))
    + bsl_reply(0x3A, bytes([0, 0xC0] * 16)))
put("bslflash_loader", "read", bytes([1]) + bsl_ok + bsl_reply(0x3A, bytes([0x81, 0x05])) + bsl_reply(0x3A, bytes(200)) * 6)
put("bslflash_loader", "device-id-i2c", bytes([3 | 4]) + bsl_ok + bsl_reply(0x3A, bytes([0x81, 0x05])))

# ---- the DALI co-processor's probe byte and slot statuses (flags, address, data, backward frame) ----
dali_status = [bytes([0x80, 0x0B, 145, 0xFF]), bytes([0x30, 0x0B, 146, 0]), bytes([0x80, 0x0B, 160, 66]),
               bytes([0x80, 0x87, 161, 12]), bytes([0x02, 0x0B, 5, 0]), bytes([0x02, 0x87, 254, 0])]
put("dali_replies", "queries", bytes([0]) + bytes([0]) + b"".join(dali_status) * 3)
put("dali_replies", "command-and-lost-writes", bytes([1 | 2]) + bytes([0]) + b"".join(bytes([0]) + d for d in dali_status) * 2
    + bytes([1, 1, 1]))

# ---- 1-Wire devices' answers: a 9-byte answer with its CRC8 per read, a driver's text counted ----
def w1_crc8(data):
    crc = 0
    for b in data:
        for _ in range(8):
            mix = (crc ^ b) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            b >>= 1
    return crc


def w1_answer(first8):
    return first8 + bytes([w1_crc8(first8)])


w1_text = b"72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n72 01 4b 46 7f ff 0e 10 57 t=23125\n"
put("w1_replies", "every-family", w1_answer(struct.pack("<i", 23 * 1024) + bytes(4)) + bytes([len(w1_text)]) + w1_text
    + w1_answer(bytes([0, 0xC0, 0x0B, 0x20, 0x01, 0x40, 0x00, 0, 0])[:8])
    + w1_answer(bytes([0, 0xC0, 0x0B, 0xF4, 0x01, 0x41, 0x00, 0])))

# ---- GPIO files: the direction text (counted), then the value file ----
put("gpio_replies", "out-and-high", b"\x03out1")
put("gpio_replies", "in-and-low", b"\x02in0\n")

# ---- the simulated IED's state directory as a client reads it back: journal length, journal, faults ----
def sim_state(journal, faults):
    return struct.pack("<H", len(journal)) + journal.encode() + faults.encode()


put("mms_sim_state", "journal", sim_state(
    "web set LD0/MMXU1$MX$Hz$mag$f f50.2\nweb set LD0/XCBR1$ST$Pos$stVal [00]\nweb setber LD0/GGIO1$ST$SPCSO1$stVal 8301ff\n"
    "c1 own LD0/LLN0$RP$urcb01 c1\nc1 define LD0/LLN0$DSx LD0/MMXU1$MX$Hz LD0/XCBR1$ST$Pos\nc1 delete LD0/LLN0$DSx\n"
    "c2 own LD0/LLN0$RP$urcb01 0\nweb set PROT/PTOC1$ST$Str$general T\nweb set LD0/MMXU1$MX$Hz$mag$f f49.9", ""))
put("mms_sim_state", "faults", sim_state(
    "web set LD0/MMXU1$MX$TotW$mag$f f1.5\n",
    "timeout read - 1\naccess-error LD0/MMXU1$MX$Hz$mag$f 3 2\naccess-error LD0/MMXU1$CF$TotW$db 7 -1\n"
    "refuse LD0/GGIO1$CO$SPCSO1 5 1\ntimeout * - 2\n"))
put("mms_sim_state", "odd-lines", sim_state(
    "x setber LD0/MMXU1$MX$Hz$mag$f 87\nx setber LD0/MMXU1$MX$Hz$mag$f zz\nx set LD0 f1\nx set /a f1\n\n  \nx own\n",
    "access-error LD0/MMXU1$MX$Hz 99999999999 1\ntimeout read - 99999999999999999999\n"))

# ---- an IEC 60870-5 station's event queues from its partner, through its send passes and the core ----
def record(code, size, *fields):
    """A record image of the size: fields as (offset, struct format, value)."""
    b = bytearray(size)
    for at, fmt, value in fields:
        struct.pack_into("<" + fmt, b, at, value)
    return {"mEventBuffer": list(b), "mEventCode": code}


def tag(at, ms=250):
    return [(at, "H", 2031), (at + 2, "B", 3), (at + 3, "B", 4), (at + 4, "B", 10), (at + 5, "B", 0),
            (at + 6, "B", 1), (at + 8, "H", ms)]


def queues(inputs, outputs):
    return json.dumps({"InputEvents": {"eventList": inputs}, "OutputEvents": {"eventList": outputs}},
                      separators=(",", ":"))


to_station = [
    record(50, 4), record(101, 8, (4, "B", 1)), record(102, 4),
    record(1000, 12, (4, "I", 0), (8, "B", 2)), record(1000, 12, (4, "I", 1), (8, "B", 0x19)),
    record(1001, 16, (4, "I", 0), (8, "f", 42.5)), record(1001, 16, (4, "I", 1), (8, "f", -1.5), (12, "B", 0x1F)),
    record(1002, 16, (4, "I", 0), (8, "i", 123456)),
    record(1100, 32, (8, "I", 0), (12, "B", 1), *tag(16)), record(1101, 36, (8, "I", 0), (12, "f", 7.25), *tag(20)),
    record(1102, 36, (8, "I", 1), (12, "i", -5), *tag(20, 999), (32, "I", 1)),
    record(600, 12, (4, "I", 0), (8, "B", 1)), record(601, 16, (4, "I", 0), (8, "f", 3.0)),
    record(602, 16, (4, "I", 0), (8, "i", 9)),
    record(501, 12, (4, "I", 0), (8, "B", 0x02)), record(501, 12, (4, "I", 0), (8, "B", 0x16)),
    record(1100, 32, (8, "I", 0), (12, "B", 2), (16, "H", 2031), (18, "B", 13), (19, "B", 40)),
]
to_core = [
    record(5000, 4), record(51, 12, (4, "I", 0), (8, "I", 0)), record(51, 12, (4, "I", 0), (8, "I", 9)),
    record(60, 4), record(61, 8, (4, "I", 0)),
    record(101, 24, (8, "Q", 1961748000000000), (16, "I", 22)), record(101, 24, (8, "Q", 0xFFFFFFFFFFFFFFFF)),
    record(200, 12, (4, "I", 0), (8, "I", 0)), record(200, 12, (4, "I", 1), (8, "I", 0)),
    record(200, 12, (4, "I", 2), (8, "I", 0)), record(300, 12, (4, "I", 0), (8, "I", 8)),
    record(300, 12, (4, "I", 3), (8, "I", 8)),
    record(500, 12, (4, "I", 0), (8, "I", 0x0E)), record(501, 12, (4, "I", 0), (8, "B", 0x10)),
    record(6000, 12, (4, "I", 0), (8, "I", 0x22)), record(6001, 24, (4, "I", 0), (8, "d", 1e300), (16, "I", 0x21)),
    record(6002, 16, (4, "I", 0), (8, "i", -1), (12, "I", 0x24)),
    record(10000, 32, (8, "I", 0), (12, "I", 2), *tag(20)), record(10001, 48, (12, "I", 0), (16, "d", 5.5), *tag(32)),
    record(10002, 36, (8, "I", 0), (12, "i", 77), *tag(20), (32, "I", 1)),
    record(10000, 32, (8, "I", 0), (20, "H", 65535), (22, "B", 99), (23, "B", 99)),
]
put("iec_station_events", "controlled-104", b"\x00" + queues(to_station, to_core).encode())
put("iec_station_events", "controlling-104", b"\x01" + queues(
    [record(500, 12, (4, "I", 0), (8, "B", 0x0E)), record(500, 12, (4, "I", 1), (8, "B", 0x09)),
     record(101, 8, (4, "B", 1)), record(102, 4), record(103, 4)], to_core).encode())
put("iec_station_events", "balanced-101", b"\x02" + queues(to_station[:10], to_core[:12]).encode())
put("iec_station_events", "refused", b"\x00" + json.dumps(
    {"InputEvents": {"eventList": [record(1000, 12)]}, "OutputEvents": {"eventList": [{"mEventCode": 6000}]}}).encode())

# ---- IEC 60870-5 event queues as a partner's state carries them ----
put("iec_event_queue", "events", '{"eventList":[{"mEventBuffer":[0,0,0,0],"mEventCode":5000},'
    '{"mEventBuffer":[0,0,0,0,3,0,0,0,50,0,0,0],"mEventCode":6000},{"mEventBuffer":[],"mEventCode":4294967289}]}')
put("iec_event_queue", "empty", '{"eventList":[]}')
put("iec_event_queue", "code-forms", '{"eventList":[{"mEventBuffer":[255],"mEventCode":6000.7},'
    '{"mEventBuffer":[1],"mEventCode":true}]}')

# ---- Simulation history: snapshot values and session archives ----
def entries(n, base=0.0):
    out = []
    for i in range(n):
        t = ["DI", "AI", "CI", "DO", "AO"][i % 5]
        out.append({"apply": t not in ("DO", "AO"), "assert": False, "bits": i % 7, "id": "%s_%d" % (t, i),
                    "ts_us": 1700000000000000 + i, "value": base + i * 0.25, "vtype": t})
    return out


def compact(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"))


values = {"entries": entries(5), "schema": "simhist/v1"}
put("simhist_values", "recorded", json.dumps(values, sort_keys=True, indent=2))
put("simhist_values", "other-types", compact({"entries": [
    {"id": "AI_1", "apply": False}, {"value": True, "bits": True, "ts_us": True},
    {"value": 7, "bits": 4294967301, "ts_us": -5}, {"bits": 5.9, "ts_us": 12.7}, {"bits": 1e30, "ts_us": 1e30},
    {"id": "AI_2", "vtype": "AI", "value": None}, {"id": "DO_3", "unknown": [1, 2], "value": -2.5}]}))
put("simhist_values", "wrong-type", compact({"entries": [{"id": "AI_0"}, {"ts_us": None}]}))
session = {"ended_utc": "20240101T000200", "is_complete": True, "label": "run", "schema": "simhist/v1",
           "session_id": "0123456789ABCDEF0123456789ABCDEF", "snapshot_count": 2, "started_utc": "20240101T000000"}
snapshots = []
for i in range(2):
    meta = {"index": i, "is_final": i == 1, "label": "final" if i else "snap_0", "schema": "simhist/v1",
            "session_id": session["session_id"], "timestamp_utc": "20240101T00010%d" % i}
    snapshots.append({"dir_name": "snap_%03d_20240101T00010%d" % (i, i), "meta": meta,
                      "values": {"entries": entries(4, i), "schema": "simhist/v1"}})
document = compact({"schema": "simhist-archive/v1", "session": session, "snapshots": snapshots})
# The first byte chooses the archive file as it stands (even) or the text to compress (odd).
put("simhist_archive", "archive", bytes([0]) + bz2.compress(document.encode(), 9))
put("simhist_archive", "document", bytes([1]) + document.encode())
put("simhist_archive", "escaping-name", bytes([1]) + compact(
    {"schema": "simhist-archive/v1", "session": {}, "snapshots": [{"dir_name": "../x", "meta": {}, "values": {}}]}).encode())

# ---- IEC 60870-5-101/104 ASDUs, 104 APDU streams and link states ----
def h(text):
    return bytes.fromhex(text.replace(" ", ""))


# The first byte chooses the originator (bit 0) and the address lengths of the link.
put("iec_asdu", "float-sq0", h("07") + h("0D 02 03 00 07 00 0A 00 00 00 00 80 3F 00 0B 00 00 00 00 00 40 80"))
put("iec_asdu", "float-sq1", h("07") + h("0D 82 14 00 07 00 10 00 00 00 00 80 3F 01 00 00 00 40 02"))
put("iec_asdu", "point-cp56", h("07") + h("1E 01 03 00 07 00 0A 00 00 01 49 1F 07 86 45 03 18"))
put("iec_asdu", "point-cp24", h("07") + h("02 01 03 00 07 00 0A 00 00 01 60 EA 85"))
put("iec_asdu", "counts-too-many", h("07") + h("0D 7F 03 00 07 00 0A 00 00 00 00 80 3F 00"))
put("iec_asdu", "interrogation", h("02") + h("64 01 06 07 00 00 00 00 14"))

startdt, startcon, testact, stopact = "68 04 07 00 00 00", "68 04 0B 00 00 00", "68 04 43 00 00 00", "68 04 13 00 00 00"
iframe = "68 0E 00 00 00 00 0D 01 03 00 01 00 E8 03 00 00 00 C0 3F 00"
# The first byte chooses the role (bit 0), the offer (bit 1) and the size of the reads.
put("iec_apci", "controlled", h("0A") + h(startdt + iframe + "68 04 01 00 00 00" + testact + stopact))
put("iec_apci", "controlling", h("13") + h(startcon + iframe + "68 0E 02 00 00 00 0D 01 03 00 01 00 E9 03 00 00 00 "
                                                        "00 40 00" + "68 04 01 00 02 00" + testact))
put("iec_apci", "errors", h("40") + h(startdt + "00 68 05 01 00 00 00 00 68 02 00 00 00 00"))

put("iec_link_state", "asdu", '{"TYPE":"C101Data","asduAddressLength":2,"mObjectLength":8,"mRetranslateIndex":1,'
    '"messageBuffer":[13,1,3,0,7,0,10,0,0,0,0,128,63,0],"messageLength":14,"objectAddressLength":3,'
    '"originatorLength":true}')
put("iec_link_state", "port-buffer", '{"PRISECID":0,"TYPE":"CPortBuffer","m_messageReceiveAckCnt":2,'
    '"m_messageReceiveCnt":32767,"m_messageSendAckCnt":4,"m_messageSendCnt":5}')
frame = '{"mCount":3,"mData":[1,2,3],"mIsBufferable":true}'
empty = '{"mCount":0,"mData":[],"mIsBufferable":false}'
put("iec_link_state", "link", '{"TYPE":"CIec104LinkLayer","k_dataBuffers_":[' + empty + ',' + empty + '],'
    '"maSendBuffer":' + frame + ',"mUnackedMessages":[' + frame + '],"m_resendMessageCount":1,'
    '"m_sendMessageLinkBuffer":[104,14,2,0,0,0],"t2_isThresholdSet_":true,"t2_threshold_":1700000010000}')
# The 104 controlled station's state: a fresh one and one with every field in use (the fuzz
# program's station has two-octet common and object addresses and an originator address).
def c101(octets, lengths=(2, 2), originator=True, object_length=0):
    return {"TYPE": "C101Data", "asduAddressLength": lengths[0], "mObjectLength": object_length,
            "mRetranslateIndex": 0, "messageBuffer": list(octets) + [0] * (249 - len(octets)),
            "messageLength": len(octets), "objectAddressLength": lengths[1], "originatorLength": originator}


def station(**fields):
    doc = {"TYPE": "CIec104SrvDataLayer", "allObjectsInitialized": False,
           "base_layer": {"InputEvents": {"eventList": []}, "OutputEvents": {"eventList": []}},
           "currentProtocolInitialized": True, "giAiIndex": 4294967295, "giCiIndex": 4294967295,
           "giDiIndex": 4294967295, "mGiSent": False, "mResponseQueue": [], "mSendGi": False,
           "rcvData": c101([], (0, 0), False), "rcvDateTime": [-1] * 7, "receivedClockSync": 0,
           "sendTimesyncCommand": False, "sndData": c101([], (0, 0), False), "sndDateTime": [-1] * 4,
           "unAckedEvents": []}
    doc.update(fields)
    return json.dumps(doc, sort_keys=True, separators=(",", ":"))


put("iec_station_state", "fresh", station())
put("iec_station_state", "busy", station(
    allObjectsInitialized=True, currentProtocolInitialized=False, giAiIndex=0, giDiIndex=1, mGiSent=True,
    mSendGi=True, receivedClockSync=1, sendTimesyncCommand=True, rcvDateTime=[26, 12, 16, 21, 5, 30, 250],
    sndDateTime=[26, 12, 16, 20], unAckedEvents=[{"objectId": 7, "type": 1}, {"objectId": 3, "type": 0}],
    base_layer={"InputEvents": {"eventList": [{"mEventBuffer": [0, 0, 0, 0], "mEventCode": 102}]},
                "OutputEvents": {"eventList": [{"mEventBuffer": [0, 0, 0, 0], "mEventCode": 5000}]}},
    rcvData=c101([100, 1, 6, 0, 1, 0, 0, 0, 20]),
    sndData=c101([13, 1, 5, 0, 1, 0, 200, 0, 0, 0, 192, 63, 0], object_length=7),
    mResponseQueue=[c101([100, 1, 7, 0, 1, 0, 0, 0, 20]), c101([100, 1, 10, 0, 1, 0, 0, 0, 20])]))
put("iec_station_state", "faults", station(unAckedEvents={"b": {"objectId": 9, "type": 2}, "a": None},
                                           rcvDateTime=[26.5, True, 16, 21, 5, 30, 250]))


# ---- ASDUs received by the 104 stations (choice: bit 0 the controlling role, bits 1-2 the
# analog value format; each ASDU preceded by its length) ----
def asdus(*texts):
    out = b""
    for text in texts:
        a = h(text)
        out += bytes([len(a)]) + a
    return out


cp56 = "10 27 1E 0B 10 0C 1A"
put("iec_station_receive", "interrogations", h("00") + asdus("64 01 06 00 01 00 00 00 14", "65 01 06 00 01 00 00 00 05",
                                                              "64 01 06 00 FF FF 00 00 14", "64 01 06 00 02 00 00 00 14"))
put("iec_station_receive", "commands", h("02") + asdus("2D 01 06 00 01 00 90 01 81", "2D 01 06 00 01 00 90 01 01",
                                                        "2D 01 08 00 01 00 90 01 81",
                                                        "32 01 06 00 01 00 C8 00 00 00 80 3F 00",
                                                        "66 01 05 00 01 00 C8 00"))
put("iec_station_receive", "clock-test-reset", h("04") + asdus("67 01 06 00 01 00 00 00 " + cp56,
                                                                "6B 01 06 00 01 00 00 00 4E 00 " + cp56,
                                                                "69 01 06 00 01 00 00 00 01"))
put("iec_station_receive", "monitor", h("01") + asdus("46 01 04 00 01 00 00 00 00", "64 01 07 00 01 00 00 00 14",
                                                       "01 01 14 00 01 00 64 00 01",
                                                       "0D 01 03 00 01 00 C8 00 00 00 80 3F 00",
                                                       "0F 01 25 00 01 00 2C 01 05 00 00 00 00",
                                                       "1E 01 03 00 01 00 64 00 01 " + cp56,
                                                       "0D 83 14 00 01 00 C8 00 00 00 00 80 3F 00 00 00 00 40 00"
                                                       " 00 00 00 40 40 00",
                                                       "64 01 0A 00 01 00 00 00 14"))
put("iec_station_receive", "counts-too-many", h("03") + asdus("0D 7F 03 00 01 00 C8 00 00 00 80 3F 00",
                                                               "2D 05 06 00 01 00 90 01 81"))

# ---- the web server's POSTs (choice: bits 0-1 the Content-Type, the rest the size of the
# segments; the first line the target, the rest the body) ----
put("web_form", "control", bytes([0x1C]) + b"/filepost?gi=true&str=true&comment_filter=a%20b&qh=12\n"
    b"addressUp=1&value=1&action=select&token=0A1B2C3D&type=DO&id=do0")
put("web_form", "sms", bytes([0x00]) + b"/sms\nmessage=hello+world%21&number=%2B4912345")
put("web_form", "multipart", bytes([0x05]) + b"/filepost?qh=7\n--AaB03x\r\n"
    b"Content-Disposition: form-data; name=\"message\"\r\n\r\nhi there\r\n--AaB03x\r\n"
    b"Content-Disposition: form-data; name=\"number\"\r\n\r\n+49123\r\n--AaB03x--\r\n")
put("web_form", "upload-refused", bytes([0x09]) + b"/filepost\n--AaB03x\r\n"
    b"Content-Disposition: form-data; name=\"setup.new.web.tar.xz\"; filename=\"s.tar.xz\"\r\n"
    b"Content-Type: application/octet-stream\r\n\r\n\xfd7zXZ\x00\x00\r\n--AaB03x--\r\n")
put("web_form", "long-field", bytes([0x02]) + b"/vx3event.xml?comment_filter=%zz&qh=abc\nvalue=" + b"A" * 100
    + b"&message=" + b"%41" * 400)


# FT1.2 streams of a serial peer. The first byte chooses the link (its value modulo 5: balanced,
# unbalanced primary, the same in 103 mode, 101 secondary, 103 device link), two address octets
# (bit 3), the offer (bit 4) and the size of the reads (bits 5-7).
def ft12_fixed(c, a=1):
    body = bytes([c, a])
    return bytes([0x10]) + body + bytes([sum(body) & 0xFF, 0x16])


def ft12_variable(c, asdu, a=1):
    body = bytes([c, a]) + asdu
    return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


point = h("01 01 03 01 05 00 01")
put("iec_ft12", "balanced", h("00") + ft12_fixed(0x0B) + ft12_fixed(0x00) + ft12_fixed(0x40) + ft12_fixed(0x49)
    + ft12_variable(0x73, point) + ft12_variable(0x73, point) + ft12_fixed(0x00) + b"\xE5" + ft12_fixed(0x10))
put("iec_ft12", "primary", h("10") + ft12_fixed(0x0B) + ft12_fixed(0x00) + ft12_variable(0x28, point) + ft12_fixed(0x09)
    + b"\xE5" + ft12_fixed(0x01) + ft12_fixed(0x29))
put("iec_ft12", "secondary", h("17") + ft12_fixed(0x49) + ft12_fixed(0x40) + ft12_fixed(0x7A) + ft12_fixed(0x7A)
    + ft12_variable(0x53, point) + ft12_variable(0x44, point, 0xFF) + ft12_fixed(0x5B))
put("iec_ft12", "damaged", h("A4") + h("68 05 06 68 00 10 49") + ft12_fixed(0x47) + h("68 FF FF 68 73 01")
    + ft12_variable(0x73, point)[:-2] + h("00 16"))
# ---- IEC 60870-5-103 ASDUs (choice: bit 0 a two-octet common address) ----
put("iec_103_asdu", "gi", h("00") + h("07 81 09 01 FF 00 00"))
put("iec_103_asdu", "messages", h("00") + h("01 82 01 05 80 10 02 60 EA 05 0A 07 80 11 01 5F EA 05 0A 00"))
put("iec_103_asdu", "measurands", h("00") + h("09 84 02 01 80 94 F8 7F 00 80 CC 8A 01 00"))
put("iec_103_asdu", "time-sync", h("01") + h("06 81 08 01 00 FF 00 10 27 85 B7 F0 0C 98"))
put("iec_103_asdu", "counter", h("00") + h("CD 81 01 01 80 20 01 00 00 00 5F EA 05 0A"))
put("iec_103_asdu", "counts-too-many", h("02") + h("04 FF 01 01 80 10 00 00"))
# ---- OPC UA server: the protocol's objects, then the layout file after "--layout--" ----
opcua_objects = """<Objects>
<Object type="ST" id="ST_cabinet" comment="Cabinet"><OPCUA><NodeID>1</NodeID><Attributes><Type>ST</Type><FeederIdx>0</FeederIdx><InUse>1</InUse></Attributes></OPCUA></Object>
<Object type="AI" id="AI_1" comment="Lux"><OPCUA><NodeID>12</NodeID><Attributes><Type>AI</Type><FeederIdx>1</FeederIdx><InUse>true</InUse><Position>-3</Position><Unit>"lx"</Unit><AlarmLow>12.5</AlarmLow><Periodic>1</Periodic></Attributes></OPCUA></Object>
<Object type="DI" id="DI_1" comment="Door"><OPCUA><NodeID>x1</NodeID><Attributes><Type>DI</Type><InUse>1</InUse></Attributes></OPCUA></Object>
</Objects>"""
opcua_layout = """<?xml version="1.0" encoding="utf-8"?>
<Protocol id="fuzz">
<Objects>
<Object id="AI_1"><OPCUA><NodeID>12</NodeID><Attributes><Position>7</Position><Unit>klx</Unit></Attributes></OPCUA></Object>
<Object id="Cabinet"><OPCUA><NodeID>1</NodeID><Attributes><Latitude>58.25</Latitude><PeriodicDataIntervalSeconds>30</PeriodicDataIntervalSeconds></Attributes></OPCUA></Object>
</Objects>
</Protocol>
"""
put("opcua_setup", "objects-and-layout.xml", opcua_objects + "\n--layout--\n" + opcua_layout)
put("opcua_setup", "broken-layout.xml", opcua_objects + "\n--layout--\n<Protocol id=\"fuzz\"><Objects><Object>")
put("opcua_setup", "objects-only.xml", opcua_objects)

# ---- the MMS client over ISO-on-TCP: what a test IED answered, as TSDUs ----
ISO_CONNECT_CONFIRM = "11d058d5000100c0010bc1020001c2020001"
ISO_TSDUS = {
    "accept": ("0e8605061301001601021402000234020001c1743172a003800101a26b830400000001a5123007800100810251013007"
         "80010081025101614f304d020101a0486146a107060528ca220203a203020100a305a103020100be2f282d020103a028"
         "a926800300fde881010582010583010aa416800101810305f100820c036e1c00000000000000ed10"),
    "identify": ("01000100612f302d020103a028a126020101a22180056c756d6f78811374776f2d646576696365207465737420494544"
         "8203312e30"),
    "domains": ("01000100611e301c020103a017a115020102a110a00b1a034c44301a0450524f54810100"),
    "variables": ("0100010061819030818d020103a08187a18184020103a17fa07a1a0543535749311a0843535749312443461a0c435357"
         "493124434624506f731a15435357493124434624506f732463746c4d6f64656c1a08435357493124434f1a0c43535749"
         "3124434f24506f731a13435357493124434f24506f732443616e63656c1a15435357493124434f24506f732443616e63"
         "656c24548101ff"),
    "lists": ("0100010061133011020103a00ca10a020104a105a000810100"),
    "read": ("01000100612a3028020103a023a121020105a41ca11aa218a20787050842480000840303000091080000000000000000"),
    "read-error": ("0100010061133011020103a00ca10a020106a405a10380010a"),
    "write": ("0100010061153013020103a00ea10c020107a50781008100800103"),
    "attributes": ("0100010061383036020103a031a12f020108a62a800100a225a223a121300c8005737456616ca1038401023008800171"
         "a10384010d3007800174a1029100"),
    "define": ("01000100610e300c020103a007a1050201098b00"),
    "list-attributes": ("01000100612b3029020103a024a12202010aac1d8001ffa1183016a014a1121a034c44301a0b4d4d585531244d582448"
         "7a"),
    "delete": ("0100010061143012020103a00da10b02010bad06800101810101"),
    "directory": ("0100010061763074020103a06fa16d02010cbf4d67a0623060302da0151913434f4d54524144452f6661756c74312e63"
         "6667a11480010a810f32303236313231363134353431335a302fa0151913434f4d54524144452f6661756c74312e6461"
         "74a11680030186a0810f32303236313231363134353431335a8101ff"),
    "open": ("01000100612a3028020103a023a12102010dbf481b800101a11680030186a0810f32303236313231363134353431335a"),
    "close": ("01000100610f300d020103a008a1060201279f4a00"),
    "delete-file": ("01000100610f300d020103a008a1060201289f4c00"),
    "report": ("010001006181e43081e1020103a081dba381d8a081d5a1058003525054a081cb8a066272636230318403067fc0860100"
         "8c060332b0593d4a8a0c4c44302f4c4c4e30244453318301008908006b22a615000001860101860100830100840205e0"
         "8a104c44302f584342523124535424506f738a114c44302f4d4d585531244d5824546f74578a0f4c44302f4d4d585531"
         "244d5824487aa21384020640840303000091080000000000000000a218a2078705080000000084030300009108000000"
         "0000000000a218a20787050842480000840303000091080000000000000000840202048402020484020204"),
    "write-report": ("0100010061123010020103a00ba109020129a50481008100"),
    "last-appl-error": ("01000100614d304b020103a046a344a042a0133011a00f800d4c6173744170706c4572726f72a02ba2298a154c44302f"
         "435357493124434f24506f73244f706572850101a20785010289021111860100850112"),
    "write-refused": ("010001006111300f020103a00aa10802012aa503800103"),
    "conclude": ("0100010061093007020103a0028c00"),
    "release": ("0a10c10e610c300a020101a0056303800100"),
}



def _elements(data):
    """(tag octet, whole element, content) of each BER element of data."""
    out, pos = [], 0
    while pos < len(data):
        start, pos = pos, pos + 1
        if data[start] & 0x1F == 0x1F:
            while data[pos] & 0x80:
                pos += 1
            pos += 1
        length = data[pos]
        pos += 1
        if length & 0x80:
            n = length & 0x7F
            length, pos = int.from_bytes(data[pos:pos + n], "big"), pos + n
        out.append((data[start], data[start:pos + length], data[pos:pos + length]))
        pos += length
    return out


def _pdu_of(user_data):
    """The PDU inside fully-encoded presentation user data (one PDV list, single-ASN1-type)."""
    pdv = _elements(_elements(_elements(user_data)[0][2])[0][2])
    return _elements(pdv[-1][2])[0][1]


for name, text in ISO_TSDUS.items():
    tsdu = bytes.fromhex(text)
    put("mms_iso_session", name, tsdu)
    packet = bytes([2, 0xF0, 0x80]) + tsdu
    put("mms_iso_transport", name, bytes([3, 0]) + (len(packet) + 4).to_bytes(2, "big") + packet)
    if tsdu[0] == 0x01:  # give tokens and data transfer, then presentation data
        put("mms_iso_presentation", "data-" + name, b"\x01" + tsdu[4:])
        pdu = _pdu_of(tsdu[4:])
        put("mms_pdu", name, pdu)
        if pdu[0] == 0xA3:  # unconfirmed: the information report's body
            put("mms_report", name, _elements(_elements(pdu)[0][2])[0][2])
    elif tsdu[0] == 0x0E:  # accept: the presentation accept and the AARE in it
        cpa = _elements(tsdu[tsdu.index(b"\xc1\x74") + 2:])[0][1]
        put("mms_iso_presentation", "connect-" + name, b"\x00" + cpa)
        normal = _elements(_elements(cpa)[0][2])[1][2]
        put("mms_iso_acse", name, _pdu_of(next(e[1] for e in _elements(normal) if e[0] == 0x61)))
    elif tsdu[0] == 0x0A:  # disconnect: the RLRE
        put("mms_iso_acse", name, _pdu_of(tsdu[4:]))
put("mms_iso_transport", "confirm",
    bytes([3, 0, 0, 4 + len(ISO_CONNECT_CONFIRM) // 2]) + bytes.fromhex(ISO_CONNECT_CONFIRM))
put("mms_iso_acse", "abort", bytes.fromhex("6403800101"))
put("mms_iso_presentation", "abort", bytes.fromhex("02a00e610c300a020101a0056403800101"))

formula = {"type": "AI", "subType": "Float", "ioaAddress": 200, "targetChannels": ["CH_104_1"],
           "expression": {"op": "add", "args": [{"ref": "AI_1"}, {"op": "mul", "args": [{"ref": "AI_1"}, {"const": 2}]}]}}
put("web_formula", "analog", compact(formula))
put("web_formula", "control", compact(dict(formula, type="DO", subType="Single", deadband=5, delayMs=1500.5,
                                           inputMin=0, inputMax=10, outputMin=-5, outputMax=5, firstControl=True,
                                           expression={"op": "min", "args": [{"ref": "AI_1"}, {"const": True}]},
                                           controlOutput={"objectRef": "DO_1", "statusRef": "AI_1", "filterRef": ""})))
put("web_formula", "findings", compact({"type": "CN", "subType": 1, "ioaAddress": 0, "targetChannels": ["CH_101_M", 5],
                                        "expression": {"ref": 5, "op": "if", "args": [{"const": "x"}, 3]},
                                        "controlOutput": {"objectRef": ""}}))

def spa_reply(body):
    text = "<" + body + ":"
    x = 0
    for c in text:
        x ^= ord(c) & 0x7F
    return "\n" + text + "%02X" % x + "\r\n"


# SPA-bus relay replies: acknowledgements, poll and event data, a continuation line, "XX".
# ---- the IEC 62056-21 meter side: the read size, then what a reader sends ----
put("iec62056_slave", "readout", bytes([15]) + b"/?!\r\n" + bytes([6]) + b"050\r\n")
put("iec62056_slave", "lone-ack", bytes([0]) + bytes([6]))
put("iec62056_slave", "ack-noise", bytes([3]) + bytes([6, 0x30, 0xFF, 6, 6, 0x15]) + b"/?" + bytes(range(200, 256)))
put("iec62056_slave", "long-line", bytes([255]) + b"A" * 3000 + b"/?!\r\n")
put("iec62056_slave", "other-device", bytes([7]) + b"/?99!\r\n" + bytes([6]) + b"050\r\n" + b"/?1")
put("spabus_reply", "ack-nack", bytes([7]) + (spa_reply("1A") + spa_reply("1N")).encode())
put("spabus_reply", "data", bytes([0x83]) + (spa_reply("1D:0/1/1") + spa_reply("5D:59.100 3E1/0.000 0E50")).encode())
put("spabus_reply", "continued", bytes([63]) + "\n<1D:0/1&\r\n/1:79\r\n\n<1D:1:XX\r\n".encode())
put("spabus_events", "plain-and-pairs", bytes([5]) + b"59.100 3E1/12.250 4E17/12.300 4E18/13.000 4E19")
put("spabus_events", "reset-overflow", bytes([50]) + b"0.000 0E50/0.001 0E51/1.500 3E2/2.000 3E4")
