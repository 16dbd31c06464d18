/*
 * Builds the JSON line of an event and keeps the list of connections it goes to. A web object's
 * Notify asks HasSubscribers first, so no line is built for nobody, then hands the line to Push.
 * Closed connections are found only by Push, so until the next one they still count as
 * subscribers.
 */
#include "web/WsObject.h"

#include "database/EventTime.h"
#include "web/WebSocketServer.h"
#include "web/WsJson.h"

#include <fmt/format.h>

#include <exception>

namespace Gateway::Web {

std::string EventLine(const Value::EventInterface& event, uint64_t seq, const std::string& id) {
    std::string line;
    line.reserve(96 + id.size());
    line += R"({"type":"data","topic":"event","seq":")";
    line += fmt::format_int(seq).str();
    line += R"(","id":)";
    AppendJsonString(line, id);
    line += R"(,"v":)";
    AppendJsonString(line, event.GetValue().Format());
    // Both optional fields are left out altogether when they do not apply: an event without set
    // bits has no "f", an untimed one no "t".
    const uint32_t bits = event.GetBits().Word();
    if (bits != 0) {
        line += R"(,"f":)";
        AppendJsonString(line, Value::FlagsToString(bits));
    }
    if (event.HasTime()) {
        line += R"(,"t":")";
        line += fmt::format_int(Value::ToEpochMilliseconds(event.GetTime())).str();
        line += '"';
    }
    line += "}\n";
    return line;
}

void WsSubscribers::Subscribe(const WsConnectionPtr& connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& known : list_)
        if (known == connection) return;
    list_.push_back(connection);
}

std::size_t WsSubscribers::Push(const std::string& text) {
    std::size_t sent = 0;
    // Held for the whole round of sends, so Subscribe and ClearSubscribers wait until the
    // iteration is over.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = list_.begin(); it != list_.end();) {
        // Stays false for a closed connection, which is therefore dropped without a send.
        bool keep = false;
        if ((*it)->get_state() != websocketpp::session::state::closed) {
            // A page closed for its backlog leaves the list as one that has gone.
            keep = WsSendBudget::Instance().Send(*it, text, websocketpp::frame::opcode::text) == WsSendBudget::Outcome::Sent;
        }
        if (keep) {
            ++sent;
            ++it;
        } else {
            it = list_.erase(it);
        }
    }
    return sent;
}

bool WsSubscribers::HasSubscribers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !list_.empty();
}

std::size_t WsSubscribers::SubscriberCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
}

void WsSubscribers::ClearSubscribers() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
}

}  // namespace Gateway::Web
