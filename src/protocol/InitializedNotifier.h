#pragma once
// How a protocol tells the gateway core that it became initialised, from whichever thread that
// happens on. The core listens once and stops listening before it goes; the protocols keep the
// notifier by shared pointer, so a protocol that outlives the core finds it silent.
#include <functional>
#include <mutex>
#include <utility>

namespace Gateway::Protocol {

class InitializedNotifier {
public:
    using Listener = std::function<void()>;

    // The listener replaces any earlier one. It runs on the protocol's thread, under the
    // notifier's lock: it must be short and must not call back into the notifier.
    void Listen(Listener listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = std::move(listener);
    }

    // No call reaches the listener once this returns; a call under way is waited for.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = nullptr;
    }

    void Notify() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listener_) listener_();
    }

private:
    std::mutex mutex_;
    Listener listener_;
};

}  // namespace Gateway::Protocol
