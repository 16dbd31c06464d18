#!/usr/bin/env python3
"""Writes the setup of the lost-devices unit: one master of every kind, each reading a device that
does not answer, and the status input of each served by an IEC 60870-5-104 controlled station.

  make_setup.py --scada-port N --modbus-port N --refused-port N --drop-ports N N N --silent-port N \
                > setup.xml

The devices (devices.py and the socat lines of run.sh):
  chan_1  Modbus TCP   at --modbus-port: drops every connection until the test lets it answer
  chan_2  Modbus TCP   at --refused-port: nothing listens
  chan_3  Modbus RTU   on serial port 1, which nobody answers
  chan_4  DNP3         at the first --drop-ports port: drops every connection
  chan_5  DNP3         at --silent-port: takes the connection and never answers
  chan_6  Lumox        at the second --drop-ports port: drops every connection
  chan_7  IEC 104      at the third --drop-ports port: drops every connection
  chan_8  SPA-bus      on serial port 2
  chan_9  IEC 62056-21 on serial port 3
  chan_10 IEC 101      (unbalanced) on serial port 4
  chan_11 IEC 103      on serial port 5
Master n's status input DI_<n>_comm is the 104 station's single point of IOA n. Every master
tries its lost device again every 2 s after two failed exchanges of 300 ms.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from unit_setup import ADDRESS_104, IEC104_PARAMS, LINE_ADDRESS, serial_line, setup_head, tcp_server  # noqa: E402

INVALID = "<Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask>"
TIMING = """          <PollingTimeout unit="millisecond">300</PollingTimeout>
          <CommunicationDelay unit="millisecond">50</CommunicationDelay>
          <TimeoutRemoveTime unit="second">2</TimeoutRemoveTime>
          <TimeoutRemoveCount>2</TimeoutRemoveCount>
          <TimeSync isEnabled="false"/>"""


def tcp_client(port):
    return ('      <Port class="TcpIpClient">\n'
            '        <IpAddress>127.0.0.1</IpAddress>\n'
            '        <PortNumber>%d</PortNumber>\n'
            '        <Interface>lo</Interface>\n'
            '      </Port>' % port)


def value(oid):
    return '<MxValue id="%s_value"><Value>0</Value>%s</MxValue>' % (oid, INVALID)


def master(number, comment, port, protocol, objects):
    return """    <Channel id="chan_%d" comment="%s">
      <InitializationTimeout unit="second">5</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
%s
      <Device id="dev_%d_0">
        <Protocol id="master_%d" comment="%s" unique="%d">
%s
%s
          <Status ref="DI_%d_comm"/>
        </Protocol>
        <Objects>
%s
        </Objects>
      </Device>
    </Channel>""" % (number, comment, port, number, number, comment, number, protocol, TIMING, number, objects)


def point(kind, oid, old, address, more=""):
    return ('          <Object type="%s" id="%s" oldId="%d" comment="Field value">\n'
            '            <Address%s>%s</Address>\n'
            '            %s\n'
            '            <Filter class="UpdateValue"><Target ref="%s_value"/></Filter>\n'
            '          </Object>' % (kind, oid, old, more, address, value(oid), oid))


def masters(args):
    drop_dnp3, drop_lumox, drop_104 = args.drop_ports
    address_103 = LINE_ADDRESS.replace("<AsduAddressLength>2", "<AsduAddressLength>1").replace(
        "\n            <CauseOfTransmissionLength>1</CauseOfTransmissionLength>", "")
    return [
        (1, "Modbus TCP device", tcp_client(args.modbus_port),
         '          <Type isMaster="1" SubVersion="0">ModBus TCP</Type>\n          <Address>1</Address>',
         point("AI", "AI_1_level", 101, "40001")),
        (2, "Modbus TCP device not listening", tcp_client(args.refused_port),
         '          <Type isMaster="1" SubVersion="0">ModBus TCP</Type>\n          <Address>1</Address>',
         point("AI", "AI_2_level", 201, "40001")),
        (3, "Modbus RTU device", serial_line(1),
         '          <Type isMaster="1" SubVersion="0">ModBus RTU</Type>\n          <Address>11</Address>',
         point("AI", "AI_3_level", 301, "40001")),
        (4, "DNP3 outstation dropping", tcp_client(drop_dnp3),
         '          <Type isMaster="1">DNP3 v</Type>\n          <Address><Local>1</Local><Remote>1024</Remote></Address>',
         point("DI", "DI_4_state", 401, "0")),
        (5, "DNP3 outstation silent", tcp_client(args.silent_port),
         '          <Type isMaster="1">DNP3 v</Type>\n          <Address><Local>1</Local><Remote>1024</Remote></Address>',
         point("DI", "DI_5_state", 501, "0")),
        (6, "Lumox outstation", tcp_client(drop_lumox),
         '          <Type isMaster="1" SubVersion="6">Lumox v</Type>\n          <Address>1</Address>',
         point("DI", "DI_6_state", 601, "1")),
        (7, "IEC 104 outstation", tcp_client(drop_104),
         '          <Type isMaster="1" SubVersion="0">IEC104</Type>\n' + ADDRESS_104 + "\n" + IEC104_PARAMS,
         point("DI", "DI_7_state", 701, "100")),
        (8, "SPA-bus relay", serial_line(2),
         '          <Type isMaster="1" SubVersion="9">Spabus Standard</Type>\n'
         '          <Address><LinkAddress>1</LinkAddress></Address>',
         point("AI", "AI_8_current", 801, "1", ' channelNumber="1" dataType="I"')),
        (9, "Meter", serial_line(3),
         '          <Type isMaster="1">IEC 62056-21</Type>\n          <Address>1</Address>\n          <Mode>C</Mode>',
         point("CN", "CN_9_energy", 901, "1.8.0")),
        (10, "IEC 101 outstation", serial_line(4),
         '          <Type isMaster="1" SubVersion="0">IEC101UB</Type>\n' + LINE_ADDRESS,
         point("DI", "DI_10_state", 1001, "100")),
        (11, "IEC 103 relay", serial_line(5),
         '          <Type isMaster="1" SubVersion="0">IEC103</Type>\n' + address_103,
         point("DI", "DI_11_state", 1101, "1")),
    ]


def status_input(number, comment):
    return ('      <Object type="DI" id="DI_%d_comm" oldId="%d" comment="%s communication">\n'
            '        <Address>0</Address>\n'
            '        %s\n'
            '        <SubType>Single</SubType>\n'
            '        <Filter class="UpdateValue"><Target ref="DI_%d_comm_value"/>'
            '<Filter class="AddToBuffer"><Target ref="S104_%d_buf"/></Filter></Filter>\n'
            '      </Object>' % (number, number, comment, value("DI_%d_comm" % number), number, number))


def station(port, numbers):
    objects = "\n".join('          <Object type="DI" id="S104_%d" oldId="%d" comment="Status %d">\n'
                        '            <Address>%d</Address><MxValue ref="DI_%d_comm_value"/><SubType>Single</SubType>\n'
                        '            <Buffer id="S104_%d_buf"><Depth>100</Depth></Buffer>\n'
                        '          </Object>' % (n, 2000 + n, n, n, n, n) for n in numbers)
    return """    <Channel id="chan_20" comment="Control centre">
      <InitializationTimeout unit="second">5</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
%s
      <Device id="dev_20_0">
        <Protocol id="s104" comment="Control centre">
          <Type isMaster="0" SubVersion="0">IEC104</Type>
%s
%s
          <TimeSync isEnabled="false"/>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
        </Protocol>
        <Objects>
%s
        </Objects>
      </Device>
    </Channel>""" % (tcp_server(port), ADDRESS_104, IEC104_PARAMS, objects)


def main():
    parser = argparse.ArgumentParser()
    for name in ("scada", "modbus", "refused", "silent"):
        parser.add_argument("--%s-port" % name, type=int, required=True)
    parser.add_argument("--drop-ports", type=int, nargs=3, required=True)
    args = parser.parse_args()
    rows = masters(args)
    print(setup_head("tests/app/lost-devices/make_setup.py", "TEST-LOST-DEVICES", "26.12.2026") + """%s
    </Objects>
%s
%s
  </Device>
</Setup>""" % ("\n".join(status_input(n, c) for n, c, _, _, _ in rows),
               "\n".join(master(n, c, p, t, o) for n, c, p, t, o in rows),
               station(args.scada_port, [n for n, _, _, _, _ in rows])))


if __name__ == "__main__":
    main()
