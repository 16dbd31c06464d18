/*
 * Keeps one running total equal to the sum of what the registered accounts hold. The Account
 * methods and the budget's readers take the mutex and then call the Locked helpers, which must not
 * take it again because it is not recursive. A request for room tries the free bytes first, then a
 * sweep of freed messages, and evicts only as a last step.
 */
#include "web/WsMessageBudget.h"

#include <algorithm>

namespace Gateway::Web {

WsMessageBudget::Account::Account(WsMessageBudget& budget) : budget_(budget) {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.accounts_.insert(this);
}

// The bytes go back before the account leaves the set; otherwise they would count against the
// total for good.
WsMessageBudget::Account::~Account() {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.ReleaseLocked(*this);
    budget_.accounts_.erase(this);
}

void WsMessageBudget::Account::Track(const std::shared_ptr<std::string>& payload) {
    // True when both share one control block, that is, the same message. Comparing ownership also
    // works after the old payload was freed, when a new string might reuse its address.
    if (!payload_.owner_before(payload) && !payload.owner_before(payload_)) return;
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.ReleaseLocked(*this);
    payload_ = payload;
}

bool WsMessageBudget::Account::Grow(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    if (evicted_ || !budget_.GrantLocked(*this, bytes)) {
        ++budget_.refusals_;
        return false;
    }
    return true;
}

std::size_t WsMessageBudget::Account::Held() const {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    return held_;
}

void WsMessageBudget::ReleaseLocked(Account& account) {
    held_ -= account.held_;
    account.held_ = 0;
}

void WsMessageBudget::SweepLocked() {
    for (Account* account : accounts_)
        if (account->held_ != 0 && account->payload_.expired()) ReleaseLocked(*account);
}

bool WsMessageBudget::GrantLocked(Account& account, std::size_t bytes) {
    const auto grant = [&] {
        account.held_ += bytes;
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        return true;
    };
    // The min keeps the unsigned subtraction from wrapping should more than the total be held.
    if (bytes <= total_ - std::min(total_, held_)) return grant();
    SweepLocked();
    if (bytes <= total_ - std::min(total_, held_)) return grant();
    // The share of each connection that holds a message, this one among them.
    std::size_t holders = account.held_ == 0 ? 1 : 0;
    for (const Account* other : accounts_) holders += other->held_ != 0 ? 1 : 0;
    // With a total of 60 and holders at 45, 10 and 5, the share is 20. If the last asks for 5
    // more, its 10 is within the share, so the 45 is evicted and the request fits.
    const std::size_t share = total_ / holders;
    if (account.held_ + bytes > share) return false;
    // Within its share: the connections holding the most beyond theirs make room.
    while (bytes > total_ - std::min(total_, held_)) {
        Account* largest = nullptr;
        for (Account* other : accounts_)
            if (other != &account && (largest == nullptr || other->held_ > largest->held_)) largest = other;
        if (largest == nullptr || largest->held_ <= share) return false;
        if (const std::shared_ptr<std::string> payload = largest->payload_.lock()) {
            // Clearing alone would leave the string's capacity allocated.
            payload->clear();
            payload->shrink_to_fit();
        }
        largest->evicted_ = true;
        ReleaseLocked(*largest);
        ++evictions_;
    }
    return grant();
}

WsMessageBudget::Figures WsMessageBudget::Read() {
    std::lock_guard<std::mutex> lock(mutex_);
    SweepLocked();
    return Figures{held_, peak_, refusals_, evictions_};
}

void WsMessageBudget::ResetPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    SweepLocked();
    peak_ = held_;
}

}  // namespace Gateway::Web
