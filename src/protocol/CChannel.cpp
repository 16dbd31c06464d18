#include "protocol/CChannel.h"

#include <cstring>
#include <mutex>

#include <boost/asio/error.hpp>

#include "database/Bitmask.h"
#include "database/EventInterface.h"
#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/ByteImage.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "protocol/Events.h"
#include "protocol/GatewayIface.h"
#include "setup/SetupIface.h"

using boost::posix_time::time_duration;
using Gateway::Value::Bitmask;
using protocol::GetLe32;

namespace {

bool IsConnectedTcpIpPort(const ChannelIface::PortSharedPtr& port) {
    auto* tcp = dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port.get());
    return tcp != nullptr && tcp->IsConnected();
}

bool Bit(uint8_t b, int n) { return ((b >> n) & 1) != 0; }

boost::posix_time::ptime TagTime(const uint8_t* at) { return protocol::TimeTagToPtime(protocol::STimeTag::Decode(at)); }

template <class Record>
void Put(CProtocol* protocol, const Record& record) {
    const protocol::Bytes image = record.Encode();
    protocol->PutEvent(static_cast<int32_t>(Record::Code), image.data(), static_cast<uint32_t>(image.size()));
}

}  // namespace

CChannel::CChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)
    : ProtocolChannel(gateway, setupChannel, node) {}

CChannel::~CChannel() { StopCycle(); }

void CChannel::ChannelMain(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || GetProtocolCount() == 0) return;

    uint8_t rx[kDataSize];
    uint8_t tx[kDataSize];

    PortSharedPtr port;
    bool connected = false;
    if (GetPortCount() != 0) {
        try {
            port = GetActivePort();
            connected = port->IsConnected();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), "Get port: " << e.what());
            connected = false;
        }
    }

    time_duration delay = kDefaultStep;
    std::size_t skipped = 0;
    const uint32_t portIndex = static_cast<uint32_t>(GetCurrentPortIndex());

    for (;;) {
        CProtocol* protocol = GetCurrentProtocol();
        const uint8_t state = protocol->UpdateProtocolStatus(connected);
        if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
            uint32_t txLength = 0;
            int result;
            if (port) {
                Gateway::Port::Buffer* in = port->GetIoBuffer()->GetIn();
                uint32_t n = 0;
                {
                    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
                    while (n < kDataSize && !in->IsEmpty()) rx[n++] = static_cast<uint8_t>(in->Pop());
                }
                result = protocol->ProcessPortData(rx, n, tx, &txLength, kDataSize, portIndex, port->IsConnected());
                if (txLength != 0) {
                    if (port->IsConnected())
                        port->Write(tx, txLength < kDataSize ? txLength : kDataSize);
                    else
                        LOG4CXX_ERROR(GetLogger(), "Port closed, but need to write");
                }
            } else {
                result = protocol->ProcessPortData(rx, 0, tx, &txLength, kDataSize, portIndex, false);
            }
            ProcessProtocolEvents(protocol);
            if (result == CProtocol::Nothing) {
                delay = protocol->HasRequestedDelay() ? protocol->TakeRequestedDelay() - protocol::UtcNow()
                                                      : kDefaultStep;
            } else if (result == CProtocol::Success) {
                if (protocol->SetClearTimeoutAndOkProtocolStatus()) protocol->RefreshAllValues();
                StartIn(NextDelay(time_duration(0, 0, 0), protocol));
                return;
            } else if (result == CProtocol::Failure) {
                if (GetPortCount() == 1) {
                    if (!protocol->SetTryWaitProtocolStatus()) ForceDisconnect();
                    delay = NextDelay(time_duration(0, 0, 0), protocol);
                }
            }
            break;
        }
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
        if (skipped >= GetProtocolCount()) break;
    }

    if (GetPortCount() != 0) SetCurrentPortIndex((GetCurrentPortIndex() + 1) % GetPortCount());
    if (skipped == GetProtocolCount()) delay = boost::posix_time::seconds(1);
    StartIn(delay);
}

void CChannel::ProcessProtocolEvents(CProtocol* protocol) {
    uint8_t record[kEventSize];
    for (;;) {
        uint32_t length = 0;
        const int32_t code = protocol->GetEvent(record, &length, kEventSize);
        if (code == 0) break;
        if (length > kEventSize) continue;
        try {
            DispatchRecord(protocol, code, record, length);
        } catch (const std::exception& e) {
            // One bad record (an impossible time tag, say) must not stall the channel.
            LOG4CXX_ERROR(GetLogger(), "Protocol record " << code << " dropped: " << e.what());
        }
    }
}

void CChannel::DispatchRecord(CProtocol* protocol, int32_t code, const uint8_t* r, uint32_t length) {
    switch (code) {
        case protToCore::Acknowledge:
            if (length == 12) procAcknowledge(protocol, r);
            return;
        case protToCore::ClearComBuffers:
            if (length == 4) procClearComBuffers();
            return;
        case protToCore::PortDisconnect:
            if (length == 8) {
                const uint32_t index = GetLe32(r + 4);
                if (index < GetPortCount()) {
                    try {
                        PortSharedPtr port = GetPort(index);
                        if (IsConnectedTcpIpPort(port)) port->Close("Force disconnect");
                    } catch (const std::exception&) {
                    }
                }
            }
            return;
        case protToCore::Timesync:
            if (length == 24 && protocol->IsTimesyncEnabled()) procTimeSync(protocol, r);
            return;
        case protToCore::PollInputStatus:
            if (length == 12) SendInputStatusToProtocol(protocol, r);
            return;
        case protToCore::PollEvents:
            if (length == 12) SendEventsToProtocol(protocol, r);
            return;
        case protToCore::DigitalOutputCommand:
            if (length == 12) {
                const uint8_t b = r[8];
                protocol->AddDigitalOutputCommand(GetLe32(r + 4), b & 3, Bit(b, 2), Bit(b, 3), Bit(b, 4),
                                                  static_cast<uint8_t>((b >> 5) & 3));
            }
            return;
        case protToCore::DigitalOutputResponse:
            if (length == 12) procDigitalOutputResponse(protocol, r);
            return;
        case protToCore::ProtocolInitialized:
            protocol->setAsInitialized();
            return;
        case protToCore::DigitalInput:
            if (length == 12) {
                const uint8_t b = r[8];
                protocol->AddDigitalInput(GetLe32(r + 4), b & 3, Bit(b, 5), Bit(b, 3), Bit(b, 2), Bit(b, 4), Bit(b, 6));
            }
            return;
        case protToCore::AnalogInput:
            if (length == 24) {
                const uint8_t b = r[16];
                double value;
                const uint64_t bits = protocol::GetLe64(r + 8);
                std::memcpy(&value, &bits, sizeof value);
                protocol->AddAnalogInput(GetLe32(r + 4), value, Bit(b, 0), Bit(b, 4), Bit(b, 3), Bit(b, 1), Bit(b, 2),
                                         Bit(b, 5), Bit(b, 6));
            }
            return;
        case protToCore::CounterInput:
            if (length == 16) {
                const uint8_t b = r[12];
                protocol->AddCounterInput(GetLe32(r + 4), static_cast<int32_t>(GetLe32(r + 8)), Bit(b, 0), Bit(b, 1),
                                          Bit(b, 2), Bit(b, 3), Bit(b, 4), Bit(b, 5));
            }
            return;
        case protToCore::DigitalInputWithTimetag:
            if (length == 32) {
                const uint8_t b = r[12];
                protocol->AddDigitalInput(GetLe32(r + 8), b & 3, Bit(b, 5), Bit(b, 3), Bit(b, 2), Bit(b, 4),
                                          TagTime(r + 20), GetLe32(r + 16) != 0, Bit(b, 6),
                                          static_cast<int8_t>(r[30]));
            }
            return;
        case protToCore::AnalogInputWithTimetag:
            if (length == 48) {
                const uint8_t b = r[24];
                double value;
                const uint64_t bits = protocol::GetLe64(r + 16);
                std::memcpy(&value, &bits, sizeof value);
                protocol->AddAnalogInput(GetLe32(r + 12), value, Bit(b, 0), Bit(b, 4), Bit(b, 3), Bit(b, 1), Bit(b, 2),
                                         TagTime(r + 32), GetLe32(r + 44) != 0, Bit(b, 5), Bit(b, 6),
                                         static_cast<int8_t>(r[42]));
            }
            return;
        case protToCore::CounterInputWithTimetag:
            if (length == 36) {
                const uint8_t b = r[16];
                protocol->AddCounterInput(GetLe32(r + 8), static_cast<int32_t>(GetLe32(r + 12)), Bit(b, 0), Bit(b, 1),
                                          Bit(b, 2), Bit(b, 3), TagTime(r + 20), GetLe32(r + 32) != 0, Bit(b, 4),
                                          Bit(b, 5), static_cast<int8_t>(r[30]));
            }
            return;
        default:
            return;
    }
}

void CChannel::procAcknowledge(CProtocol* protocol, const uint8_t* record) {
    const uint32_t index = GetLe32(record + 4);
    const uint32_t kind = GetLe32(record + 8);
    if (kind == 3) protocol->AcknowledgeDigitalOutputCommand(index);
}

void CChannel::procDigitalOutputResponse(CProtocol* protocol, const uint8_t* record) {
    const uint32_t index = GetLe32(record + 4);
    const uint8_t b = record[8];
    uint32_t kind;
    if (Bit(b, 2))
        kind = Bit(b, 3) ? CDatabaseEngine::SelectNack : CDatabaseEngine::SelectOk;
    else if (Bit(b, 4))
        kind = Bit(b, 3) ? CDatabaseEngine::ExecDoneNack : CDatabaseEngine::ExecDoneOk;
    else
        kind = Bit(b, 3) ? CDatabaseEngine::ExecNack : CDatabaseEngine::ExecOk;
    protocol->SetDigitalOutputResponse(index, b & 3, kind);
    if ((b & 0x1C) != 0 || !protocol->IsExpectActTerm()) {
        if (kind == CDatabaseEngine::ExecOk) protocol->DropDigitalOutputEvent(index);
        protocol->ClearTerminationTimer(index);
    } else {
        protocol->StartTerminationTimer(index);
    }
}

void CChannel::procTimeSync(CProtocol* protocol, const uint8_t* record) {
    try {
        SetupIface* setup = GetGateway()->GetSetup();
        if (setup != nullptr && setup->IsChannelTimeSyncIgnored()) return;
        const protToCore::SEventTimesync sync = protToCore::SEventTimesync::Decode(record, 24);
        GetGateway()->TimeSync(sync.time, time_duration(0, 0, 0), protocol, GetName(), false);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "procTimeSync() " << e.what());
    }
}

void CChannel::SendInputStatusToProtocol(CProtocol* protocol, const uint8_t* record) {
    try {
        const uint32_t kind = GetLe32(record + 4);
        const uint32_t index = GetLe32(record + 8);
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
        if (!event) return;
        const Bitmask& bits = event->GetBits();
        if (kind == 0) {
            coreToProt::SEventDigitalInputStatus r;
            r.index = index;
            r.state = static_cast<uint8_t>(event->GetUnsigned() % 4);
            r.nt = bits.Test(Bitmask::NotTopical);
            r.iv = bits.Test(Bitmask::Invalid);
            Put(protocol, r);
        } else if (kind == 1) {
            coreToProt::SEventAnalogInputStatus r;
            r.index = index;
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
        object->Log(event.get(), "GI", "send");
    } catch (const std::exception&) {
    }
}

void CChannel::SendEventsToProtocol(CProtocol* protocol, const uint8_t* record) {
    if (protocol->IsTimesyncRequested()) {
        protocol->ClearTimesyncRequest();
        Put(protocol, coreToProt::SEventSendTimesync());
    }
    const uint32_t kind = GetLe32(record + 4);
    const uint32_t count = GetLe32(record + 8);
    switch (kind) {
        case 0: SendDigitalInputEvents(protocol, count); break;
        case 1: SendAnalogInputEvents(protocol, count); break;
        case 2: SendCounterInputEvents(protocol, count); break;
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
        if (index < 0) return;
        coreToProt::SEventDigitalInput plain;
        plain.index = static_cast<uint32_t>(index);
        plain.state = static_cast<uint8_t>(in.value % 4);
        plain.nt = in.NT;
        plain.iv = in.INV;
        plain.sn = in.SN;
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
        coreToProt::SEventAnalogInput plain;
        plain.index = static_cast<uint32_t>(index);
        plain.value = static_cast<float>(in.value);
        plain.norm = in.NORM;
        plain.ov = in.OVF;
        plain.step = in.STEP;
        plain.nt = in.NT;
        plain.iv = in.INV;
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
    if (index >= 0 && response.response >= 0 && response.response <= 5) {
        coreToProt::SEventDigitalOutputResponse r;
        r.index = static_cast<uint32_t>(index);
        r.state = response.value;
        r.select = response.response == CDatabaseEngine::SelectOk || response.response == CDatabaseEngine::SelectNack;
        r.negative = response.response == CDatabaseEngine::SelectNack || response.response == CDatabaseEngine::ExecNack ||
                     response.response == CDatabaseEngine::ExecDoneNack;
        r.termination = response.response == CDatabaseEngine::ExecDoneOk || response.response == CDatabaseEngine::ExecDoneNack;
        r.activation = response.activation;
        Put(protocol, r);
    }
}
