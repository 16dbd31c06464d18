// Bytes from a Lumox outstation as the master takes them from its port. The first input byte
// chooses the sub-version (bits 0-1: Lumox-2, Lumox-2a, Lumox-2c, Lumox-2c reading inputs by
// TS_INQUIRY), whether a control waits on a digital output (bit 2) and whether a clock setting
// is requested (bit 3); the rest arrives on the line after the master's first request, 16 bytes
// a step, and the master takes its steps on it as its channel runs it: one millisecond of its
// clock apart while bytes wait, else at the end of the wait it asked for. A master of each
// sub-version is built once and takes every input of its sub-version, as a running master takes
// reply after reply. Every 12-byte stretch is also decoded as an event reply of each kind.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

boost::posix_time::ptime g_now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

void Prepare() {
    static const bool done = [] {
        lumox::fuzz::QuietLogging();
        lumox::test::InstallDiscardingFactories(10);
        lumox::test::SetTestClock([] { return g_now; });
        return true;
    }();
    (void)done;
}

std::string Setup(const char* subVersion, const std::string& prefix) {
    std::string objects;
    const char* kinds[][2] = {{"DI", "1"}, {"DI", "33"}, {"DI", "40"}, {"AI", "1"}, {"AI", "24"},
                              {"CN", "1"}, {"CN", "8"},   {"DO", "1"},  {"DO", "17"}};
    int n = 0;
    for (const auto& kind : kinds) {
        const std::string id = prefix + kind[0] + std::to_string(n++);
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

// A master of one sub-version on its line, built once per process: a running master takes one
// reply after another on the same line.
struct Master {
    explicit Master(const char* subVersion, const std::string& prefix)
        : setup(Setup(subVersion, prefix).c_str()), channelNode(setup.GetChild("Channel")),
          channel(gateway, channelNode, line.port), master(&channel, nullptr, channelNode.GetChild("Device")) {
        master.Register();
        master.ConfigureProtocolNode();
    }
    lumox::test::FakeGateway gateway;
    lumox::test::LinePair line;
    XmlConfig::XMLNodeExt setup;
    XmlConfig::XMLNodeExt channelNode;
    lumox::test::LineChannel channel;
    Lx::LumoxMaster master;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Prepare();
    if (size < 1 || size > 2048) return 0;
    const char* versions[] = {"4", "5", "6", "22"};
    // Kept for the process and never destroyed: the registries they are entered in may be gone
    // at exit.
    static Master* masters[4] = {};
    Master*& made = masters[data[0] & 3];
    if (made == nullptr) made = new Master(versions[data[0] & 3], "v" + std::to_string(data[0] & 3) + "_");
    lumox::test::LinePair& line = made->line;
    Lx::LumoxMaster& master = made->master;
    {
        line.in.Clear();
        line.out.Clear();
        if (data[0] & 4) {
            const auto& outputs = master.GetLumoxAccess()->GetDigitalOutputs();
            auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(
                Gateway::Value::DigitalValueImpl(2), Gateway::Value::Bitmask::Activation, g_now);
            outputs.front()->GetBuffer()->Push(command);
        }
        if (data[0] & 8) master.RequestTimesync();
        // LUMOX_FUZZ_TRACE=1 prints each request the master sends (for making seeds).
        static const bool trace = std::getenv("LUMOX_FUZZ_TRACE") != nullptr;
        const auto sent = [&line] {
            const lumox::test::Bytes bytes = line.Sent();
            if (trace && !bytes.empty()) {
                for (const uint8_t b : bytes) std::fprintf(stderr, "%02X ", b);
                std::fprintf(stderr, "\n");
            }
        };
        master.Process();
        sent();
        // The channel's cycle: the line delivers a few bytes a step, as a serial line does (a
        // request drops what came before it); a step when bytes are there, else the clock goes
        // to the end of the wait the master asked for (its reply time-out, its communication
        // delay), as the channel sleeps until then. Once the line has nothing left, a few more
        // waits run out.
        constexpr size_t kBytesPerStep = 16;
        size_t fed = 1;
        size_t waits = 0;
        for (size_t step = 0; step < 2 * size + 64 && waits < 8; ++step) {
            if (fed < size) {
                const size_t n = std::min(kBytesPerStep, size - fed);
                line.Receive(lumox::test::Bytes(data + fed, data + fed + n));
                fed += n;
            }
            master.Process();
            sent();
            const bool bytesLeft = fed < size || !line.in.IsEmpty();
            if (master.HasRequestedDelay()) {
                const boost::posix_time::ptime until = master.TakeRequestedDelay();
                if (!bytesLeft && until > g_now) g_now = until;
            }
            g_now += boost::posix_time::milliseconds(1);
            if (!bytesLeft) ++waits;
        }
    }

    Gateway::Port::BufferTemplate<2048> bytes;
    for (size_t i = 1; i < size; ++i) bytes.Push(data[i]);
    for (uint32_t at = 0; at + 12 <= bytes.Size(); at += 12) {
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
