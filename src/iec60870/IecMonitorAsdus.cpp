// Monitor-direction ASDUs of the stations: consecutive records of one code and one type at the
// front of InputEvents become the objects of one ASDU in sndData.
#include <boost/date_time/posix_time/posix_time.hpp>

#include <mutex>

#include "database/DataEventBufferInterface.h"
#include "database/DbObject.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "runtime/Metrics.h"

namespace iec60870 {

// One decoded event of InputEvents. A reader fills the member of its own kind and leaves the other
// two at their defaults, so whoever uses the record must know which reader ran. The time fields
// count only while timed is true.
struct CIecStationLayer::SRecord {
    uint32_t code = 0;
    bool timed = false;
    protocol::STimeTag time;
    bool timeInvalid = false;
    coreToProt::SEventDigitalInput digital;
    coreToProt::SEventAnalogInput analog;
    coreToProt::SEventCounterInput counter;
};

namespace {

// The three codes from 1100 to 1102 carry a time-tagged image; with another code DecodeRecord
// expects the plain one.
bool IsTimedCode(uint32_t code) { return code >= 1100 && code <= 1102; }

// Decodes the plain or time-tagged image of a kind; false when the size is not the record's.
template <class Timed, class Plain>
bool DecodeRecord(const CEventQueue::CEvent& event, Plain& plain, protocol::STimeTag& time, bool& timeInvalid) {
    const uint32_t code = static_cast<uint32_t>(event.GetCode());
    try {
        // The code alone decides which image is expected. A tagged image is handed to Decode
        // together with its length, and an exception from there ends as false; a plain image must
        // match the record size exactly before it is read, because DecodeFrom gets no length.
        if (IsTimedCode(code)) {
            const Timed timed = Timed::Decode(event.GetData(), event.GetLength());
            plain = timed.event;
            time = timed.time;
            timeInvalid = timed.timeInvalid;
        } else {
            if (event.GetLength() != Plain::Size) return false;
            plain = Plain::DecodeFrom(event.GetData());
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// With timeTypeUp a tagged record goes out with the short tag, which holds no date or hour.
// BuildMonitorAsdu then has to keep the outstation's hour current through clock ASDUs.
ETimeTag CIecStationLayer::TimeTagOf(uint32_t code) const {
    if (!IsTimedCode(code)) return ETimeTag::None;
    return timeTypeUp ? ETimeTag::Short : ETimeTag::Long;
}

// Changes the type identification, not the record: rec.timed stays true for a record whose type
// has lost its tag. ReadCounter does not pass through here, so counters keep their tagged type
// even with forceNoTime.
uint8_t CIecStationLayer::Untimed(uint8_t type) const {
    return role_.forceNoTimeApplies && GetOptions().forceNoTime ? C101Data::GetUntimedTypeId(type) : type;
}

// Decodes the event, finds its object and works out the type it would be sent as, without touching
// the queue. On false the outputs may be half filled; BuildMonitorAsdu then drops the record and
// SequenceRun ends its count.
bool CIecStationLayer::ReadDigital(const CEventQueue::CEvent& event, int32_t& index, uint8_t& type, SRecord& rec) {
    rec.code = static_cast<uint32_t>(event.GetCode());
    rec.timed = IsTimedCode(rec.code);
    if (!DecodeRecord<coreToProt::SEventDigitalInputWithTimetag>(event, rec.digital, rec.time, rec.timeInvalid)) {
        LOG4CXX_WARN(GetLogger(), role_.digitalWarningPrefix << "_getEventData " << (rec.timed ? 1 : 2)
                                                             << " Wrong buffer size");
        return false;
    }
    const auto& table = GetSlaveObjects()->DigitalInputs();
    // The record carries the object's id, while the table is read by position. The position goes
    // back to the caller, which needs it for the object address.
    index = table.searchObjectById(rec.digital.index);
    if (index < 0) return false;
    SDiConf conf;
    table.getObjectConf(static_cast<uint32_t>(index), conf);
    type = Untimed(DigitalTypeId(conf.pointKind, rec.digital.sn, TimeTagOf(rec.code)));
    return true;
}

// Works as ReadDigital does, but the type also depends on the configured value format and, for
// roles with bitstring objects, on the database object's own format.
bool CIecStationLayer::ReadAnalog(const CEventQueue::CEvent& event, int32_t& index, uint8_t& type, SRecord& rec) {
    rec.code = static_cast<uint32_t>(event.GetCode());
    rec.timed = IsTimedCode(rec.code);
    if (!DecodeRecord<coreToProt::SEventAnalogInputWithTimetag>(event, rec.analog, rec.time, rec.timeInvalid)) {
        LOG4CXX_WARN(GetLogger(), "procEvent_analogInputEvent_getEventData 1 Wrong buffer size");
        return false;
    }
    const auto& table = GetSlaveObjects()->AnalogInputs();
    index = table.searchObjectById(rec.analog.index);
    if (index < 0) return false;
    SAiConf conf;
    table.getObjectConf(static_cast<uint32_t>(index), conf);
    bool bitstring = false;
    // The database object is looked up only for roles that know bitstrings, so in the other roles
    // a missing object does not cost the record.
    if (role_.bitstringObjects) {
        const Gateway::Database::DbObject* object = AnalogObject(rec.analog.index);
        if (!object) {
            // Dropped here: left at the front it would block every record behind it.
            LOG4CXX_WARN(GetLogger(), "procEvent_analogInputEvent: no analog input of index "
                                          << rec.analog.index << " in the protocol, record dropped");
            return false;
        }
        bitstring = object->GetFormat() == "Bitstring32";
    }
    type = Untimed(AnalogTypeId(role_, conf.ValueFormat(), bitstring, TimeTagOf(rec.code)));
    return true;
}

bool CIecStationLayer::ReadCounter(const CEventQueue::CEvent& event, int32_t& index, uint8_t& type, SRecord& rec) {
    rec.code = static_cast<uint32_t>(event.GetCode());
    rec.timed = IsTimedCode(rec.code);
    if (!DecodeRecord<coreToProt::SEventCounterInputWithTimetag>(event, rec.counter, rec.time, rec.timeInvalid)) {
        LOG4CXX_WARN(GetLogger(), "procEvent_counterInputEvent_getEventData " << (rec.timed ? 1 : 2)
                                                                               << " Wrong buffer size");
        return false;
    }
    index = GetSlaveObjects()->CounterInputs().searchObjectById(rec.counter.index);
    if (index < 0) return false;
    type = CounterTypeId(TimeTagOf(rec.code));
    return true;
}

// The reader and the acknowledgement kind must belong together: BuildMonitorAsdu picks the member
// of SRecord by the kind, and the matching reader is what fills it.
void CIecStationLayer::procEvent_digitalInputEvent(const CEventQueue::CEvent& event) {
    BuildMonitorAsdu(event, &CIecStationLayer::ReadDigital, AckDigital);
}

void CIecStationLayer::procEvent_analogInputEvent(const CEventQueue::CEvent& event) {
    BuildMonitorAsdu(event, &CIecStationLayer::ReadAnalog, AckAnalog);
}

void CIecStationLayer::procEvent_counterInputEvent(const CEventQueue::CEvent& event) {
    BuildMonitorAsdu(event, &CIecStationLayer::ReadCounter, AckCounter);
}

// Tells whether a value has waited too long and a newer one of the same object exists. Age alone
// is not enough: an old value that is still the latest stays topical. The event must be the one at
// the front of the queue, since the search starts behind it.
bool CIecStationLayer::Outdated(const CEventQueue::CEvent& event, uint32_t objectId) {
    // A queue time of 0 means the age is unknown, and the value then counts as current. Testing
    // the age first also spares fresh records the walk through the queue.
    if (event.QueuedAt() == 0 || CEventQueue::NowUs() - event.QueuedAt() <= kOutdatedAfterUs) return false;
    // A newer value of the object further back in the queue.
    CEventQueue& in = *GetInputEvents();
    CEventQueue::CEvent behind;
    for (std::size_t i = 1; in.At(i, behind); ++i) {
        const uint32_t code = static_cast<uint32_t>(behind.GetCode());
        if (code != coreToProt::AnalogInputStatus && code != coreToProt::AnalogInput &&
            code != coreToProt::AnalogInputWithTimetag) {
            continue;
        }
        coreToProt::SEventAnalogInput analog;
        protocol::STimeTag time;
        bool timeInvalid = false;
        if (DecodeRecord<coreToProt::SEventAnalogInputWithTimetag>(behind, analog, time, timeInvalid) &&
            analog.index == objectId) {
            return true;
        }
    }
    // Or one in the object's buffer that the core has not handed over yet.
    const Gateway::Database::DbObject* object = AnalogObject(objectId);
    Gateway::Database::DataEventBufferInterface* buffer = object ? object->GetBuffer() : nullptr;
    if (buffer == nullptr) return false;
    // The lock covers both the empty test and the access to the last entry, so the buffer cannot
    // be emptied between the two by a thread that takes the same mutex.
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    if (buffer->IsEmpty()) return false;
    const auto newest = buffer->Back();
    // A newest entry that is already acknowledged is no reason to call the queued value outdated.
    return newest && !newest->IsAcknowledged();
}

// Counts the records at the front, the first included, that share code and type and have addresses
// rising by one. Addresses 100, 101, 102, 105 give 3. Nothing is removed from the queue. The
// addresses come from the analog table, so this suits analog records only.
uint32_t CIecStationLayer::SequenceRun(const CEventQueue::CEvent& first, Reader read, uint8_t type) {
    CEventQueue& in = *GetInputEvents();
    uint32_t run = 0;
    uint32_t previous = 0;
    CEventQueue::CEvent event;
    for (std::size_t i = 0; in.At(i, event); ++i) {
        int32_t index = -1;
        uint8_t eventType = 0;
        SRecord rec;
        // The order of the tests matters: eventType and index are valid only after the reader has
        // succeeded.
        if (event.GetCode() != first.GetCode() || !(this->*read)(event, index, eventType, rec) || eventType != type) {
            break;
        }
        const uint32_t address = GetSlaveObjects()->AnalogInputs().getObjectAddress(static_cast<uint32_t>(index));
        // The first record has no predecessor, so its address is taken as it is.
        if (i > 0 && address != previous + 1) break;
        previous = address;
        ++run;
    }
    LOG4CXX_TRACE(GetLogger(), "procEvent_analogInputEvent input events size: " << in.Size()
                                                                                << " internal iterator: " << run);
    return run;
}

// Fills sndData from the front of the queue until the ASDU is full, the code or type changes, or a
// short tag needs another hour. A record is popped once it has been added or dropped; one that
// does not fit stays at the front and opens a later ASDU.
void CIecStationLayer::BuildMonitorAsdu(const CEventQueue::CEvent& first, Reader read, EAckKind kind) {
    CEventQueue& in = *GetInputEvents();
    int32_t index = -1;
    uint8_t type = 0;
    SRecord rec;
    if (!(this->*read)(first, index, type, rec)) {
        in.Pop();
        return;
    }
    const uint32_t code = rec.code;
    // Codes below 1000 are answers to an interrogation. They take its cause of transmission and
    // are counted off against it further down, whereas the others start from cause 3, spontaneous,
    // and wait for acknowledgement.
    const bool answer = code < 1000;
    uint8_t cot = 3;
    if (code == coreToProt::CounterInputStatus) {
        cot = 37;
    } else if (answer) {
        cot = GetInterrogationCot();
    }
    bool sequence = false;
    if (kind == AckAnalog && role_.analogSequences && !C101Data::IsTimeTaggedType(type)) {
        const uint32_t run = SequenceRun(first, read, type);
        // A sequence ASDU transmits just the first address and the receiver counts on from it, so
        // the form is chosen only if the run covers the whole queue. With five records queued and
        // a run of four, each object is sent with its own address.
        sequence = run >= 2 && run == in.Size();
    }
    sndData.SetHeader(type, sequence, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                      header_.objectAddressLength, 0);
    const boost::local_time::time_zone_ptr zone =
        GetProtocol() ? GetProtocol()->GetTimezone() : boost::local_time::time_zone_ptr();

    CEventQueue::CEvent event;
    while (in.Front(event)) {
        // Returning without a pop leaves the record for the next ASDU, and the objects gathered so
        // far are ready to be sent.
        if (!sndData.HasRoomForObject()) return;
        if (static_cast<uint32_t>(event.GetCode()) != code) break;
        if (!(this->*read)(event, index, type, rec)) {
            in.Pop();
            continue;
        }
        // All objects of an ASDU share the type in its header, so a record of another type has to
        // wait even though its code is the same.
        if (type != sndData.GetRawTypeId()) break;
        STimeFields tag;
        if (rec.timed) {
            try {
                tag = SplitLocalTime(protocol::TimeTagToPtime(rec.time), zone);
                tag.invalid = rec.timeInvalid;
            } catch (const std::exception&) {
                // A time that cannot be converted does not cost the value: it goes out with the
                // present time, marked invalid.
                tag = SplitLocalTime(protocol::UtcNow(), zone);
                tag.invalid = true;
            }
            // The short tag carries minutes and milliseconds only; the receiver takes date and
            // hour from the last clock ASDU. If that said 10h and this record is from 11:02,
            // objects already gathered are sent first. A later call finds the ASDU still empty and
            // sends the clock for 11h, and the record follows after that.
            if (timeTypeUp && (tag.year != sndDateTime.year || tag.month != sndDateTime.month ||
                               tag.day != sndDateTime.day || tag.hour != sndDateTime.hour)) {
                if (sndData.GetObjectCount() == 0) sendData_spontaneousTimesync(tag.year, tag.month, tag.day, tag.hour);
                return;
            }
        }
        uint32_t objectId = 0;
        SElement element;
        if (kind == AckDigital) {
            objectId = rec.digital.index;
            // An object that is not found is still sent, with its flags in use.
            bool useFlags = true;
            if (const Gateway::Database::DbObject* object = DigitalObject(objectId)) {
                useFlags = object->UseFlags();
            } else {
                LOG4CXX_WARN(GetLogger(), role_.digitalWarningPrefix << " exception: Object not found");
            }
            element = DigitalElement(type, rec.digital, useFlags);
        } else if (kind == AckAnalog) {
            objectId = rec.analog.index;
            // Its age cannot be told from an ASDU without time tag: once it is history, it goes
            // out not topical, and the newer value follows.
            if (!C101Data::IsTimeTaggedType(type) && !rec.analog.iv && !rec.analog.nt && Outdated(event, objectId)) {
                rec.analog.nt = true;
                LUMOX_COUNT("iec_outdated_values_sent_not_topical_total");
            }
            element = AnalogElement(type, rec.analog);
        } else {
            objectId = rec.counter.index;
            uint8_t sequenceNumber = 0;
            if (role_.counterSequenceNumbers) {
                // Each counter has its own sequence number, kept by table position. It runs from 0
                // to 31 and starts again at 0, as the counter's status octet has five bits for it.
                uint8_t& next = mCounterSequence[static_cast<uint32_t>(index)];
                sequenceNumber = next;
                next = static_cast<uint8_t>((next + 1) % 32);
            }
            element = CounterElement(rec.counter, sequenceNumber);
        }
        if (answer) {
            // A false result means the interrogation takes no further answer, so the record is
            // dropped unsent.
            if (!internal_decreaseGeneralInterrogationCounter(GetInterrogationCot())) {
                in.Pop();
                continue;
            }
        } else {
            // Entries are appended in the order of the objects in the ASDU, by kind and object id.
            // Interrogation answers get no entry.
            unAckedEvents.emplace_back(kind, objectId);
        }
        const uint32_t address = kind == AckDigital  ? GetSlaveObjects()->DigitalInputs().getObjectAddress(index)
                                 : kind == AckAnalog ? GetSlaveObjects()->AnalogInputs().getObjectAddress(index)
                                                     : GetSlaveObjects()->CounterInputs().getObjectAddress(index);
        sndData.AddObject(address, element.value, element.quality, tag.year, tag.month, tag.day, tag.hour, tag.minute,
                          tag.second, tag.millisecond, tag.invalid, tag.summerTime);
        in.Pop();
    }
    // If every record was dropped, only the header is left; clearing it keeps an ASDU without
    // objects from being sent.
    if (sndData.GetObjectCount() == 0) sndData.Clear();
}

// Puts a clock ASDU with cause 3 into sndData in place of the header prepared there, so it may be
// called only while no object has been added. The hour is remembered in sndDateTime, which lets
// the waiting record pass the comparison next time.
void CIecStationLayer::sendData_spontaneousTimesync(int8_t year, int8_t month, int8_t day, int8_t hour) {
    LOG4CXX_DEBUG(GetLogger(), "Send spontaneous timesync: " << int(year) << "-" << int(month) << "-" << int(day)
                                                             << " " << int(hour) << "h");
    sndDateTime = STimeFields{};
    sndDateTime.year = year, sndDateTime.month = month, sndDateTime.day = day, sndDateTime.hour = hour;
    STimeFields fields = sndDateTime;
    fields.minute = 0, fields.second = 0, fields.millisecond = 0;
    SetTimesyncAsdu(sndData, header_, 3, fields);
}

}  // namespace iec60870
