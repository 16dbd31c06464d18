/*
 * Holds the request and the latest reported status of one DALI transaction and judges the answer
 * from them. SetStatus stores what was reported, and the Read methods and TakeDone draw results
 * from it. The mutex guards the status, the last result taken and the failed flag, so different
 * threads may report and read. Helpers ending in Locked expect the caller to hold that mutex,
 * which is not recursive.
 */
#include "board/dali/DaliObj.h"

namespace Gateway::Protocol::Dali {

DaliObj::DaliObj(uint32_t request) {
    request_[0] = static_cast<uint8_t>(request & 0xFF);
    request_[1] = static_cast<uint8_t>((request >> 8) & 0xFF);
    request_[2] = static_cast<uint8_t>((request >> 16) & 0xFF);
    request_[3] = 0;
}

// An echo that differs belongs to another request, so its flags are not looked at. A zeroed status
// is never done, even for address 0 and data 0, because its flags are 0.
bool DaliObj::IsDoneLocked() const {
    if (status_[1] != request_[1] || status_[2] != request_[2]) return false;
    if ((request_[0] & kQueryBit) != 0) return (status_[0] & 0xA0) != 0;
    return (status_[0] & 0x02) != 0;
}

// Flags 0x30 mean done but unanswered for a query: bit 5 completes it, and bits 4 and 5 without
// bit 7 say that nothing came back.
bool DaliObj::NoBackwardFrameLocked() const {
    return (status_[0] & 0x80) == 0 && (status_[0] & 0x30) == 0x30;
}

bool DaliObj::IsDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsDoneLocked();
}

bool DaliObj::TakeDone(bool clear) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool done = IsDoneLocked();
    // previous_ is kept, so an identical status reported later still counts as unchanged.
    if (done && clear) status_.fill(0);
    return done;
}

bool DaliObj::NoBackwardFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return NoBackwardFrameLocked();
}

bool DaliObj::ReadYesNo(bool force, bool& yes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsDoneLocked()) return false;
    // Silence counts as "no": with flags 0x30 the result is false whatever the fourth byte holds.
    yes = !NoBackwardFrameLocked() && status_[3] == 0xFF;
    // All four bytes are compared, so a change of flags alone also counts. previous_ starts at
    // zero, which makes the first finished answer a change.
    const bool changed = force || status_ != previous_;
    previous_ = status_;
    return changed;
}

bool DaliObj::ReadByte(bool force, uint8_t& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning here leaves previous_ untouched, so a missing answer is not remembered as a
    // result.
    if (!IsDoneLocked() || NoBackwardFrameLocked()) return false;
    value = status_[3];
    const bool changed = force || status_ != previous_;
    previous_ = status_;
    return changed;
}

DaliObj::Bytes DaliObj::GetRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

DaliObj::Bytes DaliObj::GetStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void DaliObj::SetStatus(const Bytes& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}

bool DaliObj::IsQuery() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (request_[0] & kQueryBit) != 0;
}

void DaliObj::MarkFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
}

bool DaliObj::IsFailed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

}  // namespace Gateway::Protocol::Dali
