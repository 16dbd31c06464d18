/*
 * Plays the device's side of the serial line on a pseudo-terminal, so that a loader can be run
 * against it without hardware. A background thread collects bytes from the master end, cuts them
 * into frames, carries out each command on a memory image and writes the reply back. The test's
 * thread sets memory, lock state and faults and reads back the recorded commands; one mutex guards
 * what both threads share, while the stop flag and byte count are atomic. Faults are chosen per
 * command and either replace the command's effect or damage its finished reply.
 */
#include "BslSimulator.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace bsltest {

namespace {

// Entry i is the CRC register after the byte i has been shifted through it with polynomial 0x1021.
// Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts and becomes 0x1021 on the eighth.
// The table is built on first use, and the language makes that initialisation safe from either
// thread.
const std::array<std::uint16_t, 256>& CrcTable()
{
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) {
                c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021) : static_cast<std::uint16_t>(c << 1);
            }
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Skips the four prefix bytes, so the reply must already hold them; with fewer the size would wrap
// around.
void AppendCrc(std::vector<std::uint8_t>& reply)
{
    const std::uint16_t crc = SimCrc(reply.data() + 4, reply.size() - 4);
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Lowest address that a wrong password wipes; contents below it survive.
constexpr std::uint32_t kEraseFrom = 0x4000;

}  // namespace

// Takes the top byte first, one table step per byte, starting from 0xFFFF, which is also the
// result for empty data.
std::uint16_t SimCrc(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ CrcTable()[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

BslSimulator::BslSimulator() : memory_(kMemorySize, 0xFF)
{
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    // Raw mode must be set before any traffic: otherwise the terminal could echo commands back,
    // wait for line ends or translate bytes of the binary frames.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    // ttyname returns a static buffer, so the path is copied into the string.
    path_ = ::ttyname(slave_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Started last, since Serve uses the descriptor and the members at once.
    thread_ = std::thread([this] { Serve(); });
}

BslSimulator::~BslSimulator()
{
    // The thread must have ended before the descriptors are closed, as it polls and writes to the
    // master. It sees the flag within one poll timeout of about 20 ms.
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
}

// The range is not checked: address plus size must stay within kMemorySize.
void BslSimulator::SetMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
}

std::vector<std::uint8_t> BslSimulator::Memory(std::uint32_t address, std::size_t count) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::uint8_t>(memory_.begin() + address, memory_.begin() + address + count);
}

void BslSimulator::SetUnlocked(bool unlocked)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unlocked_ = unlocked;
}

// The callback runs on the serving thread with the mutex held. It must not call Commands, CountOf,
// Memory or a setter, which would lock the same mutex again.
void BslSimulator::SetFaults(std::function<Fault(std::uint8_t, int)> faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<ReceivedCommand> BslSimulator::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::size_t BslSimulator::CountOf(std::uint8_t code) const
{
    std::size_t n = 0;
    // Commands takes the lock and returns a copy, so this method must not hold the lock itself.
    for (const ReceivedCommand& c : Commands()) {
        n += c.code == code ? 1 : 0;
    }
    return n;
}

void BslSimulator::Serve()
{
    // Keeps bytes between reads, because a frame can arrive in pieces or share a read with the
    // next one.
    std::vector<std::uint8_t> pending;
    while (!stop_) {
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        std::uint8_t chunk[512];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            continue;
        }
        bytesReceived_ += static_cast<std::size_t>(n);
        pending.insert(pending.end(), chunk, chunk + n);
        for (;;) {
            if (pending.empty()) {
                break;
            }
            // A frame has to start with 0x80. Each stray byte is dropped and answered by its own
            // 0x51 until a start byte comes up.
            if (pending[0] != 0x80) {
                pending.erase(pending.begin());
                Reply({0x51}, Fault::None);
                continue;
            }
            if (pending.size() < 3) {
                break;
            }
            // The length covers command and data only. Start byte, two length bytes and two CRC
            // bytes add five, so a password frame with length 33 is complete at 38 bytes.
            const std::size_t length = pending[1] | (static_cast<std::size_t>(pending[2]) << 8);
            if (pending.size() < length + 5) {
                break;
            }
            std::vector<std::uint8_t> frame(pending.begin(), pending.begin() + static_cast<long>(length + 5));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length + 5));
            HandleFrame(frame);
        }
    }
}

std::vector<std::uint8_t> BslSimulator::StatusReply(std::uint8_t status) const
{
    std::vector<std::uint8_t> reply{0x00, 0x80, 0x02, 0x00, 0x3B, status};
    AppendCrc(reply);
    return reply;
}

void BslSimulator::HandleFrame(const std::vector<std::uint8_t>& frame)
{
    const std::size_t length = frame.size() - 5;
    const std::uint16_t crc = SimCrc(frame.data() + 3, length);
    // The CRC arrives low byte first. A frame that fails here is not recorded, so it does not show
    // in Commands or CountOf.
    if (frame[frame.size() - 2] != (crc & 0xFF) || frame[frame.size() - 1] != (crc >> 8)) {
        Reply({0x52}, Fault::None);  // checksum incorrect
        return;
    }
    const std::uint8_t code = frame[3];
    const std::uint8_t* body = frame.data() + 4;
    const std::size_t bodySize = length - 1;
    std::vector<std::uint8_t> reply;
    Fault fault = Fault::None;
    {
        // The lock ends with this block, before Reply, which may have to wait for room in the
        // terminal.
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts earlier commands with the same code, so the first of a kind has index 0.
        int index = 0;
        for (const ReceivedCommand& c : commands_) {
            index += c.code == code ? 1 : 0;
        }
        ReceivedCommand received;
        received.code = code;
        if (faults_) {
            fault = faults_(code, index);
        }
        // These two faults record the command but leave memory and lock state alone. The other
        // faults let it take full effect and spoil only the reply.
        if (fault == Fault::Silent || fault == Fault::Nak) {
            if (code == 0x11) {
                received.data.assign(body, body + bodySize);
            }
            commands_.push_back(received);
        } else if (code == 0x11 && bodySize == 32) {
            received.data.assign(body, body + bodySize);
            // The password is the 32 bytes from 0xFFE0 to 0xFFFF. Fresh memory is all 0xFF, so 32
            // bytes of 0xFF unlock it, and they do so again after a wrong password has wiped that
            // range.
            if (std::equal(body, body + 32, memory_.begin() + 0xFFE0)) {
                unlocked_ = true;
                reply = StatusReply(0x00);
            } else {
                // A wrong password erases the main memory, as the device does.
                std::fill(memory_.begin() + kEraseFrom, memory_.end(), 0xFF);
                unlocked_ = false;
                reply = StatusReply(0x05);
            }
            commands_.push_back(received);
        } else if (code == 0x10 && bodySize >= 3) {
            // The address comes as three bytes, low first: 45 23 01 is 0x12345.
            received.address = body[0] | (body[1] << 8) | (static_cast<std::uint32_t>(body[2]) << 16);
            received.data.assign(body + 3, body + bodySize);
            if (!unlocked_) {
                reply = StatusReply(0x04);
            } else if (received.address + received.data.size() > memory_.size()) {
                // A block that would run past the end is refused whole; no part of it is written.
                reply = StatusReply(0x01);
            } else {
                std::copy(received.data.begin(), received.data.end(), memory_.begin() + received.address);
                reply = StatusReply(0x00);
            }
            commands_.push_back(received);
        } else if (code == 0x18 && bodySize == 5) {
            received.address = body[0] | (body[1] << 8) | (static_cast<std::uint32_t>(body[2]) << 16);
            received.readLength = body[3] | (body[4] << 8);
            if (!unlocked_) {
                reply = StatusReply(0x04);
            } else {
                const std::size_t n = received.readLength;
                // The length includes the 0x3A byte: a read of 200 bytes announces 201, sent as C9
                // 00.
                reply = {0x00, 0x80, static_cast<std::uint8_t>((n + 1) & 0xFF), static_cast<std::uint8_t>((n + 1) >> 8),
                         0x3A};
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t a = received.address + i;
                    // Reads past the end are filled with 0xFF, unlike writes, which are refused.
                    reply.push_back(a < memory_.size() ? memory_[a] : 0xFF);
                }
                AppendCrc(reply);
            }
            commands_.push_back(received);
        } else {
            // Also reached by a known code whose body has the wrong size; only the code is
            // recorded then.
            reply = {0x00, 0x80, 0x02, 0x00, 0x3B, 0x07};  // unknown command
            AppendCrc(reply);
            commands_.push_back(received);
        }
    }
    if (fault == Fault::Nak) {
        Reply({0x51}, Fault::None);
    } else if (fault != Fault::Silent) {
        Reply(std::move(reply), fault);
    }
}

void BslSimulator::Reply(std::vector<std::uint8_t> reply, Fault fault)
{
    if (fault == Fault::BadCrc) {
        reply.back() ^= 0xFF;
    } else if (fault == Fault::Short && reply.size() > 5) {
        reply.resize(5);
    } else if (fault == Fault::ShortFrame && reply.size() > 7) {
        // An eight-byte status reply shrinks to five, gets length 1 and a new CRC, and leaves as
        // seven valid bytes, so only its size gives it away.
        reply.resize(reply.size() - 3);  // drop the CRC and the last payload byte
        const std::size_t length = reply.size() - 4;
        reply[2] = static_cast<std::uint8_t>(length & 0xFF);
        reply[3] = static_cast<std::uint8_t>(length >> 8);
        AppendCrc(reply);
    }
    std::size_t done = 0;
    // The master does not block, so a write may take part of the reply or nothing. The loop
    // resumes where it stopped and gives up once the simulator is being destroyed.
    while (done < reply.size() && !stop_) {
        const ssize_t n = ::write(master_, reply.data() + done, reply.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            ::usleep(1000);
        }
    }
}

}  // namespace bsltest
