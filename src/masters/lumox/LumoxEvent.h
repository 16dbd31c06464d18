#pragma once
// Decoded event records of an event reply (INQUIRY_OF_LAST_EVENT, INQUIRY_OF_PREV_EVENT): the
// event code, the outstation's own time stamp in BCD and the record's position in the
// outstation's event memory. Three kinds read the code: digital input events ("TS"), command
// events ("TC") and controller events ("NA"); each refuses a code of another kind.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Lumox {

// The event code of an empty record.
constexpr uint8_t kNoEvent = 255;

class LumoxEvent {
public:
    virtual ~LumoxEvent() = default;

    // Fill the address and the state from the code.
    virtual void SetAddress() = 0;
    virtual void SetState() = 0;
    // "TS", "TC" or "NA".
    virtual std::string TypeName() const = 0;

    uint8_t GetCode() const { return mCode; }
    uint8_t GetAddress() const { return mAddress; }
    bool GetState() const { return mState; }
    int32_t GetRelAddr() const { return mRelAddr; }
    // A record with code 255 has no time; a record whose date is impossible has
    // not_a_date_time.
    bool HasTime() const { return mTime.has_value(); }
    const boost::posix_time::ptime& GetTime() const { return *mTime; }

    // "ADDR(a) EVT_CODE(c) TIME(t) REL_ADDR(r)"; the time "none" for a record without one.
    std::string RecordLine() const;

    uint8_t mYear = 0;
    uint8_t mMonth = 0;
    uint8_t mDay = 0;
    uint8_t mHour = 0;
    uint8_t mMinute = 0;
    uint8_t mSecond = 0;
    uint8_t mHundredths = 0;
    uint8_t mThousandths = 0;

protected:
    // Decodes bytes 2 to 11 of the reply (the reply may lack its checksum byte).
    explicit LumoxEvent(const Gateway::Port::Buffer& reply);

    int32_t mRelAddr = 0;
    std::optional<boost::posix_time::ptime> mTime;
    uint8_t mCode = 0;
    uint8_t mAddress = 0;
    bool mState = false;
};

using LumoxEventPtr = boost::shared_ptr<const LumoxEvent>;

// Digital input event: codes 0 to 63 (and 255); the split between switching on and off
// depends on the sub-version. std::runtime_error for any other code.
class TsLumoxEvent : public LumoxEvent {
public:
    TsLumoxEvent(const Gateway::Port::Buffer& reply, int subVersion);
    void SetAddress() override;
    void SetState() override;
    std::string TypeName() const override { return "TS"; }
    int32_t GetSubVersion() const { return mSubVersion; }

private:
    // The last code that switches an input on.
    uint8_t LastOnCode() const;
    int32_t mSubVersion;
};

// Command event: codes 65 to 100 (and 255).
class TcLumoxEvent : public LumoxEvent {
public:
    explicit TcLumoxEvent(const Gateway::Port::Buffer& reply);
    void SetAddress() override;
    void SetState() override;
    std::string TypeName() const override { return "TC"; }
};

// Controller event: codes 192 to 194 (and 255).
class OtherLumoxEvent : public LumoxEvent {
public:
    explicit OtherLumoxEvent(const Gateway::Port::Buffer& reply);
    void SetAddress() override;
    void SetState() override;
    std::string TypeName() const override { return "NA"; }
};

}  // namespace Gateway::Protocol::Lumox
