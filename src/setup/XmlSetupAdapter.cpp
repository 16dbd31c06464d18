/*
 * Builds the setup model from an XML gateway description. Construction turns the object
 * definitions into setup objects in ascending old id, with placeholders for gaps and refused
 * definitions, so that an object's position equals its old id. Channels are built on first request
 * and cached; building one creates its protocols and joins their links to the shared objects,
 * found by old id, in master or slave lists. The XML objects are needed until every channel is
 * built, which ReleaseObjectModel checks before it lets them go.
 */
#include "setup/XmlSetupAdapter.h"

#include "xmlconfig/ObjectSide.h"

#include "setup/XmlTypeTables.h"

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

// Reads the number after the last underscore, or from the start when there is none: "Channel_12"
// gives 12, "7" gives 7 and "a_3_14" gives 14. Text without a leading number there, an empty rest
// and a value too large for unsigned all give 0, so a result of 0 does not prove that the id said
// 0.
unsigned IdNumber(const std::string& id) {
    auto underscore = id.rfind('_');
    std::istringstream in(underscore == std::string::npos ? id : id.substr(underscore + 1));
    unsigned n = 0;
    if (!(in >> n)) return 0;
    return n;
}

// ---- the tables over the XML readers ----

CSetupProtocol::EProtocol ProtocolTypeFromXml(const XmlConfig::XmlProtocol& p) {
    std::string type = p.GetType();
    bool master = false;
    // A protocol whose side cannot be read is looked up as a slave instead of failing here.
    try {
        master = p.IsMaster();
    } catch (const std::exception&) {
    }
    return ProtocolTypeFromText(type, master);
}

unsigned ProtocolSubVersionFromXml(const XmlConfig::XmlProtocol& p) {
    return ProtocolSubVersionFromText(p.GetType(), p.IsMaster(), p.GetSubVersion());
}

namespace {

// The format of the object's dataType attribute, when it has one that names a known type.
std::optional<uint8_t> DataFormatFromDataType(const XmlConfig::XmlObject& o) {
    const std::string dataType = o.FindDataType();
    if (dataType.empty()) return std::nullopt;
    // An unknown data type is not an error: the exception becomes an empty result, and the callers
    // go on with the subtype.
    try {
        return DataFormatFromDataTypeText(dataType);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

uint8_t DataFormatFromXml(const XmlConfig::XmlObject& o) {
    if (const auto format = DataFormatFromDataType(o)) return *format;
    return static_cast<uint8_t>(ObjectFormatToSubType(o.GetType(), o.GetSubType()));
}

uint8_t DataFormatFromSubTypeText(const XmlConfig::XmlObject& o) {
    if (const auto format = DataFormatFromDataType(o)) return *format;
    // Reads the element itself instead of calling GetSubType, so that a missing SubType is looked
    // up as "any".
    std::string format = "any";
    XmlConfig::XMLNodeExt subType = o.GetNode().GetChild("SubType");
    if (!subType.isEmpty()) format = subType.GetRequiredText();  // a <SubType> without text raises
    return static_cast<uint8_t>(ObjectFormatToSubType(o.GetType(), format));
}

int SlaveSubTypeFromXml(const XmlConfig::XmlObject& o) { return SlaveSubTypeFromText(o.GetType(), o.GetSubType()); }

// ---- the adapter ----

namespace XmlConfig {

namespace {
bool IsOneOf(const std::string& t, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (t == n) return true;
    return false;
}

// The kind of object a link of this type must name; -1 for a type that links nothing.
int LinkedKind(const std::string& t) {
    // These groups have to agree with those in MakeSetupObject, AddMasterLink and AddSlaveLink. ST
    // and TX are absent on purpose of the result -1: they become digital input objects, but
    // neither link function has a branch for them.
    if (t == "DI") return CSetupObjectBase::DIGITAL_INPUT;
    if (t == "AI") return CSetupObjectBase::ANALOG_INPUT;
    if (IsOneOf(t, {"CI", "CN"})) return CSetupObjectBase::COUNTER_INPUT;
    if (IsOneOf(t, {"DO", "DO_FN", "DO_P139"})) return CSetupObjectBase::DIGITAL_OUTPUT;
    if (t == "AO") return CSetupObjectBase::ANALOG_OUTPUT;
    return -1;
}
}  // namespace

// deviceNode_ is read from gateway_, so gateway_ has to be declared before it in the class:
// members are initialised in declaration order, whatever the order written here.
XmlGatewayToSetupIface::XmlGatewayToSetupIface(const XMLNode& device)
    : logger_(log4cxx::Logger::getLogger("Gateway.Setup.Xml")), gateway_(device), deviceNode_(gateway_.GetDeviceNode()) {
    CreateSetupObjects();
}

XmlGatewayToSetupIface::XmlGatewayToSetupIface(const XMLNodeExt& device)
    : logger_(log4cxx::Logger::getLogger("Gateway.Setup.Xml")), gateway_(device), deviceNode_(gateway_.GetDeviceNode()) {
    CreateSetupObjects();
}

XmlGatewayToSetupIface::XmlGatewayToSetupIface(const char* xmlText)
    : logger_(log4cxx::Logger::getLogger("Gateway.Setup.Xml")), gateway_(xmlText), deviceNode_(gateway_.GetDeviceNode()) {
    CreateSetupObjects();
}

XmlGatewayToSetupIface::~XmlGatewayToSetupIface() = default;

unsigned XmlGatewayToSetupIface::GetChannelId(unsigned index) {
    return IdNumber(gateway_.GetChannelId(index));  // std::out_of_range past the end
}

// The adapter keeps ownership, so the caller must not delete the channel. A second call with the
// same index returns the same pointer.
CSetupChannel* XmlGatewayToSetupIface::GetChannel(unsigned index) {
    if (index >= gateway_.GetChannelCount()) throw std::out_of_range("channel index " + std::to_string(index));
    auto it = channels_.find(index);
    if (it != channels_.end()) return it->second.get();
    // Built before the map entry is made: when BuildChannel raises, no null entry stays behind to
    // be returned by the next call or counted by ReleaseObjectModel.
    CSetupChannel* channel = BuildChannel(index);
    channels_[index].reset(channel);
    return channel;
}

// BuildChannel reads the XML objects, so they are released only when the cache holds as many
// channels as the gateway has: with 2 of 3 built the answer is false and nothing is released.
bool XmlGatewayToSetupIface::ReleaseObjectModel() {
    if (channels_.size() != gateway_.GetChannelCount()) return false;
    gateway_.ReleaseObjectModel();
    return true;
}

// As a side effect, channels not requested so far are built and cached.
std::string XmlGatewayToSetupIface::GetSetupText() {
    std::ostringstream os;
    for (unsigned i = 0; i < GetChannelCount(); ++i) os << *GetChannel(i) << "\n";
    return os.str();
}

// The setup model's object of a definition; null for a type the model does not know. A missing
// element of the definition raises.
static std::unique_ptr<CSetupObjectBase> MakeSetupObject(const XmlObject& def, const XmlObject& link, const std::string& type) {
    // Whether the input is double is read from the link, the slave side where there is one; the
    // other values come from the definition.
    if (IsOneOf(type, {"DI", "ST", "TX"})) {
        return std::make_unique<CSetupObjectDigitalInput>(def.IsInversion(), def.IsFallback(),
                                                            link.GetSubType() == "Double", 0, 0, 0,
                                                            def.GetOnEvent(), def.GetOffEvent());
    } else if (type == "AI") {
        // Every object of a setup passes here: its filter chain is walked once, not per value.
        const XmlObject::SetupFilters filters = def.FindSetupFilters();
        return std::make_unique<CSetupObjectAnalogInput>(
            0, DataFormatFromXml(def), XmlObject::InputDeadbandOf(filters.deadband),
            XmlObject::ScaleMinOf(filters.normalization), XmlObject::ScaleMaxOf(filters.normalization),
            XmlObject::CriticalMinOf(filters.deadband), XmlObject::CriticalMaxOf(filters.deadband),
            XmlObject::InputDeadband2Of(filters.deadband));
    } else if (IsOneOf(type, {"CI", "CN"})) {
        const XmlObject::SetupFilters filters = def.FindSetupFilters();
        // Counters hold the deadband multiplied by 100: a filter value of 0.5 is stored as 50. The
        // analog input above takes it unscaled.
        return std::make_unique<CSetupObjectCounterInput>(0, 100.0f * XmlObject::InputDeadbandOf(filters.deadband),
                                                            XmlObject::ScaleMinOf(filters.normalization),
                                                            XmlObject::ScaleMaxOf(filters.normalization));
    } else if (IsOneOf(type, {"DO", "DO_FN", "DO_P139"})) {
        return std::make_unique<CSetupObjectDigitalOutput>(def.IsInversion());
    } else if (type == "AO") {
        return std::make_unique<CSetupObjectAnalogOutput>(0, def.GetInputScaleMin(), def.GetInputScaleMax());
    }
    return nullptr;
}

// Adds one object for each old id from 0 to the highest, so that BuildChannel can use the old id
// as an insertion index. Leaving one out would shift all later objects and make their links reach
// the wrong ones.
void XmlGatewayToSetupIface::CreateSetupObjects() {
    // Ids count from 0 for every setup built, so a fallback to another setup gives the same ids.
    CSetupObjectBase::ResetAllIdCounters();
    objects_ = std::make_shared<CSetupObjects>();
    auto& types = gateway_.oldIdToTypeMap_;
    auto& masters = gateway_.oldIdToMasterObjectMap_;
    auto& slaves = gateway_.oldIdToSlaveObjectMap_;
    if (!types.empty()) {
        // The last key is the highest. Ids 0, 2 and 5 get fillers for 1, 3 and 4, which makes six
        // positions. A filler needs a node as well as a type, because the loop below reads each id
        // through the master or slave map.
        uint32_t last = types.rbegin()->first;
        for (uint32_t n = 0; n < last; ++n) {
            if (types.count(n)) continue;
            types[n] = "PLACEFILLER";
            slaves[n] = XmlGateway::MakePlaceholderObject(n);
        }
    }
    for (const auto& [oldId, typeText] : types) {
        auto slaveIt = slaves.find(oldId);
        auto masterIt = masters.find(oldId);
        // The link prefers the slave object and the definition the master one; each takes the
        // other when its own side is missing. Every id in types therefore has to be in at least
        // one of the two maps.
        XmlObject link(slaveIt != slaves.end() ? slaveIt->second : masterIt->second);
        XmlObject def(masterIt != masters.end() ? masterIt->second : slaveIt->second);
        std::string type = def.GetType();
        // Owned from creation: a definition refused half-way (a missing element raises) leaves nothing.
        std::unique_ptr<CSetupObjectBase> object;
        try {
            object = MakeSetupObject(def, link, type);
            if (object) {
                object->channelNumber = def.GetChannel();
                object->SetDataType(DataFormatFromXml(def));
            }
        } catch (const std::exception& e) {
            // The object reader leaves such an object out; here it costs only its own place.
            LOG4CXX_WARN(logger_, "Object " << def.GetId() << " (oldId " << oldId << ") skipped: " << e.what()
                                            << "; a placeholder takes its place");
            // The placeholder is a digital input, so Linkable refuses analog, counter and output
            // links that name it, while a DI link still passes.
            objects_->addObject(new CSetupObjectDigitalInput(false, false, false, 0, 0, 0, 0, 0));
            continue;
        }
        if (!object) {
            // Keep position equal to oldId, so every later link still reaches its own object.
            LOG4CXX_WARN(logger_, "Object " << def.GetId() << " (oldId " << oldId << ") has type \"" << type
                                            << "\" unknown to the setup model; a placeholder takes its place");
            objects_->addObject(new CSetupObjectDigitalInput(false, false, false, 0, 0, 0, 0, 0));
            continue;
        }
        objects_->addObject(object.release());
    }
}

bool XmlGatewayToSetupIface::Linkable(const XmlChannel& channel, const XmlObject& link, const std::string& type,
                                      const CSetupObjectBase& object) const {
    // A negative kind passes because such a link adds nothing later. A differing kind is refused:
    // the link functions choose by the link's type without looking at the object, so an AI link to
    // a digital input would otherwise be added as an analog input.
    const int kind = LinkedKind(type);
    if (kind < 0 || kind == object.getType()) return true;
    LOG4CXX_WARN(logger_, "Channel " << channel.GetId() << ": link " << link.GetId() << " (oldId " << link.GetOldId()
                                     << ") is " << CSetupObjectBase::KindName(kind) << " but names an object of kind "
                                     << CSetupObjectBase::KindName(object.getType()) << "; the link is skipped");
    return false;
}

void XmlGatewayToSetupIface::AddMasterLink(CSetupMasterObjects& links, const XmlObject& o, const std::string& t,
                                           CSetupObjectBase* g) {
    if (t == "DI") {
        links.addDigitalInput(g, o.ParseAddressElement(), o.GetIndex(), o.ParseAddressElementText());
    } else if (t == "AI") {
        // Master links take their range from the scale filter, while setup objects and slave links
        // use the normalization filter.
        const XmlObject::SetupFilters filters = o.FindSetupFilters();
        links.addAnalogInput(g, o.ParseAddressElement(), o.GetIndex(), XmlObject::ScaleMinOf(filters.scale),
                             XmlObject::ScaleMaxOf(filters.scale), o.ParseAddressElementText());
    } else if (IsOneOf(t, {"CI", "CN"})) {
        links.addCounterInput(g, o.ParseAddressElement(), o.GetIndex(), o.ParseAddressElementText());
    } else if (IsOneOf(t, {"DO", "DO_FN", "DO_P139"})) {
        // A format other than 0 sets the argument that the binary setup fills with the master
        // double flag.
        links.addDigitalOutput(g, o.ParseAddressElement(), o.GetIndex(), DataFormatFromSubTypeText(o) != 0,
                               o.IsSelect(), o.ParseAddressElementText());
    } else if (t == "AO") {
        links.addAnalogOutput(g, o.ParseAddressElement(), o.GetIndex(), o.GetInputScaleMin(), o.GetInputScaleMax(),
                              o.GetOutputScaleMin(), o.GetOutputScaleMax(), o.IsSelect(), DataFormatFromXml(o),
                              o.ParseAddressElementText());
    }
}

void XmlGatewayToSetupIface::AddSlaveLink(CSetupSlaveObjects& links, const XmlObject& o, const std::string& t,
                                          CSetupObjectBase* g) {
    if (t == "DI") {
        links.addDigitalInput(g, o.GetAddress<uint32_t>(), SlaveSubTypeFromXml(o));
    } else if (t == "AI") {
        // The range comes from the master object with the same old id, and from the slave object
        // itself only when there is no master one. This is the same preference as for the
        // definition in CreateSetupObjects.
        auto& masters = gateway_.oldIdToMasterObjectMap_;
        auto m = masters.find(o.GetOldId());
        XmlObject scale = m != masters.end() ? XmlObject(m->second) : o;
        const XmlObject::SetupFilters filters = scale.FindSetupFilters();
        links.addAnalogInput(g, o.GetAddress<uint32_t>(), SlaveSubTypeFromXml(o),
                             XmlObject::ScaleMinOf(filters.normalization), XmlObject::ScaleMaxOf(filters.normalization));
    } else if (IsOneOf(t, {"CI", "CN"})) {
        links.addCounterInput(g, o.GetAddress<uint32_t>());
    } else if (IsOneOf(t, {"DO", "DO_FN", "DO_P139"})) {
        links.addDigitalOutput(g, o.GetAddress<uint32_t>(), 0, o.IsSelect());
    } else if (t == "AO") {
        links.addAnalogOutput(g, o.GetAddress<uint32_t>(), o.IsSelect(), o.GetInputScaleMin(), o.GetInputScaleMax());
    }
}

CSetupChannel* XmlGatewayToSetupIface::BuildChannel(unsigned index) {
    XmlChannel& xc = gateway_.GetChannel(index);
    // Protocol 0 supplies both values for the whole channel; without protocols they are 0.
    unsigned removeCount = xc.GetProtocolCount() > 0 ? xc.GetRemoveCount(0) : 0;
    unsigned removeTime = xc.GetProtocolCount() > 0 ? xc.GetRemoveTimeSec(0) : 0;
    auto channel = std::make_unique<CSetupChannel>(removeCount, removeTime, xc.GetInitializationTimeout(),
                                                   xc.IsPriorityChannel(), xc.GetRedundancyGroupIndex(),
                                                   xc.IsReplaceTime());
    // With several ports only the first protocol is built. The cut has to come before the loop,
    // which reads the count afresh on each turn.
    if (xc.GetPortCount() > 1) xc.SetProtocolCount(1);
    for (unsigned i = 0; i < xc.GetProtocolCount(); ++i) {
        XmlProtocol& p = xc.GetProtocol(i);
        bool master = p.IsMaster();
        auto type = ProtocolTypeFromXml(p);
        // A master gets its status device number and sub-version; a slave gets its position in the
        // channel and sub-version 0.
        auto protocol = master ? std::make_unique<CSetupProtocol>(type, p.GetStatusDeviceNr(), true,
                                                                  ProtocolSubVersionFromXml(p))
                               : std::make_unique<CSetupProtocol>(type, static_cast<int>(i), false, 0);
        // Time sync reception is negated because this argument means disabled, as in the binary
        // setup. Forwarding is read for masters only.
        protocol->AddConf(new CSetupGeneralConf(p.GetLinkAddress(), p.GetAsduAddressLength(), p.GetAsduAddress(),
                                                p.GetObjectAddressLength(), master ? p.IsTimeSyncForwarding() : false,
                                                false, p.GetCommDelayMsec(), !p.IsTimeSyncRecv(),
                                                p.GetPollingTimeoutMsec(), p.GetT0(), p.GetT1(), p.GetT2(), p.GetT3(),
                                                p.GetW(), p.GetK(), p.IsIec104Params()));
        if (master) {
            const char* id = p.getAttribute("id");
            // A master needs an id because its unique protocol id is taken from it: "Protocol_12"
            // gives 12. The exception also frees the unfinished channel and protocol.
            if (!id) throw std::runtime_error("Master protocol " + std::to_string(i) + " of channel " + xc.GetId() +
                                              " has no \"id\" attribute");
            protocol->SetUniqueProtocolId(IdNumber(id));
        }
        protocol->SetComment(p.GetComment());
        // Protocol i is the i-th Device of the channel: the element the core hands it.
        const char* deviceId = p.getParentNode().getAttribute("id");
        if (deviceId != nullptr) protocol->SetDeviceElementId(deviceId);
        // The channel holds the protocol from here on; the plain pointer remains so that link
        // lists can still be attached.
        CSetupProtocol* added = protocol.release();
        channel->AddProtocol(added);
        if (!master && type == CSetupProtocol::PROTOCOL_OPC_UA) continue;

        const XmlObjects* set = nullptr;
        try {
            set = &xc.GetObjects(i);
        } catch (const std::exception&) {
            // This leaves the loop over the protocols: the current one stays in the channel
            // without link lists, and those after it are not built.
            break;
        }
        // A balanced 101 protocol may also carry objects of the other side: its master links
        // (read from and commanded at the peer) and its slave links (served to the peer) are
        // then both built, the list of its own side always.
        const std::string typeText = p.GetType();
        bool masterSide = master;
        bool slaveSide = !master;
        for (unsigned k = 0; k < set->GetObjectCount(); ++k) {
            // The conditional yields one of the two flags itself, so the assignment sets that flag
            // and leaves the other as it is.
            const bool objectMaster = XmlConfig::IsMasterSideObject(master, typeText, set->GetObject(k).GetNode());
            (objectMaster ? masterSide : slaveSide) = true;
        }
        CSetupMasterObjects* masterLinks = nullptr;
        CSetupSlaveObjects* slaveLinks = nullptr;
        // The plain pointers serve to fill the lists after the protocol has taken them. The
        // pointer of a side that is not in use stays null.
        if (masterSide) added->AddConf(masterLinks = new CSetupMasterObjects);
        if (slaveSide) added->AddConf(slaveLinks = new CSetupSlaveObjects);
        for (unsigned k = 0; k < set->GetObjectCount(); ++k) {
            const XmlObject& o = set->GetObject(k);
            CSetupObjectBase* g = objects_->getObjectByInsertionIndex(static_cast<int>(o.GetOldId()));
            std::string t = o.GetType();
            if (!Linkable(xc, o, t, *g)) continue;
            // This has to be the same test as in the first pass: it guarantees that the chosen
            // list was created, while a different one could reach a null pointer.
            if (XmlConfig::IsMasterSideObject(master, typeText, o.GetNode())) {
                AddMasterLink(*masterLinks, o, t, g);
            } else {
                AddSlaveLink(*slaveLinks, o, t, g);
            }
        }
    }
    return channel.release();
}

}  // namespace XmlConfig
