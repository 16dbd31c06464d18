/*
 * Keeps process groups in a fixed table of atomic slots, 0 meaning free, which a signal handler
 * can walk without a lock. KeepGroupWithTest installs the handler on its first call and claims a
 * slot, ForgetGroup frees it, and Forward signals the groups still listed.
 */
#include "support/ProcessGroups.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace lumox::test {

namespace {

constexpr int kGroups = 64;
std::atomic<pid_t> groups[kGroups];

void Forward(int signal) {
    const int to = signal == SIGINT ? SIGINT : SIGTERM;
    for (auto& group : groups) {
        const pid_t pid = group.load();
        if (pid > 0) ::kill(-pid, to);
    }
    // Then the program ends by the signal, as it would have without this handler.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void TakeOverSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the program already handles or ignores is left alone.
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = Forward;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void KeepGroupWithTest(pid_t group) {
    static std::once_flag once;
    std::call_once(once, TakeOverSignals);
    if (group <= 0) return;
    for (auto& slot : groups) {
        // Reset for each slot, because a failed exchange overwrites it with the value found there.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) return;
    }
}

void ForgetGroup(pid_t group) {
    if (group <= 0) return;
    for (auto& slot : groups) {
        pid_t expected = group;
        slot.compare_exchange_strong(expected, 0);
    }
}

}  // namespace lumox::test
