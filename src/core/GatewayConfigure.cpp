// The core configures itself from the loaded setup.
#include "core/CGateway.h"

#include "core/RedundancyState.h"
#include "core/CoreSeams.h"
#include "database/Database.h"
#include "formula/ExpressionBase.h"
#include "port/Manager.h"
#include "protocol/CProtocol.h"
#include "runtime/DateTime.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/StatusFile.h"
#include "runtime/SysCall.h"
#include "runtime/TaskIo.h"
#include "setup/SetupIface.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlTypeTables.h"
#include "storage/Sqlite.h"
#include "storage/StoredEventCounters.h"
#include "xmlconfig/SetupQuery.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <fstream>
#include <set>

using Gateway::System::Settings;

namespace {

std::string TypeText(const XmlConfig::XMLNodeExt& channel) {
    return channel.GetChild("Device").GetChild("Protocol").GetChild("Type").GetText();
}

std::vector<XmlConfig::XMLNodeExt> ChannelNodes(const XmlConfig::XMLNodeExt& setupNode) {
    std::vector<XmlConfig::XMLNodeExt> list;
    if (setupNode.isEmpty()) return list;
    const int count = setupNode.nChildNode("Channel");
    for (int i = 0; i < count; ++i) list.emplace_back(setupNode.getChildNode("Channel", i));
    return list;
}

}  // namespace

void CGateway::Configure() {
    configureStart_ = std::clock();
    const boost::posix_time::ptime started = boost::posix_time::microsec_clock::universal_time();
    Settings& settings = Settings::Instance();
    // The event buffers built below continue after their stored rows: one read of the table
    // for all of them (nothing writes it before the synchronisation starts after this).
    const Gw::StoredEventCounters storedCounters(Gw::GetMainDb());

    // Logger.
    const std::string loggerName = setupNode_.GetAttribute("logger");
    if (!loggerName.empty()) SetLogger(log4cxx::Logger::getLogger(loggerName));

    // Network interfaces.
    portManager_->SetInterfaces(SetupNode(setupNode_.GetChild("Interfaces")));

    // Time zone.
    std::string zone = setupNode_.GetChild("Timezone").GetText();
    LOG4CXX_INFO(setupLogger_, "Device local time zone string: " << zone);
    if (zone.empty()) zone = "UTC";
    timeZone_ = libcpp::PosixTimeZone(zone);
    if (!settings.Has("timezone.app")) settings.Set("timezone.app", boost::any(zone));
    LOG4CXX_INFO(setupLogger_, "Setup Local timezone: " << timeZone_->to_posix_string());

    // Redundancy state.
    XmlConfig::XMLNodeExt priSec = setupNode_.GetChild("PriSec");
    const std::string mode = priSec.GetAttribute("mode");
    uint32_t initialInterval = 0;
    try {
        const std::string text = priSec.GetChild("InitialInterval").GetText();
        if (!text.empty()) initialInterval = static_cast<uint32_t>(std::stoul(text));
    } catch (const std::exception&) {
        initialInterval = 0;
    }
    LOG4CXX_INFO(priSecLogger_, "conf: " << mode << ", initial wait: " << initialInterval);
    priSecState_ = std::make_unique<Gateway::PriSec::State>(mode, initialInterval);

    XmlConfig::XMLNodeExt priSecChannel;
    const std::string priSecIds = XmlConfig::getChannelWithPriSecIdPort(setupNode_, priSecChannel);
    LOG4CXX_INFO(priSecLogger_, "channel id: " << priSecIds);
    if (priSecChannel.isEmpty()) {
        // A unit of a pair without its link channel cannot reach its partner; a unit alone has none.
        if (priSecState_->IsPrimary() || priSecState_->IsSecondary())
            LOG4CXX_ERROR(priSecLogger_, "no prisec channel");
        else
            LOG4CXX_INFO(priSecLogger_, "no prisec channel");
    } else {
        XmlConfig::addSyncAttrToInputBuffers(priSecChannel);
    }

    // Output values.
    if (priSecState_->IsSecondary()) {
        LOG4CXX_INFO(priSecLogger_, " SEC: Db not imported");
        LOG4CXX_INFO(snapshotsDbLogger_, " SEC: Db not imported");
    } else if (Gw::GetMainDb() != nullptr && Gw::GetOutputsDb() != nullptr) {
        database_->PopulateFromOutputs(Gw::GetMainDb(), Gw::GetOutputsDb());
    }

    // The setup's own objects.
    Register();

    // Controlling-station channels that only the XML setup describes.
    static const std::set<std::string> xmlMasterTypes = {"FTDIBitBang", "JQTIO", "GPRS Modem", "ICMP",
                                                         "DALI",        "DNP3 v", "Lumox v"};
    // A channel whose protocol type no pass knows is named once, not left out without a word.
    for (auto& channel : ChannelNodes(setupNode_)) {
        const std::string type = TypeText(channel);
        if (type.empty()) continue;
        const bool master = XmlConfig::IsTrue(
            channel.GetChild("Device").GetChild("Protocol").GetChild("Type").GetAttribute("isMaster"));
        if (ProtocolTypeFromText(type, master) != CSetupProtocol::PROTOCOL_NONE) continue;
        LOG4CXX_ERROR(setupLogger_, "Channel " << channel.GetAttribute("id") << ": unknown protocol type \"" << type
                                               << "\"; the channel is dropped");
    }

    // Each channel of the setup is built once, also where a type fits two of the passes.
    std::set<std::string> built;
    for (auto& channel : ChannelNodes(setupNode_)) {
        const std::string type = TypeText(channel);
        if (xmlMasterTypes.count(type) == 0) continue;
        built.insert(channel.GetAttribute("id"));
        LOG4CXX_INFO(setupLogger_, "Setup Master Channels from XML: " << type);
        CreateChannelWithProtocolsXmlIface(channel);
    }

    // The XML id of the setup interface's channel: its own id text on an XML setup, else
    // "chan_<number>" as the binary setup numbers its channels.
    auto channelIdText = [this](unsigned i) {
        const std::string text = setup_->GetChannelIdText(i);
        return text.empty() || text == "not-available" ? "chan_" + std::to_string(setup_->GetChannelId(i)) : text;
    };

    // Controlling-station channels from the setup interface.
    const unsigned channelCount = setup_ != nullptr ? setup_->GetChannelCount() : 0;
    static const std::set<int> notFromSetupMaster = {6, 12, 16, 37, 40, 402};
    for (unsigned i = 0; i < channelCount; ++i) {
        const unsigned channelId = setup_->GetChannelId(i);
        const std::string idText = channelIdText(i);
        if (built.count(idText) != 0) continue;
        CSetupChannel* channel = setup_->GetChannel(i);
        if (channel == nullptr || channel->GetProtocolCount() == 0) continue;
        const int type = static_cast<int>(channel->GetProtocol(0)->GetType());
        if (notFromSetupMaster.count(type) != 0 || !channel->IsMaster()) continue;
        XmlConfig::XMLNodeExt node;
        for (auto& candidate : ChannelNodes(setupNode_)) {
            if (idText == candidate.GetAttribute("id")) {
                node = candidate;
                break;
            }
        }
        if (!node.isEmpty() && XmlConfig::IsVxqIoChannel(node)) {
            settings.Set("internal.io.board.object.count",
                         static_cast<uint32_t>(node.GetChild("Device").GetChild("Objects").nChildNode("Object")));
        }
        LOG4CXX_INFO(setupLogger_, "Setup Master Channels from Binary Config: " << type);
        CreateChannelWithProtocolsBinIface(channel, channelId);
    }

    // Controlled-station channels that only the XML setup describes. Any Modbus type text
    // ("ModBus", "ModBus TCP", "ModBus RTU") counts: the setup interface leaves them all here.
    for (auto& channel : ChannelNodes(setupNode_)) {
        const XmlConfig::XMLNodeExt typeNode = channel.GetChild("Device").GetChild("Protocol").GetChild("Type");
        if (XmlConfig::IsTrue(typeNode.GetAttribute("isMaster"))) continue;
        const std::string type = typeNode.GetText();
        if (type.find("ModBus") == std::string::npos && type != "OPC UA") continue;
        if (!built.insert(channel.GetAttribute("id")).second) continue;
        LOG4CXX_INFO(setupLogger_, "Setup Server Channels from XML: " << type);
        CreateChannelWithProtocolsXmlIface(channel);
    }

    // Controlled-station channels from the setup interface.
    static const std::set<int> notFromSetupSlave = {15, 34, 402};
    for (unsigned i = 0; i < channelCount; ++i) {
        if (built.count(channelIdText(i)) != 0) continue;
        CSetupChannel* channel = setup_->GetChannel(i);
        if (channel == nullptr || channel->GetProtocolCount() == 0 || channel->IsMaster()) continue;
        const int type = static_cast<int>(channel->GetProtocol(0)->GetType());
        if (notFromSetupSlave.count(type) != 0) continue;
        LOG4CXX_INFO(setupLogger_, "Setup Server Channels from Binary Config: " << type);
        CreateChannelWithProtocolsBinIface(channel, setup_->GetChannelId(i));
    }

    // Without a GPS status the clock counts as unsynchronised until a time synchronisation.
    if (gpsStatusTask_ == nullptr) SetTimeInvalid();

    database_->FinalizeNodes();
    // Every chain is configured: the calculations learn who reads whose results.
    const std::size_t waiting = Gateway::Filter::Expression::Base::OrderCalculations();
    if (waiting != 0) {
        LOG4CXX_INFO(setupLogger_, waiting << " calculations read the results of others and are calculated after them");
    }

    // Site script.
    const std::filesystem::path siteScript = "/usr/local/bin/sms/sync_sms_dirs";
    if (std::filesystem::exists(siteScript)) libcpp::SysCall(siteScript.string(), true);

    // How long configuration took.
    try {
        const std::filesystem::path stats = LocalStatePath("stats");
        std::filesystem::create_directories(stats);
        std::ofstream out(stats / "config_time", std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + (stats / "config_time").string());
        out << libcpp::StreamText(boost::posix_time::microsec_clock::universal_time() - started);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(setupLogger_, "Failed to write config elapsed time to file, " << e.what());
    }

    // Redundancy link: the primary's client or the secondary's server, their handlers and the
    // initial wait.
    ConfigureRedundancyLink();

    LogSecFormConfStart("Configure Gateway Done");
}
