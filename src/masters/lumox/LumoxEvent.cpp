/*
 * Decodes an event reply into a time stamp, a memory position, an address and an on/off state. The
 * base constructor reads the bytes; each derived constructor then checks the code range and calls
 * its own SetAddress and SetState, which the base could not reach by virtual call while
 * constructing. Code 255 passes all three range checks, so test for it before using address or
 * state.
 */
#include "masters/lumox/LumoxEvent.h"

#include <sstream>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "masters/lumox/LumoxFrames.h"
#include "port/Buffer.h"

namespace Gateway::Protocol::Lumox {

namespace {

// The cast makes the code print as a number: 70 reads "0x46", not a character.
std::runtime_error WrongKind(const char* kind, uint8_t code) {
    return std::runtime_error((boost::format("Event is not %1% event. Event Code = %2$#x") % kind %
                               static_cast<unsigned>(code))
                                  .str());
}

}  // namespace

LumoxEvent::LumoxEvent(const Gateway::Port::Buffer& reply) {
    mYear = FromBcd(static_cast<uint8_t>(reply.at(3)));
    mMonth = FromBcd(static_cast<uint8_t>(reply.at(4)));
    mDay = FromBcd(static_cast<uint8_t>(reply.at(5)));
    mHour = FromBcd(static_cast<uint8_t>(reply.at(6)));
    mMinute = FromBcd(static_cast<uint8_t>(reply.at(7)));
    mSecond = FromBcd(static_cast<uint8_t>(reply.at(8)));
    mHundredths = FromBcd(static_cast<uint8_t>(reply.at(9)));
    mThousandths = FromBcd(static_cast<uint8_t>(reply.at(10)));
    mRelAddr = static_cast<int32_t>(reply.at(11));
    mCode = static_cast<uint8_t>(reply.at(2));
    if (mCode == kNoEvent) return;
    using namespace boost::posix_time;
    try {
        // An impossible date, such as month 13, throws an exception derived from
        // std::out_of_range. Hour 25 instead becomes 01:00 of the next day. Hundredths 47 and
        // thousandths 3 give 473 ms.
        const boost::gregorian::date day(static_cast<unsigned short>(2000 + mYear), mMonth, mDay);
        // The outstation's clock is taken as it is; hour, minute and second run over freely.
        mTime = ptime(day) + hours(mHour) + minutes(mMinute) + seconds(mSecond) +
                milliseconds((mHundredths % 100) * 10 + mThousandths);
    } catch (const std::out_of_range&) {
        mTime = ptime(not_a_date_time);
    }
}

// An impossible date still prints, as Boost's not-a-date-time text; only an empty record shows
// "none".
std::string LumoxEvent::RecordLine() const {
    std::ostringstream line;
    line << "ADDR(" << static_cast<unsigned>(mAddress) << ") EVT_CODE(" << static_cast<unsigned>(mCode) << ") TIME("
         << (mTime ? boost::posix_time::to_simple_string(*mTime) : std::string("none")) << ") REL_ADDR(" << mRelAddr
         << ")";
    return line.str();
}

TsLumoxEvent::TsLumoxEvent(const Gateway::Port::Buffer& reply, int subVersion)
    : LumoxEvent(reply), mSubVersion(subVersion) {
    if (mCode > 63 && mCode != kNoEvent) throw WrongKind("TS", mCode);
    SetAddress();
    SetState();
}

uint8_t TsLumoxEvent::LastOnCode() const { return mSubVersion == kLumox2 ? 23 : 31; }

// On and off codes map to the same addresses, counted from 1. With a last on-code of 31, codes 5
// and 37 both give address 6; with 23, codes 5 and 29 do.
void TsLumoxEvent::SetAddress() {
    const uint8_t last = LastOnCode();
    mAddress = static_cast<uint8_t>(mCode <= last ? mCode + 1 : mCode - last);
}

void TsLumoxEvent::SetState() { mState = mCode <= LastOnCode(); }

TcLumoxEvent::TcLumoxEvent(const Gateway::Port::Buffer& reply) : LumoxEvent(reply) {
    if ((mCode < 65 || mCode > 100) && mCode != kNoEvent) throw WrongKind("TC", mCode);
    SetAddress();
    SetState();
}

// Counted from 0, unlike the TS addresses: code 70 is address 5 on, code 88 is address 5 off.
void TcLumoxEvent::SetAddress() { mAddress = static_cast<uint8_t>(mCode <= 82 ? mCode - 65 : mCode - 83); }

void TcLumoxEvent::SetState() { mState = mCode <= 82; }

OtherLumoxEvent::OtherLumoxEvent(const Gateway::Port::Buffer& reply) : LumoxEvent(reply) {
    if ((mCode < 192 || mCode > 194) && mCode != kNoEvent) throw WrongKind("Controller", mCode);
    SetAddress();
    SetState();
}

void OtherLumoxEvent::SetAddress() { mAddress = mCode; }

void OtherLumoxEvent::SetState() { mState = true; }

}  // namespace Gateway::Protocol::Lumox
