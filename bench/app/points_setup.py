#!/usr/bin/env python3
"""Writes a setup of N master points served again by slave objects.

Each block of up to 1000 points (--block) is one Modbus TCP master channel (a field device at
127.0.0.1:<field port>, absent unless something listens there) and one Modbus TCP slave channel
(listening on <slave port base> + block). Every master object keeps its value under its MxValue
id; the slave object names it with MxValue ref and has a buffer of its own, which its master
object's filters fill (AddToBuffer).

The master polls its field device with a pause of --delay-ms between requests (CommunicationDelay).

Usage: points_setup.py <points> <output setup.xml> [--field-port P] [--slave-port-base B] [--block N]
                       [--delay-ms MS]
"""
import argparse
import sys


def setup_head(name):
    """The opening of a setup named name up to its global objects (left open)."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Setup device="Gateway">\n  <Device id="Gateway">\n'
            f'    <QNV><Version>6.1.0.2190</Version><SetupDevice>{name}</SetupDevice></QNV>\n'
            '    <Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask>'
            '<Gateway>0.0.0.0</Gateway></Interface></Interfaces>\n    <Objects>\n')


SETUP_TAIL = '  </Device>\n</Setup>\n'


def parser_of(slave_port_base):
    """The arguments every benchmark setup takes: point count, output file, first slave port."""
    parser = argparse.ArgumentParser()
    parser.add_argument("points", type=int)
    parser.add_argument("output")
    parser.add_argument("--slave-port-base", type=int, default=slave_port_base)
    return parser


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def object_xml(kind, obj_id, old_id, address, value_xml, body=""):
    return (f'          <Object type="{kind}" id="{obj_id}" oldId="{old_id}" comment="point {old_id}">\n'
            f'            <Address>{address}</Address>\n'
            f'            {value_xml}\n{body}'
            f'          </Object>\n')


def centre_channel(channel, protocol_id, comment, port, objects):
    """A Modbus TCP slave channel listening on the port, serving the objects (XML text)."""
    return (f'    <Channel id="chan_{channel}" comment="{comment}">\n'
            '      <InitializationTimeout unit="second">5</InitializationTimeout>\n'
            '      <PriorityChannel>false</PriorityChannel>\n'
            f'      <Port class="TcpIpServer"><PortNumber>{port}</PortNumber>'
            '<ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>\n'
            f'      <Device id="dev_{channel}_0">\n'
            f'        <Protocol id="{protocol_id}" comment="{comment}"><Type SubVersion="0">ModBus TCP</Type>'
            '<Address>1</Address><TimeSync isEnabled="false"/></Protocol>\n'
            '        <Objects>\n' + objects +
            '        </Objects>\n      </Device>\n    </Channel>\n')


def setup(points, field_port, slave_base, block=1000, delay_ms=0):
    out = [setup_head(f"POINTS-{points}")]
    blocks = (points + block - 1) // block
    for b in range(blocks):
        out.append(f'      <Object type="DI" id="DI_{b}_status" oldId="{b}" comment="field device {b + 1} communication"><Address>{b}</Address>'
                   f'<MxValue id="DI_{b}_status_value"><Value>0</Value></MxValue><SubType>Single</SubType>'
                   f'<Filter class="UpdateValue"><Target ref="DI_{b}_status_value"/></Filter></Object>\n')
    out.append('    </Objects>\n')
    old = blocks
    for b in range(blocks):
        count = min(block, points - b * block)
        master, slave = 2 * b, 2 * b + 1
        out.append(f'    <Channel id="chan_{master}" comment="field devices {b + 1}">\n'
                   '      <InitializationTimeout unit="second">5</InitializationTimeout>\n'
                   '      <PriorityChannel>false</PriorityChannel>\n'
                   f'      <Port class="TcpIpClient"><IpAddress>127.0.0.1</IpAddress><PortNumber>{field_port}'
                   '</PortNumber><Interface>lo</Interface></Port>\n'
                   f'      <Device id="dev_{master}_0">\n'
                   f'        <Protocol id="mb_field_{b + 1}" comment="field device {b + 1}" unique="{b + 1}"><Type isMaster="1" SubVersion="0">'
                   'ModBus TCP</Type><Address>1</Address><PollingTimeout unit="millisecond">500</PollingTimeout>'
                   f'<CommunicationDelay unit="millisecond">{delay_ms}</CommunicationDelay>'
                   '<TimeoutRemoveTime unit="second">5</TimeoutRemoveTime><TimeoutRemoveCount>5</TimeoutRemoveCount>'
                   f'<TimeSync isEnabled="false"/><Status ref="DI_{b}_status"/></Protocol>\n'
                   '        <Objects>\n')
        first_old = old
        for i in range(count):
            oid = f'AI_{master}_{i}'
            body = (f'            <SubType>Int16</SubType>\n'
                    f'            <Filter class="UpdateValue"><Target ref="{oid}_value"/>'
                    f'<Filter class="AddToBuffer"><Target ref="AI_{slave}_{i}_buf"/></Filter></Filter>\n')
            value = (f'<MxValue id="{oid}_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit>'
                     f'<Bit>NotTopical</Bit></Bitmask></MxValue>')
            out.append(object_xml("AI", oid, old, 40001 + i, value, body))
            old += 1
        out.append('        </Objects>\n      </Device>\n    </Channel>\n')
        objects = "".join(
            object_xml("AI", f'AI_{slave}_{i}', first_old + i, 30001 + i, f'<MxValue ref="AI_{master}_{i}_value"/>',
                       f'            <Buffer id="AI_{slave}_{i}_buf"><Depth>10</Depth></Buffer>\n')
            for i in range(count))
        out.append(centre_channel(slave, f"mbs_scada_{b + 1}", f"control centre {b + 1}", slave_base + b, objects))
    out.append(SETUP_TAIL)
    return "".join(out)


def main():
    parser = parser_of(25000)
    parser.add_argument("--field-port", type=int, default=1)
    parser.add_argument("--block", type=int, default=1000, help="points per channel pair")
    parser.add_argument("--delay-ms", type=int, default=0, help="CommunicationDelay of the masters")
    args = parser.parse_args()
    if args.points < 1 or not 1 <= args.block <= 9999 or args.delay_ms < 0:
        sys.exit("points must be at least 1, a block 1-9999 and the delay not negative")
    write(args.output, setup(args.points, args.field_port, args.slave_port_base, args.block, args.delay_ms))


if __name__ == "__main__":
    main()
