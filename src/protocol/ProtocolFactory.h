#pragma once
// The protocol factory: turns one protocol of the setup into a protocol object of the class
// that its type code names, and the table of those codes.
//
// The protocol classes live in the libraries above this one (Modbus, DNP3, IEC 61850, ...).
// Each registers a constructor for its type code (and, for the Modbus master, per setup
// sub-version) in the process-wide registry below, usually from a function of its own library
// that the program calls once at start:
//
//     ProtocolFactory::Register(CSetupProtocol::PROTOCOL_MODBUS_MASTER,
//         [](const ProtocolFactory::Arguments& a) -> CProtocol* {
//             return new Gateway::Protocol::Modbus::ModbusMaster(a.channel, a.setupProtocol, a.node);
//         });
//     ProtocolFactory::RegisterVariant(CSetupProtocol::PROTOCOL_MODBUS_MASTER, 13, ...);
//
// The factory already passes a constructor the arguments its class takes: the setup protocol
// only to the classes that take one (null to the others), the setup node itself, and the
// sub-version. A constructor returns the protocol it made (which has added itself to the
// channel), or null. The IEC 60870-5 types (0 to 4, 9, 1000) are built in: CProtocolIec.
//
// Create:
// - type from the setup protocol; without one from the node ("Device": its "Protocol" child;
//   "Channel": the "Protocol" of its first "Device"; anything else: 402);
// - 401 and 402 give null silently; the types without a class (200, 255, 300, 310 and every
//   unknown code) log "Invalid protocol type: <code>" and give null;
// - a type with a class that this build does not hold logs once (per type and channel) and
//   gives null, so the rest of the setup runs;
// - 12 (GPRS modem) gives null when the CDMA chat file exists ("CDMA chat file found");
// - before the first DALI master the process-wide DALI registry is made;
// - an exception from a constructor leaves Create.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <log4cxx/logger.h>

#include "setup/SetupProtocol.h"
#include "xmlconfig/SetupNode.h"
#include "xmlconfig/XMLNodeExt.h"

class ChannelIface;
class CProtocol;

namespace protocol {

// What the type table says of one code.
struct ProtocolTypeInfo {
    enum class Build {
        Class,     // a protocol class builds it
        Invalid,   // no class: "Invalid protocol type: "
        Silent,    // no class and no message (transparent, none)
    };
    enum class Channel { CChannel, Channel2, Channel3WithRedundantPorts, DaliChannel };
    // How the setup protocol reaches the constructor.
    enum class SetupArgument { SetupProtocol, Null };

    CSetupProtocol::EProtocol code;
    Build build;
    // The class the table names (for logs and tests), empty without one.
    const char* className;
    // The channel class the gateway core builds for a channel whose first protocol has this type.
    Channel channel;
    SetupArgument setupArgument;
};

// The row of a code; codes outside the table give {code, Invalid, "", Channel2, Null}.
ProtocolTypeInfo GetProtocolTypeInfo(CSetupProtocol::EProtocol code);
// Every code the table lists, in ascending order.
const std::vector<CSetupProtocol::EProtocol>& ListedProtocolTypes();

// The DALI registry: an ordered map from a 16-bit key to a shared object of the DALI code.
using DaliRegistry = std::map<uint16_t, std::shared_ptr<void>>;
// The process-wide DALI registry; null until the factory built its first DALI master (or
// after the factory that made it is destroyed).
DaliRegistry* GetDaliRegistry();

}  // namespace protocol

class ProtocolFactory {
public:
    // What a registered constructor receives.
    struct Arguments {
        ChannelIface* channel;
        // Null for the classes whose table row says so.
        CSetupProtocol* setupProtocol;
        // The protocol's node, wrapped.
        const XmlConfig::XMLNodeExt& node;
        // The same node as the setup reader gave it (the SPA-bus master takes this one).
        const SetupNode& setupNode;
        CSetupProtocol::EProtocol type;
        // The setup protocol's sub-version, 0 without one.
        unsigned subVersion;
    };
    using Constructor = std::function<CProtocol*(const Arguments&)>;

    // Registers (or replaces) the constructor of a type code. Process-wide; thread-safe.
    static void Register(CSetupProtocol::EProtocol type, Constructor constructor);
    // Registers the constructor of one sub-version of a type; it wins over the plain one.
    static void RegisterVariant(CSetupProtocol::EProtocol type, unsigned subVersion, Constructor constructor);
    // Removes every registration of the type (tests).
    static void Unregister(CSetupProtocol::EProtocol type);
    static bool IsRegistered(CSetupProtocol::EProtocol type);

    // Creates the logger "Gateway.ProtocolFactory". The CDMA chat file is read from the setting
    // "protocol.gprs.cdma-chat.path" when set, else "/etc/ppp/peers/cdma_chat".
    ProtocolFactory();
    // Destroys the DALI registry when this factory made it.
    ~ProtocolFactory();
    ProtocolFactory(const ProtocolFactory&) = delete;
    ProtocolFactory& operator=(const ProtocolFactory&) = delete;

    // Builds the protocol or returns null (see above). XmlConfig::EmptyNodeException when the
    // type must come from a node that lacks its "Protocol" (or "Device").
    CProtocol* Create(ChannelIface* channel, CSetupProtocol* setupProtocol, const SetupNode& node);

    // The type code Create uses for these arguments.
    static CSetupProtocol::EProtocol TypeOf(CSetupProtocol* setupProtocol, const SetupNode& node);

    void SetCdmaChatPath(const std::string& path) { cdmaChatPath_ = path; }
    const std::string& GetCdmaChatPath() const { return cdmaChatPath_; }
    const log4cxx::LoggerPtr& GetLogger() const { return logger_; }

private:
    CProtocol* Build(const Arguments& arguments, const protocol::ProtocolTypeInfo& info);
    bool GprsModemAllowed(ChannelIface* channel);

    log4cxx::LoggerPtr logger_;
    std::string cdmaChatPath_;
    std::set<std::pair<int32_t, std::string>> reportedMissing_;
    bool ownsDaliRegistry_ = false;
};
