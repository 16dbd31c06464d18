// Output commands of the Modbus master: digital outputs as coil or register writes, analog
// outputs encoded into registers, the batching of neighbouring analog outputs into function
// code 16 writes, and the answers to the output objects when the device replies.
#include <algorithm>
#include <iomanip>
#include <sstream>

#include "database/DatabaseErrors.h"
#include "modbus/ModbusMaster.h"
#include "port/Buffer.h"
#include "protocol/GatewayIface.h"
#include "setup/SetupIface.h"
#include "setup/XmlTypeTables.h"

namespace Gateway::Protocol::Modbus {

using Gateway::Port::Buffer;
using Gateway::Port::BufferTemplate;

namespace {

// Divides by ten until one digit is left: 60001 becomes 6000, 600, 60 and then 6. Zero stays 0.
uint32_t LeadingDigit(uint32_t value) {
    while (value >= 10) value /= 10;
    return value;
}

// The setup tool versions up to this one wrote analog output scaling the old way.
constexpr unsigned kLastOldSetupVersion = 2190;

}  // namespace

// AnswerWriteResponse and FunctionFailed both choose the command to answer by inFlight_, so with
// None neither of them finds one.
void ModbusMaster::EndExchange() { inFlight_ = InFlight::None; }

// Takes at most one command per call: a digital one first, then an analog one that was deferred by
// batching, then a new analog one. True means that a command was taken, not that a request left: a
// refused command, a select confirmed locally or an output collected for a batch also returns
// true.
bool ModbusMaster::SendPendingOutputCommand(bool batching) {
    batching = batching && !singleAnalogOutputs_;
    CDatabaseEngine::SDigitalOutputCommand digital;
    int32_t id = GetDigitalOutputCommand(digital);
    if (id >= 0) {
        SendDigitalOutput(digital, static_cast<uint32_t>(id));
        return true;
    }
    CDatabaseEngine::SAnalogOutputCommand analog;
    uint32_t deferredId = 0;
    if (PopDeferredAnalogOutput(analog, deferredId)) {
        SendAnalogOutput(analog, deferredId, batching);
        return true;
    }
    id = GetAnalogOutputCommand(analog);
    if (id >= 0) {
        SendAnalogOutput(analog, static_cast<uint32_t>(id), batching);
        return true;
    }
    return false;
}

// --- digital outputs --------------------------------------------------------------------------

bool ModbusMaster::IsSelectEntry(uint32_t id, uint32_t address, std::map<int, int>& entry) const {
    // The entry of this output's own setup element first, else the one whose execute address
    // is the record's address.
    if (GenericProtocolAccess* access = GetProtocolAccess()) {
        // An output that the database does not know is no error here: the search goes on with the
        // execute addresses below.
        try {
            auto* object = GenericProtocolAccess::FindByIndex(access->GetDigitalOutputs(), id);
            auto found = doSelectAddresses_.find(static_cast<int>(object->GetOldId()));
            if (found != doSelectAddresses_.end()) {
                entry = found->second;
                return true;
            }
        } catch (const Gateway::Database::ObjectNotFound&) {
        }
    }
    // In an entry, key 2 holds the execute address, key 0 the select address for a command value
    // of 2 and key 1 the one for other values. Each entry needs key 2, because at() throws without
    // it.
    for (const auto& [oldId, candidate] : doSelectAddresses_) {
        if (static_cast<uint32_t>(candidate.at(2)) == address) {
            entry = candidate;
            return true;
        }
    }
    return false;
}

// Refuses an output without a record, confirms a select locally when the output has no select
// addresses, and otherwise writes to the device. For a write, lastDoId_ and doResponseValue_ keep
// what AnswerWriteResponse or FunctionFailed needs to answer the command later.
void ModbusMaster::SendDigitalOutput(const CDatabaseEngine::SDigitalOutputCommand& command, uint32_t id) {
    lastDoId_ = id;
    const bool execute = command.command == CDatabaseEngine::Execute;
    auto found = doById_.find(id);
    if (found == doById_.end()) {
        AcknowledgeDigitalOutputCommand(id);
        SetDigitalOutputResponse(id, command.value, execute ? CDatabaseEngine::ExecNack : CDatabaseEngine::SelectNack);
        return;
    }
    const DoRecord& record = doRecords_[found->second];
    uint32_t address = record.address;
    std::map<int, int> select;
    const bool hasSelect = IsSelectEntry(id, address, select);
    // An entry found by the output's old id may name another execute address than the record does;
    // the entry's address wins.
    if (hasSelect) address = static_cast<uint32_t>(select[2]);
    // A cancel refused on the way ends the device's selection here too.
    if (TakeRefusedDeactivation(id, true)) doFieldSelections_.erase(id);
    // Set again only where a select write goes out. Left over from an earlier select, it would
    // make the answer to an execute count as a select's.
    doSelectInFlight_ = false;
    if (hasSelect) {
        const auto selection = doFieldSelections_.find(id);
        // The comparison comes before the erase because this command uses up the selection
        // whatever its outcome. After an acknowledged select of value 2, an execute of 2 passes
        // once; an execute of 1 is refused, and a second execute of 2 needs a new select.
        const bool selected = selection != doFieldSelections_.end() && selection->second == command.value;
        if (selection != doFieldSelections_.end()) doFieldSelections_.erase(selection);
        if (execute && !selected) {
            // The device acknowledged no select of this state: the execute is never written.
            LOG4CXX_WARN(GetLogger(), "Execute of output " << id << " refused: the device acknowledged no select of it");
            AcknowledgeDigitalOutputCommand(id);
            SetDigitalOutputResponse(id, command.value, CDatabaseEngine::ExecNack);
            return;
        }
    }
    auto coils = doFn15Count_.find(address);
    // An address of five or more digits that begins with 6 is written as a register: 60001 is a
    // register, while 6001 and 10001 are coils. The choice is made on the execute address and
    // holds for the select address too.
    const bool asRegister = address >= 10000 && LeadingDigit(address) == 6;
    // A value of 2 switches on and 1 switches off; 3 counts as on as well.
    const bool on = command.value > 1;
    if (execute) {
        doResponseValue_ = command.value;
        // This first answer says that the execute was accepted. The acknowledgement of the command
        // and the final ExecDoneOk or ExecDoneNack follow when the device's answer is handled.
        SetDigitalOutputResponse(id, command.value, CDatabaseEngine::ExecOk);
        // The order decides for outputs that fit several cases: a double output ignores select
        // entries and coil counts. An output with select addresses is executed by writing "on" for
        // either state, since the state was already chosen by which select address was written.
        if (record.isDouble)
            WriteDoubleOutput(address, command.value, asRegister, false);
        else if (hasSelect)
            WriteSingleOutput(address, true, asRegister, false);
        else if (coils != doFn15Count_.end())
            WriteMultipleCoils(address, on, coils->second);
        else
            WriteSingleOutput(address, on, asRegister, false);
        return;
    }
    AcknowledgeDigitalOutputCommand(id);
    if (!hasSelect) {
        // No request goes out here, so there is no response to wait for; the state moves the cycle
        // on to the communication delay instead.
        SetDigitalOutputResponse(id, command.value, CDatabaseEngine::SelectOk);
        SetState(PS_WAIT_COMM_DELAY_START);
        return;
    }
    // The select is confirmed once the device acknowledged its write, refused when it did not.
    doResponseValue_ = command.value;
    doSelectInFlight_ = true;
    const uint32_t selectAddress = static_cast<uint32_t>(command.value == 2 ? select[0] : select[1]);
    if (record.isDouble)
        WriteDoubleOutput(selectAddress, command.value, asRegister, true);
    else
        WriteSingleOutput(selectAddress, on, asRegister, true);
}

// Common end of the digital writes. The address kept in lastAddress_ is the 1-based one, not the
// offset sent. The caller must have set lastDoId_ and doResponseValue_ before, since inFlight_
// tells only the kind of command and not which output it was.
void ModbusMaster::SendDoPdu(const Buffer& pdu, uint8_t functionCode, uint32_t address) {
    framing_->Send(pdu);
    lastFunctionCode_ = functionCode;
    lastAddress_ = address;
    inFlight_ = InFlight::DigitalOutput;
    StartWaitResponse();
}

// Builds a five-byte request: function code, two bytes of offset and two of value. A register gets
// 1 for a select whatever the state, else 1 or 0; a coil gets 0xFF00 or 0x0000, the two values
// function code 5 allows. The address must be at least 1, because 1 is subtracted from it
// unsigned.
void ModbusMaster::WriteSingleOutput(uint32_t address, bool on, bool asRegister, bool select) {
    const uint8_t functionCode = asRegister ? 6 : 5;
    BufferTemplate<5> pdu;
    pdu.Push(functionCode);
    pdu.PutUIntBE(WireOffset(address - 1), 2);
    if (asRegister)
        pdu.PutUIntBE(select ? 1 : (on ? 1 : 0), 2);
    else
        pdu.PutUIntBE(on ? 0xFF00 : 0x0000, 2);
    SendDoPdu(pdu, functionCode, address);
}

// Writes an alternating pattern to a row of coils: for "on" the first, third, fifth coil and so on
// are set, for "off" the second, fourth and so on. A count above kMaxWriteCoils is cut to it, and
// the coils beyond stay unwritten.
void ModbusMaster::WriteMultipleCoils(uint32_t address, bool on, uint32_t count) {
    count = std::min<uint32_t>(count, kMaxWriteCoils);
    const uint32_t bytes = std::max<uint32_t>(1, (count + 7) / 8);
    BufferTemplate<256> pdu;
    pdu.Push(15);
    pdu.PutUIntBE(WireOffset(address - 1), 2);
    pdu.PutUIntBE(count, 2);
    pdu.Push(static_cast<uint8_t>(bytes));
    for (uint32_t k = 0; k < bytes; ++k) {
        uint8_t byte = on ? 0x55 : 0xAA;
        // The last byte may be partly used, and its unused bits are sent as 0. With 10 coils there
        // are (10 + 7) / 8 = 2 bytes; the second has 2 coils, so the mask is 3 and "on" sends 0x55
        // and 0x01, "off" 0xAA and 0x02.
        const uint32_t coilsHere = count > 8 * k ? std::min<uint32_t>(8, count - 8 * k) : 0;
        byte = static_cast<uint8_t>(byte & ((1u << coilsHere) - 1));
        pdu.Push(byte);
    }
    SendDoPdu(pdu, 15, address);
}

// Sends the two bits of a double state, either as the value of one register or as two adjacent
// coils. A register select writes 1 instead of the state; with coils the state bits are written
// for a select too.
void ModbusMaster::WriteDoubleOutput(uint32_t address, uint8_t value, bool asRegister, bool select) {
    if (asRegister) {
        BufferTemplate<5> pdu;
        pdu.Push(6);
        pdu.PutUIntBE(WireOffset(address - 1), 2);
        pdu.PutUIntBE(select ? 1 : (value & 3), 2);
        SendDoPdu(pdu, 6, address);
        return;
    }
    BufferTemplate<7> pdu;
    pdu.Push(15);
    pdu.PutUIntBE(WireOffset(address - 1), 2);
    pdu.PutUIntBE(2, 2);
    pdu.Push(1);
    // The coil at the address takes bit 0 and the next one bit 1, so a value of 2 clears the first
    // and sets the second, and a value of 1 does the reverse.
    pdu.Push(static_cast<uint8_t>(value & 3));
    SendDoPdu(pdu, 15, address);
}

// --- analog outputs ---------------------------------------------------------------------------

uint32_t ModbusMaster::AoAddress(uint32_t id) const { return aoRecords_[aoById_.at(id)].address; }

int ModbusMaster::AoCodeOf(uint32_t id) const { return aoRecords_[aoById_.at(id)].code; }

// Outputs at these addresses take one register whatever their code says. CollectAoRange and
// FlushAoBatch both have to apply this, or the addresses they compute for a range would not match.
bool ModbusMaster::IsSingleRegister(uint32_t address) const {
    return std::find(fn16SingleReg_.begin(), fn16SingleReg_.end(), address) != fn16SingleReg_.end();
}

// Encodes the value and then takes one of four ways: a select is answered locally, an execute
// joins the active or a newly started batch, waits in deferred_ while another range is being
// collected, or is written at once. Unknown outputs and unsupported subtypes are refused before
// that.
void ModbusMaster::SendAnalogOutput(CDatabaseEngine::SAnalogOutputCommand& command, uint32_t id, bool batching) {
    lastAoId_ = id;
    const bool execute = command.command == CDatabaseEngine::Execute;
    const double v = command.value;
    const float answered = static_cast<float>(v);
    const uint32_t nack = execute ? CDatabaseEngine::ExecNack : CDatabaseEngine::SelectNack;
    auto found = aoById_.find(id);
    if (found == aoById_.end()) {
        SetAnalogOutputResponse(id, answered, nack);
        return;
    }
    const AoRecord& record = aoRecords_[found->second];
    const uint32_t address = record.address;
    const bool neighbours = HasAoNeighbours(id);
    Gateway::Database::DbObject* object = nullptr;
    try {
        GenericProtocolAccess* access = GetProtocolAccess();
        // Missing access is turned into the same exception as a missing object, so that one
        // handler answers the command in both cases.
        if (access == nullptr) throw Gateway::Database::ObjectNotFound();
        object = GenericProtocolAccess::FindByIndex(access->GetAnalogOutputs(), id);
    } catch (const Gateway::Database::ObjectNotFound&) {
        // The command was taken: it is answered before the error goes up.
        SetAnalogOutputResponse(id, answered, nack);
        throw;
    }
    const std::string comment = object->GetComment();
    const std::string subType = object->GetSubTypeText();
    // This code comes from the database object, while the batch functions take widths from the
    // record's code. The two have to agree, because FlushAoBatch cuts or pads the registers to the
    // record's width.
    const int code = ObjectFormatToSubType("AO", subType);
    const log4cxx::LoggerPtr& log = GetLogger();
    LOG4CXX_DEBUG(log, "Modbus AO subType:" << subType << " bin iface: " << code);
    LOG4CXX_DEBUG(log, "Modbus AO " << comment << " Scale params: imin: " << record.scale.imin
                                    << " imax: " << record.scale.imax << " omin: " << record.scale.omin
                                    << " omax:" << record.scale.omax);
    GatewayIface* gateway = GetGateway();
    SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr;
    // The limit is inclusive: 2190 scales the old way, 2191 the new way. Without a gateway or a
    // setup the new way is used.
    const bool oldSetup = setup != nullptr && setup->GetQnvVersion() <= kLastOldSetupVersion;
    uint32_t raw = 0;
    double floatValue = v;
    if (!EncodeAnalogOutput(code, v, command.NORM, oldSetup, record.scale, raw, &floatValue)) {
        LOG4CXX_ERROR(log, "Unsupported subtype for " << comment << ". ADDR(" << address << ") subtype: " << code);
        SetAnalogOutputResponse(id, answered, nack);
        return;
    }
    if (code == kAoNormalized)
        LOG4CXX_DEBUG(log, "Modbus AO [" << comment << "] NORMALIZED -> int16: " << static_cast<int32_t>(raw)
                                         << " (input: " << v << ")");
    else if (code == kAoInt32 || code == kAoIntW)
        LOG4CXX_DEBUG(log, "Modbus AO [" << comment << "] INT32 -> int32: " << static_cast<int32_t>(raw)
                                         << " (input: " << v << ")");
    else if (code == kAoUInt32 || code == kAoUIntW)
        LOG4CXX_DEBUG(log, "Modbus AO [" << comment << "] UINT32 -> uint32: " << raw << " (input: " << v << ")");
    else
        LOG4CXX_DEBUG(log, "Modbus AO [" << comment << "] FLOAT -> float32: " << floatValue << " raw: 0x" << std::hex
                                         << raw << std::dec << " (input: " << v << ")");
    // The value was encoded before this point, so an unsupported subtype is refused at the select
    // and not first at the execute.
    if (!execute) {
        SetAnalogOutputResponse(id, answered, CDatabaseEngine::SelectOk);
        SetState(PS_WAIT_COMM_DELAY_START);
        LOG4CXX_TRACE(log, "Send AO. Internal Ack");
        return;
    }
    if (!neighbours)
        LOG4CXX_TRACE(log, "AO coalescing: single isolated register path, no ao_batch_window wait. ObjId="
                               << id << " Addr=" << address);
    aoResponseValue_ = answered;
    // A command that waited outside an active batch was answered "exec OK" when it was taken.
    if (execOkSent_.erase(id) == 0) SetAnalogOutputResponse(id, answered, CDatabaseEngine::ExecOk);
    const std::vector<uint16_t> registers = AoRegisters(code, raw, IsSingleRegister(address));
    // Holds what PopDeferredAnalogOutput needs to rebuild the command, should it have to wait.
    const AoCommand taken{v, command.command, command.NORM};

    // A window of 0 turns batching off. Normalised outputs stay out because they are written with
    // function code 6, and an output without neighbours has nothing to share a write with.
    const bool eligible = batching && aoBatchEnabled_ && aoBatchWindowMs_ != 0 && code != kAoNormalized && neighbours;
    // The erase makes the mark good for one pass. In Single mode it keeps the commands of an
    // expired batch from starting the same batch again and running into the same time-out.
    const bool bypass = bypassOnce_.erase(id) > 0;
    if (bypass) LOG4CXX_TRACE(log, "AO batch bypass once ObjId=" << id << " reason=timeout_with_blanks");
    if (!bypass && eligible) {
        bool collect = false;
        if (aoBatchActive_) {
            if (IsInAoBatchRange(id)) {
                collect = true;
            } else {
                // One command is kept per output, so a later one replaces an earlier one that
                // still waits. The entry in execOkSent_ keeps "exec OK" from being sent a second
                // time when the command is taken out again.
                deferred_[id] = taken;
                execOkSent_.insert(id);
                LOG4CXX_DEBUG(log, "AO batch defer ObjId=" << id << " reason=outside-active-range"
                                                           << " deferred_count=" << deferred_.size());
                SetState(PS_WAIT_COMM_DELAY_START);
                return;
            }
        } else {
            std::vector<uint32_t> range;
            // A range of one output gains nothing from waiting, so it falls through to the
            // immediate write.
            if (CollectAoRange(id, range) && range.size() >= 2) {
                aoBatchActive_ = true;
                aoBatchRange_ = range;
                // The window runs from the first command and is not restarted by later ones, so a
                // steady flow of commands cannot put off the write.
                aoBatchTimer_.StartMs(aoBatchWindowMs_);
                LOG4CXX_DEBUG(log, "AO batch started ObjId=" << id << " range_count=" << range.size()
                                                             << " window_ms=" << aoBatchWindowMs_);
                collect = true;
            } else {
                LOG4CXX_TRACE(log, "AO batch skipped ObjId=" << id << " reason=no contiguous range");
            }
        }
        if (collect) {
            // A repeated command for the same output within the window overwrites the earlier one;
            // the newest value is written.
            collected_[id] = taken;
            collectedRegisters_[id] = registers;
            LOG4CXX_TRACE(log, "AO batch collect ObjId=" << id << " touched=" << collected_.size() << "/"
                                                         << aoBatchRange_.size());
            // Once the last output of the range has its command, nothing is left to wait for: with
            // three outputs in the range, the third distinct one triggers the write before the
            // window ends.
            if (IsAoBatchRangeComplete()) {
                LOG4CXX_DEBUG(log, "AO batch early flush ObjId=" << id << " reason=full-range-touched");
                FlushAoBatch(true);
            } else if (!FlushAoBatch(false)) {
                LOG4CXX_TRACE(log, "AO batch waiting ObjId=" << id << " remaining_ms=" << aoBatchTimer_.RemainingMs());
                SetState(PS_WAIT_COMM_DELAY_START);
            }
            return;
        }
    }
    LOG4CXX_TRACE(log, "AO immediate path ObjId=" << id << " batch_enabled=" << (aoBatchEnabled_ ? 1 : 0)
                                                  << " has_neighbours=" << (neighbours ? 1 : 0)
                                                  << " single_reg=" << (code == kAoNormalized ? 1 : 0));
    // sent_ and pending_ describe the write in flight. What an earlier write left there must go,
    // or the device's answer would be given to those outputs as well.
    sent_.clear();
    pending_.clear();
    sent_[id] = taken;
    pending_[id] = registers;
    const uint32_t offset = WireOffset(address - 1);
    // Function code 6 carries a single register, so just the first encoded one is sent.
    if (code == kAoNormalized) {
        const uint16_t value = registers.empty() ? 0 : registers[0];
        LOG4CXX_TRACE(log, "AO send immediate FN6 ObjId=" << id << " addr=" << offset << " val=" << value);
        BufferTemplate<5> pdu;
        pdu.Push(6);
        pdu.PutUIntBE(offset, 2);
        pdu.PutUIntBE(value, 2);
        framing_->Send(pdu);
        lastFunctionCode_ = 6;
        lastAddress_ = address;
        inFlight_ = InFlight::AnalogSingle;
        StartWaitResponse();
        return;
    }
    LOG4CXX_TRACE(log, "AO send immediate FN16 ObjId=" << id << " addr=" << offset << " regs=" << registers.size());
    BufferTemplate<8> data;
    for (uint16_t r : registers) data.PutUIntBE(r, 2);
    SendWriteMultipleRegisters(offset, data);
    // Both assignments must follow the call, which sets lastAddress_ to the wire offset and
    // inFlight_ to Clock. Set earlier they would be lost, and the answer would acknowledge no
    // analog command.
    lastAddress_ = address;
    inFlight_ = InFlight::AnalogSingle;
}

// Puts start on the wire unchanged, so a caller with a 1-based address has to convert it first.
// The quantity is half the data size: 12 bytes give 6 registers and a byte count of 12, and an odd
// last byte is dropped. The byte count is one byte, which limits the data to 127 registers.
void ModbusMaster::SendWriteMultipleRegisters(uint32_t start, const Buffer& data) {
    const uint32_t quantity = data.Size() / 2;
    BufferTemplate<256> pdu;
    pdu.Push(16);
    pdu.PutUIntBE(start, 2);
    pdu.PutUIntBE(quantity, 2);
    pdu.Push(static_cast<uint8_t>(2 * quantity));
    for (uint32_t i = 0; i < 2 * quantity; ++i) pdu.Push(static_cast<uint8_t>(data.at(i)));
    framing_->Send(pdu);
    lastFunctionCode_ = 16;
    lastAddress_ = start;
    lastCount_ = static_cast<uint16_t>(quantity);
    // The default is a write that answers no output command; the analog writes replace it after
    // the call.
    inFlight_ = InFlight::Clock;
    StartWaitResponse();
}

void ModbusMaster::MarkClockWrite() { inFlight_ = InFlight::Clock; }

// Looks for an output that starts exactly where this one ends, or ends exactly where this one
// starts. With a width of 2 at 40001, one at 40003 is a neighbour; one at 40004 leaves a gap and
// one at 40002 overlaps, so neither counts.
bool ModbusMaster::HasAoNeighbours(uint32_t id) const {
    auto self = aoById_.find(id);
    if (self == aoById_.end()) return false;
    const uint32_t a = aoRecords_[self->second].address;
    const uint32_t w = AoWidth(aoRecords_[self->second].code);
    for (const auto& [otherId, index] : aoById_) {
        if (otherId == id) continue;
        const uint32_t b = aoRecords_[index].address;
        const uint32_t bw = AoWidth(aoRecords_[index].code);
        if (b == a + w || a == b + bw) return true;
    }
    return false;
}

// Sorts the outputs by address and grows the range from the given one in both directions while one
// output's end meets the next one's start. For width 2 at 40001, 40003, 40005 and 40009, starting
// from 40003 gives the first three, since 40005 + 2 is not 40009.
bool ModbusMaster::CollectAoRange(uint32_t id, std::vector<uint32_t>& range) const {
    struct Item {
        uint32_t address, width, id;
    };
    std::vector<Item> items;
    for (const auto& [aoId, index] : aoById_) {
        const AoRecord& r = aoRecords_[index];
        items.push_back({r.address, IsSingleRegister(r.address) ? 1 : AoWidth(r.code), aoId});
    }
    std::sort(items.begin(), items.end(),
              [](const Item& x, const Item& y) { return x.address != y.address ? x.address < y.address : x.id < y.id; });
    auto self = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
    if (self == items.end()) return false;
    std::size_t first = static_cast<std::size_t>(self - items.begin()), last = first;
    while (first > 0 && items[first - 1].address + items[first - 1].width == items[first].address) --first;
    while (last + 1 < items.size() && items[last].address + items[last].width == items[last + 1].address) ++last;
    range.clear();
    // The ids are stored in address order, not id order; FlushAoBatch relies on this to build runs
    // of consecutive registers.
    for (std::size_t i = first; i <= last; ++i) range.push_back(items[i].id);
    return true;
}

bool ModbusMaster::IsInAoBatchRange(uint32_t id) const {
    return std::find(aoBatchRange_.begin(), aoBatchRange_.end(), id) != aoBatchRange_.end();
}

bool ModbusMaster::IsAoBatchRangeComplete() const {
    // Without this check the empty range of an inactive batch would count as complete.
    if (!aoBatchActive_) return false;
    for (uint32_t id : aoBatchRange_)
        if (!collected_.count(id)) return false;
    return true;
}

// Sends at most one write per call, since one request at a time can wait for its answer. Runs
// queued by an earlier flush go before the batch being collected. The argument serves the log
// alone.
bool ModbusMaster::FlushPendingBatchWrites(const char* where) {
    if (!queuedRuns_.empty()) {
        AoRun run = std::move(queuedRuns_.front());
        queuedRuns_.pop_front();
        SendAoRun(std::move(run));
        LOG4CXX_TRACE(GetLogger(), "AO batch run sent in " << where);
        return true;
    }
    if (aoBatchActive_ && FlushAoBatch(false)) {
        LOG4CXX_TRACE(GetLogger(), "AO batch flushed in " << where);
        return true;
    }
    return false;
}

// Ends the active batch when it is full, forced or out of time. True means that a write left.
// False can mean that the window is still open, but also that the batch was dissolved without a
// write, so a caller must not take the batch to be still active.
bool ModbusMaster::FlushAoBatch(bool force) {
    if (!aoBatchActive_ || aoBatchRange_.empty()) return false;
    const log4cxx::LoggerPtr& log = GetLogger();
    const bool full = IsAoBatchRangeComplete();
    const bool expired = aoBatchTimer_.IsExpired();
    if (!expired && !force && !full) return false;
    const std::size_t r = aoBatchRange_.size();
    // The window ended with outputs of the range untouched. Single and Nack settle the batch here;
    // the other modes go on and fill the blanks from the registers last written.
    if (expired && !force && !full) {
        const std::size_t n = collected_.size();
        if (aoBatchMode_ == AoBatchMode::Single) {
            for (const auto& [id, command] : collected_) {
                // The commands move to deferred_ before the batch state is cleared, which would
                // otherwise lose them. They then go out one at a time through
                // SendPendingOutputCommand.
                deferred_[id] = command;
                bypassOnce_.insert(id);
                execOkSent_.insert(id);
            }
            LOG4CXX_ERROR(log, "AO batch timeout with blanks: sending touched AO commands one-by-one. touched="
                                   << n << " range=" << r << " missing=" << r - n);
            ClearAoBatchState();
            return false;
        }
        if (aoBatchMode_ == AoBatchMode::Nack) {
            for (const auto& [id, command] : collected_)
                SetAnalogOutputResponse(id, static_cast<float>(command.value), CDatabaseEngine::ExecDoneNack);
            LOG4CXX_ERROR(log, "AO batch timeout with blanks: dropped touched AO commands. dropped="
                                   << n << " range=" << r << " missing=" << r - n);
            ClearAoBatchState();
            return false;
        }
    }
    // The payload: every output of the range with its commanded registers, else the
    // registers last written to it. An output never written since start is left out, so the
    // range may split into several runs, each one write.
    bool found = false;
    // Counts the width of each configured output of the range, including those left out below, so
    // the limit applies to the range as a whole and not to a single run.
    uint32_t total = 0;
    std::vector<AoRun> runs;
    AoRun current;
    uint32_t nextAddress = 0;
    auto close = [&] {
        // A run made up of last written values alone is dropped, as it would change nothing that
        // was commanded.
        if (!current.commands.empty()) runs.push_back(current);
        current = AoRun();
    };
    // Take outputs of width 2 at 40001, 40003, 40005 and 40007, with the first and last commanded,
    // the second written before and the third never. The third closes a run of 4 registers from
    // 40001, and the last forms its own run of 2 registers from 40007.
    for (uint32_t id : aoBatchRange_) {
        auto index = aoById_.find(id);
        if (index == aoById_.end()) continue;
        const AoRecord& record = aoRecords_[index->second];
        const uint32_t width = IsSingleRegister(record.address) ? 1 : AoWidth(record.code);
        found = true;
        total += width;
        std::vector<uint16_t> registers;
        auto collected = collectedRegisters_.find(id);
        auto written = lastWritten_.find(id);
        if (collected != collectedRegisters_.end())
            registers = collected->second;
        else if (written != lastWritten_.end())
            registers = written->second;
        else {
            close();
            continue;
        }
        // The run's length must match the widths used for the addresses, or the registers after
        // this output would land on the wrong ones.
        registers.resize(width, 0);
        if (!current.registers.empty() && record.address != nextAddress) close();
        if (current.registers.empty()) current.start = record.address;
        current.registers.insert(current.registers.end(), registers.begin(), registers.end());
        current.perOutput[id] = registers;
        // An output filled in from its last value has no command waiting, so it goes into
        // perOutput but gets no answer.
        if (collected_.count(id)) current.commands[id] = collected_.at(id);
        nextAddress = record.address + width;
    }
    close();
    if (!found || total == 0 || total > kMaxWriteRegisters) {
        LOG4CXX_DEBUG(log, "AO batch flush cancelled: invalid payload start_set=" << (found ? 1 : 0)
                                                                                << " total_regs=" << total);
        // These commands were already answered "exec OK" when taken, so they still need a final
        // answer.
        for (const auto& [id, command] : collected_)
            SetAnalogOutputResponse(id, static_cast<float>(command.value), CDatabaseEngine::ExecDoneNack);
        ClearAoBatchState();
        return false;
    }
    const char* reason = full ? "full-range" : expired ? "timer" : force ? "force" : "unknown";
    for (AoRun& run : runs) {
        run.reason = reason;
        LOG4CXX_DEBUG(log, "AO batch flush send FN16 start=" << run.start << " regs=" << run.registers.size()
                                                            << " obj_count=" << r << " reason=" << reason);
    }
    // The runs hold their own copies, so the batch can be cleared before sending; new commands may
    // then start another batch.
    ClearAoBatchState();
    if (runs.empty()) return false;
    // One request can be in flight, so the other runs wait for FlushPendingBatchWrites to send
    // them one by one.
    for (std::size_t i = 1; i < runs.size(); ++i) queuedRuns_.push_back(std::move(runs[i]));
    SendAoRun(std::move(runs[0]));
    return true;
}

void ModbusMaster::SendAoRun(AoRun run) {
    BufferTemplate<2 * kMaxWriteRegisters> data;
    for (const auto& [id, registers] : run.perOutput)
        LOG4CXX_TRACE(GetLogger(), "AO batch flush item ObjId=" << id << " regs=" << registers.size());
    for (uint16_t reg : run.registers) data.PutUIntBE(reg, 2);
    SendWriteMultipleRegisters(WireOffset(run.start - 1), data);
    // As in SendAnalogOutput, these fields are set after the call because it overwrites
    // lastAddress_ and inFlight_. sent_ names the outputs to answer, pending_ the registers to
    // remember once the device accepts them.
    lastAddress_ = run.start;
    sent_ = std::move(run.commands);
    pending_ = std::move(run.perOutput);
    inFlight_ = InFlight::AnalogBatch;
}

void ModbusMaster::ClearAoBatchState() {
    if (aoBatchActive_ || !aoBatchRange_.empty() || !collected_.empty())
        LOG4CXX_TRACE(GetLogger(), "AO batch clear state active=" << (aoBatchActive_ ? 1 : 0)
                                                                  << " range=" << aoBatchRange_.size()
                                                                  << " latest=" << collected_.size());
    // deferred_, bypassOnce_, execOkSent_ and queuedRuns_ are left alone, since they hold commands
    // and runs that outlive the batch.
    aoBatchActive_ = false;
    aoBatchRange_.clear();
    collected_.clear();
    collectedRegisters_.clear();
}

// Takes the waiting command with the lowest output id, not the oldest one. The kind and the
// normalised flag are restored too, so SendAnalogOutput treats it like a new command.
bool ModbusMaster::PopDeferredAnalogOutput(CDatabaseEngine::SAnalogOutputCommand& command, uint32_t& id) {
    if (deferred_.empty()) return false;
    auto first = deferred_.begin();
    id = first->first;
    command.value = first->second.value;
    command.command = first->second.kind;
    command.NORM = first->second.normalised;
    deferred_.erase(first);
    LOG4CXX_TRACE(GetLogger(), "AO batch deferred pop ObjId=" << id << " pending=" << deferred_.size());
    return true;
}

// --- answers ----------------------------------------------------------------------------------

void ModbusMaster::AnswerAoRun(uint32_t state) {
    const log4cxx::LoggerPtr& log = GetLogger();
    const bool ok = state == CDatabaseEngine::ExecDoneOk;
    // With no list of sent commands, the answer goes to the output and value that SendAnalogOutput
    // handled last.
    if (sent_.empty()) {
        LOG4CXX_TRACE(log, "AO single write " << (ok ? "ACK" : "NACK") << " ObjId=" << lastAoId_);
        SetAnalogOutputResponse(lastAoId_, aoResponseValue_, state);
        return;
    }
    LOG4CXX_DEBUG(log, "AO batch write " << (ok ? "ACK" : "NACK") << " count=" << sent_.size());
    for (const auto& [id, command] : sent_) SetAnalogOutputResponse(id, static_cast<float>(command.value), state);
    // Registers are remembered only after the device accepted them, filled-in ones included. After
    // a refusal the earlier values stay, so a later batch does not fill a blank with a value the
    // device rejected.
    if (ok)
        for (auto& [id, registers] : pending_) lastWritten_[id] = registers;
    sent_.clear();
    pending_.clear();
}

// Gives the final positive answer to the command whose write succeeded. A read or a clock write in
// flight matches neither branch, so its answer reaches no output.
void ModbusMaster::AnswerWriteResponse(uint8_t functionCode) {
    // Only the command whose write is in flight is answered.
    if (inFlight_ == InFlight::DigitalOutput) {
        // A select the device acknowledged lets the output's next execute of that state go out.
        const bool select = doSelectInFlight_;
        if (select) doFieldSelections_[lastDoId_] = doResponseValue_;
        doSelectInFlight_ = false;
        AcknowledgeDigitalOutputCommand(lastDoId_);
        SetDigitalOutputResponse(lastDoId_, doResponseValue_,
                                 select ? CDatabaseEngine::SelectOk : CDatabaseEngine::ExecDoneOk);
    } else if ((inFlight_ == InFlight::AnalogSingle || inFlight_ == InFlight::AnalogBatch) &&
               (functionCode == 6 || functionCode == 16)) {
        AnswerAoRun(CDatabaseEngine::ExecDoneOk);
    }
}

// The negative counterpart of AnswerWriteResponse, with the same choice by inFlight_. Function
// codes other than the four write codes return at once, so a failed read refuses no command.
void ModbusMaster::FunctionFailed(uint8_t functionCode) {
    const bool write = functionCode == 5 || functionCode == 15 || functionCode == 6 || functionCode == 16;
    if (!write) return;
    if (inFlight_ == InFlight::DigitalOutput) {
        const bool select = doSelectInFlight_;
        // With the selection gone, SendDigitalOutput refuses an execute until a new select is
        // acknowledged.
        if (select) doFieldSelections_.erase(lastDoId_);
        doSelectInFlight_ = false;
        AcknowledgeDigitalOutputCommand(lastDoId_);
        SetDigitalOutputResponse(lastDoId_, doResponseValue_,
                                 select ? CDatabaseEngine::SelectNack : CDatabaseEngine::ExecDoneNack);
    } else if ((inFlight_ == InFlight::AnalogSingle || inFlight_ == InFlight::AnalogBatch) &&
               (functionCode == 6 || functionCode == 16)) {
        AnswerAoRun(CDatabaseEngine::ExecDoneNack);
    }
}

}  // namespace Gateway::Protocol::Modbus
