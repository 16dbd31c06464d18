/*
 * Implements ownership, lookup and text output for the channel and protocol tree. A channel
 * deletes its protocols and a protocol deletes its parts, both from the last added back to the
 * first. Parts are found by the integer from GetKind, and the stream operator then casts the
 * result statically, so a kind number and its class must stay paired. Printing a channel prints
 * its protocols in order, and a protocol prints its general part, then its own fields, then its
 * object lists.
 */
#include "setup/SetupProtocol.h"

#include "setup/SetupObjects.h"

#include <algorithm>
#include <stdexcept>

namespace {
// Prints truth values as "true"/"false" for its lifetime, then restores the stream.
class BoolAlphaScope {
public:
    // The flags are saved in the initialiser list, before the body sets boolalpha, so the
    // destructor puts back what the caller had.
    explicit BoolAlphaScope(std::ostream& os) : os_(os), flags_(os.flags()) { os_ << std::boolalpha; }
    ~BoolAlphaScope() { os_.flags(flags_); }

private:
    std::ostream& os_;
    std::ios::fmtflags flags_;
};
}  // namespace

CSetupProtocol::~CSetupProtocol() {
    for (auto it = confs_.rbegin(); it != confs_.rend(); ++it) delete *it;
}

// The outer map is keyed by type and the inner one by id, the reverse of the parameter order. A
// new type gets its inner map on first use, and a second call for the same pair overwrites the
// text.
void CSetupProtocol::SetObjectComment(unsigned setupObjectId, unsigned objectType, const ObjectComment& comment) {
    objectComments_[objectType][setupObjectId] = comment;
}

// Uses find, not operator[], so a miss adds no empty entry. The reference points into a map node:
// it survives later insertions, but setting the same pair again changes the text behind it.
const ObjectComment& CSetupProtocol::GetObjectComment(unsigned setupObjectId, unsigned objectType) const {
    auto byType = objectComments_.find(objectType);
    if (byType != objectComments_.end()) {
        auto byId = byType->second.find(setupObjectId);
        if (byId != byType->second.end()) return byId->second;
    }
    throw std::runtime_error("ObjectComment not found");
}

// The pointer must not be null, because GetConf and CountConf call GetKind on the stored entries
// unchecked.
void CSetupProtocol::AddConf(CSetupProtocolConfBase* conf) { confs_.push_back(conf); }

// Here n counts matching parts only. With kinds 0, 6, 8, 6, GetConf(1, 6) passes the first 6,
// lowers n to 0 and returns the last entry; GetConf(2, 6) gives null.
CSetupProtocolConfBase* CSetupProtocol::GetConf(unsigned n, int kind) const {
    for (CSetupProtocolConfBase* conf : confs_) {
        if (conf->GetKind() != kind) continue;
        if (n == 0) return conf;
        --n;
    }
    return nullptr;
}

unsigned CSetupProtocol::CountConf(int kind) const {
    return static_cast<unsigned>(
        std::count_if(confs_.begin(), confs_.end(), [kind](CSetupProtocolConfBase* c) { return c->GetKind() == kind; }));
}

std::ostream& operator<<(std::ostream& os, const CSetupProtocol& p) {
    BoolAlphaScope alpha(os);
    auto type = p.GetType();
    if (auto* general = static_cast<CSetupGeneralConf*>(p.GetConf(0))) {
        // ICMP (16), the GPRS modem (12) and the event generator (13) print no address lines, only
        // the two timing values below.
        if (type != 16 && type != 12 && type != 13) {
            os << "GetLinkAddress: " << general->GetLinkAddress() << "\n";
            // Both Modbus types (5 and 15) print a link address but no ASDU or object address
            // data.
            if (type != 5 && type != 15) {
                os << "GetAsduAddress: " << general->GetAsduAddress() << "\n";
                os << "GetAsduAddressLength: " << general->GetAsduAddressLength() << "\n";
                os << "GetObjectAddressLength: " << general->GetObjectAddressLength() << "\n";
            }
            os << "IsTimeSyncForwarding: " << general->IsTimeSyncForwarding() << "\n";
        }
        os << "GetPollingTimeoutMsec: " << general->GetPollingTimeoutMsec() << "\n";
        os << "GetCommDelayMsec: " << general->GetCommDelayMsec() << "\n";
    }
    std::string comment = p.GetComment();
    // Works on a copy, so the stored comment keeps its underscores.
    std::replace(comment.begin(), comment.end(), '_', ' ');
    os << "IsMaster: " << p.IsMaster() << "\n"
       << "GetType: " << static_cast<int>(type) << "\n"
       << "GetSubVersion: " << p.GetSubVersion() << "\n"
       << "GetUniqueProtocolId: " << p.GetUniqueProtocolId() << "\n"
       << "GetComment: " << comment << "\n"
       << "BinarySetupProtocolType: " << static_cast<int>(type) << "\n"
       << "BinarySetupSubType: " << p.GetSubVersion() << "\n";
    // A balanced 101 protocol may carry both lists.
    if (p.IsMaster() || p.GetType() == CSetupProtocol::PROTOCOL_IEC101_B) {
        // Kind 1 must be a CSetupMasterObjects and kind 2, below, a CSetupSlaveObjects, since
        // neither cast is checked.
        auto* master = static_cast<CSetupMasterObjects*>(p.GetConf(1));
        if (master && type != 16 && type != 12) os << *master << "\n";
    }
    if (!p.IsMaster() || p.GetType() == CSetupProtocol::PROTOCOL_IEC101_B) {
        if (auto* slave = static_cast<CSetupSlaveObjects*>(p.GetConf(2))) os << *slave << "\n";
    }
    return os;
}

CSetupChannel::~CSetupChannel() {
    for (auto it = protocols_.rbegin(); it != protocols_.rend(); ++it) delete *it;
}

// A negative index turns into a huge unsigned value (-1 becomes 4294967295), so the single
// comparison rejects both ends.
CSetupProtocol* CSetupChannel::GetProtocol(int index) const {
    auto i = static_cast<unsigned>(index);
    return i < protocols_.size() ? protocols_[i] : nullptr;
}

bool CSetupChannel::IsMaster() const {
    // Tested first because front() on an empty deque is undefined.
    if (protocols_.empty()) throw std::runtime_error("no cSetupProtocols");
    return protocols_.front()->IsMaster();
}

std::ostream& operator<<(std::ostream& os, const CSetupChannel& channel) {
    for (unsigned i = 0; i < channel.GetProtocolCount(); ++i) os << *channel.GetProtocol(static_cast<int>(i)) << "\n";
    return os;
}

// Enumerators 38, 39, 40, 100 and 1000 have no case here and give the empty text.
std::string ProtocolTypeName(CSetupProtocol::EProtocol code) {
    switch (code) {
        case 0: return "PROTOCOL_IEC101_UB_SLAVE";
        case 1: return "PROTOCOL_IEC101_UB_MASTER";
        case 2: return "PROTOCOL_IEC101_B";
        case 3: return "PROTOCOL_IEC103_MASTER";
        case 4: return "PROTOCOL_IEC104_SLAVE";
        case 5: return "PROTOCOL_MODBUS_MASTER";
        case 6: return "PROTOCOL_LUMOX_MASTER";
        case 7: return "PROTOCOL_SPABUS_MASTER";
        case 8: return "PROTOCOL_IEC61850_CLIENT";
        case 9: return "PROTOCOL_IEC104_MASTER";
        case 10: return "PROTOCOL_IEC62056_MASTER";
        case 11: return "PROTOCOL_IEC62056_SLAVE";
        case 12: return "PROTOCOL_GPRS_MODEM";
        case 13: return "PROTOCOL_EVENT_GENERATOR";
        case 14: return "PROTOCOL_SMS";
        case 15: return "PROTOCOL_MODBUS_SLAVE";
        case 16: return "PROTOCOL_ICMP";
        case 34: return "PROTOCOL_OPC_UA";
        case 37: return "PROTOCOL_DALI";
        case 200: return "PROTOCOL_GWMODULE";
        case 255: return "PROTOCOL_VIRTUAL_MASTER";
        case 300: return "PROTOCOL_VX3_RTC_MASTER";
        case 310: return "PROTOCOL_PNXXA_MASTER";
        case 400: return "PROTOCOL_WEBSERVER";
        case 401: return "PROTOCOL_TRANSPARENT";
        case 402: return "PROTOCOL_NONE";
        default: return "";
    }
}

// Must fit 16 bits: stampGatewayValues writes it into the general record as one word.
uint16_t GetProgramBuildNumber() { return 26223; }
