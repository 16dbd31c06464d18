/*
 * Finds the configured object for a received data set, turns its text into a number and passes
 * that to the protocol. The map is filled once from the links in the constructor. Around each
 * readout the order is BeginReadout, SetValue per data set, EndReadout: SetValue notes its result
 * in readout_, and EndReadout compares those notes with the map to tell which data sets were
 * taken, unusable or missing.
 */
#include "masters/iec62056/Iec62056DatabaseAccess.h"

#include <charconv>
#include <cmath>

#include <boost/format.hpp>

#include "database/DatabaseErrors.h"
#include "protocol/CProtocol.h"
#include "setup/SetupObjects.h"

namespace Gateway::Protocol::Iec62056 {

namespace {

// The number at the start of the text ("001234.5" -> 1234.5, "12kWh" -> 12); false when the text
// does not begin with one.
bool LeadingFloat(const std::string& text, float& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars accepts no leading plus sign, so it is skipped here.
    if (begin != end && *begin == '+') ++begin;
    // Keeps out texts such as "nan" or "inf", which from_chars would accept as numbers. "-inf"
    // passes this test and is refused by isfinite below.
    if (begin == end || !(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '-' || *begin == '.'))
        return false;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr != begin && std::isfinite(value);
}

// The unsigned whole number at the start of the text ("001234.5" -> 1234).
bool LeadingUnsigned(const std::string& text, uint32_t& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // A minus sign fails because the target is unsigned, and "4294967296" fails as out of range;
    // neither is wrapped or cut.
    return ec == std::errc() && ptr != begin;
}

}  // namespace

DatabaseAccess::DatabaseAccess(CProtocol* protocol) : protocol_(protocol) {
    const CSetupMasterObjects* links = protocol_ ? protocol_->GetMasterObjectsConf() : nullptr;
    if (links == nullptr) return;
    for (unsigned i = 0; i < links->getCounterInputCount(); ++i) {
        const auto link = links->getCounterInput(static_cast<int>(i));
        // The index counts within the links of its own kind, so it can only be used together with
        // the object's type.
        AddIndexMap(link.mAddressString, {link.object, i});
    }
    for (unsigned i = 0; i < links->getAnalogInputCount(); ++i) {
        const auto link = links->getAnalogInput(static_cast<int>(i));
        AddIndexMap(link.mAddressString, {link.object, i});
    }
}

const log4cxx::LoggerPtr& DatabaseAccess::GetLogger() const {
    static const log4cxx::LoggerPtr none = log4cxx::Logger::getLogger("Iec62056");
    return protocol_ ? protocol_->GetLogger() : none;
}

void DatabaseAccess::AddIndexMap(const std::string& id, const ObjectSetup& object) {
    LOG4CXX_DEBUG(GetLogger(), boost::format("AddIndexMap: id=%1% setup_index=%2% obj_index=%3%") % id % object.index %
                                   (object.setupObject ? object.setupObject->getSetupObjectId() : 0u));
    // An address that is already present is replaced: the last link added wins.
    map_[id] = object;
}

DatabaseAccess::ObjectSetup DatabaseAccess::FindObject(const std::string& id) const {
    const auto found = map_.find(id);
    if (found == map_.end()) throw Gateway::Database::ObjectNotFound("Object not found");
    return found->second;
}

void DatabaseAccess::SetValue(const std::string& address, const std::string& value, const std::string&) {
    ObjectSetup object;
    try {
        object = FindObject(address);
    } catch (const Gateway::Database::ObjectNotFound&) {
        // No note is made, since EndReadout reports configured addresses only.
        return;
    }
    if (object.setupObject == nullptr || protocol_ == nullptr) return;
    const uint32_t id = object.setupObject->getSetupObjectId();
    switch (object.setupObject->getType()) {
        case CSetupObjectBase::ANALOG_INPUT: {
            float number = 0;
            if (!LeadingFloat(value, number)) {
                readout_[address] = "value \"" + value + "\" is not a number";
                return;
            }
            bool overflow = false;
            const CSetupMasterObjects* links = protocol_->GetMasterObjectsConf();
            // The link is read again by position to get its raw range; without a matching link the
            // number goes on unclamped.
            if (links != nullptr && object.index < links->getAnalogInputCount()) {
                const auto link = links->getAnalogInput(static_cast<int>(object.index));
                // Equal limits mean that no range is set. With a range of 0 to 100, 120 becomes
                // 100 and -5 becomes 0, both with overflow.
                if (link.rawMin != link.rawMax) {
                    if (number > link.rawMax) {
                        number = link.rawMax;
                        overflow = true;
                    }
                    if (number < link.rawMin) {
                        number = link.rawMin;
                        overflow = true;
                    }
                }
            }
            protocol_->AddAnalogInput(id, number, false, false, false, overflow, false, false, false);
            break;
        }
        case CSetupObjectBase::COUNTER_INPUT: {
            uint32_t number = 0;
            if (!LeadingUnsigned(value, number)) {
                readout_[address] = "value \"" + value + "\" is not an unsigned 32-bit number";
                return;
            }
            // The 32 bits are passed on as a signed number: 3000000000 goes over as -1294967296.
            protocol_->AddCounterInput(id, static_cast<int32_t>(number), false, false, false, false, false, false);
            break;
        }
        default: return;
    }
    // Creates the entry if there is none. The empty text means taken, and it also wipes a failure
    // noted for the same address earlier in this readout.
    readout_[address].clear();
}

void DatabaseAccess::BeginReadout() { readout_.clear(); }

std::vector<DatabaseAccess::DataSetRead> DatabaseAccess::EndReadout() const {
    std::vector<DataSetRead> reads;
    for (const auto& [address, object] : map_) {
        if (object.setupObject == nullptr) continue;
        // Starts out as missing; a note from SetValue, if there is one, replaces both the flag and
        // the reason.
        DataSetRead read{address, object, false, "missing from the readout"};
        const auto found = readout_.find(address);
        if (found != readout_.end()) {
            read.taken = found->second.empty();
            read.why = found->second;
        }
        reads.push_back(read);
    }
    return reads;
}

}  // namespace Gateway::Protocol::Iec62056
