/*
 * Keeps a schedule of timed setpoints and drives two filters from it: while an entry is active the
 * next filter gets its setpoint and the validity filter gets 2, otherwise the validity filter
 * alone gets 1. A buffer's change signal or a new minute leads to RecalculateLocked, which takes
 * at most one event per buffer, cuts stored entries, pairs setpoints by CRC and applies the active
 * entry. One mutex, in Shared, guards this state. Construction loads the file, Configure connects
 * the buffers, and PeriodicUpdate must find the validity filter before anything is applied.
 */
#include "filter/VhpReady.h"

#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "filter/Transform.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/StringToFloat.h"
#include "xmlconfig/XmlNode.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/connection.hpp>

#include <atomic>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <vector>

namespace Gateway::Filter {

namespace {

std::atomic<unsigned> vhpReadyInstances{0};

// Layout of an IOA1 word: bits 0 to 19 hold the start minute, bits 20 to 30 the duration in
// minutes (at most 2047), bit 31 the delete mark. Start 600 with duration 60 is (60 << 20) | 600 =
// 62915160.
constexpr uint32_t kStartMask = 0xFFFFF;
constexpr uint32_t kDurationMask = 0x7FF;
constexpr uint32_t kDelete = 0x80000000u;
constexpr uint32_t kClearAll = 0xFFFFFFFFu;

// Replaces bits 20 to 30 only, so the start and the delete mark survive. A duration above 2047
// loses its upper bits.
uint32_t WithDuration(uint32_t ioa1, uint32_t duration) {
    return (ioa1 & ~(kDurationMask << 20)) | ((duration & kDurationMask) << 20);
}

uint32_t WithStart(uint32_t ioa1, uint32_t start) { return (ioa1 & ~kStartMask) | (start & kStartMask); }

// Takes the oldest event of the buffer, if any, under the buffer's lock.
boost::shared_ptr<Value::EventInterface> TakeOldest(Database::DataEventBufferInterface& buffer) {
    // The empty check and the pop share one lock, so no other user of this mutex can take the last
    // event between them.
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    if (buffer.IsEmpty()) {
        return nullptr;
    }
    return buffer.PopFront();
}

}  // namespace

// Outlives the filter for as long as a running handler holds it, so the mutex stays usable.
// Whoever comes from a signal must check closed under the mutex before using self.
struct VhpReady::Shared {
    std::mutex mutex;
    bool closed = false;
    VhpReady* self = nullptr;
    boost::signals2::scoped_connection ioa1Change;
    boost::signals2::scoped_connection ioa2Change;
};

VhpReady::vhpData::vhpData() : logger(log4cxx::Logger::getLogger("Gateway.Filter.VhpReady.vhpData")) {}

// Ranges are half open, from start up to but not including start + duration. The entry changes
// itself and its ioa1 word together; erasing and splitting are left to Reschedule, which owns the
// map.
int VhpReady::vhpData::CalcTimeOverlap(const vhpData& other) {
    // An entry still waiting for its setpoint is left as it is, whatever the new range covers.
    if (!valid) {
        return 0;
    }
    if (year != other.year) {
        return -2;
    }
    LOG4CXX_INFO(logger, "Calculating time overlap; Current: " << *this);
    const uint32_t end = startTime + duration;
    const uint32_t otherEnd = other.startTime + other.duration;
    if (startTime < other.startTime) {
        // The new range covers the tail: 600 to 660 against 630 to 690 leaves 600 with duration
        // 30. If the entry ends just where the new one starts, the same duration comes out again.
        if (end >= other.startTime && end <= otherEnd) {
            duration = other.startTime - startTime;
            ioa1 = WithDuration(ioa1, duration);
            LOG4CXX_INFO(logger, "New duration; New: " << *this);
            return 0;
        }
        // The new range lies inside this entry, so a piece remains on both sides. One entry cannot
        // hold both, and nothing is changed here.
        if (end > otherEnd) {
            LOG4CXX_INFO(logger, "Current entry must be split; " << *this);
            return 1;
        }
        LOG4CXX_INFO(logger, "Not in scope");
        return -2;
    }
    // From here on this entry starts at or after the new one, so an end within the new range means
    // it is covered whole.
    if (end <= otherEnd) {
        LOG4CXX_INFO(logger, "Erase");
        startTime = 0;
        duration = 0;
        valid = false;
        ioa1 &= kDelete;
        return -1;
    }
    // The new range covers the head: 630 to 690 against 600 to 650 becomes 650 with duration 40.
    // The end was computed beforehand, so moving the start does not shift it.
    if (otherEnd >= startTime) {
        startTime = otherEnd;
        duration = end - otherEnd;
        ioa1 = WithDuration(WithStart(ioa1, startTime), duration);
        LOG4CXX_INFO(logger, "New start time; New: " << *this);
        return 0;
    }
    LOG4CXX_INFO(logger, "Not in scope");
    return -2;
}

std::ostream& operator<<(std::ostream& os, const VhpReady::vhpData& entry) {
    // The hexadecimal output and the zero fill below would otherwise stick to the caller's stream.
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill();
    os << "start time: " << entry.startTime << " duration: " << entry.duration << " data point value: " << entry.value
       << " CRC calc: " << std::hex << std::setfill('0') << std::setw(4) << entry.crcCalc << " CRC recv: "
       << std::setw(4) << entry.crcRecv << std::dec << " year: " << entry.year;
    os.flags(flags);
    os.fill(fill);
    return os;
}

VhpReady::VhpReady(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> runner)
    : FilterBase(std::to_string(vhpReadyInstances++), "VhpReady"),
      mRunner(std::move(runner)),
      mClock([] { return boost::posix_time::microsec_clock::universal_time(); }),
      mShared(std::make_shared<Shared>()) {
    // Handlers get to the filter through this pointer; none exists before Configure connects them.
    mShared->self = this;
    type_ = element.isEmpty() ? "" : element.GetAttribute("type");
    const int buffers = element.isEmpty() ? 0 : element.nChildNode("Buffer");
    if (buffers != 2) {
        LUMOX_FILTER_LOG(Error, "Invalid number of buffers = " << buffers);
        // A failed filter stays constructed, but Configure then connects no buffer and starts no
        // task.
        fail_ = true;
    } else {
        for (int i = 0; i < 2; ++i) {
            const XmlConfig::XMLNodeExt buffer = element.GetChild("Buffer", i);
            // The type's words joined by single blanks.
            const std::string type = XmlConfig::ToString(buffer.GetAttribute("type"));
            (type == "IOA1" ? ioa1BufRef_ : ioa2BufRef_) = buffer.GetAttribute("ref");
        }
        const XmlConfig::XMLNodeExt group = element.GetChild("VhpReadySchTxGroupId");
        vhpId_ = group.isEmpty() ? 0 : Helper::StringToUnsigned(group.GetText());
        const XmlConfig::XMLNodeExt valid = element.GetChild("Valid");
        diFilterRef_ = valid.isEmpty() ? "" : valid.GetAttribute("ref");
    }
    // The group id is part of the file name, so it has to be read first. Filters with the same id
    // would share one file.
    mSchedulePath = System::Settings::Instance().GetPath("protocol.iec104.path") /
                    ("vhp-schedule-tx-" + std::to_string(vhpId_) + ".xml");
    LoadSchedule();
}

VhpReady::~VhpReady() {
    // The periodic body locks the filter's mutex: wait for a running one without holding it.
    if (mTask != nullptr) {
        mTask->CancelAndWait();
    }
    // Disconnecting does not wait for a handler that is already running. Taking the mutex lets
    // such a handler finish, and one that gets the mutex later sees closed and leaves self alone.
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->closed = true;
    mShared->ioa1Change.disconnect();
    mShared->ioa2Change.disconnect();
}

void VhpReady::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mClock = std::move(clock);
}

bool VhpReady::IsFailed() const {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return fail_;
}

std::map<uint32_t, VhpReady::vhpData> VhpReady::GetSchedule() const {
    // The lock is held until the returned copy is complete.
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mSchedule;
}

int VhpReady::GetCurrentYear() const { return mClock().date().year(); }

// Counts from 0 at midnight UTC on 1 January: 2 January, 01:30 gives 1440 + 60 + 30 = 1530.
uint32_t VhpReady::GetMinuteOfYear() const {
    const boost::posix_time::ptime now = mClock();
    const boost::gregorian::date first(now.date().year(), 1, 1);
    const long days = (now.date() - first).days();
    return static_cast<uint32_t>(days * 1440 + now.time_of_day().hours() * 60 + now.time_of_day().minutes());
}

// Also sets mLastMinute, which GetActiveEntry uses for its distances and PeriodicUpdate to detect
// a new minute. Start 600 with duration 60 is active from minute 600 to 659.
bool VhpReady::IsActive(const vhpData& entry) {
    mLastMinute = GetMinuteOfYear();
    return GetCurrentYear() == entry.year && entry.startTime <= mLastMinute &&
           mLastMinute <= entry.startTime + entry.duration - 1;
}

// The result is not yet valid: its setpoint comes separately, in an IOA2 word that quotes the CRC
// computed here.
VhpReady::vhpData VhpReady::DecodeIoa1(uint32_t word) const {
    vhpData entry;
    entry.logger = GetLogger();
    entry.ioa1 = word;
    entry.startTime = word & kStartMask;
    entry.duration = (word >> 20) & kDurationMask;
    entry.crcCalc = WordCrc(word);
    // The word carries no year. A start more than 43200 minutes (30 days) back is taken as next
    // year's: at minute 508320, start 1000 belongs to next year, start 500000 to this one. Signed
    // arithmetic keeps a start in the future negative instead of wrapping round.
    const int64_t back = static_cast<int64_t>(GetMinuteOfYear()) - static_cast<int64_t>(entry.startTime);
    entry.year = back > 43200 ? GetCurrentYear() + 1 : GetCurrentYear();
    return entry;
}

void VhpReady::WriteEmptySchedule() const {
    std::ofstream out(mSchedulePath, std::ios::trunc);
    if (!out) {
        return;
    }
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ScheduleTx id=\"" << vhpId_ << "\">\n</ScheduleTx>\n";
}

// Runs in the constructor, before any handler or task can reach the filter, and so needs no lock.
// A missing or unreadable file is replaced by an empty schedule.
void VhpReady::LoadSchedule() {
    std::error_code ec;
    if (!std::filesystem::exists(mSchedulePath, ec)) {
        LUMOX_FILTER_LOG(Info, "File does not exist: " << mSchedulePath.string());
        WriteEmptySchedule();
        return;
    }
    LUMOX_FILTER_LOG(Info, "File exists: " << mSchedulePath.string());
    XMLResults results;
    const XMLNode root = XMLNode::parseFile(mSchedulePath.c_str(), "ScheduleTx", &results);
    if (root.isEmpty() || results.error != eXMLErrorNone) {
        LUMOX_FILTER_LOG(Error, "Schedule file " << mSchedulePath.string() << " unreadable (" << results.message
                                                    << "), starting with an empty schedule");
        WriteEmptySchedule();
        return;
    }
    LUMOX_FILTER_LOG(Info, "Populate entries START, Group ID " << vhpId_);
    for (int i = 0; i < root.nChildNode(); ++i) {
        const XMLNode child = root.getChildNode(i);
        // Start and duration come from this word alone; the t1 and t2 elements that StoreSchedule
        // writes are not read back.
        const uint32_t word = Helper::StringToUnsigned(child.getAttribute("ioa1"));
        vhpData entry = DecodeIoa1(word);
        const XMLNode year = child.getChildNode("Year");
        // The stored year replaces the one DecodeIoa1 derived from today's date, which could move
        // an old entry into the current year. Without a Year element it becomes 0, which matches
        // no current year, so the entry stays inactive.
        entry.year = static_cast<int32_t>(year.isEmpty() ? 0 : Helper::StringToUnsigned(year.getText()));
        const XMLNode setpoint = child.getChildNode("Setpoint");
        entry.value = setpoint.isEmpty() ? 0.0f : Helper::StringToFloat(setpoint.getText());
        entry.valid = true;
        entry.crcRecv = 0;
        entry.ioa2 = 0;
        mSchedule[word] = entry;
        LUMOX_FILTER_LOG(Info, entry);
    }
    LUMOX_FILTER_LOG(Info, "Populate END");
}

// Rewrites all entries from the map, reusing the file's root element if it can be parsed. The
// caller holds the mutex.
void VhpReady::StoreSchedule() {
    XMLNode root = XMLNode::parseFile(mSchedulePath.c_str(), "ScheduleTx");
    if (root.isEmpty()) {
        root = XMLNode::createXMLTopNode("ScheduleTx");
        root.addAttribute("id", std::to_string(vhpId_).c_str());
    }
    while (root.nChildNode() > 0) {
        // Each deletion moves the remaining children up, so it is always the first one that goes.
        root.getChildNode(0).deleteNodeContent();
    }
    LUMOX_FILTER_LOG(Info, "List entries START, Group ID " << vhpId_);
    for (const auto& [key, entry] : mSchedule) {
        XMLNode element = root.addChild("Entry");
        element.addAttribute("ioa1", std::to_string(entry.ioa1).c_str());
        element.addChild("t1").addText(std::to_string(entry.startTime).c_str());
        element.addChild("t2").addText(std::to_string(entry.duration).c_str());
        std::ostringstream setpoint;
        // The stream's default of six significant digits is enough for the largest setpoint a
        // telegram can carry, 163.83, and drops the rounding noise of the float.
        setpoint << static_cast<double>(entry.value);
        element.addChild("Setpoint").addText(setpoint.str().c_str());
        element.addChild("Year").addText(std::to_string(entry.year).c_str());
        LUMOX_FILTER_LOG(Info, entry);
    }
    // Written to a temporary file and renamed, so a failure never leaves half a schedule.
    if (root.writeToFile(mSchedulePath.c_str(), "utf-8", 1) != eXMLErrorNone) {
        LUMOX_FILTER_LOG(Error, "Schedule file " << mSchedulePath.string() << " not written");
    }
    LUMOX_FILTER_LOG(Info, "List entries END");
}

void VhpReady::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (fail_) {
        return;
    }
    try {
        mIoa1Buffer = locator.GetChecked<Database::DataEventBufferInterface>(ioa1BufRef_);
        mIoa2Buffer = locator.GetChecked<Database::DataEventBufferInterface>(ioa2BufRef_);
    } catch (const IdNotFound& e) {
        LUMOX_FILTER_LOG(Error, "Fail to find " << e.what());
        fail_ = true;
        return;
    } catch (const std::runtime_error& e) {
        LUMOX_FILTER_LOG(Error, "Fail to find " << e.what());
        fail_ = true;
        return;
    }
    // Handlers hold a weak pointer, so a connected buffer does not keep Shared alive after the
    // filter is gone.
    std::weak_ptr<Shared> weak = mShared;
    auto recalculate = [weak] {
        if (auto shared = weak.lock()) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            if (!shared->closed) {
                // An exception stops here instead of passing into the code that raised the
                // buffer's signal.
                try {
                    shared->self->RecalculateLocked();
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(shared->self->GetLogger(), "Recalculate failed: " << e.what());
                }
            }
        }
    };
    mShared->ioa1Change = mIoa1Buffer->mChangeSignal.connect(recalculate);
    mShared->ioa2Change = mIoa2Buffer->mChangeSignal.connect(recalculate);
    if (mRunner) {
        // The locator is kept as a plain pointer and must outlive the task. Without a runner there
        // is no task, and PeriodicUpdate has to be called from outside.
        ObjectLocator* where = &locator;
        mTask = mRunner->AddAutoTask(
            "VhpReady PeriodicUpdate",
            [weak, where] {
                // No check of closed is needed before using self: the destructor waits for this
                // task before the filter goes away.
                if (auto shared = weak.lock()) {
                    try {
                        shared->self->PeriodicUpdate(*where);
                    } catch (const std::exception& e) {
                        LOG4CXX_ERROR(shared->self->GetLogger(), "PeriodicUpdate failed: " << e.what());
                    }
                }
            },
            boost::posix_time::seconds(1), boost::posix_time::seconds(5), true, true);
    }
}

void VhpReady::PeriodicUpdate(ObjectLocator& locator) {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (fail_ || mShared->closed) {
        return;
    }
    try {
        // Looked up on each run rather than in Configure, as the filter may not be registered yet.
        // Until it is found, a new minute triggers no recalculation.
        mValidFilter = locator.GetChecked<FilterInterface>(diFilterRef_);
        LUMOX_FILTER_LOG(Info, "Validation DI found");
    } catch (const IdNotFound&) {
        LUMOX_FILTER_LOG(Info, "Validation DI not yet found");
        return;
    }
    const uint32_t minute = GetMinuteOfYear();
    if (minute != mLastMinute) {
        mLastMinute = minute;
        RecalculateLocked();
    }
}

void VhpReady::Recalculate() {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    RecalculateLocked();
}

// The caller must hold the mutex. It is not recursive, so calling Recalculate from here or from a
// handler would block.
void VhpReady::RecalculateLocked() {
    if (mIoa1Buffer != nullptr) {
        // IOA1 goes before IOA2: when both words of an entry are waiting, the entry must be in the
        // map before its CRC can be matched.
        if (const auto event = TakeOldest(*mIoa1Buffer)) {
            const vhpData entry = DecodeIoa1(TelegramWord(*event));
            // Must be tested before the delete mark, because this word has bit 31 set as well.
            if (entry.ioa1 == kClearAll) {
                mSchedule.clear();
            } else if ((entry.ioa1 & kDelete) != 0) {
                LUMOX_FILTER_LOG(Info, "VHPReady. Applying delete. " << entry);
                // A delete only cuts its range out of the stored entries and is not stored itself.
                Reschedule(entry);
            } else {
                LUMOX_FILTER_LOG(Info, "VHPReady. Applying new entry. " << entry);
                // Makes room first, then stores the entry. A repeated word replaces its earlier
                // entry, which then stays inactive until an IOA2 word arrives again.
                Reschedule(entry);
                mSchedule[entry.ioa1] = entry;
            }
        }
    }
    if (mIoa2Buffer != nullptr) {
        if (const auto event = TakeOldest(*mIoa2Buffer)) {
            const uint32_t word = TelegramWord(*event);
            // The upper half names the entry by the CRC of its IOA1 word. Should several entries
            // share it, the one with the highest key is taken.
            const uint16_t crc = static_cast<uint16_t>(word >> 16);
            vhpData* match = nullptr;
            for (auto& [key, entry] : mSchedule) {
                if (entry.crcCalc == crc) {
                    match = &entry;
                }
            }
            if (match != nullptr) {
                match->ioa2 = word;
                match->crcRecv = crc;
                // Bits 0 to 13 are hundredths and bit 14 is the sign: a lower half of 0x44D2 is
                // 0x4000 + 1234, hence -12.34.
                const float magnitude = static_cast<float>(word & 0x3FFF) / 100.0f;
                match->value = (word & 0x4000) != 0 ? -magnitude : magnitude;
                match->valid = true;
            }
            // Stored even without a match, so that changes made by earlier IOA1 words reach the
            // file too.
            StoreSchedule();
        }
    }
    // Checked only now, so that telegrams still enter the schedule while the validity filter is
    // unknown.
    if (mValidFilter == nullptr) {
        LUMOX_FILTER_LOG(Error, "Valid DI must be updated, but is unset");
        return;
    }
    const vhpData active = GetActiveEntry();
    if (active.valid) {
        LUMOX_FILTER_LOG(Trace, "Apply entry: " << active);
        // Each call has its own try block: a NoChange from the setpoint's chain must not keep the
        // validity event from being sent.
        try {
            StopWatch watch;
            Next()->Call(boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(active.value), 0,
                                                                boost::posix_time::ptime(boost::posix_time::not_a_date_time)));
        } catch (const NoChange&) {
        }
        try {
            StopWatch watch;
            mValidFilter->Call(boost::make_shared<Value::DigitalInputEvent>(2));
        } catch (const NoChange&) {
        }
    } else {
        LUMOX_FILTER_LOG(Trace, "Apply DI invalid");
        try {
            StopWatch watch;
            mValidFilter->Call(boost::make_shared<Value::DigitalInputEvent>(1));
        } catch (const NoChange&) {
        }
    }
}

// Of several active entries the one started last wins: at minute 650, start 640 (distance 10)
// beats start 600 (distance 50). At equal distance the lower key stays.
VhpReady::vhpData VhpReady::GetActiveEntry() {
    const vhpData* best = nullptr;
    // Above any distance that can occur, since an active entry is at most 2046 minutes past its
    // start.
    uint32_t bestDistance = 9999;
    for (const auto& [key, entry] : mSchedule) {
        if (entry.valid && IsActive(entry)) {
            const uint32_t distance = mLastMinute - entry.startTime;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = &entry;
            }
        }
    }
    if (best != nullptr) {
        return *best;
    }
    // Its valid mark is false, which tells the caller that nothing is active.
    vhpData none;
    none.logger = GetLogger();
    return none;
}

// Frees the range of a new or deleting entry in the stored schedule: covered entries go, partly
// covered ones shrink, and one that encloses the range is split.
void VhpReady::Reschedule(const vhpData& entry) {
    for (auto it = mSchedule.begin(); it != mSchedule.end();) {
        vhpData& stored = it->second;
        const int overlap = stored.CalcTimeOverlap(entry);
        if (overlap == -1) {
            it = mSchedule.erase(it);
            continue;
        }
        if (overlap == 1) {
            // Stored 600 to 720 with a new range 630 to 660 leaves 600 with duration 30 and adds
            // 660 with duration 60. Both ends are taken before the stored duration is cut.
            const uint32_t newEnd = entry.startTime + entry.duration;
            const uint32_t storedEnd = stored.startTime + stored.duration;
            vhpData part;
            part.logger = GetLogger();
            part.startTime = newEnd;
            part.duration = storedEnd - newEnd;
            part.value = stored.value;
            part.year = stored.year;
            part.valid = true;
            // The second piece never arrived as a telegram, so its word is built here; it serves
            // as map key and is what the file keeps.
            part.ioa1 = (part.startTime & kStartMask) | ((part.duration & kDurationMask) << 20);
            stored.duration = entry.startTime - stored.startTime;
            stored.ioa1 = WithDuration(stored.ioa1, stored.duration);
            LUMOX_FILTER_LOG(Info, "Initial entry cut; " << stored);
            LUMOX_FILTER_LOG(Info, "New entry added; " << part);
            mSchedule[part.ioa1] = part;
            return;
        }
        ++it;
    }
}

void VhpReady::Call(const boost::shared_ptr<Value::EventInterface>&) {}

void VhpReady::Update() { UpdateNext(); }

void VhpReady::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "VhpReady\n"
       << "type_: " << type_ << "\n"
       << "ioa1BufRef_: " << ioa1BufRef_ << "\n"
       << "ioa2BufRef_: " << ioa2BufRef_ << "\n"
       << "diFilterRef_: " << diFilterRef_ << "\n"
       << "fail_: " << (fail_ ? 1 : 0) << "\n"
       << "vhpId_: " << vhpId_ << "\n";
}

}  // namespace Gateway::Filter
