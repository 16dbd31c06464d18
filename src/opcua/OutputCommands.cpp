/*
 * Sends a command to an output in one or two steps and matches the answers in the output's event
 * buffer to the step by event id. Start sends and looks once; what stays unanswered goes into
 * pending_, and Poll moves those entries on until they are answered or run out of time. SendStep
 * sets the mark by which WaitCmdResponse tells new answers from old ones. pending_ has no lock, so
 * Start and Poll must not run at the same time.
 */
#include "opcua/OutputCommands.h"

#include "opcua/CallbackGuard.h"
#include "opcua/Contexts.h"
#include "opcua/Properties.h"
#include "database/DataEventBufferInterface.h"
#include "database/Bitmask.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace Gateway::Protocol::OpcUa::ServerDetail {

namespace {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UA_StatusCode WaitCmdResponse(Gateway::Database::DataEventBufferInterface* buffer, uint64_t afterEventId,
                              UA_Variant* output, const baseContext* ctx, bool terminationOnly, bool* confirmed) {
    if (buffer == nullptr) {
        LogDetailError("No buffer for object ", ctx);
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    // With afterEventId 41 and events 41, 42 (no Execution_Finished) and 43 (Execution_Finished),
    // an execute drops 41, takes 42 as the confirmation and returns Good on 43. A select would
    // return on 42 and leave 43 behind, which the execute's later mark then makes old.
    for (auto it = buffer->Begin(); it != buffer->End();) {
        const Gateway::Database::DataEventBufferInterface::EntryPtr entry = *it;
        if (!entry || entry->GetSeq() <= afterEventId) {
            // An answer to an earlier command, or to another source's: not this step's.
            it = entry ? buffer->EraseById(entry->GetSeq()) : std::next(it);
            continue;
        }
        entry->Acknowledge();
        const uint32_t bits = entry->GetBits().Word();
        it = buffer->EraseById(entry->GetSeq());
        const bool refused = (bits & Gateway::Value::Bitmask::Negative_Response) != 0;
        if (terminationOnly && !refused && (bits & Gateway::Value::Bitmask::Execution_Finished) == 0) {
            if (confirmed != nullptr) *confirmed = true;
            continue;
        }
        const UA_Boolean reply = !refused;
        if (output != nullptr) {
            UA_Variant_clear(output);
            UA_Variant_setScalarCopy(output, &reply, &UA_TYPES[0]);
        }
        return refused ? UA_STATUSCODE_BADINVALIDSTATE : UA_STATUSCODE_GOOD;
    }
    return UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY;
}

OutputCommands::OutputCommands(Clock clock) : clock_(std::move(clock)) {}

OutputCommands::~OutputCommands() = default;

int64_t OutputCommands::Now() const { return clock_ ? clock_() : SteadyMs(); }

void OutputCommands::SendStep(Command& command, bool select) {
    Gateway::Database::DataEventBufferInterface* buffer = command.request.buffer;
    {
        // The lock ends before send is called, so the control operation may itself put events into
        // this buffer. Taking the id before sending makes an answer that arrives during the send
        // count as newer.
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        command.afterEventId = buffer->GetLastEventId();
    }
    command.selecting = select;
    command.confirmed = false;
    // Each step gets its own 500 * 61 = 30500 ms: a step sent at 1000 is given up by the first
    // Poll at or after 31500.
    command.deadlineMs = Now() + kResponsePollMs * kResponsePolls;
    command.request.send(select ? kSelectFlags : kExecuteFlags);
}

UA_StatusCode OutputCommands::Look(Command& command, UA_Variant* output) const {
    return WaitCmdResponse(command.request.buffer, command.afterEventId, output, command.request.ctx,
                           !command.selecting, &command.confirmed);
}

UA_StatusCode OutputCommands::Start(const Request& request, UA_Variant* output, Done done) {
    if (IsPending(request.outputId)) {
        LOG4CXX_DEBUG(CallbackLogger(), "command refused, the output has one on its way id: " << request.outputId);
        return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
    }
    if (request.buffer == nullptr) {
        LogDetailError("No buffer for object ", request.ctx);
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    Command command;
    command.request = request;
    command.done = std::move(done);
    if (request.select)
        LOG4CXX_TRACE(CallbackLogger(), "determined that command is select execute" << " id: " << request.outputId);
    SendStep(command, request.select);
    UA_StatusCode status = Look(command, output);
    // A select answered on the spot is followed by its execute in the same call.
    if (status == UA_STATUSCODE_GOOD && command.selecting) {
        SendStep(command, false);
        status = Look(command, output);
    }
    if (status == UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY) {
        // An answered select has already written true here, which must not pass for the reply to
        // the execute.
        if (output != nullptr) UA_Variant_clear(output);
        pending_.emplace(request.outputId, std::move(command));
    }
    return status;
}

void OutputCommands::Poll() {
    const int64_t now = Now();
    UA_Variant reply{};
    for (auto it = pending_.begin(); it != pending_.end();) {
        Command& command = it->second;
        UA_Variant_clear(&reply);
        UA_StatusCode status = Look(command, &reply);
        if (status == UA_STATUSCODE_GOOD && command.selecting) {
            // SendStep marks the entry as an execute and sets its deadline before it calls send,
            // so an entry whose send throws stays pending and runs into the timeout.
            Guarded(CallbackLogger(), "execute after select", 0, [&] {
                SendStep(command, false);
                return 0;
            });
            ++it;
            continue;
        }
        if (status == UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY) {
            if (now < command.deadlineMs) {
                ++it;
                continue;
            }
            status = UA_STATUSCODE_BADTIMEOUT;
            if (command.confirmed) {
                // Taken over, never terminated: the control path said yes.
                const UA_Boolean yes = true;
                UA_Variant_setScalarCopy(&reply, &yes, &UA_TYPES[0]);
                status = UA_STATUSCODE_GOOD;
            }
        }
        // The entry is erased before done runs, so done finds the output free and may start a new
        // command on it; inserting into a std::map leaves the iterator valid.
        Command done = std::move(command);
        it = pending_.erase(it);
        if (done.done)
            GuardedVoid(CallbackLogger(), "command outcome",
                        [&] { done.done(status, status == UA_STATUSCODE_BADTIMEOUT ? nullptr : &reply); });
    }
    UA_Variant_clear(&reply);
}

void OutputCommands::PollCallback(UA_Server*, void* data) {
    auto* commands = static_cast<OutputCommands*>(data);
    if (commands != nullptr) GuardedVoid(CallbackLogger(), "OutputCommands", [&] { commands->Poll(); });
}

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
