// "Reset" of every cabinet: the gateway core restarts the device shortly after the call returns.
#include "opcua/CallbackGuard.h"
#include "opcua/Callbacks.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"

#include <cstring>

namespace Gateway::Protocol::OpcUa {

namespace {

constexpr int kResetReboot = 100;

// "ns=<n>;i=<m>", m the first 32 bits of the identifier whatever its kind.
std::string ShortNodeText(const UA_NodeId* id) {
    // A null id prints as ns=0;i=0, so a missing session or method id can still be logged.
    if (id == nullptr) return "ns=0;i=0";
    UA_UInt32 number = 0;
    // The identifier is a union, so a string id yields the low part of its length: on a 64-bit
    // little-endian machine the string abc in namespace 1 prints as ns=1;i=3.
    std::memcpy(&number, &id->identifier, sizeof number);
    return "ns=" + std::to_string(id->namespaceIndex) + ";i=" + std::to_string(number);
}

}  // namespace

UA_StatusCode ResetCallback(UA_Server*, const UA_NodeId* sessionId, void*, const UA_NodeId* methodId,
                            void* methodContext, const UA_NodeId*, void*, size_t, const UA_Variant*, size_t outputSize,
                            UA_Variant* output) {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Protocol.OpcUa.Callback");
    return Guarded(logger, "Reset", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
        LOG4CXX_INFO(logger, "Reset called" << " id: " << ShortNodeText(methodId)
                                            << " session: " << ShortNodeText(sessionId));
        // A cast from a void pointer neither checks nor adjusts, so methodContext must be null or
        // have been stored as a CProtocol pointer.
        auto* protocol = static_cast<CProtocol*>(methodContext);
        if (GatewayIface* gateway = protocol != nullptr ? protocol->GetGateway() : nullptr)
            gateway->Reset(static_cast<Lumox::Reset::EResetMode>(kResetReboot));
        else
            LOG4CXX_WARN(logger, "Reset component unset");
        if (outputSize > 0 && output != nullptr) {
            const UA_Boolean done = true;
            // The value is copied to the heap because done ends with this scope; UA_TYPES[0] is
            // the Boolean type.
            UA_Variant_setScalarCopy(&output[0], &done, &UA_TYPES[0]);
        }
        return UA_StatusCode(UA_STATUSCODE_GOOD);
    });
}

}  // namespace Gateway::Protocol::OpcUa
