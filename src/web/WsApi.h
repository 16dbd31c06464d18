#pragma once
// The websocket JSON API of the web pages (included by the web server's sources only): every
// message becomes a request, and the table of families chooses by its "type" and "topic" what
// handles it. A family that changes something runs only for a session that may change, else
// its refusal runs.
//
// The families plug in by adding their rows (Add*Families below, called by the web server's
// constructor); the gate of ChangesSomething applies to every row, also to rows added later.
#include "web/CaptureAdapter.h"
#include "web/WsRequest.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class WebServer;

namespace Gateway::Web {

// One received message while it is handled.
struct WsMessage {
    WebServer& server;
    WsRequestPtr request;
    websocketpp::connection_hdl connection;
    const std::string& payload;
    bool binary;  // a binary frame, else a text frame

    const boost::property_tree::ptree& Tree() const { return request->GetParams(); }
    const std::string& Type() const { return request->GetType(); }
    const std::string& Topic() const { return request->GetTopic(); }
};

// Why a request is not served. Every such request is answered, as the web formula editor
// answers (web/WsApi.cpp, RefusalLine):
// {"type":<its type>,"topic":<its topic>,"status":"error","error":<text>,
//  "errors":[{"code":<code>,"message":<text>}]}
enum class WsRefusal : int {
    NotJson = 1,        // the text is no JSON object
    TooLarge = 2,       // past the bounds of a JSON text from outside, or of what it asks for
    NoType = 3,         // it names no "type"
    UnknownRequest = 4, // no family serves its type and topic
    BadField = 5,       // a field it needs is missing or of another kind ("v": "abc" for a number)
    UnknownObject = 6,  // an id names no object, protocol or output
    NoAccess = 7,       // it changes something and its session may not
    SwitchedOff = 8,    // the web server's setup switches it off (ForbidOutputs, EnableEvents ...)
    NotActive = 9,      // it needs a mode that is not on (simulation mode)
    Failed = 10,        // it ended with another error
};

// Thrown by a family for a request it does not serve; the framework answers it.
class WsRefused : public std::runtime_error {
public:
    WsRefused(WsRefusal code, const std::string& text) : std::runtime_error(text), code_(code) {}
    WsRefusal Code() const { return code_; }

private:
    WsRefusal code_;
};

// The answer to a request that is not served, a line feed at its end.
std::string RefusalLine(const std::string& type, const std::string& topic, WsRefusal code, const std::string& text);

using WsHandler = std::function<void(WsMessage&)>;

struct WsFamily {
    std::string type;
    std::string topic;  // empty: every topic of the type not named by an earlier row
    WsHandler handle;
    // Runs instead of handle when the message changes something and its session may not
    // change anything; empty: the message is logged at INFO ("no access") and answered with
    // WsRefusal::NoAccess.
    WsHandler refuse{};
};

// Whether a message changes something: "control", "oapi" "system", every "config" and
// "simulate" topic, "formula" "save" and "delete", "fetch" "log.capture.level" and
// "pcap_start".
bool ChangesSomething(const std::string& type, const std::string& topic);

class WsDispatch {
public:
    void Add(WsFamily family);
    // The first row, in the order they were added, with the type and the topic (or any
    // topic); null when none.
    const WsFamily* Find(const std::string& type, const std::string& topic) const;
    std::size_t Size() const { return families_.size(); }

private:
    std::vector<WsFamily> families_;
};

// "fetch" "channels", "client_status_map", "server_list", "objects", "spontaneous",
// "this.channel", "this.device", "svg", and "ping".
void AddLiveDataFamilies(WsDispatch& dispatch);
// "control".
void AddControlFamily(WsDispatch& dispatch);
// "fetch" "protocol", "oapi" and "formula".
void AddProtocolApiFamilies(WsDispatch& dispatch);
// "fetch" "system" and "rtu-time", "chat" and "grep_regex".
void AddSystemFamilies(WsDispatch& dispatch);
// "fetch" "log.capture" and "log.capture.level".
void AddLogFamilies(WsDispatch& dispatch);

// "fetch" "pcap_start" and "pcap_stop".
void AddCaptureFamilies(WsDispatch& dispatch);
// Stops and forgets the web server's packet capture (every close of a page does, and the web
// server's end); false when there was none.
bool EndCapture(WebServer& server);
// A page more than this behind (bytes waiting to be sent to it) misses the captured frames until
// it caught up; the next frame it gets counts them in "dropped".
constexpr std::size_t kCaptureBacklogBytes = 1 << 20;
// {"type":"data","topic":"pcap_frame","timestamp_us":<number>,"hex":"<hex>"} and ,"dropped":<n>
// when frames were dropped before it; a line feed at the end.
std::string PcapFrameLine(const CaptureAdapter::Frame& frame, uint64_t dropped);
// The capture's failure: {"type":"data","topic":"pcap_frame","status":"error","message":"<text>"}.
std::string PcapErrorLine(const std::string& error);
// Sends a captured frame to the page unless more than kCaptureBacklogBytes wait for it already;
// `dropped` counts the frames skipped since the last one sent. Runs on the capture thread; a
// page that has gone is skipped silently. (With the sources that send, in WsRequest.cpp.)
void PushCaptureFrame(WsServer& ws, const websocketpp::connection_hdl& hdl, const CaptureAdapter::Frame& frame,
                      uint64_t& dropped);
// Sends the capture's failure to the page, if it is still there.
void PushCaptureError(WsServer& ws, const websocketpp::connection_hdl& hdl, const std::string& error);

// The reply frame of the "fetch" topics: "type" "data" and "topic" the request's topic.
boost::property_tree::ptree FetchReply(const WsMessage& message);

}  // namespace Gateway::Web
