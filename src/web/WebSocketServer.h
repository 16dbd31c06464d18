#pragma once
// The websocket server of the web interface (included by the web server's own sources only):
// websocketpp over asio without TLS (the proxy terminates TLS), with permessage-deflate.
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/extensions/permessage_deflate/enabled.hpp>
#include <websocketpp/server.hpp>

#include <map>
#include <memory>

namespace websocketpp::config {

// The asio server configuration with the permessage-deflate extension on.
struct deflate_server_config : public asio {
    typedef deflate_server_config type;
    typedef asio base;

    typedef base::concurrency_type concurrency_type;
    typedef base::request_type request_type;
    typedef base::response_type response_type;
    typedef base::message_type message_type;
    typedef base::con_msg_manager_type con_msg_manager_type;
    typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;
    typedef base::alog_type alog_type;
    typedef base::elog_type elog_type;
    typedef base::rng_type rng_type;

    struct transport_config : public base::transport_config {
        typedef type::concurrency_type concurrency_type;
        typedef type::alog_type alog_type;
        typedef type::elog_type elog_type;
        typedef type::request_type request_type;
        typedef type::response_type response_type;
        typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

    struct permessage_deflate_config {};
    typedef websocketpp::extensions::permessage_deflate::enabled<permessage_deflate_config> permessage_deflate_type;
};

}  // namespace websocketpp::config

namespace Gateway::Web {

using WsServer = websocketpp::server<websocketpp::config::deflate_server_config>;

}  // namespace Gateway::Web
