#pragma once
// The IEC 60870-5-103 controlling station: reads one protection device (one link address, one
// common address) over the unbalanced FT1.2 master link in 103 mode.
//
// It interrogates the device at start and whenever the core asks, and reports the protocol
// initialised when the device ends the interrogation; an interrogation the device does not end
// within "protocol.iec.gi-timeout" seconds is sent again, three tries in all, then given up with
// an ERROR until the next request. A request while an interrogation runs is answered by that one
// (no second interrogation at once); it starts the count of tries again from the running one. Time-tagged messages, measurands and counters become records
// for the core; the clock synchronisation carries the time its frame takes on the line; the
// core's commands go out as general commands (single or double commands for "DO_P139" outputs)
// and the device's confirmations go back to the core. After a command the cycle reports nothing
// for ten link events, so the channel keeps polling this device for the answer.
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

#include "iec60870/EventQueue.h"
#include "iec60870/Iec103DataLayer.h"

namespace iec60870 {

class CIec103CliDataLayer : public CIec103DataLayer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr uint32_t kGiTries = 3;
    static constexpr uint32_t kFastPolls = 10;

    CIec103CliDataLayer(const SStackParams& params, const SLayerParts& parts);

    void RequestGI() override;
    int32_t general_procReceivedData() override;

    // The send step: a requested interrogation first, else the front record of InputEvents.
    void general_procSendData();
    void procEvent_refreshValues(const CEventQueue::CEvent& event);
    void procEvent_digitalOutputCommand(const CEventQueue::CEvent& event);
    void sendData_interrogationCommand(uint8_t cot);
    void sendData_TimesyncCommand();

    void procData_interrogationCommand();
    void procData_timeSyncronisation();
    void procData_digitalInput();
    void procData_analogInput();
    void procData_counterInput();
    void procData_digitalOutputCommand();

    // The time tag of received object i as UTC; timeInvalid when the current time stands in
    // for a tag that cannot be converted. False for a type without time tag.
    bool GetObjectTimeTag(boost::posix_time::ptime& utc, const C103Data& data, int32_t i, bool& timeInvalid);

    bool IsGiRequested() const { return m_giRequested; }
    uint32_t GetGiTries() const { return giTries_; }
    bool IsPollingSameDevice() const { return m_pollingSameDevice; }
    // Tests: the clock of the interrogation time-out.
    void SetClock(Clock clock) { clock_ = std::move(clock); }

protected:
    void SendStep() override;
    int32_t AfterLinkEvent() override;
    void AfterLinkCycle() override;

private:
    bool IsSetupMaster() const;
    void CheckInterrogationTimeout();
    void PushNegativeCommandResponse(uint32_t id, uint8_t state, const char* why);
    // Spontaneous (COT 1) and interrogated (COT 9) flags, and whether the record carries the
    // object's time: every cause but interrogation, when the type has a tag.
    struct SCause {
        bool spontaneous;
        bool interrogated;
        bool timed;
    };
    SCause CauseOfReceived() const;

    bool m_timeSyncPending = false;
    bool m_clockSyncInSendBuffer = false;  // m_sndData holds the command sendData_TimesyncCommand built
    uint32_t m_pollCount = 0;
    bool m_pollingSameDevice = false;
    bool m_giRequested = false;
    // The interrogation sent and not ended yet: its try and when it went out.
    bool giRunning_ = false;
    uint32_t giTries_ = 0;
    std::chrono::steady_clock::time_point giSentAt_;
    std::chrono::seconds giTimeout_;
    Clock clock_;
};

}  // namespace iec60870
