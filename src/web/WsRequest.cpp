#include "web/WsRequest.h"

#include "storage/EventBufferBase.h"
#include "web/WebSocketServer.h"
#include "web/WsJson.h"

#include <exception>
#include <mutex>

namespace Gateway {

WebApiRequest<Web::WsServer>::WebApiRequest(const boost::property_tree::ptree& request,
                                            Web::WsConnectionPtr connection, WsPeer peer)
    : request_(request),
      connection_(connection),
      type_(request.get<std::string>("type")),
      topic_(request.get<std::string>("topic", "")),
      peer_(std::move(peer)) {}

void WebApiRequest<Web::WsServer>::Reply(const boost::property_tree::ptree& answer) {
    try {
        Send(Web::JsonLine(answer));
    } catch (const std::exception&) {
        // The page cannot be told.
    }
}

void WebApiRequest<Web::WsServer>::Send(const std::string& text) {
    try {
        if (Web::WsConnectionPtr connection = connection_.lock())
            connection->send(text, websocketpp::frame::opcode::text);
    } catch (const std::exception&) {
        // The connection is closing or gone: the answer is dropped.
    }
}

namespace Web {

void InstallWebRequestHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        Database::WebRequestHooks hooks;
        hooks.requestTree = [](const WebRequestPtr& request) { return request ? &request->GetParams() : nullptr; };
        hooks.reply = [](const WebRequestPtr& request, const boost::property_tree::ptree& answer) {
            if (request) request->Reply(answer);
        };
        Database::SetWebRequestHooks(std::move(hooks));
    });
}

}  // namespace Web
}  // namespace Gateway
