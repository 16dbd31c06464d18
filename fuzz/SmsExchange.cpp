// The exchange files of the SMS daemon as the SMS protocol reads them: an incoming message
// ("received_sms.txt" with its stamp) and the control file ("ctrl_cmd.txt") are the input up to
// and after its first NUL; a third part, after a second NUL, is the daily counter file the
// protocol reads back at start. One protocol (two outputs that take commands, an input of each
// kind) is built once; each input is one run of its task, on the fuzz program's thread (the
// task itself is cancelled), a minute of its clock after the last, so that an interrogation of
// the last input is answered and the next message is taken.
#include "FuzzSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "auxiliary/Sms.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;

pt::ptime g_now(boost::gregorian::date(2031, 3, 4), pt::hours(10));

struct Protocol {
    Protocol() : dir("sms") {
        const fs::path& root = dir.Fresh();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("sms.local.path", boost::any(root / "local"));
        settings.Set("sms.temp.path", boost::any(root / "tmp"));
        lumox::test::SetTestClock([] { return g_now; });
        lumox::test::InstallDiscardingFactories(10);
        std::string objects;
        const char* kinds[][3] = {{"DI", "Door", ""}, {"AI", "Level", ""}, {"CN", "Energy", ""},
                                  {"DO", "Pump", "5"}, {"AO", "Setpoint", "0x7"}};
        int n = 0;
        for (const auto& kind : kinds) {
            const std::string id = std::string(kind[0]) + "_" + std::to_string(n++);
            objects += "<Object type=\"" + std::string(kind[0]) + "\" id=\"" + id + "\" comment=\"" + kind[1] + "\">";
            if (*kind[2] != '\0') objects += std::string("<Address>") + kind[2] + "</Address>";
            objects += "<MxValue id=\"" + id + "_value\"><Value>1</Value></MxValue><Filter class=\"Discard\"/><Buffer id=\"" +
                       id + "_buf\"/></Object>";
        }
        setup = XmlConfig::XMLNodeExt(
            ("<Setup><Channel id=\"chan_s\" comment=\"sms\"><Device id=\"dev\"><Protocol id=\"sms_1\" comment=\"sms\">"
             "<Type>SMS</Type><Address>+3725550100</Address><SmsPerDay>1000000</SmsPerDay><AllowCommands>1"
             "</AllowCommands><AllowReboot>1</AllowReboot></Protocol><Objects>" +
             objects + "</Objects></Device></Channel></Setup>")
                .c_str());
        const XmlConfig::XMLNodeExt channelNode = setup.GetChild("Channel");
        channel = std::make_unique<lumox::test::FakeChannel>(gateway, "chan_s", channelNode);
        sms = std::make_unique<Gateway::Protocol::Sms::Sms>(channel.get(), nullptr, channelNode.GetChild("Device"));
        sms->Register();
        sms->ConfigureProtocolNode();
        sms->GetTask()->CancelAndWait();
        exchange = sms->TempDirectory();
    }

    lumox::fuzz::ScratchDir dir;
    XmlConfig::XMLNodeExt setup;
    lumox::test::FakeGateway gateway;
    std::unique_ptr<lumox::test::FakeChannel> channel;
    std::unique_ptr<Gateway::Protocol::Sms::Sms> sms;
    fs::path exchange;
};

void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Protocol protocol;
    if (size > 8192) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    const std::string message = input.substr(0, first);
    const std::string control = first == std::string::npos ? std::string() : input.substr(first + 1);
    const std::size_t second = control.find('\0');
    Gateway::Protocol::Sms::Sms& sms = *protocol.sms;

    g_now += pt::minutes(1);
    Write(protocol.exchange / "received_sms.txt", message);
    Write(protocol.exchange / "ctrl_cmd.txt", control.substr(0, second));
    Write(protocol.exchange / "stamp_received", "");
    Write(protocol.exchange / "stamp_sent", "");
    sms.Process(boost::system::error_code());
    // The daemon sent what was queued and removed the control file.
    std::error_code ignored;
    fs::remove(protocol.exchange / "ctrl_cmd.txt", ignored);
    fs::remove(protocol.exchange / "stamp_queue", ignored);
    g_now += pt::minutes(1);
    sms.Process(boost::system::error_code());
    if (second != std::string::npos) {
        Write(sms.LocalDirectory() / "sms_counter", control.substr(second + 1));
        sms.InitSmsCounter();
    }
    sms.ClearSmsCounter();
    return 0;
}
