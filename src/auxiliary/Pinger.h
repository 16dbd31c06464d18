#pragma once
// Supervision of one network target through an ICMP pinger daemon outside the system: the
// gateway writes the daemon's configuration file for the target and mirrors the daemon's "bad"
// stamp into the protocol's status.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "protocol/CProtocol.h"

namespace Gateway {
class ErrTaskIo;
}

namespace Gateway::Protocol::Pinger {

// A protocol id that may name a file: letters, digits, "_", "." and "-", not "." or "..".
bool IsValidProtocolId(const std::string& id);

class Impl : public Channel2Protocol {
public:
    Impl(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~Impl() override;

    // The generic configuration, the watchdog setting and the daemon's configuration file
    // (rewritten when its content differs).
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // Starts watching the stamp when the watchdog is on.
    void CoreConfigured() override;
    // The channel cycle: a time-out while the stamp exists; without the watchdog nothing.
    ProcessReturnValue Process() override;
    // One task run: the status DI from the stamp.
    void Process(const boost::system::error_code& ec);

    bool IsWatchdog() const { return watchdog_; }
    const std::optional<std::filesystem::path>& GetBadStamp() const { return badStamp_; }

private:
    bool watchdog_ = false;
    bool warned_ = false;
    std::optional<std::filesystem::path> badStamp_;
    Gateway::ErrTaskIo* task_ = nullptr;
};

}  // namespace Gateway::Protocol::Pinger
