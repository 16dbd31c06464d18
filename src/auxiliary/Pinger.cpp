/*
 * Writes a configuration file for an outside ping daemon and reports that daemon's verdict, the
 * presence of a stamp file, as protocol state. Configure derives both paths from the protocol id
 * and sets badStamp_, which the two Process methods share. The channel cycle turns the stamp into
 * Failure or Success, while a task started by CoreConfigured sets the status DI and reschedules
 * itself. Without a stamp path the task does nothing and the channel cycle returns Nothing.
 */
#include "auxiliary/Pinger.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "port/Port.h"
#include "port/TcpIpSetup.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "runtime/DateTime.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/TextPattern.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::Pinger {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;

namespace {

// A file that cannot be opened reads as empty text, which differs from any generated content, so
// Configure then writes the file.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes through a temporary file beside the target, renamed over it.
void WriteReplacing(const fs::path& target, const std::string& content) {
    const fs::path temporary = target.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) throw std::runtime_error("failed to open configuration file");
        out << content;
        // The stream is closed before the test so that errors of the final flush are seen before
        // the rename replaces the old file.
        out.close();
        if (!out) throw std::runtime_error("failed to write to file");
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw std::runtime_error("failed to write to file");
    }
}

}  // namespace

// The id becomes a path component in two places. The character set has no slash but does contain
// the dot, so "." and ".." need their own exclusion.
bool IsValidProtocolId(const std::string& id) {
    static const libcpp::TextPattern form(R"([A-Za-z0-9_.-]{1,64})");
    return form.Matches(id) && id != "." && id != "..";
}

// The task's handler captures this, so the task must not outlive the object.
Impl::Impl(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node) {
    task_ = GetGateway()->GetTaskIo()->AddErrTask("pinger",
                                                  [this](const boost::system::error_code& ec) { Process(ec); });
}

Impl::~Impl() {
    // Waits for a run in progress, since the handler uses badStamp_ and task_, which are destroyed
    // right after this body.
    if (task_ != nullptr) task_->CancelAndWait();
}

void Impl::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
    watchdog_ = XmlConfig::IsYes(protocolNode.GetChild("Watchdog").GetText());
    LOG4CXX_INFO(GetLogger(), "System watchdog: " << (watchdog_ ? 1 : 0));
    if (!watchdog_) return;
    // Returning here leaves watchdog_ true but badStamp_ empty, which is why CoreConfigured tests
    // both.
    if (!IsValidProtocolId(GetId())) {
        LOG4CXX_ERROR(GetLogger(), "Pinger protocol id not usable as a file name: " << GetId());
        return;
    }
    const auto& settings = Gateway::System::Settings::Instance();
    const fs::path directory = settings.GetPath("protocol.icmp.config-path");
    const fs::path file = directory / (GetId() + ".conf");
    // Set before the file is generated, so the stamp is watched even when writing the
    // configuration fails below. The id "gw1" gives "gw1.conf/_stamp_bad" under the procfs
    // setting.
    badStamp_ = settings.GetPath("protocol.icmp.procfs") / (GetId() + ".conf") / "_stamp_bad";
    LOG4CXX_INFO(GetLogger(), "Pinger configuration path: " << file.string());
    // create_directory makes only the last level; a missing parent raises an exception that leaves
    // Configure, as this line is outside the try block.
    if (!fs::exists(directory) && !fs::create_directory(directory)) {
        LOG4CXX_ERROR(GetLogger(), "Failed to create configuration directory: " << directory.string());
    }
    try {
        ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
        if (!port) throw std::runtime_error("port doesn't exist.");
        // A port whose setup is not a TCP/IP client raises std::bad_cast, which is passed on to
        // the caller; other standard exceptions in this block are only logged. The bad_cast
        // handler must stand first, because that type derives from std::exception.
        auto& client = dynamic_cast<Gateway::Port::Network::TcpIpClientSetup&>(*port->GetSetup());
        const std::string target = client.GetIpAddress().ToString();
        const std::string interface = client.GetInterface() != nullptr ? client.GetInterface()->GetName() : "";
        if (!Gateway::Port::Network::Interface::IsValidName(interface)) {
            throw std::runtime_error("interface name not valid: " + interface);
        }
        const ProtocolStatus& status = GetStatus();
        LOG4CXX_INFO(GetLogger(), "Target: " << target);
        LOG4CXX_INFO(GetLogger(), "Timeout: " << libcpp::StreamText(status.GetPollingTimeout()));
        LOG4CXX_INFO(GetLogger(), "Period: " << libcpp::StreamText(status.GetTimeoutRemoveTime()));
        // The integer division drops fractions of a second: a polling timeout of 2.5 s is written
        // as TIMEOUT=2, one of 0.9 s as TIMEOUT=0.
        const std::string content = (boost::format("IP=%1%\nTIMEOUT=%2%\nPERIOD=%3%\nINTERFACE=%4%\nMAX_FAILS=%5%\n") %
                                     target % (status.GetPollingTimeout().total_microseconds() / 1000000) %
                                     (status.GetTimeoutRemoveTime().total_microseconds() / 1000000) % interface %
                                     status.GetTimeoutRemoveCount())
                                        .str();
        // The daemon keeps what it has while the target's setup stays the same.
        if (ReadWhole(file) != content) WriteReplacing(file, content);
    } catch (const std::bad_cast&) {
        throw;
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Failed to generate: " << file.string() << ", because " << e.what());
    }
}

void Impl::CoreConfigured() {
    if (watchdog_ && badStamp_) task_->Trigger();
}

CProtocol::ProcessReturnValue Impl::Process() {
    SetRequestedDelay(protocol::UtcNow() + pt::seconds(1));
    if (badStamp_) {
        std::error_code ec;
        // With an error code, exists returns false on failure, so a stamp that cannot be examined
        // counts as absent and gives Success.
        return fs::exists(*badStamp_, ec) ? Failure : Success;
    }
    if (!warned_) {
        warned_ = true;
        LOG4CXX_WARN(GetLogger(), "Watchdog == No in configuration. This ICMP pinger will not restart issue system reboot");
    }
    return Nothing;
}

void Impl::Process(const boost::system::error_code& ec) {
    // A cancelled run returns without calling StartIn, which ends the chain of runs. Other error
    // codes do not stop the supervision.
    if (ec == boost::asio::error::operation_aborted || !badStamp_) return;
    std::error_code fsError;
    const bool present = fs::exists(*badStamp_, fsError);
    LOG4CXX_DEBUG(GetLogger(), "file exists: " << (present ? 1 : 0));
    SetStatusDi(!present);
    // Each run orders the next one, so the DI follows the stamp with a delay of about two seconds.
    task_->StartIn(pt::seconds(2));
}

}  // namespace Gateway::Protocol::Pinger
