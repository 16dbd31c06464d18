/*
 * Turns the line settings of a port setup into a termios record without touching a device.
 * LineSettingsOf copies the setup's values, and BuildTermios checks them one after another while
 * it sets the flags. For 9600 baud, even parity, 7 data bits, 1 stop bit and no flow control,
 * c_cflag ends as CLOCAL, CREAD, B9600, PARENB and CS7.
 */
#include "port/SerialTermios.h"

#include "port/PortError.h"

#include <cstring>

namespace libcpp::Communication {

SerialLineSettings LineSettingsOf(const Gateway::Port::SerialPortSetup& setup) {
    SerialLineSettings s;
    s.baudrate = setup.GetBaudrate();
    s.parity = setup.GetParity();
    s.dataBits = setup.GetDataBits();
    s.stopBits = setup.GetStopBits();
    s.flowControl = setup.GetFlowControl();
    return s;
}

speed_t BaudConstant(uint32_t bitsPerSecond) {
    switch (bitsPerSecond) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    // B0 is no usable line rate, so it can stand for an unknown one; BuildTermios turns it into an
    // error.
    default: return B0;
    }
}

void BuildTermios(const SerialLineSettings& settings, struct termios& t) {
    // The zeros also set VMIN and VTIME, so in raw mode a read returns at once with whatever is
    // there. After a throw the record is only partly filled and must not be applied.
    std::memset(&t, 0, sizeof t);
    t.c_cflag |= CLOCAL | CREAD;

    const speed_t speed = BaudConstant(settings.baudrate);
    if (speed == B0) throw PortError("configure", "Unknown baudrate");
    t.c_cflag |= speed;

    switch (settings.parity) {
    case 0:
        t.c_cflag &= ~PARENB;
        t.c_iflag &= ~(INPCK | IGNPAR);
        break;
    case 1:
        t.c_cflag |= PARENB | PARODD;
        // INPCK turns the parity check on, and IGNPAR drops the bytes that fail it.
        t.c_iflag |= INPCK | IGNPAR;
        break;
    case 2:
        t.c_cflag |= PARENB;
        t.c_cflag &= ~PARODD;
        t.c_iflag |= INPCK | IGNPAR;
        break;
    default: throw PortError("configure", "Unknown parity");
    }

    // The size is a field of several bits, so it is emptied before a CS value is put in.
    t.c_cflag &= ~CSIZE;
    switch (settings.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: throw PortError("configure", "Wrong number of data bits.");
    }

    switch (settings.stopBits) {
    case 1: t.c_cflag &= ~CSTOPB; break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: throw PortError("configure", "Wrong number of stop bits.");
    }

    switch (settings.flowControl) {
    case 0: t.c_cflag &= ~CRTSCTS; break;
    case 2: t.c_cflag |= CRTSCTS; break;
    case 1: throw PortError("configure", "Software flow control not implemented.");
    default: throw PortError("configure", "Wrong flow control type.");
    }

    // Without HUPCL, closing the device does not drop the modem control lines.
    t.c_cflag &= ~HUPCL;
    t.c_iflag &= ~(INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~(OPOST | ONLCR);
    t.c_lflag &= ~(ISIG | ICANON | ECHO);
}

}  // namespace libcpp::Communication
