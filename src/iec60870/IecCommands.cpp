// Single, double and regulating-step commands of the control centre to the gateway's outputs, and
// their confirmations when the core reports what the output did.
#include <cstdlib>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "runtime/RepeatedLog.h"
#include "runtime/DateTime.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace {

// Scans the outputs in turn for the id. Null means either no protocol access or no such output,
// and callers have to handle it; the object stays owned by the database side.
const Gateway::Database::OutputObjectBase* FindDigitalOutput(CProtocol& protocol, uint32_t id) {
    const auto* access = protocol.GetProtocolAccess();
    if (access == nullptr) return nullptr;
    for (const auto* object : access->GetDigitalOutputs()) {
        if (object->GetIndex() == id) return object;
    }
    return nullptr;
}

// The ASDU type a command object's SubType text and time mode ask for; 0 for none.
uint8_t CommandTypeOf(const std::string& asduType, const std::string& timeMode) {
    const bool timed = timeMode == "yes";
    // A time mode other than "yes" or "no" gives 0, which equals no command type. The caller
    // therefore tests for "any" before it compares, or every command to such an object would count
    // as a mismatch.
    if (timeMode != "yes" && timeMode != "no") return 0;
    if (asduType == "Single") return timed ? C101Data::C_SC_TA_1 : C101Data::C_SC_NA_1;
    if (asduType == "Double") return timed ? C101Data::C_DC_TA_1 : C101Data::C_DC_NA_1;
    if (asduType == "RegStep") return timed ? C101Data::C_RC_TA_1 : C101Data::C_RC_NA_1;
    return 0;
}

bool IsSingleCommand(uint8_t type) { return type == C101Data::C_SC_NA_1 || type == C101Data::C_SC_TA_1; }

// Relies on the timed single, double and regulating-step types having consecutive numbers. The
// range includes the timed single command, so code that treats single commands differently has to
// test IsSingleCommand first.
bool IsTimedCommand(uint8_t type) { return type >= C101Data::C_SC_TA_1 && type <= C101Data::C_RC_TA_1; }

}  // namespace

// Decides whether an output's response may go to the control centre, and marks the command's
// record accordingly. Because it changes the record, it must be called once per response: a second
// call for the same confirmation returns Drop. An index without a record is let through.
ECentreAnswer MirrorCentreCommand(std::map<uint32_t, SCentreCommand>& commands, uint32_t index, bool select,
                                  bool termination) {
    const auto found = commands.find(index);
    if (found == commands.end()) return ECentreAnswer::Send;
    SCentreCommand& command = found->second;
    // A closed record was already answered by its time-out or cancelled by a deactivation, so a
    // late response must not produce a second answer.
    if (command.closed) return ECentreAnswer::Drop;
    if (select) {
        // A direct execute is never answered as a select; a select once.
        if (!command.select || command.confirmed) return ECentreAnswer::Drop;
        command.confirmed = true;
        return ECentreAnswer::Send;
    }
    // An execute response that meets a select's record passes without marking it, so the select's
    // own confirmation is still awaited.
    if (command.select) return ECentreAnswer::Send;
    if (!termination) {
        if (command.confirmed) return ECentreAnswer::Drop;
        command.confirmed = true;
        // Its termination has the command time-out of its own.
        command.deadline.Restart();
        return ECentreAnswer::Send;
    }
    if (command.terminated) return ECentreAnswer::Drop;
    command.terminated = true;
    // A termination that arrives first also settles the confirmation. For an activation the caller
    // then has to send both: with confirmed and terminated false, one termination response sets
    // both and returns ConfirmAndTerminate, and any later execute response is dropped.
    if (command.confirmed) return ECentreAnswer::Send;
    command.confirmed = true;
    return command.activation ? ECentreAnswer::ConfirmAndTerminate : ECentreAnswer::Send;
}

// Copies object i out of rcvData with its raw type, address and element octets, so that a later
// answer can repeat them, and starts the time-out. It has to run while rcvData still holds the
// command.
SCentreCommand CIecStationLayer::ReceivedCommand(uint32_t i, bool select) const {
    SCentreCommand command;
    command.deadline.Start(GetProtocol()->CommandTimerPeriod());
    command.select = select;
    command.type = rcvData.GetRawTypeId();
    command.originator = rcvData.GetOriginatorAddress();
    command.address = rcvData.GetObjectAddress(i);
    command.elementLength = static_cast<uint8_t>(
        rcvData.GetObjectElement(i, command.element.data(), static_cast<uint32_t>(command.element.size())));
    return command;
}

// Rebuilds the command's ASDU with the given cause and the command's own originator address. False
// means there is no usable copy of the element, and the caller has to manage without a mirrored
// answer.
bool CIecStationLayer::MirrorAnswer(const SCentreCommand& command, uint8_t cot, C101Data& answer) const {
    if (command.elementLength == 0) return false;
    answer.SetHeader(command.type, false, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                     header_.objectAddressLength, command.originator);
    return answer.AddElement(command.address, command.element.data(), command.elementLength);
}

// Builds the answer in a local first, so sndData is untouched when this returns false and the
// caller can compose the answer itself.
bool CIecStationLayer::MirrorCommand(const SCentreCommand& command, uint8_t cot) {
    C101Data answer;
    if (!MirrorAnswer(command, cot, answer)) return false;
    sndData = answer;
    return true;
}

void CIecStationLayer::ExpireCentreCommands() {
    const auto expire = [this](std::map<uint32_t, SCentreCommand>& commands, const char* kind, bool setPoints) {
        for (auto& [index, command] : commands) {
            // A select waits for its confirmation, an execute for its termination. A confirmed
            // execute therefore still expires, measured from the restart of its deadline at the
            // confirmation.
            const bool waits = command.activation && !command.closed &&
                               (command.select ? !command.confirmed : !command.terminated);
            if (!waits || !command.deadline.IsExpired()) continue;
            // The record is closed rather than erased: MirrorCentreCommand lets an unknown index
            // through, so without the record a late response of the output would still reach the
            // control centre after the negative answer.
            command.closed = true;
            if (setPoints) {
                SlaveSetPointStates().Deselect(index);
            } else {
                SlaveCommandStates().Deselect(index);
            }
            const bool termination = !command.select && command.confirmed;
            LOG4CXX_WARN(GetLogger(), kind << (command.select ? " select" : " execute") << " of IOA " << command.address
                                           << " from the " << PeerNamed("control centre") << " not "
                                           << (termination ? "terminated" : "confirmed") << " by its output within "
                                           << command.deadline.GetPeriod().total_seconds()
                                           << " s: answered negatively");
            C101Data answer;
            // The causes are the normal ones with the negative bit 0x40: 7 + 64 = 71 for a missing
            // confirmation, 10 + 64 = 74 for a missing termination. The answers are queued because
            // several commands can expire in one pass.
            if (MirrorAnswer(command, termination ? 74 : 71, answer)) mResponseQueue.push_back(answer);
        }
    };
    expire(centreCommands_, "Command", false);
    expire(centreSetPoints_, "Set-point", true);
}

// Either source is enough: a true CmdNoNack element in the protocol's XML node, or the text
// "cmd-no-nack" anywhere in the protocol's comment.
bool CIecStationLayer::IsCmdNoNack() const {
    CProtocol& protocol = *GetProtocol();
    const XmlConfig::XMLNodeExt& node = protocol.GetProtocolXmlNode();
    if (!node.isEmpty() && XmlConfig::IsTrue(node.GetChild("CmdNoNack").GetText())) return true;
    return protocol.GetComment().find("cmd-no-nack") != std::string::npos;
}

// Converts the tag from the protocol's zone to UTC and compares it with the current time. On
// failure why holds the reason for the refusal; on success it is left as it was.
bool CIecStationLayer::CommandTimeWindowPasses(const STimeFields& asduTime, uint32_t address, const char* kind,
                                               std::string& why) {
    boost::posix_time::ptime utc;
    std::string error;
    const auto zone = GetProtocol()->GetTimezone();
    if (!LocalFieldsToUtc(asduTime, zone, utc, error)) {
        why = "its time tag is no time: " + error;
        return false;
    }
    const boost::posix_time::ptime now = protocol::UtcNow();
    const long difference = static_cast<long>((now - utc).total_seconds());
    LOG4CXX_TRACE(GetLogger(), kind << " cmd. Incoming ASDU time: " << libcpp::StreamText(utc)
                                    << " system time: " << libcpp::StreamText(now)
                                    << " time diff (seconds): " << difference << " addr: " << address);
    // The difference is cut to whole seconds and its sign is ignored, so a tag 30.9 s old or 30.9
    // s ahead gives 30 and passes, while 31 s either way fails.
    if (std::labs(difference) >= 31) {
        std::ostringstream text;
        text << "its time " << libcpp::StreamText(utc) << " lies " << difference
             << " s from the system time " << libcpp::StreamText(now) << " (30 s at most)";
        why = text.str();
        return false;
    }
    return true;
}

// The caller must find out pending before it deselects, as the answer depends on it: cause 9 when
// a selection was cancelled, 9 + 64 = 73 when there was none. The records are closed in both
// cases.
void CIecStationLayer::AnswerDeactivation(bool pending, std::map<uint32_t, SCentreCommand>& commands,
                                          const std::vector<uint32_t>& indexes, uint32_t address, const char* kind) {
    for (const uint32_t index : indexes) {
        // Answers still to come for the cancelled command (its select's confirmation) are dropped.
        SCentreCommand& command = commands[index];
        command = SCentreCommand{};
        command.activation = false;
        command.closed = true;
    }
    if (pending) {
        LOG4CXX_INFO(GetLogger(), kind << " cmd deactivation for addr: " << address << ": selection cancelled");
        AnswerReceived(9);
    } else {
        // The centre's mistake: counted as its refusals are.
        refusals_->Log(GetLogger(), log4cxx::Level::getWarn(),
                       std::string(kind) + " cmd deactivation for addr: " + std::to_string(address) + " from the " +
                           PeerNamed("control centre") + ": no selection pending, answered negatively");
        AnswerReceived(9 | 0x40);
    }
}

// Takes a command through its checks in order: cause, address, output, deactivation, time tag,
// type and select before operate. Only one that passes is pushed to the output events and recorded
// in centreCommands_, which procEvent_digitalOutputResponse later uses to answer it.
void CIecStationLayer::procData_digitalOutputCommand() {
    const bool strict = ChecksPeerCommands();
    const uint8_t type = rcvData.GetTypeId();
    const uint8_t q = rcvData.GetObjectQuality(0);
    const uint32_t address = rcvData.GetObjectAddress(0);
    const uint8_t cot = rcvData.GetCot();
    const bool select = (q & 0x80) != 0;
    // Why the command fails a check the no-NACK option never lets pass (its value, time window
    // or select before operate), and a type or time mode the option lets pass.
    std::string invalid;
    std::string mismatch;

    uint8_t state = 0;
    if (IsSingleCommand(type)) {
        // Maps the single command's bit to the double-command states, so the code below knows one
        // coding: 0 becomes 1 (off) and 1 becomes 2 (on).
        state = static_cast<uint8_t>((q & 0x01) + 1);
    } else if (IsTimedCommand(type) || type == C101Data::C_DC_NA_1 || type == C101Data::C_RC_NA_1) {
        state = q & 0x03;
        if (strict && (state == 0 || state == 3)) invalid = "its state " + std::to_string(state) + " is no command";
    }
    // The qualifier lies in bits 2 to 6. For a double command, q = 0x85 gives select, qualifier 1
    // and state 1; a qualifier above 3 is treated as 0.
    uint8_t qualifier = static_cast<uint8_t>((q >> 2) & 0x1F);
    if (qualifier > 3) qualifier = 0;

    if (cot != 6 && cot != 8) {
        if (!strict) return;
        RefusePeerRequest("its cause of transmission is neither activation nor deactivation", 71);
        return;
    }
    auto& table = GetSlaveObjects()->DigitalOutputs();
    const int32_t found = table.searchObjectByAddress(address);
    if (found < 0) {
        // The refusal mirrors the request's cause with the negative bit: 73 answers a
        // deactivation, 71 an activation.
        RefusePeerRequest("no command object has this address", cot == 8 ? 73 : 71);
        return;
    }
    const auto index = static_cast<uint32_t>(found);
    const uint32_t id = table.getObjectId(index);
    const Gateway::Database::OutputObjectBase* output = FindDigitalOutput(*GetProtocol(), id);
    if (output == nullptr) {
        LOG4CXX_ERROR(GetLogger(), "DO cmd for addr: " << address << ": the protocol has no output of id " << id);
        RefuseReceivedCommand();
        return;
    }
    auto& states = SlaveCommandStates();
    if (cot == 8) {
        // A deactivation is never carried out, whatever its S/E bit: it only ends a selection.
        const bool pending = states.IsSelected(index);
        states.Deselect(index);
        AnswerDeactivation(pending, centreCommands_, {index}, address, "DO");
        return;
    }
    const std::string asduType = output->GetAsduType();
    const std::string timeMode = output->GetTimeMode();
    const std::string execMode = output->GetExecMode();

    if (IsTimedCommand(type)) {
        STimeFields asduTime;
        rcvData.GetObjectTimeTag(0, asduTime.year, asduTime.month, asduTime.day, asduTime.hour, asduTime.minute,
                                 asduTime.second, asduTime.millisecond, asduTime.invalid);
        asduTime.summerTime = rcvData.GetObjectSummerTime(0) == 1;
        // Kept for the answer: in strict mode procEvent_digitalOutputResponse puts this tag into a
        // confirmation it has to compose itself.
        states.SetTimeTagInfo(index, asduTime);
        std::string why;
        // The window applies to every timed command in strict mode, otherwise only to objects
        // configured with time. An earlier fault in the state keeps its place as the reported
        // reason.
        if ((strict || timeMode == "yes") && !CommandTimeWindowPasses(asduTime, address, "DO", why) && invalid.empty())
            invalid = why;
    }
    if (strict && timeMode != "any" && CommandTypeOf(asduType, timeMode) != type) {
        mismatch = "the object " + output->GetComment() + " takes " + asduType + " commands with time " + timeMode;
    }
    // With "any" both forms are accepted. "Select" demands a select before the execute, and any
    // other mode takes direct executes only.
    if (invalid.empty() && execMode != "any") {
        if (select && execMode != "Select") {
            invalid = "a select, but the object is configured for direct execution";
        } else if (!select && execMode == "Select") {
            unsigned char selected = 0;
            const auto pending = centreCommands_.find(index);
            // Tests for an entry, not for a live selection: an expired one passes here and is
            // refused further down with its own reason, the time-out.
            if (!states.HasSelectEntry(index)) {
                invalid = "an execute without its select: the object operates only after a select";
            } else if (pending == centreCommands_.end() || !pending->second.select ||
                       pending->second.type != rcvData.GetRawTypeId()) {
                invalid = "its select was of another type: the object operates only after its own select";
            } else if (!states.GetSelectedValue(index, selected) || selected != state) {
                // The execute must repeat the selected state: after a select with state 2, an
                // execute with state 1 is refused.
                invalid = "its state differs from the selected one";
            }
        }
    }
    if (!invalid.empty() || !mismatch.empty()) {
        const std::string why = invalid.empty() ? mismatch : invalid;
        if (!IsCmdNoNack() || !invalid.empty()) {
            // A refused command ends the object's selection, as a refused set-point does: an
            // execute that follows needs a select of its own.
            states.Deselect(index);
        }
        // Without the option, either kind of fault gets a negative answer. With it, an invalid
        // command is dropped silently, and one that only has a mismatch goes on to be carried out.
        if (!IsCmdNoNack()) {
            RefusePeerRequest(why, 71);
            return;
        }
        if (!invalid.empty()) {
            // The option spares the control centre negative answers; a command that failed its
            // value, select or time checks is still never carried out.
            RefusePeerRequest(why + " (dropped without answer: cmd-no-nack)", 0);
            return;
        }
    }
    if (select) {
        states.Select(index, state);
    } else {
        // An entry that is no longer selected has run out of time. This also stops an execute on
        // an object of mode "any" if a select preceded it.
        if (states.HasSelectEntry(index) && !states.IsSelected(index)) {
            states.Deselect(index);
            RefusePeerRequest("its select timed out", 71);
            return;
        }
        // An execute uses up its selection, so a repeated execute on a "Select" object needs a new
        // select.
        states.Deselect(index);
    }
    SDoConf conf;
    // The configuration is read, changed and written back so that its other fields survive. The
    // type, qualifier and originator stored here are what a composed response is built from.
    table.getObjectConf(index, conf);
    conf.commandTypeId = type;
    conf.qualifier = qualifier;
    conf.originatorAddress = rcvData.GetOriginatorAddress();
    table.reconfigureObject(index, conf);

    protToCore::SEventDigitalOutputCommand record;
    record.objectId = id;
    record.state = state;
    record.select = select;
    record.activation = true;
    record.qualifier = qualifier;
    GetOutputEvents()->PushRecord(record);
    // The answers to come are this command's.
    centreCommands_[index] = ReceivedCommand(0, select);
}

void CIecStationLayer::procEvent_digitalOutputResponse(const CEventQueue::CEvent& event) {
    const bool strict = ChecksPeerCommands();
    CEventQueue& in = *GetInputEvents();
    coreToProt::SEventDigitalOutputResponse response;
    try {
        response = coreToProt::SEventDigitalOutputResponse::Decode(event.GetData(), event.GetLength());
    } catch (const std::exception&) {
        LOG4CXX_WARN(GetLogger(), (role_.role == EIecRole::Iec104Controlled
                                       ? "wrong buffer size"
                                       : "procEvent_digitalOutputResponse wrong buffer size"));
        // A record that cannot be decoded is removed as well; left in place, it would be met again
        // at the next read of the queue.
        in.Pop();
        return;
    }
    in.Pop();
    if (strict && GetOptions().srvDropActTermResp && response.termination && !response.select) {
        LOG4CXX_TRACE(GetLogger(), "srvDropActTermResp: drop DO ActTerm id=" << response.index);
        // The command has ended: no termination is awaited for it.
        const int32_t dropped = GetSlaveObjects()->DigitalOutputs().searchObjectById(response.index);
        const auto command = centreCommands_.find(static_cast<uint32_t>(dropped));
        // The index may be -1 here, which is why it is checked before the record is used. Without
        // the mark, ExpireCentreCommands would later report the suppressed termination as missing,
        // with cause 74.
        if (dropped >= 0 && command != centreCommands_.end()) command->second.terminated = true;
        return;
    }
    const auto& table = GetSlaveObjects()->DigitalOutputs();
    const int32_t found = table.searchObjectById(response.index);
    if (found < 0) return;
    const auto index = static_cast<uint32_t>(found);
    // A select the output refused leaves nothing selected: an execute after it is refused.
    if (response.select && response.negative) SlaveCommandStates().Deselect(index);
    const ECentreAnswer answer = MirrorCentreCommand(centreCommands_, index, response.select, response.termination);
    if (answer == ECentreAnswer::Drop) {
        LOG4CXX_DEBUG(GetLogger(), "DO response id=" << response.index << (response.select ? " select" : "")
                                                     << (response.termination ? " termination" : " confirmation")
                                                     << " answers no command of the control centre: dropped");
        return;
    }
    uint8_t state = response.state & 0x03;
    if (const auto* output = FindDigitalOutput(*GetProtocol(), response.index)) {
        // For an inverted output, 3 - state swaps 1 and 2 so that the centre sees its own sense of
        // on and off; 0 and 3 are left alone.
        if (output->IsInverted() && (state == 1 || state == 2)) state = static_cast<uint8_t>(3 - state);
    } else {
        LOG4CXX_ERROR(GetLogger(), "New Database DO not found by id: " << response.index);
    }
    SDoConf conf;
    table.getObjectConf(index, conf);
    const uint8_t type = conf.commandTypeId;
    uint8_t octet = 0;
    if (IsSingleCommand(type)) {
        // Reverses the mapping made on reception: state 1 gives bit 0, state 2 gives (2 + 1) & 1 =
        // 1.
        octet = static_cast<uint8_t>((state + 1) & 0x01);
    } else if (IsTimedCommand(type) || type == C101Data::C_DC_NA_1 || type == C101Data::C_RC_NA_1) {
        octet = state;
    }
    if (conf.qualifier >= 1 && conf.qualifier <= 3) octet |= static_cast<uint8_t>(conf.qualifier << 2);
    uint8_t cot = 7;
    if (response.select) {
        octet |= 0x80;
        cot = response.negative ? 71 : 7;
    } else if (response.termination) {
        cot = response.negative ? 74 : 10;
    } else {
        cot = response.negative ? 71 : 7;
    }
    // The answer to a deactivation overrides the causes chosen above: 9, or 73 when negative.
    if (!response.activation) cot = response.negative ? 9 | 0x40 : 9;
    // An execution the core reports only once finished is confirmed before its termination: the
    // control centre expects the confirmation first.
    const bool confirmFirst = answer == ECentreAnswer::ConfirmAndTerminate && response.activation;
    // An execution that failed before it was ever confirmed gets one negative confirmation, 71
    // instead of 74, and no termination follows.
    if (confirmFirst && response.negative) cot = 71;
    // The answer to a command of the centre carries the command's object as the centre sent it.
    const auto sent = centreCommands_.find(index);
    // MirrorCommand stands last because it writes sndData, which may happen only when the record
    // and the response are both selects or both executes. If any part fails, the answer is
    // composed from the table below.
    if (sent != centreCommands_.end() && sent->second.select == response.select && MirrorCommand(sent->second, cot)) {
        if (confirmFirst && !response.negative) {
            C101Data termination = sndData;
            // Octet 2 of the ASDU, after type and variable structure qualifier, is the cause. The
            // copy becomes the termination (10) and waits in the queue, while sndData becomes the
            // confirmation (7).
            termination.GetBuffer()[2] = 10;
            sndData.GetBuffer()[2] = 7;
            mResponseQueue.push_back(termination);
        }
        return;
    }
    sndData.SetHeader(type, false, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                      header_.objectAddressLength, static_cast<uint8_t>(conf.originatorAddress));
    if (!IsSingleCommand(type) && !IsTimedCommand(type) && type != C101Data::C_DC_NA_1 &&
        type != C101Data::C_RC_NA_1) {
        return;
    }
    STimeFields tag;
    if (IsTimedCommand(type)) {
        if (strict) {
            // Strict mode returns the time tag the command came with; otherwise the tag is
            // completed from rcvDateTime, the time last received from the centre.
            if (SlaveCommandStates().getTimeTagInfo(index, tag)) tag.invalid = false;
        } else {
            CompleteTimeFields(tag, rcvDateTime, GetProtocol()->GetTimezone());
            tag.invalid = false;
            tag.summerTime = false;
        }
    }
    sndData.AddObject(table.getObjectAddress(index), 0, octet, tag.year, tag.month, tag.day, tag.hour, tag.minute,
                      tag.second, tag.millisecond, tag.invalid, tag.summerTime);
    // The same split as for a mirrored answer. It has to follow AddObject, so that the queued
    // termination carries the object too.
    if (confirmFirst && !response.negative) {
        C101Data termination = sndData;
        termination.GetBuffer()[2] = 10;
        sndData.GetBuffer()[2] = 7;
        mResponseQueue.push_back(termination);
    }
}

}  // namespace iec60870
