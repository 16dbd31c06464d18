#pragma once
// The redundancy state of a unit of a primary/secondary pair: its role, the link mode, the
// initial-wait timer, the hook through which the core follows mode changes, and the signal
// through which every message between the two units passes.
#include "runtime/Timer.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Gateway::PriSec {

class State : public libcpp::Timer {
public:
    // The link mode: off, mode 1 (the primary serves, the secondary mirrors it), mode 2 (the
    // secondary serves in the primary's place).
    enum psmode : uint8_t { Off = 0, Mode1 = 1, Mode2 = 2 };
    using Hook = std::function<void(psmode)>;
    using Slot = std::function<void(const std::string&)>;

    // mode "pri" makes the primary (role 1), "sec" the secondary (role 2, mode 1); any other
    // text no redundancy (role 0). An initial wait of 0 is 60000 ms on a secondary and 5000 ms
    // otherwise; the wait runs from construction.
    State(std::string_view mode, uint32_t initialIntervalMs);
    ~State() override;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool IsPrimary() const { return role_ == 1; }
    bool IsSecondary() const { return role_ == 2; }
    uint8_t GetRole() const { return role_; }
    psmode GetPsMode() const { return mode_.load(); }

    // Replaces the hook; the previous one is destroyed after the new one is in place.
    void SetPsModeCallback(Hook hook);
    // Stores the mode, then calls the hook with it on this thread (nothing more without a hook).
    void SetPsMode(psmode mode);
    void EnterMode1() noexcept;
    void EnterMode2() noexcept;

    // Connects a slot at the end of the message signal.
    boost::signals2::connection Connect(Slot slot);
    // Hands the message to every connected slot in connection order; a slot's exception
    // reaches the caller and the later slots are not called.
    void Dispatch(const std::string& message);

    // The names other parts of the core use for the same operations.
    void SetModeHandler(Hook hook) { SetPsModeCallback(std::move(hook)); }
    void SetMode(psmode mode) { SetPsMode(mode); }
    void RestartTimer() { Restart(); }
    bool IsTimerExpired() const { return IsExpired(); }

private:
    void SetPsModeLogged(psmode mode) noexcept;

    struct Signal;
    const uint8_t role_;
    std::atomic<psmode> mode_{Off};
    std::unique_ptr<Signal> signal_;
    std::mutex hookMutex_;
    Hook hook_;
};

// The secondary's go-ahead to the primary after its buffered events: {"TYPE": "SEC_ACTION_GO"}.
std::string MakeSecActionGoMessage();

}  // namespace Gateway::PriSec
