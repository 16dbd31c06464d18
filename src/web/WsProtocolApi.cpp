// The families that reach code outside the web server: "fetch" "protocol" hands the request to a
// protocol's web API, "oapi" to a web object's buffer or to the gateway (resets, reboot, applying
// an uploaded setup or firmware), "formula" to the web formula editor.
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WsApi.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace Gateway::Web {
namespace {

// The protocol registered under the id; IdNotFound also for an id that holds something else.
CProtocol& ProtocolById(const std::string& id) {
    auto* entry = dynamic_cast<TemplateId<CProtocol>*>(ObjectLocator::Get(id));
    if (entry == nullptr || entry->Get() == nullptr) throw IdNotFound(id);
    return *entry->Get();
}

// The protocol reads its own topic, carried as "ptopic", as "topic"; it answers when it has its
// answer, on the connection the request came on. Whether the web server forbids outputs travels
// with the request: a protocol that writes to its devices refuses then.
void FetchProtocol(WsMessage& message) {
    const std::string id = message.Tree().get<std::string>("id");
    CProtocol& protocol = ProtocolById(id);
    ptree tree = message.Tree();
    if (const auto ptopic = tree.get_optional<std::string>("ptopic")) tree.put("topic", *ptopic);
    const auto request = boost::make_shared<WsRequest>(tree, message.request->GetConnection(), message.request->Peer());
    request->SetOutputsForbidden(message.server.GetSwitches().ForbidOutputs());
    protocol.HandleWebApi(request);
}

void NoMatch(WsMessage& message) {
    ptree reply;
    reply.put("type", "oapi");
    reply.put("topic", "nomatch");
    reply.put_child("data", message.Tree());
    message.request->Reply(reply);
}

void OapiFailed(WsMessage& message, const std::string& why) {
    LOG4CXX_WARN(message.server.GetLogger(), "oapi threw: " << why);
    NoMatch(message);
}

// "oapi" "object": the web object with the id takes the request (its buffer answers) or not.
void Oapi(WsMessage& message) {
    const std::string topic = message.Tree().get<std::string>("topic");
    const std::string id = message.Tree().get<std::string>("id");
    if (topic == "object") {
        try {
            const auto& objects = message.server.GetServices().objects;
            if (!objects) throw Database::ObjectNotFound();
            Database::DbObject* object = nullptr;
            try {
                object = objects->FindInputObjectById(id);
            } catch (const Database::ObjectNotFound&) {
                object = objects->FindOutputObjectById(id);
            }
            if (object->HandleWebRequest(message.request)) return;
        } catch (const std::exception& e) {
            OapiFailed(message, e.what());
            return;
        }
    }
    NoMatch(message);
}

// Renames an uploaded file in the upload directory; logs and answers false when it fails.
bool ApplyUpload(WsMessage& message, const char* command, const char* from, const char* to) {
    const fs::path& dir = message.server.GetUploadDir();
    std::error_code ec;
    fs::rename(dir / from, dir / to, ec);
    if (!ec) return true;
    LOG4CXX_ERROR(message.server.GetLogger(), command << " error: " << ec.message());
    return false;
}

void AskReset(WsMessage& message, int mode) {
    GatewayIface* gateway = message.server.GetGateway();
    if (gateway == nullptr) throw std::runtime_error("no gateway");
    gateway->Reset(static_cast<Lumox::Reset::EResetMode>(mode));
}

// "oapi" "system": a reset, the reboot, or an uploaded setup or firmware applied; the request is
// echoed.
void OapiSystem(WsMessage& message) {
    message.Tree().get<std::string>("topic");
    message.Tree().get<std::string>("id");
    WebServer& server = message.server;
    try {
        if (server.GetSwitches().ForbidOutputs()) throw std::runtime_error("no access");
        const ptree echo = message.Tree();
        const std::string command = echo.get<std::string>("command");
        constexpr int kAppRestart = 1, kClearBuffers = 2, kReboot = 100;
        const bool files = server.GetSwitches().FileTransferAllowed();
        if (command == "reset-1") {
            AskReset(message, kAppRestart);
        } else if (command == "reset-2") {
            AskReset(message, kClearBuffers);
        } else if (command == "reboot") {
            AskReset(message, kReboot);
        } else if (command == "apply-file-conf") {
            if (files && ApplyUpload(message, "apply-file-conf", "setup.new.web.tar.xz.tmp", "setup.new.tar.xz"))
                AskReset(message, kAppRestart);
        } else if (command == "apply-file-fw") {
            if (files && ApplyUpload(message, "apply-file-fw", "firmware.new.web.7z.tmp", "firmware.new.web.7z"))
                AskReset(message, kReboot);
        } else {
            NoMatch(message);
            return;
        }
        LOG4CXX_INFO(server.GetLogger(), "System command " << command << " by user " << message.request->GetUser());
        message.request->Reply(echo);
    } catch (const std::exception& e) {
        OapiFailed(message, e.what());
    }
}

void FormulaError(WsMessage& message, const std::string& error) {
    ptree reply;
    reply.put("type", "formula");
    reply.put("topic", message.Tree().get<std::string>("topic", ""));
    reply.put("status", "error");
    reply.put("error", error);
    message.request->Reply(reply);
}

void Formula(WsMessage& message) {
    const auto& api = message.server.GetServices().formulaApi;
    if (!api) {
        FormulaError(message, "formula API not initialised");
        return;
    }
    // Every request is answered: a fault the editor's checks did not catch comes back as the
    // editor's error answer instead of ending the message unanswered.
    std::string answer;
    try {
        answer = libcpp::JsonText(api(libcpp::ParseJson(message.payload)));
    } catch (const std::exception& e) {
        LOG4CXX_WARN(message.server.GetLogger(), "Formula request \"" << message.Topic() << "\" failed: " << e.what());
        FormulaError(message, e.what());
        return;
    }
    message.request->Send(answer);
}

}  // namespace

void AddProtocolApiFamilies(WsDispatch& dispatch) {
    dispatch.Add({"fetch", "protocol", FetchProtocol});
    dispatch.Add({"oapi", "system", OapiSystem, [](WsMessage& message) { OapiFailed(message, "no access"); }});
    dispatch.Add({"oapi", "", Oapi});
    dispatch.Add({"formula", "", Formula, [](WsMessage& message) { FormulaError(message, "no access"); }});
}

}  // namespace Gateway::Web
