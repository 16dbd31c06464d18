#pragma once
// The websocket server of the web interface (included by the web server's own sources only):
// websocketpp over asio without TLS (the proxy terminates TLS), with permessage-deflate.
#include "web/WsConnection.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/extensions/permessage_deflate/enabled.hpp>
#include <websocketpp/server.hpp>

#include <map>
#include <memory>
#include <type_traits>

namespace websocketpp::config {

// An asio configuration (server or client) with the permessage-deflate extension on.
template <class Base>
struct deflate_config : public Base {
    typedef deflate_config type;
    typedef Base base;

    typedef typename base::concurrency_type concurrency_type;
    typedef typename base::request_type request_type;
    typedef typename base::response_type response_type;
    typedef typename base::message_type message_type;
    typedef typename base::con_msg_manager_type con_msg_manager_type;
    typedef typename base::endpoint_msg_manager_type endpoint_msg_manager_type;
    typedef typename base::alog_type alog_type;
    typedef typename base::elog_type elog_type;
    typedef typename base::rng_type rng_type;

    struct transport_config : public base::transport_config {
        typedef typename type::concurrency_type concurrency_type;
        typedef typename type::alog_type alog_type;
        typedef typename type::elog_type elog_type;
        typedef typename type::request_type request_type;
        typedef typename type::response_type response_type;
        typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

    struct permessage_deflate_config {};
    typedef websocketpp::extensions::permessage_deflate::enabled<permessage_deflate_config> permessage_deflate_type;
};

}  // namespace websocketpp::config

namespace websocketpp {

// The server's connection and endpoint code (handshakes, frames, sends, closes) is compiled once,
// in WebServer.cpp; the other sources and programs that include this header use that copy.
extern template class connection<config::deflate_server_config>;
extern template class endpoint<connection<config::deflate_server_config>, config::deflate_server_config>;

}  // namespace websocketpp

namespace Gateway::Web {

static_assert(std::is_same<WsServer::connection_ptr, WsConnectionPtr>::value,
              "web/WsConnection.h names the server's connection pointer");

}  // namespace Gateway::Web
