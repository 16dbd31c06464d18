#pragma once
// The gateway's Modbus master (client) over Modbus RTU and Modbus TCP. It polls the coils,
// discrete inputs, single register bits and registers of one field device into input objects
// and writes the commands of its output objects to that device. It has no thread: every
// Process call of its channel advances a small state machine by one step.
#include <atomic>
#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "modbus/Framing.h"
#include "modbus/MasterCodec.h"
#include "protocol/CProtocol.h"
#include "runtime/Timer.h"

namespace Gateway::Protocol::Modbus {

// States of the master's cycle; the codes are those the system prints and logs.
enum MasterState : int {
    PS_INVALID = 17,
    PS_INITIALIZE = 18,
    PS_WAIT_RESPONSE = 19,
    PS_WAIT_COMM_DELAY = 20,
    PS_TIMEOUT = 21,
    PS_SEND_NEXT = 22,
    PS_SENDING = 23,
    PS_IDLE = 24,
    PS_WAIT_COMM_DELAY_START = 25,
};

// "invalid", "initialize", "wait response", ... ; "default" for any other value.
const char* MasterStateName(int state);
std::ostream& operator<<(std::ostream& os, MasterState state);

enum class AoBatchMode : int { Off = 0, Fill = 1, Single = 2, Nack = 3 };
const char* AoBatchModeName(AoBatchMode mode);

class ModbusMaster : public Channel2Protocol, public FramingPeer {
public:
    // The input indexes hold an entry for each of thousands of objects: sorted arrays, made
    // once at configuration, rather than a tree node each.
    using InputIndex = boost::container::flat_map<uint32_t, uint32_t>;

    ModbusMaster(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~ModbusMaster() override;

    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    void Register() override;

    // One step of the cycle: 1 when an exchange completed and the channel may move on, 0 when
    // there is nothing to report, -1 on a response time-out or a port that is not open.
    ProcessReturnValue Process() override;
    // One complete response PDU from the framing.
    void Process(const Gateway::Port::Buffer& pdu) override;

    // FramingPeer.
    Gateway::Port::Port* GetFramingPort() override;
    Gateway::Port::Buffer* GetFramingReceiveBuffer() override;
    // While the line goes quiet after a response time-out (RTU): what arrives is dropped.
    bool IsIdle() const override;
    const log4cxx::LoggerPtr& GetFramingLogger() const override { return GetLogger(); }

    uint16_t GetPollItemCount() const;
    // The state as the cycle reads it: "wait comm delay" reads as "send next" once the
    // communication delay has run out.
    MasterState GetState() const;
    uint8_t GetUnitAddress() const { return unitAddress_; }
    bool IsRtu() const { return rtu_; }
    bool RemovesObjectsOnMissingError() const { return removeOnMissing_; }
    uint32_t GetAoBatchWindowMs() const { return aoBatchWindowMs_; }
    AoBatchMode GetAoBatchMode() const { return aoBatchMode_; }
    bool IsAoBatchEnabled() const { return aoBatchEnabled_; }
    uint16_t GetMaxSequentialPolls() const { return maxSequentialPolls_; }
    // The longest wait for the quiet line after a response time-out on a serial line.
    uint32_t GetIdleMs() const { return idleOnTimeoutMs_; }
    unsigned GetModbusSubType() const;

protected:
    // The cycle: one step of Process.
    ProcessReturnValue Step();
    virtual void SendNextMessage();
    virtual void SendNextInputRequest();
    virtual void SendInputRequest(uint32_t start, uint16_t count);
    virtual void ProcessReadHoldingRegistersResponse(const Gateway::Port::Buffer& pdu);
    virtual void ProcessReadBitsResponse(const Gateway::Port::Buffer& pdu);

    void StartWaitResponse();
    void RequestDelayUs(int64_t microseconds);
    void SetState(MasterState state) { state_ = state; }
    MasterState StoredState() const { return state_; }
    bool IsPortOpen();
    // A response time-out: on a serial line (RTU) its answer may still come, so the next request
    // waits for the quiet line (a TCP answer's transaction identifier tells it from the next one's).
    void LeaveLineToGoQuiet();
    // Whether a request may go out: after a response time-out on a serial line, once the line has
    // been quiet for a response time-out (at most the idle time on time-out); what arrives
    // meanwhile is dropped.
    bool LineReady();
    void ClearPortBuffers(bool transmitToo);
    uint32_t AnalogRequestAddress(uint32_t address) const;
    void PollDigitalInputs();
    void PollAnalogInputs();
    void PollAiBitRegisters();
    bool DiPollAtEnd() const { return diPoll_ == diById_.end(); }
    bool AiPollAtEnd() const { return aiPoll_ == aiById_.end(); }
    void RewindPolls();
    // After a reset initialisation (a unit that takes over) the exchange starts afresh and the
    // poll round from its first request, as at program start.
    void RestartIfInitializationReset();
    void MarkInitializedOnce();
    // A reset initialisation (a unit that takes over) ends again with the next complete poll.
    void ResetInitialized() override;
    void ReceivedModbusException(uint8_t functionCode, uint32_t exceptionCode);
    // A read answered with values: its inputs read again, the exchange counts for the device.
    void ReadAnswered();
    // A read answered by an exception: a failed exchange for the inputs it asked for.
    void ReadFailed();
    // A read request of a variant's own went out: its answer is taken as a read's.
    void ReadSent();
    // A round of reads is over (the poll positions go back to their starts).
    void EndPollRound();
    // The exchange just ended is a failure for the channel: its answer was refused, or its read
    // was answered by an exception while no read brought values for a round.
    bool ExchangeFailed();

    // Outputs.
    // Sends the first pending output command (digital, deferred analog, analog); false when
    // there was none.
    bool SendPendingOutputCommand(bool batching = true);
    void SendDigitalOutput(const CDatabaseEngine::SDigitalOutputCommand& command, uint32_t id);
    void SendAnalogOutput(CDatabaseEngine::SAnalogOutputCommand& command, uint32_t id, bool batching = true);
    // Sends a queued batch run or a batch whose window ended; true when a write left.
    bool FlushPendingBatchWrites(const char* where);
    bool FlushAoBatch(bool force);
    void ClearAoBatchState();
    bool PopDeferredAnalogOutput(CDatabaseEngine::SAnalogOutputCommand& command, uint32_t& id);
    void FunctionFailed(uint8_t functionCode);
    bool HasAoNeighbours(uint32_t id) const;
    bool CollectAoRange(uint32_t id, std::vector<uint32_t>& range) const;
    bool IsInAoBatchRange(uint32_t id) const;
    bool IsAoBatchRangeComplete() const;
    // A function code 16 write of registers at address (1-based, table notation).
    void SendWriteMultipleRegisters(uint32_t start, const Gateway::Port::Buffer& data);
    // The protocol's current local time (its time zone, UTC without one).
    boost::posix_time::ptime GetLocalTime() const;
    // A clock write in flight: its answer acknowledges no output command.
    void MarkClockWrite();

    // Setup records, by record index.
    struct DiRecord {
        uint32_t setupId = 0;
        uint32_t address = 0;
    };
    struct AiRecord {
        uint32_t setupId = 0;
        uint32_t address = 0;
        int code = 0;
    };
    struct DoRecord {
        uint32_t setupId = 0;
        uint32_t address = 0;
        bool isDouble = false;
    };
    struct AoRecord {
        uint32_t setupId = 0;
        uint32_t address = 0;
        AoScale scale;
        int code = kAoFloat;
    };
    // The exchange in flight is over: a later answer acknowledges nothing.
    void EndExchange();
    // Analog output commands go out one by one (the device variants): no batching.
    bool singleAnalogOutputs_ = false;

    std::vector<DiRecord> diRecords_;
    std::vector<AiRecord> aiRecords_;
    std::vector<DoRecord> doRecords_;
    std::vector<AoRecord> aoRecords_;

    std::unique_ptr<ApplicationDataUnit> framing_;
    std::map<uint32_t, uint32_t> doById_;
    std::map<uint32_t, uint32_t> aoById_;
    InputIndex aiById_;
    InputIndex diById_;
    InputIndex aiByAddress_;
    InputIndex diByAddress_;
    InputIndex::iterator aiPoll_;
    InputIndex::iterator diPoll_;
    std::vector<uint32_t> aiBitAddresses_;
    std::size_t aiBitPoll_ = 0;
    std::map<std::string, uint32_t> aiBitKeyToDi_;
    std::map<int, std::map<int, int>> doSelectAddresses_;
    std::map<uint32_t, uint32_t> doFn15Count_;
    std::vector<uint32_t> mc7x0T5_;
    std::vector<uint32_t> mc7x0T6_;
    std::vector<uint32_t> fn16SingleReg_;

    uint8_t lastFunctionCode_ = 0;
    uint16_t lastCount_ = 0;
    uint32_t lastAddress_ = 0;
    bool lastRequestMoved_ = false;
    bool aiBitPending_ = false;
    uint32_t aiBitStart_ = 0;
    uint16_t aiBitCount_ = 0;
    libcpp::Timer responseTimer_{500};
    libcpp::Timer commDelayTimer_{0};
    uint32_t idleOnTimeoutMs_ = 20000;

private:
    // What the request waiting for its answer was, so that its answer reaches only its command.
    enum class InFlight { None, Read, DigitalOutput, AnalogSingle, AnalogBatch, Clock };

    struct AoCommand {
        double value = 0;
        int32_t kind = CDatabaseEngine::Execute;
        bool normalised = false;
    };
    // One function code 16 write of a batch: a run of adjacent outputs.
    struct AoRun {
        uint32_t start = 0;
        std::vector<uint16_t> registers;
        std::map<uint32_t, AoCommand> commands;
        std::map<uint32_t, std::vector<uint16_t>> perOutput;
        std::string reason;
    };

    void ReadConfiguration(const XmlConfig::XMLNodeExt& node);
    void ReadObjects(const XmlConfig::XMLNodeExt& node);
    void IndexRecords();
    bool IsSelectEntry(uint32_t id, uint32_t address, std::map<int, int>& entry) const;
    uint32_t AoAddress(uint32_t id) const;
    int AoCodeOf(uint32_t id) const;
    bool IsSingleRegister(uint32_t address) const;
    void SendDoPdu(const Gateway::Port::Buffer& pdu, uint8_t functionCode, uint32_t address);
    void WriteSingleOutput(uint32_t address, bool on, bool asRegister, bool select);
    void WriteMultipleCoils(uint32_t address, bool on, uint32_t count);
    void WriteDoubleOutput(uint32_t address, uint8_t value, bool asRegister, bool select);
    void SendAoRun(AoRun run);
    void AnswerWriteResponse(uint8_t functionCode);
    void AnswerAoRun(uint32_t state);
    void EraseDi(uint32_t address);
    bool EraseAi(uint32_t address);
    void DecreaseMaxPollsIfNeeded();
    // Whether a read answer is the one the last request asked for: same function code, byte
    // count as the quantity asks, and as many bytes as the count says.
    bool ReadAnswerFits(const Gateway::Port::Buffer& pdu, uint8_t functionCode) const;

    bool rtu_ = true;
    uint8_t unitAddress_ = 1;
    MasterState state_ = PS_INITIALIZE;
    bool initializedOnce_ = false;
    std::atomic<bool> restartPending_{false};  // set by ResetInitialized, on the caller's thread
    bool roundPolled_ = false;                // a request of the round since its rewind was sent
    int64_t responseTimeoutUs_ = 500000;
    int64_t commDelayUs_ = 0;
    uint16_t sequentialPolls_ = 0;
    uint16_t maxSequentialPolls_ = 15;
    bool removeOnMissing_ = false;
    InFlight inFlight_ = InFlight::None;
    bool answerRefused_ = false;  // the last answer did not fit its request
    // Answers refused in a row; the first is logged, the rest counted.
    uint64_t refusedInRow_ = 0;

    // Reads answered by an exception. Each failed read counts for the inputs it asked for; an
    // input whose reads fail as often in a row, and for as long, as the device's time-outs may
    // before it is shown lost is marked not topical (a device whose every read fails is shown
    // lost by its status).
    template <class F>
    void ForEachRequestedInput(F&& f) const;
    void MarkInputNotTopical(bool digital, uint32_t setupId);
    static uint64_t FailedKey(bool digital, uint32_t setupId) { return (uint64_t{digital} << 32) | setupId; }
    struct FailedReads {
        uint32_t count = 0;
        boost::posix_time::ptime since;  // the first failed read of the streak
        bool marked = false;             // marked not topical
    };
    std::map<uint64_t, FailedReads> failedReads_;  // by FailedKey
    bool readFailed_ = false;         // the exchange just ended was a read answered by an exception
    bool goodReadThisRound_ = false;  // a read of the poll round so far was answered with values
    bool goodReadLastRound_ = true;   // and one of the round before (a new device is presumed there)
    // Exception answers by (function code, address asked, exception code): how many in a row;
    // the first is logged as a warning, the others counted.
    std::map<std::tuple<uint8_t, uint32_t, uint32_t>, uint64_t> exceptionsSeen_;

    // Outputs.
    uint8_t doResponseValue_ = 0;
    uint32_t lastDoId_ = 0;
    // The write in flight is the select of an output with select addresses; the outputs whose
    // select write the device acknowledged, with the state selected. Only such an output's next
    // execute of that state is written; it, a new select or a refused cancel end the selection.
    bool doSelectInFlight_ = false;
    std::map<uint32_t, uint8_t> doFieldSelections_;
    uint32_t lastAoId_ = 0;
    float aoResponseValue_ = 0;
    uint32_t aoBatchWindowMs_ = 3333;
    bool aoBatchEnabled_ = true;
    AoBatchMode aoBatchMode_ = AoBatchMode::Fill;
    libcpp::Timer aoBatchTimer_{3333};
    bool aoBatchActive_ = false;
    std::vector<uint32_t> aoBatchRange_;
    std::map<uint32_t, AoCommand> collected_;
    std::map<uint32_t, std::vector<uint16_t>> collectedRegisters_;
    std::map<uint32_t, AoCommand> deferred_;
    std::set<uint32_t> bypassOnce_;
    std::map<uint32_t, std::vector<uint16_t>> lastWritten_;
    std::map<uint32_t, AoCommand> sent_;
    std::map<uint32_t, std::vector<uint16_t>> pending_;
    std::deque<AoRun> queuedRuns_;
    // Outputs answered "exec OK" when taken that wait (deferred) to be written.
    std::set<uint32_t> execOkSent_;
};

}  // namespace Gateway::Protocol::Modbus
