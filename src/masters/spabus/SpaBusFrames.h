#pragma once
// The byte level of the SPA-bus master: the ASCII requests it sends to a relay (reads, writes,
// broadcast time), their checksum, the time texts, and the receiver that assembles a slave's
// reply from the bytes the port delivers and classifies it. One request and one reply at a time;
// every buffer is a fixed array, nothing is allocated per frame.
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>
#include <log4cxx/logger.h>

namespace Gateway::Protocol::SpaBus {

constexpr unsigned kSpaFrameSize = 512;

// What spabus_wait found in the bytes it was given.
enum SPABUS_EVENTS : int {
    SPABUS_EVENT_NONE = 0,
    SPABUS_EVENT_MESSAGE_ACK = 1,
    SPABUS_EVENT_MESSAGE_NACK = 2,
    SPABUS_EVENT_MESSAGE_DATA = 3,
    SPABUS_EVENT_SYNTAX_ERROR = 4,
    SPABUS_EVENT_CRC_ERROR = 5,
    SPABUS_EVENT_BUFFER_OVERFLOW = 6,
};

// The receiver's states: what it waits for next.
enum SpaReceiverState : int {
    LF_START = 0,
    MESSAGE_START = 1,
    MESSAGE_BODY = 2,
    CONTINUATION_CR = 3,
    CONTINUATION_LF = 4,
    MESSAGE_END = 5,
};

class SpaBusFrames {
public:
    explicit SpaBusFrames(log4cxx::LoggerPtr logger) : mFrameLogger(std::move(logger)) {}

    // The two upper-case hex digits of the XOR of the bytes (bit 7 cleared in place) and a NUL.
    static void Checksum(char* text, unsigned length, char out[3]);
    // A write request: ">{slave}W{channel}{item}:{value}:" (channel may be null), checksum, CR.
    // Returns the frame length; 0 when the request would not fit a frame.
    int BuildWriteMessage(const char* slave, const char* channel, const char* item, const char* value);
    // A read request of count (1 to 15) consecutive data numbers; dataNumber may be null. Event
    // categories L and B are read one at a time, without channel on device type 10.
    int BuildReadMessage(const char* slave, const char* channel, const char* dataCode, const char* dataNumber,
                         unsigned count);
    // "YY-MM-DD HH.MM;SS.sss" with the date, "SS.sss" without, from a local time.
    static void FormatTime(bool withDate, const boost::posix_time::ptime& local, char out[22]);

    // Hands a built frame to tx (txLen 0 when there is none), then feeds rx to the receiver. A reply
    // longer than a frame is dropped (an overflow) and the receiver looks for the next one.
    SPABUS_EVENTS spabus_wait(const unsigned char* rx, unsigned rxLen, unsigned char* tx, unsigned* txLen);
    // Each empties its outputs; when the last result is theirs they copy the reply's slave number
    // (and data) out and clear it. Outputs hold kSpaFrameSize characters.
    bool TakeAck(char* slave);
    bool TakeNack(char* slave, char* data);
    bool TakeData(char* slave, char* data);
    // Back to waiting for a reply's LF; the first call after construction also forgets the frame,
    // the last result, the partial reply and the raw log.
    void ResetReceiver();
    // A request goes out: what the receiver holds from before it (a partial or bad frame, the
    // last result, the raw log) is dropped, so that the reply is read whatever came before it.
    void StartReceive();

    void SetDeviceType(int type) { mDeviceType = type; }
    int GetDeviceType() const { return mDeviceType; }
    int StateVar() const { return mStateVar; }
    int FrameLength() const { return mFrameLength; }
    const char* Frame() const { return mFrame; }
    unsigned ObjectsInRequest() const { return mObjectsInRequest; }
    // The bytes received since the last frame went out (at most kSpaFrameSize are kept).
    const char* RawLog() const { return mRawLog; }
    unsigned RawLogCount() const { return mRawLogCount; }

private:
    int StoreFrame(const char* text, int length);
    SPABUS_EVENTS CompleteReply();

    log4cxx::LoggerPtr mFrameLogger;
    int mDeviceType = 9;
    char mFrame[kSpaFrameSize] = {};
    int mFrameLength = 0;
    unsigned mObjectsInRequest = 0;
    char mReceive[kSpaFrameSize] = {};
    unsigned mReceiveLength = 0;
    int mStateVar = LF_START;
    SPABUS_EVENTS mLastResult = SPABUS_EVENT_NONE;
    char mReplySlave[kSpaFrameSize] = {};
    char mReplyData[kSpaFrameSize] = {};
    char mRawLog[kSpaFrameSize] = {};
    unsigned mRawLogCount = 0;
    bool mResetPending = true;
};

}  // namespace Gateway::Protocol::SpaBus
