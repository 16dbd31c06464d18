// Opening the serial and I2C transports, and which one the options choose.
#include <gtest/gtest.h>

#include <pty.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

#include "bslflash/I2cIf.h"
#include "bslflash/Loader.h"
#include "bslflash/UartIf.h"
#include "support/TempDir.h"

namespace {

// The plain file can be opened but is no I2C bus, so it gets past the first message and fails at
// the second step.
TEST(Transport, OpenFailuresArePrinted)
{
    lumox::test::TempDir dir;
    const auto plain = dir.Write("not-a-bus", "");
    struct Case {
        std::string path;
        bool uart;
        std::string out;
    };
    const std::vector<Case> cases = {
        {(dir / "missing").string(), true, "Initializing UART: " + (dir / "missing").string() + "\nport failed to open\n"},
        {(dir / "missing").string(), false, "Failed to open the i2c bus\n"},
        {plain.string(), false, "Failed to acquire bus access and/or talk to slave.\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        std::unique_ptr<bsl::comif> port;
        if (c.uart) {
            port = std::make_unique<bsl::uartif>(c.path, out);
        } else {
            port = std::make_unique<bsl::i2cif>(c.path, 0x48, out);
        }
        EXPECT_FALSE(port->Open()) << c.path;
        EXPECT_EQ(out.str(), c.out);
        // A port that failed to open must refuse a write by its return value.
        std::uint8_t byte = 0;
        EXPECT_FALSE(port->Write(&byte, 1));  // nothing to write to
    }
}

// Loader frames are binary, so the terminal must not translate, swallow or act on any byte. The
// test checks the settings first and then sends critical bytes both ways.
TEST(Transport, SerialLineIsRaw)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The port opens the same terminal by its path. The settings belong to the terminal and not to
    // one descriptor, so they can be read back through slave.
    const std::string path = ::ttyname(slave);
    std::ostringstream out;
    bsl::uartif port(path, out);
    ASSERT_TRUE(port.Open());

    termios tio{};
    ASSERT_EQ(::tcgetattr(slave, &tio), 0);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), 0u);  // even parity: a pseudo-terminal keeps no parity bit
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B9600));

    // Carriage return, line feed, XON, XOFF, the interrupt character and delete: a terminal in its
    // usual mode would change or act on them.
    const std::uint8_t sent[] = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7F, 0x0D};
    ASSERT_EQ(::write(master, sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    std::uint8_t got[sizeof sent] = {};
    bool timedOut = false;
    EXPECT_EQ(port.ReadWithLimit(got, sizeof got, std::chrono::milliseconds(2000), timedOut), sizeof sent);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + sizeof got), std::vector<std::uint8_t>(sent, sent + sizeof sent));

    // With output processing on, the 0x0A could go out as 0x0D 0x0A and the frame would grow to
    // five bytes.
    const std::uint8_t frame[] = {0x80, 0x0A, 0x0D, 0x11};
    EXPECT_TRUE(port.Write(frame, sizeof frame));
    std::uint8_t echoed[sizeof frame] = {};
    std::size_t n = 0;
    // One read may return only part of the frame, so the loop collects until all four bytes are
    // there.
    while (n < sizeof frame) {
        const ssize_t r = ::read(master, echoed + n, sizeof frame - n);
        ASSERT_GT(r, 0);
        n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(echoed, echoed + n), std::vector<std::uint8_t>(frame, frame + sizeof frame));

    // Nothing is left to read, so the limit of 50 ms must end the wait with no bytes and the flag
    // set.
    EXPECT_EQ(port.ReadWithLimit(got, 1, std::chrono::milliseconds(50), timedOut), 0u);
    EXPECT_TRUE(timedOut);
    port.Close();
    ::close(master);
    ::close(slave);
}

// An empty serial device means I2C and a named one means UART. The ports are only made, not
// opened, so neither device has to exist.
TEST(Transport, OptionsChooseTheTransport)
{
    std::ostringstream out;
    bsl::LoaderOptions options;
    EXPECT_NE(dynamic_cast<bsl::i2cif*>(bsl::MakeTransport(options, out).get()), nullptr);
    options.serialDevice = "/dev/ttyS3";
    EXPECT_NE(dynamic_cast<bsl::uartif*>(bsl::MakeTransport(options, out).get()), nullptr);
}

}  // namespace
