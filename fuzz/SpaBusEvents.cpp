// The event text of a SPA-bus relay's reply as the master takes it from its port: the relay
// answers the master's event read with LF "<1D:" text ":" checksum CR LF, the master's receiver
// assembles it and its cycle applies each event ("SS.sss <channel>E<code>", "/"-separated) to
// its objects with the event's time in the gateway's minute. The first input byte sets the
// gateway's second within the minute (modulo 60) when the reply comes; the rest is the text. The
// master (DIs with plain event codes, with channel-event pairs and as double points, an AI and a
// counter) is built once per process, as a running master takes reply after reply; every other
// request of its cycle gets an empty event reply, a NACK or an ACK.
#include "FuzzSupport.h"
#include "SetupGateway.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "masters/LumoxOutstation.h"
#include "masters/spabus/SpaBusMaster.h"
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace {

boost::posix_time::ptime g_now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

std::string Reply(const std::string& body) {
    const std::string text = "<" + body + ":";
    unsigned sum = 0;
    for (unsigned char c : text) sum ^= c & 0x7Fu;
    static const char kHex[] = "0123456789ABCDEF";
    return "\n" + text + kHex[(sum >> 4) & 0xF] + kHex[sum & 0xF] + "\r\n";
}

using lumox::fuzz::SetupGateway;

const char kSetup[] =
    "<Setup><Device id=\"gw\"><Channel id=\"chan_1\" comment=\"spa\"><Port class=\"SerialPort\"><Name>1</Name></Port>"
    "<Device id=\"dev\"><Protocol id=\"spa_1\" comment=\"relay\"><Type isMaster=\"1\" SubVersion=\"9\">Spabus Standard"
    "</Type><Address><LinkAddress>1</LinkAddress></Address><PollingTimeout>50</PollingTimeout><CommunicationDelay>0"
    "</CommunicationDelay><Status ref=\"DI_99_status\"/><TimeSync isEnabled=\"false\"/></Protocol><Objects>"
    "<Object type=\"DI\" id=\"f_DI_0\" oldId=\"0\"><Address channelNumber=\"3\" dataType=\"I\" onEvent=\"1\" "
    "offEvent=\"2\" medEvent=\"3\" errorEvent=\"4\">1</Address><Filter class=\"Discard\"/><Buffer id=\"f_DI_0_buf\"/>"
    "</Object>"
    "<Object type=\"DI\" id=\"f_DI_1\" oldId=\"1\"><Address channelNumber=\"4\" dataType=\"I\" onEvent=\"5-17\" "
    "offEvent=\"5-18\" medEvent=\"19\" errorEvent=\"0-20\">2</Address><Filter class=\"Discard\"/>"
    "<Buffer id=\"f_DI_1_buf\"/></Object>"
    "<Object type=\"DI\" id=\"f_DI_2\" oldId=\"2\"><Address channelNumber=\"0\" dataType=\"I-DB\" onEvent=\"50\" "
    "offEvent=\"51\" medEvent=\"64\" errorEvent=\"64\">3</Address><Filter class=\"Discard\"/>"
    "<Buffer id=\"f_DI_2_buf\"/></Object>"
    "<Object type=\"AI\" id=\"f_AI_3\" oldId=\"3\"><Address channelNumber=\"1\" dataType=\"V\">4</Address>"
    "<Filter class=\"Discard\"/><Buffer id=\"f_AI_3_buf\"/></Object>"
    "<Object type=\"CN\" id=\"f_CN_4\" oldId=\"4\"><Address channelNumber=\"1\" dataType=\"V\">5</Address>"
    "<Filter class=\"Discard\"/><Buffer id=\"f_CN_4_buf\"/></Object>"
    "</Objects></Device></Channel></Device></Setup>";

// The master on its line, with the setup it was made from; kept for the process and never
// destroyed (the registries it is entered in may be gone at exit).
struct Relay {
    Relay()
        : setup(kSetup), adapter(setup.GetChild("Device")), gateway(&adapter),
          channelNode(setup.GetChild("Device").GetChild("Channel")), channel(gateway, channelNode, line.port),
          master(&channel, adapter.GetChannel(0)->GetProtocol(0), SetupNode(channelNode.GetChild("Device"))) {
        master.Register();
        master.ConfigureProtocolNode();
    }
    XmlConfig::XMLNodeExt setup;
    XmlConfig::XmlGatewayToSetupIface adapter;
    SetupGateway gateway;
    XmlConfig::XMLNodeExt channelNode;
    lumox::test::LinePair line;
    lumox::test::LineChannel channel;
    Gateway::Protocol::SpaBus::SpaBusMasterProtocol master;
};

Relay& TheRelay() {
    static Relay* relay = [] {
        lumox::fuzz::QuietLogging();
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        lumox::test::InstallDiscardingFactories(10);
        lumox::test::SetTestClock([] { return g_now; });
        return new Relay();
    }();
    return *relay;
}

// The answer to one request of the master: the event text to the first event read, an empty
// event reply to the later ones, a NACK to a poll and an ACK to a write.
std::string Answer(const std::string& request, std::string& eventText, bool& delivered) {
    if (request.rfind(">1R", 0) == 0) {
        const bool eventRead = request.find('L') != std::string::npos || request.find('B') != std::string::npos;
        if (!eventRead) return Reply("1N");
        if (!delivered) {
            delivered = true;
            return Reply("1D:" + eventText);
        }
        return Reply("1D:");
    }
    if (request.rfind(">1W", 0) == 0) return Reply("1A");
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 480) return 0;
    Relay& relay = TheRelay();
    // The gateway's clock at the chosen second of a minute.
    const auto minute = g_now - boost::posix_time::seconds(g_now.time_of_day().seconds());
    g_now = minute + boost::posix_time::minutes(1) + boost::posix_time::seconds(data[0] % 60);
    std::string eventText(reinterpret_cast<const char*>(data + 1), size - 1);
    relay.line.in.Clear();
    relay.line.out.Clear();
    bool delivered = false;
    std::string pending;
    // The channel's cycle, one millisecond of the master's clock per step, until the cycle that
    // took the text has ended (or a bound is reached).
    for (int step = 0; step < 400; ++step) {
        const int result = relay.master.Process();
        for (uint8_t b : relay.line.Sent()) {
            if (b != '\r') {
                pending += static_cast<char>(b);
                continue;
            }
            const std::string answer = Answer(pending, eventText, delivered);
            pending.clear();
            relay.line.Receive(lumox::test::Bytes(answer.begin(), answer.end()));
        }
        if (delivered && result != 0 && relay.line.in.IsEmpty()) break;
        g_now += boost::posix_time::milliseconds(1);
    }
    return 0;
}
