#pragma once
// What the web server runs on, behind its pimpl (included by the web server's own sources only):
// the websocket server with its thread and open connections, the HTTP daemon with what its
// requests share, the proxy and the metrics subscription.
#include "web/HttpDaemon.h"
#include "web/HttpSide.h"
#include "web/WebProxy.h"
#include "web/WebServer.h"
#include "web/WebSocketServer.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

struct WebServer::Services {
    Gateway::Web::WsServer ws;
    std::thread wsThread;
    bool wsListening = false;
    // Open websocket connections, guarded by their mutex.
    Gateway::Web::WsConnectionSet connections;
    mutable std::mutex connectionsMutex;

    std::atomic<MHD_Daemon*> daemon{nullptr};
    Gateway::Web::DigestRandom digestRandom{};
    Gateway::Web::HttpSide http;

    std::unique_ptr<Gateway::WebProxy> proxy;
    // The proxy as the HTTP requests' threads see it: set once it runs, cleared before it goes.
    std::atomic<Gateway::WebProxy*> proxyView{nullptr};
    boost::signals2::scoped_connection metrics;
};
