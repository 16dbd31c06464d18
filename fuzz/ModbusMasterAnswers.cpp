// A Modbus slave's answers as the master takes them from its port (Modbus TCP) and handles them:
// each answer's check against its request, the decoding of bits, registers of every analog
// type, AI bits, exceptions and write answers into the master's objects, and the VIP410
// variant's status inputs, event counter and event table. The first input byte chooses the
// variant (bit 0: VIP410), a digital command (bit 1), an analog command (bit 2) and a clock
// setting (bit 3); the rest is a chain of answers, each a length byte and that many bytes of
// PDU, framed with the transaction identifier and unit of the request it answers (a length of
// 255 leaves the request unanswered, so its time-out runs). The master takes its steps as its
// channel runs it: one millisecond of its clock apart, and at the end of a time-out when no
// answer comes. A master of each variant is built once per process, as a running master takes
// answer after answer.
#include "FuzzSupport.h"
#include "SetupGateway.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>

#include "database/Events.h"
#include "masters/LumoxOutstation.h"
#include "modbus/ModbusMaster.h"
#include "modbus/ModbusMasterVip.h"
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace {

namespace Mb = Gateway::Protocol::Modbus;
using lumox::test::Bytes;

boost::posix_time::ptime g_now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

using lumox::fuzz::SetupGateway;

struct Object {
    const char* type;
    const char* address;
    const char* subType;
    const char* comment;
    const char* extra;
};

// Every kind of input the master reads, the AI bits, and an output of each kind.
const Object kPlain[] = {
    {"DI", "1", "", "", ""},           {"DI", "2", "", "", ""},           {"DI", "10001", "", "", ""},
    {"DI", "10009", "", "", ""},       {"DI", "40030", "", "", "bitIndex=\"1\""},
    {"DI", "40030", "", "", "bitIndex=\"16\""},                           {"DI", "40031", "", "", "bitIndex=\"0\""},
    {"AI", "30001", "Int16", "", ""},  {"AI", "30002", "UINT", "", ""},   {"AI", "40001", "Int32", "", ""},
    {"AI", "40003", "FP BB", "", ""},  {"AI", "40005", "FP L", "", ""},   {"AI", "40007", "IT", "", ""},
    {"AI", "40009", "FP64 B", "", ""}, {"AI", "40013", "Int32", "mc7x0_t6_ai", ""},
    {"CN", "40015", "Int32", "", ""},  {"DO", "17", "", "c", ""},         {"DO", "33", "Double", "c", ""},
    {"AO", "40020", "Float", "a", ""}, {"AO", "40022", "Normalized", "b", ""},
    {"AI", "40041", "UINT W", "mc7x0_t5_ai", ""},
};
// The VIP410's own status inputs beside ordinary ones, and its outputs.
const Object kVip[] = {
    {"DI", "10001", "", "", ""}, {"DI", "4001", "", "", ""},   {"DI", "4002", "", "", ""},
    {"AI", "40001", "Int32", "", ""}, {"DO", "17", "", "c", ""}, {"AO", "40020", "Float", "a", ""},
};

template <std::size_t N>
std::string Setup(const Object (&objects)[N], unsigned subVersion, const std::string& prefix) {
    std::string xml;
    int n = 0;
    for (const Object& o : objects) {
        const std::string id = prefix + o.type + "_" + std::to_string(n);
        xml += "<Object type=\"" + std::string(o.type) + "\" id=\"" + id + "\" oldId=\"" + std::to_string(n) +
               "\" comment=\"" + o.comment + "\" " + o.extra + "><Address>" + o.address + "</Address>";
        if (*o.subType != '\0') xml += "<SubType>" + std::string(o.subType) + "</SubType>";
        xml += "<Filter class=\"Discard\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        ++n;
    }
    return "<Setup><Device id=\"gw\"><Channel id=\"chan_" + prefix +
           "\" comment=\"\"><Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>1</PortNumber>"
           "</Port><Device id=\"dev\"><Protocol id=\"mb_" + prefix + "\" comment=\"mb\"><Type isMaster=\"1\" "
           "SubVersion=\"" + std::to_string(subVersion) + "\" subType=\"TCP\">ModBus</Type><Address>1</Address>"
           "<PollingTimeout>200</PollingTimeout><CommunicationDelay>0</CommunicationDelay>"
           "<Status ref=\"DI_99_status\"/><TimeSync isEnabled=\"false\"/></Protocol><Objects>" + xml + "</Objects></Device></Channel></Device>"
           "</Setup>";
}

struct MasterBase {
    virtual ~MasterBase() = default;
    virtual Mb::ModbusMaster& Get() = 0;
    lumox::test::LinePair line;
    std::string prefix;
};

template <class Master>
struct MasterOn : MasterBase {
    explicit MasterOn(const std::string& text)
        : setup(text.c_str()), adapter(setup.GetChild("Device")), gateway(&adapter),
          channelNode(setup.GetChild("Device").GetChild("Channel")), channel(gateway, channelNode, line.port),
          master(&channel, adapter.GetChannel(0)->GetProtocol(0), channelNode.GetChild("Device")) {
        master.Register();
        master.ConfigureProtocolNode();
    }
    Mb::ModbusMaster& Get() override { return master; }
    XmlConfig::XMLNodeExt setup;
    XmlConfig::XmlGatewayToSetupIface adapter;
    SetupGateway gateway;
    XmlConfig::XMLNodeExt channelNode;
    lumox::test::LineChannel channel;
    Master master;
};

// Kept for the process and never destroyed: the registries they are entered in may be gone at
// exit.
MasterBase& TheMaster(bool vip) {
    static MasterBase* masters[2] = {};
    MasterBase*& made = masters[vip ? 1 : 0];
    if (made == nullptr) {
        lumox::fuzz::QuietLogging();
        static const bool prepared = [] {
            auto& settings = Gateway::System::Settings::Instance();
            settings.Set("db.buffer.policy", boost::any(std::string("default")));
            settings.Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(15)));
            settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(20)));
            lumox::test::InstallDiscardingFactories(10);
            lumox::test::SetTestClock([] { return g_now; });
            return true;
        }();
        (void)prepared;
        if (vip) {
            made = new MasterOn<Mb::ModbusMasterVip>(Setup(kVip, 13, "v"));
            made->prefix = "v";
        } else {
            made = new MasterOn<Mb::ModbusMaster>(Setup(kPlain, 0, "p"));
            made->prefix = "p";
        }
    }
    return *made;
}

// The buffer of the first output of the kind; null without one.
Gateway::Database::DataEventBufferInterface* OutputBuffer(const std::string& prefix, const char* kind) {
    const Object* objects = prefix == "v" ? kVip : kPlain;
    const std::size_t n = prefix == "v" ? std::size(kVip) : std::size(kPlain);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::string(objects[i].type) != kind) continue;
        const std::string id = prefix + kind + "_" + std::to_string(i) + "_buf";
        try {
            return Gateway::ObjectLocator::GetChecked<Gateway::Database::DataEventBufferInterface>(id);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const uint8_t choice = data[0];
    MasterBase& made = TheMaster(choice & 1);
    Mb::ModbusMaster& master = made.Get();
    lumox::test::LinePair& line = made.line;
    line.in.Clear();
    line.out.Clear();
    if (choice & 2) {
        if (auto* buffer = OutputBuffer(made.prefix, "DO")) {
            buffer->Push(boost::make_shared<Gateway::Value::DigitalControlEvent>(
                Gateway::Value::DigitalValueImpl(2), Gateway::Value::Bitmask::Activation, g_now));
        }
    }
    if (choice & 4) {
        if (auto* buffer = OutputBuffer(made.prefix, "AO")) {
            buffer->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
                Gateway::Value::AnalogValueImpl(12.5), Gateway::Value::Bitmask::Activation, g_now));
        }
    }
    if (choice & 8) master.RequestTimesync();

    std::size_t at = 1;
    std::size_t idle = 0;
    for (std::size_t step = 0; step < 4 * size + 64 && idle < 6; ++step) {
        master.Process();
        const Bytes sent = line.Sent();
        if (sent.size() >= 7) {
            // LUMOX_FUZZ_TRACE=1 prints each request's PDU (for making seeds).
            static const bool trace = std::getenv("LUMOX_FUZZ_TRACE") != nullptr;
            if (trace) {
                for (std::size_t i = 7; i < sent.size(); ++i) std::fprintf(stderr, "%02X ", sent[i]);
                std::fprintf(stderr, "\n");
            }
            if (at >= size) {
                ++idle;
            } else {
                const std::size_t n = data[at++];
                if (n != 255) {
                    const std::size_t length = std::min(n, size - at);
                    Bytes frame = {sent[0], sent[1], 0, 0, static_cast<uint8_t>((length + 1) >> 8),
                                   static_cast<uint8_t>((length + 1) & 0xFF), sent[6]};
                    frame.insert(frame.end(), data + at, data + at + length);
                    at += length;
                    line.Receive(frame);
                }
            }
        }
        // Nothing on the line: the channel sleeps until the master's wait runs out.
        g_now += boost::posix_time::milliseconds(line.in.IsEmpty() ? 250 : 1);
        if (at >= size && line.in.IsEmpty() && sent.empty()) ++idle;
    }
    return 0;
}
