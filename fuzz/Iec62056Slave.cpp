// Bytes from a reader as the IEC 62056-21 meter side takes them from its port: the first byte
// sets the size of the reads (1 to 256), the rest arrives in reads of that size with a step after
// each, one millisecond of the clock apart. Whatever came, a complete request that follows is
// answered with the identification: the program aborts when it is not.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "masters/LumoxOutstation.h"
#include "masters/iec62056/Iec62056Slave.h"
#include "protocol/Clock.h"

namespace {

boost::posix_time::ptime g_now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

// The meter on its line, built once per process: a running meter takes request after request.
struct Meter {
    Meter()
        : setup(XMLNode::parseString("<Setup><Channel id=\"c\"><Device id=\"d\"><Protocol id=\"p\"><Type isMaster=\"0\">"
                                     "IEC 62056-21</Type></Protocol></Device></Channel></Setup>",
                                     "Setup")),
          channelNode(setup.GetChild("Channel")),
          channel(gateway, channelNode, line.port),
          meter(&channel, nullptr, channelNode.GetChild("Device")) {}
    lumox::test::FakeGateway gateway;
    lumox::test::LinePair line;
    XmlConfig::XMLNodeExt setup;
    XmlConfig::XMLNodeExt channelNode;
    lumox::test::LineChannel channel;
    Gateway::Protocol::Iec62056::Slave meter;
};

void Step(Meter& m) {
    m.meter.Process();
    if (m.meter.HasRequestedDelay()) m.meter.TakeRequestedDelay();
    g_now += boost::posix_time::milliseconds(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool prepared = [] {
        lumox::fuzz::QuietLogging();
        lumox::test::SetTestClock([] { return g_now; });
        return true;
    }();
    (void)prepared;
    if (size < 1 || size > 70000) return 0;
    // Kept for the process and never destroyed: the registries it is entered in may be gone at exit.
    static Meter* made = new Meter();
    Meter& m = *made;
    const size_t chunk = size_t{data[0]} + 1;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = std::min(chunk, size - at);
        m.line.Receive(lumox::test::Bytes(data + at, data + at + n));
        Step(m);
    }
    for (int i = 0; i < 20; ++i) Step(m);
    m.line.Sent();
    const std::string request = "/?!\r\n";
    m.line.Receive(lumox::test::Bytes(request.begin(), request.end()));
    std::string sent;
    for (int i = 0; i < 2000 && sent.find("/QZX") == std::string::npos; ++i) {
        Step(m);
        const lumox::test::Bytes bytes = m.line.Sent();
        sent.append(bytes.begin(), bytes.end());
    }
    if (sent.find("/QZX0\r\n") == std::string::npos) std::abort();
    // The readout it begins ends, so that the next input finds the meter waiting for a request.
    const std::string select = "\x06" "050\r\n";
    m.line.Receive(lumox::test::Bytes(select.begin(), select.end()));
    for (int i = 0; i < 20; ++i) Step(m);
    m.line.Sent();
    return 0;
}
