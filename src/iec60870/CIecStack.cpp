/*
 * Runs one protocol stack in synchronous cycles: received bytes go into a port buffer, the data
 * layer's main runs once, and what the port buffer then has to send is copied out. Records to and
 * from the core travel beside this through two queues, filled by PutEvent and emptied by GetEvent.
 * ConfigureObject decodes binary records into the master or slave table, and the data layer works
 * on the same tables and queues through pointers it got at construction.
 */
#include "iec60870/CIecStack.h"

#include "iec60870/CIecDataLayer.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/LayerFactory.h"
#include "iec60870/LinkLayerToSystem.h"
#include "protocol/ByteImage.h"
#include "protocol/CProtocol.h"
#include "runtime/Metrics.h"

using protocol::GetLe32;

namespace {

// Record sizes of the object kinds: master DI, AI, CI, DO; slave DI, AI, CI, DO, AO.
uint32_t RecordSize(uint32_t kind) {
    // The size covers the whole record, with the id and the address as its first 8 bytes. Kind 1
    // adds two 4-byte words, so 8 + 8 = 16. The result 0 marks an unknown kind.
    switch (kind) {
        case 0: case 2: return 8;
        case 1: return 16;
        case 3: return 12;
        case 10: return 12;
        case 11: return 20;
        case 12: case 13: case 14: return 8;
        default: return 0;
    }
}

}  // namespace

CIecStack::CIecStack(const iec60870::SStackParams& params)
    : params_(params), logger_(params.protocol != nullptr ? params.protocol->GetLogger() : log4cxx::LoggerPtr()) {
    // The link comes first because the data layer takes its raw pointer. The link gets the system
    // interface afterwards, since that belongs to the data layer.
    link_ = iec60870::CreateLinkLayer(params_);
    dataLayer_ = iec60870::CreateDataLayer(
        params_, iec60870::SLayerParts{link_.get(), &inputEvents_, &outputEvents_, &masterObjects_, &slaveObjects_});
    link_->SetSystemInterface(&dataLayer_->GetSystemInterface());
}

CIecStack::~CIecStack() {
    // The data layer holds raw pointers to the link, the queues and the tables, so it goes while
    // they still exist.
    dataLayer_.reset();
    link_.reset();
}

int32_t CIecStack::Process(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength, uint32_t txMax,
                           uint32_t portIndex, int32_t portState) {
    // With a null port nothing is fed or taken, but the data layer's cycle still runs.
    CPortBuffer* port = link_->GetPortBuffer(portIndex);
    if (port != nullptr) {
        // Nothing of a closed connection reaches the next one on the port.
        if (port->TakeNewConnection()) link_->StartConnection(*port);
        port->SetConnected(portState != 0);
        // Appended only after the check for a new connection: starting afresh clears the receive
        // ring and would take these first bytes with it.
        if (rx != nullptr && rxLength != 0) port->AppendRx(rx, rxLength);
    }
    const int32_t result = dataLayer_->main();
    uint32_t sent = 0;
    // Bytes still in the send ring after this make the check below ask for another cycle at once.
    if (port != nullptr && tx != nullptr && txMax != 0) sent = port->TakeTx(tx, txMax);
    if (txLength != nullptr) *txLength = sent;
    // Bytes came in (more may wait behind them), frames wait to go out or a received one waits
    // to be handled: the next cycle comes at once.
    if (port != nullptr && (rxLength != 0 || port->GetTxCount() != 0 || link_->HasReceivedFrame()))
        dataLayer_->GetSystemInterface().RequestNextCycle(boost::posix_time::milliseconds(0));
    return result;
}

int32_t CIecStack::GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) {
    CEventQueue::CEvent event;
    // 0 stands for an empty queue and also for a dropped record, so records may still wait after a
    // 0.
    if (!outputEvents_.Front(event)) return 0;
    // Popped before the copy, so a record too long for the buffer cannot block those behind it.
    outputEvents_.Pop();
    const int32_t copied = event.GetBuffer(buffer, maxLength);
    if (copied < 0) {
        ++droppedRecords_;
        LUMOX_COUNT("iec_records_dropped_total");
        LOG4CXX_ERROR(logger_, "Record " << event.GetCode() << " of " << event.GetLength()
                                         << " bytes dropped: the core's buffer holds " << maxLength);
        return 0;
    }
    if (length != nullptr) *length = static_cast<uint32_t>(copied);
    return event.GetCode();
}

void CIecStack::PutEvent(int32_t code, const uint8_t* data, uint32_t size) {
    CEventQueue::CEvent event(code, data, size);
    // A clock synchronisation request that finds the same one waiting (the link is down, and the
    // interval fell due again) is that request: one synchronisation goes out when the link is up.
    if (code == static_cast<int32_t>(coreToProt::SendTimesync) && inputEvents_.Holds(event)) return;
    inputEvents_.Push(std::move(event));
}

void CIecStack::ConfigureObject(uint32_t kind, const uint8_t* r, uint32_t size) {
    const uint32_t expected = RecordSize(kind);
    // The size must match exactly, because the code below reads at fixed offsets without further
    // checks.
    if (expected == 0 || r == nullptr || size != expected) {
        ++refusedObjects_;
        LUMOX_COUNT("iec_object_records_refused_total");
        if (expected == 0)
            LOG4CXX_ERROR(logger_, "Object record of unknown kind " << kind << " refused");
        else
            LOG4CXX_ERROR(logger_, "Object record of kind " << kind << " refused: " << size << " bytes, not " << expected);
        return;
    }
    // Both words are little-endian: the bytes 2A 01 00 00 give the id 298.
    const uint32_t id = GetLe32(r);
    const uint32_t address = GetLe32(r + 4);
    switch (kind) {
        case 0: masterObjects_.DigitalInputs().addObject(id, address, SDiConf{}); break;
        case 1: {
            SAiConf conf;
            conf.words[0] = GetLe32(r + 8);   // rawMin
            conf.words[1] = GetLe32(r + 12);  // rawMax
            masterObjects_.AnalogInputs().addObject(id, address, conf);
            break;
        }
        case 2: masterObjects_.CounterInputs().addObject(id, address, SCiConf{}); break;
        case 3: {
            SDoConf conf;
            // Byte 8 carries two independent bits: 3 gives select-before-operate with type 46, 0
            // gives neither and type 45.
            conf.selectBeforeOperate = (r[8] & 0x02) != 0 ? 1 : 0;
            conf.commandTypeId = (r[8] & 0x01) != 0 ? 46 : 45;  // double or single command
            masterObjects_.DigitalOutputs().addObject(id, address, conf);
            break;
        }
        case 10: {
            SDiConf conf;
            // Values other than 1 and 2 become 0, so a 3 is stored as 0.
            conf.pointKind = r[8] == 1 || r[8] == 2 ? r[8] : 0;
            slaveObjects_.DigitalInputs().addObject(id, address, conf);
            break;
        }
        case 11: {
            SAiConf conf;
            // Byte 8 is taken by the selector read below, so the two words start at 12, not at 8
            // as in kind 1, and end at 20.
            conf.words[0] = GetLe32(r + 12);
            conf.words[1] = GetLe32(r + 16);
            conf.words[2] = r[8] >= 1 && r[8] <= 3 ? r[8] : 0;
            slaveObjects_.AnalogInputs().addObject(id, address, conf);
            break;
        }
        case 12: slaveObjects_.CounterInputs().addObject(id, address, SCiConf{}); break;
        case 13: slaveObjects_.DigitalOutputs().addObject(id, address, SDoConf{}); break;
        case 14: slaveObjects_.AnalogOutputs().addObject(id, address, SAoConf{}); break;
        // Kinds without a record size were refused above. A new kind needs an entry in RecordSize
        // and a case here; with the size alone its records would be ignored without a log line.
        default: break;
    }
}

std::size_t CIecStack::GetPortBufferCount() const { return link_->GetPortBufferCount(); }

protocol::iec::PortBufferIface* CIecStack::GetPortBuffer(std::size_t index) { return link_->GetPortBuffer(index); }

void CIecStack::CommunicationBad() { link_->CommunicationBad(); }

void CIecStack::RequestGI() { dataLayer_->RequestGI(); }

void CIecStack::ClockSettingRefused() { dataLayer_->ClockSettingRefused(); }

CIecDataLayer* IecDataLayerOf(const CProtocol* protocol) {
    if (protocol == nullptr) return nullptr;
    // The cast gives null for a stack of another class, so callers must expect null. The stack
    // keeps ownership of the data layer, and the pointer is good only as long as the stack lives.
    auto* stack = dynamic_cast<CIecStack*>(protocol->GetIecDataLayer());
    return stack != nullptr ? &stack->GetDataLayer() : nullptr;
}
