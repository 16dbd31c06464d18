// The SPA-bus master's commands: one digital-output command at a time becomes a write to the
// relay (plain, to one of a select pair, or device type 21's three-step sequence) and is
// answered once, from the relay's acknowledgement or its absence.
#include <boost/format.hpp>

#include "masters/spabus/SpaBusMaster.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"

namespace Gateway::Protocol::SpaBus {

namespace {

const char* SpacStateName(int state) {
    switch (state) {
        case SpaBusMasterProtocol::IDLE: return "IDLE";
        case SpaBusMasterProtocol::ON_SELECT_OFF: return "ON_SELECT_OFF";
        case SpaBusMasterProtocol::ON_SELECT_ON: return "ON_SELECT_ON";
        case SpaBusMasterProtocol::OFF_SELECT_OFF: return "OFF_SELECT_OFF";
        case SpaBusMasterProtocol::OFF_SELECT_ON: return "OFF_SELECT_ON";
        case SpaBusMasterProtocol::EXECUTE: return "EXECUTE";
        default: return "Unknown";
    }
}

}  // namespace

// True from the moment a write is queued until its answer, and through the gaps between the steps
// of a device type 21 sequence, which spacObjectId and mSpacState cover. PickUpCommand relies on
// it to keep mWrite from being overwritten by a second command.
bool SpaBusMasterProtocol::IsCommandBusy() const {
    // A write is queued, about to be sent (CONTROLL_REQUEST) or on the line.
    return writePending || mState == CONTROLL_REQUEST || mWriteInFlight || spacObjectId >= 0 || mSpacState != IDLE;
}

// Looks the output's position up in mDoIndex and reads the channel from the setup there; without a
// setup, an index entry or a record's object the channel is 0.
std::string SpaBusMasterProtocol::DoChannel(uint32_t objectId) const {
    const CSetupMasterObjects* links = GetMasterObjectsConf();
    const auto found = mDoIndex.find(objectId);
    if (links == nullptr || found == mDoIndex.end()) return "0";
    const auto record = links->getDigitalOutput(static_cast<int>(found->second));
    return std::to_string(record.object != nullptr ? record.object->channelNumber : 0);
}

char SpaBusMasterProtocol::DoDataCode(uint32_t objectId) const {
    const CSetupMasterObjects* links = GetMasterObjectsConf();
    const auto found = mDoIndex.find(objectId);
    if (links == nullptr || found == mDoIndex.end()) return 0;
    const auto record = links->getDigitalOutput(static_cast<int>(found->second));
    return record.object != nullptr ? static_cast<char>(record.object->GetDataType()) : 0;
}

unsigned SpaBusMasterProtocol::DoAddress(uint32_t objectId) const {
    const CSetupMasterObjects* links = GetMasterObjectsConf();
    const auto found = mDoIndex.find(objectId);
    if (links == nullptr || found == mDoIndex.end()) return 0;
    return links->getDigitalOutput(static_cast<int>(found->second)).address;
}

// Runs on each step of the cycle. For device type 21 with a sequence open it moves that sequence
// on or times it out and takes no new command; otherwise it fetches one command, which ends up in
// mWrite if it is an execute that can be sent.
void SpaBusMasterProtocol::PickUpCommand() {
    if (IsTimeSender()) return;
    if (GetDeviceType() == 21 && (spacObjectId >= 0 || mSpacState != IDLE)) {
        // CompleteWrite sets the flag when a step is acknowledged. It is cleared before the next
        // step is queued, so one acknowledgement moves the sequence by one step.
        if (commandConfirmed) {
            LOG4CXX_DEBUG(GetLogger(), "Command was confirmed");
            commandConfirmed = false;
            Spac330cSendDigitalOutput(nullptr);
        }
        // A write on the line completes first; its answer ends or continues the sequence.
        if (spacObjectId >= 0 && !mWriteInFlight && mCommandTimer.IsExpired()) {
            LOG4CXX_ERROR(GetLogger(), "Command timeout for id: " << spacObjectId);
            // A step still queued has not been sent, so no answer from the relay will settle it:
            // it is taken back and answered negatively here.
            if (writePending) {
                writePending = false;
                SetDigitalOutputResponse(mWrite.objectId, mWrite.commandValue, CDatabaseEngine::ExecDoneNack);
            }
            ResetSequence();
        }
        return;
    }
    // One command at a time: the next waits in its output's buffer.
    if (IsCommandBusy()) return;
    CDatabaseEngine::SDigitalOutputCommand cmd;
    cmd.value = 0;
    cmd.activation = true;
    cmd.command = 0;
    cmd.qualifier = 0;
    const int32_t id = GetDigitalOutputCommand(cmd);
    if (id < 0) return;
    const auto objectId = static_cast<uint32_t>(id);
    if (GetDeviceType() != 21) {
        SendDigitalOutput(&cmd, objectId);
        return;
    }
    spacObjectId = id;
    LOG4CXX_DEBUG(GetLogger(), "SPAC330C specific DO Object Id: " << id);
    // Only an execute on an output with an execute item runs the three steps. A select, or an
    // output without such an item, takes the plain path and gives spacObjectId back at once.
    if (mExecuteItems.count(objectId) != 0 && cmd.command == CDatabaseEngine::Execute) {
        mCommandTimer.Restart();
        // Each step waits for its own acknowledgement.
        commandConfirmed = false;
        Spac330cSendDigitalOutput(&cmd);
    } else {
        SendDigitalOutput(&cmd, objectId);
        spacObjectId = -1;
    }
}

// Answers a select directly without touching the relay; an execute is answered with ExecOk now and
// with ExecDoneOk or ExecDoneNack when its write ends in CompleteWrite.
void SpaBusMasterProtocol::SendDigitalOutput(CDatabaseEngine::SDigitalOutputCommand* cmd, uint32_t objectId) {
    const bool execute = cmd->command == CDatabaseEngine::Execute;
    if (mDoIndex.count(objectId) == 0) {
        LOG4CXX_WARN(GetLogger(), "SPA-Bus: DO object " << objectId << " has no address on slave " << mSlaveNumber
                                                        << ": command refused");
        SetDigitalOutputResponse(objectId, cmd->value, execute ? CDatabaseEngine::ExecNack : CDatabaseEngine::SelectNack);
        return;
    }
    if (!execute) {
        SetDigitalOutputResponse(objectId, cmd->value, CDatabaseEngine::SelectOk);
        return;
    }
    SetDigitalOutputResponse(objectId, cmd->value, CDatabaseEngine::ExecOk);
    const std::string channel = DoChannel(objectId);
    // Bit 0 set means off. With a value of 1, a plain output gets "0" at its own address and a
    // paired one gets "1" at the pair's second item; with 2 it is "1" at the address or at the
    // pair's first item.
    const bool off = (cmd->value & 1) != 0;
    std::string item(1, DoDataCode(objectId));
    std::string value;
    const auto pair = mSelectPairs.find(objectId);
    if (pair != mSelectPairs.end()) {
        item += std::to_string(off ? pair->second.second : pair->second.first);
        value = "1";
    } else {
        item += std::to_string(DoAddress(objectId));
        value = off ? "0" : "1";
    }
    QueueWriteRequest(mSlaveNumber.c_str(), channel.c_str(), item.c_str(), value.c_str(), cmd->value, objectId);
}

// With a command it starts the sequence; with null it queues the step after the one just
// acknowledged. For on, the writes are "0" to the pair's second item, "1" to its first, then "1"
// to the execute item; for off, the first two swap items.
void SpaBusMasterProtocol::Spac330cSendDigitalOutput(CDatabaseEngine::SDigitalOutputCommand* cmd) {
    const auto id = static_cast<uint32_t>(spacObjectId);
    if (spacObjectId < 0 || mDoIndex.count(id) == 0) {
        LOG4CXX_ERROR(GetLogger(), "Command error");
        if (cmd != nullptr && spacObjectId >= 0) SetDigitalOutputResponse(id, cmd->value, CDatabaseEngine::ExecNack);
        ResetSequence();
        return;
    }
    const char code = DoDataCode(id);
    if (cmd != nullptr) {
        SetDigitalOutputResponse(id, cmd->value, CDatabaseEngine::ExecOk);
        const std::string channel = DoChannel(id);
        const auto pair = mSelectPairs.find(id);
        if (pair == mSelectPairs.end()) {
            LOG4CXX_ERROR(GetLogger(), "DO address not found");
            SetDigitalOutputResponse(id, cmd->value, CDatabaseEngine::ExecDoneNack);
            ResetSequence();
            return;
        }
        std::string item(1, code);
        if (cmd->value & 1) {
            mSpacState = OFF_SELECT_OFF;
            item += std::to_string(pair->second.first);
        } else {
            mSpacState = ON_SELECT_OFF;
            item += std::to_string(pair->second.second);
        }
        QueueWriteRequest(mSlaveNumber.c_str(), channel.c_str(), item.c_str(), "0", cmd->value, id);
        // The first two steps end without an answer to the command: their acknowledgement sets
        // commandConfirmed instead. QueueWriteRequest sets the flag to true, so this has to follow
        // it.
        mWrite.answers = false;
        return;
    }
    LOG4CXX_TRACE(GetLogger(), "SPAC330C command state: " << SpacStateName(mSpacState));
    const auto pair = mSelectPairs.find(id);
    std::string item(1, code);
    bool last = false;
    switch (mSpacState) {
        case ON_SELECT_OFF:
            mSpacState = EXECUTE;
            item += std::to_string(pair->second.first);
            break;
        case OFF_SELECT_OFF:
            mSpacState = EXECUTE;
            item += std::to_string(pair->second.second);
            break;
        case EXECUTE:
            // The sequence state goes back to idle before the last write is sent; from here the
            // write is handled like a plain one and its acknowledgement answers the command. id
            // was copied above, so it outlives the reset.
            ResetSequence();
            item += std::to_string(mExecuteItems[id]);
            last = true;
            break;
        default:
            LOG4CXX_ERROR(GetLogger(), "Command fail");
            SetDigitalOutputResponse(id, mWrite.commandValue, CDatabaseEngine::ExecDoneNack);
            ResetSequence();
            return;
    }
    // A copy, because QueueWriteRequest overwrites mWrite while it still reads the slave and
    // channel text passed to it.
    const WriteRequest previous = mWrite;
    QueueWriteRequest(previous.slave.c_str(), previous.channel.c_str(), item.c_str(), "1", previous.commandValue,
                      previous.objectId);
    mWrite.answers = last;
}

// mWrite is a single slot, so callers must not queue while a write is open. writePending is set
// last and makes StateStep take the write in place of the next event read.
void SpaBusMasterProtocol::QueueWriteRequest(const char* slave, const char* channel, const char* item,
                                             const char* value, uint8_t commandValue, uint32_t objectId) {
    mWrite.slave = slave;
    mWrite.channel = channel;
    mWrite.item = item;
    mWrite.value = value;
    mWrite.commandValue = commandValue;
    mWrite.objectId = objectId;
    mWrite.answers = true;
    writePending = true;
}

void SpaBusMasterProtocol::WriteStep() {
    BuildWriteMessage(mWrite.slave.c_str(), mWrite.channel.c_str(), mWrite.item.c_str(), mWrite.value.c_str());
    LOG4CXX_INFO(GetLogger(), boost::format("SPA-Bus controll request for slave %1% channel %2% code and type %3% "
                                            "state %4%") %
                                  mWrite.slave % mWrite.channel % mWrite.item % mWrite.value);
    mWriteInFlight = true;
    mState = CONTROLL_CONFIRMATION;
}

void SpaBusMasterProtocol::CompleteWrite(bool acknowledged) {
    // Clearing the mark first lets a write be completed once: a second call for the same write
    // returns here without another answer.
    if (!mWriteInFlight) return;
    mWriteInFlight = false;
    if (acknowledged) {
        if (mWrite.answers)
            SetDigitalOutputResponse(mWrite.objectId, mWrite.commandValue, CDatabaseEngine::ExecDoneOk);
        else
            commandConfirmed = true;  // the sequence's next step follows
        return;
    }
    SetDigitalOutputResponse(mWrite.objectId, mWrite.commandValue, CDatabaseEngine::ExecDoneNack);
    // A refused or unanswered step ends its sequence.
    if (!mWrite.answers) ResetSequence();
}

void SpaBusMasterProtocol::ResetSequence() {
    mSpacState = IDLE;
    commandConfirmed = false;
    spacObjectId = -1;
}

}  // namespace Gateway::Protocol::SpaBus
