// Set-points of the controlling stations: the core's analog-output commands to the outstation
// (normalised, scaled or short float, select before operate where the output asks for it) and the
// outstation's confirmations and terminations of them, which end or prolong the output's command.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "database/OutputObject.h"
#include "database/NumberText.h"
#include "database/ProtocolAccess.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "setup/SetupObjects.h"

namespace iec60870 {

namespace {

using Engine = CDatabaseEngine;

int16_t ClampTo16(double value, bool& clamped) {
    if (std::isnan(value)) {
        clamped = true;
        return 0;
    }
    if (value > 32767.0) {
        clamped = true;
        return 32767;
    }
    if (value < -32768.0) {
        clamped = true;
        return -32768;
    }
    return static_cast<int16_t>(value);
}

uint32_t Bits(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// The set-point format of an output's sub-type text; the link's own for any other text.
int FormatOf(const std::string& subType, int linkFormat) {
    if (subType == "Normalized") return 0;
    if (subType == "Scaled") return 1;
    if (subType == "Float") return 2;
    return linkFormat;
}

// The response code of a set-point answer by its cause; 999 for a cause that ends no command.
int32_t AnswerCode(uint8_t cot, bool select) {
    if (select) return cot == 7 ? Engine::SelectOk : Engine::SelectNack;
    switch (cot) {
        case 7: return Engine::ExecOk;
        case 10: return Engine::ExecDoneOk;
        case 71: return Engine::ExecNack;
        default: return Engine::ExecDoneNack;
    }
}

}  // namespace

SSetPointCommand ConvertSetPointCommand(int format, double value, bool normalised, bool legacyScaling,
                                        float minimum, float maximum) {
    SSetPointCommand out;
    switch (format) {
        case 0: {
            out.type = C101Data::C_SE_NA_1;
            double scaled = value;
            if (normalised) {
                scaled = value * (value < 0 ? 32768.0 : 32767.0);
            } else if (legacyScaling && maximum > minimum) {
                // The value within the output's range, as a fraction of it.
                double v = value > maximum ? maximum : value;
                if (minimum != 0.0f) {
                    v = v < minimum ? minimum : v;
                    scaled = (v - minimum) * 32767.0 / (maximum - minimum);
                } else {
                    v = v < -maximum ? -maximum : v;
                    scaled = v * (v < 0 ? 32768.0 : 32767.0) / maximum;
                }
            }
            out.raw = static_cast<uint16_t>(ClampTo16(std::trunc(scaled), out.clamped));
            return out;
        }
        case 1:
            out.type = C101Data::C_SE_NB_1;
            out.raw = static_cast<uint16_t>(ClampTo16(std::trunc(value), out.clamped));
            return out;
        case 2: {
            out.type = C101Data::C_SE_NC_1;
            double v = value;
            if (normalised && legacyScaling) v = minimum + (static_cast<double>(maximum) - minimum) * value;
            out.raw = Bits(static_cast<float>(v));
            return out;
        }
        default: return out;
    }
}

bool CIecStationLayer::sendData_setPoint() {
    CProtocol* protocol = GetProtocol();
    Engine::SAnalogOutputCommand command;
    const int32_t found = protocol->GetAnalogOutputCommand(command);
    if (found < 0) return false;
    const auto id = static_cast<uint32_t>(found);
    // A cancel refused on the way ends the outstation's selection here too.
    if (protocol->TakeRefusedDeactivation(id, false)) fieldSetPointSelections_.erase(id);
    // The 101 stations (unbalanced and balanced) always scale by the output's range.
    const bool serial101 = role_.role != EIecRole::Iec104Controlling;
    const bool select = command.command != Engine::Execute;
    try {
        const CSetupMasterObjects::SAnalogOutputLink* link =
            protocol->MasterObjects()->getAnalogOutputBySetupObjectId(id);
        auto* access = protocol->GetProtocolAccess();
        if (access == nullptr) throw std::runtime_error("Object not found");
        const Gateway::Database::AnalogOutputObject* object =
            GenericProtocolAccess::FindByIndex(access->GetAnalogOutputs(), id);
        const int format = FormatOf(object->GetSubTypeText(), link->subType);
        const uint32_t version = serial101 ? 0 : SetupVersion();
        const bool legacy = serial101 || version <= kLastScaledSetupVersion;
        if (!serial101 && legacy && format == 0 && !command.NORM) {
            LOG4CXX_INFO(GetLogger(), "AO using deprecated faetures because old QNV version :" << version);
        }
        const SSetPointCommand sent =
            ConvertSetPointCommand(format, command.value, command.NORM, legacy, link->rawMin, link->rawMax);
        if (sent.type == 0) throw std::runtime_error("no set-point type for format " + std::to_string(format));
        if (sent.clamped) {
            LOG4CXX_WARN(GetLogger(), "Set-point of output " << id << ": value " << command.value
                                                             << " beyond the type's range, sent as "
                                                             << static_cast<int16_t>(sent.raw));
        }
        LOG4CXX_DEBUG(GetLogger(), "AO init " << id << " type " << int(sent.type) << " addr: " << link->address
                                              << " value: " << command.value << (command.NORM ? " normalized" : "")
                                              << " uint32 end result: " << sent.raw);
        uint8_t qualifier = 0;
        if (link->isSelectCommandEnabled && !ioBoardStartup && !IsLinkBroadcast()) {
            // An execute takes up the outstation's confirmed select, a new select replaces it.
            const bool selected = fieldSetPointSelections_.erase(id) != 0;
            if (!select && !selected) {
                // The outstation holds no select of this set-point that it accepted: the execute
                // never leaves, and the output is not set.
                LOG4CXX_WARN(GetLogger(), "Execute of set-point " << id << " at IOA " << link->address
                                                                  << " refused: the outstation accepted no select of it");
                protocol->SetAnalogOutputResponse(id, static_cast<float>(command.value), Engine::ExecDoneNack);
                return true;
            }
        }
        if (select) {
            if (!link->isSelectCommandEnabled) {
                // Nothing goes to the outstation: the output selects without it.
                LOG4CXX_DEBUG(GetLogger(),
                              "Select of set-point " << id << " confirmed locally (no select before operate)");
                protocol->SetAnalogOutputResponse(id, static_cast<float>(command.value), Engine::SelectOk);
                return true;
            }
            qualifier = 0x80;
        }
        sndData.SetHeader(sent.type, false, header_.originator, 6, header_.asduAddress, header_.asduAddressLength,
                          header_.objectAddressLength, 0);
        sndData.AddObject(link->address, sent.raw, qualifier, -1, -1, -1, -1, -1, -1, -1, false, false);
    } catch (const std::exception& e) {
        if (serial101) {
            LOG4CXX_INFO(GetLogger(), "Send AO id: " << id << " error: " << e.what());
        } else {
            LOG4CXX_WARN(GetLogger(), "AO Send id: " << id << " error: " << e.what());
        }
        // The command cannot leave: it ends at once, so the output's next command is not held up.
        protocol->SetAnalogOutputResponse(id, static_cast<float>(command.value),
                                          select ? Engine::SelectNack : Engine::ExecDoneNack);
        return false;
    }
    if (IsLinkBroadcast()) {
        // No confirmation comes back from a broadcast.
        LOG4CXX_DEBUG(GetLogger(), "Set-point of output " << id << " sent as broadcast: confirmed locally");
        const float value = static_cast<float>(command.value);
        if (select) {
            protocol->SetAnalogOutputResponse(id, value, Engine::SelectOk);
        } else {
            protocol->SetAnalogOutputResponse(id, value, Engine::ExecOk);
            protocol->SetAnalogOutputResponse(id, value, Engine::ExecDoneOk);
        }
        return true;
    }
    // An outstation that never answers ends the command negatively at the time-out.
    protocol->StartCommandTimeout(id);
    return true;
}

void CIecStationLayer::procData_setPointAnswer() {
    CProtocol* protocol = GetProtocol();
    const bool unbalanced = role_.role == EIecRole::Ub101Controlling;
    const uint8_t type = rcvData.GetTypeId();
    const uint8_t cot = rcvData.GetCot();
    const bool answer = cot == 7 || cot == 10 || cot == 71 || cot == 74;
    // The S/E bit of the first object's qualifier holds for the whole ASDU.
    const bool select = rcvData.GetObjectCount() > 0 && (rcvData.GetObjectQuality(0) & 0x80) != 0;
    const bool legacy = role_.role != EIecRole::Iec104Controlling || SetupVersion() <= kLastScaledSetupVersion;
    const bool addTermination = unbalanced && GetOptions().cliAddActTermResp;
    for (uint32_t i = 0; i < rcvData.GetObjectCount(); ++i) {
        const uint32_t address = rcvData.GetObjectAddress(i);
        const uint32_t raw = rcvData.GetObjectValue(i);
        if (unbalanced) {
            LOG4CXX_DEBUG(GetLogger(), "procData_analogOutputCommand() addr: " << address);
        } else {
            LOG4CXX_DEBUG(GetLogger(), "AO RESPONSE Recv addr: " << address);
        }
        // The generated I/O-board setup's addresses begin above 10000.
        if (ioBoardStartup && address > 10000) return;
        const bool scaled = type == C101Data::C_SE_NB_1 || type == C101Data::C_SE_NC_1;
        const int32_t code = answer ? AnswerCode(cot, select) : static_cast<int32_t>(Engine::Undefined);
        // A set-point of the outstation's own side (one it may command in the gateway) first.
        try {
            CSetupSlaveObjects::SAnalogOutputLink* link = protocol->SlaveObjects()->getAnalogOutputByAddress(address);
            const SSetPointValue v = ConvertSetPoint(type, raw, legacy && scaled, link->rawMin, link->rawMax);
            const uint32_t id = link->object->getSetupObjectId();
            LOG4CXX_DEBUG(GetLogger(), "AO RESPONSE: " << id << " msg cause: " << int(cot));
            if (answer) {
                protocol->SetAnalogOutputResponse(id, v.value, static_cast<uint32_t>(code));
                if (addTermination && !select && cot == 7) {
                    LOG4CXX_DEBUG(GetLogger(), "Adding activation termination response for AO id: " << id);
                    protocol->SetAnalogOutputResponse(id, v.value, Engine::ExecDoneOk);
                }
            }
            continue;
        } catch (const std::exception&) {
        }
        try {
            const CSetupMasterObjects::SAnalogOutputLink* link =
                protocol->MasterObjects()->getAnalogOutputByAddress(address);
            const SSetPointValue v = ConvertSetPoint(type, raw, legacy && scaled, link->rawMin, link->rawMax);
            const uint32_t id = link->object->getSetupObjectId();
            LOG4CXX_DEBUG(GetLogger(), "AO RESPONSE: " << id << " msg cause: " << int(cot) << " value: " << Gateway::Value::NumberText(v.value));
            // A select the outstation confirmed lets the set-point's next execute go out.
            if (code == Engine::SelectOk) {
                fieldSetPointSelections_.insert(id);
            } else {
                fieldSetPointSelections_.erase(id);
            }
            protocol->SetAnalogOutputResponse(id, v.value, static_cast<uint32_t>(code));
            if (code == Engine::ExecOk && (addTermination || !protocol->IsExpectActTerm())) {
                // No termination follows: the confirmation ends the set-point, and its origin
                // learns so.
                LOG4CXX_DEBUG(GetLogger(), "Adding activation termination response for AO id: " << id);
                protocol->SetAnalogOutputResponse(id, v.value, Engine::ExecDoneOk);
                protocol->ClearCommandTimeout(id);
            } else if (code == Engine::ExecOk) {
                // The termination is awaited, within the command time.
                protocol->StartCommandTimeout(id);
            } else {
                protocol->ClearCommandTimeout(id);
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), (unbalanced ? "AO master addr: " : "AO RESPONSE master addr: ")
                                           << address << " err: " << e.what());
        }
    }
}

}  // namespace iec60870
