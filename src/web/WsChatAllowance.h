#pragma once
// What relaying chat may cost. A chat message goes to every other open page: the websocket
// thread compresses and queues it for each of them, and each of them has to read it. A page that
// sends large messages fast would keep that thread, and every page that reads, busy with them.
// So each page has an allowance of chat bytes a second, and the relays of all pages together
// have one, counted once for every page a message goes to. A message that comes while an
// allowance it needs is spent is not relayed.
//
// An allowance is a level of bytes in hand: it starts full (its burst), fills at its rate up to
// the burst, and a message may take it below zero; while it is below zero nothing is taken from
// it. So a message always goes when the allowance is not spent, however large it is (one
// message to many pages costs more than the burst), and what it overdrew is paid back by the
// time before the next one goes. The sender's connection is not read meanwhile (the web
// server pauses it until its allowance is back): a page that sends faster is slowed to the
// rate, and its flood waits in its own socket, not in the unit.
#include <chrono>

namespace Gateway::Web {

class ChatAllowance {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a message may take from the allowance now, with `perSecond` bytes coming back
    // each second up to `burst` in hand (0 per second: no bound, always true). Brings the level
    // up to now.
    bool Allows(double perSecond, double burst, Clock::time_point now);
    // Takes the message's cost (after Allows said yes).
    void Take(double cost) { level_ -= cost; }
    double Level() const { return level_; }
    // Seconds until a message may take from it again, at `perSecond` bytes a second.
    double SecondsUntilAllowed(double perSecond) const {
        return level_ >= 0 || !(perSecond > 0) ? 0 : -level_ / perSecond;
    }

private:
    double level_ = 0;
    bool started_ = false;
    Clock::time_point at_{};
};

}  // namespace Gateway::Web
