/*
 * Queues messages for websocket connections and closes those that fall too far behind. A send by
 * handle looks up the connection and goes on to the send by connection, which measures the backlog
 * before and after queuing and records the later figure under the mutex. When the recorded sum
 * passes the total, MakeRoom measures the live pages again and closes the largest until the rest
 * fit. Close first marks the connection's count, which later sends check, and then posts the close
 * itself. Backlogs are read, and messages queued, outside the mutex.
 */
#include "web/WsSendBudget.h"

#include "web/WebSocketServer.h"

#include <boost/asio/post.hpp>
#include <log4cxx/logger.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace Gateway::Web {

WsSendBudget& WsSendBudget::Instance() {
    static WsSendBudget budget;
    return budget;
}

void WsSendBudget::SetBounds(std::size_t pageBytes, std::size_t totalBytes) {
    pageBytes_ = pageBytes;
    totalBytes_ = totalBytes;
}

void WsSendBudget::SetLogger(const LoggerPtr& logger, Namer namer) {
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = logger;
    namer_ = std::move(namer);
}

// With 1000 bytes buffered and 3 live message objects this gives 1000 + 3 * 256 = 1768. A
// connection without a count is measured by its buffered bytes alone. The relaxed load is enough,
// as the number orders no other data.
std::size_t WsSendBudget::Backlog(WsConnection& page) {
    const std::shared_ptr<WsMessageCount> count = MessageCountOf(page);
    const std::size_t messages = count ? count->live.load(std::memory_order_relaxed) : 0;
    return page.get_buffered_amount() + messages * kMessageCost;
}

WsSendBudget::Outcome WsSendBudget::Send(WsServer& server, const websocketpp::connection_hdl& hdl,
                                         const std::string& payload, websocketpp::frame::opcode::value op) {
    websocketpp::lib::error_code ec;
    const WsConnectionPtr page = server.get_con_from_hdl(hdl, ec);
    if (ec || !page) return Outcome::Failed;
    return Send(page, payload, op);
}

WsSendBudget::Outcome WsSendBudget::Send(const WsConnectionPtr& page, const std::string& payload,
                                         websocketpp::frame::opcode::value op) {
    if (!page) return Outcome::Failed;
    try {
        const std::shared_ptr<WsMessageCount> count = MessageCountOf(*page);
        if (!count) return page->send(payload, op) ? Outcome::Failed : Outcome::Sent;
        if (count->closing.load()) return Outcome::Closing;
        const std::size_t before = Backlog(*page);
        const std::size_t bound = pageBytes_.load();
        // Tested before queuing and without the new payload: at the default bound a backlog of
        // exactly 4194304 bytes still takes a message, one byte more closes the page.
        if (bound != 0 && before > bound) {
            Close(page, *count, before, true);
            return Outcome::Closing;
        }
        if (page->send(payload, op)) return Outcome::Failed;
        // Measured again instead of adding the payload's size, since part may already be written
        // and compression changes the size.
        const std::size_t after = Backlog(*page);
        bool over = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto [it, added] = pages_.emplace(count, 0);
            if (added) {
                count->connection = page;
                // The new entry survives the sweep because its count is held here, so the iterator
                // stays valid.
                SweepLocked();
            }
            // The sum swaps the page's old share for the new one: held 5000, old 1200, new 1768
            // gives 5568. A new entry starts at 0.
            held_ = held_ - it->second + after;
            it->second = after;
            peak_ = std::max(peak_, held_);
            const std::size_t total = totalBytes_.load();
            over = total != 0 && held_ > total;
        }
        // Called after the lock's scope, since MakeRoom locks the same non-recursive mutex. The
        // outcome stays Sent even if this page is the one closed.
        if (over) MakeRoom();
        return Outcome::Sent;
    } catch (const std::exception&) {
        return Outcome::Failed;  // the page is closing or gone
    }
}

void WsSendBudget::SweepLocked() {
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->first.expired()) {
            held_ -= it->second;
            it = pages_.erase(it);
        } else {
            ++it;
        }
    }
}

// Each turn closes at most one page and later turns skip it, so the loop ends. With a total of 64
// MiB and backlogs of 30, 25 and 20, the sum of 75 closes the first; the next turn finds 45 and
// returns.
void WsSendBudget::MakeRoom() {
    for (;;) {
        std::vector<std::pair<WsConnectionPtr, std::shared_ptr<WsMessageCount>>> live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            SweepLocked();
            live.reserve(pages_.size());
            for (const auto& entry : pages_) {
                std::shared_ptr<WsMessageCount> held = entry.first.lock();
                WsConnectionPtr page = held ? held->connection.lock() : nullptr;
                if (page) live.emplace_back(std::move(page), std::move(held));
            }
        }
        // Read anew: a page that caught up holds less than at its last send. A page being closed
        // is no longer counted: nothing is added to it, and what it holds goes with it.
        std::vector<std::size_t> backlogs(live.size(), 0);
        std::size_t total = 0;
        // An index of live.size() means that no open page has been found.
        std::size_t largest = live.size();
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (live[i].second->closing.load()) continue;
            backlogs[i] = Backlog(*live[i].first);
            total += backlogs[i];
            if (largest == live.size() || backlogs[i] > backlogs[largest]) largest = i;
        }
        const std::size_t bound = totalBytes_.load();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 0; i < live.size(); ++i) {
                const auto it = pages_.find(live[i].second);
                if (it == pages_.end()) continue;
                held_ = held_ - it->second + backlogs[i];
                it->second = backlogs[i];
            }
        }
        if (bound == 0 || total <= bound || largest == live.size()) return;
        Close(live[largest].first, *live[largest].second, backlogs[largest], false);
    }
}

void WsSendBudget::Close(const WsConnectionPtr& page, WsMessageCount& count, std::size_t backlog, bool ownBound) {
    // The exchange lets one of several concurrent callers through, so a page is counted and its
    // close posted once.
    if (count.closing.exchange(true)) return;
    LoggerPtr logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closed_;
        if (ownBound) ++pageCloses_;
        logger = logger_;
    }
    const std::size_t bound = ownBound ? pageBytes_.load() : totalBytes_.load();
    // On the websocket thread, which owns the connection's handshakes and timers; logged there
    // too, never from within a send (the live log's own sends pass here).
    const std::weak_ptr<WsConnection> weak = page;
    // The task keeps a plain pointer to the budget, which must outlive it, but only a weak one to
    // the connection.
    boost::asio::post(page->get_raw_socket().get_executor(), [this, weak, logger, backlog, bound, ownBound] {
        const WsConnectionPtr closing = weak.lock();
        if (!closing) return;
        if (logger) {
            closes_.Log(logger, log4cxx::Level::getWarn(), [&] {
                Namer namer;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    namer = namer_;
                }
                return "Websocket of " + (namer ? namer(closing) : std::string("?")) + " closed with " +
                       std::to_string(kCloseCode) + ": " + std::to_string(backlog) + " bytes wait for it, past " +
                       (ownBound ? "a page's bound of " : "the bound of all pages together, ") +
                       std::to_string(bound) + (ownBound ? "" : ", and it holds the most");
            });
        }
        websocketpp::lib::error_code ignored;
        closing->close(kCloseCode, kCloseReason, ignored);
    });
}

WsSendBudget::Figures WsSendBudget::Read() {
    std::lock_guard<std::mutex> lock(mutex_);
    SweepLocked();
    Figures figures;
    figures.pages = pages_.size();
    figures.held = held_;
    figures.peak = peak_;
    figures.closed = closed_;
    figures.pageCloses = pageCloses_;
    return figures;
}

// Restarts from what is held now, not from 0, so the peak is never below the current sum.
void WsSendBudget::ResetPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = held_;
}

}  // namespace Gateway::Web
