/*
 * Builds an IEC stack from an encoded parameter block: the block is decoded, its handle resolved
 * to a protocol, the 104 timers derived and the flags adjusted to the link kind, and the finished
 * parameters go to a new CIecStack. The order matters, because the link-kind step reads the XML
 * node of the resolved protocol. A block that does not decode or a handle without a protocol gives
 * null, and only the latter is logged here.
 */
#include "iec60870/StackCreator.h"

#include <string>

#include <log4cxx/logger.h>

#include "iec60870/CIecStack.h"
#include "protocol/CProtocol.h"
#include "protocol/ProtocolHandles.h"
#include "runtime/Settings.h"
#include "xmlconfig/XMLNodeExt.h"

namespace iec60870 {

namespace {

// The child Address/CauseOfTransmissionLength of the "Protocol" node holds 2.
bool TwoOctetCause(const CProtocol& protocol) {
    const XmlConfig::XMLNodeExt node = protocol.GetProtocolXmlNode();
    if (node.isEmpty()) return false;
    const XmlConfig::XMLNodeExt cause = node.GetChild("Address").GetChild("CauseOfTransmissionLength");
    const char* text = cause.isEmpty() ? nullptr : cause.GetText();
    if (text == nullptr || *text == '\0') return false;
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 10);
        // The whole text has to be the number: "2" and "02" count, while "2x" stops after one
        // character and gives false. Text without a number, or one too large, makes stoul throw
        // and also gives false.
        return used == std::char_traits<char>::length(text) && value == 2;
    } catch (const std::exception&) {
        return false;
    }
}

// The data-layer flags each link kind leaves, and whether the cause carries an originator.
void ApplyLinkKind(SStackParams& params) {
    // A reference, so the flags cleared below change the parameters the stack is built with. Flags
    // a case does not mention keep their decoded value; the balanced link, for example, keeps
    // both.
    protocol::iec::ParameterBlock& b = params.block;
    switch (b.linkKind) {
        case Link101UbSlave:
            b.timeSyncForwarding = false;
            params.hasOriginatorAddress = TwoOctetCause(*params.protocol);
            break;
        case Link101UbMaster:
            // This link also serves the 103 master, which gets no originator whatever the XML
            // says.
            params.hasOriginatorAddress = b.dataLayerKind != Data103Master && TwoOctetCause(*params.protocol);
            break;
        case Link101Balanced: params.hasOriginatorAddress = TwoOctetCause(*params.protocol); break;
        case Link104Slave:
        case Link104Master:
            b.timeTypeUp = false;
            b.timeSyncForwarding = false;
            // For 104 the originator is fixed and the configured cause length is not consulted.
            params.hasOriginatorAddress = true;
            break;
        default:  // the 103 server link
            b.timeTypeUp = false;
            b.timeSyncForwarding = false;
            params.hasOriginatorAddress = false;
            break;
    }
}

}  // namespace

// The caller receives a plain pointer to an object made with new, or null.
protocol::iec::StackIface* CreateStack(const uint8_t* block, uint32_t size) {
    SStackParams params;
    if (!protocol::iec::ParameterBlock::Decode(block, size, params.block)) return nullptr;
    params.protocol = protocol::ProtocolHandles::Resolve(params.block.protocolHandle);
    if (params.protocol == nullptr) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("Gateway.Iec60870"),
                      "IEC stack not made: protocol handle " << params.block.protocolHandle << " names no protocol");
        return nullptr;
    }
    uint32_t w = 0;
    uint32_t k = 0;
    // The settings are read only when the block brings no timers of its own; otherwise w and k go
    // into the derivation as 0.
    if (!params.block.explicitIec104Timers) {
        const auto& settings = Gateway::System::Settings::Instance();
        w = settings.GetUInt("protocol.iec104.w");
        k = settings.GetUInt("protocol.iec104.k");
    }
    params.timers = DeriveIec104Timers(params.block, w, k);
    const log4cxx::LoggerPtr& logger = params.protocol->GetLogger();
    LOG4CXX_INFO(logger, " t1: " << params.timers.t1 << " t2: " << params.timers.t2 << " t3: " << params.timers.t3
                                 << " w: " << params.timers.w << " k: " << params.timers.k);
    ApplyLinkKind(params);
    return new CIecStack(params);
}

// Hands over the function's address, so the protocol side can make stacks without knowing
// CIecStack.
void InstallStackCreator() { protocol::iec::InstallStackCreator(&CreateStack); }

}  // namespace iec60870
