/*
 * Turns a setup entry's type code into a protocol object by combining three sources: a constant
 * table of codes, a built-in branch for the IEC types, and a process-wide registry of
 * constructors. Create finds the code, reads its table row, drops the kinds that have no class,
 * and hands the rest to Build, which picks the constructor and runs it. Registrations must
 * therefore be in place before Create is called for their type. The registry and the DALI registry
 * are shared by all factories, each under its own mutex, while the chat path and the set of
 * reported gaps belong to one factory.
 */
#include "protocol/ProtocolFactory.h"

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "protocol/CProtocolIec.h"
#include "protocol/ChannelIface.h"
#include "runtime/Settings.h"
#include "setup/XmlTypeTables.h"
#include "xmlconfig/XmlProtocol.h"

using protocol::ProtocolTypeInfo;
using Build = ProtocolTypeInfo::Build;
using Chan = ProtocolTypeInfo::Channel;
using Arg = ProtocolTypeInfo::SetupArgument;
using P = CSetupProtocol;

namespace {

// Lookup takes the first row with a matching code, so a code needs exactly one row, but the order
// of rows is free. The class name is only text for messages: changing it does not change what gets
// built. That is decided by IsIec or by the constructor registered for the code.
const ProtocolTypeInfo kTable[] = {
    {P::PROTOCOL_IEC101_UB_SLAVE, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_IEC101_UB_MASTER, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_IEC101_B, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_IEC103_MASTER, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_IEC104_SLAVE, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_MODBUS_MASTER, Build::Class, "Gateway::Protocol::Modbus::ModbusMaster",
     Chan::Channel3WithRedundantPorts, Arg::SetupProtocol},
    {P::PROTOCOL_LUMOX_MASTER, Build::Class, "Gateway::Protocol::Lumox::LumoxMaster", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_SPABUS_MASTER, Build::Class, "SpaBusMasterProtocol", Chan::Channel2, Arg::SetupProtocol},
    {P::PROTOCOL_IEC61850_CLIENT, Build::Class, "Iec61850Client", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_IEC104_MASTER, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
    {P::PROTOCOL_IEC62056_MASTER, Build::Class, "Gateway::Protocol::Iec62056::Master", Chan::Channel2,
     Arg::SetupProtocol},
    {P::PROTOCOL_IEC62056_SLAVE, Build::Class, "Gateway::Protocol::Iec62056::Slave", Chan::Channel2,
     Arg::SetupProtocol},
    {P::PROTOCOL_GPRS_MODEM, Build::Class, "Gateway::Protocol::GprsModemVxq", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_EVENT_GENERATOR, Build::Class, "Gateway::Protocol::EventGenerator::Random", Chan::Channel2,
     Arg::SetupProtocol},
    {P::PROTOCOL_SMS, Build::Class, "Gateway::Protocol::Sms::Sms", Chan::Channel2, Arg::SetupProtocol},
    {P::PROTOCOL_MODBUS_SLAVE, Build::Class, "Gateway::Protocol::Modbus::ModbusSlave", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_ICMP, Build::Class, "Gateway::Protocol::Pinger::Impl", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_OPC_UA, Build::Class, "Gateway::Protocol::OpcUa::OpcUaServer", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_DALI, Build::Class, "Gateway::Protocol::Dali::DaliMaster", Chan::DaliChannel, Arg::Null},
    {P::PROTOCOL_JQTIO, Build::Class, "Gateway::Protocol::jqtio::Controller", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_DNP3_MASTER, Build::Class, "Gateway::Protocol::Dnp3::Dnp3Master", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_GWMODULE, Build::Invalid, "", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_VIRTUAL_MASTER, Build::Invalid, "", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_VX3_RTC_MASTER, Build::Invalid, "", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_PNXXA_MASTER, Build::Invalid, "", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_WEBSERVER, Build::Class, "WebServer", Chan::Channel2, Arg::SetupProtocol},
    {P::PROTOCOL_TRANSPARENT, Build::Silent, "", Chan::CChannel, Arg::Null},
    {P::PROTOCOL_NONE, Build::Silent, "", Chan::Channel2, Arg::Null},
    {P::PROTOCOL_IEC103_SLAVE, Build::Class, "CProtocolIec", Chan::CChannel, Arg::SetupProtocol},
};

// These types bypass the registry. The list is separate from the table, so a new CProtocolIec type
// needs both a row there and a case here; with the row alone, Build would look for a registered
// constructor.
bool IsIec(CSetupProtocol::EProtocol type) {
    switch (type) {
        case P::PROTOCOL_IEC101_UB_SLAVE:
        case P::PROTOCOL_IEC101_UB_MASTER:
        case P::PROTOCOL_IEC101_B:
        case P::PROTOCOL_IEC103_MASTER:
        case P::PROTOCOL_IEC104_SLAVE:
        case P::PROTOCOL_IEC104_MASTER:
        case P::PROTOCOL_IEC103_SLAVE: return true;
        default: return false;
    }
}

struct Registry {
    // Guards both maps; every access below takes it first.
    std::mutex mutex;
    std::map<int32_t, ProtocolFactory::Constructor> plain;
    // Keyed by type code, then setup sub-version.
    std::map<std::pair<int32_t, unsigned>, ProtocolFactory::Constructor> variants;
};

// Created on first use, so a registration made during static initialisation in another library
// already finds it. It is never deleted, so it also stays usable while static objects are
// destroyed at exit.
Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

std::unique_ptr<protocol::DaliRegistry> gDaliRegistry;
// Guards the pointer above, not the contents of the map it points to.
std::mutex gDaliMutex;

}  // namespace

namespace protocol {

ProtocolTypeInfo GetProtocolTypeInfo(CSetupProtocol::EProtocol code) {
    for (const ProtocolTypeInfo& row : kTable)
        if (row.code == code) return row;
    // Codes without a row are reported as Invalid, so Create logs them and returns null instead of
    // failing.
    return {code, Build::Invalid, "", Chan::Channel2, Arg::Null};
}

// The sorted copy is built once, on the first call, and the returned reference stays valid until
// static objects are destroyed at exit.
const std::vector<CSetupProtocol::EProtocol>& ListedProtocolTypes() {
    static const std::vector<CSetupProtocol::EProtocol> codes = [] {
        std::vector<CSetupProtocol::EProtocol> v;
        for (const ProtocolTypeInfo& row : kTable) v.push_back(row.code);
        std::sort(v.begin(), v.end());
        return v;
    }();
    return codes;
}

// The lock covers only the read of the pointer. The caller must not keep the result beyond the
// life of the factory that made the registry, whose destructor deletes it.
DaliRegistry* GetDaliRegistry() {
    std::lock_guard<std::mutex> lock(gDaliMutex);
    return gDaliRegistry.get();
}

}  // namespace protocol

// Affects later Create calls only; protocols already built stay as they are.
void ProtocolFactory::Register(CSetupProtocol::EProtocol type, Constructor constructor) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.plain[type] = std::move(constructor);
}

void ProtocolFactory::RegisterVariant(CSetupProtocol::EProtocol type, unsigned subVersion, Constructor constructor) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.variants[{type, subVersion}] = std::move(constructor);
}

void ProtocolFactory::Unregister(CSetupProtocol::EProtocol type) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.plain.erase(type);
    // Variants are keyed by type and sub-version, so the whole map is scanned. The iterator moves
    // on either through erase, which returns the next element, or through std::next, never both.
    // With keys (5,1), (5,13) and (7,0), removing type 5 leaves (7,0).
    for (auto it = r.variants.begin(); it != r.variants.end();)
        it = it->first.first == type ? r.variants.erase(it) : std::next(it);
}

// A single registered variant is enough for true, so the answer is about the type and not about a
// given sub-version: with only variant 13 registered, Create for sub-version 12 still finds no
// constructor.
bool ProtocolFactory::IsRegistered(CSetupProtocol::EProtocol type) {
    if (IsIec(type)) return true;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.plain.count(type) != 0) return true;
    for (const auto& v : r.variants)
        if (v.first.first == type) return true;
    return false;
}

ProtocolFactory::ProtocolFactory()
    : logger_(log4cxx::Logger::getLogger("Gateway.ProtocolFactory")), cdmaChatPath_("/etc/ppp/peers/cdma_chat") {
    // An exception while reading the settings is not fatal: the default path from the initialiser
    // list stays in force.
    try {
        auto& settings = Gateway::System::Settings::Instance();
        if (settings.HasValue("protocol.gprs.cdma-chat.path"))
            cdmaChatPath_ = settings.GetString("protocol.gprs.cdma-chat.path");
    } catch (const std::exception&) {
    }
}

ProtocolFactory::~ProtocolFactory() {
    // Only the factory that made the registry deletes it, so destroying another factory leaves it
    // alone. A factory that builds a DALI master afterwards makes a new one.
    if (ownsDaliRegistry_) {
        std::lock_guard<std::mutex> lock(gDaliMutex);
        gDaliRegistry.reset();
    }
}

CSetupProtocol::EProtocol ProtocolFactory::TypeOf(CSetupProtocol* setupProtocol, const SetupNode& node) {
    // A setup protocol decides alone; the node is then not looked at. Node names below are
    // compared without regard to case.
    if (setupProtocol != nullptr) return setupProtocol->GetType();
    const XmlConfig::XMLNodeExt n(node);
    const char* name = n.isEmpty() ? nullptr : n.getName();
    if (name != nullptr && strcasecmp(name, "Device") == 0)
        return ProtocolTypeFromXml(XmlConfig::XmlProtocol(n.GetRequiredChild("Protocol")));
    if (name != nullptr && strcasecmp(name, "Channel") == 0)
        return ProtocolTypeFromXml(
            XmlConfig::XmlProtocol(n.GetRequiredChild("Device").GetRequiredChild("Protocol")));
    return P::PROTOCOL_NONE;
}

CProtocol* ProtocolFactory::Create(ChannelIface* channel, CSetupProtocol* setupProtocol, const SetupNode& node) {
    const CSetupProtocol::EProtocol type = TypeOf(setupProtocol, node);
    LOG4CXX_DEBUG(logger_, "Create protocol: " << ProtocolTypeName(type) << " (" << static_cast<int32_t>(type) << ")");
    const ProtocolTypeInfo info = protocol::GetProtocolTypeInfo(type);
    if (info.build == Build::Silent) return nullptr;
    if (info.build == Build::Invalid) {
        LOG4CXX_ERROR(logger_, "Invalid protocol type: " << static_cast<int32_t>(type));
        return nullptr;
    }

    const XmlConfig::XMLNodeExt wrapped(node);
    // The struct refers to the local wrapper and to the caller's node, so it is valid only during
    // the Build call. A constructor that needs the node later must copy it. The sub-version is
    // filled in even when the table row withholds the setup protocol, so variants can still be
    // selected.
    const Arguments arguments{channel,
                              info.setupArgument == Arg::SetupProtocol ? setupProtocol : nullptr,
                              wrapped,
                              node,
                              type,
                              setupProtocol != nullptr ? setupProtocol->GetSubVersion() : 0u};
    CProtocol* made = Build(arguments, info);
    // A null result is normal here, for example for a refused modem or an unregistered class.
    if (made != nullptr) LOG4CXX_DEBUG(logger_, "Created protocol: " << made->GetProtocolIdString());
    return made;
}

// Logs to the channel's logger when there is one, else to the factory's own.
bool ProtocolFactory::GprsModemAllowed(ChannelIface* channel) {
    const log4cxx::LoggerPtr logger = channel != nullptr && channel->GetLogger() ? channel->GetLogger() : logger_;
    struct stat st {};
    // Success means the path exists, whatever its contents, and refuses the modem.
    if (::stat(cdmaChatPath_.c_str(), &st) == 0) {
        LOG4CXX_INFO(logger, "CDMA chat file found");
        return false;
    }
    // A missing file or directory is the ordinary case and stays silent. Other failures, such as a
    // denied permission, are logged, but the modem is still allowed.
    if (errno != ENOENT && errno != ENOTDIR)
        LOG4CXX_ERROR(logger, "CDMA chat file " << cdmaChatPath_ << ": " << std::strerror(errno));
    return true;
}

CProtocol* ProtocolFactory::Build(const Arguments& arguments, const ProtocolTypeInfo& info) {
    const CSetupProtocol::EProtocol type = arguments.type;
    // Decided before the registry is consulted, so a constructor registered for one of these types
    // has no effect.
    if (IsIec(type)) return new CProtocolIec(arguments.channel, arguments.setupProtocol, arguments.node);

    // Checked before the lookup, so a refused modem is not also reported as missing from the
    // build.
    if (type == P::PROTOCOL_GPRS_MODEM && !GprsModemAllowed(arguments.channel)) return nullptr;

    // The constructor is copied out under the lock and called after its release. Called under the
    // lock, one that registers or unregisters a type would deadlock, as std::mutex is not
    // recursive.
    Constructor constructor;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // An exact sub-version match wins, else the plain constructor serves. With a plain one and
        // a variant for 13, sub-version 13 gets the variant and 12 gets the plain one.
        const auto variant = r.variants.find({type, arguments.subVersion});
        if (variant != r.variants.end()) {
            constructor = variant->second;
        } else {
            const auto plain = r.plain.find(type);
            if (plain != r.plain.end()) constructor = plain->second;
        }
    }
    if (!constructor) {
        const std::string channelName = arguments.channel != nullptr ? arguments.channel->GetName() : std::string();
        // insert reports true only for a new pair, which limits the message to one per type and
        // channel name in the life of this factory.
        if (reportedMissing_.insert({static_cast<int32_t>(type), channelName}).second)
            LOG4CXX_ERROR(logger_, "Protocol " << ProtocolTypeName(type) << " (" << static_cast<int32_t>(type)
                                               << ", " << info.className << ") is not in this build; channel '"
                                               << channelName << "' runs without it");
        return nullptr;
    }

    // Placed after the missing-constructor check, so a build without a DALI class makes no
    // registry. The inner block releases the mutex before the constructor runs, because
    // GetDaliRegistry takes the same mutex and the constructor may call it.
    if (type == P::PROTOCOL_DALI) {
        std::lock_guard<std::mutex> lock(gDaliMutex);
        if (!gDaliRegistry) {
            gDaliRegistry = std::make_unique<protocol::DaliRegistry>();
            ownsDaliRegistry_ = true;
        }
    }
    return constructor(arguments);
}
