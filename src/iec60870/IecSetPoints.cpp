// Set-points of the control centre to the gateway's analog outputs: the value conversion with its
// input scaling, the checks shared with commands, and the hand-over to the output objects.
#include <cstring>
#include <sstream>
#include <vector>

#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "setup/SetupIface.h"
#include "setup/SetupObjects.h"

namespace iec60870 {

// A set-point ASDU is judged as a whole: the handler first walks its objects, converting each
// value and noting the first reason to refuse, and touches selections or outputs only after the
// walk. Limits found for an object's address rescale its value where role and type call for it.
// The 104 roles do so for scaled and float types, timed or not, and only up to
// kLastScaledSetupVersion; other roles do so for the untimed types whatever the version. A select
// leaves its converted value and its type behind, and the later execute is compared with both.
bool SetPointScalingApplies(EIecRole role, uint8_t type, uint32_t setupVersion) {
    if (role == EIecRole::Iec104Controlled || role == EIecRole::Iec104Controlling) {
        return setupVersion <= kLastScaledSetupVersion &&
               (type == C101Data::C_SE_NB_1 || type == C101Data::C_SE_NC_1 || type == C101Data::C_SE_TB_1 ||
                type == C101Data::C_SE_TC_1);
    }
    return type == C101Data::C_SE_NB_1 || type == C101Data::C_SE_NC_1;
}

SSetPointValue ConvertSetPoint(uint8_t type, uint32_t raw, bool scale, float minimum, float maximum) {
    SSetPointValue out;
    // Only the low 16 bits count, read as two's complement: 0xFFFF becomes -1 whatever the upper
    // half holds.
    const auto signed16 = static_cast<int16_t>(raw & 0xFFFF);
    float asFloat = 0.0f;
    // The bits are copied, not the number converted: raw 0x3F800000 becomes 1.0.
    std::memcpy(&asFloat, &raw, sizeof asFloat);
    switch (type) {
        case C101Data::C_SE_NA_1:
        case C101Data::C_SE_TA_1:
            // Two divisors let both ends of the range come out exact: -32768 gives -1.0 and 32767
            // gives 1.0.
            out.value = signed16 < 0 ? signed16 / 32768.0f : signed16 / 32767.0f;
            out.normalised = true;
            return out;
        case C101Data::C_SE_NB_1:
        case C101Data::C_SE_TB_1: out.value = signed16; break;
        case C101Data::C_SE_NC_1:
        case C101Data::C_SE_TC_1:
        case C101Data::C_BO_TA_1: out.value = asFloat; break;
        default: return out;
    }
    if (!scale || type == C101Data::C_BO_TA_1) return out;
    // A maximum that is not above the minimum makes top equal to the minimum. The value then goes
    // out unscaled, and the divisions below never see a zero range.
    const float top = maximum > minimum ? maximum : minimum;
    if (top == minimum) return out;
    out.normalised = true;
    // A minimum other than zero maps the range onto 0..1. With limits 4 and 20, 12 gives (12 - 4)
    // / 16 = 0.5, and 2 is clamped to 0.
    if (minimum != 0.0f) {
        out.value = (out.value - minimum) / (top - minimum);
        out.value = out.value < 0.0f ? 0.0f : out.value > 1.0f ? 1.0f : out.value;
    } else {
        // With a minimum of zero the sign is kept and the range is -1..1. With a maximum of 100,
        // -50 gives -0.5 and 150 is clamped to 1.
        out.value = out.value / top;
        out.value = out.value < -1.0f ? -1.0f : out.value > 1.0f ? 1.0f : out.value;
    }
    return out;
}

namespace {

// Unknown texts give 0, which equals no set-point type, so the caller's comparison reports a
// mismatch instead of accepting the object.
uint8_t SetPointTypeOf(const std::string& asduType, const std::string& timeMode) {
    const bool timed = timeMode == "yes";
    if (timeMode != "yes" && timeMode != "no") return 0;
    if (asduType == "Normalized") return timed ? C101Data::C_SE_TA_1 : C101Data::C_SE_NA_1;
    if (asduType == "Scaled") return timed ? C101Data::C_SE_TB_1 : C101Data::C_SE_NB_1;
    if (asduType == "Float") return timed ? C101Data::C_SE_TC_1 : C101Data::C_SE_NC_1;
    return 0;
}

}  // namespace

// A lookup that finds nothing or throws gives false and leaves both references as they were; the
// caller then converts without scaling.
bool CIecStationLayer::SetPointLimits(uint32_t address, float& minimum, float& maximum) const {
    try {
        CSetupSlaveObjects::SAnalogOutputLink* link = GetProtocol()->SlaveObjects()->getAnalogOutputByAddress(address);
        if (link == nullptr) return false;
        minimum = link->rawMin;
        maximum = link->rawMax;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t CIecStationLayer::SetupVersion() const {
    GatewayIface* gateway = GetProtocol()->GetGateway();
    SetupIface* setup = gateway ? gateway->GetSetup() : nullptr;
    // Without a setup there is nothing that asks for the old input scaling.
    return setup ? setup->GetQnvVersion() : kLastScaledSetupVersion + 1;
}

// The order of the checks after the walk matters: a deactivation is answered first, so a failed
// check cannot keep a selection alive. Then come the cause, the empty list, the noted failures and
// the timed-out selects, and only then the hand-over.
void CIecStationLayer::procData_analogOutputCommand() {
    const bool strict = ChecksPeerCommands();
    const uint8_t type = rcvData.GetTypeId();
    const uint8_t cot = rcvData.GetCot();
    const uint32_t count = rcvData.GetObjectCount();
    const uint32_t first = count > 0 ? rcvData.GetObjectAddress(0) : 0;
    // The select bit of the first object decides for the whole ASDU; a bitstring command always
    // counts as an execute.
    const bool select = type != C101Data::C_BO_TA_1 && (rcvData.GetObjectQuality(0) & 0x80) != 0;
    const bool versioned = role_.role == EIecRole::Iec104Controlled || role_.role == EIecRole::Iec104Controlling;
    const uint32_t version = versioned ? SetupVersion() : 0;
    auto& table = GetSlaveObjects()->AnalogOutputs();
    auto* access = GetProtocol()->GetProtocolAccess();

    struct SItem {
        // Skipped objects make the place in items differ from the place in the ASDU: if the second
        // of three is skipped, the third is items[1] but object 2.
        uint32_t object;  // its place in the ASDU
        uint32_t index;
        uint32_t id;
        uint32_t raw;
        SSetPointValue value;
    };
    std::vector<SItem> items;
    // Why a set-point fails a check the no-NACK option never lets pass, and a type or time mode
    // the option lets pass (the first one found).
    std::string invalid;
    std::string mismatch;
    const auto fail = [](std::string& why, uint32_t address, const std::string& text) {
        if (why.empty()) why = "IOA " + std::to_string(address) + ": " + text;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = rcvData.GetObjectAddress(i);
        LOG4CXX_TRACE(GetLogger(), "Recv AO for addr: " << address);
        const int32_t found = table.searchObjectByAddress(address);
        const Gateway::Database::OutputObjectBase* output = nullptr;
        if (found >= 0 && access != nullptr) {
            const uint32_t id = table.getObjectId(static_cast<uint32_t>(found));
            // An address in the table is not enough: without an analog output of the same id the
            // object counts as not served.
            for (const auto* ao : access->GetAnalogOutputs()) {
                if (ao->GetIndex() == id) output = ao;
            }
        }
        if (output == nullptr) {
            if (!strict) {
                // One of several is skipped; a set-point none of whose objects is served is
                // refused below, in one line.
                if (count > 1)
                    LOG4CXX_WARN(GetLogger(), "Set-point of the " << PeerText() << " for IOA " << address
                                                                  << " skipped: no set-point object has this address");
                continue;
            }
            // One unknown address refuses the whole ASDU here, before any selection has changed.
            RefusePeerRequest("no set-point object has the address " + std::to_string(address),
                              cot == 8 ? 73 : 71);
            return;
        }
        SItem item;
        item.object = i;
        item.index = static_cast<uint32_t>(found);
        item.id = table.getObjectId(item.index);
        item.raw = rcvData.GetObjectValue(i);
        float minimum = 0.0f;
        float maximum = 0.0f;
        const bool limits = SetPointLimits(address, minimum, maximum);
        const bool scale = limits && SetPointScalingApplies(role_.role, type, version);
        item.value = ConvertSetPoint(type, item.raw, scale, minimum, maximum);
        LOG4CXX_DEBUG(GetLogger(), "Recv set-point type " << int(type) << " for addr: " << address << " raw: " << item.raw
                                                          << " value: " << item.value.value
                                                          << " normalized: " << (item.value.normalised ? "true" : "false"));
        items.push_back(item);
        // This relies on the standard's type numbers: the timed set-points and the timed bitstring
        // command lie from C_SE_TA_1 upwards, the untimed ones below.
        if (strict && type >= C101Data::C_SE_TA_1) {
            STimeFields asduTime;
            rcvData.GetObjectTimeTag(i, asduTime.year, asduTime.month, asduTime.day, asduTime.hour, asduTime.minute,
                                     asduTime.second, asduTime.millisecond, asduTime.invalid);
            asduTime.summerTime = rcvData.GetObjectSummerTime(i) == 1;
            // The time tag is stored before its window is checked, so it is kept even for a
            // set-point that is then refused.
            SlaveSetPointStates().SetTimeTagInfo(item.index, asduTime);
            std::string why;
            if (!CommandTimeWindowPasses(asduTime, address, "AO", why)) fail(invalid, address, why);
        }
        const std::string timeMode = output->GetTimeMode();
        const std::string asduType = output->GetAsduType();
        if (strict && timeMode != "any" && type != C101Data::C_BO_TA_1 && SetPointTypeOf(asduType, timeMode) != type) {
            fail(mismatch, address,
                 "the object " + output->GetComment() + " takes " + asduType + " set-points with time " + timeMode);
        }
        const std::string execMode = output->GetExecMode();
        // The checks below do not depend on strict: the configured execution mode binds every
        // peer.
        if (execMode == "any") continue;
        auto& states = SlaveSetPointStates();
        if (select && execMode != "Select") {
            fail(invalid, address, "a select, but the object is configured for direct execution");
        } else if (!select && execMode == "Select") {
            // The comparison is exact, which works because select and execute pass through the
            // same conversion. Clamped values compare equal too: with scaling to limits 0 and 100,
            // a select of 150 and an execute of 200 both give 1.0.
            float selected = 0.0f;
            // The last command received for this object tells the type of its select: a float
            // select followed by a normalised execute is refused, even with an equal value.
            const auto pending = centreSetPoints_.find(item.index);
            if (type == C101Data::C_BO_TA_1) {
                // A bitstring command has no S/E bit: nothing it sends is a select of its own.
                fail(invalid, address,
                     "a bitstring command carries no select: the object operates only after a select");
            } else if (!states.HasSelectEntry(item.index)) {
                fail(invalid, address, "an execute without its select: the object operates only after a select");
            } else if (pending == centreSetPoints_.end() || !pending->second.select ||
                       pending->second.type != rcvData.GetRawTypeId()) {
                fail(invalid, address, "its select was of another type: the object operates only after its own select");
            } else if (!states.GetSelectedValue(item.index, selected) || selected != item.value.value) {
                std::ostringstream text;
                text << "its value " << item.value.value << " differs from the selected " << selected;
                fail(invalid, address, text.str());
            }
        }
    }
    auto& states = SlaveSetPointStates();
    if (cot == 8) {
        // A deactivation sets nothing: it only ends the selections of its set-points.
        std::vector<uint32_t> indexes;
        bool pending = !items.empty();
        for (const SItem& item : items) {
            // The state must be read before Deselect ends it. If only one of two objects is still
            // selected, pending becomes false, yet both are deselected.
            pending = pending && states.IsSelected(item.index);
            states.Deselect(item.index);
            indexes.push_back(item.index);
        }
        AnswerDeactivation(pending, centreSetPoints_, indexes, first, "AO");
        return;
    }
    // The cause is looked at before any select entry is made or taken up.
    if (cot != 6) {
        if (!strict) return;
        RefusePeerRequest("its cause of transmission is neither activation nor deactivation", 71);
        return;
    }
    if (items.empty()) {
        // None of its set-points is served here: the centre learns it at once.
        RefusePeerRequest("no set-point object has any of its addresses", 71);
        return;
    }
    if (!invalid.empty() || !mismatch.empty()) {
        // A mismatch alone is dropped only without the no-NACK option; with it, the ASDU goes on
        // and is carried out.
        const bool dropped = !invalid.empty() || !IsCmdNoNack();
        if (dropped) {
            // A refused ASDU also ends the selections of its objects, so the next execute needs a
            // new select.
            for (const SItem& item : items) states.Deselect(item.index);
            const std::string why = invalid.empty() ? mismatch : invalid;
            if (!IsCmdNoNack()) {
                RefusePeerRequest(why, 71);
            } else {
                RefusePeerRequest(why + " (dropped without answer: cmd-no-nack)", 0);
            }
            return;
        }
    }
    if (!select) {
        for (const SItem& item : items) {
            // An entry that is no longer selected has run out, while an object without an entry
            // passes as direct execution. All are checked before the first is carried out, so one
            // late select stops the whole ASDU.
            if (states.HasSelectEntry(item.index) && !states.IsSelected(item.index)) {
                for (const SItem& other : items) states.Deselect(other.index);
                RefusePeerRequest("IOA " + std::to_string(rcvData.GetObjectAddress(item.object)) +
                                      ": its select timed out",
                                  71);
                return;
            }
        }
    }
    // The ASDU passed whole: every set-point is carried out.
    bool untaken = false;
    for (const SItem& item : items) {
        if (select) {
            states.Select(item.index, item.value.value);
        } else {
            // An execute uses up its selection: repeating it needs another select where the object
            // demands one.
            states.Deselect(item.index);
        }
        states.SetRawValue(item.index, item.raw);
        // The answers to come are this set-point's.
        centreSetPoints_[item.index] = ReceivedCommand(item.object, select);
        // A set-point no output takes does not stop the loop: the others still go out, and one
        // negative answer follows for the ASDU.
        if (!GetProtocol()->AddAnalogOutputCommand(item.id, item.value.value, select, item.value.normalised, true)) {
            LOG4CXX_ERROR(GetLogger(), "AO cmd for addr: " << first << ": no output took set-point id " << item.id);
            centreSetPoints_.erase(item.index);
            untaken = true;
        }
    }
    // No answer would ever come for a set-point no output took: the peer learns it at once.
    if (untaken) internal_addNegActConToResponse();
}

}  // namespace iec60870
