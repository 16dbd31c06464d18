#pragma once
// The GPRS modem channel: it talks to no device itself. The PPP link is run by programs outside
// the system (a start script, the PPP daemon, chat); configuring the protocol prepares them:
// the settings of the channel's port element, the modem's GPIO lines, the check that the
// start script exists, and the modem's chat script when the setup carries one.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "protocol/CProtocol.h"
#include "runtime/Thread.h"

namespace libcpp::Hardware {
class DigitalInput;
class DigitalOutput;
}  // namespace libcpp::Hardware

namespace Gateway::Protocol {

// The chat file whose presence means a CDMA modem (no GPRS protocol then); its directory is
// where the modem's chat scripts live.
constexpr const char* kCdmaChatSetting = "protocol.gprs.cdma-chat.path";
constexpr const char* kDefaultCdmaChat = "/etc/ppp/peers/cdma_chat";
// The PPP start script whose existence configuration requires.
constexpr const char* kStartScriptSetting = "protocol.gprs.start-script.path";
constexpr const char* kDefaultStartScript = "/usr/local/bin/ppp/StartPPP";

// The directory of the chat scripts: that of the setting kCdmaChatSetting.
std::filesystem::path PppPeersDirectory();
// The chat script as written: carriage returns removed; std::runtime_error for a NUL byte or a
// control byte other than TAB and LF.
std::string CleanChatScript(const std::string& script);

class GprsModem : public Channel2Protocol, public libcpp::Thread {
public:
    GprsModem(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~GprsModem() override;

    // Reads the port element's settings, takes the GPIO lines, checks the start script, writes
    // the chat script and starts the thread. Nothing without the gateway's hardware abstraction.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // Asks to be called again in a second; does nothing else.
    ProcessReturnValue Process() override;

    bool IsConfigured() const { return configured_.load(); }
    uint32_t GetConnectionCheckPeriod() const { return checkPeriod_; }

protected:
    // Takes the modem's GPIO lines; errors are logged by Configure, which goes on.
    virtual void InitializeGpio() {}
    void main() override {}

private:
    std::atomic<bool> configured_{false};
    std::filesystem::path startScript_;
    int32_t processResult_ = 0;
    std::mutex processLock_;
    uint32_t checkPeriod_ = 20;
};

// The modem edition's GPRS modem: the modem type ("Modem": "3G" or "2G"), the modem status
// input (HAL function 21) and, in 3G mode, the modem's 5 V supply output (HAL function 20),
// held while the object lives; its thread ends at once.
class GprsModemVxq : public GprsModem {
public:
    GprsModemVxq(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~GprsModemVxq() override;

    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;

    bool Is3G() const { return threeG_; }
    const boost::shared_ptr<libcpp::Hardware::DigitalInput>& GetStatusInput() const { return statusInput_; }
    const boost::shared_ptr<libcpp::Hardware::DigitalOutput>& GetSupplyOutput() const { return supplyOutput_; }

protected:
    void InitializeGpio() override;
    void main() override {}

private:
    boost::shared_ptr<libcpp::Hardware::DigitalInput> statusInput_;
    boost::shared_ptr<libcpp::Hardware::DigitalOutput> supplyOutput_;
    bool threeG_ = true;
};

}  // namespace Gateway::Protocol
