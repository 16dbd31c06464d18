#pragma once
// The Modbus slave: serves the gateway's objects to one Modbus client over RTU or TCP and turns
// the client's writes into control commands, answered when the commands' outcomes come back
// through the output objects' event buffers: a write of several coils or registers carries one
// command each and is answered once all of them have their outcome, with the echo only when every
// one was carried out. It runs inside its channel's cycle; each cycle handles at most one request.
#include "database/EventType.h"
#include "modbus/Framing.h"
#include "modbus/SlaveObjects.h"
#include "protocol/CProtocol.h"
#include "protocol/ProtocolStatus.h"
#include "protocol/ReceiveAnswerer.h"
#include "runtime/Timer.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Gw {
class RepeatedLines;
}

namespace Gateway::Protocol::Modbus {

// The access of the slave's objects: the Modbus wrappers, and plain counters (not served).
using SlaveAccess =
    Database::ProtocolAccess<DigitalInput, DigitalOutput, Analog, AnalogOutput, Database::CounterInputObject>;

class ModbusSlave : public Channel2Protocol, public FramingPeer, public ReceiveAnswerer {
public:
    using DiObjectsType = std::vector<DigitalInput*>;
    using AiObjectsType = std::vector<Analog*>;

    // Command flags: execute (GwTime | Activation) and select (Select_Command added).
    static constexpr uint32_t kExecuteFlags = 0x0A00;
    static constexpr uint32_t kSelectFlags = 0x0A40;
    // Exception codes of a command's negative outcome: the device refused or failed (4), or the
    // command never got an answer from the device (0x0B, an output controller gave up).
    static constexpr uint32_t kServerDeviceFailure = 0x04;
    static constexpr uint32_t kGatewayTargetFailedToRespond = 0x0B;

    ModbusSlave(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~ModbusSlave() override;

    // The base configuration, then the request timer is re-armed and the next cycle asked 3 s ahead.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // Builds the object access and the register map from the protocol's Objects element, binds
    // the communication status input and marks the protocol initialised.
    void Register() override;
    // One cycle: at most one request, then the communication status by the request timer;
    // 1 while the client is active, -1 after 10 s without a request.
    ProcessReturnValue Process() override;
    // A client connected: the base's part, and the request timer starts afresh, so that a
    // client is not taken as silent (and disconnected) before it could ask anything.
    void SetTcpCastEnableProtocolStatus() override;
    // The receive loop; an aborted operation returns at once.
    void Run(const boost::system::error_code& ec);
    // Over TCP, answers the complete read requests (function codes 1 to 4) at the front of the
    // receive buffer on the calling thread (the socket manager's, as the bytes arrive), as the
    // cycle would; true when the buffer is left empty. Everything else stays for the cycle:
    // writes (commands are given on the cycle's thread), incomplete or faulty frames, and bytes
    // that arrive while the cycle reads the buffer itself.
    bool AnswerReceived() override;

    // The framing's side.
    Port::Port* GetFramingPort() override;
    Port::Buffer* GetFramingReceiveBuffer() override;
    // Handles one request PDU (function code, address, quantity or value, data).
    void Process(const Port::Buffer& pdu) override;
    const log4cxx::LoggerPtr& GetFramingLogger() const override { return CProtocol::GetLogger(); }

    // The outcome of a command reported by an output object's buffer.
    void NotifyCommandResponse(const Database::OutputObjectBase* object, const Value::EventInterface* event,
                               Database::Event_type type);

    uint8_t GetUnitIdentifier() const { return unit_; }
    bool IsTcp() const { return tcp_; }
    bool IsAutoSelect() const { return autoSelect_; }
    bool IsBufferedDi() const { return bufferedDi_; }
    bool IsBufferedAi() const { return bufferedAi_; }
    const DiObjectsType& GetCoils() const { return coils_; }
    const DiObjectsType& GetDiscreteInputs() const { return discreteInputs_; }
    const AiObjectsType& GetHoldingRegisters() const { return holdingRegisters_; }
    const AiObjectsType& GetInputRegisters() const { return inputRegisters_; }
    const DiObjectsType& GetRejectedInputs() const { return rejected_; }
    const std::vector<DigitalOutput*>& GetDigitalOutputs() const { return digitalOutputs_; }
    const std::vector<AnalogOutput*>& GetAnalogOutputs() const { return analogOutputs_; }
    SlaveAccess* GetSlaveAccess() const { return access_.get(); }
    // Whether a command of the pending write waits for its execute's or its select's outcome.
    bool IsExecutePending() const;
    bool IsSelectPending() const;

protected:
    // Hands one answer PDU to the framing.
    virtual void SendPdu(const Port::Buffer& pdu);
    // Waits for the execute of a select-before-operate that still runs on its own thread (it
    // answers through SendPdu): the destructor calls it, and so must a subclass's destructor
    // before its own members go.
    void FinishExecute();

private:
    // One command of a write request and where it stands: a coil of an auto-select slave that
    // takes select before operate is selected first and executed once its select was confirmed.
    struct PendingTarget {
        enum Stage { Selecting, Executing, Done, Refused, Unanswered };
        const Database::OutputObjectBase* object = nullptr;  // whose outcome answers it
        DigitalOutput* coil = nullptr;                        // the coil, or
        AnalogOutput* registers = nullptr;                    // the analog output commanded
        uint32_t command = 0;                                 // the coil's state (1 off, 2 on)
        double value = 0.0;                                   // the analog output's value
        Stage stage = Executing;
    };
    // The write request that waits for the outcomes of its commands: answered once each has
    // one, with the echo when all were carried out, else with the exception of the failed ones.
    struct PendingCommand {
        uint32_t function = 0;
        uint32_t address = 0;
        uint16_t value = 0;  // the written value (5, 6) or the quantity (15, 16), echoed back
        std::vector<PendingTarget> targets;
        uint64_t generation = 0;  // counts write requests, so that late work can tell it is stale
    };

    void PlaceObjects(const XmlConfig::XMLNodeExt& objects);
    void ConnectOutputs();
    void DisconnectOutputs();

    void ReadCoils(uint32_t function, const DiObjectsType& table, uint32_t address, uint32_t quantity);
    void ReadHoldingRegisters(uint32_t function, uint32_t address, uint32_t quantity, const AiObjectsType& table);
    void WriteSingleCoil(uint32_t function, uint32_t address, uint32_t value);
    void WriteSingleRegister(uint32_t function, uint32_t address, uint32_t value);
    void WriteMultiCoil(uint32_t function, uint32_t address, uint32_t quantity, const Port::Buffer& pdu);
    void WriteMultiRegister(uint32_t function, uint32_t address, uint32_t quantity, const Port::Buffer& pdu);
    // The target of a write request for a coil (selected first where the slave selects it) or
    // for an analog output.
    PendingTarget CoilTarget(DigitalOutput& coil, bool on) const;
    static PendingTarget RegisterTarget(AnalogOutput& output, double value);
    // Makes the request the pending one (a newer request ends the wait of an older one), then
    // gives each target its command, in order: the select of a coil that is selected first,
    // else the execute.
    void GiveCommands(uint32_t function, uint32_t address, uint16_t value, std::vector<PendingTarget> targets);
    void GiveCoilCommand(DigitalOutput& target, uint32_t command, bool select);
    // An exception response, counted in "modbus_server_app_exceptions_total".
    void SendException(uint32_t function, uint32_t code);
    // A request the client got wrong: one WARN that names the client and the request and tells
    // the exception it is answered with; the same mistake again is counted (RepeatedLines).
    void RefuseRequest(const std::string& line, uint32_t function, uint32_t code);
    // An exception response to a command whose outcome was negative (not counted).
    void SendNegative(uint32_t function, uint32_t code);
    // The echo of a write: function, address, value or quantity.
    void SendAnswer(uint32_t function, uint32_t address, uint16_t value);
    // Gives a coil's execute after its positive select, on a thread of its own.
    void StartExecute(uint64_t generation, std::size_t target);
    void ExecuteAfterSelect(uint64_t generation, std::size_t target);

    DigitalOutput* FindDigitalOutput(uint32_t reg) const;
    AnalogOutput* FindAnalogOutput(uint32_t reg) const;

    std::unique_ptr<ApplicationDataUnit> framing_;
    std::unique_ptr<Gw::RepeatedLines> refusals_;
    std::unique_ptr<SlaveAccess> access_;
    DiObjectsType coils_;
    DiObjectsType discreteInputs_;
    AiObjectsType holdingRegisters_;
    AiObjectsType inputRegisters_;
    DiObjectsType rejected_;
    std::vector<DigitalOutput*> digitalOutputs_;
    std::vector<AnalogOutput*> analogOutputs_;
    std::vector<std::pair<Database::DataEventBufferInterface*, boost::signals2::connection>> connections_;

    uint8_t unit_ = 1;
    bool tcp_ = false;
    bool autoSelect_ = false;
    bool bufferedDi_ = false;
    bool bufferedAi_ = false;

    mutable std::mutex commandMutex_;  // guards pending_
    PendingCommand pending_;
    std::mutex executeMutex_;          // guards executeThread_
    std::thread executeThread_;
    std::mutex sendMutex_;             // one answer at a time on the line
    std::mutex receiveMutex_;          // one reader of the receive buffer: the cycle or AnswerReceived

    libcpp::Timer requestTimer_{10000};
    ProtocolStatus commStatus_;        // the status input this slave drives itself
    bool clientSilent_ = false;        // no request for the request timer's period: told once
};

// Registers the slave with the protocol factory for protocol type 15; the program calls it
// once at start, before the setup is built.
void RegisterModbusSlave();

}  // namespace Gateway::Protocol::Modbus
