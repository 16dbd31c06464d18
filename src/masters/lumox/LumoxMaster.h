#pragma once
// The gateway's master of one Lumox outstation (protocol type 6). It has no thread: every
// Process call of its channel takes one step of a state machine. The master polls the
// outstation's inquiries in a fixed rotation, acknowledges every reply, hands inquiry replies to
// its objects and event replies to its event walk, sends the commands its digital outputs hold
// and, on request, sets the outstation's clock.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "masters/lumox/LumoxFrames.h"
#include "protocol/CProtocol.h"
#include "runtime/Timer.h"

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Lumox {

class EventQueueController;
class LumoxAccess;
class LumoxMaster;
class TimeSync;

// The master's state; "wait comm delay" reads as "send next" once the pause is over.
class ProtocolState {
public:
    enum Code : int32_t {
        kInitialize = 18,
        kWaitResponse = 19,
        kWaitCommDelay = 20,
        kSendNext = 22,  // never stored
        kWaitAck = 24,
        kSendAck = 25,
    };

    explicit ProtocolState(LumoxMaster& master) : master_(master) {}
    void SetWaitAck();
    void SetWaitResponse();
    void SetSendAck();
    void SetWaitCommDelay();
    void SetInitialize() { code_ = kInitialize; }
    int32_t Get() const;
    int32_t Stored() const { return code_; }

private:
    LumoxMaster& master_;
    int32_t code_ = kInitialize;
};

class LumoxMaster : public Channel2Protocol {
public:
    LumoxMaster(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& deviceNode);
    ~LumoxMaster() override;

    // Creates the access and its objects from the device node.
    void Register() override;
    // Builds the poll list from the objects, then the common protocol settings.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // One step: 1 when the acknowledge of the reply that completes a poll cycle went out (every
    // inquiry of the rotation answered since the last time-out), -1 on a time-out (or a port
    // that is not connected), 0 otherwise.
    ProcessReturnValue Process() override;

    // The request [address][mCurrentFunction][data][checksum] to the active port.
    void Send(uint8_t data);
    void SendAck();
    // True while the outstation's acknowledge has not been handled.
    bool WaitAck();
    // True while no reply is complete; else the result of Process(reply).
    bool WaitResponse();
    // One accepted reply, without its checksum byte.
    bool Process(const Gateway::Port::Buffer& reply);
    void SendRequest();
    void NextFunction();
    void CheckControl();
    // A one-off pause before the next request.
    void SetCommDelay(uint32_t ms);
    bool IsTimeSyncFunction() const;
    bool HasTimeSync() const { return static_cast<bool>(mTimeSync); }
    // An event reply: one step of the walk through the outstation's event memory.
    void ParseEventMessage(const Gateway::Port::Buffer& reply);

    uint32_t GetCurrentFunction() const { return mCurrentFunction; }
    void SetCurrentFunction(uint32_t function) { mCurrentFunction = function; }
    uint8_t GetStationAddress() const { return mStationAddress; }
    int32_t GetSubVersion() const { return mSubVersion; }
    bool IsTsInsteadOfEvents() const { return mTsInsteadOfEvents; }
    const std::deque<uint32_t>& GetPollList() const { return mPollList; }
    LumoxAccess* GetLumoxAccess() const { return mLumoxAccess.get(); }
    const EventQueueController& GetEventQueue() const { return *mEventQueue; }
    TimeSync* GetTimeSync() const { return mTimeSync.get(); }
    const ProtocolState& GetState() const { return *mState; }
    bool IsCommandPending() const { return mCommandPending; }
    bool IsPollCycleDone() const { return mInitialized; }
    uint32_t GetCommDelayMs() const { return mCommDelay; }
    uint32_t GetResponseTimeoutMs() const { return mResponseTimer.GetPeriodMs(); }
    // Bytes of line noise skipped so far (before acknowledges and replies, and before requests).
    uint64_t GetSkippedBytes() const { return mSkippedBytes; }

private:
    friend class ProtocolState;

    void ReadSetup(const XmlConfig::XMLNodeExt& deviceNode);
    // One cycle of the exchange state machine (Process asks for its wait's end after it).
    ProcessReturnValue Step();
    void RequestWaitEnd();
    ProcessReturnValue SendNext();
    ProcessReturnValue SendAckStep();
    // The exchange broke off; answerMissed: its acknowledge or reply did not come in time.
    ProcessReturnValue TimeOut(bool answerMissed = false);
    // Where the values of a reply go while the device is shown lost (nullptr: on at once).
    std::vector<std::function<void()>>* Held();
    bool IsPortConnected();
    void HandleEcho(const Gateway::Port::Buffer& reply, bool& answered, bool& result);
    // Whether a reply with this code ends a poll cycle.
    bool CompletesCycle(uint32_t function) const;
    // Whether a reply with this code can answer the last request sent.
    bool Answers(uint32_t function) const;
    // Drops what the receive buffer holds (before a request: it answers nothing of it).
    void DropInput();
    // Bytes skipped while looking for an acknowledge or a reply.
    void CountSkipped(uint32_t bytes);

    uint8_t mStationAddress = 1;
    libcpp::Timer mResponseTimer{500};
    libcpp::Timer mCommDelayTimer{0};
    uint16_t mCommDelay = 0;
    bool mCommDelayOverridden = false;
    bool mInitialized = false;
    bool mCommandPending = false;
    int32_t mSubVersion = kLumox2c;
    bool mTsInsteadOfEvents = false;
    std::deque<uint32_t> mPollList;
    uint32_t mCurrentFunction = TS_INQUIRY;
    // The function code of the last request sent.
    uint32_t mAskedFunction = TS_INQUIRY;
    // A poll cycle was answered whole; the acknowledge of its last reply reports the success.
    bool mCycleAnswered = false;
    // The device was shown lost and no poll cycle was answered whole since: the values read are
    // held until one is (and dropped with a time-out), so that the inputs turn good once, with
    // the status, and not at every retry of a partly failing device.
    bool mShownLost = false;
    std::vector<std::function<void()>> mHeld;
    uint64_t mSkippedBytes = 0;
    // Frames with a wrong checksum since the last good reply.
    uint64_t mBadChecksums = 0;
    bool mInReply = false;
    bool mSentInReply = false;
    static constexpr uint64_t kSkippedReport = 100000;
    bool mGiRestarted = false;
    // In state initialize, the line was found not usable: the time-out counts from then.
    bool mWaitingForPort = false;
    boost::shared_ptr<ProtocolState> mState;
    boost::shared_ptr<TimeSync> mTimeSync;
    boost::shared_ptr<EventQueueController> mEventQueue;
    std::unique_ptr<LumoxAccess> mLumoxAccess;
};

}  // namespace Gateway::Protocol::Lumox
