/*
 * Runs one exchange with the FT1.2 link per call of main and holds the helpers that the 103
 * station layers share. Control passes from the subclass's SendStep through the link and back into
 * its general_procReceivedData. The link works directly on the buffers of m_sndData and m_rcvData,
 * so an ASDU stays in m_sndData until a link result releases it. The constructor derives the clock
 * synchronisation correction from the channel's serial settings, so the channel has to exist by
 * then for the correction to be other than 0.
 */
#include "iec60870/Iec103DataLayer.h"

#include <stdexcept>

#include "database/DbObject.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/EventQueue.h"
#include "port/Port.h"
#include "port/PortSetup.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/Events.h"
#include "runtime/Logging.h"
#include "setup/SetupProtocol.h"
#include "xmlconfig/XmlObject.h"

namespace iec60870 {

namespace {

const Gateway::Port::SerialPortSetup& SerialSetupOf(CProtocol& protocol) {
    ChannelIface* channel = protocol.GetChannel();
    if (channel == nullptr) throw std::runtime_error("no channel");
    const ChannelIface::PortSharedPtr port = channel->GetActivePort();
    const Gateway::Port::PortSetup* setup = port ? port->GetSetup() : nullptr;
    if (const auto* serial = dynamic_cast<const Gateway::Port::SerialPortSetup*>(setup)) return *serial;
    // A virtual port counts as serial when it carries a serial setup of its own.
    if (const auto* joined = dynamic_cast<const Gateway::Port::VirtualPortSetup*>(setup)) {
        if (joined->GetSerialSetup() != nullptr) return *joined->GetSerialSetup();
    }
    throw std::runtime_error("not a serial port");
}

}  // namespace

// A configured address length other than 2 becomes 1. The initialisers set it before the body
// runs, because ComputeTimeSyncCorrection counts the address octets with it.
CIec103DataLayer::CIec103DataLayer(const SStackParams& params, const SLayerParts& parts)
    : CIecDataLayer(parts.link, parts.inputEvents, parts.outputEvents, parts.masterObjects, parts.slaveObjects,
                    params.protocol),
      m_asduAddressLength(params.block.asduAddressLength == 2 ? 2 : 1),
      m_useShortTimeTags(params.block.timeTypeUp),
      m_sendTimeSync(params.block.timeSyncForwarding) {
    SetAsduAddress(static_cast<int32_t>(params.block.asduAddress));
    ComputeTimeSyncCorrection();
}

CIec103DataLayer::~CIec103DataLayer() = default;

void CIec103DataLayer::ComputeTimeSyncCorrection() {
    CProtocol* protocol = GetProtocol();
    for (int attempt = 0; attempt < 2 && !m_timeSyncCorrectionKnown; ++attempt) {
        try {
            // Throws when there is no channel, before the next line dereferences it.
            const Gateway::Port::SerialPortSetup& serial = SerialSetupOf(*protocol);
            const CSetupChannel* setupChannel = protocol->GetChannel()->GetSetupChannel();
            const int configured = setupChannel != nullptr ? setupChannel->GetTimeSyncCorrectionMs() : 0;
            // The common address and 20 characters: the 103 object address is always two octets.
            m_timeSyncCorrectionMs = static_cast<int32_t>(TimeSyncCorrectionMs(
                m_asduAddressLength, 2, static_cast<uint32_t>(serial.GetDataBits()),
                static_cast<uint32_t>(serial.GetStopBits()), serial.GetParity() != 0, serial.GetBaudrate(),
                static_cast<uint32_t>(configured)));
            // Set last, so an exception in any step above leaves it false and the loop tries
            // again.
            m_timeSyncCorrectionKnown = true;
        } catch (const std::exception&) {
        }
    }
    if (!m_timeSyncCorrectionKnown) {
        // The channel's configured correction is not applied in this case either.
        m_timeSyncCorrectionMs = 0;
        LOG4CXX_INFO(GetLogger(), "Cannot get serial port settings, using default time correction.");
    }
    LOG4CXX_INFO(GetLogger(), "Timesync correction set to: " << m_timeSyncCorrectionMs << " ms");
}

void CIec103DataLayer::SendProtocolInitialized() {
    // Without an output queue the flag stays false, so a later call can still report.
    if (m_protocolInitializedSent || GetOutputEvents() == nullptr) return;
    GetOutputEvents()->PushRecord(protToCore::SEventProtocolInitialized{});
    m_protocolInitializedSent = true;
}

int32_t CIec103DataLayer::main() {
    CIecLinkLayer* link = GetLinkLayer();
    SendStep();
    const uint32_t offered = !m_sndData.IsEmpty() && !link->IsBusy() ? m_sndData.GetLength() : 0;
    CProtocol* protocol = GetProtocol();
    if (!m_linkLoggerSet) {
        link->SetLogger(GetChildLogger(protocol->GetLogger(), "link"));
        m_linkLoggerSet = true;
    }
    int32_t reset = 0;
    // Acknowledged only after SendStep, so the controlled station's send step still sees the
    // request in this cycle and loads nothing new.
    if (protocol->IsResetCommunicationRequested()) {
        protocol->ResetCommunicationDone();
        reset = 1;
    }
    uint32_t received = 0;
    const auto result = link->main(reset, m_rcvData.GetBuffer(), &received, C103Data::GetMaxLength(),
                                   m_sndData.GetBuffer(), offered, true);
    AfterLinkCycle();
    switch (result) {
        case CIecLinkLayer::LINK_ERROR: return -1;
        case CIecLinkLayer::LINK_DATA_RECEIVED:
            // The link wrote raw octets, so their count and the address width must be set before
            // the dispatch reads any field.
            m_rcvData.Init(received, m_asduAddressLength);
            link->ReceivedDataProcessed(general_procReceivedData() != 0);
            return AfterLinkEvent();
        case CIecLinkLayer::LINK_DATA_SENT:
        case CIecLinkLayer::LINK_DATA_NACK:
        case CIecLinkLayer::LINK_DROP_PENDING:
            // While the link is still busy the ASDU is kept, and a later cycle offers it again.
            if (!link->IsBusy()) m_sndData.Clear();
            return AfterLinkEvent();
        case CIecLinkLayer::LINK_PEER_RESET: return AfterLinkEvent();
        default: return 0;
    }
}

bool CIec103DataLayer::IsReceivedForUs() const {
    // Must come first: the address is read only from an ASDU that passed the check.
    if (!m_rcvData.AcceptReceived(GetLogger())) return false;
    const int32_t own = GetAsduAddress();
    return own == 255 || m_rcvData.GetAsduAddress() == static_cast<uint32_t>(own);
}

void CIec103DataLayer::BuildGlobal(uint8_t type, uint8_t cot, const STimeFields& t) {
    // Nothing here tests whether an ASDU still waits in m_sndData; that is up to the caller.
    m_sndData.SetHeader(type, false, cot, static_cast<uint32_t>(GetAsduAddress()), m_asduAddressLength);
    m_sndData.AddObject(C103Data::kGlobalAddress, 0, t.year, t.month, t.day, t.hour, t.minute, t.second,
                        t.millisecond);
}

void CIec103DataLayer::StoreReceivedTimeSync() {
    // A reference, so the fields land in the member, which the controlled station reads right
    // afterwards for its confirmation.
    STimeFields& t = m_lastTimeSync;
    m_rcvData.GetObjectTimeTag(0, t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

// FUN is the low octet and INF the one above: FUN 160, INF 17 gives 17 * 256 + 160 = 4512. On
// false the caller's address is left unchanged.
bool Iec103ObjectAddress(const Gateway::Database::DbObject& object, uint32_t& address) {
    try {
        // An object with a setup element whose address cannot be parsed yields false; its address
        // text is not tried instead.
        if (object.HasNode()) {
            address = XmlConfig::XmlObject(object.GetNode()).ParseAddressElement();
            return true;
        }
        const Gateway::Database::Address& numbers = object.GetAddressNumbers();
        if (numbers.Size() == 0) return false;
        address = numbers.At(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace iec60870
