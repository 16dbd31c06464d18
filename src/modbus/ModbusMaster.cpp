/*
 * Polls the inputs of one Modbus device, a single request at a time, and lets output commands go
 * in between. The constructor reads the setup into record vectors and builds indexes of positions
 * in them: by setup id for the polling, by address for the answers. Step runs the cycle of delay,
 * request and wait; the framing object finds an answer and calls Process(pdu). An answer carries
 * no address, so the last function code, start and count are kept until the next request and tie
 * the values to their inputs. The same members tell which inputs a failed read concerns.
 */
#include "modbus/ModbusMaster.h"

#include <algorithm>
#include <utility>
#include <ostream>
#include <sstream>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "database/DatabaseErrors.h"
#include "port/Buffer.h"
#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "runtime/Metrics.h"
#include "runtime/Settings.h"
#include "setup/SetupIface.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlTypeTables.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XmlObject.h"

namespace Gateway::Protocol::Modbus {

using Gateway::Port::Buffer;
using Gateway::Port::BufferTemplate;

const char* MasterStateName(int state) {
    switch (state) {
    case PS_INVALID: return "invalid";
    case PS_INITIALIZE: return "initialize";
    case PS_WAIT_RESPONSE: return "wait response";
    case PS_WAIT_COMM_DELAY: return "wait comm delay";
    case PS_TIMEOUT: return "timeout";
    case PS_SEND_NEXT: return "send next";
    case PS_SENDING: return "sending";
    case PS_IDLE: return "idle";
    case PS_WAIT_COMM_DELAY_START: return "wait comm delay start";
    default: return "default";
    }
}

std::ostream& operator<<(std::ostream& os, MasterState state) { return os << MasterStateName(state); }

const char* AoBatchModeName(AoBatchMode mode) {
    switch (mode) {
    case AoBatchMode::Off: return "off";
    case AoBatchMode::Fill: return "fill";
    case AoBatchMode::Single: return "single";
    case AoBatchMode::Nack: return "nack";
    }
    // Reached for a value outside the enumeration alone; it gives the function a result on every
    // path.
    return "fill";
}

namespace {

const char* DeviceTypeText(unsigned subType) {
    switch (subType) {
    case 10: return "Satec/Circutor";
    case 11: return "Integra Normal";
    case 12: return "Integra Inverted";
    default: return "Standard";
    }
}

// Ignores case and leaves mode alone when the text is unknown, so the caller can log the bad text
// and go on with the mode it had.
bool ParseMode(const std::string& text, AoBatchMode& mode) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "off") mode = AoBatchMode::Off;
    else if (lower == "fill") mode = AoBatchMode::Fill;
    else if (lower == "single") mode = AoBatchMode::Single;
    else if (lower == "nack") mode = AoBatchMode::Nack;
    else return false;
    return true;
}

// The whole text must be a number: "12a" gives 0, and so do an empty text and a number too large
// for int, for which std::stoi throws.
int ToInt(const std::string& text) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        return used == text.size() ? v : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// A plain linear search, because some of the lists it serves, such as the "mc7x0" ones, are in
// record order and not sorted.
bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Address 40001 and bit 3 give "40001-3". Reading the setup, decoding and removing an object must
// all build the key here, or their entries would not meet.
std::string BitKey(uint32_t address, uint32_t bit) { return std::to_string(address) + "-" + std::to_string(bit); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and configuration

ModbusMaster::ModbusMaster(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node) {
    const unsigned subType = GetModbusSubType();
    std::ostringstream port;
    if (ChannelIface::PortSharedPtr active = channel->GetActivePort()) port << *active;
    LOG4CXX_INFO(GetSetupLogger(), "Modbus protocol. Version: " << DeviceTypeText(subType) << "(" << subType
                                                                 << "). Running on port: " << port.str());
    if (const CSetupGeneralConf* conf = GetGeneralConf()) {
        // Keeps the low eight bits of the link address, the width of a unit address in a frame.
        unitAddress_ = static_cast<uint8_t>(conf->GetLinkAddress());
        ProtocolIdString("Modbus M " + std::to_string(unitAddress_));
        commDelayTimer_.StartMs(conf->GetCommDelayMsec());
        commDelayUs_ = static_cast<int64_t>(conf->GetCommDelayMsec()) * 1000;
        responseTimer_.StartMs(conf->GetPollingTimeoutMsec());
        responseTimeoutUs_ = static_cast<int64_t>(conf->GetPollingTimeoutMsec()) * 1000;
    } else {
        unitAddress_ = 1;
        ProtocolIdString("Modbus M " + std::to_string(unitAddress_) + " Unconfigured");
    }
    // Has to come before the framing object is made, because it sets rtu_. In the same way
    // ReadObjects must come before IndexRecords, which points into the vectors it fills.
    ReadConfiguration(node);
    if (rtu_) {
        LOG4CXX_INFO(GetSetupLogger(), "Using MODBUS RTU");
        framing_ = std::make_unique<RtuMaster>(*this, unitAddress_);
    } else {
        LOG4CXX_INFO(GetSetupLogger(), "Using MODBUS TCP");
        framing_ = std::make_unique<TcpMaster>(*this, unitAddress_);
    }
    ReadObjects(node);
    IndexRecords();
    // Set after IndexRecords, because assigning new contents to the indexes makes older iterators
    // into them invalid.
    diPoll_ = diById_.end();
    aiPoll_ = aiById_.end();
    aiBitPoll_ = aiBitAddresses_.size();
}

ModbusMaster::~ModbusMaster() = default;

unsigned ModbusMaster::GetModbusSubType() const {
    const CSetupProtocol* setup = GetSetupProtocol();
    return setup != nullptr ? setup->GetSubVersion() : 0;
}

void ModbusMaster::ReadConfiguration(const XmlConfig::XMLNodeExt& node) {
    const log4cxx::LoggerPtr& log = GetSetupLogger();
    const XmlConfig::XMLNodeExt type = node.GetChild("Protocol").GetChild("Type");
    if (const char* subType = type.getAttribute("subType")) {
        // Just the exact text "RTU" selects serial framing; any other value of the attribute means
        // TCP.
        rtu_ = std::string(subType) == "RTU";
    } else {
        ChannelIface::PortSharedPtr active = GetChannel()->GetActivePort();
        // Without the attribute the port decides: TCP for a TCP/IP port, RTU for any other. With
        // no active port the cast also gives null, so RTU is chosen.
        rtu_ = dynamic_cast<Gateway::Port::Network::TcpIpPort*>(active.get()) == nullptr;
    }
    const char* remove = type.getAttribute("rmObjectsOnMissingError");
    removeOnMissing_ = remove != nullptr && XmlConfig::IsTrue(remove);

    std::string windowSource = "default";
    if (const char* window = type.getAttribute("aoBatchWindowMs")) {
        const std::string text = XmlConfig::ToString(window);
        if (ParseWindowMs(text, aoBatchWindowMs_))
            windowSource = "Type@aoBatchWindowMs";
        else
            LOG4CXX_WARN(log, "Invalid aoBatchWindowMs='" << text << "' in XML; using " << aoBatchWindowMs_);
    }
    const std::string comment = GetChannel()->GetXmlNode().GetAttribute("comment");
    const std::string commentWindow = GetCommentOption(comment, "aobatchwindowms");
    // Read after the XML attribute, so a valid window in the channel comment wins. An invalid one
    // leaves the value found so far, be it from the attribute or the default.
    if (!commentWindow.empty()) {
        if (ParseWindowMs(commentWindow, aoBatchWindowMs_))
            windowSource = "Channel@comment";
        else
            LOG4CXX_WARN(log, "Invalid aoBatchWindowMs='" << commentWindow << "' in channel comment; using "
                                                          << aoBatchWindowMs_);
    }
    LOG4CXX_INFO(log, "AO batch window: " << aoBatchWindowMs_ << " ms (source: " << windowSource
                                          << ", default 3333 ms)");
    aoBatchTimer_.StartMs(aoBatchWindowMs_);

    std::string modeSource = "default";
    if (const char* mode = type.getAttribute("aoBatchMode")) {
        if (ParseMode(mode, aoBatchMode_))
            modeSource = "Type@aoBatchMode";
        else
            LOG4CXX_WARN(log, "Invalid aoBatchMode='" << mode << "' in XML; using " << AoBatchModeName(aoBatchMode_));
    }
    const std::string commentMode = GetCommentOption(comment, "aobatchmode");
    if (!commentMode.empty()) {
        if (ParseMode(commentMode, aoBatchMode_))
            modeSource = "Channel@comment";
        else
            LOG4CXX_WARN(log, "Invalid aoBatchMode='" << commentMode << "' in channel comment; using "
                                                      << AoBatchModeName(aoBatchMode_));
    }
    // Derived once both sources have been read; set earlier, it would miss an "off" from the
    // channel comment.
    aoBatchEnabled_ = aoBatchMode_ != AoBatchMode::Off;
    LOG4CXX_INFO(log, "AO batch mode: " << AoBatchModeName(aoBatchMode_) << " (source: " << modeSource << ")");
    LOG4CXX_INFO(log, "AO batch enabled: " << (aoBatchEnabled_ ? "true" : "false"));
}

namespace {
struct BitEntry {
    std::string key;
    uint32_t setupId;
};
}  // namespace

// Works in two passes. The XML objects give the bit registers and the special options of digital
// outputs, then the link records fill the record vectors. The maps store positions in these
// vectors, so nothing may reorder or remove records afterwards; an object is taken out of polling
// by erasing its index entry.
void ModbusMaster::ReadObjects(const XmlConfig::XMLNodeExt& node) {
    const log4cxx::LoggerPtr& log = GetSetupLogger();
    GatewayIface* gateway = GetGateway();
    SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr;
    CSetupObjects* globals = setup != nullptr ? setup->GetObjects() : nullptr;
    std::vector<BitEntry> bits;

    const XmlConfig::XMLNodeExt objects = node.GetChild("Objects");
    int index = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
         element = objects.GetChild("Object", &index)) {
        const XmlConfig::XmlObject object(element);
        const uint32_t address = XmlConfig::ToUnsigned(element.GetChild("Address").getText());
        const uint32_t oldId = object.GetOldId();
        if (const char* bitIndex = element.getAttribute("bitIndex")) {
            const uint32_t bit = XmlConfig::ToUnsigned(bitIndex);
            const std::string key = BitKey(address, bit);
            // The bit is tied to its object by setup id, which the link records carry too. If the
            // object is not found, the register is still added below and polled, but this bit gets
            // no entry in the list.
            if (globals != nullptr) {
                try {
                    bits.push_back({key, globals->getObjectByInsertionIndex(static_cast<int>(oldId))->getSetupObjectId()});
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(log, "ai_bit: no setup object for oldId " << oldId << ": " << e.what());
                }
            }
            aiBitAddresses_.push_back(address);
            LOG4CXX_DEBUG(log, "mAiBitAddress add " << address);
            continue;
        }
        std::string type = element.GetAttribute("type");
        if (type.empty()) type = element.GetAttribute("Type");
        if (type == "DO") {
            const std::string text = XmlConfig::ToString(element.GetChild("Address").getText());
            if (text.find('/') != std::string::npos) {
                std::map<int, int> entry;
                std::istringstream parts(text);
                std::string part;
                // Splits up to three parts: "12/3/1" becomes 0:12, 1:3, 2:1.
                for (int i = 0; i < 3 && std::getline(parts, part, '/'); ++i) entry[i] = ToInt(XmlConfig::ToString(part.c_str()));
                // emplace leaves existing entries alone, so just the missing parts become 0:
                // "12/3" gets 0 as its third.
                for (int i = 0; i < 3; ++i) entry.emplace(i, 0);
                doSelectAddresses_[static_cast<int>(oldId)] = entry;
            } else {
                const std::string comment = object.GetComment();  // required here
                const std::size_t at = comment.find("_do_fn15=");
                if (at != std::string::npos) {
                    // The 9 is the length of "_do_fn15=", so pos stands on the first digit.
                    // "_do_fn15=16" gives a count of 16, and no digit at all leaves the count at
                    // 1.
                    std::size_t pos = at + 9, end = pos;
                    while (end < comment.size() && std::isdigit(static_cast<unsigned char>(comment[end]))) ++end;
                    uint32_t count = 1;
                    if (end > pos && end - pos <= 9) count = static_cast<uint32_t>(std::stoul(comment.substr(pos, end - pos)));
                    else if (end - pos > 9) count = kMaxWriteCoils + 1;
                    if (count > kMaxWriteCoils) {
                        LOG4CXX_ERROR(log, "DO _do_fn15=" << comment.substr(pos, end - pos) << " refused: at most "
                                                          << kMaxWriteCoils << " coils per write. ADDR(" << address
                                                          << ")");
                    } else {
                        LOG4CXX_DEBUG(log, "DO found _do_fn15=" << count);
                        doFn15Count_[address] = count;
                    }
                }
            }
        } else if (type == "AO") {
            const std::string subType = element.GetChild("SubType").GetText();
            LOG4CXX_DEBUG(log, "Setup AO subType: " << subType << " bin iface: " << ObjectFormatToSubType("AO", subType));
        }
    }
    // Each bit of a register added its address, so one register can be in the list many times.
    // Sorting brings the duplicates together for std::unique, and PollAiBitRegisters needs the
    // ascending order to find runs of registers.
    std::sort(aiBitAddresses_.begin(), aiBitAddresses_.end());
    aiBitAddresses_.erase(std::unique(aiBitAddresses_.begin(), aiBitAddresses_.end()), aiBitAddresses_.end());
    LOG4CXX_DEBUG(log, "mAiBitAddress leave only unique");

    // The link records of the setup.
    const CSetupMasterObjects* links = GetMasterObjectsConf();
    if (links == nullptr) return;
    for (unsigned i = 0; i < links->getDigitalInputCount(); ++i) {
        const auto r = links->getDigitalInput(static_cast<int>(i));
        // A link without an object gets setup id 0 instead of a null access; the same holds for
        // the other three kinds.
        diRecords_.push_back({r.object ? r.object->getSetupObjectId() : 0, r.address});
    }
    for (unsigned i = 0; i < links->getAnalogInputCount(); ++i) {
        const auto r = links->getAnalogInput(static_cast<int>(i));
        // Stays 0 when the object is no analog input; code 0 is read as a signed 16-bit value from
        // one register.
        int code = 0;
        if (const auto* ai = dynamic_cast<const CSetupObjectAnalogInput*>(r.object)) code = ai->getSubType();
        aiRecords_.push_back({r.object ? r.object->getSetupObjectId() : 0, r.address, code});
    }
    for (unsigned i = 0; i < links->getDigitalOutputCount(); ++i) {
        const auto r = links->getDigitalOutput(static_cast<int>(i));
        doRecords_.push_back({r.object ? r.object->getSetupObjectId() : 0, r.address, r.isDoubleCommand});
    }
    for (unsigned i = 0; i < links->getAnalogOutputCount(); ++i) {
        const auto r = links->getAnalogOutput(static_cast<int>(i));
        AoRecord ao;
        ao.setupId = r.object ? r.object->getSetupObjectId() : 0;
        ao.address = r.address;
        ao.scale = {r.rawMin, r.rawMax, r.mScaleMin, r.mScaleMax};
        ao.code = r.subType;
        aoRecords_.push_back(ao);
    }
    // The bit list is needed once more, when the records are indexed.
    for (uint32_t i = 0; i < diRecords_.size(); ++i) {
        const DiRecord& r = diRecords_[i];
        // Digital inputs that lie on a bit register are filled from the register's bits. They are
        // matched to a bit by setup id, and the key then leads to the record's position. A
        // multiple of 10000 is passed over silently here, as IndexRecords reports it.
        if (r.address % 10000 == 0 || !Contains(aiBitAddresses_, r.address)) continue;
        auto found = std::find_if(bits.begin(), bits.end(), [&](const BitEntry& b) { return b.setupId == r.setupId; });
        if (found != bits.end()) {
            aiBitKeyToDi_[found->key] = i;
            LOG4CXX_DEBUG(log, "ai_bit: Skipping DI object with IDX(" << r.setupId << ") and ADDR(" << r.address
                                                                     << ") because ai_bit type");
            LOG4CXX_DEBUG(log, "mAiBitAddressMaskToConfId add key: " << found->key << " value: " << i);
        } else {
            LOG4CXX_FATAL(log, "ai_bit: Object is not in DI nor ai_bit group. IDX(" << r.setupId << ") and ADDR("
                                                                                     << r.address << ")");
        }
    }
}

namespace {

// An input index made at once from (key, record) pairs in record order: sorted in one go, not
// inserted one by one into the array (quadratic for keys out of order); a later record of a key
// replaces an earlier one, as assigning them in turn would.
ModbusMaster::InputIndex MadeIndex(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint32_t, uint32_t>> unique;
    unique.reserve(pairs.size());
    // The stable sort keeps record order among equal keys, so the last one seen wins: (5,0),
    // (3,1), (5,2) becomes (3,1), (5,2).
    for (const auto& pair : pairs) {
        if (!unique.empty() && unique.back().first == pair.first)
            unique.back() = pair;
        else
            unique.push_back(pair);
    }
    // The tag promises the container sorted keys without duplicates, which it does not have to
    // establish again; the loop above provides both.
    return ModbusMaster::InputIndex(boost::container::ordered_unique_range, unique.begin(), unique.end());
}

}  // namespace

void ModbusMaster::IndexRecords() {
    const log4cxx::LoggerPtr& log = GetSetupLogger();
    auto refused = [&](uint32_t address) {
        // Addresses such as 0 or 40000 get no index entry. Their records stay in the vectors, so
        // the positions of the others still hold.
        if (address % 10000 != 0) return false;
        LOG4CXX_ERROR(log, "Bad object address, ignoring object. ADDR(" << address << ")");
        return true;
    };
    for (uint32_t i = 0; i < doRecords_.size(); ++i)
        if (!refused(doRecords_[i].address)) doById_[doRecords_[i].setupId] = i;
    for (uint32_t i = 0; i < aoRecords_.size(); ++i)
        if (!refused(aoRecords_[i].address)) aoById_[aoRecords_[i].setupId] = i;
    // The index by id gives the order of polling, the one by address finds the input of a received
    // value. As the poll walks by id, inputs share a request when neighbours in id order are also
    // neighbours in address.
    std::vector<std::pair<uint32_t, uint32_t>> byId, byAddress;
    for (uint32_t i = 0; i < aiRecords_.size(); ++i) {
        if (refused(aiRecords_[i].address)) continue;
        byId.emplace_back(aiRecords_[i].setupId, i);
        byAddress.emplace_back(aiRecords_[i].address, i);
    }
    aiById_ = MadeIndex(std::move(byId));
    aiByAddress_ = MadeIndex(std::move(byAddress));
    byId.clear();
    byAddress.clear();
    for (uint32_t i = 0; i < diRecords_.size(); ++i) {
        // Inputs fed by a bit register stay out of both indexes, so they are not also asked for as
        // discrete inputs.
        if (refused(diRecords_[i].address) || Contains(aiBitAddresses_, diRecords_[i].address)) continue;
        byId.emplace_back(diRecords_[i].setupId, i);
        byAddress.emplace_back(diRecords_[i].address, i);
    }
    diById_ = MadeIndex(std::move(byId));
    diByAddress_ = MadeIndex(std::move(byAddress));
}

void ModbusMaster::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
    const log4cxx::LoggerPtr& log = GetSetupLogger();
    // Used when a setting cannot be read. The handler below sets both values again, so a failure
    // of the second setting also discards the first one already read.
    uint16_t idle = 20;
    try {
        auto& settings = Gateway::System::Settings::Instance();
        maxSequentialPolls_ = settings.GetUShort("protocol.modbus.sequential-poll-cnt");
        idle = settings.GetUShort("protocol.modbus.idle-on-timeout-sec");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(log, "Error retrieving protocol.modbus.sequential-poll-cnt. Reason:" << e.what());
        LOG4CXX_ERROR(log, "protocol.modbus.sequential-poll-cnt fall back to 15");
        maxSequentialPolls_ = 15;
        idle = 20;
    }
    // After a response time-out on a serial line the next request waits for the quiet line, for
    // that many seconds at most.
    idleOnTimeoutMs_ = uint32_t{idle} * 1000;
    // With 15 configured and 4 items to poll the budget becomes 4, so one turn is not planned
    // longer than a round.
    if (GetPollItemCount() < maxSequentialPolls_) maxSequentialPolls_ = GetPollItemCount();
    // A budget of 0 would never be reached: the channel's other protocols would starve.
    if (maxSequentialPolls_ == 0) maxSequentialPolls_ = 1;
    LOG4CXX_INFO(log, "Maximum number of sequential polls: " << maxSequentialPolls_);
    LOG4CXX_INFO(log, "Idle time on timeout (seconds): " << idle);
}

void ModbusMaster::Register() {
    CProtocol::Register();
    const log4cxx::LoggerPtr& log = GetSetupLogger();
    GenericProtocolAccess* access = GetProtocolAccess();
    // A flag counts when its name stands anywhere in the object's comment, or when the object's
    // "Modbus" node holds a true value under that name.
    auto flagged = [](const Gateway::Database::DbObject& object, const char* flag) {
        if (object.GetComment().find(flag) != std::string::npos) return true;
        return XmlConfig::IsTrue(object.GetNode().GetChild("Modbus").GetChild(flag).GetText());
    };
    for (auto& [id, index] : aoById_) {
        AoRecord& record = aoRecords_[index];
        if (access == nullptr) continue;
        try {
            auto* object = GenericProtocolAccess::FindByIndex(access->GetAnalogOutputs(), id);
            const std::string& subType = object->GetSubTypeText();
            // The object's own SubType text replaces the code taken from the link record. If the
            // object is not found, the exception skips this and the link's code remains.
            record.code = ObjectFormatToSubType("AO", subType);
            // A format the master does not write falls back, and the setup's reader learns to which.
            if (subType.empty()) {
                LOG4CXX_INFO(log, "AO " << object->GetId() << " ADDR(" << record.address << "): no SubType, written as "
                                        << AoFormatDescription(record.code));
            } else if (!IsObjectFormatText("AO", subType)) {
                LOG4CXX_WARN(log, "AO " << object->GetId() << " ADDR(" << record.address << "): SubType \"" << subType
                                        << "\" is no analog output format, written as "
                                        << AoFormatDescription(record.code));
            }
            if (flagged(*object, "fn16_singlereg")) {
                fn16SingleReg_.push_back(record.address);
                LOG4CXX_TRACE(log, "fn16_singlereg_ao address: " << record.address);
            }
        } catch (const Gateway::Database::ObjectNotFound&) {
        }
    }
    for (const AiRecord& record : aiRecords_) {
        // This loop runs over the records and not over the index, so the addresses refused by
        // IndexRecords turn up again and have to be skipped here too.
        if (record.address % 10000 == 0) {
            LOG4CXX_ERROR(log, "mc7x0_tX_ai bad object address, ignoring object. ADDR(" << record.address << ")");
            continue;
        }
        if (access == nullptr) continue;
        try {
            auto* object = GenericProtocolAccess::FindByIndex(access->GetAnalogInputs(), record.setupId);
            if (flagged(*object, "mc7x0_t5_ai")) {
                mc7x0T5_.push_back(record.address);
                LOG4CXX_TRACE(log, "mc7x0: t5 address: " << record.address);
            }
            if (flagged(*object, "mc7x0_t6_ai")) {
                mc7x0T6_.push_back(record.address);
                LOG4CXX_TRACE(log, "mc7x0: t6 address: " << record.address);
            }
        } catch (const Gateway::Database::ObjectNotFound&) {
        }
    }
}

uint16_t ModbusMaster::GetPollItemCount() const {
    // A bit register counts once, however many of its bits are in use, because it is read as a
    // whole.
    return static_cast<uint16_t>(aiById_.size() + diById_.size() + aiBitAddresses_.size());
}

// ---------------------------------------------------------------------------------------------
// The cycle

MasterState ModbusMaster::GetState() const {
    // The end of the delay is not stored: the timer turns the waiting state into PS_SEND_NEXT when
    // it is asked for. Step must therefore switch on this function and not on state_, or it would
    // wait for ever.
    if (state_ == PS_WAIT_COMM_DELAY && commDelayTimer_.IsExpired()) return PS_SEND_NEXT;
    return state_;
}

Gateway::Port::Port* ModbusMaster::GetFramingPort() { return GetChannel()->GetActivePort().get(); }

Gateway::Port::Buffer* ModbusMaster::GetFramingReceiveBuffer() {
    Gateway::Port::IoBuffer* buffers = GetPortBuffer();
    return buffers != nullptr ? buffers->GetIn() : nullptr;
}

void ModbusMaster::RequestDelayUs(int64_t microseconds) {
    // The delay is kept as a point in UTC time, so a new request has to be counted from now.
    SetRequestedDelay(::protocol::UtcNow() + boost::posix_time::microseconds(microseconds));
}

// An RTU answer carries nothing of its request: one that came late would be taken for the next
// request's.
void ModbusMaster::LeaveLineToGoQuiet() {
    if (rtu_) AnswerMissed(responseTimer_.GetPeriodMs(), idleOnTimeoutMs_);
}

// A TCP answer carries a transaction identifier that tells a late one from the current one, so TCP
// has no need to wait for a quiet line.
bool ModbusMaster::LineReady() { return !rtu_ || LineSettled(); }

// While the line is waiting to go quiet this makes RtuMaster remove complete frames without
// delivering them. For TCP it is false, and so it is without a port.
bool ModbusMaster::IsIdle() const {
    if (!rtu_) return false;
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    return port && port->Quiet().IsWaiting();
}

bool ModbusMaster::IsPortOpen() {
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    return port && port->IsConnected();
}

void ModbusMaster::ClearPortBuffers(bool transmitToo) {
    Gateway::Port::IoBuffer* buffers = GetPortBuffer();
    if (buffers == nullptr) return;
    // Received bytes go in every case. After a time-out the transmit side is kept, before a new
    // request both sides are emptied.
    buffers->GetIn()->Clear();
    if (transmitToo) buffers->GetOut()->Clear();
}

// Called after the frame was handed to the port, so the response time starts there. The requested
// delay brings the channel back when the time is over, even if no byte arrives.
void ModbusMaster::StartWaitResponse() {
    state_ = PS_WAIT_RESPONSE;
    responseTimer_.Restart();
    RequestDelayUs(static_cast<int64_t>(responseTimer_.RemainingMs()) * 1000);
}

CProtocol::ProcessReturnValue ModbusMaster::Process() {
    const ProcessReturnValue result = Step();
    // The start of the communication delay needs no wait after an answer, or a command that
    // needed no write: the channel runs the next step at once, not after its idle step. A failed
    // exchange or a closed port keeps the channel's pace.
    if (result != Failure && state_ == PS_WAIT_COMM_DELAY_START && !HasRequestedDelay() && IsPortOpen())
        RequestDelayUs(0);
    return result;
}

CProtocol::ProcessReturnValue ModbusMaster::Step() {
    if (GetStatus().GetState() == ProtocolStatus::Disabled) {
        RequestDelayUs(1000000);
        return Success;
    }
    // Must run before the state is looked at, so that a pending restart is not preceded by one
    // more step of the old exchange.
    RestartIfInitializationReset();
    switch (GetState()) {
    case PS_INITIALIZE: state_ = PS_WAIT_COMM_DELAY_START; return Nothing;
    case PS_WAIT_RESPONSE: {
        // The time is checked before the buffer: once it is over, even an answer already received
        // is cleared and the request counts as failed.
        if (responseTimer_.IsExpired()) {
            state_ = PS_WAIT_COMM_DELAY_START;
            ClearPortBuffers(false);
            FunctionFailed(lastFunctionCode_);
            inFlight_ = InFlight::None;
            LeaveLineToGoQuiet();
            return Failure;
        }
        // A false result means that Process(pdu) has already run inside this call: the values are
        // taken or refused, and state_ has left PS_WAIT_RESPONSE.
        if (framing_->WaitResponse()) {
            ++sequentialPolls_;
            RequestDelayUs(static_cast<int64_t>(responseTimer_.RemainingMs()) * 1000);
            return Nothing;
        }
        if (ExchangeFailed()) {
            sequentialPolls_ = 0;
            return Failure;
        }
        ++sequentialPolls_;
        // Success hands the channel on, Nothing keeps the turn. With a budget of 3, a request for
        // three merged inputs uses it up alone: two were counted when the request was built and
        // one here.
        if (sequentialPolls_ >= maxSequentialPolls_) {
            sequentialPolls_ = 0;
            return Success;
        }
        return Nothing;
    }
    case PS_WAIT_COMM_DELAY: {
        // Output commands need not wait for the delay to end; just the reading of inputs does. A
        // batch of analog outputs goes before single commands.
        if (IsPortOpen() && LineReady()) {
            if (FlushPendingBatchWrites("PS_WAIT_COMM_DELAY")) return Nothing;
            if (SendPendingOutputCommand()) return Nothing;
        }
        // The channel sleeps until the delay ends, or a batch of analog outputs ends its window
        // sooner: a command, bytes from the port and its opening wake it earlier.
        RequestStepAfter(commDelayTimer_);
        if (aoBatchActive_) RequestDelayAtMost(FirstMsAfter(aoBatchTimer_));
        return Nothing;
    }
    case PS_SEND_NEXT: {
        ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
        if (GetPollItemCount() == 0 && port && !port->IsConnected()) port->Configure();
        if (!IsPortOpen()) {
            state_ = PS_WAIT_COMM_DELAY_START;
            return Failure;
        }
        // After a time-out nothing goes out before the line is quiet.
        if (!LineReady()) return Nothing;
        if (FlushPendingBatchWrites("PS_SEND_NEXT")) return Nothing;
        if (GetPollItemCount() > 0) {
            SendNextMessage();
            return Nothing;
        }
        // With nothing to poll there are just commands to send; when none is waiting, Success
        // gives the turn away.
        return SendPendingOutputCommand() ? Nothing : Success;
    }
    case PS_WAIT_COMM_DELAY_START:
        commDelayTimer_.Restart();
        state_ = PS_WAIT_COMM_DELAY;
        // The next step waits out what is left of the delay, or sends at once without one; while
        // the port is closed the channel's idle step stays.
        if (IsPortOpen()) RequestDelayUs(0);
        return Nothing;
    default: return Nothing;
    }
}

void ModbusMaster::SendNextMessage() {
    // Leftover bytes must be gone before anything is sent, or they could be taken for the start of
    // the next answer.
    ClearPortBuffers(true);
    // Each of these steps starts one exchange at most, and the first that does ends the call,
    // since a second request would overwrite what is remembered of the first. Inputs come last, so
    // commands do not wait for the round to finish.
    if (FlushPendingBatchWrites("SendNextMessage")) return;
    if (SendPendingOutputCommand()) return;
    SendNextInputRequest();
}

void ModbusMaster::RewindPolls() {
    // Skipped when the round sent no request, as on the first call; otherwise an empty round would
    // push a good one out of the history used by ExchangeFailed.
    if (roundPolled_) EndPollRound();
    roundPolled_ = false;
    aiBitPoll_ = 0;
    diPoll_ = diById_.begin();
    aiPoll_ = aiById_.begin();
}

void ModbusMaster::ResetInitialized() {
    CProtocol::ResetInitialized();
    initializedOnce_ = false;
    // Just sets the flag; Step does the actual restart, so the poll positions are not changed in
    // the middle of a step. The release here and the acquire in the exchange make initializedOnce_
    // visible along with it.
    restartPending_.store(true, std::memory_order_release);
}

// A unit that takes over starts its exchange as at program start: an exchange left waiting
// when the unit stood by is no failure of the device, and the round begins at its first request.
void ModbusMaster::RestartIfInitializationReset() {
    if (!restartPending_.exchange(false, std::memory_order_acq_rel)) return;
    state_ = PS_INITIALIZE;
    inFlight_ = InFlight::None;
    sequentialPolls_ = 0;
    RewindPolls();
}

void ModbusMaster::MarkInitializedOnce() {
    if (initializedOnce_) return;
    setAsInitialized();
    initializedOnce_ = true;
}

// One call sends one request. The order of a round is digital inputs, then bit registers, then
// analog inputs, each kind until its position reaches the end.
void ModbusMaster::SendNextInputRequest() {
    if (!DiPollAtEnd()) {
        roundPolled_ = true;
        PollDigitalInputs();
        return;
    }
    if (aiBitPoll_ < aiBitAddresses_.size()) {
        roundPolled_ = true;
        PollAiBitRegisters();
        return;
    }
    if (AiPollAtEnd()) {
        // A round polled from its first request to its last answer: every input was read, the
        // protocol is initialised (the positions start at their ends, so the very first call
        // reads nothing). A new round's first request goes with the next step, which looks at
        // the commands first.
        if (roundPolled_) MarkInitializedOnce();
        RewindPolls();
        RequestDelayUs(0);
    } else {
        roundPolled_ = true;
        PollAnalogInputs();
    }
}

void ModbusMaster::PollDigitalInputs() {
    const uint32_t a0 = diRecords_[diPoll_->second].address;
    uint32_t previous = a0;
    uint16_t count = 1;
    ++diPoll_;
    // Merges inputs as long as their addresses follow on. For 10001, 10002, 10003 and 10007 the
    // first request has start 10000 and count 3, and 10007 begins the next one.
    while (diPoll_ != diById_.end() && count < kMaxReadBits) {
        const uint32_t next = diRecords_[diPoll_->second].address;
        if (next != previous + 1) break;
        previous = next;
        ++count;
        // Each merged input uses one unit of the sequential budget; the first is counted when the
        // answer has arrived.
        ++sequentialPolls_;
        ++diPoll_;
    }
    SendInputRequest(a0 - 1, count);
}

uint32_t ModbusMaster::AnalogRequestAddress(uint32_t address) const {
    // For this sub-type low addresses are moved into the input register table without taking off
    // one: address 5 becomes 30005, which is function 4 at offset 5. Elsewhere 30005 becomes
    // 30004, offset 4.
    if (address <= 9999 && GetModbusSubType() == 10) return address + 30000;
    return address - 1;
}

void ModbusMaster::PollAnalogInputs() {
    const AiRecord& first = aiRecords_[aiPoll_->second];
    const uint32_t a0 = first.address;
    const uint32_t width = RegistersPerAnalogInput(first.code);
    uint32_t total = width;
    ++aiPoll_;
    while (aiPoll_ != aiById_.end()) {
        const AiRecord& next = aiRecords_[aiPoll_->second];
        // All values of a request must have the same width, because the answer is divided by the
        // width of the first. Three floats at 30001, 30003 and 30005 make one request of 6
        // registers; a gap, another width or more than 125 registers ends it.
        if (RegistersPerAnalogInput(next.code) != width || next.address != a0 + total || width + total > kMaxReadRegisters)
            break;
        total += width;
        ++sequentialPolls_;
        ++aiPoll_;
    }
    // Makes the answer go to the analog decoding; bit registers are read with the same function
    // codes, so the answer itself does not tell them apart.
    aiBitPending_ = false;
    // Remembered because the answer handler has to undo the move before it can look the address
    // up.
    lastRequestMoved_ = a0 <= 9999 && GetModbusSubType() == 10;
    SendInputRequest(AnalogRequestAddress(a0), static_cast<uint16_t>(total));
}

void ModbusMaster::PollAiBitRegisters() {
    // Takes the first register and moves on past it. With 40010, 40011 and 40013 the loop below
    // stops at count 2 and 40013 starts the next request.
    const uint32_t r = aiBitAddresses_[aiBitPoll_++];
    uint16_t count = 1;
    while (aiBitPoll_ < aiBitAddresses_.size() && aiBitAddresses_[aiBitPoll_] == r + count &&
           count < kMaxAiBitRegisters) {
        ++count;
        ++aiBitPoll_;
    }
    // Start and count are kept as setup addresses, since the bit keys are built from these and not
    // from wire offsets.
    aiBitStart_ = r;
    aiBitCount_ = count;
    aiBitPending_ = true;
    lastRequestMoved_ = false;
    SendInputRequest(AnalogRequestAddress(r), count);
}

void ModbusMaster::SendInputRequest(uint32_t start, uint16_t count) {
    // Kept for the whole exchange: ReadAnswerFits checks the answer against these three, and the
    // decoders compute the addresses of the values from them.
    lastCount_ = count;
    lastAddress_ = start;
    lastFunctionCode_ = FunctionCodeForAddress(start);
    const uint32_t offset = WireOffset(start);
    LOG4CXX_TRACE(GetLogger(), "Send input request. FN(" << static_cast<int>(lastFunctionCode_) << ") ADDR(" << offset
                                                         << ") COUNT(" << count << ")"
                                                         << " PC(" << sequentialPolls_ << ")");
    // Function code, offset and count, the last two with the high byte first: start 40000 with
    // count 3 gives 03 00 00 00 03.
    BufferTemplate<5> pdu;
    pdu.Push(lastFunctionCode_);
    pdu.PutUIntBE(offset, 2);
    pdu.PutUIntBE(count, 2);
    // Set before sending, so that Process(pdu) knows that the next answer belongs to a read.
    inFlight_ = InFlight::Read;
    framing_->Send(pdu);
    StartWaitResponse();
}

bool ModbusMaster::ReadAnswerFits(const Buffer& pdu, uint8_t functionCode) const {
    // Bits are packed eight to a byte and rounded up, so 10 bits need 2 bytes; 3 registers need 6.
    // Both the byte count in the answer and its real length must be this number.
    const uint32_t expected = functionCode <= 2 ? (static_cast<uint32_t>(lastCount_) + 7) / 8 : 2u * lastCount_;
    return functionCode == lastFunctionCode_ && pdu.Size() >= 2 && static_cast<uint32_t>(pdu.at(1) & 0xFF) == expected &&
           pdu.Size() - 2 == expected;
}

void ModbusMaster::Process(const Buffer& pdu) {
    const uint8_t functionCode = pdu.Size() > 0 ? static_cast<uint8_t>(pdu.at(0)) : 0;
    // Exception answers have bit 7 set, so their function code is above 4 and they pass on to the
    // branch below.
    if (inFlight_ == InFlight::Read && functionCode >= 1 && functionCode <= 4 && !ReadAnswerFits(pdu, functionCode)) {
        // Nothing of it is taken: its values could belong to other registers, or be none.
        LUMOX_COUNT("modbus_master_answers_refused_total");
        std::ostringstream text;
        text << "Answer does not fit the request. FN(" << static_cast<int>(functionCode)
             << ") bytes: " << (pdu.Size() >= 2 ? static_cast<int>(pdu.at(1) & 0xFF) : -1) << " of "
             << (pdu.Size() >= 2 ? pdu.Size() - 2 : 0) << " for FN(" << static_cast<int>(lastFunctionCode_) << ") ADDR("
             << WireOffset(lastAddress_) << ") COUNT(" << lastCount_ << ")";
        // A device's fault: told once, then counted until an answer fits again.
        if (refusedInRow_++ == 0)
            LOG4CXX_WARN(GetLogger(), text.str() << "; further answers that do not fit are counted");
        else
            LOG4CXX_DEBUG(GetLogger(), text.str() << " (" << refusedInRow_ << " in a row)");
        aiBitPending_ = false;
        // Turns the exchange into a failure: WaitResponse still reports a delivered PDU, and Step
        // learns from ExchangeFailed that nothing was taken.
        answerRefused_ = true;
        inFlight_ = InFlight::None;
        state_ = PS_WAIT_COMM_DELAY_START;
        return;
    }
    if (functionCode & 0x80) {
        // Taking bit 7 off gives the function that was asked for: 0x83 is a refused function 3.
        // When the exception byte is missing, code 0 is passed on, which has the text for an
        // unknown code.
        ReceivedModbusException(functionCode & 0x7F, pdu.Size() > 1 ? pdu.at(1) : 0);
        // Runs after the exception was handled, so an input that was just removed from polling is
        // no longer found and gets no new failure entry.
        if (inFlight_ == InFlight::Read) ReadFailed();
    } else {
        // Must come before the decoding: the register handler clears aiBitPending_, which is
        // needed here to find the inputs of the request.
        if (inFlight_ == InFlight::Read && functionCode >= 1 && functionCode <= 4) ReadAnswered();
        switch (functionCode) {
        case 1:
        case 2: ProcessReadBitsResponse(pdu); break;
        case 3:
        case 4: ProcessReadHoldingRegistersResponse(pdu); break;
        case 5:
        case 15:
        case 6:
        case 16: AnswerWriteResponse(functionCode); break;
        default:
            // The device answered with a function the master never asks for: its fault.
            LOG4CXX_WARN(GetLogger(), "Function code not implemented. FN(" << static_cast<int>(functionCode)
                                                                            << "): the answer is dropped");
        }
    }
    // Cleared at the end, because the exception handling above still asks what kind of request was
    // under way.
    inFlight_ = InFlight::None;
    state_ = PS_WAIT_COMM_DELAY_START;
}

// ---------------------------------------------------------------------------------------------
// Decoding

void ModbusMaster::ProcessReadBitsResponse(const Buffer& pdu) {
    if (pdu.Size() < 2) return;
    // lastAddress_ is zero-based, the index uses setup addresses, hence the 1.
    const uint32_t first = lastAddress_ + 1;
    // Only the bytes the answer really holds are read.
    const uint32_t bytes = std::min<uint32_t>(pdu.at(1), pdu.Size() - 2);
    const boost::posix_time::ptime now = ::protocol::UtcNow();
    for (uint32_t k = 0; k < bytes; ++k) {
        const uint32_t byte = pdu.at(2 + k);
        for (uint32_t b = 0; b < 8; ++b) {
            // The lowest bit of the first byte is the first input. With first = 10001, byte 1 and
            // bit 2 give j = 10 and so address 10011.
            const uint32_t j = 8 * k + b;
            // The last byte is filled up with padding bits when the count is no multiple of 8;
            // they belong to no input.
            if (j >= lastCount_) return;
            auto found = diByAddress_.find(first + j);
            if (found == diByAddress_.end()) continue;
            // A set bit is passed on as 2 and a clear one as 1, so 0 does not occur as a value.
            const uint8_t value = (byte >> b) & 1u ? 2 : 1;
            AddDigitalInput(diRecords_[found->second].setupId, value, true, false, false, true, now, false, false, 0);
        }
    }
}

void ModbusMaster::ProcessReadHoldingRegistersResponse(const Buffer& pdu) {
    if (aiBitPending_ && aiBitCount_ != 0) {
        const uint32_t c = aiBitCount_;
        // Function code and byte count take 2 bytes and each register 2 more, which makes (c + 1)
        // * 2 bytes in all.
        if (pdu.Size() < (c + 1) * 2) {
            LOG4CXX_WARN(GetLogger(), "AI-bit response too short: expected bytes " << 2 * c);
        } else {
            for (uint32_t j = 0; j < c; ++j) {
                // The high byte comes first: 01 02 is 258.
                const uint32_t value = (pdu.at(2 + 2 * j) & 0xFF) * 256 + (pdu.at(3 + 2 * j) & 0xFF);
                const uint32_t address = aiBitStart_ + j;
                for (uint32_t i = 0; i <= 16; ++i) {
                    auto found = aiBitKeyToDi_.find(BitKey(address, i));
                    if (found == aiBitKeyToDi_.end()) continue;
                    // Bit indexes count from 1 at the lowest bit: the value 5 sets the indexes 1
                    // and 3. Index 0 stands for no bit of the register and is reported as clear.
                    const bool set = i > 0 && ((value >> (i - 1)) & 1u);
                    AddDigitalInput(diRecords_[found->second].setupId, set ? 2 : 1, true, false, false, true, false);
                }
            }
        }
        // Reset for a short answer as well, so that the next register answer is not read as bits.
        aiBitPending_ = false;
        aiBitStart_ = 0;
        aiBitCount_ = 0;
        return;
    }
    if (pdu.Size() < 2) return;
    uint32_t first = lastAddress_ + 1;
    // Undoes the move of AnalogRequestAddress: address 5 was asked for as 30005, first is then
    // 30006, and taking off 30001 gives 5 again.
    if (lastRequestMoved_ && first >= 10001 && first <= 99999) first -= 30001;
    auto found = aiByAddress_.find(first);
    if (found == aiByAddress_.end()) return;
    // The first input's code sets the step for the whole answer, which holds because
    // PollAnalogInputs merges equal widths alone.
    const int c0 = aiRecords_[found->second].code;
    const uint32_t byteCount = std::min<uint32_t>(pdu.at(1), pdu.Size() - 2);
    // Twelve bytes of two-register values make 3 values, at first, first + 2 and first + 4.
    const uint32_t count = byteCount / BytesPerAnalogInput(c0);
    const uint32_t step = RegistersPerAnalogInput(c0);
    const bool inverted = GetModbusSubType() == 12;
    uint32_t offset = 2;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t address = first + k * step;
        auto ai = aiByAddress_.find(address);
        if (ai == aiByAddress_.end()) continue;
        const AiRecord& record = aiRecords_[ai->second];
        // Ends the decoding before a value that would reach past the data bytes; the 2 stands for
        // the function code and byte count in front of them.
        if (offset + BytesPerAnalogInput(record.code) > byteCount + 2) break;
        DecodedAnalog decoded = DecodeAnalog(pdu, offset, record.code, inverted);
        offset += decoded.size;
        double value = decoded.value;
        // For the flagged addresses the number decoded above is replaced: the same 32 bits are
        // taken apart into exponent and mantissa.
        if (Contains(mc7x0T5_, address)) {
            int exponent = 0;
            int32_t mantissa = 0;
            value = DecodeMc7x0(decoded.raw, false, &exponent, &mantissa);
            LOG4CXX_TRACE(GetLogger(), "mc7x0: t5 exponent: " << exponent << " val: " << mantissa << " res: " << value
                                                              << " for addr: " << address);
        }
        if (Contains(mc7x0T6_, address)) {
            int exponent = 0;
            int32_t mantissa = 0;
            value = DecodeMc7x0(decoded.raw, true, &exponent, &mantissa);
            LOG4CXX_TRACE(GetLogger(), "mc7x0: t6 exponent: " << exponent << " val: " << mantissa << " res: " << value
                                                              << " for addr: " << address);
        }
        AddAnalogInput(record.setupId, value, false, false, false, false, false, true, false);
    }
}

namespace {

// Erases an entry of the index a poll walks, the poll staying on the entry it visits next.
template <class Index>
void EraseKeepingPoll(Index& index, typename Index::iterator at, typename Index::iterator& poll) {
    // The index keeps its entries in one array, so erasing makes iterators invalid and moves later
    // entries down. Positions survive this: with the poll at 4, erasing 2 moves it to 3, while
    // erasing 4 leaves it at 4, where the next entry now stands.
    const auto pollAt = poll - index.begin();
    const auto erased = at - index.begin();
    index.erase(at);
    poll = index.begin() + (pollAt > erased ? pollAt - 1 : pollAt);
}

}  // namespace

void ModbusMaster::EraseDi(uint32_t address) {
    auto found = diByAddress_.find(address);
    if (found == diByAddress_.end()) return;
    // Read before the erase, after which the iterator may no longer be used. The record itself
    // stays in its vector.
    const uint32_t setupId = diRecords_[found->second].setupId;
    diByAddress_.erase(found);
    auto byId = diById_.find(setupId);
    if (byId != diById_.end()) {
        EraseKeepingPoll(diById_, byId, diPoll_);
        LUMOX_COUNT("modbus_master_objects_removed_from_polling_total");
    }
}

bool ModbusMaster::EraseAi(uint32_t address) {
    auto found = aiByAddress_.find(address);
    // False tells the caller that no analog input has this address, so that it can go on to look
    // among the bit registers.
    if (found == aiByAddress_.end()) return false;
    const uint32_t setupId = aiRecords_[found->second].setupId;
    aiByAddress_.erase(found);
    auto byId = aiById_.find(setupId);
    if (byId != aiById_.end()) {
        EraseKeepingPoll(aiById_, byId, aiPoll_);
        LUMOX_COUNT("modbus_master_objects_removed_from_polling_total");
    }
    return true;
}

// Called after an object was taken out of polling; it lowers the budget by one step when it is no
// longer below the number of items left.
void ModbusMaster::DecreaseMaxPollsIfNeeded() {
    // Never below 1: the budget must stay reachable.
    if (maxSequentialPolls_ > 1 && maxSequentialPolls_ >= GetPollItemCount()) --maxSequentialPolls_;
}

namespace {

const char* RequestName(uint8_t functionCode) {
    switch (functionCode) {
    case 1: return "read coils";
    case 2: return "read discrete inputs";
    case 3: return "read holding registers";
    case 4: return "read input registers";
    case 5: return "write single coil";
    case 6: return "write single register";
    case 15: return "write multiple coils";
    case 16: return "write multiple registers";
    default: return "request";
    }
}

}  // namespace

// Builds the message piece by piece for the log, and for a refused address may also take the
// object out of polling. It depends on inFlight_ and the members of the last request, so it has to
// run before Process(pdu) resets inFlight_.
void ModbusMaster::ReceivedModbusException(uint8_t functionCode, uint32_t exceptionCode) {
    LUMOX_COUNT("modbus_master_app_exceptions_total");
    FunctionFailed(functionCode);
    const bool read = inFlight_ == InFlight::Read;
    // Reads and the clock keep the zero-based start, output writes the address of the output.
    const uint32_t asked = read || inFlight_ == InFlight::Clock ? lastAddress_ + 1 : lastAddress_;
    std::ostringstream message;
    message << GetProtocolIdString() << ": the device answered FN(" << static_cast<int>(functionCode) << ") "
            << RequestName(functionCode) << " at " << asked << " (offset " << WireOffset(asked > 0 ? asked - 1 : 0);
    if (read) message << ", count " << lastCount_;
    message << ") with exception " << exceptionCode << " (" << ExceptionText(functionCode, exceptionCode) << ")";
    if (inFlight_ == InFlight::DigitalOutput) {
        // The command's output, whose originator gets the refusal.
        std::string id;
        if (GenericProtocolAccess* access = GetProtocolAccess()) {
            try {
                id = " of " + GenericProtocolAccess::FindByIndex(access->GetDigitalOutputs(), lastDoId_)->GetId();
            } catch (const std::exception&) {
            }
        }
        message << "; the command" << id << " is answered negatively";
    } else if (inFlight_ == InFlight::AnalogSingle || inFlight_ == InFlight::AnalogBatch) {
        message << "; the command is answered negatively";
    }
    bool removed = false;
    // Objects are taken out for exception 2 alone, a refused address, and just when the setup asks
    // for it. Other exceptions may pass, so they leave the polling as it is.
    if (exceptionCode == 2 && functionCode >= 1 && functionCode <= 5 && removeOnMissing_) {
        // The first address of the request. When several merged inputs are refused, just this one
        // goes; the next round builds a shorter request from the rest, so a bad address further on
        // is reached step by step.
        const uint32_t address = lastAddress_ + 1;
        if (functionCode <= 2) {
            if (diByAddress_.count(address)) {
                // Never read again: its value is no longer the field's.
                MarkInputNotTopical(true, diRecords_[diByAddress_.find(address)->second].setupId);
                EraseDi(address);
                DecreaseMaxPollsIfNeeded();
                removed = true;
            }
        } else if (functionCode <= 4) {
            const auto ai = aiByAddress_.find(address);
            if (ai != aiByAddress_.end()) MarkInputNotTopical(false, aiRecords_[ai->second].setupId);
            if (EraseAi(address)) {
                DecreaseMaxPollsIfNeeded();
                removed = true;
            } else if (Contains(aiBitAddresses_, address)) {
                // Covers the same index range as the decoding, so that no bit of the removed
                // register keeps an entry or a value that looks current.
                for (uint32_t i = 0; i <= 16; ++i) {
                    const std::string key = BitKey(address, i);
                    const auto bit = aiBitKeyToDi_.find(key);
                    if (bit == aiBitKeyToDi_.end()) continue;
                    MarkInputNotTopical(true, diRecords_[bit->second].setupId);
                    aiBitKeyToDi_.erase(bit);
                    LOG4CXX_INFO(GetLogger(), "mAiBitAddressMaskToConfId erase: " << key);
                }
                LOG4CXX_INFO(GetLogger(), "mAiBitAddress erase: " << address);
                aiBitAddresses_.erase(std::find(aiBitAddresses_.begin(), aiBitAddresses_.end(), address));
                // Erasing moves the later registers down, so the old position would skip one.
                // Starting from 0 reads some registers a second time in this round but misses
                // none.
                aiBitPoll_ = 0;
                LUMOX_COUNT("modbus_master_objects_removed_from_polling_total");
                DecreaseMaxPollsIfNeeded();
                removed = true;
            }
        } else {
            // The output of the last command is erased by its id, not by the address, since
            // doById_ is keyed by setup id.
            if (doById_.erase(lastDoId_)) LUMOX_COUNT("modbus_master_objects_removed_from_polling_total");
            DecreaseMaxPollsIfNeeded();
            removed = true;
        }
    }
    // A removed object is not asked for again, so its message is logged in full and not entered in
    // the count of repeated answers.
    if (removed) {
        LOG4CXX_WARN(GetLogger(), message.str()
                                      << (functionCode >= 5 ? "; the output is no longer written, its commands are refused"
                                                            : "; no longer polled"));
        return;
    }
    // A device's answer, not a fault of the gateway: told once for each request and address,
    // then counted until that request is answered again.
    const uint64_t seen = ++exceptionsSeen_[std::make_tuple(functionCode, asked, exceptionCode)];
    if (seen == 1)
        LOG4CXX_WARN(GetLogger(), message.str() << "; the same answer again is counted");
    else
        LOG4CXX_DEBUG(GetLogger(), message.str() << " (" << seen << " in a row)");
}

template <class F>
void ModbusMaster::ForEachRequestedInput(F&& f) const {
    // The function code is tested before aiBitPending_, because PollDigitalInputs does not reset
    // that flag and it may be left over from a bit request that timed out.
    if (lastFunctionCode_ == 1 || lastFunctionCode_ == 2) {
        const uint32_t first = lastAddress_ + 1;
        for (uint32_t j = 0; j < lastCount_; ++j) {
            const auto found = diByAddress_.find(first + j);
            if (found != diByAddress_.end()) f(true, diRecords_[found->second].setupId);
        }
        return;
    }
    if (aiBitPending_) {
        for (uint32_t j = 0; j < aiBitCount_; ++j)
            for (uint32_t i = 0; i <= 16; ++i) {
                const auto found = aiBitKeyToDi_.find(BitKey(aiBitStart_ + j, i));
                if (found != aiBitKeyToDi_.end()) f(true, diRecords_[found->second].setupId);
            }
        return;
    }
    uint32_t first = lastAddress_ + 1;
    if (lastRequestMoved_ && first >= 10001 && first <= 99999) first -= 30001;
    // The index is sorted by address, so the inputs of the request lie next to each other: start
    // 30001 with 6 registers visits the entries from 30001 to 30006.
    for (auto ai = aiByAddress_.lower_bound(first); ai != aiByAddress_.end() && ai->first < first + lastCount_; ++ai)
        f(false, aiRecords_[ai->second].setupId);
}

// Does nothing when there is no object access, so callers need not check for it.
void ModbusMaster::MarkInputNotTopical(bool digital, uint32_t setupId) {
    GenericProtocolAccess* access = GetProtocolAccess();
    if (access == nullptr) return;
    try {
        if (digital)
            GenericProtocolAccess::FindByIndex(access->GetDigitalInputs(), setupId)->SetNotTopical(true);
        else
            GenericProtocolAccess::FindByIndex(access->GetAnalogInputs(), setupId)->SetNotTopical(true);
    } catch (const std::exception&) {
        // An object the access does not hold has no value to mark.
    }
}

// Wipes the failure history of the inputs just read, so their count and time start afresh at the
// next failure.
void ModbusMaster::ReadAnswered() {
    goodReadThisRound_ = true;
    if (!failedReads_.empty())
        ForEachRequestedInput([this](bool digital, uint32_t id) { failedReads_.erase(FailedKey(digital, id)); });
    if (!exceptionsSeen_.empty()) {
        const uint32_t asked = lastAddress_ + 1;
        // Drops every exception code noted for this function and address, so the next refusal is
        // logged as a warning again. erase returns the following entry, which keeps the loop
        // valid.
        for (auto it = exceptionsSeen_.begin(); it != exceptionsSeen_.end();)
            it = std::get<0>(it->first) == lastFunctionCode_ && std::get<1>(it->first) == asked ? exceptionsSeen_.erase(it)
                                                                                                 : std::next(it);
    }
    refusedInRow_ = 0;
}

void ModbusMaster::ReadSent() { inFlight_ = InFlight::Read; }

bool ModbusMaster::ExchangeFailed() {
    // A refused answer counts as none: only a valid answer tells that the device is there.
    if (std::exchange(answerRefused_, false)) {
        readFailed_ = false;
        return true;
    }
    // The polling goes on; the device counts as failing once none of its reads is answered with
    // values, over a whole round and the one before it.
    return std::exchange(readFailed_, false) && !goodReadThisRound_ && !goodReadLastRound_;
}

// Moves the result of the finished round into the past; with both flags false, two rounds in a row
// brought no values.
void ModbusMaster::EndPollRound() {
    goodReadLastRound_ = goodReadThisRound_;
    goodReadThisRound_ = false;
}

void ModbusMaster::ReadFailed() {
    readFailed_ = true;
    // As a silent device is shown lost: after the time-outs its status allows, each a polling
    // time-out after the one before.
    const ProtocolStatus& status = GetStatus();
    // At least 1, so that a configured 0 does not mark an input before its first failure was
    // counted.
    const uint32_t limit = std::max<uint32_t>(1, status.GetTimeoutRemoveCount());
    // The first failure starts the time, so the limit spans one interval less: with a limit of 3
    // and a polling time-out of 5 s the input must have failed 3 times over at least 10 s.
    const boost::posix_time::time_duration lasting = status.GetPollingTimeout() * static_cast<int>(limit - 1);
    const boost::posix_time::ptime now = ::protocol::UtcNow();
    ForEachRequestedInput([&](bool digital, uint32_t id) {
        FailedReads& failed = failedReads_[FailedKey(digital, id)];
        if (failed.count == 0) failed.since = now;
        // A marked input is left alone until ReadAnswered erases its entry, so it is marked once
        // for each loss.
        if (failed.marked) return;
        // Stops at the limit, so the number cannot overflow while the time has not yet run out.
        if (failed.count < limit) ++failed.count;
        if (failed.count >= limit && now - failed.since >= lasting) {
            failed.marked = true;
            MarkInputNotTopical(digital, id);
        }
    });
    // Cleared after the loop, which needs the flag to tell bit registers from analog inputs.
    aiBitPending_ = false;
}

boost::posix_time::ptime ModbusMaster::GetLocalTime() const {
    const boost::posix_time::ptime utc = ::protocol::UtcNow();
    const boost::local_time::time_zone_ptr& zone = GetTimezone();
    // Without a time zone the local time is UTC; otherwise the zone's offset and its daylight
    // saving rules are applied.
    if (!zone) return utc;
    return boost::local_time::local_date_time(utc, zone).local_time();
}

}  // namespace Gateway::Protocol::Modbus
