#!/usr/bin/env python3
"""The setup of a unit whose serial masters all read devices on serial ports that are missing
(hw-conf.xml names devices that do not exist): SPA-bus, IEC 62056-21, the Lumox protocol, DNP3,
the balanced and the unbalanced IEC 60870-5-101 master, one channel and serial port each, every
master with a communication input, each of which an IEC 60870-5-104 station serves at IOA
100 + the master's number. One digital input of each master is served at IOA 130 + its number
where the master reads one by a plain address.

    make_setup.py --scada-port PORT > setup.xml
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from unit_setup import setup_head  # noqa: E402

TIMEOUTS = """<PollingTimeout unit="millisecond">500</PollingTimeout>
          <CommunicationDelay unit="millisecond">50</CommunicationDelay>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>"""

IEC101_ADDRESS = """<Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>1</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>1</AsduAddressLength>
            <ObjectAddressLength>2</ObjectAddressLength>
            <CauseOfTransmissionLength>1</CauseOfTransmissionLength>
          </Address>"""

# (name, Type element, Address element, more protocol elements, address of a digital input or None)
MASTERS = [
    ("SPA-bus relay", '<Type isMaster="1" SubVersion="9">Spabus Standard</Type>',
     "<Address><LinkAddress>1</LinkAddress></Address>", '<TimeSync isEnabled="false"/>', None),
    ("IEC 62056-21 meter", '<Type isMaster="1">IEC 62056-21</Type>', "<Address>1</Address>",
     '<TimeSync isEnabled="false"/><Mode>C</Mode>', None),
    ("Lumox outstation", '<Type isMaster="1" SubVersion="6">Lumox v</Type>', "<Address>1</Address>",
     '<TimeSync isEnabled="false"/>', "1"),
    ("DNP3 outstation", '<Type isMaster="1">DNP3 v</Type>', "<Address><Local>1</Local><Remote>1024</Remote></Address>",
     '<TimeSync isEnabled="false"/>', None),
    ("Balanced 101 station", '<Type isMaster="1" SubVersion="0">IEC101B</Type>', IEC101_ADDRESS,
     '<GeneralInterrogationForwarding>false</GeneralInterrogationForwarding><TimeSync isEnabled="false"/>', "100"),
    ("Unbalanced 101 station", '<Type isMaster="1" SubVersion="0">IEC101UB</Type>', IEC101_ADDRESS,
     '<GeneralInterrogationForwarding>false</GeneralInterrogationForwarding><TimeSync isEnabled="false"/>', "100"),
]


def comm_input(n, name):
    return f"""      <Object type="DI" id="DI_{n}_comm" oldId="{n}" comment="{name} communication">
        <Address>0</Address>
        <MxValue id="DI_{n}_comm_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>
        <SubType>Single</SubType>
        <Filter class="UpdateValue"><Target ref="DI_{n}_comm_value"/>
          <Filter class="Change"><Filter class="AddToBuffer"><Target ref="DI_104_{n}"/></Filter></Filter>
        </Filter>
      </Object>
"""


def channel(n, name, type_element, address, more, input_address):
    objects = ""
    if input_address is not None:
        objects = f"""          <Object type="DI" id="DI_{n}_input" oldId="{20 + n}" comment="{name} input">
            <Address>{input_address}</Address>
            <MxValue id="DI_{n}_input_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>
            <SubType>Single</SubType>
            <Filter class="UpdateValue"><Target ref="DI_{n}_input_value"/>
              <Filter class="AddToBuffer"><Target ref="DI_104_{20 + n}"/></Filter>
            </Filter>
          </Object>
"""
    return f"""    <Channel id="chan_{n}" comment="{name}">
      <InitializationTimeout unit="second">20</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
      <Port class="SerialPort">
        <Name>{n}</Name>
        <Baudrate>9600</Baudrate>
        <DataBits>8</DataBits>
        <StopBits>1</StopBits>
        <Parity>none</Parity>
        <FlowControl>none</FlowControl>
        <Echo suppress="0"/>
      </Port>
      <Device id="dev_{n}_0">
        <Protocol id="master_{n}" comment="{name}" unique="{n}">
          {type_element}
          {address}
          {TIMEOUTS}
          {more}
          <Status ref="DI_{n}_comm"/>
        </Protocol>
        <Objects>
{objects}        </Objects>
      </Device>
    </Channel>
"""


def served(n, ref, ioa, comment, buffer):
    return f"""          <Object type="DI" id="DI_S104_{buffer}" oldId="{40 + buffer}" comment="{comment}">
            <Address>{ioa}</Address><MxValue ref="{ref}"/><SubType>Single</SubType><Buffer id="DI_104_{buffer}"><Depth>100</Depth></Buffer>
          </Object>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scada-port", type=int, required=True)
    args = parser.parse_args()
    objects = "".join(comm_input(n, m[0]) for n, m in enumerate(MASTERS, 1))
    channels = "".join(channel(n, *m) for n, m in enumerate(MASTERS, 1))
    station = "".join(served(n, f"DI_{n}_comm_value", 100 + n, f"{m[0]} communication", n)
                      for n, m in enumerate(MASTERS, 1))
    station += "".join(served(n, f"DI_{n}_input_value", 130 + n, f"{m[0]} input", 20 + n)
                       for n, m in enumerate(MASTERS, 1) if m[4] is not None)
    n = len(MASTERS) + 1
    print(setup_head("tests/app/unreachable/serial-masters/make_setup.py", "UNREACHABLE-1", "01.12.2026") + f"""{objects}    </Objects>
{channels}    <Channel id="chan_{n}" comment="Control centre">
      <InitializationTimeout unit="second">20</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
      <Port class="TcpIpServer">
        <PortNumber>{args.scada_port}</PortNumber>
        <ClientIpMask>0.0.0.0</ClientIpMask>
        <Interface>lo</Interface>
      </Port>
      <Device id="dev_{n}_0">
        <Protocol id="iec104s_{n}">
          <Type isMaster="0" SubVersion="0">IEC104</Type>
          <Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>0</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>2</AsduAddressLength>
            <ObjectAddressLength>3</ObjectAddressLength>
          </Address>
          <Iec104Params><t0>30</t0><t1>15</t1><t2>10</t2><t3>20</t3><w>8</w><k>12</k></Iec104Params>
          <TimeSync isEnabled="false"/>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
        </Protocol>
        <Objects>
{station}        </Objects>
      </Device>
    </Channel>
  </Device>
</Setup>""")


if __name__ == "__main__":
    main()
