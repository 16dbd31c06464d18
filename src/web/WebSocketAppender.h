#pragma once
// The appender through which the program's log reaches web pages over the websocket: it keeps
// the last 500 events and sends each new one, as one JSON line, to the pages that subscribed.
// The web server attaches it to the root logger with a threshold of WARN, gives it the way to
// send to a page, and sets the threshold to Off when it goes.
#include <log4cxx/appenderskeleton.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace log4cxx {

class WebSocketAppender : public AppenderSkeleton {
public:
    DECLARE_LOG4CXX_OBJECT(WebSocketAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(WebSocketAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    using Connection = std::weak_ptr<void>;
    // Sends one text frame to a page; false when the page has gone or the send failed.
    using Sender = std::function<bool(const Connection&, const std::string&)>;
    static constexpr std::size_t kHistory = 500;

    WebSocketAppender();

    void close() override {}
    bool requiresLayout() const override { return false; }

    // Installs the sender (empty: none); waits for a send in progress.
    void SetSender(Sender sender);
    // Adds the page unless it is subscribed already.
    void AddConnection(const Connection& connection);
    // Removes the page; true when it was subscribed.
    bool RemoveConnection(const Connection& connection);
    uint32_t GetNextIndex() const;
    // Gives every kept event without its text its text.
    void FormatPending();
    // Sends the kept texts from the event with that index (or, when it is no longer or not yet
    // kept, from the oldest) to the newest; nothing when the index is the next one.
    void SendHistory(const Connection& connection, uint32_t index);
    // One text frame to the page; false when it could not be sent.
    bool SendTo(const Connection& connection, const std::string& text);
    // {"i","l","m","n","t","type":"log"}, every value a string, and a line feed; a message that
    // is not valid UTF-8 has its invalid bytes replaced.
    static std::string ToJson(const spi::LoggingEventPtr& event, uint32_t index);

protected:
    void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;

private:
    struct Entry {
        spi::LoggingEventPtr event;
        uint32_t index;
        std::string text;
    };
    static bool Same(const Connection& a, const Connection& b);

    mutable std::mutex mutex_;
    std::deque<Entry> history_;
    std::deque<Connection> connections_;
    uint32_t next_ = 0;
    std::mutex sendMutex_;
    Sender sender_;
};
LOG4CXX_PTR_DEF(WebSocketAppender);

}  // namespace log4cxx
