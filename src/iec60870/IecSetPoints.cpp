// Set-points of the control centre to the gateway's analog outputs: the value conversion with its
// input scaling, the checks shared with commands, and the hand-over to the output objects.
#include <cstring>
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
    const auto signed16 = static_cast<int16_t>(raw & 0xFFFF);
    float asFloat = 0.0f;
    std::memcpy(&asFloat, &raw, sizeof asFloat);
    switch (type) {
        case C101Data::C_SE_NA_1:
        case C101Data::C_SE_TA_1:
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
    const float top = maximum > minimum ? maximum : minimum;
    if (top == minimum) return out;
    out.normalised = true;
    if (minimum != 0.0f) {
        out.value = (out.value - minimum) / (top - minimum);
        out.value = out.value < 0.0f ? 0.0f : out.value > 1.0f ? 1.0f : out.value;
    } else {
        out.value = out.value / top;
        out.value = out.value < -1.0f ? -1.0f : out.value > 1.0f ? 1.0f : out.value;
    }
    return out;
}

namespace {

uint8_t SetPointTypeOf(const std::string& asduType, const std::string& timeMode) {
    const bool timed = timeMode == "yes";
    if (timeMode != "yes" && timeMode != "no") return 0;
    if (asduType == "Normalized") return timed ? C101Data::C_SE_TA_1 : C101Data::C_SE_NA_1;
    if (asduType == "Scaled") return timed ? C101Data::C_SE_TB_1 : C101Data::C_SE_NB_1;
    if (asduType == "Float") return timed ? C101Data::C_SE_TC_1 : C101Data::C_SE_NC_1;
    return 0;
}

}  // namespace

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

void CIecStationLayer::procData_analogOutputCommand() {
    const bool strict = ChecksPeerCommands();
    const uint8_t type = rcvData.GetTypeId();
    const uint8_t cot = rcvData.GetCot();
    const uint32_t count = rcvData.GetObjectCount();
    const uint32_t first = count > 0 ? rcvData.GetObjectAddress(0) : 0;
    const bool select = type != C101Data::C_BO_TA_1 && (rcvData.GetObjectQuality(0) & 0x80) != 0;
    const bool versioned = role_.role == EIecRole::Iec104Controlled || role_.role == EIecRole::Iec104Controlling;
    const uint32_t version = versioned ? SetupVersion() : 0;
    auto& table = GetSlaveObjects()->AnalogOutputs();
    auto* access = GetProtocol()->GetProtocolAccess();

    struct SItem {
        uint32_t index;
        uint32_t id;
        uint32_t raw;
        SSetPointValue value;
    };
    std::vector<SItem> items;
    bool invalid = false;
    bool mismatch = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = rcvData.GetObjectAddress(i);
        LOG4CXX_TRACE(GetLogger(), "Recv AO for addr: " << address);
        const int32_t found = table.searchObjectByAddress(address);
        const Gateway::Database::OutputObjectBase* output = nullptr;
        if (found >= 0 && access != nullptr) {
            const uint32_t id = table.getObjectId(static_cast<uint32_t>(found));
            for (const auto* ao : access->GetAnalogOutputs()) {
                if (ao->GetIndex() == id) output = ao;
            }
        }
        if (output == nullptr) {
            if (!strict) {
                LOG4CXX_ERROR(GetLogger(), "procData_analogOutputCommand() No AO with addr " << address);
                continue;
            }
            LOG4CXX_ERROR(GetLogger(), "AO cmd not found for address: " << first);
            RefuseReceivedCommand();
            return;
        }
        SItem item;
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
        if (!strict) continue;
        if (type >= C101Data::C_SE_TA_1) {
            STimeFields asduTime;
            rcvData.GetObjectTimeTag(i, asduTime.year, asduTime.month, asduTime.day, asduTime.hour, asduTime.minute,
                                     asduTime.second, asduTime.millisecond, asduTime.invalid);
            asduTime.summerTime = rcvData.GetObjectSummerTime(i) == 1;
            SlaveSetPointStates().SetTimeTagInfo(item.index, asduTime);
            if (!CommandTimeWindowPasses(asduTime, address, "AO")) invalid = true;
        }
        const std::string timeMode = output->GetTimeMode();
        const std::string asduType = output->GetAsduType();
        if (timeMode != "any" && type != C101Data::C_BO_TA_1 && SetPointTypeOf(asduType, timeMode) != type) {
            LOG4CXX_ERROR(GetLogger(), "AO cmd wrong ASDU. recv addr: " << first << " recv type: " << int(type)
                                                                        << " config type: " << asduType
                                                                        << " config time: " << timeMode
                                                                        << " config comment: " << output->GetComment());
            mismatch = true;
        }
        const std::string execMode = output->GetExecMode();
        if (execMode == "any") continue;
        auto& states = SlaveSetPointStates();
        if (select && execMode != "Select") {
            LOG4CXX_ERROR(GetLogger(), "AO cmd Select issued for addr: " << first << ", but IOA configured as Direct Exec");
            invalid = true;
        } else if (!select && execMode == "Select") {
            float selected = 0.0f;
            if (!states.HasSelectEntry(item.index)) {
                LOG4CXX_ERROR(GetLogger(), "AO cmd Select was not issued for addr: " << first);
                invalid = true;
            } else if (!states.GetSelectedValue(item.index, selected) || selected != item.value.value) {
                LOG4CXX_ERROR(GetLogger(), "AO cmd Select and Exec values don't match for addr: "
                                               << first << " Select val: " << selected
                                               << " Exec val: " << item.value.value);
                invalid = true;
            }
        }
    }
    auto& states = SlaveSetPointStates();
    if (cot == 8) {
        // A deactivation sets nothing: it only ends the selections of its set-points.
        std::vector<uint32_t> indexes;
        bool pending = !items.empty();
        for (const SItem& item : items) {
            pending = pending && states.IsSelected(item.index);
            states.Deselect(item.index);
            indexes.push_back(item.index);
        }
        AnswerDeactivation(pending, centreSetPoints_, indexes, first, "AO");
        return;
    }
    if (!strict) {
        if (cot != 6) return;
        for (const SItem& item : items) {
            // Without checks, but a select is remembered for a deactivation to end.
            if (select) {
                states.Select(item.index, item.value.value);
            } else {
                states.Deselect(item.index);
            }
            GetProtocol()->AddAnalogOutputCommand(item.id, item.value.value, select, item.value.normalised, true);
        }
        return;
    }
    // The cause is looked at before any select entry is made or taken up.
    if (cot != 6) {
        LOG4CXX_ERROR(GetLogger(), "AO cmd invalid COT");
        internal_addNegActConToResponse();
        return;
    }
    if (invalid || mismatch) {
        const bool dropped = invalid || !IsCmdNoNack();
        if (dropped) {
            for (const SItem& item : items) states.Deselect(item.index);
            if (!IsCmdNoNack()) {
                LOG4CXX_ERROR(GetLogger(), "AO cmd invalid for addr: " << first);
                internal_addNegActConToResponse();
            } else {
                LOG4CXX_ERROR(GetLogger(), "AO cmd invalid for addr: " << first << ": dropped without answer");
            }
            return;
        }
    }
    if (!select) {
        for (const SItem& item : items) {
            if (states.HasSelectEntry(item.index) && !states.IsSelected(item.index)) {
                LOG4CXX_WARN(GetLogger(), "AO cmd Exec Timeout for addr: " << rcvData.GetObjectAddress(0));
                for (const SItem& other : items) states.Deselect(other.index);
                internal_addNegActConToResponse();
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
            states.Deselect(item.index);
        }
        states.SetRawValue(item.index, item.raw);
        // The answers to come are this set-point's.
        SCentreCommand& sent = centreSetPoints_[item.index];
        sent = SCentreCommand{};
        sent.select = select;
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
