/*
 * Runs the master side of a Modbus link to a device that, besides ordinary inputs, keeps a ring of
 * time-stamped events. The constructor takes digital inputs at certain addresses out of the
 * ordinary poll tables. These inputs are first read as bits until each has reported a state; after
 * that a counter register is polled instead. A change of the counter sets how many events are
 * pending, and Process() then reads them in blocks that the holding register handler turns into
 * stamped input values. A timeout drops the pending events and starts again with the bit reads.
 */
#include "modbus/ModbusMasterVip.h"

#include <algorithm>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "port/Buffer.h"
#include "protocol/ChannelIface.h"

namespace Gateway::Protocol::Modbus {

using Gateway::Port::Buffer;
using Gateway::Port::BufferTemplate;

// The lower bound is tested first, because the unsigned subtraction would wrap for a start below
// the area. The end of the area is exclusive.
bool VipIsEventRegister(uint32_t start) { return start >= kVipEventArea && start - kVipEventArea < kVipEventAreaSize; }

// Takes the zero-based address, so callers pass the object address minus one. Both ends of a range
// belong to it: object 3889 is tested as 3888 and matches the first range.
bool VipIsSpecificAddress(uint32_t a) {
    static const std::pair<uint32_t, uint32_t> ranges[] = {
        {3888, 3890}, {4000, 4005}, {4014, 4015}, {4100, 4102}, {4104, 4104}, {4112, 4122}, {4125, 4141},
        {4160, 4164}, {4192, 4192}, {4208, 4210}, {4226, 4229}, {4238, 4239},
    };
    for (const auto& [from, to] : ranges)
        if (a >= from && a <= to) return true;
    return false;
}

ModbusMasterVip::ModbusMasterVip(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : ModbusMaster(channel, setup, node) {
    singleAnalogOutputs_ = true;
    const log4cxx::LoggerPtr& log = GetSetupLogger();
    for (uint32_t i = 0; i < diRecords_.size(); ++i) {
        const DiRecord& r = diRecords_[i];
        // Multiples of 10000 are no valid object numbers here. Address 0 is caught too, which
        // keeps the subtraction of one below from wrapping.
        if (r.address % 10000 == 0) {
            LOG4CXX_ERROR(log, boost::format("%1%, %2%, %3%") % "Bad object address" % r.address % "ignoring object");
            continue;
        }
        if (VipIsSpecificAddress(r.address - 1)) {
            LOG4CXX_DEBUG(log, "VIP | " << "VIP410 specific address found");
            specificBySetupId_[r.setupId] = i;
            specificByAddress_[r.address] = i;
            // An entry here means that the state of this input is still unknown.
            // ProcessReadBitsResponse() removes it when a bit for the address arrives.
            awaiting_[r.address] = 0;
            // Without these two removals the input would also stay in the tables of the ordinary
            // digital poll.
            diById_.erase(r.setupId);
            diByAddress_.erase(r.address);
        }
        LOG4CXX_DEBUG(log, "VIP | " << boost::format("%1%: %2% - %3% || modb_addr: %4%") % "DI Object Id - Conf Id" %
                                           r.setupId % i % r.address);
    }
    // The iterators are set only after the tables have their final content, since erasing the
    // element an iterator points to would invalidate it.
    specificIterator_ = specificBySetupId_.end();
    diPoll_ = diById_.end();
    // Full set of addresses, kept to refill awaiting_ after a timeout or when a refresh of all
    // values is requested.
    awaitingSaved_ = awaiting_;
}

CProtocol::ProcessReturnValue ModbusMasterVip::Process() {
    if (GetStatus().GetState() == ProtocolStatus::Disabled) {
        RequestDelayUs(1000000);
        return Success;
    }
    RestartIfInitializationReset();
    // giPending_ makes sure awaiting_ is refilled once per refresh. Refilling it on each call
    // would undo the progress of the bit reads, and the refresh would not finish.
    if (IsRefreshAllValuesRequested() && !giPending_) {
        giPending_ = true;
        awaiting_ = awaitingSaved_;
    }
    // Pending events go ahead of time sync, output commands and polling, because this branch
    // returns before the switch. It waits until awaiting_ is empty, so that every special input
    // has a start state before its changes are reported.
    if (awaiting_.empty() && pendingEvents_ != 0 && GetState() == PS_SEND_NEXT && IsPortOpen() && LineReady()) {
        vipRequestEvents();
        return Nothing;
    }
    switch (GetState()) {
    case PS_INITIALIZE: SetState(PS_WAIT_COMM_DELAY_START); return Nothing;
    case PS_WAIT_RESPONSE:
        if (responseTimer_.IsExpired()) {
            FunctionFailed(lastFunctionCode_);
            EndExchange();
            SetState(PS_WAIT_COMM_DELAY_START);
            ClearPortBuffers(false);
            LeaveLineToGoQuiet();
            // After a timeout the events still to be fetched are given up. Refilling awaiting_
            // makes up for them, as the current states are then read again as bits.
            eventsInRead_ = 0;
            pendingEvents_ = 0;
            awaiting_ = awaitingSaved_;
            return Failure;
        }
        if (framing_->WaitResponse()) {
            // The delay is wanted in microseconds. The cast comes before the multiplication so
            // that it is done in 64 bits.
            RequestDelayUs(static_cast<int64_t>(responseTimer_.RemainingMs()) * 1000);
            return Nothing;
        }
        return ExchangeFailed() ? Failure : Success;
    case PS_WAIT_COMM_DELAY: RequestDelayUs(static_cast<int64_t>(commDelayTimer_.RemainingMs()) * 1000); return Nothing;
    case PS_SEND_NEXT:
        if (!IsPortOpen()) {
            SetState(PS_WAIT_COMM_DELAY_START);
            return Failure;
        }
        if (!LineReady()) return Nothing;
        SendNextMessage();
        return Nothing;
    case PS_WAIT_COMM_DELAY_START:
        commDelayTimer_.Restart();
        SetState(PS_WAIT_COMM_DELAY);
        return Nothing;
    default: return Nothing;
    }
}

void ModbusMasterVip::SendNextMessage() {
    ClearPortBuffers(true);
    if (IsTimesyncRequested()) {
        LOG4CXX_INFO(GetLogger(), "Syncing VIP time");
        vipSendTime();
        ClearTimesyncRequest();
        return;
    }
    // A command that was sent uses up this turn, so inputs are polled only when no output is
    // waiting.
    if (SendPendingOutputCommand(false)) return;
    SendNextInputRequest();
}

void ModbusMasterVip::SendNextInputRequest() {
    if (!DiPollAtEnd()) {
        PollDigitalInputs();
        return;
    }
    if (!AiPollAtEnd()) {
        PollAnalogInputs();
        return;
    }
    // Reached when both ordinary polls are at their end, so one special request at most goes out
    // per round. If the iterator is at the end, this round only rewinds it and sends nothing. With
    // no special inputs it stays at the end, and the event counter is not polled either.
    if (specificIterator_ == specificBySetupId_.end())
        specificIterator_ = specificBySetupId_.begin();
    else
        vipPollNext();
    diPoll_ = diById_.begin();
    aiPoll_ = aiById_.begin();
    EndPollRound();
    MarkInitializedOnce();
}

void ModbusMasterVip::vipPollNext() {
    if (awaiting_.empty()) {
        // Keeps the last known counter as the base from which vipProcessEventCheck() computes the
        // number of new events. The iterator is left where it is, so the counter is polled again
        // in the next round.
        previousEventCounter_ = eventCounter_;
        SendInputRequest(kVipEventArea, 2);
        return;
    }
    // Joins neighbouring addresses into one read as long as the table yields them in sequence.
    // Objects 4001, 4002 and 4003 become a read of 3 bits from 4000; a gap ends the run, and the
    // iterator stays on the input that starts the next one.
    const uint32_t first = diRecords_[specificIterator_->second].address;
    uint32_t previous = first;
    uint16_t count = 1;
    ++specificIterator_;
    // A read of bits never asks for more than Modbus allows.
    while (specificIterator_ != specificBySetupId_.end() && count < kMaxReadBits) {
        const uint32_t next = diRecords_[specificIterator_->second].address;
        if (next != previous + 1) break;
        previous = next;
        ++count;
        ++specificIterator_;
    }
    SendInputRequest(first - 1, count);
}

void ModbusMasterVip::SendInputRequest(uint32_t start, uint16_t count) {
    // The answer carries neither address nor count, so the response handlers rely on these fields
    // to know what they are decoding.
    lastCount_ = count;
    lastAddress_ = start;
    lastFunctionCode_ = FunctionCodeForAddress(start);
    BufferTemplate<5> pdu;
    pdu.Push(lastFunctionCode_);
    // Event registers go on the wire unchanged; other addresses are first converted by
    // WireOffset().
    pdu.PutUIntBE(VipIsEventRegister(start) ? start : WireOffset(start), 2);
    pdu.PutUIntBE(count, 2);
    // A read as the standard master's: its answer is checked against it, an exception fails it.
    ReadSent();
    framing_->Send(pdu);
    StartWaitResponse();
}

void ModbusMasterVip::Process(const Buffer& pdu) {
    const uint32_t functionCode = pdu.Size() > 0 ? pdu.at(0) : 0;
    // The answer to the counter read has the function code, the byte count and two registers, so
    // the second register, the counter, is at bytes 4 and 5. Event blocks start two registers
    // further on and do not match this address. An unchanged counter falls through to the base
    // class.
    if (!(functionCode & 0x80) && lastAddress_ == kVipEventArea && pdu.Size() >= 6 &&
        pdu.GetUIntBE(4, 2) != eventCounter_) {
        vipProcessEventCheck(pdu);
        ReadAnswered();
        EndExchange();
        SetState(PS_WAIT_COMM_DELAY_START);
        return;
    }
    if ((functionCode & 0x80) && pendingEvents_ != 0) {
        // The device refused the block, so its events are skipped; otherwise the same read would
        // be repeated without end. With 23 pending and 10 in the read, 13 remain.
        pendingEvents_ -= std::min(eventsInRead_, pendingEvents_);
        eventsInRead_ = 0;
    }
    ModbusMaster::Process(pdu);
}

void ModbusMasterVip::vipProcessEventCheck(const Buffer& pdu) {
    eventCounter_ = pdu.GetUIntBE(4, 2);
    eventRingIndex_ = eventCounter_ % kVipEventSlots;
    // The first counter value only serves as a base. How many of the events in the table are new
    // cannot be told yet, so none are fetched.
    if (!eventCounterInitialized_) {
        LOG4CXX_INFO(GetLogger(), "Init Ev C");
        pendingEvents_ = 0;
        eventCounterInitialized_ = true;
        return;
    }
    const uint32_t n = previousEventCounter_ < eventCounter_ ? eventCounter_ - previousEventCounter_
                                                             : eventCounter_ + 0xFFFF - previousEventCounter_;
    pendingEvents_ = n;
    if (n > kVipEventSlots) {
        LOG4CXX_WARN(GetLogger(), "Some old events were lost in VIP event table due to capacity limits (max 100). "
                                  "Nr of recent events = "
                                      << n);
        // The ring holds no more than this, so older events are already overwritten.
        pendingEvents_ = kVipEventSlots;
    }
}

void ModbusMasterVip::vipRequestEvents() {
    // Finds the oldest pending slot, counting back from the ring index, which is one past the
    // newest. Index 5 with 3 pending gives slot 2. Index 2 with 5 pending gives the third slot
    // from the end of the ring: those 3 are read first, and the next call, with 2 pending, starts
    // at slot 0.
    int s = static_cast<int>(eventRingIndex_) - static_cast<int>(pendingEvents_);
    if (eventRingIndex_ <= pendingEvents_) s += static_cast<int>(kVipEventSlots);
    if (s >= static_cast<int>(kVipEventSlots)) s = 0;
    if (s < 0) s = 0;
    const uint32_t slot = static_cast<uint32_t>(s);
    // A read must not run past the last slot of the ring. A slot is 12 registers, so ten of them
    // make 120, within the 125 registers Modbus allows per read.
    const uint32_t n = std::min<uint32_t>({10u, pendingEvents_, kVipEventSlots - slot});
    eventsInRead_ = n;
    SendInputRequest(kVipEventArea + 2 + 12 * slot, static_cast<uint16_t>(12 * n));
}

void ModbusMasterVip::ProcessReadHoldingRegistersResponse(const Buffer& pdu) {
    uint32_t r = lastAddress_ + 1;
    if (GetModbusSubType() == 10 && lastAddress_ >= 10000 && lastAddress_ <= 99998) r = lastAddress_ - 30000;
    auto found = aiByAddress_.find(r);
    if (found == aiByAddress_.end() && pendingEvents_ == 0) {
        // An unchanged event counter has no analog object and is normal, so it is not logged.
        if (!VipIsEventRegister(r - 1)) LOG4CXX_DEBUG(GetLogger(), "AI not found, address = " << r);
        return;
    }
    if (pdu.Size() < 2) return;
    // The byte count stated in the answer is cut to what was received, so the checks below hold
    // for a short frame too.
    const uint32_t byteCount = std::min<uint32_t>(pdu.at(1), pdu.Size() - 2);
    int type = 0;
    // The type of the first object sets the decoding for the whole answer.
    if (found != aiByAddress_.end()) type = aiRecords_[found->second].code;
    const bool wide = (type >= 1 && type <= 6) || (type >= 13 && type <= 15);
    const uint32_t items = pendingEvents_ != 0 ? eventsInRead_ : byteCount / (wide ? 4 : 2);
    const uint32_t step = wide ? 2 : (type >= 8 && type <= 12 ? 4 : 1);
    const bool inverted = GetModbusSubType() == 12;
    uint32_t offset = 2;
    for (uint32_t i = 0; i < items; ++i) {
        if (pendingEvents_ != 0) {
            // A slot is 24 bytes and follows the function code and byte count, so slot 1 covers
            // bytes 26 to 49. An incomplete slot ends the loop.
            const uint32_t slot = 2 + 24 * i;
            if (slot + 24 > byteCount + 2) break;
            const uint32_t address = pdu.GetUIntBE(slot + 12, 2);
            auto input = specificByAddress_.find(address + 1);
            if (input == specificByAddress_.end()) continue;
            // Every field of the slot's time is checked before it is converted: a slot whose time
            // is no time (month 13, 30 February, minute 60, a local time the zone skips or
            // repeats) is refused alone, and the other slots of the answer go on.
            const uint32_t year = 2000 + (pdu.at(slot + 3) & 0xFF), month = pdu.at(slot + 4) & 0x0F,
                           dayOfMonth = pdu.at(slot + 5) & 0x1F, hour = pdu.at(slot + 6) & 0x7F,
                           minute = pdu.at(slot + 7) & 0x3F, milliseconds = pdu.GetUIntBE(slot + 8, 2);
            // Starts as not_a_date_time, so whenever a check below fails the value stays special
            // and the slot is refused.
            boost::posix_time::ptime utc;
            if (month >= 1 && month <= 12 && dayOfMonth >= 1 &&
                dayOfMonth <= boost::gregorian::gregorian_calendar::end_of_month_day(
                                  static_cast<unsigned short>(year), static_cast<unsigned short>(month)) &&
                hour <= 23 && minute <= 59 && milliseconds <= 59999) {
                const boost::gregorian::date day(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                                 static_cast<unsigned short>(dayOfMonth));
                // The milliseconds field counts from the start of the minute and includes the
                // seconds: 14, 5 and 12345 give 14:05:12.345.
                const boost::posix_time::time_duration time = boost::posix_time::hours(hour) +
                                                              boost::posix_time::minutes(minute) +
                                                              boost::posix_time::milliseconds(milliseconds);
                utc = boost::posix_time::ptime(day, time);
                // Without a configured zone the time of the slot is taken as UTC.
                if (const boost::local_time::time_zone_ptr& zone = GetTimezone()) {
                    try {
                        utc = boost::local_time::local_date_time(
                                  day, time, zone, boost::local_time::local_date_time::EXCEPTION_ON_ERROR)
                                  .utc_time();
                    } catch (const std::exception&) {
                        utc = boost::posix_time::ptime();
                    }
                }
            }
            if (utc.is_special()) {
                refusedSlots_.Log(GetLogger(), log4cxx::Level::getWarn(), [&] {
                    return (boost::format("VIP event of input %1% refused: its time %2%-%3%-%4% %5%:%6% +%7% ms is "
                                          "no time") %
                            (address + 1) % year % month % dayOfMonth % hour % minute % milliseconds)
                        .str();
                });
                continue;
            }
            // Uses the same coding as the bit reads: 2 for set, 1 for clear.
            const uint8_t value = (pdu.at(slot + 21) & 1u) ? 2 : 1;
            AddDigitalInput(diRecords_[input->second].setupId, value, true, false, false, true, utc, false, false, 0);
            continue;
        }
        auto ai = aiByAddress_.find(r);
        if (ai != aiByAddress_.end()) {
            // A value that is only partly inside the answer is not decoded.
            if (offset + (wide ? 4 : 2) > byteCount + 2) break;
            const DecodedAnalog decoded = DecodeAnalogVip(pdu, offset, type, inverted);
            AddAnalogInput(aiRecords_[ai->second].setupId, decoded.value, false, false, false, false, false, true,
                           false);
            offset += decoded.size;
        }
        r += step;
    }
    if (pendingEvents_ != 0) {
        // The whole block is counted as done, including slots that were refused or unknown, so a
        // bad slot is not requested again. 23 pending events shrink to 13, 3 and 0 when no block
        // is cut by the ring end.
        if (eventsInRead_ < pendingEvents_) {
            pendingEvents_ -= eventsInRead_;
        } else {
            pendingEvents_ = 0;
            eventsInRead_ = 0;
        }
    }
}

void ModbusMasterVip::ProcessReadBitsResponse(const Buffer& pdu) {
    if (pdu.Size() < 2) return;
    const uint32_t bytes = std::min<uint32_t>(pdu.at(1), pdu.Size() - 2);
    for (uint32_t j = 0; j < lastCount_ && j / 8 < bytes; ++j) {
        const uint32_t address = lastAddress_ + 1 + j;
        auto input = specificByAddress_.find(address);
        // Once every state is known, bits are ignored and changes come from the event slots alone.
        if (input == specificByAddress_.end() || awaiting_.empty()) continue;
        awaiting_.erase(address);
        if (giPending_ && awaiting_.empty()) {
            giPending_ = false;
            RefreshAllValuesDone();
        }
        // Bits are packed with the lowest first: j = 10 is bit 2 of byte 3 of the answer.
        const bool set = (pdu.at(2 + j / 8) >> (j % 8)) & 1u;
        AddDigitalInput(diRecords_[input->second].setupId, set ? 2 : 1, true, false, false, true, false);
    }
}

void ModbusMasterVip::vipSendTime() {
    const boost::posix_time::ptime now = GetLocalTime();
    const auto date = now.date();
    const auto time = now.time_of_day();
    // Seconds and milliseconds share one field: 12.345 s becomes 12345. The largest value, 59999,
    // fits its two bytes. Boost counts fractions in microseconds by default, hence the division.
    const uint32_t msInMinute =
        static_cast<uint32_t>(time.seconds()) * 1000 + static_cast<uint32_t>(time.fractional_seconds() / 1000);
    BufferTemplate<8> data;
    // The eight bytes fill four registers, with the two-digit year in the low byte of the first.
    // Local time is sent, which matches the event slots being converted from local time.
    data.Push(0);
    data.Push(static_cast<uint8_t>(date.year() % 100));
    data.Push(static_cast<uint8_t>(date.month().as_number()));
    data.Push(static_cast<uint8_t>(date.day().as_number()));
    data.Push(static_cast<uint8_t>(time.hours()));
    data.Push(static_cast<uint8_t>(time.minutes()));
    data.PutUIntBE(msInMinute, 2);
    SendWriteMultipleRegisters(2, data);
}

}  // namespace Gateway::Protocol::Modbus
