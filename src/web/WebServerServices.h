#pragma once
// What the web server runs on, behind its pimpl (included by the web server's own sources only):
// the websocket server with its thread and open connections, the HTTP daemon with what its
// requests share, the proxy and the metrics subscription.
#include "runtime/RepeatedLog.h"
#include "runtime/Timer.h"
#include "web/CaptureAdapter.h"
#include "web/HttpDaemon.h"
#include "web/HttpSide.h"
#include "web/WebProxy.h"
#include "web/WebServer.h"
#include "web/WsApi.h"
#include "web/WsConnection.h"
#include "web/WsObject.h"
#include "web/WsRequest.h"

#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Marks, as it goes, that memory was let go for the web server's Process to give back to the
// system: declared before what it is for (an archive's document), it goes after it.
class GiveBackWhenDone {
public:
    explicit GiveBackWhenDone(std::atomic<bool>& flag) : flag_(flag) {}
    ~GiveBackWhenDone() { flag_ = true; }
    GiveBackWhenDone(const GiveBackWhenDone&) = delete;
    GiveBackWhenDone& operator=(const GiveBackWhenDone&) = delete;

private:
    std::atomic<bool>& flag_;
};

struct WebServer::Services {
    Services();
    ~Services();

    // Behind a pointer: only the sources that run the server or send include it.
    std::unique_ptr<Gateway::Web::WsServer> ws;
    std::thread wsThread;
    bool wsListening = false;
    // Websocket connections admitted by the validate handler (open once their handshake
    // completed), with their sessions, guarded by their mutex.
    Gateway::Web::WsConnections connections;
    mutable std::mutex connectionsMutex;
    // The root logger's level when the first connection opened; given back on every close.
    log4cxx::LevelPtr savedRootLevel;
    // Without a web user anyone may open pages: at most this many websockets at once (0: no
    // limit, "webserver.websocket.max-anonymous"); refusals beyond are logged once, then counted.
    std::size_t maxAnonymousPages = 0;
    Gw::RepeatedLog anonymousRefusals;
    // Pages opened and closed: each an ordinary event, logged once, then counted.
    Gw::RepeatedLog openedPages;
    Gw::RepeatedLog closedPages;
    // Requests a page got wrong (no JSON, no type, no such request, a bad field, an unknown
    // object): each kind of mistake is logged once, then counted.
    Gw::RepeatedLines refusedRequests;
    // What chat the pages may have relayed, in bytes a second: each page's, and that of all
    // relays together (under the connections' mutex; 0: no bound). Chat not relayed is logged
    // once, then counted.
    double chatPageBytes = 0;
    double chatTotalBytes = 0;
    Gateway::Web::ChatAllowance chatTotal;
    Gw::RepeatedLines refusedChats;
    // A page closed, or an archive's document was let go, since Process last gave freed memory
    // back to the system.
    std::atomic<bool> memoryLetGo{false};
    // Every this long the open pages are pinged (0: never); the pinging starts with the first
    // page and runs on the websocket thread.
    long pingIntervalMs = 0;
    bool pinging = false;
    // The message families of the websocket API.
    Gateway::Web::WsDispatch api;
    // The web formula editor's API: the "formula" message in, the answer out; empty until the
    // editor is bound.
    std::function<nlohmann::json(const nlohmann::json&)> formulaApi;
    // The packet capture a page started ("pcap_start"): at most one, guarded by its mutex.
    std::unique_ptr<Gateway::CaptureAdapter> capture;
    std::mutex captureMutex;

    std::atomic<MHD_Daemon*> daemon{nullptr};
    Gateway::Web::DigestRandom digestRandom{};
    Gateway::Web::HttpSide http;

    // A listener that could not be bound (its port taken, its key missing) is tried again by
    // Process after a back-off that doubles up to kLongestMs; its failures are logged once, then
    // counted.
    struct BindRetry {
        static constexpr uint32_t kFirstMs = 1000;
        static constexpr uint32_t kLongestMs = 32000;
        bool pending = false;
        uint32_t delayMs = 0;
        libcpp::Timer next;
        Gw::RepeatedLog failures;
    };
    BindRetry proxyRetry;
    BindRetry wsRetry;

    std::unique_ptr<Gateway::WebProxy> proxy;
    // The proxy as the HTTP requests' threads see it: set once it runs, cleared before it goes.
    std::atomic<Gateway::WebProxy*> proxyView{nullptr};
    boost::signals2::scoped_connection metrics;

    // The web objects (last, so they and the connections they hold go before the websocket
    // server).
    std::unique_ptr<Gateway::Web::WebObjectsAccess> objects;
};
