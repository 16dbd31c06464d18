/*
 * Holds the lookup table of request families, the rule for which requests change something, and
 * the builders of the common replies. Find walks the rows in the order Add stored them, so a row
 * with an empty topic hides later rows of its type.
 */
#include "web/WsApi.h"

#include "runtime/JsonText.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

namespace Gateway::Web {

// Whatever is not listed counts as read-only, so a new topic that changes something has to be
// entered here.
bool ChangesSomething(const std::string& type, const std::string& topic) {
    if (type == "control" || type == "config" || type == "simulate") return true;
    if (type == "oapi") return topic == "system";
    if (type == "formula") return topic == "save" || topic == "delete";
    if (type == "fetch") return topic == "log.capture.level" || topic == "pcap_start";
    return false;
}

void WsDispatch::Add(WsFamily family) { families_.push_back(std::move(family)); }

// The result points into the vector, and a later Add may move the rows and leave it dangling.
const WsFamily* WsDispatch::Find(const std::string& type, const std::string& topic) const {
    for (const WsFamily& family : families_)
        if (family.type == type && (family.topic.empty() || family.topic == topic)) return &family;
    return nullptr;
}

std::string RefusalLine(const std::string& type, const std::string& topic, WsRefusal code, const std::string& text) {
    const nlohmann::json reply = {{"type", type},
                                  {"topic", topic},
                                  {"status", "error"},
                                  {"error", text},
                                  {"errors", nlohmann::json::array({{{"code", static_cast<int>(code)}, {"message", text}}})}};
    return libcpp::JsonTextReplacingInvalid(reply) + "\n";
}

boost::property_tree::ptree FetchReply(const WsMessage& message) {
    boost::property_tree::ptree reply;
    reply.put("type", "data");
    reply.put("topic", message.Topic());
    return reply;
}

}  // namespace Gateway::Web
