/*
 * Builds the MMS client of one connection, waits for each request's completion with a bound, and
 * ends the association with the session. MakeClient fills the client's options from the
 * configuration file and hooks it to the report queues. Await starts a request and hands its
 * completion flag to PumpUntil, which uses the client unchecked, so MakeClient must have returned
 * 0 before.
 */
#include "iec61850/DaemonSession.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Gateway::Provider {

namespace {

// "0001" as the bytes 00 01; false for anything else than pairs of hex digits.
bool HexBytes(const std::string& text, MmsStack::Bytes& out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    MmsStack::Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // Written only once every pair has converted, so a rejected text leaves the caller's default
    // selector in place.
    out = bytes;
    return true;
}

}  // namespace

// The list sizes are read before the options are moved, because options_ is declared after both
// caches and so initialised after them.
Session::Session(SessionOptions options, DaemonLog& daemonLog)
    : log(daemonLog), names(options.nameListCap, options.nameListBytes),
      otherNames(options.nameListCap, options.nameListBytes / 4), options_(std::move(options)) {}

Session::~Session() {
    if (client_) {
        // Detached first, so that nothing delivered during the abort reaches the queues.
        client_->SetReportHandler(nullptr);
        if (client_->Associated()) client_->Abort();
    }
}

void Session::SetIed(const uint8_t address[4]) {
    std::snprintf(iedText_, sizeof iedText_, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
}

int Session::MakeClient() {
    // A client once made is kept, and later calls do not read the file again.
    if (client_) return 0;
    std::ifstream config(options_.configFile);
    if (!config) return -2;
    MmsStack::ClientOptions clientOptions;
    std::string line;
    while (std::getline(config, line)) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        in_addr address{};
        if (key == "local_nsap" && inet_pton(AF_INET, value.c_str(), &address) == 1) {
            std::memcpy(clientOptions.localAddress.data(), &address, 4);
        } else if (key == "local_tsap") {
            HexBytes(value, clientOptions.localTSelector);
        }
    }
    clientOptions.log = [this](const std::string& text) { log.Line("%s\n", text.c_str()); };
    if (!options_.factory) return -6;
    client_ = options_.factory(clientOptions);
    if (!client_) return -6;
    client_->SetReportHandler(&reports);
    return 0;
}

void Session::PumpUntil(const bool& done) {
    using Clock = std::chrono::steady_clock;
    // The client ends a request after its time-out; a client that does not is aborted, which
    // completes whatever is outstanding.
    auto limit = Clock::now() + 2 * timeout_ + std::chrono::seconds(10);
    bool aborted = false;
    while (!done) {
        client_->Pump(std::chrono::milliseconds(250));
        if (done || Clock::now() < limit) continue;
        if (aborted) {
            log.Line("ERROR request without completion, the connection ends\n");
            // Await now returns kPending, and Broken() tells the caller that the connection has to
            // end.
            broken_ = true;
            return;
        }
        log.Line("ERROR request without completion, association aborted\n");
        client_->Abort();
        aborted = true;
        limit = Clock::now() + std::chrono::seconds(10);
    }
}

}  // namespace Gateway::Provider
