/*
 * Drives the protocols of one channel in short runs. ChannelMain gives the current protocol the
 * bytes of the active port, writes its answer back and lets ProcessProtocolEvents drain the
 * records the protocol has queued. DispatchRecord turns these into value updates, command
 * handling, clock settings or disconnects, and answers polls by putting records back into the
 * protocol. A run normally ends by scheduling the next one with StartIn, at once when a poll
 * delivered input events and the protocol had nothing else to do. Buffered events can trigger a
 * run too, through PushWake.
 */
#include "protocol/CChannel.h"

#include <mutex>

#include <boost/asio/error.hpp>

#include "database/Bitmask.h"
#include "database/DataEventBufferInterface.h"
#include "database/EventInterface.h"
#include "database/ProtocolAccess.h"
#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "protocol/Events.h"
#include "protocol/GatewayIface.h"
#include "setup/SetupIface.h"

using boost::posix_time::time_duration;
using Gateway::Value::Bitmask;

namespace {

// The dynamic_cast gives null both for an empty pointer and for another kind of port, so callers
// that ask here first leave such ports alone.
bool IsConnectedTcpIpPort(const ChannelIface::PortSharedPtr& port) {
    auto* tcp = dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port.get());
    return tcp != nullptr && tcp->IsConnected();
}

// Bit 0 is the least significant: b = 0x10 with n = 4 gives true.
bool Bit(uint8_t b, int n) { return ((b >> n) & 1) != 0; }

// Works for record types that carry their own Code; the image is a local, so it lives just until
// PutEvent returns.
template <class Record>
void Put(CProtocol* protocol, const Record& record) {
    const protocol::Bytes image = record.Encode();
    protocol->PutEvent(static_cast<int32_t>(Record::Code), image.data(), static_cast<uint32_t>(image.size()));
}

}  // namespace

// Wakes the channel when a buffer of its controlled stations' inputs takes an event: once, until
// the channel's next run has begun.
class CChannel::PushWake : public Gateway::Database::DataEventBufferInterface::PushWake {
public:
    explicit PushWake(Callback trigger) : trigger_(std::move(trigger)) {}
    void Pushed() override {
        // exchange returns the former value, so of many pushes between two runs just the first one
        // triggers. An empty callback is skipped.
        if (!pending_.exchange(true, std::memory_order_acq_rel) && trigger_) trigger_();
    }
    // Called before the run reads events: one pushed during the run then finds false and triggers
    // again. Clearing at the end of the run could swallow that wake.
    void RunBegins() { pending_.store(false, std::memory_order_release); }

private:
    // Atomic, so that of two pushes at the same moment a single one sees false.
    std::atomic<bool> pending_{false};
    Callback trigger_;
};

CChannel::CChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)
    : ProtocolChannel(gateway, setupChannel, node) {}

// The cycle is stopped here because the base destructor runs when the members ChannelMain works on
// are already destroyed.
CChannel::~CChannel() { StopCycle(); }

// The wake is attached after the base class has done its part. An object that has no buffer at
// this moment is passed over.
void CChannel::CoreConfigured() {
    ProtocolChannel::CoreConfigured();
    WakeOnBufferedEvents();
}

void CChannel::WakeOnBufferedEvents() {
    // One PushWake serves all buffers and is kept for later calls, so events in several buffers
    // lead to one trigger, not one for each.
    if (!pushWake_) pushWake_ = std::make_shared<PushWake>(MakeTrigger());
    std::size_t buffers = 0;
    // Inputs only where the protocol serves them (a controlled station, or the served side of a
    // balanced station): a controlling station's inputs are what it read itself.
    auto wake = [this, &buffers](CProtocol& protocol, const auto& objects, bool servedOnly) {
        for (auto* object : objects) {
            // The protocol may have objects on both sides, so the side is checked for each object,
            // not just once for the protocol.
            if (servedOnly && protocol.IsMasterSideObject(object)) continue;
            if (Gateway::Database::DataEventBufferInterface* buffer = object->GetBuffer()) {
                buffer->mChangeSignal.SetWake(pushWake_);
                ++buffers;
            }
        }
    };
    for (CProtocol* protocol : GetProtocols()) {
        if (protocol == nullptr || protocol->GetProtocolAccess() == nullptr) continue;
        const auto* access = protocol->GetProtocolAccess();
        // Outputs: the answers a controlled station confirms to its centre, the commands a
        // controlling station sends to its outstation.
        wake(*protocol, access->GetDigitalOutputs(), false);
        wake(*protocol, access->GetAnalogOutputs(), false);
        // Without objects on the served side there is no input to hook, and the three input lists
        // need not be searched.
        if (!protocol->HasObjectsOnSide(false)) continue;
        wake(*protocol, access->GetDigitalInputs(), true);
        wake(*protocol, access->GetAnalogInputs(), true);
        wake(*protocol, access->GetCounters(), true);
    }
    if (buffers != 0) LOG4CXX_DEBUG(GetLogger(), "Woken by the events of " << buffers << " buffers");
}

// One run of the channel. An aborted wait or a channel without protocols returns without StartIn,
// which ends the cycle; the other ways out schedule the next run.
void CChannel::ChannelMain(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || GetProtocolCount() == 0) return;
    if (pushWake_) pushWake_->RunBegins();
    // Set again by the input event senders while this run's records are processed; read below to
    // choose the delay.
    eventsDelivered_ = false;

    // The connection each port holds as the run begins: a disconnect of the run ends that one.
    connectionAtRunStart_.resize(GetPortCount());
    for (std::size_t i = 0; i < GetPortCount(); ++i) {
        try {
            connectionAtRunStart_[i] = GetPort(i)->GetConnectionSerial();
        } catch (const std::exception&) {
            // Without a readable serial 0 is recorded, which ClosePortConnection compares with the
            // port's serial like any other value.
            connectionAtRunStart_[i] = 0;
        }
    }

    uint8_t rx[kDataSize];
    uint8_t tx[kDataSize];

    PortSharedPtr port;
    bool connected = false;
    if (GetPortCount() != 0) {
        try {
            // If GetActivePort throws, port stays null and the protocol still runs, with no bytes
            // and as not connected. If IsConnected throws, port is set but connected stays false.
            port = GetActivePort();
            connected = port->IsConnected();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), "Get port: " << e.what());
            connected = false;
        }
    }

    time_duration delay = kDefaultStep;
    std::size_t skipped = 0;
    // Taken before the loop, as the index is moved on at the end of the run; the protocol must be
    // told the port its bytes came from.
    const uint32_t portIndex = static_cast<uint32_t>(GetCurrentPortIndex());

    // A pass is repeated just for a protocol that waits or has an unknown state; the other states
    // leave the loop or return.
    for (;;) {
        CProtocol* protocol = GetCurrentProtocol();
        // Limited to a channel with one protocol: with several, the bytes may be meant for another
        // one, and discarding them would lose them. It stands before UpdateProtocolStatus so that
        // a wait ended here already counts in this pass.
        if (port && GetProtocolCount() == 1) TakeWhatCameWhileWaiting(*protocol, *port);
        const uint8_t state = protocol->UpdateProtocolStatus(connected);
        if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
            uint32_t txLength = 0;
            int result;
            if (port) {
                // A port without buffers (a virtual port) brings no bytes. The bytes and what
                // the protocol answers belong to the connection they were read from.
                uint64_t serial = 0;
                const uint32_t n = port->TakeReceived(rx, kDataSize, serial);
                // The protocol learns the connection before it processes the bytes, so it can tell
                // a new connection from the former one.
                protocol->NotePortConnection(portIndex, serial);
                result = protocol->ProcessPortData(rx, n, tx, &txLength, kDataSize, portIndex, port->IsConnected());
                if (txLength != 0) {
                    // A length above kDataSize is cut, so the write never reads past the end of
                    // tx.
                    const uint32_t length = txLength < kDataSize ? txLength : kDataSize;
                    if (!port->IsConnected() || !port->WriteToConnection(serial, tx, length))
                        LOG4CXX_DEBUG(GetLogger(), "Answer of " << length
                                                                << " bytes dropped: its connection is closed");
                }
            } else {
                result = protocol->ProcessPortData(rx, 0, tx, &txLength, kDataSize, portIndex, false);
            }
            // Must come before the result is evaluated: the polls answered here set
            // eventsDelivered_, which the delay below depends on.
            ProcessProtocolEvents(protocol);
            if (result == CProtocol::Nothing) {
                // The requested delay is a moment in UTC, not a span. A request for 12:00:05 taken
                // at 12:00:03 gives a delay of 2 s.
                delay = protocol->HasRequestedDelay() ? protocol->TakeRequestedDelay() - protocol::UtcNow()
                                                      : IdleStep(connected);
                // Events the protocol asked for are there: it sends them in its next run, at once.
                if (eventsDelivered_) delay = time_duration(0, 0, 0);
            } else if (result == CProtocol::Success) {
                // A true result, given when the status is set back to Ok, leads to a refresh of
                // all values.
                if (protocol->SetClearTimeoutAndOkProtocolStatus()) protocol->RefreshAllValues();
                // Returns without moving the port index on, so the next run stays with the port
                // that has just worked.
                StartIn(NextDelay(time_duration(0, 0, 0), protocol));
                return;
            } else if (result == CProtocol::Failure) {
                // With one port the protocol's status records the failure, and the connection is
                // closed if no other protocol uses the channel and SetTryWaitProtocolStatus
                // returned false. With several ports the status is left alone and the default step
                // kept: the index moves on below, so the next run tries another port.
                if (GetPortCount() == 1) {
                    // The connection that failed, not one that came since.
                    if (!protocol->SetTryWaitProtocolStatus() && GetProtocolCount() == 1) ClosePortConnection(0);
                    delay = NextDelay(time_duration(0, 0, 0), protocol);
                }
            }
            break;
        }
        // The protocol is told of the disconnect before NextProtocol moves on. The port is closed
        // just when the channel has a single protocol, since others would still need the
        // connection.
        if (state == ProtocolStatus::Removed) {
            protocol->OnPortDisconnected();
            NextProtocol();
            if (GetProtocolCount() == 1 && port) {
                try {
                    if (IsConnectedTcpIpPort(port)) port->Close("Removed from polling");
                } catch (const std::exception&) {
                }
            }
            break;
        }
        if (state == ProtocolStatus::Timeout) {
            delay = NextDelay(time_duration(0, 0, 0), protocol);
            break;
        }
        // The port is closed first, whatever its kind, and the protocol is then called without
        // input. What it writes to tx is not sent. All three results ask for 1 s as the base of
        // the next delay, so a disabled protocol does not keep the channel busy.
        if (state == ProtocolStatus::Disabled) {
            uint32_t txLength = 0;
            if (port) port->Close("Protocol disabled");
            const int result = protocol->ProcessPortData(rx, 0, tx, &txLength, kDataSize, portIndex,
                                                         port ? port->IsConnected() : false);
            if (result == CProtocol::Success) {
                StartIn(NextDelay(boost::posix_time::seconds(1), protocol));
                return;
            }
            if (result == CProtocol::Nothing || result == CProtocol::Failure)
                delay = NextDelay(boost::posix_time::seconds(1), protocol);
            break;
        }
        // Waiting, or a state this channel does not know: the next protocol in the same run.
        ++skipped;
        NextProtocol();
        // Ends the loop once each protocol has had its turn: with three protocols, all waiting,
        // the third skip breaks here.
        if (skipped >= GetProtocolCount()) break;
    }

    // The ports take turns: with two ports, index 0 becomes 1, and 1 becomes (1 + 1) % 2 = 0. The
    // check keeps the modulo from dividing by zero.
    if (GetPortCount() != 0) SetCurrentPortIndex((GetCurrentPortIndex() + 1) % GetPortCount());
    // True when no protocol had anything to do. With two protocols, one skipped and one served,
    // skipped is 1 and the delay chosen above stands.
    if (skipped == GetProtocolCount()) delay = boost::posix_time::seconds(1);
    StartIn(delay);
}

// Deals with input that arrives while the protocol pauses its polling. Depending on the protocol,
// the bytes either end the pause or are thrown away.
void CChannel::TakeWhatCameWhileWaiting(CProtocol& protocol, Gateway::Port::Port& port) {
    if (protocol.GetStatus().GetState() != ProtocolStatus::Waiting) return;
    Gateway::Port::IoBuffer* buffers = port.GetIoBuffer();
    if (buffers == nullptr || !buffers->HasInput()) return;
    // The bytes stay in the buffer, whether or not EndWait changed anything. Once the wait is
    // over, ChannelMain reads and processes them in the same pass.
    if (protocol.PeerSendsUnasked()) {
        if (protocol.GetStatus().EndWait())
            LOG4CXX_INFO(protocol.GetLogger(), "The peer sends again: polling resumes at once");
        return;
    }
    // A protocol that expects answers just to its own polls must not find old bytes when it
    // resumes: it could take them for the answer to its next poll.
    uint8_t discarded[kDataSize];
    uint64_t serial = 0;
    std::size_t count = 0;
    // Reads until a call brings nothing, since more than kDataSize bytes may be waiting.
    for (uint32_t n = 0; (n = port.TakeReceived(discarded, kDataSize, serial)) != 0;) count += n;
    LOG4CXX_DEBUG(protocol.GetLogger(), count << " bytes received while polling waits: discarded, not answered");
}

// Takes records from the protocol until it returns code 0, so one call can serve several polls and
// commands.
void CChannel::ProcessProtocolEvents(CProtocol* protocol) {
    uint8_t record[kEventSize];
    for (;;) {
        uint32_t length = 0;
        const int32_t code = protocol->GetEvent(record, &length, kEventSize);
        if (code == 0) break;
        // A longer record does not fit into the buffer, so there is no whole image to decode; the
        // loop goes on with the next one.
        if (length > kEventSize) continue;
        try {
            DispatchRecord(protocol, code, record, length);
        } catch (const std::exception& e) {
            // One bad record (an impossible time tag, say) must not stall the channel.
            LOG4CXX_ERROR(GetLogger(), "Protocol record " << code << " dropped: " << e.what());
        }
    }
}

// Most cases act only if the length equals the size of their record, so Decode is not given a
// short image. A wrong length or an unknown code is ignored without a log line. A new record type
// needs both its case and its length check.
void CChannel::DispatchRecord(CProtocol* protocol, int32_t code, const uint8_t* r, uint32_t length) {
    switch (code) {
        case protToCore::Acknowledge:
            if (length == protToCore::SEventAcknowledge::Size) procAcknowledge(protocol, r);
            return;
        case protToCore::ClearComBuffers:
            // The content of the record is not used; its length is merely checked.
            if (length == 4) procClearComBuffers();
            return;
        case protToCore::PortDisconnect:
            if (length == protToCore::SEventPortDisconnect::Size)
                ClosePortConnection(protToCore::SEventPortDisconnect::Decode(r, length).portIndex);
            return;
        case protToCore::Timesync:
            // Two settings can stop a clock setting: this one of the protocol, and the one for all
            // channels that procTimeSync asks for.
            if (length == protToCore::SEventTimesync::Size && protocol->IsTimesyncEnabled()) procTimeSync(protocol, r);
            return;
        case protToCore::PollInputStatus:
            if (length == protToCore::SEventPollInputStatus::Size) SendInputStatusToProtocol(protocol, r);
            return;
        case protToCore::PollEvents:
            if (length == protToCore::SEventPollEvents::Size) SendEventsToProtocol(protocol, r);
            return;
        case protToCore::DigitalOutputCommand:
            if (length == protToCore::SEventDigitalOutputCommand::Size) {
                const auto c = protToCore::SEventDigitalOutputCommand::Decode(r, length);
                // One flag is taken straight from the raw record, bit 4 of byte 8, so a byte of
                // 0x10 makes it true. It stands behind the length check like the decoded fields.
                if (!protocol->AddDigitalOutputCommand(c.objectId, c.state, c.select, c.activation, Bit(r[8], 4),
                                                       c.qualifier)) {
                    // No output took it: the peer is answered negatively at once.
                    coreToProt::SEventDigitalOutputResponse refused;
                    // Repeats index, state, select and activation of the command, so that the
                    // protocol can match the refusal to what its peer sent.
                    refused.index = c.objectId;
                    refused.state = c.state;
                    refused.select = c.select;
                    refused.negative = true;
                    refused.activation = c.activation;
                    Put(protocol, refused);
                }
            }
            return;
        case protToCore::DigitalOutputResponse:
            if (length == protToCore::SEventDigitalOutputResponse::Size) procDigitalOutputResponse(protocol, r);
            return;
        case protToCore::ProtocolInitialized:
            protocol->setAsInitialized();
            return;
        case protToCore::DigitalInput:
            if (length == protToCore::SEventDigitalInput::Size) {
                const auto d = protToCore::SEventDigitalInput::Decode(r, length);
                // The flags go by position, and their order differs between the kinds: spontaneous
                // stands third here, but behind transient for analog values and behind adjusted
                // for counters. Two swapped flags would still compile.
                protocol->AddDigitalInput(d.objectId, d.state, d.spontaneous, d.invalid, d.notTopical, d.singlePoint,
                                          d.interrogated);
            }
            return;
        case protToCore::AnalogInput:
            if (length == protToCore::SEventAnalogInput::Size) {
                const auto a = protToCore::SEventAnalogInput::Decode(r, length);
                protocol->AddAnalogInput(a.objectId, a.value, a.normalized, a.invalid, a.notTopical, a.overflow,
                                         a.transient, a.spontaneous, a.interrogated);
            }
            return;
        case protToCore::CounterInput:
            if (length == protToCore::SEventCounterInput::Size) {
                const auto c = protToCore::SEventCounterInput::Decode(r, length);
                protocol->AddCounterInput(c.objectId, c.value, c.invalid, c.notTopical, c.carry, c.adjusted,
                                          c.spontaneous, c.interrogated);
            }
            return;
        case protToCore::DigitalInputWithTimetag:
            if (length == protToCore::SEventDigitalInputWithTimetag::Size) {
                const auto t = protToCore::SEventDigitalInputWithTimetag::Decode(r, length);
                const auto& d = t.event;
                // The time is converted before the call is made. If that throws, nothing of the
                // record reaches the database, and ProcessProtocolEvents goes on with the next
                // one.
                protocol->AddDigitalInput(d.objectId, d.state, d.spontaneous, d.invalid, d.notTopical, d.singlePoint,
                                          protocol::TimeTagToPtime(t.time), t.timeInvalid, d.interrogated,
                                          t.summerTime);
            }
            return;
        case protToCore::AnalogInputWithTimetag:
            if (length == protToCore::SEventAnalogInputWithTimetag::Size) {
                const auto t = protToCore::SEventAnalogInputWithTimetag::Decode(r, length);
                const auto& a = t.event;
                // With a time given, the overload differs from the untimed one: time and its
                // invalid mark come before spontaneous, and summerTime is last.
                protocol->AddAnalogInput(a.objectId, a.value, a.normalized, a.invalid, a.notTopical, a.overflow,
                                         a.transient, protocol::TimeTagToPtime(t.time), t.timeInvalid, a.spontaneous,
                                         a.interrogated, t.summerTime);
            }
            return;
        case protToCore::CounterInputWithTimetag:
            if (length == protToCore::SEventCounterInputWithTimetag::Size) {
                const auto t = protToCore::SEventCounterInputWithTimetag::Decode(r, length);
                const auto& c = t.event;
                protocol->AddCounterInput(c.objectId, c.value, c.invalid, c.notTopical, c.carry, c.adjusted,
                                          protocol::TimeTagToPtime(t.time), t.timeInvalid, c.spontaneous,
                                          c.interrogated, t.summerTime);
            }
            return;
        default:
            return;
    }
}

// Ends the connection this run began with, and no later one. An index without a port, a port of
// another kind and one that is not connected are ignored.
void CChannel::ClosePortConnection(uint32_t index) {
    if (index >= GetPortCount()) return;
    try {
        PortSharedPtr port = GetPort(index);
        if (!IsConnectedTcpIpPort(port)) return;
        // If the serial was 7 as the run began and is 8 now, the peer has already reconnected, and
        // closing would hit the new connection.
        if (index < connectionAtRunStart_.size() && port->GetConnectionSerial() != connectionAtRunStart_[index]) {
            LOG4CXX_DEBUG(GetLogger(), "Port " << index << ": the connection to disconnect is closed already");
            return;
        }
        // The serial goes along with the request because the connection may change between the
        // check above and this call. A port beyond the recorded ones has no earlier serial, so its
        // present one is used.
        port->CloseConnection(index < connectionAtRunStart_.size() ? connectionAtRunStart_[index]
                                                                   : port->GetConnectionSerial(),
                              "Force disconnect");
    } catch (const std::exception&) {
    }
}

// Output acknowledgements go to the command, those of input kinds confirm the event. Other kinds
// above CounterInputKind are ignored.
void CChannel::procAcknowledge(CProtocol* protocol, const uint8_t* record) {
    const auto a = protToCore::SEventAcknowledge::Decode(record, protToCore::SEventAcknowledge::Size);
    if (a.objectKind == protToCore::DigitalOutputKind) {
        protocol->AcknowledgeDigitalOutputCommand(a.objectId);
    } else if (a.objectKind <= protToCore::CounterInputKind) {
        protocol->ConfirmInputEvent(a.objectKind, a.objectId);
    }
}

void CChannel::procDigitalOutputResponse(CProtocol* protocol, const uint8_t* record) {
    const auto r = protToCore::SEventDigitalOutputResponse::Decode(record, protToCore::SEventDigitalOutputResponse::Size);
    const uint32_t index = r.index;
    // Select is looked at first, then termination, so a record with both counts as a select
    // answer. Example: select false, termination true and negative true give ExecDoneNack.
    uint32_t kind;
    if (r.select)
        kind = r.negative ? CDatabaseEngine::SelectNack : CDatabaseEngine::SelectOk;
    else if (r.termination)
        kind = r.negative ? CDatabaseEngine::ExecDoneNack : CDatabaseEngine::ExecDoneOk;
    else
        kind = r.negative ? CDatabaseEngine::ExecNack : CDatabaseEngine::ExecOk;
    protocol->SetDigitalOutputResponse(index, r.state, kind);
    // A plain ExecOk would leave the origin waiting for an end that does not come, so ExecDoneOk
    // is set right behind it.
    if (kind == CDatabaseEngine::ExecOk && !protocol->IsExpectActTerm()) {
        // No termination follows: the confirmation ends the command, and its origin learns so.
        protocol->SetDigitalOutputResponse(index, r.state, CDatabaseEngine::ExecDoneOk);
        protocol->ClearTerminationTimer(index);
    } else if (r.select || r.negative || r.termination) {
        // A select answer, a refusal and a termination leave no termination to wait for.
        protocol->ClearTerminationTimer(index);
    } else {
        // Reached just for a positive execution confirmation where a termination is still
        // expected; the timer limits how long it may take.
        protocol->StartTerminationTimer(index);
    }
}

void CChannel::procTimeSync(CProtocol* protocol, const uint8_t* record) {
    try {
        SetupIface* setup = GetGateway()->GetSetup();
        // An ignored clock setting is not confirmed negatively: the method leaves before any
        // refusal is recorded.
        if (setup != nullptr && setup->IsChannelTimeSyncIgnored()) return;
        const protToCore::SEventTimesync sync = protToCore::SEventTimesync::Decode(record, 24);
        // A failure arrives as an exception. Both handlers have the peer answered negatively and
        // differ in the log level: a warning for a time that is not valid, an error for anything
        // else.
        GetGateway()->TimeSync(sync.time, time_duration(0, 0, 0), protocol, GetName(), false);
    } catch (const InvalidSyncTime& e) {
        // A peer's mistake: the clock stands as it was, and the peer learns it from the confirmation.
        LOG4CXX_WARN(GetLogger(), "procTimeSync() " << e.what() << "; the clock synchronisation of "
                                                    << protocol->GetId() << " is confirmed negatively");
        protocol->ClockSettingRefused();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "procTimeSync() " << e.what() << "; the clock synchronisation of "
                                                     << protocol->GetId() << " is confirmed negatively");
        protocol->ClockSettingRefused();
    }
}

// Answers a poll with the present value of one input, not with an event from its buffer. An
// unknown kind, or an exception during the lookup, leaves the poll without an answer record.
void CChannel::SendInputStatusToProtocol(CProtocol* protocol, const uint8_t* record) {
    try {
        const auto poll = protToCore::SEventPollInputStatus::Decode(record, protToCore::SEventPollInputStatus::Size);
        const uint32_t kind = poll.objectKind;
        const uint32_t index = poll.objectId;
        GenericProtocolAccess* access = protocol->GetProtocolAccess();
        if (access == nullptr) return;
        Gateway::Database::DbObject* object = nullptr;
        switch (kind) {
            case 0: object = GenericProtocolAccess::FindByIndex(access->GetDigitalInputs(), index); break;
            case 1: object = GenericProtocolAccess::FindByIndex(access->GetAnalogInputs(), index); break;
            case 2: object = GenericProtocolAccess::FindByIndex(access->GetCounters(), index); break;
            default: return;
        }
        const boost::shared_ptr<Gateway::Value::EventInterface> event = object->GetValue();
        // An object that has no value yet has no status to report.
        if (!event) return;
        const Bitmask& bits = event->GetBits();
        if (kind == 0) {
            coreToProt::SEventDigitalInputStatus r;
            r.index = index;
            // Keeps the state in 0 to 3: a value of 5 is sent as 1.
            r.state = static_cast<uint8_t>(event->GetUnsigned() % 4);
            r.nt = bits.Test(Bitmask::NotTopical);
            r.iv = bits.Test(Bitmask::Invalid);
            Put(protocol, r);
        } else if (kind == 1) {
            coreToProt::SEventAnalogInputStatus r;
            r.index = index;
            // The record carries a float, so large values lose digits: 16777217 is sent as
            // 16777216.
            r.value = static_cast<float>(event->GetDouble());
            r.norm = bits.Test(Bitmask::Normalized);
            r.ov = bits.Test(Bitmask::Overflow);
            r.step = bits.Test(Bitmask::Step_Pos_Transient);
            r.nt = bits.Test(Bitmask::NotTopical);
            r.iv = bits.Test(Bitmask::Invalid);
            const protocol::Bytes image = r.Encode();
            protocol->PutEvent(coreToProt::AnalogInputStatus, image.data(), static_cast<uint32_t>(image.size()));
        } else {
            coreToProt::SEventCounterInputStatus r;
            r.index = index;
            r.value = event->GetInt();
            r.iv = bits.Test(Bitmask::Invalid);
            r.nt = bits.Test(Bitmask::NotTopical);
            r.ov = bits.Test(Bitmask::Overflow);
            r.adj = bits.Test(Bitmask::Adjusted);
            const protocol::Bytes image = r.Encode();
            protocol->PutEvent(coreToProt::CounterInputStatus, image.data(), static_cast<uint32_t>(image.size()));
        }
        // Logged after the record has been put, so an exception before that leaves no entry for a
        // value that was not sent.
        object->Log(event.get(), "GI", "send");
    } catch (const std::exception&) {
    }
}

void CChannel::SendEventsToProtocol(CProtocol* protocol, const uint8_t* record) {
    // The request is cleared before the record is put, so it is served once, and the time
    // synchronisation goes ahead of the events of this poll.
    if (protocol->IsTimesyncRequested()) {
        protocol->ClearTimesyncRequest();
        Put(protocol, coreToProt::SEventSendTimesync());
    }
    const auto poll = protToCore::SEventPollEvents::Decode(record, protToCore::SEventPollEvents::Size);
    const uint32_t kind = poll.eventKind;
    const uint32_t count = poll.maxEvents;
    switch (kind) {
        case 0: SendDigitalInputEvents(protocol, count); break;
        case 1: SendAnalogInputEvents(protocol, count); break;
        case 2: SendCounterInputEvents(protocol, count); break;
        // The count is not passed on: one call puts at most one command and one response.
        case 3: SendOutputEventsToProtocol(protocol); break;
        default: break;
    }
}

// A stack announces how many events it can take; it never gets more, so no event leaves its
// buffer without room for it.
void CChannel::SendDigitalInputEvents(CProtocol* protocol, uint32_t count) {
    for (uint32_t put = 0; put < count; ++put) {
        CDatabaseEngine::SDigitalInput in;
        const int32_t index = protocol->GetDigitalInput(in);
        // A negative index means that no event is left, which ends the call before the count is
        // reached. With a count of 10 and 3 events, the fourth request returns here.
        if (index < 0) return;
        // Makes ChannelMain start the next run without delay, so that the protocol can send what
        // it has just been given.
        eventsDelivered_ = true;
        coreToProt::SEventDigitalInput plain;
        plain.index = static_cast<uint32_t>(index);
        plain.state = static_cast<uint8_t>(in.value % 4);
        plain.nt = in.NT;
        plain.iv = in.INV;
        plain.sn = in.SN;
        // An event without a time goes out as the plain record. Otherwise the same fields are
        // wrapped in the record with a time tag, so they are filled in once for both.
        if (in.time.is_not_a_date_time()) {
            Put(protocol, plain);
        } else {
            coreToProt::SEventDigitalInputWithTimetag r;
            r.event = plain;
            protocol::TimeTagFromPtime(in.time, r.time);
            r.source = in.source;
            r.timeInvalid = in.TIME_INV;
            Put(protocol, r);
        }
    }
}

void CChannel::SendAnalogInputEvents(CProtocol* protocol, uint32_t count) {
    for (uint32_t put = 0; put < count; ++put) {
        CDatabaseEngine::SAnalogInput in;
        const int32_t index = protocol->GetAnalogInput(in);
        if (index < 0) return;
        eventsDelivered_ = true;
        coreToProt::SEventAnalogInput plain;
        plain.index = static_cast<uint32_t>(index);
        // The same narrowing to float as in the status answer.
        plain.value = static_cast<float>(in.value);
        plain.norm = in.NORM;
        plain.ov = in.OVF;
        plain.step = in.STEP;
        plain.nt = in.NT;
        plain.iv = in.INV;
        // The choice between plain and tagged record follows the time alone; TIME_INV does not
        // suppress the tag but travels with it.
        if (in.time.is_not_a_date_time()) {
            Put(protocol, plain);
        } else {
            coreToProt::SEventAnalogInputWithTimetag r;
            r.event = plain;
            protocol::TimeTagFromPtime(in.time, r.time);
            r.source = in.source;
            r.timeInvalid = in.TIME_INV;
            Put(protocol, r);
        }
    }
}

void CChannel::SendCounterInputEvents(CProtocol* protocol, uint32_t count) {
    for (uint32_t put = 0; put < count; ++put) {
        CDatabaseEngine::SCounterInput in;
        const int32_t index = protocol->GetCounterInput(in);
        if (index < 0) return;
        eventsDelivered_ = true;
        coreToProt::SEventCounterInput plain;
        plain.index = static_cast<uint32_t>(index);
        plain.value = in.value;
        plain.iv = in.INV;
        plain.nt = in.NT;
        plain.ov = in.OVF;
        plain.adj = in.ADJ;
        if (in.time.is_not_a_date_time()) {
            Put(protocol, plain);
        } else {
            coreToProt::SEventCounterInputWithTimetag r;
            r.event = plain;
            protocol::TimeTagFromPtime(in.time, r.time);
            r.source = in.source;
            // The event's own mark or the gateway's state is enough: TIME_INV false while the
            // gateway's time is invalid still gives true.
            r.timeInvalid = in.TIME_INV || GetGateway()->IsTimeInvalid();
            Put(protocol, r);
        }
    }
}

void CChannel::SendOutputEventsToProtocol(CProtocol* protocol) {
    CDatabaseEngine::SDigitalOutputCommand command;
    const int32_t commandIndex = protocol->GetDigitalOutputCommand(command);
    if (commandIndex >= 0) {
        coreToProt::SEventDigitalOutputCommand r;
        // An internal select looks the same to the protocol as an ordinary one.
        if (command.command == CDatabaseEngine::Select || command.command == CDatabaseEngine::InternalSelect)
            r.select = true;
        else if (command.command == CDatabaseEngine::Execute)
            r.select = false;
        else
            return;
        r.index = static_cast<uint32_t>(commandIndex);
        r.state = command.value;
        r.activation = command.activation;
        r.qualifier = command.qualifier;
        Put(protocol, r);
    }
    CDatabaseEngine::SDigitalOutputResponse response;
    const int32_t index = protocol->GetDigitalOutputResponse(response);
    // Both checks are needed: a negative index means that there is no response, and a code outside
    // 0 to 5 has no counterpart in the flags below.
    if (index >= 0 && response.response >= 0 && response.response <= 5) {
        coreToProt::SEventDigitalOutputResponse r;
        r.index = static_cast<uint32_t>(index);
        r.state = response.value;
        // Splits the response code into three flags, the reverse of procDigitalOutputResponse:
        // ExecDoneNack gives select false, negative true and termination true, while ExecOk leaves
        // all three false.
        r.select = response.response == CDatabaseEngine::SelectOk || response.response == CDatabaseEngine::SelectNack;
        r.negative = response.response == CDatabaseEngine::SelectNack || response.response == CDatabaseEngine::ExecNack ||
                     response.response == CDatabaseEngine::ExecDoneNack;
        r.termination = response.response == CDatabaseEngine::ExecDoneOk || response.response == CDatabaseEngine::ExecDoneNack;
        r.activation = response.activation;
        Put(protocol, r);
    }
}
