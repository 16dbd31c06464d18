#pragma once
// The terminal settings of a serial line, built as a pure function of its line settings.
#include "port/PortSetup.h"

#include <termios.h>

#include <cstdint>

namespace libcpp::Communication {

struct SerialLineSettings {
    uint32_t baudrate = 0;
    int parity = 0;       // 0 none, 1 odd, 2 even
    int dataBits = 0;     // 5 to 8
    int stopBits = 0;     // 1 or 2
    int flowControl = 0;  // 0 none, 1 software, 2 hardware
};

SerialLineSettings LineSettingsOf(const Gateway::Port::SerialPortSetup& setup);

// The speed constant of a bit rate, or 0 (B0) for a rate the line cannot take.
speed_t BaudConstant(uint32_t bitsPerSecond);

// Fills the record, from all zeros, with raw mode and the line settings: receiver on, modem
// lines ignored, the rate in the speed bits of c_cflag, parity, data bits, stop bits and
// hardware flow control; VMIN and VTIME 0. A setting the line cannot take raises PortError
// ("configure", ...); the settings are checked in the order rate, parity, data bits, stop bits,
// flow control.
void BuildTermios(const SerialLineSettings& settings, struct termios& record);

}  // namespace libcpp::Communication
