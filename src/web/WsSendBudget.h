#pragma once
// What waits to be sent to the web pages: every send to a page passes here (answers, refusals,
// live events, the log, metrics, chat relays, the packet capture). A page's backlog is the bytes
// its connection has queued and not yet written plus a cost for each message object it holds;
// a page that does not read makes it grow. Past the page's bound, or when the backlogs of all
// pages together pass the total and the page holds the most, the page is closed with 1008
// ("too far behind") and nothing more is queued for it: it never takes the unit's memory, and
// the other pages are served. Its queued messages are freed when its connection ends (at the
// latest after the closing handshake's time-out), and the memory goes back with the closed
// page's.
//
// A send that passes may come from any thread; the close runs on the websocket thread.
// Included by the web server's sources that run or send on the websocket server (through
// web/WebSocketServer.h, which counts each connection's message objects).
#include "runtime/RepeatedLog.h"
#include "web/WsConnection.h"

#include <websocketpp/frame.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>

namespace Gateway::Web {

// The message objects of one connection that exist (queued for writing, being read, or held by
// the library meanwhile); kept by the connection's message manager (web/WebSocketServer.h).
struct WsMessageCount {
    std::atomic<std::size_t> live{0};
    // Set once the send budget closes the connection: nothing more is queued for it.
    std::atomic<bool> closing{false};
    // The connection, once it sent (guarded by the send budget's mutex). Held here, with the
    // connection, so that nothing of a closed connection stays behind in the budget but its count.
    std::weak_ptr<WsConnection> connection;
};

class WsSendBudget {
public:
    // What a message object costs beside its payload (the object, its header and the
    // allocator's share): a compressed message of a few bytes is still counted as about this.
    static constexpr std::size_t kMessageCost = 256;
    static constexpr std::size_t kDefaultPageBytes = std::size_t{4} << 20;
    static constexpr std::size_t kDefaultTotalBytes = std::size_t{64} << 20;
    // The close code and reason of a page closed for its backlog.
    static constexpr uint16_t kCloseCode = 1008;
    static constexpr const char* kCloseReason = "too far behind";

    enum class Outcome {
        Sent,     // queued for the page
        Closing,  // not queued: the page is closed for its backlog (now or before)
        Failed,   // not queued: the page has closed or its send failed
    };

    struct Figures {
        std::size_t pages = 0;       // connections that sent since they opened
        std::size_t held = 0;        // the backlogs of all of them, as last seen
        std::size_t peak = 0;        // the most held at once since ResetPeak
        std::size_t closed = 0;      // pages closed for their backlog
        std::size_t pageCloses = 0;  // of them, past their own bound
    };

    // The budget of every page of the process.
    static WsSendBudget& Instance();

    WsSendBudget() = default;
    WsSendBudget(const WsSendBudget&) = delete;
    WsSendBudget& operator=(const WsSendBudget&) = delete;

    // The bounds ("webserver.websocket.page-backlog-kib", "webserver.websocket.total-backlog-mib");
    // 0 for either: no bound of that kind.
    void SetBounds(std::size_t pageBytes, std::size_t totalBytes);
    std::size_t PageBytes() const { return pageBytes_.load(); }
    std::size_t TotalBytes() const { return totalBytes_.load(); }
    // Where the closes are logged (once, then counted; null: not logged), and how a page is
    // named there (its client's address).
    using Namer = std::function<std::string(const WsConnectionPtr&)>;
    void SetLogger(const LoggerPtr& logger, Namer namer = {});

    // Queues one message for the page unless its backlog is past its bound (then it closes the
    // page); a backlog of all pages past the total closes the page that holds the most. A
    // message always fits a page whose backlog is within its bound, however large it is.
    Outcome Send(const WsConnectionPtr& page, const std::string& payload, websocketpp::frame::opcode::value op);
    // The same for a connection's handle on the server.
    Outcome Send(WsServer& server, const websocketpp::connection_hdl& hdl, const std::string& payload,
                 websocketpp::frame::opcode::value op);

    // What waits for the page now: its unwritten bytes and a cost per message object it holds.
    static std::size_t Backlog(WsConnection& page);

    Figures Read();
    void ResetPeak();

private:
    // The backlog of each page at its last send.
    using Pages = std::map<std::weak_ptr<WsMessageCount>, std::size_t, std::owner_less<std::weak_ptr<WsMessageCount>>>;

    // Closes the page on the websocket thread with 1008; once.
    void Close(const WsConnectionPtr& page, WsMessageCount& count, std::size_t backlog, bool ownBound);
    // Frees room while the backlogs together pass the total: reads them anew and closes the page
    // that holds the most. Takes the mutex itself.
    void MakeRoom();
    // Forgets the pages whose connections have gone. Under the mutex.
    void SweepLocked();

    std::atomic<std::size_t> pageBytes_{kDefaultPageBytes};
    std::atomic<std::size_t> totalBytes_{kDefaultTotalBytes};
    std::mutex mutex_;
    Pages pages_;
    std::size_t held_ = 0;  // the sum of the pages' last seen backlogs
    std::size_t peak_ = 0;
    std::size_t closed_ = 0;
    std::size_t pageCloses_ = 0;
    LoggerPtr logger_;
    Namer namer_;
    Gw::RepeatedLog closes_;
};

}  // namespace Gateway::Web
