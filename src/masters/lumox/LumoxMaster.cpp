#include "masters/lumox/LumoxMaster.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <log4cxx/logger.h>

#include "database/Database.h"
#include "masters/lumox/EventQueueController.h"
#include "masters/lumox/LumoxAccess.h"
#include "masters/lumox/LumoxEvent.h"
#include "masters/lumox/TimeSync.h"
#include "port/Buffer.h"
#include "port/Port.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "xmlconfig/Convert.h"

namespace Gateway::Protocol::Lumox {

namespace {

// Pause after the acknowledge of TC_CONFORMATION, and after an echo that did not match.
constexpr uint32_t kAfterExecuteMs = 2000;
constexpr uint32_t kAfterWrongEchoMs = 319;

// An element's text as an unsigned number: 0 when the element or its text is missing,
// XmlConfig::ConversionError for a text that is no number.
unsigned ReadNumber(const XmlConfig::XMLNodeExt& element) {
    const std::string text = XmlConfig::ToString(element.GetText());
    return text.empty() ? 0u : XmlConfig::Convert<unsigned>(text.c_str());
}

bool IsInquiry(uint32_t function) {
    switch (function) {
        case INQUIRY_OF_LAST_EVENT:
        case INQUIRY_OF_PREV_EVENT:
        case EM_INQUIRY:
        case TM_INQUIRY_8B:
        case TM_INQUIRY_12B:
        case TS_INQUIRY: return true;
        default: return false;
    }
}

bool IsCommandFunction(uint32_t function) { return function == TC_COMMAND || function == TC_CONFORMATION; }

}  // namespace

// --- state ---------------------------------------------------------------------------------------

void ProtocolState::SetWaitAck() {
    code_ = kWaitAck;
    master_.mResponseTimer.Restart();
}

void ProtocolState::SetWaitResponse() {
    code_ = kWaitResponse;
    master_.mResponseTimer.Restart();
}

void ProtocolState::SetSendAck() {
    code_ = kSendAck;
    master_.mCommDelayTimer.Restart();
}

void ProtocolState::SetWaitCommDelay() {
    code_ = kWaitCommDelay;
    master_.mCommDelayTimer.Restart();
}

int32_t ProtocolState::Get() const {
    if (code_ == kWaitCommDelay && master_.mCommDelayTimer.IsExpired()) return kSendNext;
    return code_;
}

// --- configuration -------------------------------------------------------------------------------

LumoxMaster::LumoxMaster(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode),
      mState(boost::make_shared<ProtocolState>(*this)),
      mEventQueue(boost::make_shared<EventQueueController>()) {
    ReadSetup(deviceNode);
    std::ostringstream port;
    if (ChannelIface::PortSharedPtr active = channel->GetActivePort()) port << *active;
    LOG4CXX_INFO(GetLogger(), boost::format("Lumox::LumoxMaster(): Version: %1%. Running on port: %2%") %
                                  SubVersionName(mSubVersion) % port.str());
}

LumoxMaster::~LumoxMaster() = default;

void LumoxMaster::ReadSetup(const XmlConfig::XMLNodeExt& deviceNode) {
    const XmlConfig::XMLNodeExt protocol = deviceNode.GetChild("Protocol");
    unsigned version = 0;
    if (const char* text = protocol.GetChild("Type").getAttribute("SubVersion")) {
        try {
            version = XmlConfig::Convert<uint16_t>(text) & 7u;
        } catch (const std::exception&) {
            LOG4CXX_ERROR(GetLogger(), "Unable to get subversion from XML, using default (LUMOX-2C)");
            version = kLumox2c;
        }
        try {
            mTsInsteadOfEvents = (XmlConfig::Convert<uint16_t>(text) & 16u) != 0;
        } catch (const std::exception&) {
            LOG4CXX_ERROR(GetLogger(),
                          "Unable to get \"Read TS-inquiry instead of events\" from XML, using default (false)");
        }
    }
    mSubVersion = version == kLumox2a ? kLumox2a : version == kLumox2c ? kLumox2c : kLumox2;

    try {
        if (XmlConfig::IsTrue(protocol.GetChild("TimeSync").GetAttribute("IsEnabled")))
            mTimeSync = boost::make_shared<TimeSync>(*this);
        const unsigned address = ReadNumber(protocol.GetChild("Address"));
        const uint8_t low = static_cast<uint8_t>(address);
        mStationAddress = low == 0 ? 0 : static_cast<uint8_t>(low - 1);
        // The wire carries Address - 1 in one byte: 0 reads as 1, and 256 and above wrap.
        if (address == 0 || address > 255)
            LOG4CXX_WARN(GetLogger(), "Address " << address << " is outside 1 to 255: the outstation is addressed as "
                                                 << static_cast<unsigned>(mStationAddress) << ", as with Address "
                                                 << static_cast<unsigned>(mStationAddress) + 1);
        mCommDelay = static_cast<uint16_t>(ReadNumber(protocol.GetChild("CommunicationDelay")));
        mCommDelayTimer.StartMs(mCommDelay);
        mResponseTimer.StartMs(ReadNumber(protocol.GetChild("PollingTimeout")));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Exception in Lumox Constructor: " << e.what());
    }
}

void LumoxMaster::Register() {
    GatewayIface* gateway = GetGateway();
    if (gateway == nullptr || gateway->GetDatabase() == nullptr) throw std::runtime_error("no gateway database");
    if (!GetTimezone()) ConfigureTimezone(GetProtocolXmlNode());
    Gateway::Database::Database* database = gateway->GetDatabase();
    mLumoxAccess = std::make_unique<LumoxAccess>(database->GetObjectLocator(), database->GetMainLatestValues(),
                                                 database->GetOutputsLatestValues());
    mLumoxAccess->mSubVersion = mSubVersion;
    mLumoxAccess->SetName(GetDisplayPath());
    database->ProvideAccess(GetXmlNode(), GetDbLogger(), GetTimezone(), gateway->GetTaskIo(), mLumoxAccess.get());
    bool ioaBufferInRam = false;
    bool aiCnToMemory = true;
    BufferPlacement(ioaBufferInRam, aiCnToMemory);
    mLumoxAccess->RegisterAccess(GetXmlNode(), GetLogger(), GetDbLogger(), GetTimezone(),
                                 gateway->GetGatewayObjects(), gateway->GetTaskIo(), ioaBufferInRam, aiCnToMemory);
    SetAccess(mLumoxAccess.get());
    ConfigureStatusObject();
    mLumoxAccess->mControlCursor = mLumoxAccess->GetDigitalOutputs().begin();
}

void LumoxMaster::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    mPollList.clear();
    auto add = [this](uint32_t function) {
        if (std::find(mPollList.begin(), mPollList.end(), function) == mPollList.end()) mPollList.push_back(function);
    };
    if (mLumoxAccess) {
        if (!mLumoxAccess->GetDigitalInputs().empty()) {
            add(TS_INQUIRY);
            if (!mTsInsteadOfEvents) {
                add(INQUIRY_OF_LAST_EVENT);
                add(INQUIRY_OF_PREV_EVENT);
            }
        }
        if (!mLumoxAccess->GetAnalogInputs().empty()) add(mSubVersion == kLumox2c ? TM_INQUIRY_12B : TM_INQUIRY_8B);
        if (!mLumoxAccess->GetCounters().empty()) add(EM_INQUIRY);
    }
    CProtocol::Configure(protocolNode);
}

// --- the cycle -----------------------------------------------------------------------------------

CProtocol::ProcessReturnValue LumoxMaster::Process() {
    const ProcessReturnValue result = Step();
    if (result == Nothing) RequestWaitEnd();
    return result;
}

// While the master only waits (for the line, an acknowledgement, a reply or the communication
// delay), its channel sleeps until the wait ends; bytes from the line and the line's opening
// wake it earlier.
void LumoxMaster::RequestWaitEnd() {
    if (HasRequestedDelay()) return;
    const libcpp::Timer* timer = nullptr;
    switch (mState->Stored()) {
        case ProtocolState::kInitialize: timer = mWaitingForPort ? &mResponseTimer : nullptr; break;
        case ProtocolState::kWaitAck:
        case ProtocolState::kWaitResponse: timer = &mResponseTimer; break;
        case ProtocolState::kWaitCommDelay: timer = &mCommDelayTimer; break;
        default: break;
    }
    if (timer != nullptr) RequestStepAfter(*timer);
}

std::vector<std::function<void()>>* LumoxMaster::Held() {
    if (GetStatus().IsCommunicationLost()) mShownLost = true;
    if (!mShownLost) return nullptr;
    // A cycle holds a value per input and reply; more means cycles that never end: the oldest go.
    constexpr std::size_t kMaxHeld = 65536;
    if (mHeld.size() >= kMaxHeld) mHeld.erase(mHeld.begin(), mHeld.begin() + kMaxHeld / 2);
    return &mHeld;
}

CProtocol::ProcessReturnValue LumoxMaster::Step() {
    if (GetStatus().IsCommunicationLost()) mShownLost = true;
    switch (mState->Get()) {
        case ProtocolState::kInitialize:
            // Nothing goes out before the line is usable (a port drops what was queued before
            // it connected); while it is not, a time-out is reported once per PollingTimeout.
            if (!IsPortConnected()) {
                if (!mWaitingForPort) {
                    mWaitingForPort = true;
                    mResponseTimer.Restart();
                }
                return mResponseTimer.IsExpired() ? TimeOut() : Nothing;
            }
            mWaitingForPort = false;
            // After a time-out the line goes quiet first: a late answer is no answer to this
            // request.
            if (!LineSettled()) return Nothing;
            if (Gateway::Port::IoBuffer* io = GetPortBuffer()) {
                io->GetOut()->Clear();
                io->GetIn()->Clear();
            }
            mCurrentFunction = TS_INQUIRY;
            SendRequest();
            return Nothing;
        case ProtocolState::kWaitResponse:
            // A reply that is complete counts even when this step comes after the deadline.
            if (!WaitResponse()) return Nothing;
            if (mState->Stored() != ProtocolState::kWaitResponse || !mResponseTimer.IsExpired()) return Nothing;
            return TimeOut(true);
        case ProtocolState::kSendNext: return SendNext();
        case ProtocolState::kWaitAck:
            if (!WaitAck()) return Nothing;
            // The acknowledge was taken: the reply often came with it, and no later byte would
            // wake the channel for it before the response time is over.
            if (mState->Stored() == ProtocolState::kWaitResponse) {
                WaitResponse();
                return Nothing;
            }
            if (!mResponseTimer.IsExpired()) return Nothing;
            LOG4CXX_ERROR(GetLogger(), "No Ack from controller");
            return TimeOut(true);
        case ProtocolState::kSendAck: return SendAckStep();
        default: return Nothing;
    }
}

CProtocol::ProcessReturnValue LumoxMaster::SendNext() {
    if (!IsPortConnected()) return TimeOut();
    if (!LineSettled()) return Nothing;
    if (mCommDelayOverridden) mCommDelayTimer.StartMs(mCommDelay);
    // The rotation resumes after a command exchange; a command code never goes out as a poll.
    if (IsCommandFunction(mCurrentFunction)) NextFunction();
    if (!mCommandPending && mTimeSync && mTimeSync->SyncTime()) {
        mState->SetWaitAck();
        return Nothing;
    }
    const bool fetching = mEventQueue->IsFetching();
    if (!fetching) CheckControl();
    if (mLumoxAccess && mLumoxAccess->mControlCursor != mLumoxAccess->GetDigitalOutputs().end() && !fetching)
        return Nothing;
    if (IsRefreshAllValuesRequested()) {
        mEventQueue->Clear();
        if (!mGiRestarted) {
            mCurrentFunction = TS_INQUIRY;
            mGiRestarted = true;
        }
    }
    SendRequest();
    return Nothing;
}

CProtocol::ProcessReturnValue LumoxMaster::SendAckStep() {
    if (IsPortConnected()) {
        mState->SetWaitCommDelay();
        SendAck();
        if (mCurrentFunction == TC_COMMAND) mCommDelayTimer.Stop();
        // Only a whole poll cycle, every inquiry of the rotation answered since the last
        // time-out, is a success for the channel: a device whose later inquiries keep failing
        // behind answered earlier ones counts its failures and is shown failing.
        if (!std::exchange(mCycleAnswered, false)) return Nothing;
        if (std::exchange(mShownLost, false)) {
            // Back: what the cycle read goes on now, with the status that shows it connected.
            std::vector<std::function<void()>> held;
            held.swap(mHeld);
            for (const auto& apply : held) apply();
        }
        return Success;
    }
    if (mCurrentFunction == TC_COMMAND) mCommDelayTimer.Stop();
    return TimeOut();
}

CProtocol::ProcessReturnValue LumoxMaster::TimeOut(bool answerMissed) {
    // The answer may still come: the next request waits for the quiet line.
    if (answerMissed) AnswerMissed(mResponseTimer.GetPeriodMs());
    mCycleAnswered = false;
    mHeld.clear();
    mState->SetInitialize();
    mWaitingForPort = false;
    if (Gateway::Port::IoBuffer* io = GetPortBuffer()) io->GetIn()->Clear();
    mEventQueue->Reset();
    mInitialized = false;
    // A command exchange broken off: its control is answered negatively, and no execute
    // follows later.
    if (mLumoxAccess) mLumoxAccess->AbortCommands();
    mCommandPending = false;
    if (IsTimeSyncFunction()) {
        if (mTimeSync) mTimeSync->ResetStep();
        RequestTimesync();
    } else {
        mCurrentFunction = mPollList.empty() ? static_cast<uint32_t>(TS_INQUIRY) : mPollList.front();
    }
    return Failure;
}

bool LumoxMaster::IsPortConnected() {
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    return port && port->IsConnected();
}

// --- sending -------------------------------------------------------------------------------------

void LumoxMaster::Send(uint8_t data) {
    // Whatever came before the request (line noise, the rest of an earlier answer) answers
    // nothing of it.
    // A request sent while a reply is handled (TC_CONFORMATION after its echo) drops the rest
    // once the reply is gone.
    if (mInReply)
        mSentInReply = true;
    else
        DropInput();
    mAskedFunction = mCurrentFunction;
    std::array<uint8_t, kRequestLength> frame =
        BuildRequest(mStationAddress, static_cast<uint8_t>(mCurrentFunction), data);
    LOG4CXX_DEBUG(GetLogger(), "Send: ADDR(" << static_cast<unsigned>(mStationAddress) << ") DATA("
                                             << static_cast<unsigned>(data) << ") FN(" << mCurrentFunction << ") "
                                             << FunctionCodeName(mCurrentFunction));
    if (ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort()) port->Write(frame.data(), kRequestLength);
}

void LumoxMaster::SendAck() {
    LOG4CXX_DEBUG(GetLogger(), "Send: ADDR(" << static_cast<unsigned>(mStationAddress) << ") ACK");
    uint8_t ack = kAck;
    if (ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort()) port->Write(&ack, 1);
}

void LumoxMaster::SendRequest() {
    if (!IsInquiry(mCurrentFunction)) NextFunction();
    if (mCurrentFunction == INQUIRY_OF_LAST_EVENT) mEventQueue->StartFetching();
    Send(0);
    if (!(mEventQueue->IsFetching() && mCurrentFunction == INQUIRY_OF_PREV_EVENT)) NextFunction();
    mState->SetWaitAck();
}

void LumoxMaster::NextFunction() {
    if (mPollList.empty()) {
        mCurrentFunction = TS_INQUIRY;
        return;
    }
    auto at = std::find(mPollList.begin(), mPollList.end(), mCurrentFunction);
    if (at == mPollList.end() || std::next(at) == mPollList.end())
        mCurrentFunction = mPollList.front();
    else
        mCurrentFunction = *std::next(at);
}

void LumoxMaster::CheckControl() {
    if (!mLumoxAccess) return;
    LumoxFunctionCodes function = static_cast<LumoxFunctionCodes>(mCurrentFunction);
    const uint8_t byte = mLumoxAccess->SendControl(function);
    if (byte == 0) return;
    mCurrentFunction = function;
    mCommandPending = true;
    Send(byte);
    mState->SetWaitAck();
}

void LumoxMaster::SetCommDelay(uint32_t ms) {
    mCommDelayTimer.StartMs(ms);
    mCommDelayOverridden = true;
}

bool LumoxMaster::IsTimeSyncFunction() const { return mCurrentFunction >= CMD_YRS && mCurrentFunction <= CMD_SEC; }

// --- receiving -----------------------------------------------------------------------------------

bool LumoxMaster::WaitAck() {
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    if (io == nullptr) return true;
    Gateway::Port::Buffer* in = io->GetIn();
    {
        std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
        if (in->IsEmpty()) return true;
        const uint32_t first = in->at(0);
        // Formatted on its own: the logging library reuses a thread's message stream, so a
        // manipulator in a log line would print every later number of the thread in hexadecimal.
        LOG4CXX_TRACE(GetLogger(), "r_buf.at(0) in WaitAck(): " << (boost::format("%02X") % first).str());
        // Line noise before the acknowledge goes: the acknowledge behind it is found. Without
        // one the wait ends by time-out.
        if (first != kAck) {
            uint32_t noise = 1;
            while (noise < in->Size() && in->at(noise) != kAck) ++noise;
            in->Consume(noise);
            CountSkipped(noise);
            if (in->IsEmpty()) return true;
        }
        LOG4CXX_DEBUG(GetLogger(), "Recv: ADDR(" << static_cast<unsigned>(mStationAddress) << ") FN("
                                                 << mCurrentFunction << ") " << FunctionCodeName(mCurrentFunction)
                                                 << " (ACK)");
        in->Pop();
    }
    if (mCurrentFunction == TC_CONFORMATION) {
        // The execute is acknowledged: only now does its control end successfully.
        if (mLumoxAccess) mLumoxAccess->CompleteCommands();
        SetCommDelay(kAfterExecuteMs);
        NextFunction();
        mState->SetWaitCommDelay();
        return false;
    }
    if (!mTimeSync || mTimeSync->GetStep() == 0 || !IsTimesyncRequested()) {
        mState->SetWaitResponse();
        return true;
    }
    // A clock frame was acknowledged; after the sixth the rotation resumes.
    if (mTimeSync->GetStep() >= 6) {
        const uint32_t saved = mTimeSync->GetSavedFunction();
        if (saved == INQUIRY_OF_LAST_EVENT || saved == INQUIRY_OF_PREV_EVENT)
            mCurrentFunction = saved;
        else
            NextFunction();
        mTimeSync->TimeSyncDone();
    }
    mState->SetWaitCommDelay();
    return false;
}

bool LumoxMaster::WaitResponse() {
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    if (io == nullptr) return true;
    Gateway::Port::Buffer* in = io->GetIn();
    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
    for (;;) {
        const ReplyHead head = ExamineReply(*in, mStationAddress, mSubVersion);
        switch (head.kind) {
            case ReplyHead::Incomplete: return true;
            case ReplyHead::Stray:
                in->Consume(head.length);
                CountSkipped(head.length);
                break;
            case ReplyHead::BadChecksum:
                // A line fault, told once; the bytes after it are searched on (they can make
                // more frames that fail), and every failure until a good reply is counted.
                if (mBadChecksums++ == 0)
                    LOG4CXX_WARN(GetLogger(), "CRC failed: a reply with a wrong checksum is dropped; further ones "
                                              "are counted until a reply is good");
                else
                    LOG4CXX_DEBUG(GetLogger(), "CRC failed (" << mBadChecksums << " since the last good reply)");
                in->Pop();
                CountSkipped(1);
                break;
            case ReplyHead::Complete: {
                // A frame of another inquiry is noise that happens to add up: the search for
                // the answer goes on at the next byte.
                if (!Answers(in->at(1))) {
                    in->Pop();
                    CountSkipped(1);
                    break;
                }
                if (mBadChecksums > 1)
                    LOG4CXX_INFO(GetLogger(), "A good reply after " << mBadChecksums << " with a wrong checksum");
                mBadChecksums = 0;
                const Gateway::Port::OffsetBuffer reply(in, 0, head.length - 1);
                mInReply = true;
                const bool result = Process(reply);
                mInReply = false;
                in->Consume(head.length);
                if (std::exchange(mSentInReply, false)) DropInput();
                return result;
            }
        }
    }
}

bool LumoxMaster::Answers(uint32_t function) const {
    // Commands and clock frames take what comes (a TC_COMMAND echo of another code is checked
    // as the echo and fails there).
    if (!IsInquiry(mAskedFunction)) return true;
    const bool eventAsked = mAskedFunction == INQUIRY_OF_LAST_EVENT || mAskedFunction == INQUIRY_OF_PREV_EVENT;
    if (eventAsked) return function == INQUIRY_OF_LAST_EVENT || function == INQUIRY_OF_PREV_EVENT;
    return function == mAskedFunction;
}

void LumoxMaster::DropInput() {
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    if (io == nullptr) return;
    Gateway::Port::Buffer* in = io->GetIn();
    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
    const uint32_t stale = in->Size();
    if (stale == 0) return;
    in->Clear();
    CountSkipped(stale);
}

void LumoxMaster::CountSkipped(uint32_t bytes) {
    // One line per burst of noise; the total goes on counting.
    if (mSkippedBytes == 0 || mSkippedBytes / kSkippedReport != (mSkippedBytes + bytes) / kSkippedReport)
        LOG4CXX_DEBUG(GetLogger(), "Skipped " << mSkippedBytes + bytes << " bytes of line noise so far");
    mSkippedBytes += bytes;
}

bool LumoxMaster::CompletesCycle(uint32_t function) const {
    switch (function) {
        case EM_INQUIRY: return true;
        case TM_INQUIRY_8B:
        case TM_INQUIRY_12B: return std::find(mPollList.begin(), mPollList.end(), EM_INQUIRY) == mPollList.end();
        case TS_INQUIRY: {
            // The rotation's last inquiry, the event inquiries aside; an empty list polls 198.
            uint32_t last = TS_INQUIRY;
            for (uint32_t code : mPollList)
                if (code != INQUIRY_OF_LAST_EVENT && code != INQUIRY_OF_PREV_EVENT) last = code;
            return last == TS_INQUIRY;
        }
        default: return false;
    }
}

bool LumoxMaster::Process(const Gateway::Port::Buffer& reply) {
    const uint32_t function = reply.at(1);
    LOG4CXX_DEBUG(GetLogger(), "Recv: ADDR(" << reply.at(0) << ") FN(" << function << ") "
                                             << FunctionCodeName(function));
    // Whatever answers a TC_COMMAND is its echo, checked as such: a reply with another code
    // does not match it.
    if (function == TC_COMMAND || (mCommandPending && mCurrentFunction == TC_COMMAND)) {
        bool answered = false;
        bool result = false;
        HandleEcho(reply, answered, result);
        if (answered) return result;
        mState->SetSendAck();
        return true;
    }
    bool complete = false;
    switch (function) {
        case INQUIRY_OF_LAST_EVENT:
        case INQUIRY_OF_PREV_EVENT: ParseEventMessage(reply); break;
        case EM_INQUIRY:
            if (mLumoxAccess)
                for (LumoxCounter* counter : mLumoxAccess->GetCounters()) counter->Read(reply, kAllInputs, Held());
            complete = CompletesCycle(function);
            break;
        case TC_CONFORMATION: mCommandPending = false; break;
        case TM_INQUIRY_8B:
        case TM_INQUIRY_12B:
            if (mLumoxAccess)
                for (LumoxAnalogInput* input : mLumoxAccess->GetAnalogInputs()) input->Read(reply, kAllInputs, Held());
            complete = CompletesCycle(function);
            break;
        case TS_INQUIRY: {
            const TsEventSwitch sw = !mTsInsteadOfEvents && mInitialized ? kUnreportedInputs : kAllInputs;
            if (mLumoxAccess)
                for (LumoxDigitalInput* input : mLumoxAccess->GetDigitalInputs()) input->Read(reply, sw, Held());
            complete = CompletesCycle(function);
            break;
        }
        default: break;
    }
    if (complete) {
        mCycleAnswered = true;
        if (!mInitialized) {
            mInitialized = true;
            setAsInitialized();
        }
        if (IsRefreshAllValuesRequested()) {
            RefreshAllValuesDone();
            mGiRestarted = false;
        }
    }
    mState->SetSendAck();
    return true;
}

void LumoxMaster::HandleEcho(const Gateway::Port::Buffer& reply, bool& answered, bool& result) {
    LumoxDigitalOutput* output = mLumoxAccess ? mLumoxAccess->CursorOutput() : nullptr;
    // An echo that answers no TC_COMMAND of ours is ignored.
    if (output == nullptr || !mCommandPending) return;
    output->VerifyTcCmdAnswer(reply);
    LumoxFunctionCodes function = static_cast<LumoxFunctionCodes>(mCurrentFunction);
    const uint8_t next = mLumoxAccess->SendControl(function);
    if (output->mAnswerFailed) {
        // Not acknowledged; the control is answered negatively and no execute follows.
        mLumoxAccess->AbortCommand(*output);
        SetCommDelay(kAfterWrongEchoMs);
        mState->SetWaitCommDelay();
        mCommandPending = false;
        NextFunction();
        answered = true;
        result = false;
        return;
    }
    // The control went from the buffer before its echo came: it is not executed.
    if (output->mCommandState == TC_COMMAND) mLumoxAccess->AbortCommand(*output);
    mCommandPending = false;
    if (next != 0) {
        mCurrentFunction = function;
        mCommandPending = function == TC_COMMAND;
        SendAck();
        Send(next);
        mState->SetWaitAck();
        answered = true;
        result = true;
    }
}

void LumoxMaster::ParseEventMessage(const Gateway::Port::Buffer& reply) {
    EventQueueController& queue = *mEventQueue;
    const LoggerPtr& logger = GetLogger();
    LumoxEventPtr event;
    try {
        event = boost::make_shared<const TsLumoxEvent>(reply, mSubVersion);
    } catch (const std::exception&) {
        LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: The received event was not TS");
        if (!queue.IsInitialized()) {
            try {
                const TcLumoxEvent command(reply);
                LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: EVENT(TC) Init Event Queue Controller");
                queue.Init(command);
            } catch (const std::exception& e) {
                LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: " << e.what());
                try {
                    const OtherLumoxEvent controller(reply);
                    LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: EVENT(NA) Init Event Queue Controller");
                    queue.Init(controller);
                } catch (const std::exception& again) {
                    LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: " << again.what());
                }
            }
        }
        if (!queue.Events().empty() && mLumoxAccess)
            ApplyQueuedEvents(queue, mLumoxAccess->GetDigitalInputs());
        else
            queue.Init(queue.LastRelAddr());
        queue.Clear();
        return;
    }
    if (!queue.IsInitialized()) {
        LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: EVENT(" << event->TypeName() << ") Init Event Queue Controller");
        queue.Init(*event);
    } else if (queue.IsNewEvent(*event) && reply.at(1) != INQUIRY_OF_PREV_EVENT) {
        LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: CheckForNewEvent " << event->RecordLine());
        queue.Push(event);
    } else if (queue.IsEndOfNewEvents(*event)) {
        LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: EndOfNewEvents " << event->RecordLine());
        if (mLumoxAccess) ApplyQueuedEvents(queue, mLumoxAccess->GetDigitalInputs());
        queue.Clear();
    } else if (queue.ContinueFetching(*event)) {
        LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: Fetching " << event->RecordLine());
        queue.Push(event);
    } else {
        LOG4CXX_TRACE(logger, "EVENT QUEUE TRACE: Stop Fetching " << event->RecordLine());
        queue.Clear();
    }
}

}  // namespace Gateway::Protocol::Lumox
