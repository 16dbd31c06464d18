// The Modbus slave protocol object: construction from the setup, the register map, the
// cycle with its receive loop and the communication status.
#include "modbus/ModbusSlave.h"

#include "database/Database.h"
#include "modbus/ModbusExceptions.h"
#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/RepeatedLog.h"
#include "runtime/Settings.h"
#include "setup/SetupIface.h"
#include "xmlconfig/Convert.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>

namespace Gateway::Protocol::Modbus {

namespace {

// Builds one Modbus server from its setup, sorts its objects into register tables and drives it
// through the channel's cycle. The constructor picks TCP or RTU framing, Register fills the tables
// and connects to the output buffers, and Process then runs the receive loop and derives the
// client's status from the request timer. Complete TCP reads can also be answered by
// AnswerReceived on another thread, so receiveMutex_ admits one reader of the receive buffer at a
// time. The tables hold plain pointers to objects taken from access_, so access_ must outlive
// their use.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Has comes before GetBool, so a key absent from the settings counts as false.
bool SettingFlag(const char* key) {
    auto& settings = System::Settings::Instance();
    return settings.Has(key) && settings.GetBool(key);
}

}  // namespace

// The framing is chosen once, from the port that is active at this moment. Without a channel, or
// with a port that is not a TcpIpPort, the slave speaks RTU. The register tables stay empty until
// Register.
ModbusSlave::ModbusSlave(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node), refusals_(std::make_unique<Gw::RepeatedLines>()) {
    const XmlConfig::XMLNodeExt protocol = GetProtocolXmlNode();
    const unsigned address = XmlConfig::ToUnsigned(protocol.GetChild("Address").GetText());
    unit_ = address == 0 ? 1 : static_cast<uint8_t>(address);

    ChannelIface::PortSharedPtr port = channel != nullptr ? channel->GetActivePort() : nullptr;
    tcp_ = dynamic_cast<Port::Network::TcpIpPort*>(port.get()) != nullptr;
    if (tcp_) {
        framing_ = std::make_unique<TcpSlave>(*this, unit_);
        LOG4CXX_INFO(GetLogger(), "Using MODBUS TCP");
    } else {
        framing_ = std::make_unique<RtuSlave>(*this, unit_);
        LOG4CXX_INFO(GetLogger(), "Using MODBUS RTU");
    }

    const bool byName = channel != nullptr && channel->GetName().find("(auto-select)") != std::string::npos;
    // Either source is enough: a channel name with the marker turns auto-select on even where the
    // AutoSelect element says no. CoilTarget uses the flag to decide whether a coil is selected
    // before its execute.
    autoSelect_ = byName || XmlConfig::IsTrue(protocol.GetChild("AutoSelect").GetText());
    if (autoSelect_) {
        LOG4CXX_INFO(GetLogger(), "auto-select enabled");
    }

    bufferedDi_ = SettingFlag("protocol.modbus.server.buffer.di");
    bufferedAi_ = SettingFlag("protocol.modbus.server.buffer.ai");
    LOG4CXX_INFO(GetLogger(), "Buffer DI: " << (bufferedDi_ ? 1 : 0));
    LOG4CXX_INFO(GetLogger(), "Buffer AI: " << (bufferedAi_ ? 1 : 0));
}

// The order matters. Disconnecting first stops new outcomes and with them new calls of
// StartExecute; then the last execute thread is joined, since it still uses the output objects and
// may answer through framing_. After that framing_ and access_ can go.
ModbusSlave::~ModbusSlave() {
    DisconnectOutputs();
    FinishExecute();
    framing_.reset();
    access_.reset();
}

// The thread is moved out under executeMutex_ but joined without it: the running execute can lead
// to another StartExecute, which needs the same mutex, and both would wait forever. Joining the
// last thread is enough, because each one joins its predecessor before its own work.
void ModbusSlave::FinishExecute() {
    std::thread last;
    {
        std::lock_guard<std::mutex> lock(executeMutex_);
        last = std::move(executeThread_);
    }
    if (last.joinable()) {
        last.join();
    }
}

// Until the restarted timer runs out, Process reports the client as connected, even if no request
// has come yet.
void ModbusSlave::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    Channel2Protocol::Configure(protocolNode);
    requestTimer_.Restart();
    SetRequestedDelay(protocol::UtcNow() + boost::posix_time::seconds(3));
}

void ModbusSlave::Register() {
    GatewayIface* gateway = GetGateway();
    if (gateway == nullptr || gateway->GetDatabase() == nullptr) {
        throw std::runtime_error("no gateway database");
    }
    // A second call would replace access_ and leave the tables with pointers into the old one, so
    // it is refused.
    if (access_) {
        throw std::runtime_error("protocol objects registered twice");
    }
    if (!GetTimezone()) {
        ConfigureTimezone(GetProtocolXmlNode());
    }
    Database::Database* database = gateway->GetDatabase();
    access_ = std::make_unique<SlaveAccess>(database->GetObjectLocator(), database->GetMainLatestValues(),
                                            database->GetOutputsLatestValues());
    access_->SetName(GetDisplayPath());
    database->ProvideAccess(GetXmlNode(), GetDbLogger(), GetTimezone(), gateway->GetTaskIo(), access_.get());
    bool ioaBufferInRam = false;
    bool aiCnToMemory = true;
    BufferPlacement(ioaBufferInRam, aiCnToMemory);
    access_->RegisterAccess(GetXmlNode(), GetSetupLogger(), GetDbLogger(), GetTimezone(), gateway->GetGatewayObjects(),
                            gateway->GetTaskIo(), ioaBufferInRam, aiCnToMemory);
    SetAccess(access_.get());

    // PlaceObjects takes its objects from access_, and ConnectOutputs goes through the output
    // tables that PlaceObjects fills, so these steps cannot change places.
    PlaceObjects(GetXmlNode().GetChild("Objects"));
    ConnectOutputs();

    // Only this protocol drives its status input: take the binding out of the base.
    ConfigureStatusObject();
    // Object and inversion are handed to commStatus_ first, because the empty reference bound to
    // the base's status afterwards would leave nothing to read.
    commStatus_.Bind(GetStatus().GetObject());
    commStatus_.SetInversion(GetStatus().GetInversion());
    GetStatus().Bind(StatusObjectRef{});

    setAsInitialized();
}

// Pairs each Object element with its object by counting: each kind has its own counter, so element
// order and list order have to agree. With elements DI, AI, DI the second DI element takes dis[1].
// A counter moves on even when its object is then rejected or not served, otherwise later objects
// of that kind would be taken for the wrong element.
void ModbusSlave::PlaceObjects(const XmlConfig::XMLNodeExt& objects) {
    const auto& dis = access_->GetDigitalInputs();
    const auto& ais = access_->GetAnalogInputs();
    const auto& dos = access_->GetDigitalOutputs();
    const auto& aos = access_->GetAnalogOutputs();
    std::size_t di = 0, ai = 0, dout = 0, aout = 0;
    int index = 0;
    int position = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
         element = objects.GetChild("Object", &index), ++position) {
        const Object::ObjectTypes type = Object::TypeFromString(Text(element.GetAttribute("type")));
        LOG4CXX_TRACE(GetSetupLogger(), position << ": " << static_cast<int>(type));
        switch (type) {
        case Object::DI: {
            // This break leaves the switch, not the loop: an element without a matching object is
            // passed over and the next one is still handled.
            if (di >= dis.size()) break;
            DigitalInput* object = dis[di++];
            const SlaveAddress at = ParseSlaveAddress(object->GetAddressNumber());
            if (at.function == 1) {
                coils_.push_back(object);
                LOG4CXX_DEBUG(GetLogger(), "Added " << at.reg << " \"" << object->GetComment() << "\" to Coils fn code 1");
            } else if (at.function == 2) {
                discreteInputs_.push_back(object);
                LOG4CXX_DEBUG(GetLogger(),
                              "Added " << at.reg << " \"" << object->GetComment() << "\" to Inputs fn code 2");
            } else {
                rejected_.push_back(object);
                LOG4CXX_ERROR(GetLogger(), "Address " << object->GetAddressNumber() << " \"" << object->GetComment()
                                                      << "\" invalid for Modbus Server DI");
            }
            break;
        }
        // The slot has to be counted, or the next DI element would take this object.
        case Object::TX_ST:
            ++di;  // kept with the digital inputs by the access, never served
            break;
        case Object::AI: {
            if (ai >= ais.size()) break;
            Analog* object = ais[ai++];
            const SlaveAddress at = ParseSlaveAddress(object->GetAddressNumber());
            if (at.function == 4) {
                inputRegisters_.push_back(object);
                LOG4CXX_DEBUG(GetLogger(),
                              "Added " << at.reg << " \"" << object->GetComment() << "\" to Input Registers fn code 4");
            } else if (at.function == 3) {
                holdingRegisters_.push_back(object);
                LOG4CXX_DEBUG(GetLogger(), "Added " << at.reg << " \"" << object->GetComment()
                                                    << "\" to Holding Registers fn code 3");
            } else {
                // An address with another function is not rejected, as it is for digital inputs,
                // but served as a holding register.
                holdingRegisters_.push_back(object);
                LOG4CXX_DEBUG(GetLogger(), "Address " << object->GetAddressNumber() << " \"" << object->GetComment()
                                                      << "\" to Holding Registers* fn code 3");
            }
            break;
        }
        case Object::DO: {
            if (dout >= dos.size()) break;
            DigitalOutput* object = dos[dout++];
            // The buffer brings the outcome that answers a write; without it a client's write
            // would get no answer. ConnectOutputs also relies on this check, as it uses the
            // pointer without one of its own.
            if (object->GetBuffer() == nullptr) {
                LOG4CXX_ERROR(GetLogger(), "DO \"" << object->GetComment() << "\" register " << object->GetRegister()
                                                   << " has no Buffer for its command answers: not served");
                break;
            }
            LOG4CXX_TRACE(GetLogger(), digitalOutputs_.size() << "Added DO register: " << *object << " : "
                                                              << object->GetRegister());
            digitalOutputs_.push_back(object);
            break;
        }
        case Object::AO: {
            if (aout >= aos.size()) break;
            AnalogOutput* object = aos[aout++];
            if (object->GetBuffer() == nullptr) {
                LOG4CXX_ERROR(GetLogger(), "AO \"" << object->GetComment() << "\" register " << object->GetRegister()
                                                   << " has no Buffer for its command answers: not served");
                break;
            }
            LOG4CXX_DEBUG(GetLogger(),
                          "Added AO register: " << object->GetRegister() << " for \"" << object->GetComment() << "\"");
            analogOutputs_.push_back(object);
            break;
        }
        default: break;
        }
    }
}

// Each served output gets one slot on its buffer's signal, bound to the object so that
// NotifyCommandResponse can find the waiting target by pointer. The connection is kept with its
// buffer because DisconnectOutputs needs that buffer's mutex again.
void ModbusSlave::ConnectOutputs() {
    auto connect = [this](Database::OutputObjectBase* object) {
        Database::DataEventBufferInterface* buffer = object->GetBuffer();
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        connections_.emplace_back(
            buffer, buffer->mEventSignal.connect([this, object](const Value::EventInterface* event, Database::Event_type type) {
                NotifyCommandResponse(object, event, type);
            }));
    };
    for (DigitalOutput* object : digitalOutputs_) connect(object);
    for (AnalogOutput* object : analogOutputs_) connect(object);
}

// Since an emit holds the same mutex, taking it also waits for a notification in progress: after
// the loop no slot of this slave is running or can start.
void ModbusSlave::DisconnectOutputs() {
    // The buffers emit under their own lock, and their signals have no lock of their own.
    for (auto& entry : connections_) {
        std::lock_guard<std::mutex> lock(entry.first->GetMutex());
        entry.second.disconnect();
    }
    connections_.clear();
}

Port::Port* ModbusSlave::GetFramingPort() {
    ChannelIface* channel = GetChannel();
    return channel != nullptr ? channel->GetActivePort().get() : nullptr;
}

Port::Buffer* ModbusSlave::GetFramingReceiveBuffer() {
    Port::IoBuffer* buffers = GetPortBuffer();
    return buffers != nullptr ? buffers->GetIn() : nullptr;
}

// Run comes first, so a request handled in this cycle has already restarted the timer when it is
// checked. The status input is written only when it changes, and clientSilent_ limits the log to
// one line per change.
CProtocol::ProcessReturnValue ModbusSlave::Process() {
    Run(boost::system::error_code());
    ProcessReturnValue result;
    if (requestTimer_.IsExpired()) {
        if (commStatus_.IsConnected()) {
            commStatus_.WriteStatusDi(false);
        }
        // A silent client is ordinary (none may be connected yet): told once, at INFO.
        if (!clientSilent_) {
            clientSilent_ = true;
            LOG4CXX_INFO(GetLogger(), "No request from a client for " << requestTimer_.GetPeriodMs() / 1000
                                                                      << " s: the client is shown disconnected");
        }
        result = Failure;
    } else {
        if (!commStatus_.IsConnected()) {
            commStatus_.WriteStatusDi(true);
        }
        if (clientSilent_) {
            clientSilent_ = false;
            LOG4CXX_INFO(GetLogger(), "Requests from a client again: the client is shown connected");
        }
        result = Success;
    }
    SetRequestedDelay(protocol::UtcNow() + boost::posix_time::seconds(3));
    return result;
}

void ModbusSlave::SetTcpCastEnableProtocolStatus() {
    Channel2Protocol::SetTcpCastEnableProtocolStatus();
    requestTimer_.Restart();
}

// WaitResponse returns false after it handled a request, which ends the cycle's work, and true
// when it found no complete one. Holding receiveMutex_ for the whole loop makes AnswerReceived
// stand back meanwhile.
void ModbusSlave::Run(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    std::lock_guard<std::mutex> reading(receiveMutex_);
    // Each failed framing pass drops at least one byte, so the loop ends with the buffer.
    for (;;) {
        Port::Buffer* in = GetFramingReceiveBuffer();
        const uint32_t before = in != nullptr ? in->Size() : 0;
        try {
            if (!framing_->WaitResponse()) {
                return;  // one request per cycle
            }
            // Nothing complete: go on only while the framing is throwing bytes away.
            if (in == nullptr || in->Size() >= before) {
                return;
            }
        } catch (const Exception::PacketIncomplete&) {
            // The bytes stay in the buffer, so a later pass can complete the frame.
            return;
        } catch (const Exception::InvalidUnitIdentifier&) {
        } catch (const Exception::InvalidProtocolIdentifier&) {
        } catch (const Exception::TooMuchData&) {
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
            return;
        }
        if (in == nullptr) {
            return;
        }
        // After one of the three framing exceptions ignored above, one byte is dropped and the
        // framing tries again from the next, so it can find a frame start behind stray bytes.
        std::lock_guard<Port::BufferMutex> lock(in->GetMutex());
        if (in->IsEmpty()) {
            return;
        }
        in->Pop();
    }
}

bool ModbusSlave::AnswerReceived() {
    if (!tcp_) {
        return false;
    }
    // Never waits for the cycle: while it reads the buffer, it takes these bytes too.
    std::unique_lock<std::mutex> reading(receiveMutex_, std::try_to_lock);
    if (!reading.owns_lock()) {
        return false;
    }
    Port::Buffer* in = GetFramingReceiveBuffer();
    if (in == nullptr) {
        return false;
    }
    for (;;) {
        {
            // The buffer's lock covers just this look at the front; receiveMutex_ keeps the cycle
            // from taking the bytes before WaitResponse does. Counted from 0 the function code is
            // byte 7, so at least 8 bytes must be there. A write, function 5 for instance, is left
            // untouched.
            std::lock_guard<Port::BufferMutex> lock(in->GetMutex());
            if (in->IsEmpty()) {
                return true;
            }
            // The function code follows the seven bytes of the MBAP header.
            if (in->Size() <= 7 || in->at(7) < 1 || in->at(7) > 4) {
                return false;
            }
        }
        try {
            // False means a request was handled, so the loop looks at what follows: several reads
            // that arrived together are answered in one call.
            if (framing_->WaitResponse()) {
                return false;
            }
        } catch (const std::exception&) {
            return false;  // the cycle handles and logs it as ever
        }
    }
}

// NotifyCommandResponse clears the targets when it settles a request, so a settled write reports
// nothing pending.
bool ModbusSlave::IsExecutePending() const {
    std::lock_guard<std::mutex> lock(commandMutex_);
    for (const PendingTarget& target : pending_.targets)
        if (target.stage == PendingTarget::Executing) return true;
    return false;
}

bool ModbusSlave::IsSelectPending() const {
    std::lock_guard<std::mutex> lock(commandMutex_);
    for (const PendingTarget& target : pending_.targets)
        if (target.stage == PendingTarget::Selecting) return true;
    return false;
}

// Answers come from several threads: the cycle's, the caller's of AnswerReceived and those on
// which command outcomes arrive.
void ModbusSlave::SendPdu(const Port::Buffer& pdu) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    framing_->Send(pdu);
}

void RegisterModbusSlave() {
    // The creator captures nothing; channel, setup and node come with each call, so one
    // registration serves several slaves.
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_MODBUS_SLAVE,
                              [](const ProtocolFactory::Arguments& arguments) -> CProtocol* {
                                  return new ModbusSlave(arguments.channel, arguments.setupProtocol, arguments.node);
                              });
}

}  // namespace Gateway::Protocol::Modbus
