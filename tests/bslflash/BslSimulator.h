#pragma once
// A bootstrap loader on a pseudo-terminal for the tests: it answers RX Password, RX Data Block and
// TX Data Block as the MSP430's loader does, keeps a memory image, and can be told to misbehave.
#include "bslflash/Crc.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bsltest {

// A reply with the CRC of its bytes from the fifth on appended, low byte first.
inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> reply) {
    const std::uint16_t crc = bsl::Crc16Ccitt(reply.data() + 4, reply.size() - 4);
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    return reply;
}

enum class Fault {
    None,
    Silent,  // no reply at all
    Nak,     // one acknowledge byte 0x51 and nothing else
    BadCrc,  // the reply's CRC is wrong
    Short,   // only the first five bytes of the reply
    ShortFrame,  // a well-formed reply one byte shorter than the command needs
};

struct ReceivedCommand {
    std::uint8_t code = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;  // password, or the bytes written
    std::size_t readLength = 0;      // TX Data Block
};

class BslSimulator {
public:
    static constexpr std::uint32_t kMemorySize = 0x40000;

    BslSimulator();
    ~BslSimulator();

    // Path of the terminal the loader opens.
    const std::string& Path() const { return path_; }

    void SetMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> Memory(std::uint32_t address, std::size_t count) const;
    void SetUnlocked(bool unlocked);
    // Decides each reply's fault from the command code and how many of that code came before.
    void SetFaults(std::function<Fault(std::uint8_t code, int index)> faults);

    std::size_t BytesReceived() const { return bytesReceived_; }
    std::vector<ReceivedCommand> Commands() const;
    std::size_t CountOf(std::uint8_t code) const;

private:
    void Serve();
    void HandleFrame(const std::vector<std::uint8_t>& frame);
    void Reply(std::vector<std::uint8_t> reply, Fault fault);
    std::vector<std::uint8_t> StatusReply(std::uint8_t status) const;

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> bytesReceived_{0};

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;
    bool unlocked_ = false;
    std::function<Fault(std::uint8_t, int)> faults_;
    std::vector<ReceivedCommand> commands_;
};

// The CRC of the loader's frames, written independently of the loader's own.
std::uint16_t SimCrc(const std::uint8_t* data, std::size_t size);

}  // namespace bsltest
