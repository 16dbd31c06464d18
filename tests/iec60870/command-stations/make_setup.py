#!/usr/bin/env python3
"""Writes the setup of the command stations' unit: three controlled stations (IEC 60870-5-104 on
a TCP port, IEC 60870-5-101 on an unbalanced and on a balanced serial line), each serving the
same commands and set-points, whose outputs end on a Modbus TCP field device.

  make_setup.py --field-port N --scada-port N [--timesync] > setup.xml

Each station serves, for each kind (single, double and regulating-step command; normalised,
scaled and short float set-point; bitstring command with time tag), four objects: one executed directly and three with select
before operate (one for the select time-out, one to be selected beside another). Object address
1000 + 10 x kind + set (kind 0 SC .. 5 SE float, 6 BO; set 0 direct, 1 select, 2 select for the
time-out, 3 the other select); station s's object ends on the field device's coil
100 s + 10 kind + set (commands) or on the holding registers 100 s + 50 + 16 (kind - 3) + 4 set (apart, so that the master writes each alone),
a float of two registers (set-points).
Commands pass an output controller, set-points go to the field device's master as they are.
Stations: 0 the 104 station (common address 1, two octets; object addresses of three; its time
zone UTC, so that a command's time tag is UTC), 1 the
unbalanced and 2 the balanced 101 station (link address 1 of one octet, common address 1 of
two octets, object addresses of two, cause of transmission of one octet). With --timesync the
stations take the clock synchronisations of their centres (the unit's clock is set, or recorded).
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import unit_setup  # noqa: E402
from unit_setup import ADDRESS_104, IEC104_PARAMS, LINE_ADDRESS, LINE_POLLING, serial_line, tcp_server  # noqa: E402

KINDS = [("SC", "DO", "Single"), ("DC", "DO", "Double"), ("RC", "DO", "RegStep"),
         ("SN", "AO", "Normalized"), ("SS", "AO", "Scaled"), ("SF", "AO", "Float"), ("BO", "AO", "Bitstring32")]
# The bitstring command has a time tag: its objects take time-tagged commands.
TIMED = {"BO"}
SETS = [("direct", "Direct"), ("select", "Select"), ("late", "Select"), ("other", "Select")]
STATIONS = ["104", "101u", "101b"]


def coil(station, kind, slot):
    return 100 * station + 10 * kind + slot


def register(station, kind, slot):
    return 100 * station + 50 + 16 * (kind - 3) + 4 * slot


def ioa(kind, slot):
    return 1000 + 10 * kind + slot


def field_objects():
    lines = []
    for s in range(len(STATIONS)):
        for k, (name, kind, _) in enumerate(KINDS):
            for j, _ in enumerate(SETS):
                oid = "F_%d_%d_%d" % (s, k, j)
                if kind == "DO":
                    address, subtype = coil(s, k, j) + 1, "Single"
                else:
                    address, subtype = 40001 + register(s, k, j), "Float"
                lines.append(
                    '          <Object type="%s" id="%s" oldId="%d" comment="Field %s %s %d">\n'
                    '            <Address>%d</Address>\n'
                    '            <MxValue id="%s_value"><Value>0</Value></MxValue>\n'
                    '            <SubType>%s</SubType>\n'
                    '            <Buffer id="%s_buf"><Depth>10</Depth></Buffer>\n'
                    '          </Object>' % (kind, oid, 1000 + 100 * s + 10 * k + j, STATIONS[s], name, j, address,
                                           oid, subtype, oid))
    return "\n".join(lines)


def served_objects(s):
    lines = []
    for k, (name, kind, subtype) in enumerate(KINDS):
        for j, (_, execution) in enumerate(SETS):
            oid = "S_%d_%d_%d" % (s, k, j)
            field = "F_%d_%d_%d" % (s, k, j)
            time = ' time="yes"' if name in TIMED else ''
            head = ('          <Object type="%s" id="%s" oldId="%d" comment="%s %s %d">\n'
                    '            <Address>%d</Address>\n'
                    '            <MxValue ref="%s_value"/>\n'
                    '            <SubType exec="%s"%s>%s</SubType>\n'
                    '            <Buffer id="%s_buf"><Depth>10</Depth></Buffer>\n'
                    % (kind, oid, 5000 + 1000 * s + 10 * k + j, STATIONS[s], name, j, ioa(k, j), field, execution, time,
                       subtype, oid))
            if kind == "DO":
                body = ('            <Buffer id="%s_ctrl"><Depth>10</Depth></Buffer>\n'
                        '            <Filter class="OutputController">\n'
                        '              <Count>1</Count>\n'
                        '              <Retry unit="second">5</Retry>\n'
                        '              <FirstControl>true</FirstControl>\n'
                        '              <Buffer ref="%s_ctrl"/>\n'
                        '              <Response><Filter class="AddToBuffer"><Target ref="%s_ctrl"/></Filter></Response>\n'
                        '              <Filter class="AddToBuffer"><Target ref="%s_buf"/></Filter>\n'
                        '            </Filter>\n' % (oid, oid, oid, field))
            else:
                body = '            <Filter class="AddToBuffer"><Target ref="%s_buf"/></Filter>\n' % field
            tail = ('            <Response><Filter class="AddToBuffer"><Target ref="%s_buf"/></Filter></Response>\n'
                    '          </Object>' % oid)
            lines.append(head + body + tail)
    return "\n".join(lines)


def station(s, port, protocol, body):
    return unit_setup.station_channel(s + 1, "Control centre %s" % STATIONS[s], port, "centre_%s" % STATIONS[s],
                                      protocol, body, served_objects(s))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--field-port", type=int, required=True)
    parser.add_argument("--scada-port", type=int, required=True)
    parser.add_argument("--timesync", action="store_true")
    args = parser.parse_args()
    stations = [
        station(0, tcp_server(args.scada_port), '          <Type isMaster="0" SubVersion="0">IEC104</Type>',
                ADDRESS_104 + "\n" + IEC104_PARAMS + "\n          <Timezone>UTC0</Timezone>"),
        station(1, serial_line(1), '          <Type isMaster="0" SubVersion="0">IEC101UB</Type>',
                LINE_ADDRESS + "\n" + LINE_POLLING),
        station(2, serial_line(2), '          <Type isMaster="0" SubVersion="0">IEC101B</Type>',
                LINE_ADDRESS + "\n" + LINE_POLLING),
    ]
    if args.timesync:
        stations = [text.replace('<TimeSync isEnabled="false"/>', '<TimeSync isEnabled="true"/>') for text in stations]
    print(unit_setup.unit("tests/iec60870/command-stations/make_setup.py", "TEST-COMMAND-STATIONS", "16.12.2026",
                          args.field_port, field_objects(), stations))


if __name__ == "__main__":
    main()
