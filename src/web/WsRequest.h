#pragma once
// The websocket form of a web API request (included by the web server's sources only): the
// parsed message, the connection it came on, and the session that opened the connection.
// Answers may come from any thread, also long after the message was handled; they go to the
// connection the message came on, and are dropped once it has closed.
#include "protocol/WebApiRequest.h"
#include "web/WsChatAllowance.h"
#include "web/WsConnection.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <memory>
#include <string>

namespace Gateway {

// Who opened a websocket connection: its session's user and whether it may change anything.
struct WsPeer {
    std::string sessionId;
    std::string user;
    bool mayChange = false;
    bool open = false;  // the opening handshake completed
    // What of its chat may be relayed, and whether its reading waits for it (kept in the set
    // of connections, under its mutex).
    Web::ChatAllowance chat;
    bool chatPaused = false;
};

template <class Server>
class WebApiRequest;

template <>
class WebApiRequest<Web::WsServer> : public WebApiRequestBase {
public:
    // Copies the tree and reads "type" (required: the tree's error when missing) and "topic"
    // (empty when missing).
    WebApiRequest(const boost::property_tree::ptree& request, Web::WsConnectionPtr connection, WsPeer peer);

    const boost::property_tree::ptree& GetParams() const override { return request_; }
    void Reply(const boost::property_tree::ptree& answer) override;
    void Send(const std::string& text) override;
    std::string GetUser() const override { return peer_.user; }
    bool MayChange() const override { return peer_.mayChange; }
    bool OutputsForbidden() const override { return outputsForbidden_; }
    void SetOutputsForbidden(bool forbidden) { outputsForbidden_ = forbidden; }

    const WsPeer& Peer() const { return peer_; }
    const std::string& GetType() const { return type_; }
    const std::string& GetTopic() const { return topic_; }
    Web::WsConnectionPtr GetConnection() const { return connection_.lock(); }
    websocketpp::connection_hdl GetHandle() const { return connection_; }

private:
    boost::property_tree::ptree request_;
    // Weak: a request kept by a protocol does not keep a closed connection (and the websocket
    // endpoint behind it) alive; its late answers are dropped.
    std::weak_ptr<Web::WsConnection> connection_;
    std::string type_;
    std::string topic_;
    WsPeer peer_;
    bool outputsForbidden_ = false;
};

namespace Web {
using WsRequest = WebApiRequest<WsServer>;
using WsRequestPtr = boost::shared_ptr<WsRequest>;
// Lets the event buffers (which know only WebRequestPtr) read a request and answer it; once per
// process.
void InstallWebRequestHooks();
// The admitted connections by handle, with who opened them.
using WsConnections = std::map<websocketpp::connection_hdl, WsPeer, std::owner_less<websocketpp::connection_hdl>>;
}  // namespace Web

}  // namespace Gateway
