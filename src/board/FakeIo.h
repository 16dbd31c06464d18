#pragma once
// Stand-ins for lines a board does not have: they touch no hardware and never fail.
#include "board/Io.h"

#include <atomic>
#include <cstdint>

namespace libcpp::Hardware::FakeIo {

class FakeDi : public DigitalInput {
public:
    explicit FakeDi(uint32_t number) : number_(number) {}
    const char* GetDescription() const override { return "Fake Digital Input"; }
    bool IsAvailable() const override { return false; }
    bool IsSet() const override { return false; }
    // The resolved number the point stands for.
    uint32_t Number() const { return number_; }

private:
    uint32_t number_;
};

class FakeDo : public DigitalOutput {
public:
    explicit FakeDo(uint32_t number) : number_(number) {}
    const char* GetDescription() const override { return "Fake Digital Output"; }
    bool IsAvailable() const override { return false; }
    void Set() override { state_ = true; }
    void Clear() override { state_ = false; }
    bool IsSet() const override { return state_; }
    uint32_t Number() const { return number_; }

private:
    uint32_t number_;
    std::atomic<bool> state_{false};
};

}  // namespace libcpp::Hardware::FakeIo
