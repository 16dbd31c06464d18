#pragma once
// The gateway as an IEC 60870-5-103 device: a control system polls it over a serial line
// (unbalanced FT1.2, CIec103LinkLayerServer) and the layer answers.
//
// Class 1 polls fetch the events of the protocol's digital inputs as time-tagged messages
// (type 1, one object each), taken straight from the inputs' event buffers. A general
// interrogation is answered with a message of every valid state known, then its end, all with
// the interrogation's scan number; a clock synchronisation is confirmed as it came (the
// gateway's clock stays as it is); a general command goes to the digital output of its address
// and is acknowledged with a type 1 message carrying the command's address, state and return
// information identifier: positive once handed to the output, negative when no output has the
// address. Answers wait in order and leave ahead of events; while any waits, class 1 data is
// announced.
#include <cstdint>
#include <deque>

#include "iec60870/Iec103DataLayer.h"

namespace iec60870 {

class CIec103SrvDataLayer : public CIec103DataLayer {
public:
    CIec103SrvDataLayer(const SStackParams& params, const SLayerParts& parts);

    bool IsDataImpl(uint32_t dataClass) override;
    // Throws std::runtime_error "No data" when the class has nothing (the link answers NO_DATA).
    void RequestDataImpl(uint32_t dataClass) override;
    int32_t general_procReceivedData() override;

    // The send step: a waiting answer, else the digital-input events once class 1 was polled.
    void general_procSendData();
    void procData_interrogationCommand();
    void procData_timeSyncronisation();
    void procData_generalCommand();

    bool IsClass1Requested() const { return m_class1Requested; }
    std::size_t GetWaitingAnswerCount() const { return answers_.size(); }

protected:
    void SendStep() override { general_procSendData(); }

private:
    // Queues an answer of one object of the own common address.
    void Answer(uint8_t type, uint8_t cot, uint32_t address, uint32_t value, const STimeFields& time, uint8_t sin = 0);
    void SendEvents();

    bool m_class1Requested = false;
    std::deque<C103Data> answers_;
};

}  // namespace iec60870
