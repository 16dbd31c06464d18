/*
 * Prepares a modem channel whose link is run by outside programs. Configure reads the port
 * element's settings, calls the virtual InitializeGpio, requires the start script, may replace the
 * sim1_chat file, and only then sets configured_ and starts the thread. GprsModemVxq settles its
 * 3G or 2G mode first and passes on to the base, which calls back into its InitializeGpio. An
 * early return or an exception on this path leaves configured_ false.
 */
#include "auxiliary/GprsModem.h"

#include <fstream>
#include <system_error>

#include <log4cxx/logger.h>

#include "board/HalBase.h"
#include "port/Port.h"
#include "xmlconfig/SetupNode.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "runtime/Settings.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol {

namespace fs = std::filesystem;

namespace {

// A missing key and a setting that throws when read both end in the fallback, so callers get a
// path without handling errors.
fs::path PathSetting(const char* key, const char* fallback) {
    const auto& settings = Gateway::System::Settings::Instance();
    try {
        if (settings.HasValue(key)) return fs::path(settings.GetString(key));
    } catch (const std::exception&) {
    }
    return fallback;
}

// Writes the content through a temporary file in the same directory, renamed over the target.
void WriteReplacing(const fs::path& target, const std::string& content) {
    const fs::path temporary = target.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing before the test flushes the buffer, so a write that fails late, as on a full
        // disk, still shows in the stream state and the target stays untouched.
        out.close();
        if (!out) throw std::runtime_error("Failed to create chat file: \"" + target.string() + "\"");
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw std::runtime_error("Failed to create chat file: \"" + target.string() + "\"");
    }
}

}  // namespace

fs::path PppPeersDirectory() { return PathSetting(kCdmaChatSetting, kDefaultCdmaChat).parent_path(); }

// Works byte by byte: "a\r\nb" becomes "a\nb", while a byte 0x1b ends the whole conversion with an
// exception, so a partly cleaned script never reaches the caller.
std::string CleanChatScript(const std::string& script) {
    std::string out;
    out.reserve(script.size());
    for (const char c : script) {
        // As unsigned char, a byte such as 0xC3 compares as 195 and passes; as a signed char it
        // would be negative and be refused as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\r') continue;
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
            throw std::runtime_error("chat script refused: control byte " + std::to_string(byte));
        }
        out += c;
    }
    return out;
}

// The start script's path is read from the settings once, here; a setting changed later has no
// effect on this object.
GprsModem::GprsModem(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node), startScript_(PathSetting(kStartScriptSetting, kDefaultStartScript)) {
    ProtocolIdString("GprsModem");
    LOG4CXX_INFO(GetLogger(), "GprsModem contstructor");
}

GprsModem::~GprsModem() { Stop(); }

CProtocol::ProcessReturnValue GprsModem::Process() {
    std::lock_guard<std::mutex> lock(processLock_);
    SetRequestedDelay(protocol::UtcNow() + boost::posix_time::seconds(1));
    return static_cast<ProcessReturnValue>(processResult_);
}

void GprsModem::Configure(const XmlConfig::XMLNodeExt&) {
    GatewayIface* gateway = GetGateway();
    if (gateway == nullptr || !gateway->GetHal()) return;
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    if (!port) throw std::runtime_error("port doesn't exist.");
    // The settings come from the port's setup node, not from the node passed as argument.
    const XmlConfig::XMLNodeExt element(static_cast<const XMLNode&>(Gateway::Port::GetSetupNode(*port)));
    if (element.isEmpty()) {
        LOG4CXX_ERROR(GetSetupLogger(), "GPRS initialization failed!");
        return;
    }
    checkPeriod_ = XmlConfig::ToUnsigned(element.GetChild("ConnectionCheckPeriod").GetText());
    if (checkPeriod_ == 0) {
        LOG4CXX_ERROR(GetSetupLogger(), "Connection check period: 20 seconds (default)");
        checkPeriod_ = 20;
    }
    LOG4CXX_INFO(GetSetupLogger(), "Connection check period: " << checkPeriod_);
    try {
        // A failure here is only logged: the start script check, the chat script and the thread
        // start still follow.
        InitializeGpio();
        LOG4CXX_INFO(GetSetupLogger(), "Initialize GPIO - success");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetSetupLogger(), "Failed to initialize GPIO: " << e.what());
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even when its target is
    // missing.
    if (!fs::exists(fs::symlink_status(startScript_, ec)) || ec) {
        LOG4CXX_INFO(GetSetupLogger(), "GPRS initialization aborted, StartPPP script does not exist");
        return;
    }
    const XmlConfig::XMLNodeExt chat = element.GetChild("ChatFile");
    if (chat.isEmpty()) {
        LOG4CXX_INFO(GetLogger(), "Chat file is empty, using sim1_chat or sim2_chat");
    } else if (chat.nClear() > 0 && chat.getClear(0).value != nullptr) {
        LOG4CXX_WARN(GetLogger(), "Using chat from .bin");
        // Only a clear section inside ChatFile replaces the script; an element without one changes
        // no file. An exception from cleaning or writing leaves Configure before the thread
        // starts.
        WriteReplacing(PppPeersDirectory() / "sim1_chat", CleanChatScript(chat.getClear(0).value));
    }
    LOG4CXX_INFO(GetLogger(), "Initialization OK");
    configured_ = true;
    Start();
}

GprsModemVxq::GprsModemVxq(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : GprsModem(channel, setup, node) {
    LOG4CXX_INFO(GetLogger(), "GprsModemVxq contstructor");
}

// Stops the thread while the GPIO members still exist. The base destructor calls Stop again, so
// Stop has to bear a second call.
GprsModemVxq::~GprsModemVxq() { Stop(); }

void GprsModemVxq::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    LOG4CXX_DEBUG(GetSetupLogger(), "GprsModemVxq::Configure");
    const std::string modem = XmlConfig::ToString(GetProtocolXmlNode().GetChild("Modem").GetText());
    // Any other text, "3g" included, keeps the present mode, which is 3G at first. The mode must
    // be settled before GprsModem::Configure, because InitializeGpio reads it.
    if (modem == "3G") threeG_ = true;
    if (modem == "2G") threeG_ = false;
    const char* mode = threeG_ ? "3G" : "2G";
    LOG4CXX_INFO(GetSetupLogger(), "Modem mode: " << mode);
    LOG4CXX_INFO(GetSetupLogger(), "Using " << mode << " modem");
    GprsModem::Configure(protocolNode);
}

void GprsModemVxq::InitializeGpio() {
    LOG4CXX_DEBUG(GetLogger(), "GprsModemVxq::InitializeGpio");
    const libcpp::Hardware::spHalType hal = GetGateway()->GetHal();
    // The input is taken first: if it throws, the supply output is not requested either; if the
    // output throws, the input stays held.
    statusInput_ = hal->Create<libcpp::Hardware::DigitalInput>(21);
    if (threeG_) supplyOutput_ = hal->Create<libcpp::Hardware::DigitalOutput>(20);
}

}  // namespace Gateway::Protocol
