/*
 * Guards one shared pointer with one mutex; a caller's copy keeps its text alive after
 * ClearSetupText.
 */
#include "web/SetupText.h"

#include <mutex>

namespace Gateway::Web {

namespace {

std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const std::string>& Text() {
    static std::shared_ptr<const std::string> text;
    return text;
}

}  // namespace

std::shared_ptr<const std::string> GetSetupText() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Text();
}

void TakeSetupTextOnce(const std::function<std::string()>& make) {
    std::lock_guard<std::mutex> lock(Mutex());
    // make runs under the lock and must not call these functions, as the mutex is not recursive.
    // If it throws, nothing is stored.
    if (!Text()) Text() = std::make_shared<const std::string>(make());
}

void ClearSetupText() {
    std::lock_guard<std::mutex> lock(Mutex());
    Text().reset();
}

}  // namespace Gateway::Web
