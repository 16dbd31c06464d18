/*
 * Keeps the last kHistory log events and passes new ones as JSON lines to the subscribed
 * connections through a sender set from outside. While nobody is subscribed, append stores events
 * without text; FormatPending fills those in and has to run before SendHistory, which sends the
 * stored texts as they are. mutex_ guards the connections, the history and the next index, while
 * sendMutex_ guards the sender and is held during each send. Neither is taken while the other is
 * held, so a slow send does not block the history.
 */
#include "web/WebSocketAppender.h"

#include "runtime/JsonText.h"

#include <log4cxx/spi/loggingevent.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace log4cxx {

IMPLEMENT_LOG4CXX_OBJECT(WebSocketAppender)

WebSocketAppender::WebSocketAppender() { setName(LOG4CXX_STR("WebSocketAppender")); }

// Compares by ownership, which still works after a connection has expired, so RemoveConnection
// also finds one that is gone.
bool WebSocketAppender::Same(const Connection& a, const Connection& b) {
    const std::owner_less<Connection> before;
    return !before(a, b) && !before(b, a);
}

void WebSocketAppender::SetSender(Sender sender) {
    // Waits for a send in progress, so the old sender is no longer running once this returns.
    std::lock_guard<std::mutex> lock(sendMutex_);
    sender_ = std::move(sender);
}

void WebSocketAppender::AddConnection(const Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Connection& known : connections_)
        if (Same(known, connection)) return;
    connections_.push_back(connection);
}

bool WebSocketAppender::RemoveConnection(const Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (Same(*it, connection)) {
            connections_.erase(it);
            return true;
        }
    }
    return false;
}

uint32_t WebSocketAppender::GetNextIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

std::string WebSocketAppender::ToJson(const spi::LoggingEventPtr& event, uint32_t index) {
    LogString level;
    event->getLevel()->toString(level);
    const nlohmann::json line = {{"i", std::to_string(index)},
                                 {"l", level},
                                 {"m", event->getRenderedMessage()},
                                 {"n", event->getLoggerName()},
                                 {"t", std::to_string(static_cast<long long>(event->getTimeStamp()))},
                                 {"type", "log"}};
    return libcpp::JsonTextReplacingInvalid(line) + "\n";
}

void WebSocketAppender::FormatPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : history_)
        if (entry.text.empty()) entry.text = ToJson(entry.event, entry.index);
}

void WebSocketAppender::SendHistory(const Connection& connection, uint32_t index) {
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index == next_) return;
        std::size_t first = 0;
        const uint32_t kept = static_cast<uint32_t>(history_.size());
        // With next_ at 10 and 4 entries kept, numbers 6 to 9 are held; a page asking from 8 gets
        // first = 4 - (10 - 8) = 2 and so receives 8 and 9. Index 0, a number older than the
        // history or one beyond next_ gets everything kept.
        if (index != 0 && index < next_ && index > next_ - kept) first = kept - (next_ - index);
        for (std::size_t i = first; i < history_.size(); ++i) texts.push_back(history_[i].text);
    }
    for (const std::string& text : texts)
        if (!SendTo(connection, text)) return;
}

bool WebSocketAppender::SendTo(const Connection& connection, const std::string& text) {
    if (connection.expired()) return false;
    std::lock_guard<std::mutex> lock(sendMutex_);
    return sender_ && sender_(connection, text);
}

void WebSocketAppender::append(const spi::LoggingEventPtr& event, helpers::Pool&) {
    bool subscribed = false;
    uint32_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribed = !connections_.empty();
        index = next_++;
    }
    std::string text;
    try {
        if (subscribed) text = ToJson(event, index);
    } catch (const std::exception&) {
        // Kept without text: formatted again when a page subscribes.
    }
    std::vector<Connection> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (subscribed) {
            for (auto it = connections_.begin(); it != connections_.end();) {
                // Connections that expired without a call of RemoveConnection are dropped here.
                if (it->expired()) {
                    it = connections_.erase(it);
                } else {
                    targets.push_back(*it);
                    ++it;
                }
            }
        }
        history_.push_back({event, index, text});
        if (history_.size() > kHistory) history_.pop_front();
    }
    if (text.empty()) return;
    // Goes through the copied list, since RemoveConnection locks mutex_ itself and changes
    // connections_.
    for (const Connection& target : targets)
        if (!SendTo(target, text)) RemoveConnection(target);
}

}  // namespace log4cxx
