#!/usr/bin/env python3
"""Writes the setup of the served unit: one Modbus TCP field device read by the unit's Modbus
master, and every value of it, and the formulas over them, served at once by an IEC 60870-5-104
controlled station, a second one (for a control centre that never interrogates), an unbalanced and
a balanced IEC 60870-5-101 station, an IEC 60870-5-103 device, a Modbus TCP slave, the web server
(its pages' live values) and the OPC UA server.

  make_setup.py --field-port N --scada-port N --scada2-port N --modbus-port N --web-port N \
                --opcua-port N > setup.xml

The field device (zero-based addresses): coil 0 a steady state, coil 1 a changing state,
holding register 0 the tank level (changing), 1 the voltage and 2 the current (steady).
The formulas:
  AI_F_apparent = mul(AI_M_voltage, AI_M_current)            over steady inputs
  AI_F_shift    = add(AI_P_level, 100)
  AI_F_square   = pow(AI_F_shift, 2)
  AI_F_wf3      = mul(AI_F_square, 2)                         2 (level + 100)^2
  AI_F_wf4      = sub(AI_F_wf3, AI_P_level)                   reads the level and a formula of it
  AI_F_precise  = mul(AI_P_level, 420250.6256)                a value of many digits (web only, and
                                                              written by a CSV logger: events.csv)
  DI_F_<s>_not  = not(DI_P_<s>)
  DI_F_<s>_dbl  = dbl(DI_P_<s>, DI_F_<s>_not)                 the single state as a double point
for <s> steady and change (the 103 device serves double points only). The Python point
  AI_p1         = difference(AI_F_wf3, AI_P_level)            a Python calculation over a formula
runs in tests/app/served/functions.py (python.functions.path).

What each protocol serves (SERVED below): both 104 and both 101 stations at IOA 100/101 (states)
and 200..204 and 207 (level, voltage, apparent, wf3, wf4, py, short floats); the 103 device FUN
128 INF 16 (steady) and 17 (changing); the Modbus slave's discrete inputs 10001/10002 and float32
input registers 30001, 30003, .. 30011; the web objects and the OPC UA variables (NodeID 10/11 and
20..25) under the same names, and the web object SWEB_precise. Web formulas of the editor (the
test's sidecar) add their mirrors to the stations' channels.

  --late-ports N,N,..  adds a 104 station on each port (S104L0, S104L1, ..), as the first two,
                       that also sends its analog inputs cyclically (every one once a second):
                       for control centres that connect at different times.
  --holding-port N     adds one more (S104H), for a control centre that leaves frames
                       unacknowledged.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import unit_setup  # noqa: E402
from unit_setup import ADDRESS_104, IEC104_PARAMS, LINE_ADDRESS, LINE_POLLING, serial_line, tcp_server  # noqa: E402

INVALID = "<Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask>"

# (served name, value id, type, IEC address, Modbus address, OPC UA node)
SERVED = [
    ("steady", "DI_P_steady_value", "DI", 100, 10001, 10),
    ("change", "DI_P_change_value", "DI", 101, 10002, 11),
    ("level", "AI_P_level_value", "AI", 200, 30001, 20),
    ("voltage", "AI_M_voltage_value", "AI", 201, 30003, 21),
    ("apparent", "AI_F_apparent_value", "AI", 202, 30005, 22),
    ("wf3", "AI_F_wf3_value", "AI", 203, 30007, 23),
    ("wf4", "AI_F_wf4_value", "AI", 204, 30009, 24),
    ("py", "AI_p1_value", "AI", 207, 30011, 25),
]
# What the web server alone serves: (served name, value id, type, address).
SERVED_WEB = [("precise", "AI_F_precise_value", "AI", 50)]
# The 103 device's double points: (served name, value id, INF).
SERVED_103 = [("steady", "DI_F_steady_dbl_value", 16), ("change", "DI_F_change_dbl_value", 17)]
STATIONS = ["S104", "S104B", "S101U", "S101B", "S103", "SMB", "SWEB", "SUA"]
CYCLIC = "          <CyclicAi>AllPerSec</CyclicAi>"


def targets(value_id, extra=()):
    """The served objects' buffers of a value, and the formula buffers given."""
    names = []
    for name, vid, _, _, _, _ in SERVED:
        if vid == value_id:
            names += ["%s_%s_buf" % (station, name) for station in STATIONS if station != "S103"]
    for name, vid, _, _ in SERVED_WEB:
        if vid == value_id:
            names.append("SWEB_%s_buf" % name)
    for name, vid, _ in SERVED_103:
        if vid == value_id:
            names.append("S103_%s_buf" % name)
    names += list(extra)
    return "".join('<Target ref="%s"/>' % n for n in names)


def field_object(kind, oid, old, comment, address, subtype, extra):
    return ('          <Object type="%s" id="%s" oldId="%d" comment="%s">\n'
            '            <Address>%d</Address>\n'
            '            <MxValue id="%s_value"><Value>0</Value>%s</MxValue>\n'
            '            <SubType>%s</SubType>\n'
            '            <Filter class="UpdateValue"><Target ref="%s_value"/>\n'
            '              <Filter class="Change"><Filter class="AddToBuffer">%s</Filter></Filter>\n'
            '            </Filter>\n'
            '          </Object>' % (kind, oid, old, comment, address, oid, INVALID, subtype, oid,
                                     targets(oid + "_value", extra)))


def argument(tag, value_id, formula):
    if value_id.startswith("="):
        kind = "DI" if formula.startswith("DI") else "AI"
        return '<%s><MxValue type="%s"><Value>%s</Value></MxValue></%s>' % (tag, kind, value_id[1:], tag)
    return '<%s value="%s" buffer="%s_%s_buf"/>' % (tag, value_id, formula, value_id[:-len("_value")])


def formula(kind, fid, old, comment, operation, args, extra=(), csv=False):
    """A formula; with csv its results also go to a CSV logger (beside the buffers, through a proxy)."""
    buffers = "".join('        <Buffer id="%s_%s_buf"><Depth>100</Depth></Buffer>\n' % (fid, a[:-len("_value")])
                      for a in args if not a.startswith("="))
    arguments = "".join("          " + argument(tag, a, fid) + "\n" for tag, a in zip("abc", args))
    routing = '<Filter class="AddToBuffer">%s</Filter>' % targets(fid + "_value", extra)
    if csv:
        routing = '<Filter class="Proxy">%s<Filter class="CsvLogger"/></Filter>' % routing
    return ('      <Formula type="%s" id="%s" oldId="%d" comment="%s">\n'
            '        <MxValue id="%s_value"><Value>0</Value>%s</MxValue>\n'
            '%s'
            '        <Expression type="%s">\n'
            '          <Operation>%s</Operation>\n'
            '%s'
            '          <Filter class="UpdateValue"><Target ref="%s_value"/>\n'
            '            %s\n'
            '          </Filter>\n'
            '        </Expression>\n'
            '      </Formula>' % (kind, fid, old, comment, fid, INVALID, buffers, kind, operation, arguments, fid,
                                  routing))


def formulas():
    items = [
        formula("AI", "AI_F_apparent", 20, "Apparent power", "mul", ["AI_M_voltage_value", "AI_M_current_value"]),
        formula("AI", "AI_F_shift", 21, "Level plus 100", "add", ["AI_P_level_value", "=100"],
                ["AI_F_square_AI_F_shift_buf"]),
        formula("AI", "AI_F_square", 22, "Square of the shifted level", "pow", ["AI_F_shift_value", "=2"],
                ["AI_F_wf3_AI_F_square_buf"]),
        formula("AI", "AI_F_wf3", 23, "Twice the square", "mul", ["AI_F_square_value", "=2"],
                ["AI_F_wf4_AI_F_wf3_buf", "AI_p1_t1_buf"]),
        formula("AI", "AI_F_wf4", 24, "wf3 less the level", "sub", ["AI_F_wf3_value", "AI_P_level_value"]),
        formula("AI", "AI_F_precise", 29, "The level in many digits", "mul", ["AI_P_level_value", "=420250.6256"],
                csv=True),
    ]
    for i, state in enumerate(["steady", "change"]):
        items.append(formula("DI", "DI_F_%s_not" % state, 25 + 2 * i, "Not the %s state" % state, "not",
                             ["DI_P_%s_value" % state], ["DI_F_%s_dbl_DI_F_%s_not_buf" % (state, state)]))
        items.append(formula("DI", "DI_F_%s_dbl" % state, 26 + 2 * i, "The %s state as a double point" % state,
                             "dbl", ["DI_P_%s_value" % state, "DI_F_%s_not_value" % state]))
    return "\n".join(items)


def field_objects():
    return "\n".join([
        field_object("DI", "DI_P_steady", 1, "Steady state", 1, "Single",
                     ["DI_F_steady_not_DI_P_steady_buf", "DI_F_steady_dbl_DI_P_steady_buf"]),
        field_object("DI", "DI_P_change", 2, "Changing state", 2, "Single",
                     ["DI_F_change_not_DI_P_change_buf", "DI_F_change_dbl_DI_P_change_buf"]),
        field_object("AI", "AI_P_level", 3, "Tank level", 40001, "Int16",
                     ["AI_F_shift_AI_P_level_buf", "AI_F_wf4_AI_P_level_buf", "AI_F_precise_AI_P_level_buf",
                      "AI_p1_t2_buf"]),
        field_object("AI", "AI_M_voltage", 4, "Voltage", 40002, "Int16", ["AI_F_apparent_AI_M_voltage_buf"]),
        field_object("AI", "AI_M_current", 5, "Current", 40003, "Int16", ["AI_F_apparent_AI_M_current_buf"]),
    ])


def functions():
    """The Python points: AI_p1 = wf3 - level, calculated by the server of the Python functions."""
    return ('    <Functions>\n'
            '      <PyFunction id="AI_p1" type="AI" oldId="30" comment="wf3 less the level, in Python">\n'
            '        <MxValue id="AI_p1_value"><Value>0</Value>%s</MxValue>\n'
            '        <Buffer id="AI_p1_t1_buf"><Depth>100</Depth></Buffer>\n'
            '        <Buffer id="AI_p1_t2_buf"><Depth>100</Depth></Buffer>\n'
            '        <Expression>\n'
            '          <Operation>difference</Operation>\n'
            '          <a value="AI_F_wf3_value" buffer="AI_p1_t1_buf"/>\n'
            '          <a value="AI_P_level_value" buffer="AI_p1_t2_buf"/>\n'
            '          <Filter class="UpdateValue"><Target ref="AI_p1_value"/>\n'
            '            <Filter class="AddToBuffer">%s</Filter>\n'
            '          </Filter>\n'
            '        </Expression>\n'
            '      </PyFunction>\n'
            '    </Functions>\n' % (INVALID, targets("AI_p1_value")))


def served_objects(station, old):
    lines = []
    if station == "S103":
        for i, (name, vid, inf) in enumerate(SERVED_103):
            lines.append('          <Object type="DI" id="%s_%s" oldId="%d" comment="%s">\n'
                         '            <Address fnCode="128" infoNr="%d"/>\n'
                         '            <MxValue ref="%s"/>\n'
                         '            <SubType>Double</SubType>\n'
                         '            <Buffer id="%s_%s_buf"><Depth>100</Depth></Buffer>\n'
                         '          </Object>' % (station, name, old + i, name, inf, vid, station, name))
        return "\n".join(lines)
    for i, (name, vid, kind, iec, modbus, node) in enumerate(SERVED):
        if station in ("S104", "S104B", "S101U", "S101B") or station.startswith("S104L") or station == "S104H":
            address, more = iec, "<SubType>%s</SubType>" % ("Single" if kind == "DI" else "Float")
        elif station == "SMB":
            address, more = modbus, "" if kind == "DI" else "<Type>float32</Type>"
        elif station == "SWEB":
            address, more = i + 1, ""
        else:
            feeder = 0 if kind == "DI" else 1
            address = node
            more = ('<OPCUA><NodeID>%d</NodeID><Attributes><Type>%s</Type><FeederIdx>%d</FeederIdx><InUse>1</InUse>'
                    '<BrowseName>%s</BrowseName></Attributes></OPCUA>' % (node, kind, feeder, name.capitalize()))
        lines.append('          <Object type="%s" id="%s_%s" oldId="%d" comment="%s">\n'
                     '            <Address>%d</Address><MxValue ref="%s"/>%s\n'
                     '            <Buffer id="%s_%s_buf"><Depth>100</Depth></Buffer>\n'
                     '          </Object>' % (kind, station, name, old + i, name, address, vid, more, station, name))
    if station == "SWEB":
        for i, (name, vid, kind, address) in enumerate(SERVED_WEB):
            lines.append('          <Object type="%s" id="SWEB_%s" oldId="%d" comment="%s">\n'
                         '            <Address>%d</Address><MxValue ref="%s"/>\n'
                         '            <Buffer id="SWEB_%s_buf"><Depth>100</Depth></Buffer>\n'
                         '          </Object>' % (kind, name, old + 40 + i, name, address, vid, name))
    if station == "SUA":
        lines.insert(0, '          <Object type="ST" id="SUA_cabinet" oldId="%d" comment="Cabinet">\n'
                        '            <Address>1</Address>\n'
                        '            <OPCUA><NodeID>1</NodeID><Attributes><Type>ST</Type><FeederIdx>0</FeederIdx>'
                        '<InUse>1</InUse><BrowseName>Cabinet</BrowseName></Attributes></OPCUA>\n'
                        '          </Object>\n'
                        '          <Object type="ST" id="SUA_feeder" oldId="%d" comment="Feeder 1">\n'
                        '            <Address>2</Address>\n'
                        '            <OPCUA><NodeID>2</NodeID><Attributes><Type>ST</Type><FeederIdx>1</FeederIdx>'
                        '<InUse>1</InUse><BrowseName>Feeder1</BrowseName></Attributes></OPCUA>\n'
                        '          </Object>' % (old + 50, old + 51))
    return "\n".join(lines)


ADDRESS_103 = """          <Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>1</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>1</AsduAddressLength>
            <ObjectAddressLength>2</ObjectAddressLength>
          </Address>
          <CommunicationDelay unit="millisecond">0</CommunicationDelay>"""


def channel(number, comment, port, station, protocol, body, logger=""):
    return unit_setup.station_channel(number, comment, port, station.lower(), protocol, body,
                                      served_objects(station, 100 * number), logger)


def main():
    parser = argparse.ArgumentParser()
    for name in ("field", "scada", "scada2", "modbus", "web", "opcua"):
        parser.add_argument("--%s-port" % name, type=int, required=True)
    parser.add_argument("--late-ports", default="")
    parser.add_argument("--holding-port", type=int)
    args = parser.parse_args()
    late = [int(port) for port in args.late_ports.split(",") if port]
    STATIONS.extend("S104L%d" % i for i in range(len(late)))
    if args.holding_port:
        STATIONS.append("S104H")
    channels = [
        channel(1, "Control centre 104", tcp_server(args.scada_port), "S104",
                '          <Type isMaster="0" SubVersion="0">IEC104</Type>', ADDRESS_104 + "\n" + IEC104_PARAMS),
        channel(2, "Control centre 101 unbalanced", serial_line(1), "S101U",
                '          <Type isMaster="0" SubVersion="0">IEC101UB</Type>', LINE_ADDRESS + "\n" + LINE_POLLING),
        channel(3, "Control centre 101 balanced", serial_line(2), "S101B",
                '          <Type isMaster="0" SubVersion="0">IEC101B</Type>', LINE_ADDRESS + "\n" + LINE_POLLING),
        channel(4, "Control system 103", serial_line(3), "S103",
                '          <Type isMaster="0" SubVersion="0">IEC103</Type>', ADDRESS_103),
        channel(5, "SCADA PC", tcp_server(args.modbus_port), "SMB",
                '          <Type SubVersion="0">ModBus TCP</Type>', "          <Address>1</Address>"),
        channel(6, "Web interface", tcp_server(args.web_port), "SWEB", "          <Type>WebServer</Type>",
                "          <EnableLogging>1</EnableLogging>\n          <EnableEvents>1</EnableEvents>\n"
                "          <EnableGenInfo>0</EnableGenInfo>\n          <EnableSSL>0</EnableSSL>"),
        channel(7, "OPC UA server", tcp_server(args.opcua_port, "127.0.0.1"), "SUA", "          <Type>OPC UA</Type>",
                "          <ControllerId>CTRL-0007</ControllerId>\n          <HttpClient active=\"false\"/>",
                logger="OpcUa"),
        channel(8, "Control centre 104 without interrogation", tcp_server(args.scada2_port), "S104B",
                '          <Type isMaster="0" SubVersion="0">IEC104</Type>', ADDRESS_104 + "\n" + IEC104_PARAMS),
    ]
    for i, port in enumerate(late):
        channels.append(channel(9 + i, "Control centre 104, connecting later %d" % i, tcp_server(port), "S104L%d" % i,
                                '          <Type isMaster="0" SubVersion="0">IEC104</Type>',
                                ADDRESS_104 + "\n" + IEC104_PARAMS + "\n" + CYCLIC))
    if args.holding_port:
        channels.append(channel(9 + len(late), "Control centre 104 holding acknowledgements",
                                tcp_server(args.holding_port), "S104H",
                                '          <Type isMaster="0" SubVersion="0">IEC104</Type>',
                                ADDRESS_104 + "\n" + IEC104_PARAMS))
    setup = unit_setup.unit("tests/app/served/make_setup.py", "TEST-SERVED", "25.12.2026", args.field_port,
                            field_objects(), channels, objects=formulas(), field_quality=INVALID)
    end = "  </Device>\n</Setup>"
    print(setup.replace(end, functions() + end))


if __name__ == "__main__":
    main()
