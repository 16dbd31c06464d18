#pragma once
// One phone number watching and commanding the gateway by SMS, through the exchange files of
// an SMS daemon outside the system: one SMS per event of the protocol's input objects, a
// general-interrogation reply with the current values of all its inputs, control commands for
// its outputs, a reboot request and a daily SMS limit. The work is done on a task of its own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "protocol/CProtocol.h"
#include "runtime/RepeatedLog.h"

namespace Gateway {
class ErrTaskIo;
}

namespace Gateway::Protocol::Sms {

// A database object of the SMS protocol: the object with its name, the comment cut to 15 bytes.
template <class T>
class SmsObjectBase : public T {
public:
    SmsObjectBase(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
        : T(setup, links), name(this->GetComment().substr(0, 15)) {}
    // "Event: <name> = <state or value>" and, with a time stamp, " (<time>[ | <bits>])".
    void PrintEvent(std::ostream& os, const Value::EventInterface& event) const;

    std::string name;
};

using SmsDigitalInput = SmsObjectBase<Database::DigitalInputObject>;
using SmsDigitalOutput = SmsObjectBase<Database::DigitalOutputObject>;
using SmsAnalogInput = SmsObjectBase<Database::AnalogInputObject>;
using SmsAnalogOutput = SmsObjectBase<Database::AnalogOutputObject>;
using SmsCounter = SmsObjectBase<Database::CounterInputObject>;
using SmsAccess =
    Database::ProtocolAccess<SmsDigitalInput, SmsDigitalOutput, SmsAnalogInput, SmsAnalogOutput, SmsCounter>;

// A phone number as a path component may be "+" and digits only.
bool IsValidPhoneNumber(const std::string& number);

class Sms : public Channel2Protocol {
public:
    Sms(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~Sms() override;

    // Reads the setup, prepares the exchange files and the counter, starts the task; a failure
    // is logged and leaves the protocol uninitialised.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    void Register() override;
    // The channel's cycle: asks to be called again in an hour.
    ProcessReturnValue Process() override;
    // One task run.
    void Process(const boost::system::error_code& ec);

    // The daily counter; its methods may be called from any thread.
    void InitSmsCounter();
    void CheckSmsCounterFileDate();
    uint32_t GetSmsCount();
    void IncrementSmsCounter();
    void ClearSmsCounter();

    const std::string& GetNumber() const { return number_; }
    uint32_t GetSmsPerDay() const { return smsPerDay_; }
    const std::filesystem::path& TempDirectory() const { return tempDir_; }
    const std::filesystem::path& LocalDirectory() const { return localDir_; }
    Gateway::ErrTaskIo* GetTask() const { return task_; }

private:
    struct Pending {
        boost::shared_ptr<Value::DataAcknowledgement> entry;
        Database::DbObject* object = nullptr;
        std::string text;
    };

    // The local date-time now, from the protocol clock.
    static boost::posix_time::ptime LocalNow();
    // Starts a new count when the local date has changed; the counter's mutex is held.
    void CheckDateLocked();
    void WriteCounterFile() const;
    void WriteOutput(const std::string& text) const;
    std::string ReadOutput() const;
    static void Touch(const std::filesystem::path& path);
    static void Remove(const std::filesystem::path& path);
    static bool Exists(const std::filesystem::path& path);

    void WriteGiReply();
    // Handles one incoming message when the daemon has one; returns whether it did.
    void GetIncomingSms();
    // Dispatches the command; returns whether a reply was written to the output file.
    bool HandleCommand(const std::string& command);
    void GeneralInterrogation();
    void Control();
    void Reboot();
    // Confirms the event in flight, then queues the next one.
    void SendEvents();
    void ConfirmPending();
    void ClearBuffers();
    // A buffer that overflows while the daemon is slow loses its oldest events: the first loss
    // is a warning, the next ones are counted until every buffer is empty again.
    void CheckDrops();
    template <class List>
    bool ChooseFrom(List& list, std::size_t& cursor);
    template <class List>
    void AppendGiLines(List& list, std::size_t& cursor, std::string& reply);

    std::string number_;
    std::vector<SmsDigitalInput*> di_;
    std::vector<SmsDigitalOutput*> do_;
    std::vector<SmsAnalogInput*> ai_;
    std::vector<SmsAnalogOutput*> ao_;
    std::vector<SmsCounter*> cn_;
    std::size_t diSend_ = 0, diGi_ = 0, aiSend_ = 0, aiGi_ = 0, cnSend_ = 0, cnGi_ = 0;
    Gateway::ErrTaskIo* task_ = nullptr;
    // The task and its callers share the counter: one of them sees the date change and resets it.
    mutable std::mutex counterMutex_;
    boost::posix_time::ptime counterDay_;  // start of the counting day, local
    std::filesystem::path localDir_, tempDir_, outputFile_, receivedFile_, counterFile_, ctrlFile_, rebootStamp_,
        receivedStamp_, sentStamp_, queueStamp_;
    Pending pending_;
    uint32_t count_ = 0;
    uint32_t smsPerDay_ = 50;
    bool allowReboot_ = false;
    bool allowCommands_ = false;
    bool giPending_ = false;
    std::atomic<bool> configured_{false};
    boost::posix_time::ptime giDeadline_;
    std::unique_ptr<SmsAccess> access_;
    // Each buffer's overflow count as last seen, and the events lost since the first warning.
    std::vector<std::pair<Database::DataEventBufferInterface*, uint32_t>> overflowSeen_;
    Gw::RepeatedLog drops_;
    uint64_t dropped_ = 0;
    std::vector<boost::signals2::scoped_connection> connections_;
};

}  // namespace Gateway::Protocol::Sms
