"""Pieces of a test unit's etc/setup.xml, for the make_setup.py of the units under tests/: the
unit's frame (its setup head, the loopback interface, the communication input of its field
device and the field device's Modbus TCP master channel), the channel of a station it serves
and the ports and addressing that the stations share.

  import os, sys
  sys.dont_write_bytecode = True
  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
  import unit_setup
"""


def tcp_server(port, ip=""):
    """A TCP server port on the loopback interface (bound to the address given, else to all)."""
    return ('      <Port class="TcpIpServer">\n%s'
            '        <PortNumber>%d</PortNumber>\n'
            '        <ClientIpMask>0.0.0.0</ClientIpMask>\n'
            '        <Interface>lo</Interface>\n'
            '      </Port>' % (("        <IpAddress>%s</IpAddress>\n" % ip) if ip else "", port))


def serial_line(number):
    """Serial port <number> of the board's hw-conf.xml, at 9600 8E1."""
    return ('      <Port class="SerialPort">\n'
            '        <Name>%d</Name>\n'
            '        <Baudrate>9600</Baudrate>\n'
            '        <DataBits>8</DataBits>\n'
            '        <StopBits>1</StopBits>\n'
            '        <Parity>even</Parity>\n'
            '        <FlowControl>none</FlowControl>\n'
            '      </Port>' % number)


# A 101 station's addressing: link address 1 of one octet, common address 1 of two octets, object
# addresses of two, cause of transmission of one octet.
LINE_ADDRESS = """          <Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>1</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>2</AsduAddressLength>
            <ObjectAddressLength>2</ObjectAddressLength>
            <CauseOfTransmissionLength>1</CauseOfTransmissionLength>
          </Address>"""

LINE_POLLING = '          <PollingTimeout unit="millisecond">1000</PollingTimeout>'

# A 104 station's addressing: common address 1 of two octets, object addresses of three.
ADDRESS_104 = """          <Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>0</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>2</AsduAddressLength>
            <ObjectAddressLength>3</ObjectAddressLength>
          </Address>"""

IEC104_PARAMS = "          <Iec104Params><t0>30</t0><t1>15</t1><t2>10</t2><t3>20</t3><w>8</w><k>12</k></Iec104Params>"


def station_channel(number, comment, port, protocol_id, protocol_type, body, objects, logger=""):
    """Channel chan_<number> with one device (dev_<number>_0) of the protocol: its port, its type
    line, the protocol's further settings (body) and its objects."""
    return """    <Channel id="chan_%d" comment="%s"%s>
      <InitializationTimeout unit="second">5</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
%s
      <Device id="dev_%d_0">
        <Protocol id="%s" comment="%s">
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
    </Channel>""" % (number, comment, (' logger="%s"' % logger) if logger else "", port, number, protocol_id,
                     comment, protocol_type, body, objects)


def setup_head(written_by, setup_device, date):
    """The head of a unit's setup, up to and with the opening of its Objects: written by the
    script named, its setup device's name and date, the loopback interface."""
    return """<?xml version="1.0" encoding="UTF-8"?>
<!-- Written by %s. -->
<Setup device="Gateway">
  <Device id="Gateway">
    <QNV>
      <Version>6.1.0.2190</Version>
      <SetupDevice>%s</SetupDevice>
      <Date>%s</Date>
      <Time>09:00:00</Time>
      <UserName>engineer</UserName>
      <ComputerNetName>workstation</ComputerNetName>
    </QNV>
    <Interfaces>
      <Interface name="lo">
        <IpAddress>127.0.0.1</IpAddress>
        <Netmask>255.0.0.0</Netmask>
        <Gateway>0.0.0.0</Gateway>
      </Interface>
    </Interfaces>
    <Objects>
""" % (written_by, setup_device, date)


def unit(written_by, setup_device, date, field_port, field_objects, channels, objects="", field_quality=""):
    """The whole setup: the unit's head, the communication input DI_0_field of the Modbus TCP field
    device at 127.0.0.1:<field_port> (its value's quality field_quality) and the unit's further
    objects, the field device's channel chan_0 with its objects, then the channels given."""
    return setup_head(written_by, setup_device, date) + """      <Object type="DI" id="DI_0_field" oldId="0" comment="Field device communication">
        <Address>0</Address>
        <MxValue id="DI_0_field_value"><Value>0</Value>%s</MxValue>
        <SubType>Single</SubType>
      </Object>
%s    </Objects>
    <Channel id="chan_0" comment="Field device">
      <InitializationTimeout unit="second">5</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
      <Port class="TcpIpClient">
        <IpAddress>127.0.0.1</IpAddress>
        <PortNumber>%d</PortNumber>
        <Interface>lo</Interface>
      </Port>
      <Device id="dev_0_0">
        <Protocol id="field_0" comment="Field device" unique="1">
          <Type isMaster="1" SubVersion="0">ModBus TCP</Type>
          <Address>1</Address>
          <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
          <PollingTimeout unit="millisecond">500</PollingTimeout>
          <CommunicationDelay unit="millisecond">50</CommunicationDelay>
          <TimeoutRemoveTime unit="second">5</TimeoutRemoveTime>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
          <TimeSync isEnabled="false"/>
          <Status ref="DI_0_field"/>
        </Protocol>
        <Objects>
%s
        </Objects>
      </Device>
    </Channel>
%s
  </Device>
</Setup>""" % (field_quality, (objects + "\n") if objects else "", field_port, field_objects, "\n".join(channels))
