/*
 * Admits or refuses proxy connections by counts kept under one mutex, and maps backend ports to
 * clients. Each admitted connection must be released once with the same address text, and each
 * admitted websocket once besides, or its place stays taken. The private members are touched only
 * with the lock held, and no method calls another that locks, as the mutex is not recursive.
 */
#include "web/ProxyAdmission.h"

namespace Gateway {

ProxyAdmission::ProxyAdmission(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t maxWebSockets)
    : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress), maxWebSockets_(maxWebSockets) {}

ProxyAdmission::Verdict ProxyAdmission::Try(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocked_.count(address) != 0) return Verdict::Blocked;
    const auto it = perAddress_.find(address);
    // Looked up with find, so that a refused address leaves no entry behind. With a cap of 2, an
    // address holding 2 connections is refused its third.
    if (maxPerAddress_ != 0 && it != perAddress_.end() && it->second >= maxPerAddress_) return Verdict::AddressFull;
    if (maxConnections_ != 0 && total_ >= maxConnections_) return Verdict::Full;
    ++perAddress_[address];
    ++total_;
    return Verdict::Admitted;
}

void ProxyAdmission::Release(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perAddress_.find(address);
    if (it == perAddress_.end()) return;
    // An entry goes when its count reaches zero, so the map holds only addresses with open
    // connections.
    if (--it->second == 0) perAddress_.erase(it);
    if (total_ > 0) --total_;
}

bool ProxyAdmission::AdmitWebSocket() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (maxWebSockets_ != 0 && webSockets_ >= maxWebSockets_) return false;
    ++webSockets_;
    return true;
}

void ProxyAdmission::ReleaseWebSocket() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (webSockets_ > 0) --webSockets_;
}

std::size_t ProxyAdmission::WebSockets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return webSockets_;
}

void ProxyAdmission::Block(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only Try looks at this set: connections already open stay counted until they are released.
    blocked_.insert(address);
}

bool ProxyAdmission::IsBlocked(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_.count(address) != 0;
}

void ProxyAdmission::Register(uint16_t backendLocalPort, const ProxyClient& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites an older entry, as the system may hand out a local port again.
    clients_[backendLocalPort] = client;
}

void ProxyAdmission::Unregister(uint16_t backendLocalPort) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(backendLocalPort);
}

std::optional<ProxyClient> ProxyAdmission::ClientOf(uint16_t backendLocalPort) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(backendLocalPort);
    if (it == clients_.end()) return std::nullopt;
    // Returned as a copy, which stays valid after the lock is gone and the entry is erased.
    return it->second;
}

std::size_t ProxyAdmission::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

std::size_t ProxyAdmission::ConnectionsFrom(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

}  // namespace Gateway
