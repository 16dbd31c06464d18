/*
 * Carries answers and capture lines back to websocket pages and gives the database code its way to
 * reach a request. A request holds its connection weakly, so a slow answer does not keep a
 * departed page's connection alive. Everything sent goes through the shared WsSendBudget, and
 * exceptions on the sending paths stop here.
 */
#include "web/WsRequest.h"

#include "storage/EventBufferBase.h"
#include "web/WebSocketServer.h"
#include "web/WsApi.h"
#include "web/WsJson.h"

#include <exception>
#include <mutex>

namespace Gateway {

// A request without "type" throws out of the constructor; a missing "topic" becomes an empty
// string.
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
    // A connection that is closing or gone drops the answer; one too far behind is closed.
    if (Web::WsConnectionPtr connection = connection_.lock())
        Web::WsSendBudget::Instance().Send(connection, text, websocketpp::frame::opcode::text);
}

namespace Web {

// The packet capture's pushes to the page that started it (web/WsApi.h).
void PushCaptureFrame(WsServer& ws, const websocketpp::connection_hdl& hdl, const CaptureAdapter::Frame& frame,
                      uint64_t& dropped) {
    try {
        websocketpp::lib::error_code ec;
        const WsServer::connection_ptr page = ws.get_con_from_hdl(hdl, ec);
        if (ec || !page) return;
        // Checked before the line is built, so a page that lags loses frames instead of adding to
        // its backlog.
        if (WsSendBudget::Backlog(*page) > kCaptureBacklogBytes) {
            ++dropped;
            return;
        }
        // The line reports the frames lost since the last one sent: after three drops it carries
        // 3. The count restarts only on success, so a failed send loses none of it.
        if (WsSendBudget::Instance().Send(page, PcapFrameLine(frame, dropped), websocketpp::frame::opcode::text) ==
            WsSendBudget::Outcome::Sent)
            dropped = 0;
    } catch (const std::exception&) {
    }
}

void PushCaptureError(WsServer& ws, const websocketpp::connection_hdl& hdl, const std::string& error) {
    try {
        WsSendBudget::Instance().Send(ws, hdl, PcapErrorLine(error), websocketpp::frame::opcode::text);
    } catch (const std::exception&) {
    }
}

void InstallWebRequestHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        Database::WebRequestHooks hooks;
        // The pointer leads into the request itself, so it must not be used after the request is
        // gone; a null request gives null.
        hooks.requestTree = [](const WebRequestPtr& request) { return request ? &request->GetParams() : nullptr; };
        hooks.reply = [](const WebRequestPtr& request, const boost::property_tree::ptree& answer) {
            if (request) request->Reply(answer);
        };
        Database::SetWebRequestHooks(std::move(hooks));
    });
}

}  // namespace Web
}  // namespace Gateway
