/*
 * Keeps a unit's fixed role and its changing link mode, and passes messages on to the connected
 * slots. A mode change is stored first and then given to the hook, so a hook that reads the mode
 * sees the new one; the noexcept entries log what the hook throws.
 */
#include "core/RedundancyState.h"

#include <boost/signals2/signal.hpp>
#include <log4cxx/logger.h>

namespace Gateway::PriSec {

struct State::Signal {
    boost::signals2::signal<void(const std::string&)> signal;
};

namespace {
uint8_t RoleOf(std::string_view mode) {
    if (mode.size() != 3) return 0;
    if (mode == "pri") return 1;
    if (mode == "sec") return 2;
    return 0;
}
}  // namespace

State::State(std::string_view mode, uint32_t initialIntervalMs)
    : libcpp::Timer(), role_(RoleOf(mode)), signal_(std::make_unique<Signal>()) {
    if (role_ == 2) mode_ = Mode1;
    const uint32_t wait = initialIntervalMs != 0 ? initialIntervalMs : role_ == 2 ? 60000u : 5000u;
    StartMs(wait);
}

// Defined here because destroying the unique_ptr needs the complete Signal type.
State::~State() = default;

void State::SetPsModeCallback(Hook hook) {
    // Outlives the lock, so that destructors of captured objects run without hookMutex_ held.
    Hook previous;
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        previous = std::move(hook_);
        hook_ = std::move(hook);
    }
}

void State::SetPsMode(psmode mode) {
    mode_ = mode;
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        // The copy is called after unlocking, so a hook may replace itself or change the mode
        // without a deadlock.
        hook = hook_;
    }
    if (hook) hook(mode);
}

// The endpoints call these as their connection callbacks, which must not throw.
void State::EnterMode1() noexcept { SetPsModeLogged(Mode1); }

void State::EnterMode2() noexcept { SetPsModeLogged(Mode2); }

void State::SetPsModeLogged(psmode mode) noexcept {
    try {
        SetPsMode(mode);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("PRISEC"), "mode " << int(mode) << " failed: " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("PRISEC"), "mode " << int(mode) << " failed");
    }
}

boost::signals2::connection State::Connect(Slot slot) { return signal_->signal.connect(std::move(slot)); }

void State::Dispatch(const std::string& message) { signal_->signal(message); }

std::string MakeSecActionGoMessage() { return R"({"TYPE": "SEC_ACTION_GO"})"; }

}  // namespace Gateway::PriSec
