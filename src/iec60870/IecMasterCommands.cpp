// Commands of the controlling stations: the core's digital-output commands to the outstation
// (single, double and regulating-step commands with select before operate, and the function
// objects' interrogation, counter interrogation and reset process, which ON alone triggers), and
// the outstation's confirmations and terminations, which reach the core as output responses.
#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"

namespace iec60870 {

uint8_t QualifierOfPulse(const std::string& pulse) {
    if (pulse == "Short-pulse duration") return 1;
    if (pulse == "Long-pulse duration") return 2;
    if (pulse == "Persistent output") return 3;
    if (pulse == "Inherited" || pulse == "Inherited-default") return 255;
    return 0;
}

namespace {

using States = Gateway::MasterControlStateContainer;

coreToProt::SEventDigitalOutputResponse Response(uint32_t id, uint8_t state, bool select, bool negative,
                                                 bool termination, bool activation) {
    coreToProt::SEventDigitalOutputResponse r;
    r.index = id;
    r.state = state & 3;
    r.select = select;
    r.negative = negative;
    r.termination = termination;
    r.activation = activation;
    return r;
}

}  // namespace

void CIecStationLayer::PushCommandResponse(uint32_t id, uint8_t state, bool select, bool negative, bool termination,
                                           bool activation) {
    GetOutputEvents()->PushRecord(Response(id, state, select, negative, termination, activation));
}

int32_t CIecStationLayer::FindCommand(int kind, int32_t address) {
    States& states = MasterCommandStates();
    const int32_t id = states.CheckState(kind, address);
    return id == States::kNotFound ? states.CheckStateAddresses(kind, address) : id;
}

void CIecStationLayer::SetCommandState(bool value, int kind, int32_t id) {
    States& states = MasterCommandStates();
    if (states.SetState(value, kind, id) == 0) states.SetStateAddresses(value, kind, id);
}

void CIecStationLayer::procEvent_digitalOutputCommand(const CEventQueue::CEvent& event) {
    if (event.GetLength() != coreToProt::SEventDigitalOutputCommand::Size) {
        LOG4CXX_WARN(GetLogger(), "procEvent_digitalOutputCommand wrong buffer size");
        return;
    }
    const auto command = coreToProt::SEventDigitalOutputCommand::Decode(event.GetData(), event.GetLength());
    const uint32_t id = command.index;
    const uint8_t value = command.state & 3;
    // A cancel refused on the way ends the outstation's selection here too.
    if (GetProtocol()->TakeRefusedDeactivation(id, true)) fieldSelections_.erase(id);
    const CConfigurationTable<SDoConf>& table = GetMasterObjects()->DigitalOutputs();
    const int32_t row = table.searchObjectById(id);
    Gateway::Database::DigitalOutputObject* object = nullptr;
    if (const auto* access = GetProtocol()->GetProtocolAccess()) {
        for (auto* candidate : access->GetDigitalOutputs()) {
            if (candidate->GetIndex() == id) object = candidate;
        }
    }
    protToCore::SEventAcknowledge ack;
    ack.objectId = id;
    ack.objectKind = protToCore::DigitalOutputKind;
    GetOutputEvents()->PushRecord(ack);
    if (row < 0 || object == nullptr) {
        // The command ends at once, negatively: no output waits for an answer that never comes.
        LOG4CXX_WARN(GetLogger(), "Command for object " << id << " refused: "
                                                        << (row < 0 ? "not in the object table" : "Object not found"));
        PushCommandResponse(id, value, command.select, true, true, command.activation);
        return;
    }

    // A deactivation for which the outstation holds nothing to cancel (an interrogation, a reset,
    // a select confirmed here) is refused, never sent.
    const auto refuseDeactivation = [&] {
        LOG4CXX_WARN(GetLogger(), "Deactivation of object " << id << " refused: no selection to cancel");
        PushCommandResponse(id, value, command.select, true, !command.select, false);
    };
    if (!command.activation && object->IsFunction()) return refuseDeactivation();
    if (object->IsFunction() && value != 2) {
        // A function object (an interrogation, a counter interrogation, a reset of the
        // outstation's process) is triggered by ON alone: OFF, as a client that writes its coil
        // back to 0 or a block of coils sends it, is confirmed and sends nothing; a state that is
        // neither is refused.
        if (value != 1) {
            LOG4CXX_WARN(GetLogger(), "Function command of output " << id << " refused: its state " << int(value)
                                                                    << " is neither on nor off");
            PushCommandResponse(id, value, command.select, true, !command.select, true);
            return;
        }
        LOG4CXX_INFO(GetLogger(), "Function command of output " << id << " is off: nothing sent");
        PushCommandResponse(id, value, command.select, false, false, true);
        if (!command.select) PushCommandResponse(id, value, false, false, true, true);
        return;
    }
    if (object->IsFunction()) {
        const uint32_t param = object->GetFunctionParam();
        uint8_t type = C101Data::C_IC_NA_1;
        uint8_t qualifier = static_cast<uint8_t>(param);
        if (object->GetSubTypeText() == "Reset") {
            type = C101Data::C_RP_NA_1;
        } else if (param >= 36) {
            type = C101Data::C_CI_NA_1;
            qualifier = 5;
        }
        sndData.SetHeader(type, false, header_.originator, 6, header_.asduAddress, header_.asduAddressLength,
                          header_.objectAddressLength, 0);
        sndData.AddObject(0, qualifier, 0, -1, -1, -1, -1, -1, -1, -1, false, false);
        if (type != C101Data::C_RP_NA_1) mSendGi = false;
        // Its confirmation and termination come from the outstation's answers (or its time-out).
        functionCommand_ = SFunctionCommand{true, id, value, type, qualifier, command.activation};
        functionDeadline_.Start(GetProtocol()->CommandTimerPeriod());
        SetCommandState(true, States::ACTIVATION, static_cast<int32_t>(id));
        SetCommandState(true, States::RESPONSE, static_cast<int32_t>(id));
        return;
    }

    SDoConf conf;
    table.getObjectConf(static_cast<uint32_t>(row), conf);
    int32_t address = static_cast<int32_t>(table.getObjectAddress(static_cast<uint32_t>(row)));
    uint8_t sent = value;
    const auto pair = doOnOffAddresses.find(id);
    if (pair != doOnOffAddresses.end()) {
        if (value == 1 || value == 2) {
            address = value == 2 ? pair->second.first : pair->second.second;
            sent = 2;
        } else {
            LOG4CXX_ERROR(GetLogger(), "Control: " << int(value));
        }
    }
    uint8_t type = C101Data::C_SC_NA_1;
    uint8_t octet = (sent & 1) == 0 ? 1 : 0;
    if (object->GetSubTypeText() == "RegStep") {
        type = C101Data::C_RC_NA_1;
        octet = sent;
    } else if (conf.commandTypeId == C101Data::C_DC_NA_1) {
        type = C101Data::C_DC_NA_1;
        octet = sent;
    }
    const uint8_t pulse = QualifierOfPulse(object->GetSubTypePulse());
    const uint8_t qu = pulse == 255 ? command.qualifier & 3 : pulse;
    octet = static_cast<uint8_t>(octet | qu << 2);
    const int32_t key = static_cast<int32_t>(id);
    if (conf.selectBeforeOperate != 0 && !ioBoardStartup && !IsLinkBroadcast()) {
        const auto selection = fieldSelections_.find(id);
        const bool selected = selection != fieldSelections_.end() && selection->second == address;
        // Whatever comes now ends the selection: an execute takes it up, a deactivation or a new
        // select cancels it.
        if (selection != fieldSelections_.end()) fieldSelections_.erase(selection);
        if (!command.select && command.activation && !selected) {
            // The outstation holds no select of this output that it accepted: the execute never
            // leaves, and the output is not operated.
            LOG4CXX_WARN(GetLogger(), "Execute of output " << id << " at IOA " << address
                                                           << " refused: the outstation accepted no select of it");
            PushCommandResponse(id, value, false, true, true, command.activation);
            return;
        }
    }
    if (command.select) {
        if (conf.selectBeforeOperate == 0) {
            if (!command.activation) return refuseDeactivation();
            // Nothing goes to the outstation: the output selects without it.
            LOG4CXX_DEBUG(GetLogger(), "Select of output " << id << " confirmed locally (no select before operate)");
            PushCommandResponse(id, value, true, false, false, command.activation);
            return;
        }
        octet |= 0x80;
        if (!ioBoardStartup) SetCommandState(true, States::SELECT, key);
    } else if (!ioBoardStartup) {
        SetCommandState(true, States::ACTIVATION, key);
        SetCommandState(true, States::RESPONSE, key);
    }
    sndData.SetHeader(type, false, header_.originator, command.activation ? 6 : 8, header_.asduAddress,
                      header_.asduAddressLength, header_.objectAddressLength, 0);
    sndData.AddObject(static_cast<uint32_t>(address), octet, octet, -1, -1, -1, -1, -1, -1, -1, false, false);
    // A select or execute the outstation never answers ends negatively at the command time-out,
    // as a set-point does; its confirmation restarts the time-out while a termination is awaited.
    if (!IsLinkBroadcast()) GetProtocol()->StartTerminationTimer(id);
    if (IsLinkBroadcast()) {
        // No confirmation comes back from a broadcast.
        LOG4CXX_DEBUG(GetLogger(), "Command of output " << id << " sent as broadcast: confirmed locally");
        if (command.select) {
            PushCommandResponse(id, value, true, false, false, command.activation);
        } else {
            PushCommandResponse(id, value, false, false, false, command.activation);
            PushCommandResponse(id, value, false, false, true, command.activation);
        }
    }
}

void CIecStationLayer::CheckFunctionCommand() {
    if (!functionCommand_.active || !functionDeadline_.IsExpired()) return;
    LOG4CXX_WARN(GetLogger(), "Function command of output " << functionCommand_.id << " not answered by the outstation");
    functionCommand_.active = false;
    SetCommandState(false, States::ACTIVATION, static_cast<int32_t>(functionCommand_.id));
    SetCommandState(false, States::RESPONSE, static_cast<int32_t>(functionCommand_.id));
    PushCommandResponse(functionCommand_.id, functionCommand_.state, false, true, true, functionCommand_.activation);
}

bool CIecStationLayer::FunctionCommandAnswered(uint8_t type, uint8_t qualifier) {
    SFunctionCommand& f = functionCommand_;
    if (!f.active || f.type != type || (type != C101Data::C_RP_NA_1 && f.qualifier != qualifier)) return false;
    const uint8_t raw = RawCause();
    const uint8_t cause = raw & 0x3F;
    const bool negative = (raw & 0x40) != 0 || (cause >= 44 && cause <= 47);
    const int32_t key = static_cast<int32_t>(f.id);
    if (cause == 7 || (cause >= 44 && cause <= 47)) {
        SetCommandState(false, States::ACTIVATION, key);
        PushCommandResponse(f.id, f.state, false, negative, false, f.activation);
        // A reset process ends with its confirmation, a refused command with its refusal.
        if (type == C101Data::C_RP_NA_1 || negative) {
            PushCommandResponse(f.id, f.state, false, negative, true, f.activation);
            SetCommandState(false, States::RESPONSE, key);
            f.active = false;
        }
        return true;
    }
    if (cause == 10) {
        SetCommandState(false, States::RESPONSE, key);
        PushCommandResponse(f.id, f.state, false, negative, true, f.activation);
        f.active = false;
        return true;
    }
    return false;
}

void CIecStationLayer::procData_commandAnswer(uint8_t type) {
    const uint8_t octet = rcvData.GetObjectQuality(0);
    const int32_t address = static_cast<int32_t>(rcvData.GetObjectAddress(0));
    const bool single = type == C101Data::C_SC_NA_1 || type == C101Data::C_SC_TA_1;
    const uint8_t state = single ? static_cast<uint8_t>((octet & 1) + 1) : static_cast<uint8_t>(octet & 3);
    const bool select = (octet & 0x80) != 0;
    // A negative deactivation confirmation (COT 73) is a confirmation too.
    const uint8_t cot = (RawCause() & 0x7F) == 73 ? 73 : rcvData.GetCot();
    const CConfigurationTable<SDoConf>& table = GetMasterObjects()->DigitalOutputs();
    const bool deactivation = cot == 9 || cot == 73;
    const bool confirmation = cot == 7 || deactivation || cot == 71;
    const bool termination = cot == 10 || cot == 74;
    int32_t id = States::kNotFound;
    // The balanced station answers a confirmation or termination that no command of its own
    // waits for with a negative confirmation; the other controlling stations drop it.
    const auto unmatched = [this] {
        if (IsBalanced()) internal_addNegActConToResponse();
    };
    if (confirmation || termination) {
        if (ioBoardStartup) {
            const int32_t row = table.searchObjectByAddress(static_cast<uint32_t>(address));
            if (row < 0) return unmatched();
            id = static_cast<int32_t>(table.getObjectId(static_cast<uint32_t>(row)));
        } else {
            const int kind = termination ? States::RESPONSE : select ? States::SELECT : States::ACTIVATION;
            id = FindCommand(kind, address);
            if (id >= 0) SetCommandState(false, kind, id);
        }
        if (id == States::kNotFound) {
            // The outstation's mistake (or an answer after the command's time-out).
            LOG4CXX_WARN(GetLogger(), "Ignored " << RequestText() << " from the " << PeerText()
                                                 << ": no command of this station waits for it at IOA " << address);
            return unmatched();
        }
        if (id < 0 || table.searchObjectById(static_cast<uint32_t>(id)) < 0) return unmatched();
        const bool negative = cot == 71 || cot == 73 || cot == 74;
        // A select the outstation confirmed lets the output's next execute go out.
        if (select && cot == 7 && !ioBoardStartup) {
            fieldSelections_[static_cast<uint32_t>(id)] = address;
        } else {
            fieldSelections_.erase(static_cast<uint32_t>(id));
        }
        // No termination follows the confirmation of a deactivation: it ends the command.
        const bool ends = termination || (deactivation && !select);
        if (ends && !termination && !ioBoardStartup) SetCommandState(false, States::RESPONSE, id);
        PushCommandResponse(static_cast<uint32_t>(id), state, select, negative, ends, !deactivation);
        if (role_.role == EIecRole::Ub101Controlling && GetOptions().cliAddActTermResp && !select && !negative &&
            !ends) {
            LOG4CXX_DEBUG(GetLogger(), "Adding activation termination response event for DO id: " << id);
            PushCommandResponse(static_cast<uint32_t>(id), state, select, false, true, !deactivation);
        }
        return;
    }
    // Any other answer (an unknown type, cause, common or object address, a refused
    // deactivation) ends the waiting select or execute negatively.
    if (ioBoardStartup) return;
    id = FindCommand(States::SELECT, address);
    if (id == States::kNotFound) id = FindCommand(States::ACTIVATION, address);
    if (id == States::kNotFound) {
        LOG4CXX_WARN(GetLogger(), "Ignored " << RequestText() << " from the " << PeerText()
                                             << ": no select or execute of this station waits at IOA " << address);
        return;
    }
    if (id < 0) return;
    fieldSelections_.erase(static_cast<uint32_t>(id));
    SetCommandState(false, States::RESPONSE, id);
    PushCommandResponse(static_cast<uint32_t>(id), state, select, true, true, true);
}

}  // namespace iec60870
