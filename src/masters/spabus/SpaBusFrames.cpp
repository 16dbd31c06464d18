/*
 * Builds SPA-Bus read and write requests as text frames and decodes the replies one character at a
 * time. The Build methods format a request and hand it to StoreFrame, which appends checksum and
 * CR and holds a single frame. spabus_wait passes that frame out once and feeds received bytes
 * through a state machine whose position survives between calls, so a reply may arrive in pieces.
 * CompleteReply checks a finished reply and splits it into slave and data, which wait with
 * mLastResult until the matching Take method collects them. StartReceive clears an old result
 * before a new exchange.
 */
#include "masters/spabus/SpaBusFrames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>

namespace Gateway::Protocol::SpaBus {

namespace {

constexpr char LF = 10;
constexpr char CR = 13;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Copies text into a reply part of kSpaFrameSize characters.
void CopyPart(char* out, const char* text) {
    // strncpy pads with zeros up to its limit, so even a short text writes the whole part; out
    // must really have room for kSpaFrameSize characters.
    std::strncpy(out, text, kSpaFrameSize - 1);
    out[kSpaFrameSize - 1] = '\0';
}

}  // namespace

// XORs the characters and writes two uppercase hex digits plus a terminator. The text itself is
// changed: bit 7 is cleared in place, so what is sent matches what was summed. For ">2RS1:" the
// XOR is 0x06, which gives "06" with its leading zero.
void SpaBusFrames::Checksum(char* text, unsigned length, char out[3]) {
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) {
        text[i] = static_cast<char>(text[i] & 0x7F);
        sum ^= static_cast<unsigned char>(text[i]);
    }
    std::snprintf(out, 3, "%02X", sum & 0xFF);
}

// Holds one frame only: a second request stored before spabus_wait has sent the first replaces it.
// A negative length is how the Build methods report a text that was cut off, and a refused request
// also discards the frame stored before. Returns the full frame length, or 0 when refused.
int SpaBusFrames::StoreFrame(const char* text, int length) {
    // The text, its two checksum digits and the CR.
    if (length < 0 || length + 3 > static_cast<int>(kSpaFrameSize)) {
        LOG4CXX_ERROR(mFrameLogger, "SPA-Bus: request too long, not sent");
        mFrameLength = 0;
        return 0;
    }
    std::memcpy(mFrame, text, static_cast<std::size_t>(length));
    char sum[3];
    Checksum(mFrame, static_cast<unsigned>(length), sum);
    mFrame[length] = sum[0];
    mFrame[length + 1] = sum[1];
    mFrame[length + 2] = CR;
    mFrameLength = length + 3;
    return mFrameLength;
}

int SpaBusFrames::BuildWriteMessage(const char* slave, const char* channel, const char* item, const char* value) {
    char text[kSpaFrameSize];
    // snprintf returns the length the text would have needed, so a value of at least sizeof text
    // means truncation; it is turned into -1 below and StoreFrame refuses it.
    const int length =
        channel != nullptr
            ? std::snprintf(text, sizeof text, ">%sW%s%s:%s:", OrEmpty(slave), channel, OrEmpty(item), OrEmpty(value))
            : std::snprintf(text, sizeof text, ">%sW%s:%s:", OrEmpty(slave), OrEmpty(item), OrEmpty(value));
    mObjectsInRequest = 1;
    return StoreFrame(text, length >= static_cast<int>(sizeof text) ? -1 : length);
}

int SpaBusFrames::BuildReadMessage(const char* slave, const char* channel, const char* dataCode,
                                   const char* dataNumber, unsigned count) {
    char text[kSpaFrameSize];
    int length = 0;
    const std::string code = OrEmpty(dataCode);
    const bool eventCategory = code == "L" || code == "B";
    // For this device type the channel is left out of an "L" or "B" request, and the request
    // counts as one object whatever count was passed.
    if (eventCategory && mDeviceType == 10) {
        length = dataNumber != nullptr ? std::snprintf(text, sizeof text, ">%sR%s%s:", OrEmpty(slave), code.c_str(), dataNumber)
                                       : std::snprintf(text, sizeof text, ">%sR%s:", OrEmpty(slave), code.c_str());
        count = 1;
    } else if (!eventCategory && count >= 2 && dataNumber != nullptr) {
        // A range names its first and last number: channel "1", code "I", dataNumber "5" and count
        // 4 for slave "2" give ">2R1I5/8:".
        const long first = std::strtol(dataNumber, nullptr, 10);
        length = std::snprintf(text, sizeof text, ">%sR%s%s%ld/%ld:", OrEmpty(slave), OrEmpty(channel), code.c_str(),
                               first, first + static_cast<long>(count) - 1);
    } else {
        length = dataNumber != nullptr
                     ? std::snprintf(text, sizeof text, ">%sR%s%s%s:", OrEmpty(slave), OrEmpty(channel), code.c_str(),
                                     dataNumber)
                     : std::snprintf(text, sizeof text, ">%sR%s%s:", OrEmpty(slave), OrEmpty(channel), code.c_str());
        // Without a range a single object is requested, so a larger count, as with a null
        // dataNumber, must not reach mObjectsInRequest.
        count = 1;
    }
    mObjectsInRequest = count;
    return StoreFrame(text, length >= static_cast<int>(sizeof text) ? -1 : length);
}

void SpaBusFrames::FormatTime(bool withDate, const boost::posix_time::ptime& local, char out[22]) {
    const auto date = local.date();
    const auto time = local.time_of_day();
    // Ticks are scaled by the library's own resolution: with microsecond ticks, 123456 gives 123
    // ms. The fraction is cut off, not rounded.
    const unsigned ms = static_cast<unsigned>(time.fractional_seconds() * 1000 / time.ticks_per_second()) % 1000;
    char text[64];
    if (withDate) {
        std::snprintf(text, sizeof text, "%02u-%02u-%02u %02u.%02u;%02u.%03u", static_cast<unsigned>(date.year() % 100),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<unsigned>(time.hours()), static_cast<unsigned>(time.minutes()),
                      static_cast<unsigned>(time.seconds()), ms);
    } else {
        std::snprintf(text, sizeof text, "%02u.%03u", static_cast<unsigned>(time.seconds()), ms);
    }
    // The form with a date, "YY-MM-DD HH.MM;SS.mmm", is exactly 21 characters and fills out
    // together with its terminator.
    std::strncpy(out, text, 21);
    out[21] = '\0';
}

// Hands out a stored frame first, even when nothing was received, then decodes rx. tx must have
// room for the whole frame. If several events occur in one call, the last one is returned.
SPABUS_EVENTS SpaBusFrames::spabus_wait(const unsigned char* rx, unsigned rxLen, unsigned char* tx, unsigned* txLen) {
    if (mFrameLength > 0) {
        std::memcpy(tx, mFrame, static_cast<std::size_t>(mFrameLength));
        *txLen = static_cast<unsigned>(mFrameLength);
        // Clearing the length makes the frame go out once only; the receive counters restart
        // because a new exchange begins.
        mFrameLength = 0;
        mReceiveLength = 0;
        mRawLogCount = 0;
    } else {
        *txLen = 0;
    }
    if (rxLen == 0) return SPABUS_EVENT_NONE;
    // Here too little text is held for a reply, so a leading LF is taken as the start of a new
    // one. Left in MESSAGE_END, the machine would use up that LF as an ending and miss the reply
    // behind it.
    if (mStateVar == MESSAGE_END && mReceiveLength <= 2 && (rx[0] & 0x7F) == LF) {
        LOG4CXX_WARN(mFrameLogger, "Forcing StateVar = LF_START");
        mStateVar = LF_START;
    }
    SPABUS_EVENTS result = SPABUS_EVENT_NONE;
    for (unsigned i = 0; i < rxLen; ++i) {
        // Bit 7 is no part of a character on the line.
        const char c = static_cast<char>(rx[i] & 0x7F);
        // Keeps the bytes as received, bit 7 included, and stops at kSpaFrameSize until the count
        // is reset.
        if (mRawLogCount < kSpaFrameSize) mRawLog[mRawLogCount++] = static_cast<char>(rx[i]);
        switch (mStateVar) {
            case LF_START:
                mReceiveLength = 0;
                if (c == LF) mStateVar = MESSAGE_START;
                break;
            case MESSAGE_START:
                // Any number of LFs may stand before the "<" of a reply.
                if (c == '<') {
                    mReceive[mReceiveLength++] = c;
                    mStateVar = MESSAGE_BODY;
                } else if (c != LF) {
                    mStateVar = LF_START;
                }
                break;
            case MESSAGE_BODY:
                if (c == '&') {
                    // "&", CR and LF continue a reply on the next line. None of them is stored, so
                    // the checksum is taken over the joined text.
                    mStateVar = CONTINUATION_CR;
                } else if (c == CR) {
                    mStateVar = MESSAGE_END;
                } else if (c == LF) {
                    // The reply so far was cut short; this LF may open the next one.
                    mReceiveLength = 0;
                    mStateVar = MESSAGE_START;
                } else if (mReceiveLength + 1 >= kSpaFrameSize) {
                    // Longer than any reply: dropped, and the receiver looks for the next one.
                    mReceiveLength = 0;
                    mStateVar = LF_START;
                    result = SPABUS_EVENT_BUFFER_OVERFLOW;
                } else {
                    // The length stays at most kSpaFrameSize - 1, which leaves an index for the
                    // terminator written later.
                    mReceive[mReceiveLength++] = c;
                }
                break;
            case CONTINUATION_CR:
                if (c == CR)
                    mStateVar = CONTINUATION_LF;
                else
                    result = SPABUS_EVENT_SYNTAX_ERROR;
                break;
            case CONTINUATION_LF:
                if (c == LF)
                    mStateVar = MESSAGE_BODY;
                else
                    result = SPABUS_EVENT_SYNTAX_ERROR;
                break;
            case MESSAGE_END:
                if (c == LF) {
                    const SPABUS_EVENTS completed = CompleteReply();
                    // A reply that yields no event must not wipe out one found earlier in the same
                    // call.
                    if (completed != SPABUS_EVENT_NONE) result = completed;
                } else {
                    mReceive[mReceiveLength] = '\0';
                    LOG4CXX_DEBUG(mFrameLogger, "Syntax error: " << mReceive);
                    result = SPABUS_EVENT_SYNTAX_ERROR;
                    mStateVar = LF_START;
                }
                break;
            default:
                mStateVar = LF_START;
                break;
        }
    }
    // Kept across calls that bring no event, so a result stays available until it is taken,
    // replaced or reset.
    if (result != SPABUS_EVENT_NONE) mLastResult = result;
    return result;
}

// Takes "<2D:5:7F" apart as follows: the XOR of the first six characters is 7F, the last ":" is
// cut off, and "2" becomes the slave and "5" the data. The reply parts change only once checksum
// and message type have been accepted.
SPABUS_EVENTS SpaBusFrames::CompleteReply() {
    mStateVar = LF_START;
    const unsigned n = mReceiveLength;
    // An "X" in either checksum position ends the reply without an event, and mLastResult keeps
    // its value.
    if (n < 2 || mReceive[n - 1] == 'X' || mReceive[n - 2] == 'X') return SPABUS_EVENT_NONE;
    char sum[3];
    Checksum(mReceive, n - 2, sum);
    if (sum[0] != mReceive[n - 2] || sum[1] != mReceive[n - 1]) {
        // The cycle tells the failed exchange; the characters are detail.
        LOG4CXX_DEBUG(mFrameLogger, boost::format("SPA-Bus: crc error %1%%2% != %3%%4%") % sum[0] % sum[1] %
                                        mReceive[n - 2] % mReceive[n - 1]);
        return SPABUS_EVENT_CRC_ERROR;
    }
    // The final ":" ends the text; the checksum is no part of it.
    if (n >= 3) mReceive[n - 3] = '\0';
    mReceive[n - 2] = '\0';
    const char* body = mReceive + 1;
    // The first D, N or A ends the slave part, so the slave text cannot contain these letters
    // itself.
    const char* letter = std::strpbrk(body, "DNA");
    if (letter == nullptr) {
        LOG4CXX_DEBUG(mFrameLogger, "Syntax error on message type: " << mReceive);
        return SPABUS_EVENT_SYNTAX_ERROR;
    }
    const std::size_t slaveLength = static_cast<std::size_t>(letter - body);
    std::memcpy(mReplySlave, body, slaveLength);
    mReplySlave[slaveLength] = '\0';
    CopyPart(mReplyData, letter[1] == ':' ? letter + 2 : "");
    return *letter == 'D' ? SPABUS_EVENT_MESSAGE_DATA : *letter == 'N' ? SPABUS_EVENT_MESSAGE_NACK : SPABUS_EVENT_MESSAGE_ACK;
}

// A result can be taken once: success clears mLastResult and the reply parts. On false, slave is
// empty and a result of another kind stays for its own Take method.
bool SpaBusFrames::TakeAck(char* slave) {
    slave[0] = '\0';
    if (mLastResult != SPABUS_EVENT_MESSAGE_ACK) return false;
    mLastResult = SPABUS_EVENT_NONE;
    CopyPart(slave, mReplySlave);
    mReplySlave[0] = mReplyData[0] = '\0';
    return true;
}

// Both outputs need room for kSpaFrameSize characters and are emptied even when no NACK is
// waiting.
bool SpaBusFrames::TakeNack(char* slave, char* data) {
    slave[0] = data[0] = '\0';
    if (mLastResult != SPABUS_EVENT_MESSAGE_NACK) return false;
    mLastResult = SPABUS_EVENT_NONE;
    CopyPart(slave, mReplySlave);
    CopyPart(data, mReplyData);
    mReplySlave[0] = mReplyData[0] = '\0';
    return true;
}

bool SpaBusFrames::TakeData(char* slave, char* data) {
    slave[0] = data[0] = '\0';
    if (mLastResult != SPABUS_EVENT_MESSAGE_DATA) return false;
    mLastResult = SPABUS_EVENT_NONE;
    CopyPart(slave, mReplySlave);
    CopyPart(data, mReplyData);
    mReplySlave[0] = mReplyData[0] = '\0';
    return true;
}

// Without a pending reset only the state machine goes back to hunting for an LF; an unsent frame
// and an untaken result survive. A pending reset drops those too, once.
void SpaBusFrames::ResetReceiver() {
    if (mResetPending) {
        mResetPending = false;
        mFrameLength = 0;
        mLastResult = SPABUS_EVENT_NONE;
        mReceiveLength = 0;
        mRawLogCount = 0;
    }
    mStateVar = LF_START;
}

// Leaves mFrameLength alone, so a request already stored is still sent by the next spabus_wait.
void SpaBusFrames::StartReceive() {
    mStateVar = LF_START;
    mReceiveLength = 0;
    mRawLogCount = 0;
    mLastResult = SPABUS_EVENT_NONE;
}

}  // namespace Gateway::Protocol::SpaBus
