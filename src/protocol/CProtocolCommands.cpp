/*
 * Moves control commands and their answers between a protocol and the event buffers of its output
 * objects. Towards a device, a command getter hands out the front entry and marks it acknowledged,
 * which here means sent; the entry then stays at the front until a response setter, the expiry of
 * its timer or the loss of the device ends it. Towards a commanding peer, the Add methods pass its
 * commands to the output objects and the response getters collect the answers from the same kind
 * of buffer. Buffers are read and changed under their own mutex, while origins are answered after
 * it is released.
 */
#include "protocol/CProtocol.h"

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "database/ControlResponse.h"
#include "database/Database.h"
#include "protocol/ChannelIface.h"
#include "runtime/Logging.h"
#include "runtime/Metrics.h"
#include "setup/SetupIface.h"

using namespace boost::posix_time;

using Gateway::Value::Bitmask;
namespace Db = Gateway::Database;

// ---------------------------------------------------------------------------------------------
// Command and response path

namespace {

using Entry = Db::DataEventBufferInterface::EntryPtr;
using BufferLock = std::unique_lock<std::mutex>;

// Select_Command is tested before Execution_Finished, so an answer to a select stays a select
// answer even if both bits are set. Example: Negative_Response with Execution_Finished gives
// ExecDoneNack; with Select_Command added it gives SelectNack.
int32_t ResponseKindOf(const Bitmask& bits) {
    if (bits.Test(Bitmask::Negative_Response)) {
        if (bits.Test(Bitmask::Select_Command)) return CDatabaseEngine::SelectNack;
        return bits.Test(Bitmask::Execution_Finished) ? CDatabaseEngine::ExecDoneNack : CDatabaseEngine::ExecNack;
    }
    if (bits.Test(Bitmask::Select_Command)) return CDatabaseEngine::SelectOk;
    return bits.Test(Bitmask::Execution_Finished) ? CDatabaseEngine::ExecDoneOk : CDatabaseEngine::ExecOk;
}

// What a device's response does to the command at the front of the buffer: whether the origin gets
// a negative answer, whether the command counts as finished, and whether its entry leaves the
// buffer.
struct ResponseEffect {
    bool negative;
    bool finished;
    bool remove;
};

// The kinds are numbered as in the texts of PrintFlags, 0 for "select OK" up to 5 for "exec done
// NACK". Only kind 2, "exec OK", keeps the entry, because the termination that follows must still
// find it at the front. A select is removed once answered, since its execute arrives as an entry
// of its own. Kind 5 and any number outside the range end the command negatively.
ResponseEffect EffectOf(uint32_t kind) {
    switch (kind) {
        case 0: return {false, false, true};
        case 1: return {true, false, true};
        case 2: return {false, false, false};
        case 3: return {true, false, true};
        case 4: return {false, true, true};
        default: return {true, true, true};
    }
}

// Completes the command towards its origin: first as the preferred class, then as the other.
void Complete(Db::DataEventBufferInterface::EntryPtr entry, bool positive, bool finished, bool digitalFirst,
              uint32_t extraBits = 0) {
    using Gateway::Value::AnalogControlEvent;
    using Gateway::Value::DigitalControlEvent;
    // The second class is tried only when the first call returns false. An exception from the
    // first call skips the second and reaches the caller, so callers wrap this in a try block.
    if (digitalFirst) {
        if (!Db::RespondToControl<DigitalControlEvent>(*entry, positive, finished, extraBits))
            Db::RespondToControl<AnalogControlEvent>(*entry, positive, finished, extraBits);
    } else {
        if (!Db::RespondToControl<AnalogControlEvent>(*entry, positive, finished, extraBits))
            Db::RespondToControl<DigitalControlEvent>(*entry, positive, finished, extraBits);
    }
}


// Takes the unanswered command at the front of an output buffer once its termination
// deadline has passed; null while it is still running.
Entry TakeExpired(Db::DataEventBufferInterface& buffer, std::map<uint32_t, protocol::Deadline>& timers,
                  uint32_t index, const char* kind, const log4cxx::LoggerPtr& logger) {
    // A lookup with find, not operator[], which would create a timer for an output that has none.
    // A sent command without a timer does not expire here, however long its response takes.
    auto timer = timers.find(index);
    if (timer == timers.end() || !timer->second.IsExpired()) return nullptr;
    LOG4CXX_WARN(logger, "ActTerm watchdog expired for " << kind << " object " << index << ", clearing stale command");
    // The caller holds the buffer's lock and has checked that the buffer is not empty. The timer
    // goes together with the command, otherwise its old deadline would also apply to the output's
    // next one.
    Entry expired = buffer.PopFront();
    timers.erase(timer);
    return expired;
}

// The origin of an expired command is told that it ended without its termination.
void AnswerExpired(const Entry& expired, bool digital, const log4cxx::LoggerPtr& logger) {
    // Null is the normal case, as callers pass on whatever TakeExpired left them without testing
    // it.
    if (!expired) return;
    LUMOX_COUNT("control_commands_termination_expired_total");
    try {
        // Answered as negative and finished, so the origin does not go on waiting for a
        // termination.
        Complete(expired, false, true, digital);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "failed to answer expired command: " << e.what());
    }
}

}  // namespace

// Works in two passes: first the buffers are emptied into a local list, each under its own lock,
// then the origins are answered with no buffer locked. Commands already sent but not yet finished
// are taken as well as those still waiting.
void CProtocol::AnswerCommandsOfLostDevice() {
    if (protocolAccess_ == nullptr) return;
    std::vector<std::pair<Entry, bool>> waiting;
    auto take = [this, &waiting](Db::DbObject* object, Db::DataEventBufferInterface* buffer, bool digital) {
        // An output served to the peer (beside the protocol's own) holds the answers to the
        // peer's own commands.
        if (buffer == nullptr || (HasObjectsOfBothSides() && !IsMasterSideObject(object))) return;
        // The time-outs of the commands answered here end with them: none is left to take the
        // output's next command for an expired one.
        (digital ? terminationTimers_ : commandTimeouts_).erase(object->GetIndex());
        // Held until the lambda returns, so the buffer is emptied in one go and no entry can slip
        // in between two pops by a thread that honours this mutex.
        BufferLock lock(buffer->GetMutex());
        while (!buffer->IsEmpty()) waiting.emplace_back(buffer->PopFront(), digital);
    };
    for (Db::DigitalOutputObject* object : protocolAccess_->GetDigitalOutputs()) take(object, object->GetBuffer(), true);
    for (Db::AnalogOutputObject* object : protocolAccess_->GetAnalogOutputs()) take(object, object->GetBuffer(), false);
    for (const auto& [entry, digital] : waiting) {
        if (!entry) continue;
        LOG4CXX_WARN(logger_, "Command not sent, the device does not answer: " << *entry);
        LUMOX_COUNT("control_commands_device_lost_total");
        // The try block stands inside the loop so that one origin that cannot be answered does not
        // keep the others from their answers.
        try {
            Complete(entry, false, true, digital, Bitmask::NotTopical);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "Response to command origin failed: " << e.what());
        }
    }
}

// The result is true once Control has returned without an exception; it says nothing about the
// execution, whose outcome comes later through GetDigitalOutputResponse. An exception from
// Objects(), the lookup or Control is logged with the index and becomes false. The unnamed flag
// has no effect.
bool CProtocol::AddDigitalOutputCommand(uint32_t index, uint8_t value, bool select, bool activation, bool,
                                        uint8_t qualifier) {
    if (IsSignalsBlocked()) return false;
    uint32_t bits = 0;
    if (select) bits |= Bitmask::Select_Command;
    if (activation) bits |= Bitmask::Activation;
    try {
        Db::DigitalOutputObject* object = GenericProtocolAccess::FindByIndex(Objects().GetDigitalOutputs(), index);
        object->Control(static_cast<uint32_t>(value), bits, protocol::UtcNow(), "control", "recv", qualifier);
        return true;
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "Add DO " << e.what() << ", " << index);
        return false;
    }
}

// Works as the digital variant, with the Normalized bit in addition and a fixed qualifier of 0.
// The float is widened to double, which loses nothing.
bool CProtocol::AddAnalogOutputCommand(uint32_t index, float value, bool select, bool normalized, bool activation) {
    if (IsSignalsBlocked()) return false;
    uint32_t bits = 0;
    if (select) bits |= Bitmask::Select_Command;
    if (normalized) bits |= Bitmask::Normalized;
    if (activation) bits |= Bitmask::Activation;
    try {
        Db::AnalogOutputObject* object = GenericProtocolAccess::FindByIndex(Objects().GetAnalogOutputs(), index);
        object->Control(static_cast<double>(value), bits, protocol::UtcNow(), "control", "recv", 0);
        return true;
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "Add AO " << e.what() << ", " << index);
        return false;
    }
}

namespace {

// The next command of the list not yet sent, from the cursor on: acknowledged, filled into the
// record by `take` and its object's index returned; -1 when there is none. A sent command
// whose deadline in `timers` has passed is taken out and its origin answered on the way. A
// deactivation goes to the protocol only when it carries deactivations to its device; else it is
// taken out and refused on the way: it never operates the output.
template <class Object, class Eligible, class Take>
int32_t NextOutputCommand(const std::vector<Object*>& list, typename std::vector<Object*>::const_iterator& cursor,
                          std::map<uint32_t, protocol::Deadline>& timers, const char* kind, bool digital,
                          bool clearOutputBufOnEvent, bool carriesDeactivations, const log4cxx::LoggerPtr& logger,
                          Eligible eligible, Take take, const std::function<void(uint32_t)>& onRefused) {
    if (list.empty()) return -1;
    // The cursor outlives the call and wraps only here, on entry. A call that starts in the middle
    // runs to the end of the list and does not look at the outputs before its start. Example: with
    // three outputs, the cursor on the third and a command only at the first, this call returns -1
    // and leaves the cursor at the end; the next call wraps and finds the command.
    if (cursor == list.end()) cursor = list.begin();
    for (; cursor != list.end(); ++cursor) {
        Object* object = *cursor;
        if (!eligible(object)) continue;
        // Completed after the buffer lock is released.
        Entry expired;
        // Declared outside the try block, like the expired entry, so that it survives the release
        // of the lock and can be answered below.
        Entry refused;
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            BufferLock lock(buffer->GetMutex());
            if (buffer->IsEmpty()) continue;
            // With this setting only the last entry of the queue is kept; the ones before it are
            // popped without an answer from here. Example: a queue of 4 loses three entries and
            // the fourth becomes the front.
            if (clearOutputBufOnEvent)
                while (buffer->GetQueueSize() > 1) buffer->PopFront();
            Entry entry = buffer->Front();
            // The acknowledged test comes first: a command that was already sent is waiting for
            // its response and is not refused any more.
            if (!entry->IsAcknowledged() && !carriesDeactivations && Db::IsDeactivation(*entry)) {
                object->Log(log4cxx::Level::getInfo(), "control", entry.get(), "refused: deactivation");
                // Only the buffer's reference goes; the local entry keeps the event alive for the
                // answer after the lock is released.
                buffer->EraseById(entry->GetSeq());
                refused = entry;
            } else if (!entry->IsAcknowledged()) {
                // The record is filled before the entry is acknowledged. If filling throws, the
                // entry stays unsent at the front and a later round offers it again.
                take(*object, entry);
                entry->Acknowledge();
                const auto index = static_cast<int32_t>(object->GetIndex());
                // Moves on before returning, so the next call starts at the following output and
                // one output with a long queue cannot hold up the others.
                ++cursor;
                return index;
            } else {
                // A sent command at the front blocks its output: the commands behind it wait until
                // it is answered or expires. After an expiry the next one goes out on a later
                // visit, because the loop now moves to the next output.
                expired = TakeExpired(*buffer, timers, object->GetIndex(), kind, logger);
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "failed to get event: " << e.what());
        }
        // The buffer's lock ended with the try block above, so the origins are answered without
        // it.
        AnswerExpired(expired, digital, logger);
        if (refused) {
            // Noted before the origin is answered, so the note stands even if that answer fails.
            onRefused(object->GetIndex());
            try {
                Db::RefuseDeactivation(*refused);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(logger, "failed to answer a refused deactivation: " << e.what());
            }
        }
    }
    return -1;
}

}  // namespace

void CProtocol::NoteRefusedDeactivation(uint32_t index, bool digital) {
    std::lock_guard<std::mutex> lock(refusedDeactivationsMutex_);
    // Slot 0 holds the digital outputs and slot 1 the analog ones, since both kinds may use the
    // same index. Being a set, it keeps several refusals for one output as a single note.
    refusedDeactivations_[digital ? 0 : 1].insert(index);
}

bool CProtocol::TakeRefusedDeactivation(uint32_t index, bool digital) {
    std::lock_guard<std::mutex> lock(refusedDeactivationsMutex_);
    // Erasing is both the question and the reset: the first call after a refusal removes the index
    // and returns true, the next returns false until another refusal is noted.
    return refusedDeactivations_[digital ? 0 : 1].erase(index) != 0;
}

// Returns the index of the output whose command was put into the record, or -1 when this round
// found none. The deadlines of digital commands are those in terminationTimers_, so only
// StartTerminationTimer makes a digital command expire here.
int32_t CProtocol::GetDigitalOutputCommand(CDatabaseEngine::SDigitalOutputCommand& record) {
    if (IsSignalsBlocked() || !HasObjectsOnSide(true) || protocolAccess_ == nullptr) return -1;
    return NextOutputCommand(
        protocolAccess_->GetDigitalOutputs(), protocolAccess_->mDoCursor, terminationTimers_, "DO", true,
        clearOutputBufOnEvent_, CarriesDigitalDeactivation(), logger_,
        [this](const Db::DbObject* object) { return IsMasterSideObject(object); },
        [&record](Db::DigitalOutputObject& object, const Entry& entry) {
            object.Log(log4cxx::Level::getInfo(), "control", entry.get(), "sent");
            const Bitmask& bits = entry->GetBits();
            record.value = static_cast<uint8_t>(entry->GetUnsigned());
            record.command = bits.Test(Bitmask::Select_Command) ? CDatabaseEngine::Select : CDatabaseEngine::Execute;
            record.activation = bits.Test(Bitmask::Activation);
            // The entry may carry another class of event than a digital control, in which case the
            // cast gives null and the qualifier is 0.
            const auto* command = dynamic_cast<const Gateway::Value::DigitalControlEvent*>(entry->GetEvent().get());
            record.qualifier = command ? static_cast<uint8_t>(command->GetQualifier()) : 0;
        },
        [this](uint32_t index) { NoteRefusedDeactivation(index, true); });
}

// As the digital getter, but the deadlines come from commandTimeouts_, and the fixed false for
// deactivations means that an analog one is refused whatever CarriesDigitalDeactivation returns.
int32_t CProtocol::GetAnalogOutputCommand(CDatabaseEngine::SAnalogOutputCommand& record) {
    if (IsSignalsBlocked() || !HasObjectsOnSide(true) || protocolAccess_ == nullptr) return -1;
    return NextOutputCommand(
        protocolAccess_->GetAnalogOutputs(), protocolAccess_->mAoCursor, commandTimeouts_, "AO", false,
        clearOutputBufOnEvent_, false, logger_,
        [this](const Db::DbObject* object) { return IsMasterSideObject(object); },
        [&record](Db::AnalogOutputObject& object, const Entry& entry) {
            object.Log(log4cxx::Level::getInfo(), "control", entry.get(),
                       "send EventId: " + std::to_string(entry->GetSeq()));
            const Bitmask& bits = entry->GetBits();
            record.value = entry->GetDouble();
            record.command = bits.Test(Bitmask::Select_Command) ? CDatabaseEngine::Select : CDatabaseEngine::Execute;
            record.NORM = bits.Test(Bitmask::Normalized);
        },
        [this](uint32_t index) { NoteRefusedDeactivation(index, false); });
}

// Marks the waiting front command of this output as sent without handing it out. From then on
// GetDigitalOutputCommand passes it over, and a response can complete it.
void CProtocol::AcknowledgeDigitalOutputCommand(uint32_t index) {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return;
    for (Db::DigitalOutputObject* object : protocolAccess_->GetDigitalOutputs()) {
        if (object->GetIndex() != index) continue;
        Db::DataEventBufferInterface* buffer = object->GetBuffer();
        if (buffer == nullptr) continue;
        BufferLock lock(buffer->GetMutex());
        if (buffer->IsEmpty()) continue;
        Entry entry = buffer->Front();
        if (!entry->IsAcknowledged()) {
            entry->Acknowledge();
            return;
        }
    }
}

// Matches a response to a command by the output's index alone: it belongs to the front entry,
// provided that was sent. Example: "exec OK" (2) answers the origin positively and leaves the
// entry; "exec done OK" (4) then answers it as finished and removes it. The timers are not touched
// here, so a protocol that started one ends it with ClearTerminationTimer or ClearCommandTimeout;
// a deadline left behind would count for the next command sent to that output.
template <class Object>
void CProtocol::HandleResponse(const std::vector<Object*>& list, uint32_t index, uint32_t kind, bool digital) {
    for (Object* object : list) {
        if (object->GetIndex() != index) continue;
        Db::DataEventBufferInterface* buffer = object->GetBuffer();
        if (buffer == nullptr) continue;
        Entry entry;
        const ResponseEffect effect = EffectOf(kind);
        {
            BufferLock lock(buffer->GetMutex());
            if (buffer->IsEmpty()) continue;
            entry = buffer->Front();
            // A response that arrives while the front command is still unsent is not meant for it
            // and must not complete it.
            if (!entry->IsAcknowledged()) continue;
            if (effect.remove) buffer->EraseById(entry->GetSeq());
            if (digital) object->Log(log4cxx::Level::getInfo(), "response", entry.get(), "recv response");
        }
        // Answered after the lock's block has closed; the local entry keeps the event alive even
        // when it was erased above.
        try {
            Complete(entry, !effect.negative, effect.finished, digital);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "Response to command origin failed: " << e.what());
        }
        return;
    }
}

// The value is ignored; only the response kind decides what happens to the command.
void CProtocol::SetDigitalOutputResponse(uint32_t index, uint32_t, uint32_t response) {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return;
    HandleResponse(protocolAccess_->GetDigitalOutputs(), index, response, true);
}

void CProtocol::SetAnalogOutputResponse(uint32_t index, float, uint32_t response) {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return;
    HandleResponse(protocolAccess_->GetAnalogOutputs(), index, response, false);
}

// Removes the front entry whether it was sent or not, and gives its origin no answer. An empty
// buffer is left as it is.
void CProtocol::DropDigitalOutputEvent(uint32_t index) {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return;
    for (Db::DigitalOutputObject* object : protocolAccess_->GetDigitalOutputs()) {
        if (object->GetIndex() != index || object->GetBuffer() == nullptr) continue;
        BufferLock lock(object->GetBuffer()->GetMutex());
        if (!object->GetBuffer()->IsEmpty()) object->GetBuffer()->PopFront();
    }
}

void CProtocol::DropAnalogOutputEvent(uint32_t index) {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return;
    for (Db::AnalogOutputObject* object : protocolAccess_->GetAnalogOutputs()) {
        if (object->GetIndex() != index || object->GetBuffer() == nullptr) continue;
        BufferLock lock(object->GetBuffer()->GetMutex());
        if (!object->GetBuffer()->IsEmpty()) {
            object->GetBuffer()->PopFront();
            return;
        }
    }
}

// A t1 of 0 counts as not set. Example: t1 of 20 s gives 40 s, while 0 or a missing configuration
// gives 30 s.
time_duration CProtocol::CommandTimerPeriod() const {
    const CSetupGeneralConf* conf = GetGeneralConf();
    if (conf != nullptr && conf->GetT1Sec() != 0) return seconds(2 * static_cast<long>(conf->GetT1Sec()));
    return milliseconds(30000);
}

// There is one timer per output index, and starting it again replaces the running deadline. No
// callback is attached: expiry is noticed only when GetDigitalOutputCommand next visits the
// output.
void CProtocol::StartTerminationTimer(uint32_t index) { terminationTimers_[index].Start(CommandTimerPeriod()); }

void CProtocol::StartCommandTimeout(uint32_t index) { commandTimeouts_[index].Start(CommandTimerPeriod()); }

// The counterpart of the command getter for outputs served to the peer. An answer is not
// acknowledged and kept but erased once it has been copied, so each is handed out once. It moves
// the same cursor as GetDigitalOutputCommand and likewise returns -1 at the end of the list, even
// if outputs before its starting point hold answers.
int32_t CProtocol::GetDigitalOutputResponse(CDatabaseEngine::SDigitalOutputResponse& record) {
    if (!HasObjectsOnSide(false) || protocolAccess_ == nullptr) return -1;
    const auto& list = protocolAccess_->GetDigitalOutputs();
    auto& cursor = protocolAccess_->mDoCursor;
    if (list.empty()) return -1;
    if (cursor == list.end()) cursor = list.begin();
    for (; cursor != list.end(); ++cursor) {
        Db::DigitalOutputObject* object = *cursor;
        if (IsMasterSideObject(object)) continue;
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            BufferLock lock(buffer->GetMutex());
            if (buffer->IsEmpty()) continue;
            Entry entry = buffer->Front();
            object->Log(log4cxx::Level::getInfo(), "response", entry.get(), "sent");
            record.value = static_cast<uint8_t>(entry->GetUnsigned());
            record.activation = entry->GetBits().Test(Bitmask::Activation);
            record.response = ResponseKindOf(entry->GetBits());
            // Erased only after the record is complete, so an exception while filling it leaves
            // the answer in the buffer for a later round.
            buffer->EraseById(entry->GetSeq());
            const auto index = static_cast<int32_t>(object->GetIndex());
            ++cursor;
            return index;
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "failed to get event: " << e.what());
        }
    }
    return -1;
}

// Works like the digital getter on the analog outputs and their cursor; the stored double is
// narrowed to the record's float.
int32_t CProtocol::GetAnalogOutputResponse(SAnalogOutputResponse& record) {
    if (!HasObjectsOnSide(false) || protocolAccess_ == nullptr) return -1;
    const auto& list = protocolAccess_->GetAnalogOutputs();
    auto& cursor = protocolAccess_->mAoCursor;
    if (list.empty()) return -1;
    if (cursor == list.end()) cursor = list.begin();
    for (; cursor != list.end(); ++cursor) {
        Db::AnalogOutputObject* object = *cursor;
        if (IsMasterSideObject(object)) continue;
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            BufferLock lock(buffer->GetMutex());
            if (buffer->IsEmpty()) continue;
            Entry entry = buffer->Front();
            record.value = static_cast<float>(entry->GetDouble());
            record.response = ResponseKindOf(entry->GetBits());
            buffer->EraseById(entry->GetSeq());
            object->Log(log4cxx::Level::getInfo(), "response", entry.get(), "recv response");
            const auto index = static_cast<int32_t>(object->GetIndex());
            ++cursor;
            return index;
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "failed to get event: " << e.what());
        }
    }
    return -1;
}

namespace {

// The first output with a waiting entry decides alone, whatever the later ones hold. Example: if
// the front entry of the first output lacks Execution_Finished and that of the second has it, the
// result is false. Nothing is removed, and an output that throws is passed over.
template <class Object>
bool PendingControlBit(const std::vector<Object*>& list) {
    for (Object* object : list) {
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            BufferLock lock(buffer->GetMutex());
            if (buffer->IsEmpty()) continue;
            return buffer->Front()->GetBits().Test(Bitmask::Execution_Finished);
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace

bool CProtocol::PendingDigitalOutputControlBit() {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return false;
    return PendingControlBit(protocolAccess_->GetDigitalOutputs());
}

bool CProtocol::PendingAnalogOutputControlBit() {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return false;
    return PendingControlBit(protocolAccess_->GetAnalogOutputs());
}

void CProtocol::SAnalogOutputResponse::PrintValue(std::ostream& os) const { os << value; }

void CProtocol::SAnalogOutputResponse::PrintFlags(std::ostream& os) const {
    static const char* const kText[] = {"select OK ", "select NACK ", "exec OK ",
                                        "exec NACK ", "exec done OK ", "exec done NACK "};
    // The response number is the index into the texts, so their order must follow the numbering of
    // the response kinds. The range test guards the array; a value outside it other than Undefined
    // prints no text.
    if (response >= 0 && response <= 5)
        os << kText[response];
    else if (response == CDatabaseEngine::Undefined)
        os << "UNDEF NACK ";
    if (NORM) os << " NORM";
}
