/*
 * Checks how BuildTermios turns line settings into a termios structure, without opening a device.
 * Line builds the settings, and the tests compare the resulting flag words bit for bit or pass bad
 * settings to ErrorOf, which returns the text of the PortError. Covered are the accepted and
 * refused rates, the framing and flow control flags, the raw mode bits that must stay clear, and
 * which error wins when several values are bad.
 */
#include "port/PortError.h"
#include "port/SerialTermios.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace libcpp::Communication;

namespace {
// Parity is 0 for none, 1 for odd and 2 for even; flow is 0 for none and 2 for hardware. The
// defaults describe a valid 8-bit line, so a test names just the values it varies.
SerialLineSettings Line(uint32_t baud, int parity = 0, int dataBits = 8, int stopBits = 1, int flow = 0) {
    SerialLineSettings s;
    s.baudrate = baud;
    s.parity = parity;
    s.dataBits = dataBits;
    s.stopBits = stopBits;
    s.flowControl = flow;
    return s;
}

// An empty result means the settings were accepted. The action is checked here as well, so each
// error case also proves that the failure is reported as "configure".
std::string ErrorOf(const SerialLineSettings& s) {
    struct termios t;
    try {
        BuildTermios(s, t);
    } catch (const PortError& e) {
        EXPECT_EQ("configure", e.GetAction());
        return e.what();
    }
    return "";
}

// Bits that would make the terminal translate, echo or interpret bytes; binary protocols need them
// clear.
const tcflag_t kRawIflag = INLCR | IGNCR | ICRNL | IXON;
const tcflag_t kRawOflag = OPOST | ONLCR;
const tcflag_t kRawLflag = ISIG | ICANON | ECHO;
}  // namespace

TEST(BuildTermiosTest, EveryAcceptedRate) {
    const std::vector<std::pair<uint32_t, speed_t>> rates = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300}, {600, B600},
        {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [rate, constant] : rates) {
        struct termios t;
        // Starting from all ones shows that BuildTermios sets these fields itself: a field it left
        // alone could not read as zero below.
        std::memset(&t, 0xFF, sizeof t);
        BuildTermios(Line(rate), t);
        EXPECT_EQ(constant, t.c_cflag & CBAUD) << rate;
        EXPECT_EQ(constant, cfgetospeed(&t)) << rate;
        EXPECT_EQ(0u, t.c_ispeed) << rate;
        EXPECT_EQ(0u, t.c_ospeed) << rate;
        // With VMIN and VTIME both 0 a read returns at once with whatever is there, possibly
        // nothing, so it does not block a pass.
        EXPECT_EQ(0, t.c_cc[VMIN]);
        EXPECT_EQ(0, t.c_cc[VTIME]);
    }
    // 1800 is refused although termios has a constant for it, and 4000001 lies just above the
    // highest accepted rate.
    for (uint32_t rate : {0u, 1800u, 14400u, 4000001u})
        EXPECT_EQ("Failed to configure, because Unknown baudrate.", ErrorOf(Line(rate))) << rate;
}

TEST(BuildTermiosTest, EvenEightOne) {
    struct termios t;
    BuildTermios(Line(9600, 2, 8, 1, 0), t);
    // The comparison is exact, so a stray PARODD, CSTOPB or CRTSCTS would fail it too.
    EXPECT_EQ(tcflag_t(CLOCAL | CREAD | B9600 | PARENB | CS8), t.c_cflag);
    EXPECT_EQ(tcflag_t(INPCK | IGNPAR), t.c_iflag);
    EXPECT_EQ(0u, t.c_oflag);
    EXPECT_EQ(0u, t.c_lflag);
}

TEST(BuildTermiosTest, FramingCases) {
    struct Case {
        const char* name;
        SerialLineSettings line;
        tcflag_t cflagExtra;  // beyond CLOCAL | CREAD | B19200
        tcflag_t iflag;
    };
    const std::vector<Case> cases = {
        {"none 8 1", Line(19200, 0, 8, 1, 0), CS8, 0},
        {"odd 8 1", Line(19200, 1, 8, 1, 0), PARENB | PARODD | CS8, INPCK | IGNPAR},
        {"even 7 2", Line(19200, 2, 7, 2, 0), PARENB | CS7 | CSTOPB, INPCK | IGNPAR},
        {"none 6 1", Line(19200, 0, 6, 1, 0), CS6, 0},
        {"none 5 2", Line(19200, 0, 5, 2, 0), CS5 | CSTOPB, 0},
        {"hardware flow", Line(19200, 0, 8, 1, 2), CS8 | CRTSCTS, 0},
    };
    for (const Case& c : cases) {
        struct termios t;
        BuildTermios(c.line, t);
        // For "even 7 2" the full expectation is CLOCAL, CREAD, B19200, PARENB, CS7 and CSTOPB;
        // PARODD would appear for odd parity alone.
        EXPECT_EQ(tcflag_t(CLOCAL | CREAD | B19200) | c.cflagExtra, t.c_cflag) << c.name;
        EXPECT_EQ(c.iflag, t.c_iflag) << c.name;
        EXPECT_EQ(0u, t.c_iflag & kRawIflag) << c.name;
        EXPECT_EQ(0u, t.c_oflag & kRawOflag) << c.name;
        EXPECT_EQ(0u, t.c_lflag & kRawLflag) << c.name;
        // With HUPCL set, the last close of the device would drop the modem control lines.
        EXPECT_EQ(0u, t.c_cflag & HUPCL) << c.name;
    }
}

TEST(BuildTermiosTest, ErrorTextsInOrderOfChecking) {
    struct Case {
        SerialLineSettings line;
        const char* text;
    };
    // The reasons that end in a full stop get a second one from "Failed to %1%, because %2%.".
    const std::vector<Case> cases = {
        {Line(9600, 3), "Failed to configure, because Unknown parity."},
        {Line(9600, -1), "Failed to configure, because Unknown parity."},
        {Line(9600, 0, 4), "Failed to configure, because Wrong number of data bits.."},
        {Line(9600, 0, 9), "Failed to configure, because Wrong number of data bits.."},
        {Line(9600, 0, 8, 0), "Failed to configure, because Wrong number of stop bits.."},
        {Line(9600, 0, 8, 3), "Failed to configure, because Wrong number of stop bits.."},
        {Line(9600, 0, 8, 1, 1), "Failed to configure, because Software flow control not implemented.."},
        {Line(9600, 0, 8, 1, 3), "Failed to configure, because Wrong flow control type.."},
        // two bad values: the first in the order rate, parity, data bits, stop bits, flow
        {Line(1800, 3, 9, 0, 3), "Failed to configure, because Unknown baudrate."},
        {Line(9600, 3, 9, 0, 3), "Failed to configure, because Unknown parity."},
        {Line(9600, 0, 9, 0, 3), "Failed to configure, because Wrong number of data bits.."},
        {Line(9600, 0, 8, 0, 1), "Failed to configure, because Wrong number of stop bits.."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, ErrorOf(c.line));
}
