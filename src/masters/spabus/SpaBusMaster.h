#pragma once
// The gateway's master of one SPA-bus slave (a protection relay) on a serial line, protocol type
// 7; with link address 255 the instance is the line's time sender, which broadcasts the clock
// to every relay. No thread of its own: each Process call of the channel takes one step of the
// cycle (event reads, polls of the objects events do not cover, writes of commands, the clear
// of the slave's status) and sends at most one request.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "masters/spabus/SpaBusFrames.h"
#include "protocol/CProtocol.h"
#include "runtime/Timer.h"
#include "xmlconfig/SetupNode.h"

namespace Gateway::Protocol {
class ObjectReads;
}

namespace Gateway::Protocol::SpaBus {

// One object the master reads: its setup object id and where it lives on the bus.
struct SpaObject {
    enum Type : int { DI = 1, AI = 2, CN = 3 };

    uint32_t id = 0;
    std::string channel;
    char dataCode = 0;
    std::string dataNumber;
    // The event codes that set a DI on, off, intermediate and faulty; empty when not configured.
    std::string onEvent, offEvent, medEvent, errorEvent;
    int objType = DI;
    bool isDoublePoint = false;
    // Not read from the slave: reported OFF while its value is not topical.
    bool isFallback = false;
};

class SpaBusMasterProtocol : public Channel2Protocol, protected SpaBusFrames {
public:
    // The cycle's states.
    enum State : int {
        COMMUNICATION_ERROR = 1,
        GI_REQUEST = 3,
        GI_CONFIRMATION = 4,
        EVENT_DETECTION_START = 5,
        EVENT_DETECTION_REQUEST = 6,
        EVENT_DETECTION_CONFIRMATION = 7,
        CLEAR_STATUS_REQUEST = 8,
        CLEAR_STATUS_CONFIRMATION = 9,
        TIMESYNC_START = 10,
        TIMESYNC_DELAY = 11,
        TIMESYNC_WAIT = 12,
        CONTROLL_REQUEST = 13,
        CONTROLL_CONFIRMATION = 14,
        TIMESYNC_SEND = 15,
    };
    // The three-step command sequence of device type 21.
    enum SpacState : int { IDLE = 0, ON_SELECT_OFF = 1, ON_SELECT_ON = 2, OFF_SELECT_OFF = 3, OFF_SELECT_ON = 4, EXECUTE = 5 };
    // (event code, channel number)
    using EventPair = std::pair<unsigned, unsigned>;
    using EventPairMap = std::multimap<uint32_t, EventPair>;

    // node is the protocol's Device node (Protocol and Objects are its children).
    SpaBusMasterProtocol(ChannelIface* channel, CSetupProtocol* setup, const SetupNode& node);
    ~SpaBusMasterProtocol() override;

    // The time sender's interval when its setup gives none (or none above zero).
    static inline const boost::posix_time::time_duration kDefaultSyncInterval = boost::posix_time::hours(10);

    // The common settings; the time sender starts its synchronisation timers.
    void Configure(const XmlConfig::XMLNodeExt& node) override;
    // One step: -1 at the end of a failed cycle, 1 at the end of any other, 0 in between.
    ProcessReturnValue Process() override;

    const std::string& GetSlaveNumber() const { return mSlaveNumber; }
    int GetDeviceTypeNumber() const { return GetDeviceType(); }
    bool IsTimeSender() const { return mSlaveNumber == "255"; }
    const std::vector<SpaObject>& GetObjectTable() const { return mObjects; }
    const EventPairMap& OnEventPairs() const { return mOnEvents; }
    const EventPairMap& OffEventPairs() const { return mOffEvents; }
    const EventPairMap& MedEventPairs() const { return mMedEvents; }
    const EventPairMap& ErrorEventPairs() const { return mErrorEvents; }
    const std::map<uint32_t, unsigned>& DoIndexMap() const { return mDoIndex; }
    const std::map<uint32_t, std::pair<unsigned, unsigned>>& SelectPairs() const { return mSelectPairs; }
    const std::map<uint32_t, unsigned>& ExecuteItems() const { return mExecuteItems; }
    int GetState() const { return mState; }
    int GetSpacState() const { return mSpacState; }
    // True for an object the cycle polls when it is not reading all objects.
    bool IsPolled(const SpaObject& object) const;

private:
    // Construction: the DO, AI, DI and CN entries of the object table.
    void ReadObjectTable(const XmlConfig::XMLNodeExt& node);
    void ReadDigitalOutputs(const std::vector<XmlConfig::XMLNodeExt>& entries, const CSetupMasterObjects& links);
    void ReadDigitalInputs(const std::vector<XmlConfig::XMLNodeExt>& entries, const CSetupMasterObjects& links);
    void AddEventPair(EventPairMap& map, uint32_t id, const std::string& text, unsigned channel);

    // The cycle.
    // Takes up to one chunk of received bytes into the receive copy; their number.
    unsigned ReadPort();
    // Forgets every byte received and not yet read.
    void DropReceived();
    // The state step; true when it ends the cycle.
    bool StateStep(bool& failed);
    bool PollStep();
    unsigned GroupSize(std::size_t first) const;
    bool ReplyStep();
    // One line for a syntax error, a bad checksum or an overlong reply; then counted.
    void ReportBadReply(SPABUS_EVENTS reply);
    // Asks the channel for the next step when the present wait for a reply ends.
    void RequestWaitEnd();
    // Moves a request the state step built into the slot it is sent from.
    void TakeBuiltRequest();
    bool OnTimeout();
    bool OnReply(SPABUS_EVENTS reply);
    bool OnEventReply(const char* data);
    // Applies one event of an event reply; false when the rest of the reply is to be skipped.
    bool ApplyEvent(const char*& cursor, bool parsedAgain, bool& changed);
    void ApplyPollValues(const char* data);
    // A read of the object that brought no value: refused, answered without data or with text.
    void ObjectReadFailed(const SpaObject& object, const std::string& why);
    // Every object was polled once (the poll starts again from the first).
    void EndPollRound();
    void ReportDigital(uint32_t id, uint8_t value, const boost::posix_time::ptime& time, bool timeInvalid = false);
    void SendStep();
    void SendFrame(const char* frame, unsigned length);
    void BuildEventRead();

    // Controls.
    void PickUpCommand();
    void SendDigitalOutput(CDatabaseEngine::SDigitalOutputCommand* cmd, uint32_t objectId);
    void Spac330cSendDigitalOutput(CDatabaseEngine::SDigitalOutputCommand* cmd);
    void QueueWriteRequest(const char* slave, const char* channel, const char* item, const char* value,
                           uint8_t commandValue, uint32_t objectId);
    void WriteStep();
    void CompleteWrite(bool acknowledged);
    // The write was refused or not answered: the cycle goes on with its event reads.
    void FailWrite();
    void ResetSequence();
    bool IsCommandBusy() const;
    std::string DoChannel(uint32_t objectId) const;
    char DoDataCode(uint32_t objectId) const;
    unsigned DoAddress(uint32_t objectId) const;

    // Time synchronisation (the "255" instance).
    bool TimeSyncStep();
    void TimeSyncSend();

    // The setup.
    std::string mSlaveNumber;
    std::vector<SpaObject> mObjects;
    EventPairMap mOnEvents, mOffEvents, mMedEvents, mErrorEvents;
    std::map<uint32_t, unsigned> mDoIndex;
    std::map<uint32_t, std::pair<unsigned, unsigned>> mSelectPairs;
    std::map<uint32_t, unsigned> mExecuteItems;

    // The cycle.
    int mState = COMMUNICATION_ERROR;
    uint32_t objectCounter = 0;
    bool fullPoll = false;
    bool clearStatusNeeded = false;
    char category = 'L';
    bool firstRun = true;
    bool eventReplySeen = false;
    int eventReadCount = 0;
    uint8_t giReadsSinceEvents = 0;
    uint8_t eventNackSeen = 0;
    uint16_t objectsInRequest = 0;
    char mReplySlave[kSpaFrameSize] = {};
    char mReplyData[kSpaFrameSize] = {};
    char lastEventText[kSpaFrameSize] = {};
    // Events dropped because their time was no SS.sss within the minute.
    uint64_t badEventTimes = 0;
    unsigned char mRxCopy[kSpaFrameSize] = {};
    unsigned mRxCount = 0;
    unsigned char mOutFrame[kSpaFrameSize] = {};
    unsigned char mDelayedFrame[kSpaFrameSize] = {};
    unsigned mDelayedLength = 0;
    char mLastSent[kSpaFrameSize] = {};
    uint64_t badRepliesInRow = 0;
    uint64_t otherSlaveRepliesInRow = 0;
    bool awaitingReply = false;
    // Reads the relay refused or answered without a value: per object, and whether the cycle had
    // one; whether a read of this round of polls, and of the one before, brought a value (a new
    // relay is presumed to).
    std::unique_ptr<Gateway::Protocol::ObjectReads> mReads;
    bool readRefused_ = false;
    bool valueThisRound_ = false;
    bool valueLastRound_ = true;
    uint32_t retryCount = 0;
    libcpp::Timer mPollingTimeout;
    libcpp::Timer mCommDelay;

    // Controls: one write at a time.
    struct WriteRequest {
        std::string slave, channel, item, value;
        uint32_t objectId = 0;
        uint8_t commandValue = 0;
        // An execute: its completion answers the command (set on the last step of a sequence).
        bool answers = true;
    } mWrite;
    bool writePending = false;
    // A write is on the line, its ACK awaited.
    bool mWriteInFlight = false;
    int mSpacState = IDLE;
    int32_t spacObjectId = -1;
    bool commandConfirmed = false;
    libcpp::Timer mCommandTimer{20000};

    // Time synchronisation.
    libcpp::Timer shortSyncTimer;
    libcpp::Timer longSyncTimer;
    bool syncMode = false;
    uint16_t syncCount = 0;
    bool longSyncNeeded = true;
};

}  // namespace Gateway::Protocol::SpaBus
