// The SPA-bus master's construction from the setup: device type, slave number, timers, and the
// object table with its event codes, event pairs and control items.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "masters/spabus/SpaBusMaster.h"
#include "protocol/ChannelIface.h"
#include "port/Port.h"
#include "protocol/GatewayIface.h"
#include "protocol/ObjectReads.h"
#include "setup/SetupIface.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"

namespace Gateway::Protocol::SpaBus {

namespace {

// The nine-digit limit keeps the value at 999999999 or less, so std::stoul cannot throw and the
// cast to a 32-bit unsigned loses nothing. Empty text, a sign, a blank or a separator gives false;
// callers then treat the text as a composite address or an event pair.
bool IsUnsignedNumber(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Empty parts are kept, so there is one more part than there are separators: "5//7" split at '/'
// gives "5", "" and "7", and empty text gives one empty part. Callers check the number of parts
// first and their contents afterwards.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Null and blank-only text both come back empty, which lets the caller test for a missing value in
// one way. When no blank follows the word, the length passed to substr is larger than the rest and
// it takes everything to the end; " 12 x" gives "12".
std::string FirstWord(const char* text) {
    const std::string s = text != nullptr ? text : "";
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return s.substr(begin, s.find_first_of(" \t", begin) - begin);
}

std::string Decimal(unsigned value) { return std::to_string(value); }

std::string XmlText(const XmlConfig::XMLNodeExt& node) { return node.createXMLString(0); }

// An event code of the setup: printed when below 64, else none.
std::string EventText(unsigned code) { return code < 64 ? Decimal(code) : std::string(); }

}  // namespace

SpaBusMasterProtocol::SpaBusMasterProtocol(ChannelIface* channel, CSetupProtocol* setup, const SetupNode& node)
    : Channel2Protocol(channel, setup, XmlConfig::XMLNodeExt(node)),
      SpaBusFrames(GetLogger()),
      mReads(std::make_unique<Gateway::Protocol::ObjectReads>(*this)) {
    mCommandTimer.StartMs(20000);
    const CSetupGeneralConf* general = GetGeneralConf();
    // Without general settings the address stays 0, so the instance becomes slave "0" and not the
    // time sender.
    unsigned linkAddress = 0;
    unsigned commDelay = 0;
    unsigned pollingTimeout = 1000;
    if (general != nullptr) {
        linkAddress = general->GetLinkAddress();
        commDelay = general->GetCommDelayMsec();
        pollingTimeout = general->GetPollingTimeoutMsec();
        ProtocolIdString((boost::format("SPA-Bus M %1%") % linkAddress).str());
    } else {
        // Without general settings there is no link address, delay or time-out to read.
        ProtocolIdString("SPA-Bus M Unconfigured");
        mPollingTimeout.StartMs(1000);
    }
    std::ostringstream portName;
    if (channel != nullptr)
        if (ChannelIface::PortSharedPtr port = channel->GetActivePort()) portName << *port;
    LOG4CXX_DEBUG(GetLogger(), boost::format("SPA-Bus Protocol(): Version: (%2%). Running on port: %1%") % portName.str() %
                                   (setup != nullptr ? setup->GetSubVersion() : 0));

    const XmlConfig::XMLNodeExt device(node);
    const char* subVersion = device.GetChild("Protocol").GetChild("Type").GetAttribute("SubVersion");
    // Has to be set before the object table is read, because ReadDigitalOutputs accepts a
    // three-part address only for device type 21. strtol takes the leading digits and gives 0 for
    // text that has none; 9 applies only to an empty attribute.
    SetDeviceType(*subVersion != '\0' ? static_cast<int>(std::strtol(subVersion, nullptr, 10)) : 9);

    mCommDelay.StartMs(commDelay);
    mPollingTimeout.StartMs(pollingTimeout);
    LOG4CXX_INFO(GetLogger(), boost::format("SPA-Bus Protocol(): comm delay %1%, polling timeout %2%") % commDelay %
                                  pollingTimeout);

    // IsTimeSender compares this text with "255", so it must be assigned before the branch below.
    mSlaveNumber = Decimal(linkAddress);
    if (IsTimeSender()) {
        mState = TIMESYNC_WAIT;
    } else {
        mState = COMMUNICATION_ERROR;
        category = 'L';
        // ReadObjectTable dereferences the master objects without a test of its own; this check is
        // its precondition. An exception from the table (an event attribute without a value, a
        // pair part that is no number) leaves the constructor, and no instance comes into being.
        if (GetMasterObjectsConf() != nullptr) ReadObjectTable(device);
    }

    // Restarted here so that the time spent on reading the table does not count towards the first
    // time-out.
    mPollingTimeout.Restart();
    lastEventText[0] = '\0';
    for (const SpaObject& o : mObjects)
        LOG4CXX_INFO(GetLogger(), boost::format("SPA-Bus slave %1% channel %2% code %3% nr %4%") % mSlaveNumber %
                                      o.channel % o.dataCode % o.dataNumber);
    ResetReceiver();
    LOG4CXX_INFO(GetLogger(),
                 boost::format("SPA-Bus slave %1% with %2% objects init done") % mSlaveNumber % mObjects.size());
}

// Defined here and not in the header because mReads is a unique_ptr to a type the header only
// declares; deleting it needs the full definition from ObjectReads.h.
SpaBusMasterProtocol::~SpaBusMasterProtocol() = default;

// The base class goes first, as the common settings have to be in place before the interval is
// asked for. A relay's instance returns right after that and its synchronisation timers are not
// started here.
void SpaBusMasterProtocol::Configure(const XmlConfig::XMLNodeExt& node) {
    CProtocol::Configure(node);
    if (!IsTimeSender()) return;
    // The sender writes at its interval; one that is missing, unreadable, zero or negative would
    // make it write as often as the line allows and starve every relay of the channel.
    int64_t ms = GetTimesyncInterval().total_milliseconds();
    if (ms <= 0) {
        LOG4CXX_ERROR(GetLogger(), "SPA-Bus time sender " << GetDisplayPath()
                                                          << ": TimeSync/Interval missing or not above zero; "
                                                             "the time is sent every "
                                                          << kDefaultSyncInterval);
        ms = kDefaultSyncInterval.total_milliseconds();
    }
    // Longer than a timer holds (about 49 days): as long as it holds.
    const auto period = static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
    // Both timers begin with the same period. Without the cap above, an interval of 50 days
    // (4320000000 ms) would wrap in 32 bits to 25032704 ms, about seven hours.
    shortSyncTimer.StartMs(period);
    longSyncTimer.StartMs(period);
}

// Analog inputs and counters are always polled, since only digital inputs carry event codes. A
// digital input is polled when it has neither an event text nor an on pair; one whose four codes
// are all 64 or more has empty texts and is therefore polled too. Of the pair maps only the on map
// is consulted.
bool SpaBusMasterProtocol::IsPolled(const SpaObject& object) const {
    if (object.objType != SpaObject::DI) return true;
    return object.onEvent.empty() && object.offEvent.empty() && object.medEvent.empty() &&
           object.errorEvent.empty() && mOnEvents.count(object.id) == 0;
}

// --- the object table -------------------------------------------------------------------------

namespace {

// The setup object id of an Object element (through its position in the setup's object list),
// when that setup object is of the kind.
bool SetupObjectId(GatewayIface* gateway, const XmlConfig::XMLNodeExt& element, int kind, uint32_t& id) {
    SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr;
    CSetupObjects* objects = setup != nullptr ? setup->GetObjects() : nullptr;
    if (objects == nullptr) return false;
    // An exception from the conversion or the lookup becomes "not found", so a bad element costs
    // only its own entry: the callers log it and go on with the next one.
    try {
        const CSetupObjectBase* object =
            objects->getObjectByInsertionIndex(static_cast<int>(XmlConfig::ToUnsigned(element.GetAttribute("oldId"))));
        if (object == nullptr || object->getType() != kind) return false;
        // Written only on success; callers must not use id after a false result.
        id = object->getSetupObjectId();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A table entry for a setup record: its id, channel, data code and data number.
SpaObject RecordObject(const CSetupObjectBase& object, unsigned address, int type) {
    // The event texts and the double point and fallback flags keep their defaults here;
    // ReadDigitalInputs fills them in afterwards for a digital input.
    SpaObject o;
    o.id = object.getSetupObjectId();
    o.channel = Decimal(object.channelNumber);
    o.dataCode = static_cast<char>(object.GetDataType());
    o.dataNumber = Decimal(address);
    o.objType = type;
    return o;
}

bool IsOneOf(const std::string& type, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (type == name) return true;
    return false;
}

}  // namespace

// Digital inputs and outputs start from the XML elements, because their composite addresses and
// event attributes are read there; analog inputs and counters come from the setup records alone.
// mObjects ends up in the order AI, DI, CN, and outputs go into the control maps instead.
void SpaBusMasterProtocol::ReadObjectTable(const XmlConfig::XMLNodeExt& node) {
    std::vector<XmlConfig::XMLNodeExt> diEntries;
    std::vector<XmlConfig::XMLNodeExt> doEntries;
    // If reading the list fails, the elements gathered so far are still used, and the analog
    // inputs and counters, which do not depend on it, are read as usual.
    try {
        const XmlConfig::XMLNodeExt objects = node.GetChild("Objects");
        const int count = objects.nChildNode("Object");
        for (int i = 0; i < count; ++i) {
            const XmlConfig::XMLNodeExt object = objects.getChildNode("Object", i);
            const std::string type = object.GetAttribute("Type");
            if (type == "DI") diEntries.push_back(object);
            if (IsOneOf(type, {"DO", "DO_FN", "DO_P139"})) doEntries.push_back(object);
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "SPA-Bus: reading the object list failed: " << e.what());
    }
    const CSetupMasterObjects& links = *GetMasterObjectsConf();
    ReadDigitalOutputs(doEntries, links);
    for (unsigned i = 0; i < links.getAnalogInputCount(); ++i) {
        const auto record = links.getAnalogInput(static_cast<int>(i));
        // A link without a setup object gets no entry, so a position in mObjects is not the link's
        // index.
        if (record.object == nullptr) continue;
        const SpaObject o = RecordObject(*record.object, record.address, SpaObject::AI);
        LOG4CXX_DEBUG(GetLogger(), boost::format("%1%: %2% - %3% || addr: %4%") % "AI Object Id - Conf Id" % o.id % i %
                                       record.address);
        mObjects.push_back(o);
    }
    // Unlike the list reading above, this call is not guarded: an exception from a bad event
    // attribute ends the construction before the counters are read.
    ReadDigitalInputs(diEntries, links);
    for (unsigned i = 0; i < links.getCounterInputCount(); ++i) {
        const auto record = links.getCounterInput(static_cast<int>(i));
        if (record.object == nullptr) continue;
        const SpaObject o = RecordObject(*record.object, record.address, SpaObject::CN);
        LOG4CXX_DEBUG(GetLogger(), boost::format("SPA-Bus slave %1% CN %2%") % mSlaveNumber % o.id);
        mObjects.push_back(o);
    }
}

void SpaBusMasterProtocol::ReadDigitalOutputs(const std::vector<XmlConfig::XMLNodeExt>& entries,
                                              const CSetupMasterObjects& links) {
    for (const XmlConfig::XMLNodeExt& entry : entries) {
        // The setup's record of this element, found by its setup object id.
        uint32_t id = 0;
        // Stays -1 until the record is found. It is the position among the digital output links,
        // which mDoIndex keeps for looking the record up again by setup object id.
        int recordIndex = -1;
        if (SetupObjectId(GetGateway(), entry, CSetupObjectBase::DIGITAL_OUTPUT, id))
            for (unsigned k = 0; k < links.getDigitalOutputCount(); ++k) {
                const auto record = links.getDigitalOutput(static_cast<int>(k));
                if (record.object != nullptr && record.object->getSetupObjectId() == id) {
                    recordIndex = static_cast<int>(k);
                    break;
                }
            }
        if (recordIndex < 0) {
            LOG4CXX_ERROR(GetLogger(), "SPA-Bus: no setup record for DO object " << entry.GetAttribute("id"));
            continue;
        }
        const auto record = links.getDigitalOutput(recordIndex);
        const std::string address = XmlConfig::ToString(entry.GetChild("Address").GetText());
        // A plain number needs no entry in the select or execute maps. Otherwise the text is
        // "on/off", or "on/off/execute" on device type 21: "12/13/14" gives the select pair (12,
        // 13) and the execute item 14.
        if (!IsUnsignedNumber(address)) {
            const std::vector<std::string> parts = Split(address, '/');
            const bool withExecute = GetDeviceType() == 21 && parts.size() == 3;
            // Two parts are accepted on device type 21 as well, then without an execute item;
            // three parts are refused on any other type. A wrong number of parts skips the object
            // altogether, including its mDoIndex entry.
            if (!withExecute && parts.size() != 2) {
                LOG4CXX_ERROR(GetLogger(), "Unable to parse address in node: " << XmlText(entry));
                continue;
            }
            bool numbers = true;
            for (const std::string& part : parts) numbers = numbers && IsUnsignedNumber(part);
            if (!numbers) {
                // Here the object is not skipped: it still gets its mDoIndex entry below, but no
                // select pair or execute item.
                LOG4CXX_ERROR(GetLogger(),
                              (withExecute ? "Command select on, off or execute address conversion to integer failed: "
                                           : "Command on or off address conversion to integer failed: ")
                                  << XmlText(entry));
            } else {
                const unsigned on = static_cast<unsigned>(std::stoul(parts[0]));
                const unsigned off = static_cast<unsigned>(std::stoul(parts[1]));
                mSelectPairs[id] = {on, off};
                if (withExecute) {
                    mExecuteItems[id] = static_cast<unsigned>(std::stoul(parts[2]));
                    LOG4CXX_DEBUG(GetLogger(), "Registered select on,off and execute command: " << address
                                                                                                 << ". DO Object Id: " << id);
                } else {
                    LOG4CXX_DEBUG(GetLogger(), "Registered select on-off pair DO: " << address);
                }
            }
        }
        // Reached by plain and composite addresses alike. If two elements resolve to the same id,
        // the later one overwrites the index.
        mDoIndex[id] = static_cast<unsigned>(recordIndex);
        LOG4CXX_DEBUG(GetLogger(), boost::format("%1%: %2% - %3% || addr: %4%") % "DO Object Id - Conf Id" % id %
                                       recordIndex % record.address);
    }
}

// The text is either an event code, which takes the channel passed in, or "channel-event". The
// stored pair has the event first, so "3-17" becomes (17, 3), the reverse of the written order.
void SpaBusMasterProtocol::AddEventPair(EventPairMap& map, uint32_t id, const std::string& text, unsigned channel) {
    if (IsUnsignedNumber(text)) {
        map.emplace(id, EventPair{static_cast<unsigned>(std::stoul(text)), channel});
        return;
    }
    const std::vector<std::string> parts = Split(text, '-');
    if (parts.size() != 2) {
        // A wrong number of parts, as in "3-4-5", loses only this event. "3-" does split into two
        // parts, and its empty second one makes lexical_cast throw.
        LOG4CXX_ERROR(GetLogger(), "SPA-Bus: event \"" << text << "\" of object " << id << " is no channel-event pair");
        return;
    }
    // channel-event; a part that is not a number stops the construction.
    map.emplace(id, EventPair{boost::lexical_cast<unsigned>(parts[1]), boost::lexical_cast<unsigned>(parts[0])});
}

void SpaBusMasterProtocol::ReadDigitalInputs(const std::vector<XmlConfig::XMLNodeExt>& entries,
                                             const CSetupMasterObjects& links) {
    for (const XmlConfig::XMLNodeExt& entry : entries) {
        uint32_t id = 0;
        // The condition runs first and fills id, so the lookup sees a valid id or is not made at
        // all.
        const CSetupMasterObjects::SDigitalInputLink* record =
            SetupObjectId(GetGateway(), entry, CSetupObjectBase::DIGITAL_INPUT, id)
                ? links.getDigitalInputBySetupObjectId(id)
                : nullptr;
        if (record == nullptr || record->object == nullptr) {
            LOG4CXX_ERROR(GetLogger(), "SPA-Bus: no setup record for DI object " << entry.GetAttribute("id"));
            continue;
        }
        SpaObject o = RecordObject(*record->object, record->address, SpaObject::DI);
        LOG4CXX_DEBUG(GetLogger(), boost::format("%1%: %2% - %3% || addr: %4%") % "DI Object Id - Conf Id" % id %
                                       record->addressIndex % record->address);

        const XmlConfig::XMLNodeExt address = entry.GetChild("Address");
        const std::string dataType = address.GetAttribute("dataType");
        if (!dataType.empty()) {
            const auto dash = dataType.find('-');
            if (dash != std::string::npos) {
                const std::string kind = dataType.substr(dash + 1);
                if (kind == "DB") o.isDoublePoint = true;
                if (kind == "FB") {
                    o.isFallback = true;
                    LOG4CXX_INFO(GetLogger(), "Fallback Object: " << XmlText(entry));
                }
                if (dash > 0) o.dataCode = dataType[0];
            }
        }

        // Each of the four must be there and not empty.
        const std::string off = FirstWord(address.GetRequiredAttribute("offEvent"));
        const std::string on = FirstWord(address.GetRequiredAttribute("onEvent"));
        const std::string error = FirstWord(address.GetRequiredAttribute("errorEvent"));
        const std::string med = FirstWord(address.GetRequiredAttribute("medEvent"));
        // An empty or blank attribute stops the construction, whereas an element without a setup
        // record is only logged and skipped.
        for (const std::string* text : {&off, &on, &error, &med})
            if (text->empty()) throw std::runtime_error("SPA-Bus: empty event attribute in " + XmlText(entry));
        // The plain form needs all four to be numbers. One channel-event text moves all four to
        // the pair maps, where plain ones take the record's channel: with channel 2, on "3-17" and
        // off "18" become (17, 3) and (18, 2).
        if (IsUnsignedNumber(on) && IsUnsignedNumber(off) && IsUnsignedNumber(med) && IsUnsignedNumber(error)) {
            const auto* setupDi = dynamic_cast<const CSetupObjectDigitalInput*>(record->object);
            // The on and off codes come from the setup object when it is a digital input, and from
            // the XML text only if the cast fails. The intermediate and fault codes are always the
            // XML ones. In each case a code of 64 or more leaves the text empty, that is, not
            // configured.
            o.onEvent = EventText(setupDi != nullptr ? setupDi->getOnEvent() : static_cast<unsigned>(std::stoul(on)));
            o.offEvent = EventText(setupDi != nullptr ? setupDi->getOffEvent() : static_cast<unsigned>(std::stoul(off)));
            o.medEvent = EventText(static_cast<unsigned>(std::stoul(med)));
            o.errorEvent = EventText(static_cast<unsigned>(std::stoul(error)));
        } else {
            const unsigned channel = record->object->channelNumber;
            AddEventPair(mOnEvents, id, on, channel);
            AddEventPair(mOffEvents, id, off, channel);
            AddEventPair(mMedEvents, id, med, channel);
            AddEventPair(mErrorEvents, id, error, channel);
        }
        // Inputs of both forms join the table; those with pairs have empty event texts, which is
        // why IsPolled also looks at mOnEvents.
        mObjects.push_back(o);
    }
}

}  // namespace Gateway::Protocol::SpaBus
