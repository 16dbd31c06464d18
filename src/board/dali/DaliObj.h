#pragma once
// One DALI transaction handed to the co-processor: the request (control, address and data
// byte) and the status the co-processor reported for it (flags, echoed address and data byte,
// backward frame). Shared by the protocol object that made it and the bus master's queues.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Gateway::Protocol::Dali {

class DaliObj {
public:
    using Bytes = std::array<uint8_t, 4>;

    // Control byte bit 1: a backward frame is expected (a query).
    static constexpr uint8_t kQueryBit = 0x02;

    // The request word: control byte in bits 0-7, address byte in 8-15, data byte in 16-23.
    explicit DaliObj(uint32_t request);

    // Echoed address and data equal the request's, and for a query flags bit 5 or 7 is set,
    // for a command flags bit 1.
    bool IsDone() const;
    // IsDone; when done and clear is set the status becomes 0 (not done until reported again).
    bool TakeDone(bool clear);
    // Flags bit 7 clear with bits 4 and 5 set: no backward frame arrived.
    bool NoBackwardFrame() const;
    // YES/NO query: false while not done. When done: yes is a backward frame of 0xFF; true
    // when force is set or the status changed since the last result taken.
    bool ReadYesNo(bool force, bool& yes);
    // Value query: false while not done or without backward frame; else the byte, and true
    // when force is set or the status changed.
    bool ReadByte(bool force, uint8_t& value);

    Bytes GetRequest() const;
    Bytes GetStatus() const;
    void SetStatus(const Bytes& status);
    bool IsQuery() const;

    // The bus master gave up awaiting the transaction before it was done (its frame was lost
    // on I2C, a status read failed or the wait timed out): it will never complete.
    void MarkFailed();
    bool IsFailed() const;

private:
    bool IsDoneLocked() const;
    bool NoBackwardFrameLocked() const;

    mutable std::mutex mutex_;
    Bytes request_{};
    Bytes status_{};
    Bytes previous_{};
    bool failed_ = false;
};

using DaliObjPtr = std::shared_ptr<DaliObj>;

}  // namespace Gateway::Protocol::Dali
