// What a station reads when it is built beyond its stack parameters: the transmission-time
// correction of clock synchronisation, the partner of "Translation", the common addresses of
// "LinkTranslation" and the battery-powered mode.
#include <filesystem>
#include <stdexcept>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/IecStationLayer.h"
#include "port/Port.h"
#include "port/PortSetup.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"

namespace iec60870 {

namespace {

// The IEC stack of the protocol of that id; std::runtime_error when the gateway has no such
// protocol or when the protocol has none.
CIecDataLayer& IecLayerOfId(CProtocol& own, const std::string& id) {
    GatewayIface* gateway = own.GetGateway();
    if (gateway == nullptr) throw std::runtime_error("no gateway");
    CProtocol* target = gateway->FindProtocol(id);
    if (target == nullptr) throw std::runtime_error("protocol not found!");
    CIecDataLayer* layer = IecDataLayerOf(target);
    if (layer == nullptr) throw std::runtime_error("protocol " + id + " has no IEC 60870-5 stack");
    // Each of the three failures throws, so callers get a reference they need not check and report
    // the fault from their own catch.
    return *layer;
}

}  // namespace

// Collects what the correction needs from the channel first, then runs the readers one after
// another. ReadTranslation and ReadLinkTranslation catch their own setup faults, so a bad partner
// entry does not keep the later steps from running.
void CIecStationLayer::ReadSetup() {
    CProtocol* protocol = GetProtocol();
    const Gateway::Port::SerialPortSetup* serial = nullptr;
    uint32_t channelCorrection = 0;
    try {
        ChannelIface* channel = protocol->GetChannel();
        auto port = channel ? channel->GetActivePort() : nullptr;
        // The cast yields null for a port whose setup is not a serial one, which later leads to a
        // correction of 0.
        if (port) serial = dynamic_cast<const Gateway::Port::SerialPortSetup*>(port->GetSetup());
        if (CSetupChannel* setup = channel ? channel->GetSetupChannel() : nullptr) {
            channelCorrection = static_cast<uint32_t>(setup->GetTimeSyncCorrectionMs());
        }
    } catch (const std::exception&) {
        // The exception may come after the serial setup was found, for example while the channel's
        // correction is read. Dropping the pointer gives a correction of 0 instead of one that
        // lacks the channel's share.
        serial = nullptr;
    }
    ComputeTimeSyncCorrection(serial, channelCorrection);
    ReadTranslation();
    ReadLinkTranslation();
    ReadCyclicSetup();
    if (IsControlling()) ReadControllingSetup();
    if (role_.role == EIecRole::Iec104Controlled) {
        auto& settings = Gateway::System::Settings::Instance();
        if (settings.HasValue("ordercode.batterypowered.path")) {
            // Only the existence of the path counts, not its content. Without the setting, or in
            // another role, the flag keeps the value it had.
            batteryPowered = std::filesystem::exists(settings.GetPath("ordercode.batterypowered.path"));
        }
    }
}

void CIecStationLayer::ComputeTimeSyncCorrection(const Gateway::Port::SerialPortSetup* serial,
                                                 uint32_t channelCorrectionMs) {
    // Set first, so the result is 0 when there is no serial port or its baud rate is 0. The
    // channel's own correction is not added in that case either.
    timeSyncCorrectionMs = 0;
    if (serial != nullptr && serial->GetBaudrate() != 0) {
        timeSyncCorrectionMs = TimeSyncCorrectionMs(
            header_.asduAddressLength, header_.objectAddressLength, static_cast<uint32_t>(serial->GetDataBits()),
            static_cast<uint32_t>(serial->GetStopBits()),
            serial->GetParity() != Gateway::Port::SerialPortSetup::ParityNone, serial->GetBaudrate(),
            channelCorrectionMs);
    } else {
        LOG4CXX_INFO(GetLogger(), "Cannot get serial port settings, using default time correction.");
    }
    LOG4CXX_INFO(GetLogger(), "Timesync correction set to: " << timeSyncCorrectionMs << " ms");
}

void CIecStationLayer::ReadTranslation() {
    CProtocol& protocol = *GetProtocol();
    const XmlConfig::XMLNodeExt& node = protocol.GetProtocolXmlNode();
    const std::string name = node.isEmpty() ? std::string() : node.GetChild("Translation").GetAttribute("target");
    LOG4CXX_INFO(protocol.GetSetupLogger(), "Data redirected to: " << name);
    // An empty name means that no partner is configured, which is no error.
    if (name.empty()) return;
    try {
        // Throws before either link layer is touched, so a failed lookup leaves both link targets
        // as they were.
        CIecDataLayer& target = IecLayerOfId(protocol, name);
        LOG4CXX_INFO(protocol.GetSetupLogger(), "Data redirected to: " << target.GetProtocol()->GetProtocolIdString());
        CIecLinkLayer* own = GetLinkLayer();
        // The pairing goes both ways: each link layer becomes the link target of the other.
        target.GetLinkLayer()->SetLinkTarget(own);
        own->SetLinkTarget(target.GetLinkLayer());
        LOG4CXX_INFO(protocol.GetSetupLogger(), "link target: " << static_cast<const void*>(target.GetLinkLayer()));
        LOG4CXX_INFO(protocol.GetSetupLogger(), "link target: " << static_cast<const void*>(own->GetLinkTarget()));
    } catch (const std::exception& e) {
        // A partner that cannot be paired is a setup fault the user must see.
        LOG4CXX_ERROR(protocol.GetSetupLogger(), "Translation to " << name << " skipped: " << e.what());
    }
}

// Unlike "Translation", this links one way: each listed protocol gets this station's link layer as
// its target, while the station's own link target stays unchanged. The station finds its partners
// through translationTargets, keyed by common address.
void CIecStationLayer::ReadLinkTranslation() {
    CProtocol& protocol = *GetProtocol();
    const XmlConfig::XMLNodeExt& node = protocol.GetProtocolXmlNode();
    if (node.isEmpty()) return;
    try {
        const XmlConfig::XMLNodeExt table = node.GetChild("LinkTranslation");
        if (table.isEmpty()) return;
        int position = 0;
        // The position is passed by address and carries the search from one "p" to the next; the
        // first empty node ends the loop.
        for (XmlConfig::XMLNodeExt p = table.GetChild("p", &position); !p.isEmpty(); p = table.GetChild("p", &position)) {
            // A try for each entry, so that one unknown protocol or missing "v" is logged and the
            // remaining entries are still read.
            try {
                const std::string name = p.GetRequiredAttribute("v");
                CIecDataLayer& target = IecLayerOfId(protocol, name);
                target.GetLinkLayer()->SetLinkTarget(GetLinkLayer());
                const uint32_t address = static_cast<uint32_t>(target.GetAsduAddress());
                LOG4CXX_INFO(protocol.GetSetupLogger(), "Link redirection target: " << name << " ASDU: " << address);
                // The common address is the key, so of two entries with the same address the later
                // one replaces the earlier.
                translationTargets[address] = &target;
                std::lock_guard<std::recursive_mutex> lock(GetDataQueueMutex());
                // The queue for this address starts empty; whatever was waiting under it is
                // dropped. The lock is held until the end of this pass.
                DataQueues()[address].clear();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(protocol.GetSetupLogger(), "Link redirection IDX(" << position << "): " << e.what());
            }
        }
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "Link translation: " << e.what());
    }
}

// Takes the mutex of the data queues for the look at the link target. It is recursive, so a thread
// that already holds it can call this.
bool CIecStationLayer::HasLinkTarget() {
    std::lock_guard<std::recursive_mutex> lock(GetDataQueueMutex());
    return GetLinkLayer()->GetLinkTarget() != nullptr;
}

void CIecStationLayer::PartnerLinkStep() {
    // A controlling station counts as linked only once ioBoardSetupQueue is empty; an
    // Iec104Controlled station does not wait for that.
    const bool linked = role_.role == EIecRole::Iec104Controlled || (IsControlling() && ioBoardSetupQueue.empty());
    if (!linked || !HasLinkTarget()) return;
    // Reported before the ports are examined, so it happens even when none is connected.
    ReportProtocolInitialized();
    ChannelIface* channel = GetProtocol()->GetChannel();
    bool open = false;
    if (channel) {
        // One connected port is enough. Null ports are passed over, and a missing channel counts
        // as not open, so the link layer is told that communication is bad.
        for (const auto& port : channel->GetPorts()) open = open || (port && port->IsConnected());
    }
    if (!open) GetLinkLayer()->CommunicationBad();
}

}  // namespace iec60870
