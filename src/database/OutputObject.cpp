/*
 * Carries commands from an output into its filter chain, sends answers back through the response
 * chain, and keeps the last confirmed state in the output's value holder. The constructor attaches
 * a watch to the buffer; when a positive execution answer is buffered, the watch has the value
 * copied to the holder and the state store serialized. Two process-wide items are shared by all
 * outputs: the store pointer and the counted set of holders that inputs declare, which decides
 * whether an output may write its holder at all.
 */
#include "database/OutputObject.h"
#include "database/HolderAccess.h"

#include "database/ControlResponse.h"
#include "database/FilterInterface.h"
#include "runtime/Metrics.h"

#include "database/DataEventBufferInterface.h"
#include "database/LatestValuesInterface.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace Gateway::Database {

namespace {

// Null until SetStateStore is called, and a null store only means that confirmed states are not
// serialized. The pointer is not owned here.
std::atomic<Value::LatestValues*>& StateStore() {
    static std::atomic<Value::LatestValues*> store{nullptr};
    return store;
}

// The holders that living input objects declare, each with the number of inputs that do.
struct FieldValues {
    std::mutex mutex;
    std::unordered_map<const ValueHolder*, unsigned> holders;
};

FieldValues& Fields() {
    static FieldValues fields;
    return fields;
}

}  // namespace

// The watch exists only with both a buffer and a value holder, since without a holder there is
// nowhere to keep a state.
OutputObjectBase::OutputObjectBase(const ObjectSetup& setup, const ObjectLinks& links) : DbObject(setup, links) {
    if (DataEventBufferInterface* buffer = GetBuffer(); buffer != nullptr && HasValueHolder()) {
        watch_.emplace(*this);
        // A listener already on the buffer is left in place; this output then hears the same
        // events through the signal instead.
        if (!buffer->HasListener()) {
            buffer->SetListener(&*watch_);
        } else {
            StateWatch* watch = &*watch_;
            // The slot holds a raw pointer into watch_, so the connection must end before the
            // watch does; the destructor keeps that order.
            connection_ = buffer->mEventSignal.connect(
                [watch](const Value::EventInterface* event, Event_type type) { watch->OnBufferEvent(event, type); });
        }
    }
    Initialize();
}

OutputObjectBase::~OutputObjectBase() {
    connection_.disconnect();
    watch_.reset();
}

void OutputObjectBase::SetStateStore(Value::LatestValues* store) { StateStore().store(store); }

Value::LatestValues* OutputObjectBase::GetStateStore() { return StateStore().load(); }

bool OutputObjectBase::IsConfirmedExecution(const Value::EventInterface& event) {
    const uint32_t bits = event.GetBits().Word();
    constexpr uint32_t wanted =
        Value::Bitmask::Response | Value::Bitmask::Execution_Finished | Value::Bitmask::Activation;
    // The three wanted bits must all be set, hence the comparison with the whole mask: Response
    // and Activation without Execution_Finished is only a confirmation and does not count.
    return (bits & wanted) == wanted &&
           (bits & (Value::Bitmask::Negative_Response | Value::Bitmask::Select_Command)) == 0;
}

// Calls must come in pairs, one with true and later one with false for the same holder. Two inputs
// on one holder count 2; when the first goes, 1 is left and the holder still belongs to the field.
void OutputObjectBase::NoteFieldValue(const ValueHolder* holder, bool present) {
    if (holder == nullptr) return;
    FieldValues& fields = Fields();
    std::lock_guard<std::mutex> lock(fields.mutex);
    if (present) {
        ++fields.holders[holder];
        return;
    }
    const auto it = fields.holders.find(holder);
    // The entry is erased at zero because IsFieldValue tests only for presence, not for the count.
    if (it != fields.holders.end() && --it->second == 0) fields.holders.erase(it);
}

bool OutputObjectBase::IsFieldValue(const ValueHolder* holder) {
    FieldValues& fields = Fields();
    std::lock_guard<std::mutex> lock(fields.mutex);
    return fields.holders.count(holder) != 0;
}

void OutputObjectBase::TakeConfirmedState(const Value::EventInterface& answer) {
    // The field's read-back is the state when the setup binds one.
    if (!HasValueHolder() || IsFieldValue(GetValueHolder())) return;
    try {
        // Works on a clone, so the answer that is still in the buffer keeps its own bits.
        boost::shared_ptr<Value::EventInterface> state(answer.Clone());
        // Clears the command and response bits along with the quality bits, leaving a plain state
        // in the holder.
        state->GetBits() = 0;
        Gateway::Database::StoreHolder(GetValueHolder(), state);
        Log(log4cxx::Level::getDebug(), "status", state.get(), "confirmed state");
        // Runs after the holder is written, so that the store serializes the new state and not the
        // previous one.
        if (Value::LatestValues* store = GetStateStore()) store->Serialize(true);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "The confirmed state is not kept: " << e.what());
    }
}

void OutputObjectBase::StateWatch::OnBufferEvent(const Value::EventInterface* event, Event_type type) {
    // Other event types are ignored, so an answer counts once it is buffered.
    if (type != Buffered || event == nullptr || !IsConfirmedExecution(*event)) return;
    owner_.TakeConfirmedState(*event);
}

boost::shared_ptr<Value::EventInterface> OutputObjectBase::GetCurrentCommand() const {
    return Gateway::Database::LoadHolder(&currentCommand_);
}

void OutputObjectBase::SetCurrentCommand(const boost::shared_ptr<Value::EventInterface>& command) {
    Gateway::Database::StoreHolder(&currentCommand_, command);
}

// A SubType without a time gives "no", not "any", and so its exec and text still apply in the two
// methods below.
std::string OutputObjectBase::GetTimeMode() const {
    if (!HasSubType()) {
        return "any";
    }
    return GetSubTypeTime().empty() ? "no" : GetSubTypeTime();
}

std::string OutputObjectBase::GetExecMode() const {
    if (!HasSubType() || GetTimeMode() == "any" || GetSubTypeExec().empty()) {
        return "any";
    }
    return GetSubTypeExec();
}

std::string OutputObjectBase::GetAsduType() const {
    if (!HasSubType() || GetTimeMode() == "any") {
        return "any";
    }
    return GetSubTypeText();
}

std::string OutputObjectBase::GetPulse() const {
    return GetSubTypePulse().empty() ? "Inherited-default" : GetSubTypePulse();
}

// A "GI" SubType with param 3 gives 23; any other text gives 3.
uint32_t OutputObjectBase::GetFunctionParam() const {
    return GetSubTypeParam() + (GetSubTypeText() == "GI" ? 20u : 0u);
}

// The command is counted before the chain is looked up, so one that finds no chain is in the total
// too. Null texts become empty strings for the log.
void OutputObjectBase::SendCommand(const boost::shared_ptr<Value::EventInterface>& command, const char* source,
                                   const char* text, const char* warnPrefix) {
    try {
        LUMOX_COUNT("control_commands_total");
        Filter::FilterInterface* chain = GetFilter();
        if (chain == nullptr) {
            Log(source ? source : "", command.get(), "Geneal Control error. Check address in configuration");
            return;
        }
        Log(source ? source : "", command.get(), text ? text : "");
        Filter::CallOrThrow(*chain, command);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), warnPrefix << e.what());
    }
}

// The result is true only when the response chain took the response without a std::exception. The
// response is counted before the chain is checked, so a missing chain still shows in the counters.
bool OutputObjectBase::DoResponse(const Value::EventInterface& command, bool success, bool termination) {
    Filter::FilterInterface* responseChain = GetResponseFilter();
    const uint32_t commandBits = command.GetBits().Word();
    try {
        boost::shared_ptr<Value::EventInterface> response = MakeResponse(command);
        // The command's own bits are kept and the outcome is added to them, which is how
        // IsConfirmedExecution can still find Activation or Select_Command in an answer.
        response->GetBits() = commandBits | ResponseBits(success, termination);
        response->SetTime(Value::UtcNow());
        CountControlResponse(commandBits, success, termination);
        if (responseChain == nullptr) {
            Log(log4cxx::Level::getInfo(), "response", response.get(), "no response chain");
            return false;
        }
        Log(log4cxx::Level::getInfo(), "response", response.get(), "sent");
        Filter::CallOrThrow(*responseChain, response);
        return true;
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "Response exception e: " << e.what());
        return false;
    }
}

}  // namespace Gateway::Database
