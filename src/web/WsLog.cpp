// "log.capture": a page follows the program's log (the kept events it has not seen, then each new
// one); "log.capture.level": the level of detail of what the pages get, answered with the level
// now set.
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WebSocketAppender.h"
#include "web/WsApi.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

namespace Gateway::Web {
namespace {

using boost::property_tree::ptree;

void LogCapture(WsMessage& message) {
    WebServer& server = message.server;
    const auto& appender = server.GetLogAppender();
    if (!server.GetSwitches().logging || !appender)
        throw WsRefused(WsRefusal::SwitchedOff, "the log is switched off by the setup (EnableLogging)");
    const std::string state = message.Tree().get<std::string>("state");
    ptree reply = FetchReply(message);
    if (state == "active") {
        const uint32_t from = message.Tree().get<uint32_t>("id");
        reply.put("id", appender->GetNextIndex());
        reply.put("state", "active");
        log4cxx::LogString level;
        appender->getThreshold()->toString(level);
        reply.put("level", level);
        message.request->Reply(reply);
        appender->FormatPending();
        appender->SendHistory(message.connection, from);
        appender->AddConnection(message.connection);
    } else if (appender->RemoveConnection(message.connection)) {
        reply.put("state", "idle");
        message.request->Reply(reply);
    }
}

// The level of that name in any case; null for a text that names none.
log4cxx::LevelPtr LevelNamed(std::string name) {
    boost::algorithm::to_lower(name);
    if (name == "fatal") return log4cxx::Level::getFatal();
    if (name == "error") return log4cxx::Level::getError();
    if (name == "warn") return log4cxx::Level::getWarn();
    if (name == "info") return log4cxx::Level::getInfo();
    if (name == "debug") return log4cxx::Level::getDebug();
    if (name == "trace") return log4cxx::Level::getTrace();
    if (name == "all") return log4cxx::Level::getAll();
    if (name == "off") return log4cxx::Level::getOff();
    return nullptr;
}

// The level is set and the page told which one it is now; a text that names no level changes
// nothing and is refused.
void LogCaptureLevel(WsMessage& message) {
    const std::string name = message.Tree().get<std::string>("level");
    const log4cxx::LevelPtr level = LevelNamed(name);
    if (!level)
        throw WsRefused(WsRefusal::BadField,
                        "\"level\" must be one of fatal, error, warn, info, debug, trace, all, off: \"" +
                            name.substr(0, 32) + "\"");
    message.server.SetLogCaptureLevel(level);
    ptree reply = FetchReply(message);
    log4cxx::LogString text;
    level->toString(text);
    reply.put("level", text);
    message.request->Reply(reply);
}

}  // namespace

void AddLogFamilies(WsDispatch& dispatch) {
    dispatch.Add({"fetch", "log.capture", LogCapture});
    dispatch.Add({"fetch", "log.capture.level", LogCaptureLevel});
}

}  // namespace Gateway::Web
