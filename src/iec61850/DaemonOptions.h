#pragma once
// The command line of mmsprovd and the RFC 1006 configuration file it writes:
//
//   mmsprovd -d|-v <provider address> <port> [--ntp-invalid=<file>] [--name-list-cap=<n>]
//            [--name-list-bytes=<n>] [--pause-ms=<ms>] [--request-timeout-ms=<ms>]
//            [--sim-model=<model file> --sim-state=<state directory>]
//
// A mode whose second character is "d" runs the daemon detached; any other runs it in the
// foreground, logging to standard output. With the simulated IED's model and state directory its
// MMS client is that simulated IED; without them it is the ISO-on-TCP client.
#include "iec61850/NameListCache.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace Gateway::Provider {

constexpr long kPauseMsDefault = 5000;
constexpr long kPauseMsMost = 60000;
// The time within which a request must arrive whole once its first byte came (the first
// request: once the connection was accepted).
constexpr long kRequestTimeoutMsDefault = 10000;
constexpr long kRequestTimeoutMsLeast = 100;
constexpr long kRequestTimeoutMsMost = 600000;

struct DaemonOptions {
    bool daemonMode = false;
    std::string address;               // the provider address, dotted
    uint8_t addressBytes[4] = {};
    int port = 0;
    std::string ntpInvalidFile = "/tmp/lumox/ntp_invalid";
    size_t nameListCap = kNameListCapDefault;
    size_t nameListBytes = kNameListBytesDefault;
    // The pause after each accepted connection, and before a served connection is closed.
    long pauseMs = kPauseMsDefault;
    long requestTimeoutMs = kRequestTimeoutMsDefault;
    std::string simModel;              // the simulated IED's model file
    std::string simState;              // and its state directory
};

enum class ParseOutcome {
    Run,
    Usage,  // fewer than three arguments
    Error   // a malformed argument or option: error says which
};

ParseOutcome ParseDaemonOptions(int argc, char** argv, DaemonOptions& options, std::string& error);

// The four lines printed for a short command line.
void PrintUsage(FILE* out);

// "Rfc1006.cfg.<port>.<address>", in the working directory.
std::string ConfigFileName(const DaemonOptions& options);
// One key per line, each value in column 25; the last line "use_listen 0".
std::string ConfigFileText(const std::string& address);
bool WriteConfigFile(const std::string& path, const std::string& address);

}  // namespace Gateway::Provider
