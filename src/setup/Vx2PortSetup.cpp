/*
 * Translates between port settings and the codes kept in the bytes of one port record. Setters
 * write straight into the record and getters decode it on each call, so nothing is cached here.
 * Values outside the known set fall back to a default in both directions.
 */
#include "setup/Vx2PortSetup.h"

#include <iterator>

namespace {
// The position plus one is the stored code, so the order is part of the record format: 9600 at
// index 5 is code 6.
constexpr uint32_t kRates[] = {300,    600,    1200,   2400,   4800,   9600,   19200, 38400,
                               57600,  115200, 230400, 460800, 500000, 576000, 921600};
}

void SerialPortSetupBin::SetBaudrate(uint32_t bitsPerSecond) {
    // Code 6 stays for a rate not in the table, so 14400 is stored as 9600.
    uint16_t code = 6;
    for (size_t i = 0; i < std::size(kRates); ++i)
        if (kRates[i] == bitsPerSecond) code = static_cast<uint16_t>(i + 1);
    Vx2::PutU16(&record_->bytes[0], code);
}

uint32_t SerialPortSetupBin::GetBaudrate() const {
    const unsigned code = record_->baudrate();
    return code >= 1 && code <= std::size(kRates) ? kRates[code - 1] : 9600;
}

void SerialPortSetupBin::SetStopBits(int count) { record_->bytes[3] = count == 2 ? 1 : 0; }
int SerialPortSetupBin::GetStopBits() const { return record_->stopbitCount() == 1 ? 2 : 1; }

void SerialPortSetupBin::SetParity(int parity) {
    record_->bytes[2] = static_cast<uint8_t>(parity == ParityOdd || parity == ParityEven ? parity : ParityNone);
}
int SerialPortSetupBin::GetParity() const {
    const unsigned p = record_->parity();
    return p == 1 || p == 2 ? static_cast<int>(p) : ParityNone;
}

void SerialPortSetupBin::SetDataBits(int count) {
    // Codes run backwards from 8 bits: 7 gives 1, 5 gives 3, and other counts give 0, read back as
    // 8.
    Vx2::PutU16(&record_->bytes[22], count == 5 ? 3 : count == 6 ? 2 : count == 7 ? 1 : 0);
}
int SerialPortSetupBin::GetDataBits() const {
    switch (record_->dataBits()) {
    case 1: return 7;
    case 2: return 6;
    case 3: return 5;
    default: return 8;
    }
}

void SerialPortSetupBin::SetFlowControl(int flowControl) {
    record_->setCommunicationMode(flowControl == FlowSoftware || flowControl == FlowHardware ? 1 : 0);
}
int SerialPortSetupBin::GetFlowControl() const { return record_->communicationMode() == 1 ? FlowHardware : FlowNone; }

bool SerialPortSetupBin::GetEchoSuppress() const { return record_->suppressEcho(); }
// The record counts ports from 0, callers from 1.
unsigned SerialPortSetupBin::GetName() const { return record_->physicalPortId() + 1; }
unsigned SerialPortSetupBin::GetPortNumber() const { return record_->physicalPortId() + 1; }
