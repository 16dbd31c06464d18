// The websocket side of the web server: admission of a connection by its session and origin,
// the connections that are open, the messages and sending to all pages.
#include "web/WebServer.h"

#include "protocol/Clock.h"
#include "database/DatabaseErrors.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "web/WebServerServices.h"
#include "web/WebSocketAppender.h"
#include "web/WebSocketServer.h"
#include "web/WsAdmission.h"
#include "web/WsApi.h"
#include "web/WsJson.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace Web = Gateway::Web;


// Names the page for log lines. The handle may no longer resolve, or its socket may have no remote
// end, and both throw; the "?" then lets a caller log at any point of a connection's life.
std::string WebServer::WebSocketClient(const std::weak_ptr<void>& hdl) {
    try {
        Web::WsServer::connection_ptr connection = services_->ws->get_con_from_hdl(hdl);
        const auto remote = connection->get_raw_socket().remote_endpoint();
        // Behind the proxy the connection comes from the proxy's port for that client.
        if (const Gateway::WebProxy* proxy = GetProxy()) {
            // The proxy is asked by the remote port. When it knows no client for that port, the
            // address of the connection itself is returned below.
            if (const auto client = proxy->ClientOf(remote.port())) return client->address;
        }
        return remote.address().to_string();
    } catch (const std::exception&) {
        return "?";
    }
}

// Decides on the handshake: false, with the status set on the connection, refuses it. The origin
// is tested first, then the session, then the page limit. The session is counted before the limit
// is known, so a refusal by the limit has to take that count back. The two mutexes are held one
// after the other and never together, as in ForgetConnection.
bool WebServer::on_validate(const std::weak_ptr<void>& hdl) {
    Web::WsServer::connection_ptr connection = services_->ws->get_con_from_hdl(hdl);
    const auto refuse = [&](const std::string& why) {
        LOG4CXX_INFO(GetLogger(), "Websocket of " << WebSocketClient(hdl) << " refused: " << why);
        connection->set_status(websocketpp::http::status_code::forbidden);
        return false;
    };
    const std::string origin = connection->get_request_header("Origin");
    // A request without an Origin header passes this test: browsers send one with a websocket
    // handshake, other clients need not.
    if (!origin.empty() && !Web::OriginNamesHost(origin, connection->get_request_header("Host"), switches_.tls))
        return refuse("its origin " + origin + " is not this host");

    Gateway::WsPeer peer;
    {
        std::lock_guard<std::mutex> lock(requestLock_);
        const boost::posix_time::ptime now = protocol::UtcNow();
        Web::SessionInfo* session = nullptr;
        // The cookie header can name several session ids. An unknown, unauthenticated or expired
        // one does not end the search; the first usable one wins.
        for (const std::string& id : Web::SessionCookies(connection->get_request_header("Cookie"))) {
            Web::SessionInfo* candidate = sessions_.FindById(id);
            if (candidate == nullptr || !candidate->IsAuthenticated()) continue;
            // A session with an open websocket does not expire, however long ago its last access
            // was. Without one it expires when idle for more than kSessionIdleSeconds, or when its
            // last access was never set; that case is tested first because a difference with a
            // special time value is no usable duration.
            const bool expired = candidate->openWebSockets == 0 &&
                                 (candidate->lastAccess.is_special() ||
                                  now - candidate->lastAccess > boost::posix_time::seconds(kSessionIdleSeconds));
            if (!expired) {
                session = candidate;
                break;
            }
        }
        if (session == nullptr) return refuse("no authenticated session");
        // From here on the idle test above holds the session alive. Each increment is matched by
        // one decrement, in the limit branch below or in ForgetConnection.
        ++session->openWebSockets;
        session->lastAccess = now;
        // The id is kept, not the pointer: the pointer is used under requestLock_ only, and the
        // session may be gone by the time it is looked up again.
        peer.sessionId = session->id;
    }
    // Without a configured user the name stays empty and the page may not change anything;
    // HandleMessage tests this through MayChange().
    peer.user = switches_.user ? switches_.user->name : std::string();
    peer.mayChange = switches_.user.has_value();
    {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        // The limit applies only when no user is configured, and 0 means no limit. The size
        // includes pages admitted but not yet open, and test and insertion share one lock, so
        // handshakes running at once cannot pass it together. With a limit of 20, a page that
        // finds 19 entries becomes the twentieth, and the next is refused.
        const std::size_t limit = services_->maxAnonymousPages;
        if (switches_.user || limit == 0 || services_->connections.size() < limit) {
            services_->connections[hdl] = peer;
            return true;
        }
    }
    // Every page anyone may open takes memory: beyond the limit a new one is turned away, and
    // the session it named is not kept alive by it.
    {
        std::lock_guard<std::mutex> lock(requestLock_);
        if (Web::SessionInfo* session = sessions_.FindById(peer.sessionId))
            if (session->openWebSockets > 0) --session->openWebSockets;
    }
    const std::string client = WebSocketClient(hdl);
    services_->anonymousRefusals.Log(GetLogger(), log4cxx::Level::getInfo(), [&] {
        return "Websocket of " + client + " refused: " + std::to_string(services_->maxAnonymousPages) +
               " pages without login are open (webserver.websocket.max-anonymous)";
    });
    // This is 503 and not the 403 of refuse(): the answer depends on how many pages are there now,
    // so a later attempt may succeed.
    connection->set_status(websocketpp::http::status_code::service_unavailable);
    return false;
}

void WebServer::on_open(const std::weak_ptr<void>& hdl) {
    services_->openedPages.Log(GetLogger(), log4cxx::Level::getInfo(), "new websocket connection");
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        // Must be evaluated before this page's own flag is set below, or no page would ever count
        // as the first. Pages that are admitted but not open do not count. Only the first open
        // page saves the root level, since a later one could find a level that SetLogCaptureLevel
        // has already changed.
        const bool first = std::none_of(services_->connections.begin(), services_->connections.end(),
                                        [](const auto& entry) { return entry.second.open; });
        if (first) services_->savedRootLevel = root->getLevel();
        // on_validate added the entry with the flag unset; from here on the page receives what is
        // sent to open pages.
        services_->connections[hdl].open = true;
    }
    if (appender_) appender_->setThreshold(log4cxx::Level::getInfo());
    // One chain of timers serves all pages, as PingOpenPages sets the next timer itself. The flag
    // keeps a later page from starting a second chain, which would double the pings. An interval
    // of 0 or less means no pings.
    if (!services_->pinging && services_->pingIntervalMs > 0) {
        services_->pinging = true;
        services_->ws->set_timer(services_->pingIntervalMs, [this](const websocketpp::lib::error_code& ec) {
            if (!ec) PingOpenPages();
        });
    }
    // Every counter at once; a page that cannot take it still stays.
    const MetricsRegistry::Snapshot counters = MetricsRegistry::TakeSnapshot();
    if (!counters.empty()) {
        try {
            SendMetricsBatchToClient(hdl, counters);
        } catch (const std::exception&) {
        }
    }
}

// A connection that opened ends, or one that was admitted fails before it opened: it leaves the
// set and no longer keeps its session alive.
void WebServer::ForgetConnection(const std::weak_ptr<void>& hdl) {
    std::optional<Gateway::WsPeer> peer;
    {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        const auto it = services_->connections.find(hdl);
        // A handle without an entry, such as one on_validate refused, has nothing to give back.
        // Since the entry is erased below, a second call for the same handle ends here too and the
        // session's count drops only once.
        if (it == services_->connections.end()) return;
        // Copied before the entry goes, so that the session can be updated after this mutex is
        // released.
        peer = it->second;
        services_->connections.erase(it);
    }
    std::lock_guard<std::mutex> lock(requestLock_);
    if (Web::SessionInfo* session = sessions_.FindById(peer->sessionId)) {
        if (session->openWebSockets > 0) --session->openWebSockets;
        // The idle time of the session starts when its page goes, not when the page was opened: a
        // page open for hours still leaves a full idle period for the next one.
        session->lastAccess = protocol::UtcNow();
    }
}

void WebServer::on_close(const std::weak_ptr<void>& hdl) {
    services_->closedPages.Log(GetLogger(), log4cxx::Level::getInfo(), "websocket connection closed");
    ForgetConnection(hdl);
    services_->memoryLetGo = true;
    Web::EndCapture(*this);
    if (appender_) appender_->setThreshold(log4cxx::Level::getWarn());
    if (services_->savedRootLevel) log4cxx::Logger::getRootLogger()->setLevel(services_->savedRootLevel);
}

void WebServer::on_fail(const std::weak_ptr<void>& hdl) {
    ForgetConnection(hdl);
    services_->memoryLetGo = true;
}

// Pings each open page and sets the timer for the next round. The handles are copied first so that
// the mutex is not held while pinging. The chain goes on when no page is open, which is why the
// pinging flag can stay set.
void WebServer::PingOpenPages() {
    std::vector<std::weak_ptr<void>> open;
    {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        for (const auto& [hdl, peer] : services_->connections)
            if (peer.open) open.push_back(hdl);
    }
    for (const auto& hdl : open) {
        // With an error code passed in, the library reports a failure there instead of throwing;
        // an exception here would skip the timer below and end the pings for every page.
        websocketpp::lib::error_code ignored;  // a page that is closing
        services_->ws->ping(hdl, std::string(), ignored);
    }
    services_->ws->set_timer(services_->pingIntervalMs, [this](const websocketpp::lib::error_code& ec) {
        if (!ec) PingOpenPages();
    });
}

void WebServer::on_pong_timeout(const std::weak_ptr<void>& hdl) {
    LOG4CXX_INFO(GetLogger(), "Websocket of " << WebSocketClient(hdl) << " closed: no answer to its ping");
    websocketpp::lib::error_code ignored;
    // This only begins the closing; the entry stays in the set until on_close or on_fail removes
    // it.
    services_->ws->close(hdl, websocketpp::close::status::policy_violation, "no answer to ping", ignored);
}

void WebServer::on_message(const std::weak_ptr<void>& hdl, const std::string& payload, bool binary) {
    // A connection that closed meanwhile resolves to none: its message is still handled, and
    // its answers are dropped.
    websocketpp::lib::error_code ec;
    const Web::WsConnectionPtr connection = services_->ws->get_con_from_hdl(hdl, ec);
    Gateway::WsPeer peer;
    {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        const auto it = services_->connections.find(hdl);
        // A copy, because the message is handled without the lock: RelayChat and
        // SetLogCaptureLevel, for example, take this mutex themselves. When the entry has gone,
        // the peer stays as it was constructed.
        if (it != services_->connections.end()) peer = it->second;
    }
    HandleMessage(hdl, connection, peer, payload, binary);
}

namespace {

// Sends a refusal to the page, unless it has gone.
void SendRefusal(const Web::WsConnectionPtr& connection, const std::string& type, const std::string& topic,
                 Web::WsRefusal code, const std::string& text) {
    if (!connection) return;
    Web::WsSendBudget::Instance().Send(connection, Web::RefusalLine(type, topic, code, text),
                                       websocketpp::frame::opcode::text);
}

}  // namespace

namespace {

// The refusals that tell the page's own mistake, which the log tells as such; the others (no
// access, switched off, not active, failed) are the unit's state.
bool IsPagesMistake(Web::WsRefusal code) {
    using Web::WsRefusal;
    // A refusal thrown with a code not listed here is logged at DEBUG instead of WARN, but the
    // page is answered either way.
    return code == WsRefusal::NotJson || code == WsRefusal::NoType || code == WsRefusal::UnknownRequest ||
           code == WsRefusal::BadField || code == WsRefusal::UnknownObject;
}

}  // namespace

// Takes one message from text to handler: parse, read topic and type, find the family, test the
// right to change, run it. Each step that fails answers with a refusal and returns, and exceptions
// of the handler are turned into refusals, so a bad message does not end the connection.
void WebServer::HandleMessage(const std::weak_ptr<void>& hdl, const Web::WsConnectionPtr& connection,
                              const Gateway::WsPeer& peer, const std::string& payload, bool binary) {
    using Web::WsRefusal;
    // What the page named, for its answer, once it is known.
    std::string type = "error";
    std::string topic;
    bool typed = false;
    // Type and topic are captured by reference, so a refusal names as much as has been read by
    // then: "error" and an empty topic at first, the page's own words later.
    const auto refuse = [&](WsRefusal code, const std::string& text) {
        SendRefusal(connection, type, topic, code, text);
    };
    // The page's mistake: one WARN that names the page and its request, the same again counted.
    const auto mistake = [&](WsRefusal code, const std::string& text) {
        std::string line = "Refused ";
        // The flag decides, not the text of the type, because a page could itself send the type
        // "error". The page's strings are cut to 64 characters to keep the log line short.
        if (!typed) {
            line += "a message" + (topic.empty() ? std::string() : " of topic \"" + topic.substr(0, 64) + "\"");
        } else {
            line += "\"" + type.substr(0, 64) + "\" \"" + topic.substr(0, 64) + "\"";
        }
        line += " from the page of " + WebSocketClient(hdl) + ": " + text;
        services_->refusedRequests.Log(GetLogger(), log4cxx::Level::getWarn(), line);
        refuse(code, text);
    };
    if (payload.empty()) {
        mistake(WsRefusal::NotJson, "empty message");
        return;
    }
    boost::property_tree::ptree tree;
    try {
        tree = Web::ParseJsonTree(payload);
    } catch (const libcpp::JsonBoundsError& e) {
        // Too large or too deep to be read: the page learns why, and its connection stays.
        LOG4CXX_INFO(GetLogger(), "Message of " << payload.size() << " bytes refused: " << e.what());
        refuse(WsRefusal::TooLarge, e.what());
        return;
    } catch (const std::exception& e) {
        mistake(WsRefusal::NotJson, std::string("not a JSON object: ") + e.what());
        return;
    }
    // Read before the type is checked, so that a message without a type can still be reported with
    // its topic.
    topic = tree.get<std::string>("topic", "");
    // Optional, to tell a missing type from an empty one: a missing one is refused here as NoType,
    // while "" goes on to the lookup.
    const boost::optional<std::string> named = tree.get_optional<std::string>("type");
    if (!named) {
        mistake(WsRefusal::NoType, "the message names no \"type\"");
        return;
    }
    type = *named;
    typed = true;
    try {
        Web::WsMessage message{*this, boost::make_shared<Web::WsRequest>(tree, connection, peer), hdl, payload,
                               binary};
        const Web::WsFamily* family = services_->api.Find(message.Type(), message.Topic());
        if (family == nullptr) {
            mistake(WsRefusal::UnknownRequest,
                    "no request \"" + type.substr(0, 64) + "\" with topic \"" + topic.substr(0, 64) + "\"");
            return;
        }
        // Tested after the lookup, so an unknown request is answered as unknown even to a page
        // without access. A family with its own refuse function answers in its own form; the
        // others get the general NoAccess refusal.
        if (Web::ChangesSomething(message.Type(), message.Topic()) && !message.request->MayChange()) {
            if (family->refuse) {
                family->refuse(message);
            } else {
                LOG4CXX_INFO(GetLogger(), "\"" << message.Type() << "\" \"" << message.Topic()
                                               << "\" refused: no access for this session");
                refuse(WsRefusal::NoAccess, "no access");
            }
            return;
        }
        // What the handler throws picks the refusal in the clauses below. They are tried in order,
        // so the general std::exception must stay last or it would take the cases of the specific
        // ones.
        family->handle(message);
    } catch (const Web::WsRefused& e) {
        if (IsPagesMistake(e.Code())) {
            mistake(e.Code(), e.what());
        } else {
            LOG4CXX_DEBUG(GetLogger(), "\"" << type << "\" \"" << topic << "\" refused: " << e.what());
            refuse(e.Code(), e.what());
        }
    } catch (const libcpp::JsonBoundsError& e) {
        LOG4CXX_INFO(GetLogger(), "Message of " << payload.size() << " bytes refused: " << e.what());
        refuse(WsRefusal::TooLarge, e.what());
    } catch (const boost::property_tree::ptree_bad_path& e) {
        mistake(WsRefusal::BadField, std::string("a field is missing: ") + e.what());
    } catch (const boost::property_tree::ptree_bad_data& e) {
        // The exception carries the text that could not be converted: a field holding "abc" that
        // is read as a number is reported with "abc".
        mistake(WsRefusal::BadField, "a field does not hold a value of its kind: \"" + e.data<std::string>() + "\"");
    } catch (const Gateway::Database::ObjectNotFound& e) {
        mistake(WsRefusal::UnknownObject, e.what());
    } catch (const Gateway::IdNotFound& e) {
        mistake(WsRefusal::UnknownObject, e.what());
    } catch (const std::exception& e) {
        LOG4CXX_INFO(GetLogger(), "on message threw: " << e.what());
        refuse(WsRefusal::Failed, e.what());
    }
}

// Counts only pages whose handshake is complete; the limit in on_validate uses the size of the
// whole set and so can see more.
std::size_t WebServer::OpenConnectionCount() const {
    std::lock_guard<std::mutex> lock(services_->connectionsMutex);
    return static_cast<std::size_t>(std::count_if(services_->connections.begin(), services_->connections.end(),
                                                  [](const auto& entry) { return entry.second.open; }));
}

namespace {

// Sends to every open page but one; the caller holds the connections' mutex.
std::size_t SendToOpenPagesLocked(Web::WsServer& ws, const Web::WsConnections& connections, const std::string& payload,
                                  bool binary, const std::weak_ptr<void>& except) {
    const auto kind = binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
    const std::owner_less<std::weak_ptr<void>> before;
    std::size_t reached = 0;
    for (const auto& [hdl, peer] : connections) {
        // Weak pointers have no equality, so two handles are the same when neither orders before
        // the other by owner. An empty `except` matches no handle that has an owner, and then no
        // open page is left out.
        if (!peer.open || (!before(hdl, except) && !before(except, hdl))) continue;
        // Counts the pages for which the send budget reported Sent; it does not tell that the page
        // has read the frame.
        if (Web::WsSendBudget::Instance().Send(ws, hdl, payload, kind) == Web::WsSendBudget::Outcome::Sent) ++reached;
    }
    return reached;
}

}  // namespace

// Takes the mutex for the whole round of sends, so no entry can leave the map during the loop. A
// caller that already holds it must use SendToOpenPagesLocked.
std::size_t WebServer::SendToOpenPages(const std::string& payload, bool binary, const std::weak_ptr<void>& except) {
    std::lock_guard<std::mutex> lock(services_->connectionsMutex);
    return SendToOpenPagesLocked(*services_->ws, services_->connections, payload, binary, except);
}

void WebServer::BroadcastJson(const boost::property_tree::ptree& tree) { SendToOpenPages(Web::JsonLine(tree), false); }

void WebServer::BroadcastJson(const boost::property_tree::ptree& tree, const std::weak_ptr<void>& except) {
    SendToOpenPages(Web::JsonLine(tree), false, except);
}

namespace {

// Whole seconds of UTC as "YYYYMMDDThhmmss".
std::string IsoSeconds(const boost::posix_time::ptime& utc) {
    // The time is rebuilt from its whole seconds because to_iso_string appends a fraction when
    // there is one: 12:30:05.250 becomes 45005 seconds and is written as T123005.
    return boost::posix_time::to_iso_string(
        boost::posix_time::ptime(utc.date(), boost::posix_time::seconds(utc.time_of_day().total_seconds())));
}

std::string MetricsBatch(const MetricsRegistry::Snapshot& counters, std::chrono::system_clock::time_point start) {
    boost::property_tree::ptree tree;
    tree.put("type", "metrics_batch");
    tree.put("timestamp", IsoSeconds(protocol::UtcNow()));
    tree.put("server_start_timestamp",
             IsoSeconds(boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(start))));
    // Without counters the loop below adds nothing, and the field would be absent from the line.
    if (counters.empty()) tree.put("metrics", "");
    // The tree's path splits at dots, so a counter named "a.b" becomes "b" inside "a" inside
    // "metrics".
    for (const auto& [name, count] : counters) tree.put("metrics." + name, count);
    return Web::JsonLine(tree);
}

}  // namespace

void WebServer::BroadcastMetricsBatch(const MetricsRegistry::Snapshot& counters) {
    const std::string text = MetricsBatch(counters, configureTime_);
    LOG4CXX_TRACE(GetLogger(), "Broadcasting metrics batch: " << counters.size() << " metrics");
    SendToOpenPages(text, false);
}

// Sends one page the same kind of line that BroadcastMetricsBatch sends to all. Any outcome but
// Sent gives false; on_open ignores it.
bool WebServer::SendMetricsBatchToClient(const std::weak_ptr<void>& hdl, const MetricsRegistry::Snapshot& counters) {
    const std::string text = MetricsBatch(counters, configureTime_);
    LOG4CXX_TRACE(GetLogger(), "Sending metrics batch to single client: " << counters.size() << " metrics");
    return Web::WsSendBudget::Instance().Send(*services_->ws, hdl, text, websocketpp::frame::opcode::text) ==
           Web::WsSendBudget::Outcome::Sent;
}

void WebServer::SetLogCaptureLevel(const log4cxx::LevelPtr& level) {
    if (appender_) appender_->setThreshold(level);
    log4cxx::LevelPtr saved;
    {
        // Before any page has saved a level, the one noted at configuration stands in for it.
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        saved = services_->savedRootLevel ? services_->savedRootLevel : rootLevelAtConfigure_;
    }
    // The root level is set only when the saved one is at least as high as the one asked for.
    // Saved WARN and asked DEBUG sets the root to DEBUG, or the events would not reach the
    // appender; saved DEBUG and asked WARN leaves the root alone, and the appender's threshold
    // does the filtering.
    if (saved && level && saved->isGreaterOrEqual(level)) log4cxx::Logger::getRootLogger()->setLevel(level);
}

// Relays a chat message to the other open pages if both the sender's allowance and the shared one
// permit it. The decision, the charge and the sending happen under one lock; pausing and logging
// follow after it is released.
WebServer::ChatRelay WebServer::RelayChat(const std::weak_ptr<void>& from, const std::string& payload, bool binary) {
    const auto refused = [&](ChatRelay why, const std::string& text) {
        services_->refusedChats.Log(GetLogger(), log4cxx::Level::getWarn(),
                                    "Chat message of " + std::to_string(payload.size()) + " bytes from the page of " +
                                        WebSocketClient(from) + " not relayed: " + text);
        return why;
    };
    if (payload.size() > kMaxChatBytes)
        return refused(ChatRelay::TooLarge, "a chat message holds at most " + std::to_string(kMaxChatBytes) + " bytes");
    const auto now = Web::ChatAllowance::Clock::now();
    // The fixed part makes many tiny messages cost something too, not only their bytes.
    const double cost = static_cast<double>(payload.size() + kChatMessageCost);
    ChatRelay verdict = ChatRelay::Relayed;
    double pauseSeconds = 0;
    {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        const double pageRate = services_->chatPageBytes;
        const double totalRate = services_->chatTotalBytes;
        const std::owner_less<std::weak_ptr<void>> before;
        std::size_t others = 0;
        Gateway::WsPeer* sender = nullptr;
        // One pass finds the sender's entry and counts the other open pages. The sender stays null
        // when its page has gone meanwhile; its message is then held to the shared allowance only.
        for (auto& [hdl, peer] : services_->connections) {
            if (!before(hdl, from) && !before(from, hdl))
                sender = &peer;
            else if (peer.open)
                ++others;
        }
        // A page may always send one message of the largest size at once.
        const double pageBurst = std::max(pageRate, static_cast<double>(kMaxChatBytes + kChatMessageCost));
        // Never below the page's burst, so that the total does not rule out a size the page itself
        // is granted.
        const double totalBurst = std::max(totalRate, pageBurst);
        Web::ChatAllowance& all = services_->chatTotal;
        // Both allowances are asked before either is charged, so a message refused by the shared
        // one costs the page nothing. With no other page open the shared one is not asked.
        if (sender != nullptr && !sender->chat.Allows(pageRate, pageBurst, now)) {
            verdict = ChatRelay::PageSpent;
        } else if (others > 0 && !all.Allows(totalRate, totalBurst, now)) {
            verdict = ChatRelay::AllSpent;
        } else {
            if (sender != nullptr) sender->chat.Take(cost);
            // The total pays for each receiver, the sender only once: a cost of 1000 with three
            // other pages open takes 1000 from the page and 3000 from the total.
            if (others > 0) all.Take(cost * static_cast<double>(others));
            // The variant without locking, as the mutex is already held here and cannot be locked
            // twice.
            SendToOpenPagesLocked(*services_->ws, services_->connections, payload, binary, from);
        }
        // The sender is read again once it may relay again: what it sends meanwhile waits in
        // its own socket.
        if (sender != nullptr && !sender->chatPaused) {
            // Reckoned after the charge, and after a refusal as well, as the longer of the two
            // waits. While chatPaused is set no second pause is started, so one timer at most is
            // waiting for a page.
            pauseSeconds = std::max(sender->chat.SecondsUntilAllowed(pageRate),
                                    others > 0 ? all.SecondsUntilAllowed(totalRate) : 0.0);
            sender->chatPaused = pauseSeconds > 0;
        }
    }
    // Outside the lock, because PauseReading takes the same mutex.
    if (pauseSeconds > 0) PauseReading(from, pauseSeconds);
    if (verdict == ChatRelay::PageSpent)
        return refused(verdict, "a page may have " + std::to_string(static_cast<long>(services_->chatPageBytes / 1024)) +
                                    " KiB of chat relayed a second (webserver.websocket.chat-kib-per-sec)");
    if (verdict == ChatRelay::AllSpent)
        return refused(verdict, "all pages together may have " +
                                    std::to_string(static_cast<long>(services_->chatTotalBytes / 1024)) +
                                    " KiB of chat relayed a second (webserver.websocket.chat-total-kib-per-sec)");
    return verdict;
}

void WebServer::PauseReading(const std::weak_ptr<void>& hdl, double seconds) {
    websocketpp::lib::error_code ec;
    const Web::WsConnectionPtr connection = services_->ws->get_con_from_hdl(hdl, ec);
    // At once, not posted as pause_reading() does: the message handler runs within the
    // connection's read handler, which then issues no next read (a posted pause would take
    // effect only after that read, and what it brought would be refused). The resume then
    // issues the one read; none is pending meanwhile.
    if (!ec && connection) connection->handle_pause_reading();
    if (ec || !connection) {
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        const auto it = services_->connections.find(hdl);
        // No pause began, so the flag RelayChat set is taken back; left set, it would keep this
        // page from ever being paused again.
        if (it != services_->connections.end()) it->second.chatPaused = false;
        return;
    }
    // The timer holds the connection: with no read pending, nothing else may.
    const long ms = static_cast<long>(std::ceil(std::min(seconds, 60.0) * 1000.0)) + 1;
    services_->ws->set_timer(ms, [this, hdl, connection](const websocketpp::lib::error_code& cancelled) {
        if (cancelled) return;  // the server stops
        {
            std::lock_guard<std::mutex> lock(services_->connectionsMutex);
            const auto it = services_->connections.find(hdl);
            // The page was forgotten, or its pause was already ended: nothing to resume.
            if (it == services_->connections.end() || !it->second.chatPaused) return;
            // Cleared before reading resumes, so that the first message read afterwards can start
            // a new pause.
            it->second.chatPaused = false;
        }
        if (connection->get_state() != websocketpp::session::state::closed) connection->resume_reading();
    });
}
