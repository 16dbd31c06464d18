#pragma once
// Commands on the outputs' control path. A command is sent through the output's control
// operation (the select first when the output works select before operate, then the execute)
// and answered by the first response event in the output's event buffer that is newer than the
// step. Nothing blocks: a step that has no answer yet stays pending and is looked at again every
// 500 ms by the server's repeated callback, until its answer arrives or 61 looks (30.5 s) have
// passed. Each output has at most one command on its way.
#include "uastack/Ua.h"

#include <cstdint>
#include <functional>
#include <map>

namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Protocol::OpcUa::ServerDetail {

class baseContext;

// The flag bits of the two steps: select = Select_Command | Activation, execute = Activation.
inline constexpr uint32_t kSelectFlags = 0x840;
inline constexpr uint32_t kExecuteFlags = 0x800;
// A step's answer is looked for every kResponsePollMs, kResponsePolls times.
inline constexpr int64_t kResponsePollMs = 500;
inline constexpr int kResponsePolls = 61;

// One look for the answer to a step: the first event of the buffer whose EventId is above
// `afterEventId` is acknowledged and erased; with Negative_Response the result is
// BadInvalidState with false, else Good with true, written into `output` as a Boolean. Older
// events met on the way are erased. With `terminationOnly` (an execute) a positive answer
// without Execution_Finished is only the confirmation that the command was taken over: it is
// erased, `confirmed` set, and the look goes on for the termination. GOODCOMPLETESASYNCHRONOUSLY
// while no answer is there; BadInternalError without a buffer (logged).
UA_StatusCode WaitCmdResponse(Gateway::Database::DataEventBufferInterface* buffer, uint64_t afterEventId,
                              UA_Variant* output, const baseContext* ctx, bool terminationOnly = false,
                              bool* confirmed = nullptr);

class OutputCommands {
public:
    // Sends a step with its flag bits through the output's control operation.
    using Send = std::function<void(uint32_t flags)>;
    // The outcome of a command that was pending: its status and, when it got an answer, the reply.
    using Done = std::function<void(UA_StatusCode status, const UA_Variant* reply)>;
    // Milliseconds of a steady clock.
    using Clock = std::function<int64_t()>;

    struct Request {
        uint32_t outputId = 0;                                    // the output method's NodeID
        Gateway::Database::DataEventBufferInterface* buffer = nullptr;   // where the answers arrive
        bool select = false;                                      // select before operate
        Send send;
        const baseContext* ctx = nullptr;                         // for the log lines
    };

    explicit OutputCommands(Clock clock = {});
    ~OutputCommands();
    OutputCommands(const OutputCommands&) = delete;
    OutputCommands& operator=(const OutputCommands&) = delete;

    // Sends the command's first step. An answer already there ends it at once: its status, the
    // reply in `output`, `done` not called. Otherwise GOODCOMPLETESASYNCHRONOUSLY: `done` is
    // called once by a later Poll. BadResourceUnavailable (nothing sent) while the output has a
    // command on its way; BadInternalError (nothing sent) without a buffer.
    UA_StatusCode Start(const Request& request, UA_Variant* output, Done done);
    // One look at every pending command: an answered select sends the execute, a refused select
    // or a terminated execute ends the command; a step without an answer within the bound ends
    // it with BadTimeout (no reply), an execute that was confirmed but not terminated with Good.
    void Poll();
    bool IsPending(uint32_t outputId) const { return pending_.count(outputId) != 0; }
    std::size_t PendingCount() const { return pending_.size(); }
    // The repeated callback (data: the OutputCommands).
    static void PollCallback(UA_Server* server, void* data);

private:
    struct Command {
        Request request;
        bool selecting = false;
        bool confirmed = false;   // the execute was taken over, its termination not yet seen
        uint64_t afterEventId = 0;
        int64_t deadlineMs = 0;
        Done done;
    };
    void SendStep(Command& command, bool select);
    UA_StatusCode Look(Command& command, UA_Variant* output) const;
    int64_t Now() const;

    Clock clock_;
    std::map<uint32_t, Command> pending_;
};

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
