#!/usr/bin/env python3
"""Writes the setup of dnp3_poll_bench.sh: one DNP3 master channel polling an outstation at
127.0.0.1:<port> (link address 1024, the master's 1) for N analog inputs (point indexes 0 to N-1),
and the control centre side that serves them again: Modbus TCP slave channels of up to 1000
objects each (listening on <slave port base> + block, nobody connects).

Every master object keeps its value under its MxValue id and passes a new value on through
UpdateValue, Change and AddToBuffer into the buffer of its slave object, as the examples chain
them. The master's class 1 scan runs every <class1> seconds, classes 2 and 3 once an hour, the
integrity scan once a minute (its period counts minutes); the protocol's status input is DI_0_status.

Usage: dnp3_poll_setup.py <points> <output setup.xml> --port P [--slave-port-base B] [--class1 S]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from points_setup import SETUP_TAIL, centre_channel, parser_of, setup_head, write  # noqa: E402


def setup(points, port, slave_base, class1, block=1000):
    out = [setup_head(f"DNP3-POLL-{points}"),
           '      <Object type="DI" id="DI_0_status" oldId="0" comment="outstation communication"><Address>0</Address>'
           '<MxValue id="DI_0_status_value"><Value>0</Value></MxValue><SubType>Single</SubType>'
           '<Filter class="UpdateValue"><Target ref="DI_0_status_value"/></Filter></Object>\n',
           '    </Objects>\n']
    blocks = (points + block - 1) // block
    out.append('    <Channel id="chan_0" comment="outstation">\n'
               '      <InitializationTimeout unit="second">5</InitializationTimeout>\n'
               '      <PriorityChannel>false</PriorityChannel>\n'
               f'      <Port class="TcpIpClient"><IpAddress>127.0.0.1</IpAddress><PortNumber>{port}</PortNumber>'
               '<Interface>lo</Interface></Port>\n'
               '      <Device id="dev_0_0">\n'
               '        <Protocol id="dnp3_outstation_1" comment="outstation" unique="1">'
               '<Type isMaster="1" SubVersion="0">DNP3 v</Type>'
               '<Address><Local>1</Local><Remote>1024</Remote></Address>'
               '<PollingTimeout unit="millisecond">2000</PollingTimeout>'
               f'<Periods><Integrity>1</Integrity><Class1>{class1}</Class1><Class2>3600</Class2><Class3>3600</Class3></Periods>'
               '<TimeSync isEnabled="false"/><Status ref="DI_0_status"/></Protocol>\n'
               '        <Objects>\n')
    for i in range(points):
        oid = f'AI_0_{i}'
        b, k = divmod(i, block)
        out.append(f'          <Object type="AI" id="{oid}" oldId="{1 + i}" comment="analog {i}">'
                   f'<Address>{i}</Address>'
                   f'<MxValue id="{oid}_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>'
                   f'<SubType>Int16</SubType>'
                   f'<Filter class="UpdateValue"><Target ref="{oid}_value"/>'
                   f'<Filter class="Change"><Filter class="AddToBuffer"><Target ref="AI_{b + 1}_{k}_buf"/></Filter></Filter>'
                   f'</Filter></Object>\n')
    out.append('        </Objects>\n      </Device>\n    </Channel>\n')
    for b in range(blocks):
        count = min(block, points - b * block)
        chan = b + 1
        objects = "".join(
            f'          <Object type="AI" id="AI_{chan}_{k}" oldId="{points + 1 + b * block + k}" '
            f'comment="analog {b * block + k}"><Address>{30001 + k}</Address><MxValue ref="AI_0_{b * block + k}_value"/>'
            f'<Buffer id="AI_{chan}_{k}_buf"><Depth>10</Depth></Buffer></Object>\n'
            for k in range(count))
        out.append(centre_channel(chan, f"mbs_centre_{chan}", f"control centre {chan}", slave_base + b, objects))
    out.append(SETUP_TAIL)
    return "".join(out)


def main():
    parser = parser_of(27100)
    parser.add_argument("--port", type=int, required=True, help="the outstation's TCP port")
    parser.add_argument("--class1", type=int, default=1, help="class 1 scan period in seconds")
    args = parser.parse_args()
    if not 1 <= args.points <= 65535 or not 1 <= args.port <= 65535 or args.class1 < 1:
        sys.exit("points must be 1-65535, the port 1-65535 and the period at least 1 s")
    write(args.output, setup(args.points, args.port, args.slave_port_base, args.class1))


if __name__ == "__main__":
    main()
