// The "fetch" topics that describe the gateway to the pages and switch the live value push on,
// and "ping".
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WsApi.h"

#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace Gateway::Web {
namespace {

// Turns a missing gateway into an exception, so the handlers can use the reference without a null
// check; a handler that gets none ends before its Reply.
GatewayIface& GatewayOf(const WsMessage& message) {
    GatewayIface* gateway = message.server.GetGateway();
    if (gateway == nullptr) throw std::runtime_error("no gateway");
    return *gateway;
}

// A topic whose reply carries one tree of the gateway as "data".
void AddGatewayTree(WsDispatch& dispatch, const char* topic, ptree (*tree)(GatewayIface&)) {
    // The lambda keeps its own copy of the function pointer, so it works after this function has
    // returned. The captureless lambdas in AddLiveDataFamilies convert to that pointer type; one
    // with a capture would not compile.
    dispatch.Add({"fetch", topic, [tree](WsMessage& message) {
                      ptree reply = FetchReply(message);
                      reply.put_child("data", tree(GatewayOf(message)));
                      message.request->Reply(reply);
                  }});
}

void FetchObjects(WsMessage& message) {
    const std::string id = message.Tree().get<std::string>("id");
    ptree reply = FetchReply(message);
    reply.put("id", id);
    // Declared outside the try so that only the lookup's exceptions become the UnknownObject
    // refusal; a failure while the answer is completed or sent passes on unchanged.
    ptree data;
    try {
        data = GatewayOf(message).GetObjectsTree(id);
    } catch (const std::exception&) {
        // A device the gateway does not have is the page's mistake, answered (and logged) as such.
        throw WsRefused(WsRefusal::UnknownObject, "no device \"" + id.substr(0, 64) + "\"");
    }
    reply.put_child("data", data);
    message.request->Reply(reply);
}

// Every event of every web object reaches the connection from now on.
void FetchSpontaneous(WsMessage& message) {
    // Tested before any field is read, so with events off even a request without "id" gets this
    // refusal.
    if (!message.server.GetSwitches().events)
        throw WsRefused(WsRefusal::SwitchedOff, "events are switched off by the setup (EnableEvents)");
    const std::string id = message.Tree().get<std::string>("id");
    // A missing or unreadable field throws here, before anything is sent or subscribed. Both "1"
    // and "true" read as true, and the answer carries "1" for either.
    const bool enabled = message.Tree().get<bool>("bEnabled");
    ptree reply = FetchReply(message);
    reply.put("id", id);
    reply.put("bEnabled", enabled ? "1" : "0");
    // Answered before subscribing, so no event pushed through this subscription can go out ahead
    // of the reply.
    message.request->Reply(reply);
    if (!enabled) return;
    const WsConnectionPtr connection = message.request->GetConnection();
    const auto& objects = message.server.GetServices().objects;
    if (!connection || !objects) return;
    // Subscribe ignores a connection already in an object's list, so a page that asks twice still
    // gets each event once.
    ForEachWebObject(*objects, [&](auto& object) { object.Subscribe(connection); });
}

// Answers with file names only, not contents. A directory that does not exist gives a reply
// without "data"; one without regular files gives an empty "data".
void FetchSvg(WsMessage& message) {
    ptree reply = FetchReply(message);
    try {
        const fs::path& dir = message.server.GetPaths().svgScreensDir;
        std::error_code ec;
        if (fs::is_directory(dir, ec)) {
            std::vector<fs::path> entries;
            for (const fs::directory_entry& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
            // The directory iterator promises no order; sorting keeps the numbering the same for
            // the same set of files.
            std::sort(entries.begin(), entries.end());
            ptree data;
            std::size_t n = 0;
            for (const fs::path& entry : entries) {
                // Skipped entries use up no number: with a.svg, a subdirectory b and c.svg, the
                // two files get the keys "0" and "1".
                if (!fs::is_regular_file(entry, ec)) continue;
                ptree file;
                file.put("file", entry.filename().string());
                data.add_child(ptree::path_type(std::to_string(n++), '\0'), file);
            }
            reply.put_child("data", data);
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(message.server.GetLogger(), "SVG threw: " << e.what());
        // Starts the reply afresh, so that after a failed listing the page still gets an answer,
        // without "data".
        reply = FetchReply(message);
    }
    message.request->Reply(reply);
}

}  // namespace

void AddLiveDataFamilies(WsDispatch& dispatch) {
    AddGatewayTree(dispatch, "channels", [](GatewayIface& gateway) { return gateway.GetChannelsTree(); });
    AddGatewayTree(dispatch, "client_status_map", [](GatewayIface& gateway) { return gateway.GetClientStatusMapTree(); });
    AddGatewayTree(dispatch, "server_list", [](GatewayIface& gateway) { return gateway.GetServerListTree(); });
    dispatch.Add({"fetch", "objects", FetchObjects});
    dispatch.Add({"fetch", "spontaneous", FetchSpontaneous});
    // The id comes from the XML node of the server's channel, whereas "this.device" below reads
    // the server's own node.
    dispatch.Add({"fetch", "this.channel", [](WsMessage& message) {
                      ptree reply = FetchReply(message);
                      reply.put("id", std::string(message.server.GetChannel()->GetXmlNode().GetAttribute("id")));
                      message.request->Reply(reply);
                  }});
    dispatch.Add({"fetch", "this.device", [](WsMessage& message) {
                      ptree reply = FetchReply(message);
                      reply.put("id", std::string(message.server.GetXmlNode().GetAttribute("id")));
                      message.request->Reply(reply);
                  }});
    dispatch.Add({"fetch", "svg", FetchSvg});
    // The answer is built from an empty tree instead of FetchReply, so it carries nothing of the
    // request.
    dispatch.Add({"ping", "", [](WsMessage& message) {
                      ptree reply;
                      reply.put("type", "pong");
                      message.request->Reply(reply);
                  }});
}

}  // namespace Gateway::Web
