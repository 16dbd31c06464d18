#pragma once
// The websocket server's types as the web server's headers name them, without websocketpp's
// server, connection and asio (about three seconds of compile time for every unit that includes
// them). Include web/WebSocketServer.h in the .cpp that runs the server, sends on a connection
// or asks one for its state.
#include <websocketpp/common/connection_hdl.hpp>

#include <memory>

namespace websocketpp {
template <typename config>
class connection;
template <typename config>
class server;
namespace config {
struct asio;
template <class Base>
struct deflate_config;
// The server's: asio with permessage-deflate (defined in web/WebSocketServer.h).
using deflate_server_config = deflate_config<asio>;
}  // namespace config
}  // namespace websocketpp

namespace Gateway::Web {

using WsServer = websocketpp::server<websocketpp::config::deflate_server_config>;
using WsConnection = websocketpp::connection<websocketpp::config::deflate_server_config>;
// WsServer::connection_ptr.
using WsConnectionPtr = std::shared_ptr<WsConnection>;

}  // namespace Gateway::Web
