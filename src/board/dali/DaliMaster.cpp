/*
 * Connects the DALI bus to the gateway's objects: a channel that runs its protocols in turn, and a
 * protocol that carries values and commands between the objects and the bus master. The
 * constructor settles the address byte and the master, Register then makes the objects, and
 * Process does the cyclic work. In each cycle input transactions become object values, while
 * outputs end their running command and take up the newest one. Bus traffic happens in the
 * master's worker, so the cycle only looks at transactions and never waits for a frame. An output
 * holds its command together with that command's transaction until the bus master reports the end.
 */
#include "board/dali/DaliMaster.h"

#include "board/CommandEntries.h"
#include "database/Database.h"
#include "database/EventTime.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/Convert.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace Gateway::Protocol::Dali {

namespace Db = Gateway::Database;
namespace pt = boost::posix_time;
using Value::Bitmask;
using Value::DigitalValueImpl;

// ---- channel ----

DaliChannel::DaliChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)
    : ProtocolChannel(gateway, setupChannel, node) {
    int number = 0;
    try {
        number = XmlConfig::Convert<int16_t>(node.GetChild("Port").GetChild("BusNr").GetText());
    } catch (const std::exception&) {
        // A missing or unreadable number means bus 0. A negative one turns into a large unsigned
        // value below, -1 into 65535, and is disabled like any other bus above 1.
        number = 0;
    }
    busNumber_ = static_cast<uint16_t>(number);
    LOG4CXX_INFO(GetLogger(), "DALI bus number:" << busNumber_);
    if (busNumber_ > 1) {
        LOG4CXX_WARN(GetLogger(), "Incorrect DALI bus number, will be disabled");
        busNumber_ = kDisabledBus;
    }
}

DaliChannel::~DaliChannel() {
    // Stopped while the channel is still whole, because the cycle calls ChannelMain of this class.
    StopCycle();
}

// Serves one protocol per call and starts the timer for the next. With three protocols the pauses
// are 10 ms after the first and second and 200 ms after the third, when the cursor is back at 0.
// An aborted timer or a channel without protocols ends the cycle, as nothing starts it again.
void DaliChannel::ChannelMain(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || GetProtocolCount() == 0) return;
    if (CProtocol* protocol = GetCurrentProtocol()) {
        uint32_t txLength = 0;
        try {
            protocol->ProcessData(nullptr, 0, nullptr, &txLength, 0);
        } catch (const std::exception& e) {
            // Caught here so that one failing protocol does not keep the timer from being started
            // for the others.
            LOG4CXX_ERROR(GetLogger(), "DALI cycle failed: " << e.what());
        }
    }
    NextProtocol();
    StartIn(GetCursor() == 0 ? pt::milliseconds(200) : pt::milliseconds(10));
}

// ---- protocol ----

bool DaliMaster::CheckAddress(AddressType type, unsigned number) {
    if (type == Short) return number < 64;
    if (type == Group) return number < 16;
    return true;
}

DaliMaster::DaliMaster(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node) {
    ProtocolIdString("Dali");
    const LoggerPtr& logger = GetLogger();
    const XmlConfig::XMLNodeExt address = GetProtocolXmlNode().GetChild("Address");
    const std::string type = address.GetAttribute("type");
    // A missing or unknown type counts as no address; the objects then need codes that carry their
    // own address byte.
    addressType_ = type == "short" ? Short : type == "group" ? Group : type == "broadcast" ? Broadcast : NoAddress;
    if (address.isEmpty()) {
        LOG4CXX_ERROR(logger, "Unable to get address");
    } else {
        // The whole number: a number that fits only when cut to 8 bits is out of range.
        const unsigned number = XmlConfig::ToUnsigned(address.GetText());
        switch (addressType_) {
        case NoAddress: LOG4CXX_INFO(logger, "Using no address"); break;
        case Short:
        case Group: {
            const char* what = addressType_ == Short ? "device" : "group";
            if (CheckAddress(addressType_, number)) {
                // The number sits above the S bit, which stays clear: device 5 gives 0x0A and
                // group 3 gives 0x86. FrameRequest sets the bit for commands and queries.
                addressByte_ = static_cast<uint8_t>(addressType_ == Short ? number * 2 : 0x80 + number * 2);
            } else {
                LOG4CXX_ERROR(logger, (addressType_ == Short ? "Device" : "Group") << " address out of range ("
                                                                                 << number << "), protocol disabled");
                // The protocol still gets its objects, but no queries, and its commands are
                // refused in Process.
                disabled_ = true;
            }
            LOG4CXX_INFO(logger, "Using " << what << " address " << number);
            break;
        }
        case Broadcast:
            addressByte_ = 0xFE;
            LOG4CXX_INFO(logger, "Using broadcast address");
            break;
        }
    }
    // The bus number comes from the channel, so any other channel type leaves the protocol without
    // a bus.
    if (const auto* dali = dynamic_cast<const DaliChannel*>(channel)) {
        busNumber_ = dali->GetBusNumber();
    } else {
        LOG4CXX_ERROR(logger, "Wrong channel type, protocol disabled");
        disabled_ = true;
    }
    // A disabled protocol reaches no bus: its queries would rotate for ever.
    busMaster_ = disabled_ ? std::make_shared<MSP430DaliMasterBase>() : GetDaliBusMaster(busNumber_);
}

DaliMaster::~DaliMaster() = default;

void DaliMaster::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
}

void DaliMaster::Register() {
    Db::Database& database = RegistrationDatabase();
    // The objects hold links into the gateway and the database, so a second container must not
    // take the place of the first.
    if (access_) throw std::runtime_error("protocol objects registered twice");
    access_ = std::make_unique<DaliAccess>(database.GetObjectLocator(), database.GetMainLatestValues(),
                                           database.GetOutputsLatestValues(), addressByte_, busMaster_);
    ProvideObjectAccess(database, *access_);
    GatewayIface* gateway = GetGateway();
    // The literals mean that ioaBufferInRam is off and aiCnToMemory is on; the last argument
    // leaves out the queries of a disabled protocol.
    access_->RegisterAccess(GetXmlNode(), GetSetupLogger(), GetDbLogger(), GetTimezone(),
                            gateway->GetGatewayObjects(), gateway->GetTaskIo(), false, true, !disabled_);
    SetAccess(access_.get());
    ConfigureStatusObject();
    setAsInitialized();
}

// The refresh request is read once, applied to all inputs and cleared only after the last, so that
// one request covers each of them. All values of a pass share one time.
void DaliMaster::ReadInputs() {
    const bool force = IsRefreshAllValuesRequested();
    const pt::ptime now = Value::UtcNow();
    for (DaliDigitalInput* input : access_->GetDigitalInputs()) {
        // An input without a DALI code was made without a query and has nothing to read.
        if (!input->transaction) continue;
        // A YES/NO query that no backward frame answers is answered NO (IEC 62386-102): a valid
        // off, as a healthy lamp answers its lamp-failure query.
        bool yes = false;
        if (!input->transaction->ReadYesNo(force, yes)) continue;
        input->NewValue(yes ? DigitalValueImpl::On : DigitalValueImpl::Off, 0u, now);
    }
    for (DaliAnalogInput* input : access_->GetAnalogInputs()) {
        uint8_t value = 0;
        if (input->transaction && input->transaction->ReadByte(force, value)) input->NewValue(value, 0u, now);
    }
    for (DaliCounter* input : access_->GetCounters()) {
        uint8_t value = 0;
        if (input->transaction && input->transaction->ReadByte(force, value))
            input->NewValue(static_cast<uint32_t>(value), 0u, now);
    }
    if (force) RefreshAllValuesDone();
}

namespace {

// The command the output executes, as its buffer entry.
Value::DataAcknowledgementPtr InProgress(const Db::OutputObjectBase& output) {
    // Null when no command is in progress or the entry is of another type; callers treat both as
    // none.
    return boost::dynamic_pointer_cast<Value::DataAcknowledgement>(output.GetCurrentCommand());
}

// Ends the command in progress once its frame went out (positively) or the bus master gave it
// up (negatively).
template <class OUTPUT>
void Complete(OUTPUT& output) {
    const Value::DataAcknowledgementPtr current = InProgress(output);
    if (!current || !output.transaction) return;
    if (output.transaction->TakeDone(true)) {
        // The second argument separates the end of a command (true) from its first answer (false).
        // A command that succeeds gets (true, false) in Execute and (true, true) here.
        current->RespondToControl(true, true);
        output.ClearCurrentCommand();
    } else if (output.transaction->IsFailed()) {
        output.Log(current.get(), "cmd", "lost");
        current->RespondToControl(false, true);
        output.ClearCurrentCommand();
    }
}

// Hands the execute to the bus (a null transaction: nothing to send, refused); a command still
// in progress is replaced and terminated negatively.
template <class OUTPUT>
void Execute(OUTPUT& output, const Value::DataAcknowledgementPtr& command, const std::function<DaliObjPtr()>& send) {
    // The new frame is requested before the old command is touched, so a refused command leaves
    // the one in progress running.
    const DaliObjPtr transaction = send();
    if (!transaction) {
        output.Log(command.get(), "cmd", "refused");
        command->RespondToControl(false, false);
        return;
    }
    // Only the answer to the old command ends here. Its transaction may still wait in the bus
    // master's queue, and its frame can go out before the new one.
    if (const Value::DataAcknowledgementPtr replaced = InProgress(output)) {
        output.Log(replaced.get(), "cmd", "replaced");
        replaced->RespondToControl(false, true);
    }
    output.Log(command.get(), "cmd", "sending");
    output.SetCurrentCommand(command);
    command->RespondToControl(true, false);
    // Replaced together with the current command, so that Complete judges the new command by its
    // own frame.
    output.transaction = transaction;
}

// Every entry of the buffer not yet acknowledged answered negatively.
void RefuseAll(Db::DataEventBufferInterface* buffer) {
    for (const auto& entry : TakeCommands(buffer)) {
        if (!entry->IsAcknowledged()) entry->RespondToControl(false, false);
    }
}

// Ends the command in progress when it can, takes the newest command of the cycle and answers
// a select (nothing is sent for it); the execute left to carry out, or null. A command older
// than the response time-out is refused: its sender has given up on it.
template <class OUTPUT>
Value::DataAcknowledgementPtr NextExecute(OUTPUT& output, const pt::time_duration& responseTimeout) {
    // Comes first, so that a command whose frame went out gets its positive end before a new one
    // can replace it.
    Complete(output);
    const Value::DataAcknowledgementPtr command = TakeNewestCommand(output, "cmd");
    if (!command) return nullptr;
    const pt::ptime received = command->GetTime();
    // A special time, such as not-a-date-time, gives no usable age, so such a command is not
    // checked for it.
    if (!received.is_special() && Value::UtcNow() - received > responseTimeout) {
        output.Log(command.get(), "cmd", "expired");
        command->RespondToControl(false, false);
        return nullptr;
    }
    // The select is confirmed without looking at its value; whether the value can be sent is
    // decided at the execute.
    if ((command->GetBits().Word() & Bitmask::Select_Command) != 0) {
        command->RespondToControl(true, false);
        return nullptr;
    }
    return command;
}

}  // namespace

void DaliMaster::RunDigitalOutput(DaliDigitalOutput& output) {
    const Value::DataAcknowledgementPtr command = NextExecute(output, CommandTimerPeriod());
    if (!command) return;
    const Db::Address& numbers = output.GetAddressNumbers();
    const uint32_t value = command->GetUnsigned();
    // With the numbers 5 and 0, On sends code 5 and Off sends code 0. Any other value yields a
    // null transaction, which Execute answers as refused. Capturing by reference works because
    // Execute calls the function before it returns.
    Execute(output, command, [&]() -> DaliObjPtr {
        if (value == DigitalValueImpl::On && numbers.Size() >= 1) return access_->SendCommand(numbers.At(0));
        // Off needs its own command number: with one number nothing would be sent.
        if (value == DigitalValueImpl::Off && numbers.Size() >= 2) return access_->SendCommand(numbers.At(1));
        return nullptr;
    });
}

void DaliMaster::RunAnalogOutput(DaliAnalogOutput& output) {
    const Value::DataAcknowledgementPtr command = NextExecute(output, CommandTimerPeriod());
    if (!command) return;
    const Db::Address& numbers = output.GetAddressNumbers();
    Execute(output, command, [&]() -> DaliObjPtr {
        const double value = command->GetDouble();
        // NaN would pass through the clamp, and its conversion to an integer is undefined, so
        // values that are not finite are refused first.
        if (numbers.Size() < 1 || !std::isfinite(value)) return nullptr;
        // Levels are 0 to 254 (255 is MASK, "no change").
        const double level = std::clamp(std::trunc(value), 0.0, 254.0);
        // The fraction is cut and the range enforced: 127.9 sends 127, 300 sends 254 and -3 sends
        // 0. For a scene code LevelRequest then uses only the lower four bits.
        return access_->SendLevel(static_cast<uint16_t>(numbers.At(0)), static_cast<uint8_t>(level));
    });
}

// Answers only what waits in the buffers; a command already in progress is left to Complete.
void DaliMaster::RefuseQueuedCommands() {
    for (DaliDigitalOutput* output : access_->GetDigitalOutputs()) RefuseAll(output->GetBuffer());
    for (DaliAnalogOutput* output : access_->GetAnalogOutputs()) RefuseAll(output->GetBuffer());
}

void DaliMaster::RefuseCommandsOfRefusedOutputs() {
    for (Db::DataEventBufferInterface* buffer : access_->RefusedOutputBuffers()) RefuseAll(buffer);
}

CProtocol::ProcessReturnValue DaliMaster::Process() {
    // Asks for the next run in 100 ms, before any of the early returns below.
    SetRequestedDelay(::protocol::UtcNow() + pt::milliseconds(100));
    if (!access_) return Success;
    // Done before the bus is looked at, because these commands have no object to answer them in
    // any state of the bus.
    RefuseCommandsOfRefusedOutputs();
    if (disabled_ || !busMaster_->IsAvailable()) {
        SetStatusDi(false);  // written when it changes
        // Answered at once, so that a command given while the bus is away is not carried out late
        // when it returns.
        RefuseQueuedCommands();
        return Success;
    }
    SetStatusDi(true);
    ReadInputs();
    for (DaliDigitalOutput* output : access_->GetDigitalOutputs()) RunDigitalOutput(*output);
    for (DaliAnalogOutput* output : access_->GetAnalogOutputs()) RunAnalogOutput(*output);
    return Success;
}

// The factory can make DALI protocols only after this call. The new object is handed over as a raw
// pointer, so its ownership passes to the factory's side.
void RegisterDali() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_DALI, [](const ProtocolFactory::Arguments& a) -> CProtocol* {
        return new DaliMaster(a.channel, a.setupProtocol, a.node);
    });
}

}  // namespace Gateway::Protocol::Dali
