// The SPA-bus master's cycle: event reads, polls of the objects events do not cover, the clear
// of the slave's status, the reply handling and the delayed send of each request.
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "database/DbObject.h"
#include "protocol/ObjectReads.h"
#include "database/EventInterface.h"
#include "masters/spabus/SpaBusMaster.h"
#include "port/Buffer.h"
#include "port/Port.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"
#include "setup/SetupObjects.h"

namespace Gateway::Protocol::SpaBus {

namespace {

constexpr uint32_t kNotTopicalBit = 0x2;

// The time at the start of an event: seconds within the minute (0 to 59) and, after the
// character that follows them, milliseconds (0 to 999; none read as 0).
bool ReadEventTime(const std::string& event, long& seconds, long& millis) {
    char* after = nullptr;
    // strtol reports overflow through errno and does not clear it, so it is zeroed first. An event
    // beginning "07.045" gives 7 seconds and 45 milliseconds; one beginning "75" is refused.
    errno = 0;
    seconds = std::strtol(event.c_str(), &after, 10);
    if (errno != 0 || after == event.c_str() || seconds < 0 || seconds > 59) return false;
    millis = 0;
    if (*after != '\0') {
        millis = std::strtol(after + 1, nullptr, 10);
        if (errno != 0 || millis < 0 || millis > 999) return false;
    }
    return true;
}

// A value of a poll answer: the number it begins with, in range for the object's kind (a DI's
// state 0 to 255, a counter's 32 bits); false for text without one.
bool ReadNumber(const std::string& text, bool real, long& whole, double& value) {
    char* after = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &after);
    // Text without a leading number leaves after at the start. strtod also accepts "inf" and
    // "nan", which the finite check turns away. For real values whole stays as the caller set it.
    if (errno != 0 || after == text.c_str() || !std::isfinite(value)) return false;
    if (real) return true;
    if (value < -2147483648.0 || value > 4294967295.0) return false;
    // The fraction is cut toward zero: "2.9" counts as 2 and "-0.5" as 0, which then passes the DI
    // range check.
    whole = static_cast<long>(value);
    return true;
}

// At most nine digits keep the number within 999999999, so std::stoul on the same text cannot
// throw and its result fits 32 bits. Signs, blanks and empty text are refused.
bool IsDigits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Makes one step and returns Nothing until a cycle ends; then it returns Success or Failure and
// sets firstRun, so the next call starts again with an event read. objectCounter survives that
// restart, which lets a round of polls spread over many cycles.
CProtocol::ProcessReturnValue SpaBusMasterProtocol::Process() {
    if (firstRun && !IsTimeSender()) {
        LOG4CXX_TRACE(GetLogger(), "firstRun = 1");
        firstRun = false;
        mState = EVENT_DETECTION_REQUEST;
        mRxCount = 0;
    } else if (awaitingReply || IsTimeSender()) {
        // Only a request on the line is answered by what arrives: before it goes out, the bytes
        // wait for the quiet line's check and the drop before the send. The time sender, whose
        // broadcasts get no answer, reads what comes and lets it go.
        ReadPort();
    }
    PickUpCommand();
    bool failed = false;
    const bool end = IsTimeSender() ? TimeSyncStep() : StateStep(failed);
    if (!IsTimeSender()) TakeBuiltRequest();
    SendStep();
    // failed is set by StateStep's default branch, for instance when a cycle ended in
    // COMMUNICATION_ERROR but an open command sequence kept it from closing below.
    if (failed) return Failure;
    // An open device type 21 sequence holds the cycle open even when the state step reports its
    // end, so its next write follows in this cycle.
    if (!end || spacObjectId >= 0) {
        RequestWaitEnd();
        return Nothing;
    }
    firstRun = true;
    eventReplySeen = false;
    eventReadCount = 0;
    if (IsTimeSender()) return Success;
    // A cycle whose reads were refused fails as a silent one does once no read of this round of
    // polls, nor of the one before, brought a value.
    const bool refused = std::exchange(readRefused_, false);
    // A refusal alone does not fail the cycle. If the last round brought a value and this one none
    // so far, the result is Success; once a round has ended without a value, a cycle with a
    // refused read gives Failure until a value comes in.
    const ProcessReturnValue result =
        mState == COMMUNICATION_ERROR || (refused && !valueThisRound_ && !valueLastRound_) ? Failure : Success;
    if (IsRefreshAllValuesRequested()) {
        RefreshAllValuesDone();
        fullPoll = true;
        LOG4CXX_DEBUG(GetLogger(), "SPA-Bus GI for slave " << mSlaveNumber);
    }
    return result;
}

// A request the state step built leaves the frame builder at once, for the send that follows its
// communication delay: what the line brings before it goes out answers nothing of it.
void SpaBusMasterProtocol::TakeBuiltRequest() {
    if (FrameLength() <= 0) return;
    unsigned length = 0;
    // Called without input bytes, spabus_wait is used here just to move the built frame into
    // mOutFrame. A mDelayedLength above zero is what tells SendStep and ReplyStep that a request
    // is waiting to go out.
    spabus_wait(nullptr, 0, mOutFrame, &length);
    std::memcpy(mDelayedFrame, mOutFrame, length);
    mDelayedLength = length;
    LOG4CXX_DEBUG(GetLogger(), "SPA-Bus: sending msg with delay to slave " << mSlaveNumber);
}

// While a request waits for its communication delay, the quiet line or its reply, the channel
// sleeps until that wait ends; bytes from the line wake it earlier. The other states go on at the
// next step.
void SpaBusMasterProtocol::RequestWaitEnd() {
    if (IsTimeSender() || HasRequestedDelay()) return;
    switch (mState) {
        case GI_CONFIRMATION:
        case EVENT_DETECTION_CONFIRMATION:
        case CLEAR_STATUS_CONFIRMATION:
        case CONTROLL_CONFIRMATION: break;
        default: return;
    }
    // Before the request is sent the wait is the communication delay, afterwards the polling
    // time-out; awaitingReply, set by SendFrame, tells the two apart.
    RequestStepAfter(awaitingReply ? mPollingTimeout : mCommDelay);
}

// Moves at most kSpaFrameSize bytes from the port into mRxCopy, replacing what was there, and
// returns how many; the caller must have used the previous chunk. Size and pops share one lock, so
// the count still holds while the bytes are taken.
unsigned SpaBusMasterProtocol::ReadPort() {
    mRxCount = 0;
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    if (io == nullptr) return 0;
    Gateway::Port::Buffer* in = io->GetIn();
    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
    uint32_t n = in->Size();
    // One chunk at a time; a reply step reads the rest in further chunks.
    if (n > kSpaFrameSize) {
        LOG4CXX_DEBUG(GetLogger(), boost::format("SPA-Bus ReadSize = %1%, read in chunks of %2%") % n % kSpaFrameSize);
        n = kSpaFrameSize;
    }
    for (uint32_t i = 0; i < n; ++i) mRxCopy[i] = static_cast<unsigned char>(in->Pop());
    mRxCount = n;
    return n;
}

void SpaBusMasterProtocol::DropReceived() {
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    if (io == nullptr) return;
    Gateway::Port::Buffer* in = io->GetIn();
    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
    in->Clear();
}

// Returns true when the cycle may end. A request state builds one frame and goes to its matching
// confirmation state, so at most one request is open at a time; failed is set only in the default
// branch.
bool SpaBusMasterProtocol::StateStep(bool& failed) {
    switch (mState) {
        case EVENT_DETECTION_START:
            eventReadCount = 0;
            mState = EVENT_DETECTION_REQUEST;
            return false;
        case EVENT_DETECTION_REQUEST:
            // A queued write goes ahead of the event read. writePending is cleared here, and the
            // CONTROLL_REQUEST state keeps IsCommandBusy true until WriteStep has marked the write
            // as in flight.
            if (writePending) {
                writePending = false;
                mState = CONTROLL_REQUEST;
            } else {
                BuildEventRead();
                mState = EVENT_DETECTION_CONFIRMATION;
            }
            return false;
        case CLEAR_STATUS_REQUEST:
            BuildWriteMessage(mSlaveNumber.c_str(), nullptr, "C", "0");
            LOG4CXX_INFO(GetLogger(), "SPA-Bus: clear status request for slave " << mSlaveNumber);
            mState = CLEAR_STATUS_CONFIRMATION;
            return false;
        case CONTROLL_REQUEST:
            WriteStep();
            return false;
        case GI_REQUEST:
            return PollStep();
        case GI_CONFIRMATION:
        case EVENT_DETECTION_CONFIRMATION:
        case CLEAR_STATUS_CONFIRMATION:
        case CONTROLL_CONFIRMATION:
            return ReplyStep();
        // After an error or an unknown state the objects are polled in full and events are read
        // from category L again.
        default:
            fullPoll = true;
            mState = EVENT_DETECTION_START;
            category = 'L';
            failed = true;
            return false;
    }
}

void SpaBusMasterProtocol::BuildEventRead() {
    const char code[2] = {category, '\0'};
    BuildReadMessage(mSlaveNumber.c_str(), "0", code, nullptr, 1);
}

// --- polls --------------------------------------------------------------------------------------

unsigned SpaBusMasterProtocol::GroupSize(std::size_t first) const {
    // Counts how many neighbours in mObjects one read can cover: same code and channel, data
    // numbers rising by one. Numbers 5, 6, 7, 9 give 3, since 9 breaks the run. Order in the list
    // matters because ApplyPollValues assigns the answers by position.
    const SpaObject& head = mObjects[first];
    if (head.dataCode == 'L' || head.dataCode == 'B') return 1;
    const long base = std::strtol(head.dataNumber.c_str(), nullptr, 10);
    unsigned count = 1;
    while (count < 15 && first + count < mObjects.size()) {
        const SpaObject& next = mObjects[first + count];
        if (next.dataCode != head.dataCode || next.channel != head.channel ||
            std::strtol(next.dataNumber.c_str(), nullptr, 10) != base + static_cast<long>(count) ||
            !(fullPoll || IsPolled(next)))
            break;
        ++count;
    }
    return count;
}

// Ends the cycle with true when nothing is left to read; otherwise leaves a request built and
// returns false to await its reply. objectCounter marks the first object not yet read in this
// round.
bool SpaBusMasterProtocol::PollStep() {
    if (mObjects.empty()) {
        mState = EVENT_DETECTION_START;
        LOG4CXX_DEBUG(GetLogger(), boost::format("SPA-Bus warning, for slave %1% no objects to GI") % mSlaveNumber);
        return true;
    }
    if (!fullPoll) {
        while (objectCounter < mObjects.size() && !IsPolled(mObjects[objectCounter])) ++objectCounter;
        // Nothing polled remains: the round ends. objectCounter stays past the end, and the next
        // empty or refused event read puts it back to 0.
        if (objectCounter >= mObjects.size()) {
            mState = EVENT_DETECTION_START;
            EndPollRound();
            return true;
        }
    }
    // Matters after refused event reads, which leave giReadsSinceEvents unchanged. If one poll has
    // gone out since the count was cleared, the events are asked for once more, now as category B;
    // refused again, the step passes this test and the block below starts over with L and a count
    // of 0.
    if (giReadsSinceEvents == 1 && category != 'B') {
        category = eventNackSeen ? 'B' : 'L';
        BuildEventRead();
        mState = EVENT_DETECTION_CONFIRMATION;
        return false;
    }
    if (eventNackSeen) {
        eventNackSeen = 0;
        giReadsSinceEvents = 0;
        category = 'L';
    }
    if (objectCounter >= mObjects.size()) EndPollRound();
    for (; objectCounter < mObjects.size(); ++objectCounter) {
        const SpaObject& o = mObjects[objectCounter];
        if (o.isFallback) {
            // Not read: OFF while the value is not topical.
            bool found = false;
            if (GenericProtocolAccess* access = GetProtocolAccess())
                for (auto* object : access->GetDigitalInputs()) {
                    if (object->GetIndex() != o.id) continue;
                    found = true;
                    try {
                        // The bit is looked at in the gateway's own stored value, so a fallback
                        // whose value is topical is left alone. An exception from the lookup or
                        // the report is logged and does not stop the polls.
                        const auto value = object->GetValue();
                        if (value && (value->GetBits().Word() & kNotTopicalBit))
                            ReportDigital(o.id, 1, ::protocol::UtcNow(), true);
                    } catch (const std::exception& e) {
                        LOG4CXX_ERROR(GetLogger(), "SPA-Bus: fallback object " << o.id << ": " << e.what());
                    }
                    break;
                }
            if (!found)
                LOG4CXX_ERROR(GetLogger(), CSetupMasterObjects::ObjectNotFound().what()
                                               << " \n Object idx: " << o.id << " ch: " << o.channel
                                               << " dataCode: " << o.dataCode << " dataNumber: " << o.dataNumber);
            continue;
        }
        ++giReadsSinceEvents;
        LOG4CXX_DEBUG(GetLogger(),
                      boost::format("SPA-Bus GI request for slave %1% channel %2% code %3% nr %4% and subsequent "
                                    "objects (if any)") %
                          mSlaveNumber % o.channel % o.dataCode % o.dataNumber);
        const char code[2] = {o.dataCode, '\0'};
        BuildReadMessage(mSlaveNumber.c_str(), o.channel.c_str(), code, o.dataNumber.c_str(), GroupSize(objectCounter));
        // OnReply moves objectCounter on by this count after a refusal or an empty answer;
        // ApplyPollValues replaces it by the number of values that came.
        objectsInRequest = static_cast<uint16_t>(ObjectsInRequest());
        mState = GI_CONFIRMATION;
        return false;
    }
    objectCounter = 0;
    mState = EVENT_DETECTION_START;
    return true;
}

// Fallback objects are passed over because no read is made for them. mLastSent identifies the
// request, and the lambda puts the text together when it is called.
void SpaBusMasterProtocol::ObjectReadFailed(const SpaObject& o, const std::string& why) {
    if (o.isFallback) return;
    const Gateway::Protocol::InputKind kind = o.objType == SpaObject::AI   ? Gateway::Protocol::InputKind::Analog
                                              : o.objType == SpaObject::CN ? Gateway::Protocol::InputKind::Counter
                                                                           : Gateway::Protocol::InputKind::Digital;
    // A refusal is the request's: its group is told once.
    mReads->Failed(kind, o.id, mLastSent, [&] {
        std::ostringstream text;
        text << "SPA-Bus: slave " << mSlaveNumber << " " << why << " of channel " << o.channel << " code " << o.dataCode
             << " nr " << o.dataNumber;
        return text.str();
    });
}

void SpaBusMasterProtocol::EndPollRound() {
    valueLastRound_ = valueThisRound_;
    valueThisRound_ = false;
    mReads->EndRound("SPA-Bus: failed reads of slave " + mSlaveNumber);
}

void SpaBusMasterProtocol::ReportDigital(uint32_t id, uint8_t value, const boost::posix_time::ptime& time,
                                         bool timeInvalid) {
    AddDigitalInput(id, value, true, false, false, true, time, timeInvalid, false, 0);
}

// Gives the parts of an answer to consecutive objects from objectCounter on: "1/0/255" sets three.
// An unreadable part, such as the empty one in "1//0", fails for its own object and the parts
// after it keep their places.
void SpaBusMasterProtocol::ApplyPollValues(const char* data) {
    const std::string text = data;
    const auto now = ::protocol::UtcNow();
    uint16_t parts = 0;
    std::string::size_type start = 0;
    for (;; ++parts) {
        const auto end = text.find('/', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t index = objectCounter + parts;
        // Values past the last object have no object.
        if (index < mObjects.size()) {
            const SpaObject& o = mObjects[index];
            LOG4CXX_DEBUG(GetLogger(), boost::format("SPA-Bus: GI confirmation for slave %1% channel %2% code %3% "
                                                     "nr %4% data %5% id %6% objType %7%") %
                                           mSlaveNumber % o.channel % o.dataCode % o.dataNumber % part % o.id %
                                           o.objType);
            long whole = 0;
            double real = 0;
            const bool readable = ReadNumber(part, o.objType == SpaObject::AI, whole, real) &&
                                  (o.objType != SpaObject::DI || (whole >= 0 && whole <= 255));
            if (!o.isFallback && !readable) {
                ObjectReadFailed(o, "answered \"" + part + "\", no value");
                readRefused_ = true;
            } else if (o.objType == SpaObject::DI) {
                valueThisRound_ = true;
                mReads->Read(Gateway::Protocol::InputKind::Digital, o.id);
                const auto v = static_cast<uint8_t>(whole);
                uint8_t value = 0;
                if (o.isFallback) {
                    value = 1;
                } else if (o.isDoublePoint) {
                    // A double point swaps the middle values: 1 becomes 2 and 2 becomes 1, while 0
                    // and 3 stay. Anything above 3 is reported as 3.
                    static const uint8_t kDouble[] = {0, 2, 1, 3};
                    if (v > 3) {
                        LOG4CXX_ERROR(GetLogger(), "DI value sent from slave invalid. Got = "
                                                       << static_cast<unsigned>(v)
                                                       << ". Will truncate to intermediate state value " << 3);
                        value = 3;
                    } else {
                        value = kDouble[v];
                    }
                } else {
                    // A single point reports 0 as 1, 255 as 0 and any other number as 2.
                    value = v == 0 ? 1 : v == 255 ? 0 : 2;
                }
                ReportDigital(o.id, value, now);
            } else if (o.objType == SpaObject::AI) {
                valueThisRound_ = true;
                mReads->Read(Gateway::Protocol::InputKind::Analog, o.id);
                AddAnalogInput(o.id, real, false, false, false, false, false, now, false, true, false, 0);
            } else if (o.objType == SpaObject::CN) {
                valueThisRound_ = true;
                mReads->Read(Gateway::Protocol::InputKind::Counter, o.id);
                AddCounterInput(o.id, static_cast<int32_t>(whole), false, false, false, false, now, false, true, false, 0);
            } else {
                LOG4CXX_INFO(GetLogger(), "SPA-Bus: object type not supported for slave " << mSlaveNumber);
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // parts is the index of the last value. Advancing by what came, not by what was asked, lets a
    // short answer be continued: four asked and two received means the next read begins at the
    // third.
    objectsInRequest = static_cast<uint16_t>(parts + 1);
}

// --- replies ------------------------------------------------------------------------------------

bool SpaBusMasterProtocol::ReplyStep() {
    if (!awaitingReply) {
        // The request has not gone out yet: nothing that came answers it.
        mRxCount = 0;
        if (mDelayedLength > 0) return false;
        // Nothing to send (a request too long for a frame): the exchange failed.
        if (mState == CONTROLL_CONFIRMATION) CompleteWrite(false);
        mState = COMMUNICATION_ERROR;
        return true;
    }
    unsigned char none[kSpaFrameSize];
    unsigned noneLength = 0;
    SPABUS_EVENTS reply = spabus_wait(mRxCopy, mRxCount, none, &noneLength);
    // Whatever is on the line beyond one chunk is read in this step as well: a reply after a
    // long stretch of noise is not left waiting behind it.
    while (reply == SPABUS_EVENT_NONE && ReadPort() > 0) reply = spabus_wait(mRxCopy, mRxCount, none, &noneLength);
    mRxCount = 0;
    switch (reply) {
        case SPABUS_EVENT_NONE:
            // The time-out is looked at only after the line has been read dry, so a complete reply
            // that arrived in time but is read late still counts.
            return awaitingReply && mPollingTimeout.IsExpired() ? OnTimeout() : false;
        case SPABUS_EVENT_SYNTAX_ERROR:
        case SPABUS_EVENT_CRC_ERROR:
        case SPABUS_EVENT_BUFFER_OVERFLOW:
            ReportBadReply(reply);
            logToPcap(RawLog(), RawLogCount());
            // A bad reply seen after the deadline goes the time-out's way, where an event read can
            // still be tried as B and a write does not fail the cycle.
            if (mPollingTimeout.IsExpired()) return OnTimeout();
            // The relay answered, badly: the exchange is over, and the next request answered by
            // what comes after it.
            awaitingReply = false;
            if (mState == CONTROLL_CONFIRMATION) CompleteWrite(false);
            mState = COMMUNICATION_ERROR;
            ResetReceiver();
            return true;
        default:
            return OnReply(reply);
    }
}

// badRepliesInRow goes back to 0 in OnReply with the next well-formed reply of this slave, so a
// new run of bad ones is warned about again.
void SpaBusMasterProtocol::ReportBadReply(SPABUS_EVENTS reply) {
    std::ostringstream text;
    if (reply == SPABUS_EVENT_SYNTAX_ERROR)
        text << "SPA-Bus:message syntax for slave " << mSlaveNumber;
    else if (reply == SPABUS_EVENT_CRC_ERROR)
        text << "SPA-Bus: crc for slave " << mSlaveNumber;
    else
        text << "SPA-Bus: buffer overflow, a reply of slave " << mSlaveNumber << " longer than " << kSpaFrameSize
             << " characters";
    // A relay's bad reply fails its exchange: one line, the rest of the run counted.
    if (badRepliesInRow++ == 0)
        LOG4CXX_WARN(GetLogger(), text.str() << "; the exchange failed, further bad replies are counted");
    else
        LOG4CXX_DEBUG(GetLogger(), text.str() << " (" << badRepliesInRow << " bad replies in a row)");
}

// Goes on to the next event read without failing the cycle, so a write the relay refuses or
// ignores costs just the command.
void SpaBusMasterProtocol::FailWrite() {
    mState = EVENT_DETECTION_START;
    LOG4CXX_ERROR(GetLogger(), "SPA-Bus: controll confirmation for slave " << mSlaveNumber);
    CompleteWrite(false);
}

bool SpaBusMasterProtocol::OnTimeout() {
    ++retryCount;
    // No request is sent twice: the exchange is given up at once. Its answer may still come: the
    // next request waits for the quiet line.
    ResetReceiver();
    retryCount = 0;
    awaitingReply = false;
    AnswerMissed(mPollingTimeout.GetPeriodMs());
    switch (mState) {
        case EVENT_DETECTION_CONFIRMATION:
            LOG4CXX_DEBUG(GetLogger(),
                          boost::format("SPA-Bus: try count for event detection confirmation for slave %1% with "
                                        "category %2%") %
                              mSlaveNumber % category);
            // A silent L read is followed by a B read in the same cycle; if that is silent too,
            // the slave counts as not answering and the next cycle starts with L.
            if (category == 'L') {
                category = 'B';
                mState = EVENT_DETECTION_REQUEST;
                return false;
            }
            category = 'L';
            mState = COMMUNICATION_ERROR;
            return true;
        case CONTROLL_CONFIRMATION:
            FailWrite();
            return false;
        case GI_CONFIRMATION:
            mState = COMMUNICATION_ERROR;
            LOG4CXX_DEBUG(GetLogger(), "SPA-Bus: try count for GI confirmation for slave " << mSlaveNumber);
            return true;
        default:
            mState = COMMUNICATION_ERROR;
            LOG4CXX_ERROR(GetLogger(), "SPA-Bus: try count unexpected event for slave " << mSlaveNumber);
            return true;
    }
}

// Returns true when the reply ends the cycle. The slave number is checked before mState and
// awaitingReply change, as a reply of another relay must not complete this exchange.
bool SpaBusMasterProtocol::OnReply(SPABUS_EVENTS reply) {
    if (reply == SPABUS_EVENT_MESSAGE_ACK)
        TakeAck(mReplySlave);
    else if (reply == SPABUS_EVENT_MESSAGE_NACK)
        TakeNack(mReplySlave, mReplyData);
    else
        TakeData(mReplySlave, mReplyData);
    logToPcap(RawLog(), RawLogCount());
    if (mSlaveNumber != mReplySlave) {
        // Another relay's answer: ours is still awaited, until the time-out. Told once, then
        // counted until our relay answers again.
        std::ostringstream text;
        text << (mState == EVENT_DETECTION_CONFIRMATION
                     ? "SPA-Bus: wrong slave number in event detection confirmation for slave "
                     : "SPA-Bus: wrong slave number in reply for slave ")
             << mSlaveNumber << " (reply of slave " << mReplySlave << ")";
        if (otherSlaveRepliesInRow++ == 0)
            LOG4CXX_WARN(GetLogger(), text.str() << "; further replies of other slaves are counted");
        else
            LOG4CXX_DEBUG(GetLogger(), text.str() << " (" << otherSlaveRepliesInRow << " in a row)");
        // awaitingReply and the polling time-out are left as they are, so foreign replies cannot
        // prolong the wait.
        return false;
    }
    otherSlaveRepliesInRow = 0;
    awaitingReply = false;
    retryCount = 0;
    badRepliesInRow = 0;
    if (reply == SPABUS_EVENT_MESSAGE_ACK) {
        LOG4CXX_DEBUG(GetLogger(), "SPA-Bus ack slave " << mReplySlave);
        if (mState == CLEAR_STATUS_CONFIRMATION) {
            clearStatusNeeded = false;
            mState = EVENT_DETECTION_START;
            LOG4CXX_INFO(GetLogger(), "SPA-Bus: clear status ok for slave " << mSlaveNumber);
            return false;
        }
        if (mState == CONTROLL_CONFIRMATION) {
            mState = EVENT_DETECTION_START;
            LOG4CXX_INFO(GetLogger(), "SPA-Bus controll ok for slave " << mSlaveNumber);
            CompleteWrite(true);
            return false;
        }
        LOG4CXX_ERROR(GetLogger(), "SPA-Bus: ack not expected in current state");
        mState = COMMUNICATION_ERROR;
        return true;
    }
    if (reply == SPABUS_EVENT_MESSAGE_NACK) {
        LOG4CXX_DEBUG(GetLogger(), boost::format("SPA-Bus slave %1% nack with data %2%") % mReplySlave % mReplyData);
        switch (mState) {
            case EVENT_DETECTION_CONFIRMATION:
                // A refused event read does not end the cycle: the polls go on, and eventNackSeen
                // makes PollStep decide whether to try category B.
                eventNackSeen = 1;
                readRefused_ = true;
                mState = GI_REQUEST;
                if (objectCounter >= mObjects.size()) objectCounter = 0;
                return false;
            case CONTROLL_CONFIRMATION:
                FailWrite();
                return false;
            case GI_CONFIRMATION:
                // The relay refuses the read: a failed exchange for each object it asked for.
                readRefused_ = true;
                for (std::size_t i = objectCounter; i < objectCounter + objectsInRequest && i < mObjects.size(); ++i)
                    ObjectReadFailed(mObjects[i], "refused the read (NACK)");
                mState = GI_REQUEST;
                // The refused group is skipped, so one unreadable object does not hold the round
                // on the same spot; it comes up again in a later round.
                objectCounter += objectsInRequest;
                if (objectCounter >= mObjects.size()) {
                    LOG4CXX_TRACE(GetLogger(), "slave: " << mSlaveNumber
                                                         << " Process CONTROLL_CONFIRMATION->SPABUS_EVENT_MESSAGE_NACK->"
                                                            "GI_CONFIRMATION objectCounter: "
                                                         << objectCounter << " objects count: " << mObjects.size());
                    mState = EVENT_DETECTION_START;
                    EndPollRound();
                }
                return true;
            default:
                mState = COMMUNICATION_ERROR;
                return true;
        }
    }
    // Data.
    if (mState == GI_CONFIRMATION) {
        mState = GI_REQUEST;
        if (mReplyData[0] == '\0') {
            // An answer without the values asked for leaves each object unread.
            readRefused_ = true;
            for (std::size_t i = objectCounter; i < objectCounter + objectsInRequest && i < mObjects.size(); ++i)
                ObjectReadFailed(mObjects[i], "answered the read without data");
        } else {
            ApplyPollValues(mReplyData);
        }
        objectCounter += objectsInRequest;
        if (objectCounter >= mObjects.size()) {
            mState = EVENT_DETECTION_START;
            EndPollRound();
        }
        return true;
    }
    if (mState == EVENT_DETECTION_CONFIRMATION) return OnEventReply(mReplyData);
    LOG4CXX_INFO(GetLogger(), "SPA-Bus: data not expected in current state for slave " << mSlaveNumber);
    // Data is no acknowledgement: the command is answered negatively, as no further reply to this
    // write is awaited.
    if (mState == CONTROLL_CONFIRMATION) CompleteWrite(false);
    mState = COMMUNICATION_ERROR;
    return true;
}

// The first event reply of a cycle leads on, to the polls if it is empty or to another event read
// if not. From the second on, a reply ends the cycle unless it changed an object. So events
// followed by an empty reply end the cycle, and the polls wait for the next one.
bool SpaBusMasterProtocol::OnEventReply(const char* data) {
    bool endCandidate = eventReplySeen;
    eventReplySeen = true;
    mState = EVENT_DETECTION_REQUEST;
    if (data[0] == '\0') {
        if (category == 'B') category = 'L';
        mState = GI_REQUEST;
        if (objectCounter >= mObjects.size()) objectCounter = 0;
        giReadsSinceEvents = 0;
    } else {
        // Compared with the last reply that held events, as a repeated read can bring the same
        // text again. ApplyEvent then handles the status events in it but reports no object values
        // a second time.
        const bool parsedAgain = std::strcmp(data, lastEventText) == 0;
        if (parsedAgain)
            LOG4CXX_ERROR(GetLogger(), "SPA-Bus: slave " << mSlaveNumber << " event " << data
                                                         << " is parsed again, category " << category);
        std::strncpy(lastEventText, data, kSpaFrameSize - 1);
        lastEventText[kSpaFrameSize - 1] = '\0';
        LOG4CXX_INFO(GetLogger(), "SPA-Bus: slave " << mSlaveNumber << " starting to parse event " << data
                                                    << ", category " << category);
        const char* cursor = lastEventText;
        bool changed = false;
        while (*cursor != '\0') {
            // ApplyEvent moves cursor past the event it took, which ends the loop in time; false
            // drops the rest of the reply.
            if (!ApplyEvent(cursor, parsedAgain, changed)) break;
        }
        if (changed) {
            endCandidate = false;
            valueThisRound_ = true;
        }
        ++eventReadCount;
        // Caps a stream of events: the fortieth counted reply ends the cycle even if values
        // changed, so a busy slave cannot hold it open without limit.
        if (eventReadCount > 39) endCandidate = true;
    }
    // Overrides the next state chosen above. If the cycle ends here, the restart drops the state
    // but not the flag, so the clear is made after a later event reply.
    if (clearStatusNeeded) mState = CLEAR_STATUS_REQUEST;
    return endCandidate;
}

// Handles one event such as "12.345 3E50": seconds and milliseconds, a blank, the channel, the
// letter E and the event number. A bad time or a missing blank drops just this event; a missing E
// returns false and gives up those behind it too.
bool SpaBusMasterProtocol::ApplyEvent(const char*& cursor, bool parsedAgain, bool& changed) {
    const char* slash = std::strchr(cursor, '/');
    const std::string event = slash != nullptr ? std::string(cursor, slash) : std::string(cursor);
    // Moved on before the first return, so that the caller's loop advances even for an event that
    // is dropped.
    cursor = slash != nullptr ? slash + 1 : cursor + std::strlen(cursor);

    LOG4CXX_INFO(GetLogger(), "SPA-Bus: event " << event << " for slave " << mSlaveNumber);
    long seconds = 0;
    long millis = 0;
    if (!ReadEventTime(event, seconds, millis)) {
        // A relay writes SS.sss; anything else would give a time in another minute or none.
        if (badEventTimes++ == 0)
            LOG4CXX_ERROR(GetLogger(), "SPA-Bus: event " << event << " of slave " << mSlaveNumber
                                                         << " has no time SS.sss within the minute; such events "
                                                            "are dropped and counted from now on");
        else
            LOG4CXX_DEBUG(GetLogger(), "SPA-Bus: event " << event << " of slave " << mSlaveNumber
                                                         << " dropped for its time (" << badEventTimes << " so far)");
        return true;
    }
    boost::posix_time::ptime now = LocalNow();
    const long nowSeconds = now.time_of_day().seconds();
    // The event carries seconds without a minute. Read at second 3, an event of second 58 is 55
    // ahead and goes to the minute before; one up to 20 seconds ahead stays in the current minute.
    if (seconds - nowSeconds > 20) {
        LOG4CXX_INFO(GetLogger(), "GW time(" << libcpp::StreamText(now) << ") seconds(" << nowSeconds
                                             << ") are less than event seconds(" << seconds
                                             << "). Assuming that event came before last minute change");
        // Subtracting from the full time also moves the hour and date: just after midnight the
        // event lands at 23:59 of the day before.
        now -= boost::posix_time::minutes(1);
    }
    const auto tod = now.time_of_day();
    const boost::posix_time::ptime local(now.date(), boost::posix_time::hours(tod.hours()) +
                                                         boost::posix_time::minutes(tod.minutes()) +
                                                         boost::posix_time::seconds(seconds) +
                                                         boost::posix_time::milliseconds(millis));
    const boost::posix_time::ptime time = LocalToUtc(local.date(), local.time_of_day());

    const auto blank = event.find(' ');
    if (blank == std::string::npos) {
        LOG4CXX_ERROR(GetLogger(), "SPA-Bus: unexpected event syntax - no space after timestamp, slave " << mSlaveNumber);
        return true;
    }
    const auto letter = event.find('E', blank);
    if (letter == std::string::npos) {
        LOG4CXX_ERROR(GetLogger(), "SPA-Bus: unexpected event syntax - no letter E for slave " << mSlaveNumber);
        return false;
    }
    const std::string channelDigits = event.substr(blank + 1, letter - blank - 1);
    // The round trip through a number drops leading zeros, so "003" matches an object whose
    // channel is "3"; text without digits becomes "0".
    const std::string channelText = std::to_string(std::strtol(channelDigits.c_str(), nullptr, 10));
    const std::string eventText = event.substr(letter + 1);
    // Both events on channel 0 ask for the status clear; the flag is acted on at the end of
    // OnEventReply and kept until the slave acknowledges.
    if (channelText == "0" && eventText == "50") {
        LOG4CXX_INFO(GetLogger(), "SPA-Bus: event SLAVE RESET for slave " << mSlaveNumber);
        clearStatusNeeded = true;
    } else if (channelText == "0" && eventText == "51") {
        LOG4CXX_INFO(GetLogger(), "SPA-Bus: event SLAVE EVENT BUFFER OVERFLOW for slave " << mSlaveNumber);
        clearStatusNeeded = true;
    }
    if (parsedAgain) return true;

    LOG4CXX_TRACE(GetLogger(), "Traverse object list and apply event to corresponding objects");
    // Number pairs win over texts: once the event's pair appears in one of the four maps, for
    // whatever object, the objects' event texts are not compared.
    bool paired = false;
    unsigned code = 0;
    unsigned channel = 0;
    if (IsDigits(eventText) && IsDigits(channelDigits)) {
        code = static_cast<unsigned>(std::stoul(eventText));
        channel = static_cast<unsigned>(std::stoul(channelDigits));
        const EventPair pair{code, channel};
        for (const EventPairMap* map : {&mOnEvents, &mOffEvents, &mMedEvents, &mErrorEvents})
            for (const auto& entry : *map) paired = paired || entry.second == pair;
        LOG4CXX_TRACE(GetLogger(), "Try to find pair for event: " << code << " channel: " << channel
                                                                   << " result: " << paired);
    } else {
        LOG4CXX_ERROR(GetLogger(), "event or channel nr conversion failed in EVENT_DETECTION_CONFIRMATION");
    }
    bool taken = false;
    for (const SpaObject& o : mObjects) {
        if (paired) {
            // In the order of the maps: on gives 2, off 1, med 0, error 3. The first map that
            // holds the event decides, so an object gets one report from it.
            static const uint8_t kValues[] = {2, 1, 0, 3};
            const EventPairMap* maps[] = {&mOnEvents, &mOffEvents, &mMedEvents, &mErrorEvents};
            for (int k = 0; k < 4; ++k) {
                bool match = false;
                const auto range = maps[k]->equal_range(o.id);
                for (auto it = range.first; it != range.second; ++it) match = match || it->second == EventPair{code, channel};
                if (!match) continue;
                ReportDigital(o.id, kValues[k], time);
                taken = true;
                break;
            }
        } else if (o.channel == channelText) {
            const std::string* texts[] = {&o.onEvent, &o.offEvent, &o.medEvent, &o.errorEvent};
            static const uint8_t kValues[] = {2, 1, 0, 3};
            for (int k = 0; k < 4; ++k) {
                // An empty text means no event configured; without this test it would match an
                // event with nothing after its E.
                if (texts[k]->empty() || *texts[k] != eventText) continue;
                ReportDigital(o.id, kValues[k], time);
                taken = true;
            }
        }
    }
    LOG4CXX_TRACE(GetLogger(), "Traverse object list end");
    if (taken)
        changed = true;
    else
        LOG4CXX_DEBUG(GetLogger(), "SPA-Bus: channel " << channelText << " event not configured for slave " << mSlaveNumber);
    return true;
}

// --- sending ------------------------------------------------------------------------------------

void SpaBusMasterProtocol::SendStep() {
    if (IsTimeSender()) {
        if (mState == TIMESYNC_SEND && mDelayedLength > 0 && mCommDelay.IsExpired()) TimeSyncSend();
        return;
    }
    if (mDelayedLength == 0 || !mCommDelay.IsExpired() || !LineSettled()) return;
    // Restarted at the send, so the delay before the next request counts from here.
    mCommDelay.Restart();
    SendFrame(reinterpret_cast<const char*>(mDelayedFrame), mDelayedLength);
    LOG4CXX_DEBUG(GetLogger(),
                  boost::format("SPA-Bus slave %1% sending msg %2% as delay over") % mSlaveNumber % mLastSent);
}

void SpaBusMasterProtocol::SendFrame(const char* frame, unsigned length) {
    logToPcap(frame, length);
    // Nothing received before a request answers it: the rest of a late, bad or overlong reply
    // goes, and the receiver waits for the LF of the next reply.
    DropReceived();
    StartReceive();
    // Without an active port nothing is written, but the request still counts as sent: the polling
    // time-out then ends the exchange like an unanswered one.
    if (ChannelIface* channel = GetChannel())
        if (ChannelIface::PortSharedPtr port = channel->GetActivePort())
            port->Write(reinterpret_cast<uint8_t*>(const_cast<char*>(frame)), length);
    awaitingReply = true;
    // The text without its CR.
    const unsigned textLength = length > 0 && frame[length - 1] == '\r' ? length - 1 : length;
    // mLastSent also serves ObjectReadFailed as the mark of the request, so it has to hold this
    // frame before its reply is handled.
    std::memcpy(mLastSent, frame, textLength);
    mLastSent[textLength] = '\0';
    // Marks the delayed request as gone; left above zero, SendStep would send the same frame again
    // after the next delay.
    mDelayedLength = 0;
    mPollingTimeout.Restart();
}

}  // namespace Gateway::Protocol::SpaBus
