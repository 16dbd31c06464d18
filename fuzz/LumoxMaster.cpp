// Bytes from a Lumox outstation as the master takes them from its port. The first input byte
// chooses the sub-version (bits 0-1: Lumox-2, Lumox-2a, Lumox-2c, Lumox-2c reading inputs by
// TS_INQUIRY), whether a control waits on a digital output (bit 2) and whether a clock setting
// is requested (bit 3); the rest arrives on the line after the master's first request, and the
// master takes its steps on it, one millisecond of its clock apart. Every 12-byte stretch is
// also decoded as an event reply of each kind.
#include "FuzzSupport.h"

#include <boost/make_shared.hpp>

#include "masters/LumoxOutstation.h"
#include "masters/lumox/LumoxAccess.h"
#include "masters/lumox/LumoxEvent.h"
#include "masters/lumox/LumoxMaster.h"
#include "protocol/Clock.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Timer.h"

namespace {

namespace Lx = Gateway::Protocol::Lumox;

boost::posix_time::ptime g_now;

void Prepare() {
    static const bool done = [] {
        lumox::fuzz::QuietLogging();
        lumox::test::InstallDiscardingFactories(10);
        lumox::test::SetTestClock([] { return g_now; });
        return true;
    }();
    (void)done;
}

std::string Setup(const char* subVersion) {
    std::string objects;
    const char* kinds[][2] = {{"DI", "1"}, {"DI", "33"}, {"DI", "40"}, {"AI", "1"}, {"AI", "24"},
                              {"CN", "1"}, {"CN", "8"},   {"DO", "1"},  {"DO", "17"}};
    int n = 0;
    for (const auto& kind : kinds) {
        const std::string id = std::string(kind[0]) + std::to_string(n++);
        objects += "<Object type=\"" + std::string(kind[0]) + "\" id=\"" + id + "\"><Address>" + kind[1] +
                   "</Address><Filter class=\"Discard\"/><Buffer id=\"" + id + "_buf\"/></Object>";
    }
    return std::string("<Setup><Channel id=\"c\" comment=\"lumox\"><Device id=\"d\"><Protocol id=\"p\" comment=\"lx\">"
                       "<Type isMaster=\"1\" SubVersion=\"") +
           subVersion +
           "\">Lumox v</Type><Address>1</Address><PollingTimeout>200</PollingTimeout><CommunicationDelay>1"
           "</CommunicationDelay><TimeSync IsEnabled=\"1\"/></Protocol><Objects>" +
           objects + "</Objects></Device></Channel></Setup>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Prepare();
    if (size < 1 || size > 2048) return 0;
    const char* versions[] = {"4", "5", "6", "22"};
    g_now = boost::posix_time::ptime(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

    {
        lumox::test::FakeGateway gateway;
        lumox::test::LinePair line;
        const XmlConfig::XMLNodeExt setup(Setup(versions[data[0] & 3]).c_str());
        const XmlConfig::XMLNodeExt channelNode = setup.GetChild("Channel");
        lumox::test::LineChannel channel(gateway, channelNode, line.port);
        Lx::LumoxMaster master(&channel, nullptr, channelNode.GetChild("Device"));
        master.Register();
        master.ConfigureProtocolNode();
        if (data[0] & 4) {
            const auto& outputs = master.GetLumoxAccess()->GetDigitalOutputs();
            auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(
                Gateway::Value::DigitalValueImpl(2), Gateway::Value::Bitmask::Activation, g_now);
            outputs.front()->GetBuffer()->Push(command);
        }
        if (data[0] & 8) master.RequestTimesync();
        master.Process();
        line.Sent();
        line.Receive(lumox::test::Bytes(data + 1, data + size));
        for (size_t step = 0; step < 2 * size + 64; ++step) {
            master.Process();
            line.Sent();
            g_now += boost::posix_time::milliseconds(1);
        }
    }
    Gateway::ObjectLocator::Clear();

    Gateway::Port::BufferTemplate<2048> bytes;
    for (size_t i = 1; i < size; ++i) bytes.Push(data[i]);
    for (uint32_t at = 0; at + 12 <= bytes.Size(); ++at) {
        const Gateway::Port::OffsetBuffer reply(&bytes, at, 12);
        try {
            Lx::TsLumoxEvent(reply, 4 + (data[0] & 3) % 3).RecordLine();
        } catch (const std::exception&) {
        }
        try {
            Lx::TcLumoxEvent{reply}.RecordLine();
        } catch (const std::exception&) {
        }
        try {
            Lx::OtherLumoxEvent{reply}.RecordLine();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
