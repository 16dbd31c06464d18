#include "port/PortSetup.h"

#include <boost/format.hpp>

namespace Gateway::Port {

std::ostream& operator<<(std::ostream& os, const PortSetup& setup) {
    setup.Print(os);
    return os;
}

void SerialPortSetup::Print(std::ostream& os) const {
    const int parity = GetParity();
    const int flow = GetFlowControl();
    os << boost::format("Port number: %1%, Serial port setup data: %2% %3%%4%%5% FC: %6% Echo: %7%") %
              GetPortNumber() % GetBaudrate() % GetDataBits() %
              (parity == ParityOdd ? 'O' : parity == ParityEven ? 'E' : 'N') % GetStopBits() %
              (flow == FlowSoftware ? "Software" : flow == FlowHardware ? "Hardware" : "None") %
              (GetEchoSuppress() ? "Suppress" : "Off");
}

}  // namespace Gateway::Port
