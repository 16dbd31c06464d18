// The websocket side of the web server: the set of open connections and sending to all of them.
#include "web/WebServer.h"

#include "web/WebServerServices.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

void WebServer::on_open(const std::weak_ptr<void>& hdl) {
    std::lock_guard<std::mutex> lock(services_->connectionsMutex);
    services_->connections.insert(hdl);
}

void WebServer::on_close(const std::weak_ptr<void>& hdl) {
    std::lock_guard<std::mutex> lock(services_->connectionsMutex);
    services_->connections.erase(hdl);
}

// No message of the pages is understood yet: each is passed over.
void WebServer::on_message(const std::weak_ptr<void>&, const std::string&) {}

std::size_t WebServer::OpenConnectionCount() const {
    std::lock_guard<std::mutex> lock(services_->connectionsMutex);
    return services_->connections.size();
}

void WebServer::BroadcastJson(const boost::property_tree::ptree& tree) {
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, false);
    const std::string payload = text.str();
    std::lock_guard<std::mutex> lock(services_->connectionsMutex);
    for (const auto& hdl : services_->connections) {
        websocketpp::lib::error_code ec;
        services_->ws.send(hdl, payload, websocketpp::frame::opcode::text, ec);
    }
}

// The pages do not follow the metrics yet.
void WebServer::BroadcastMetricsBatch(const MetricsRegistry::Snapshot&) {}
