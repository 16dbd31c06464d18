/*
 * Talks to the loader over a serial port held in non-blocking mode, with poll doing the waiting.
 * Open sets the line up and empties it before the port is used. Both kinds of read go through one
 * loop that collects bytes until the count or a deadline is reached, and writes have a deadline of
 * their own. A closed port has descriptor -1, which makes non-empty transfers fail without a
 * system call.
 */
#include "bslflash/UartIf.h"

#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace bsl {

namespace {
constexpr std::size_t kDrainBatch = 10;
constexpr std::chrono::milliseconds kDrainLimit{1000};
// Covers a whole Write call, however many pieces it takes.
constexpr std::chrono::milliseconds kWriteLimit{5000};
}  // namespace

uartif::uartif(std::string path, std::ostream& out) : path_(std::move(path)), out_(out) {}

uartif::~uartif() { Close(); }

bool uartif::Open()
{
    out_ << "Initializing UART: " << path_ << "\n";
    // O_NOCTTY keeps the port from becoming the program's controlling terminal. O_NONBLOCK keeps
    // the open from waiting for a carrier and makes reads and writes return at once.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        out_ << "port failed to open" << std::endl;
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        out_ << "port failed to open" << std::endl;
        Close();
        return false;
    }
    // Raw: reply bytes such as 0x0D and 0x11 must arrive unchanged.
    ::cfmakeraw(&tio);
    // The size bits must be cleared before CS8 is set. With PARODD cleared, PARENB below means
    // even parity, and CLOCAL ignores the modem control lines.
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARODD | CRTSCTS);
    tio.c_cflag |= CS8 | PARENB | CLOCAL | CREAD;
    // Plain assignment leaves this as the only input flag, so software flow control and CR
    // translation are off too.
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcflush(fd_, TCIFLUSH);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        out_ << "port failed to open" << std::endl;
        Close();
        return false;
    }
    // Throw away whatever the line still carries.
    std::uint8_t scratch[kDrainBatch];
    // Goes on while full batches arrive. With 23 bytes waiting, two batches of 10 are dropped,
    // then 3 more, and the time limit ends the loop. A quiet line thus adds about a second to
    // opening.
    for (;;) {
        bool timedOut = false;
        if (ReadUntil(scratch, kDrainBatch, kDrainLimit, timedOut) < kDrainBatch) {
            break;
        }
    }
    return true;
}

void uartif::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Returns how many bytes were stored. Each short return sets timedOut, also for a closed port or a
// hang-up, but a full read does not clear it, so the caller must start with false.
std::size_t uartif::ReadUntil(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit,
                              bool& timedOut)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::size_t got = 0;
    while (got < count) {
        if (fd_ < 0) {
            timedOut = true;
            return got;
        }
        int wait = -1;
        if (limit.count() >= 0) {
            // Worked out afresh in every round, so bytes that trickle in do not extend the
            // deadline. A limit of 0 returns before anything is read.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                return got;
            }
            wait = static_cast<int>(left.count());
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            timedOut = true;
            return got;
        }
        if (ready == 0) {
            continue;  // the deadline check above ends the wait
        }
        // One read may bring only part of a reply, so the next one continues behind the bytes
        // already stored.
        const ssize_t n = ::read(fd_, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // Hang-up or error: nothing more will come.
            timedOut = true;
            return got;
        }
    }
    return got;
}

std::size_t uartif::Read(std::uint8_t* buffer, std::size_t count)
{
    bool timedOut = false;
    // Waits without a deadline; a short count then means the port is closed, hung up or failing.
    return ReadUntil(buffer, count, std::chrono::milliseconds(-1), timedOut);
}

std::size_t uartif::ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit,
                                  bool& timedOut)
{
    return ReadUntil(buffer, count, limit, timedOut);
}

bool uartif::WriteByte(std::uint8_t byte) { return Write(&byte, 1); }

bool uartif::Write(const std::uint8_t* buffer, std::size_t count)
{
    // The descriptor does not block: a full output queue takes what fits, the rest follows
    // when there is room again.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kWriteLimit;
    std::size_t done = 0;
    // Reported when the port is closed and the loop never runs.
    int error = EBADF;
    while (fd_ >= 0 && done < count) {
        const ssize_t n = ::write(fd_, buffer + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A write of zero bytes sets no errno, so EIO stands in for it.
        error = n < 0 ? errno : EIO;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Only a full output queue is worth waiting for; other errors and a passed deadline end
        // the write.
        if ((n < 0 && errno != EAGAIN) || left.count() <= 0) {
            break;
        }
        // The result of poll is not needed, as the next write and the deadline decide what
        // happens.
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
    if (done < count) {
        out_ << "Failed to write to the uart bus (err " << error << ").\n";
        return false;
    }
    return true;
}

void uartif::DiscardInput()
{
    // Drops the bytes that were received but not yet read; output still waiting to be sent is
    // kept.
    if (fd_ >= 0) {
        ::tcflush(fd_, TCIFLUSH);
    }
}

}  // namespace bsl
