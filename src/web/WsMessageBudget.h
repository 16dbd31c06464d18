#pragma once
// The memory that the unfinished messages of all websocket connections of a server hold
// together: each connection has an account for the message it is receiving; a message grows
// only by what the budget grants it. A connection may always hold its share of the total (the
// total divided among the connections that hold a message): when the budget is full, one that
// asks within its share makes room by evicting the connection that holds the most beyond its
// share (its message is emptied, and its next byte is refused), and one that asks beyond its
// share is refused. A refused connection closes with 1009, as for a message too large. So no
// set of clients holds more than the total, and a page that sends an ordinary message is served
// however many clients hold large unfinished ones.
//
// The websocket server runs one thread, on which every account grows, ends and is evicted (an
// eviction empties another connection's message buffer); the budget's own counts are guarded.
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Gateway::Web {

class WsMessageBudget {
public:
    static constexpr std::size_t kDefaultTotal = std::size_t{64} << 20;

    explicit WsMessageBudget(std::size_t total = kDefaultTotal) : total_(total) {}
    WsMessageBudget(const WsMessageBudget&) = delete;
    WsMessageBudget& operator=(const WsMessageBudget&) = delete;

    // One connection's part: the message it is receiving and the bytes granted to it.
    class Account {
    public:
        explicit Account(WsMessageBudget& budget);
        // Gives its bytes back.
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // The payload of the message whose bytes come next; a message other than the one
        // tracked before ends that one (its bytes go back).
        void Track(const std::shared_ptr<std::string>& payload);
        // Room for `bytes` more of the tracked message; false: refused (the connection closes
        // with 1009), also for every later call once the account was evicted.
        bool Grow(std::size_t bytes);
        std::size_t Held() const;

    private:
        friend class WsMessageBudget;
        WsMessageBudget& budget_;
        std::weak_ptr<std::string> payload_;
        std::size_t held_ = 0;  // guarded by the budget's mutex
        bool evicted_ = false;
    };

    struct Figures {
        std::size_t held = 0;       // held now by messages that still exist
        std::size_t peak = 0;       // the most held at once since ResetPeak
        std::size_t refusals = 0;   // growths refused (each closes its connection)
        std::size_t evictions = 0;  // connections whose message was emptied to make room
    };
    std::size_t Total() const { return total_; }
    // Sweeps first: a message that has ended and been freed holds nothing.
    Figures Read();
    void ResetPeak();

private:
    // Under the mutex.
    bool GrantLocked(Account& account, std::size_t bytes);
    // Gives back the bytes of messages that have ended and been freed.
    void SweepLocked();
    void ReleaseLocked(Account& account);

    const std::size_t total_;
    mutable std::mutex mutex_;
    std::set<Account*> accounts_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t refusals_ = 0;
    std::size_t evictions_ = 0;
};

}  // namespace Gateway::Web
