// "pcap_start" and "pcap_stop": a live packet capture on one of the unit's interfaces, every
// captured frame pushed to the page that asked for it as a "pcap_frame" message. The web
// server's own ports are kept out of every capture, and frames the page cannot take fast enough
// are dropped and counted, never queued without bound.
#include "web/CaptureAdapter.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WsApi.h"
#include "web/WsJson.h"

#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>
#include <log4cxx/logger.h>

namespace Gateway::Web {

// The hex text goes in without escaping, so it must hold nothing that JSON would need escaped.
// "dropped" appears only when it is not zero: with 3 skipped frames the line ends in
// ,"dropped":3}.
std::string PcapFrameLine(const CaptureAdapter::Frame& frame, uint64_t dropped) {
    std::string line;
    line.reserve(96 + frame.hex.size());
    line += R"({"type":"data","topic":"pcap_frame","timestamp_us":)";
    line += fmt::format_int(frame.timestamp_us).str();
    line += R"(,"hex":")";
    line += frame.hex;
    line += '"';
    if (dropped != 0) {
        line += R"(,"dropped":)";
        line += fmt::format_int(dropped).str();
    }
    line += "}\n";
    return line;
}

std::string PcapErrorLine(const std::string& error) {
    std::string line = R"({"type":"data","topic":"pcap_frame","status":"error","message":)";
    // The error is free text, so unlike the hex digits of a frame it has to be escaped.
    AppendJsonString(line, error);
    line += "}\n";
    return line;
}

namespace {

using boost::property_tree::ptree;

void Answer(WsMessage& message, const char* status, const std::string& text = {}) {
    ptree reply = FetchReply(message);
    // The dot makes a path, so status and message end up in a nested object:
    // "data":{"status":"started"}.
    reply.put("data.status", status);
    if (!text.empty()) reply.put("data.message", text);
    message.request->Reply(reply);
}

void PcapStart(WsMessage& message) {
    // A missing field reads as empty. That is an error for the interface, while an empty filter is
    // passed on as it is.
    const std::string iface = message.Tree().get<std::string>("iface", "");
    const std::string filter = message.Tree().get<std::string>("filter", "");
    if (iface.empty()) return Answer(message, "error", "iface required");
    WebServer& server = message.server;
    WebServer::Services& services = server.GetServices();
    std::string failed;
    {
        // The lock spans the check and the start, so two requests at the same time cannot both
        // find no running capture and start one each.
        std::lock_guard<std::mutex> lock(services.captureMutex);
        if (services.capture && services.capture->IsRunning()) return Answer(message, "error", "capture already running");
        // A capture that has ended by itself is still held here. It is destroyed first, because
        // the assignment below would otherwise build the new one while the old one still exists.
        services.capture.reset();
        services.capture = std::make_unique<CaptureAdapter>(std::vector<uint16_t>{
            static_cast<uint16_t>(server.GetPublicPort()), static_cast<uint16_t>(server.GetWebSocketPort()),
            server.GetHttpBackendPort()});
        // The callbacks keep this reference, so the websocket server has to outlive the capture.
        // The page is held by its handle, a weak pointer, which does not keep a closed connection
        // alive.
        WsServer& ws = *services.ws;
        const websocketpp::connection_hdl page = message.connection;
        failed = services.capture->Start(
            iface, filter,
            [&ws, page, dropped = uint64_t{0}](const CaptureAdapter::Frame& frame) mutable {
                PushCaptureFrame(ws, page, frame, dropped);
            },
            [&ws, page](const std::string& error) { PushCaptureError(ws, page, error); });
        // A non-empty text means the start failed; dropping the object leaves the state as if no
        // capture had been asked for.
        if (!failed.empty()) services.capture.reset();
    }
    if (!failed.empty()) {
        LOG4CXX_INFO(server.GetLogger(), "Packet capture on " << iface << " not started: " << failed);
        return Answer(message, "error", failed);
    }
    LOG4CXX_INFO(server.GetLogger(), "Packet capture on " << iface << " (filter \"" << filter << "\") started by user "
                                                          << message.request->GetUser());
    Answer(message, "started");
}

}  // namespace

// Takes the capture out of the services under the lock but stops it after releasing the lock, so a
// slow stop does not hold up others who need the mutex. Of two callers at once, one gets the
// capture and the other finds null and returns false.
bool EndCapture(WebServer& server) {
    WebServer::Services& services = server.GetServices();
    std::unique_ptr<CaptureAdapter> capture;
    {
        std::lock_guard<std::mutex> lock(services.captureMutex);
        capture = std::move(services.capture);
    }
    if (!capture) return false;
    capture->Stop();
    LOG4CXX_INFO(server.GetLogger(), "Packet capture stopped");
    return true;
}

void AddCaptureFamilies(WsDispatch& dispatch) {
    dispatch.Add({"fetch", "pcap_start", PcapStart});
    dispatch.Add({"fetch", "pcap_stop", [](WsMessage& message) {
                      // The result is ignored: a page that stops when nothing runs is answered
                      // "stopped" as well.
                      EndCapture(message.server);
                      Answer(message, "stopped");
                  }});
}

}  // namespace Gateway::Web
