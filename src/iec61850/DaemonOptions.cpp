/*
 * Turns the command line into a DaemonOptions and produces the text and name of the RFC 1006
 * configuration file. Parsing takes the three positional arguments first and then the options in
 * order, and it stops at the first mistake with a message in error. Options that are not given
 * keep the defaults of the structure, and a repeated option takes its last value. The
 * configuration functions need only the parsed address and port, so they belong after a successful
 * parse.
 */
#include "iec61850/DaemonOptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Gateway::Provider {

namespace {

// A decimal number within [low, high]; false for anything else.
bool Number(const std::string& text, long low, long high, long& out) {
    // strtol would accept a leading sign or space, so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success; an old error would otherwise
    // reject a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // "80x" fails because end stops at the x. out is written only after all checks, so a refused
    // number leaves the caller's value as it was.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

}  // namespace

// Fields are filled as the arguments are read, so after Error the options may be partly set and
// should not be used.
ParseOutcome ParseDaemonOptions(int argc, char** argv, DaemonOptions& o, std::string& error) {
    if (argc < 4) return ParseOutcome::Usage;
    // The length is checked first because an empty argument has no second character to read.
    o.daemonMode = std::strlen(argv[1]) >= 2 && argv[1][1] == 'd';
    o.address = argv[2];
    in_addr address{};
    if (inet_pton(AF_INET, o.address.c_str(), &address) != 1) {
        error = "provider address " + o.address;
        return ParseOutcome::Error;
    }
    std::memcpy(o.addressBytes, &address, 4);
    long port = 0;
    if (!Number(argv[3], 1, 65535, port)) {
        error = std::string("port ") + argv[3];
        return ParseOutcome::Error;
    }
    o.port = static_cast<int>(port);

    for (int i = 4; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        // Both "--pause-ms=200" and "--pause-ms 200" are accepted. The split is at the first "=",
        // so a value may itself contain one.
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (i + 1 < argc) {
            // Moves i on, so that the value is not read as the next option; it is taken even if it
            // begins with "--".
            value = argv[++i];
        } else {
            error = "option " + arg + " without a value";
            return ParseOutcome::Error;
        }
        long cap = 0;
        if (arg == "--ntp-invalid") {
            o.ntpInvalidFile = value;
        } else if (arg == "--name-list-cap") {
            if (!Number(value, 1, static_cast<long>(kNameListCapDefault), cap)) {
                error = "name-list cap " + value + " (1 to " + std::to_string(kNameListCapDefault) + ")";
                return ParseOutcome::Error;
            }
            o.nameListCap = static_cast<size_t>(cap);
        } else if (arg == "--name-list-bytes") {
            if (!Number(value, static_cast<long>(kNameListBytesLeast), static_cast<long>(kNameListBytesMost), cap)) {
                error = "name-list bytes " + value + " (" + std::to_string(kNameListBytesLeast) + " to " +
                        std::to_string(kNameListBytesMost) + ")";
                return ParseOutcome::Error;
            }
            o.nameListBytes = static_cast<size_t>(cap);
        } else if (arg == "--pause-ms") {
            if (!Number(value, 0, kPauseMsMost, o.pauseMs)) {
                error = "pause " + value + " (0 to " + std::to_string(kPauseMsMost) + " ms)";
                return ParseOutcome::Error;
            }
        } else if (arg == "--request-timeout-ms") {
            if (!Number(value, kRequestTimeoutMsLeast, kRequestTimeoutMsMost, o.requestTimeoutMs)) {
                error = "request time-out " + value + " (" + std::to_string(kRequestTimeoutMsLeast) + " to " +
                        std::to_string(kRequestTimeoutMsMost) + " ms)";
                return ParseOutcome::Error;
            }
        } else if (arg == "--sim-model") {
            o.simModel = value;
        } else if (arg == "--sim-state") {
            o.simState = value;
        } else {
            error = "unknown option " + arg;
            return ParseOutcome::Error;
        }
    }
    // True when exactly one of the two is given; both or neither is fine.
    if (o.simModel.empty() != o.simState.empty()) {
        error = "the simulated IED needs both --sim-model and --sim-state";
        return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}

void PrintUsage(FILE* out) {
    std::fprintf(out, "usage: mmsprovd -d|v ip_provider port_provider\n");
    std::fprintf(out, "-v - debug:log to stdout, no daemon mode\n");
    std::fprintf(out, "-d - daemon mode\n");
    std::fprintf(out, "Version 2017.01.02\n");
    std::fflush(out);
}

std::string ConfigFileName(const DaemonOptions& o) {
    return "Rfc1006.cfg." + std::to_string(o.port) + "." + o.address;
}

std::string ConfigFileText(const std::string& address) {
    const std::pair<const char*, std::string> lines[] = {
        {"local_nsap", address},       {"local_tsap", "0001"},
        {"max_tsdu_size", "65535"},    {"buff_segment_size", "1024"},
        {"num_buffers", "100"},        {"num_connections", "5"},
        {"num_queue_pool_entries", "100"}, {"max_input_queue_len", "65"},
        {"max_output_queue_len", "65"},
    };
    std::string text;
    char line[128];
    for (const auto& [key, value] : lines) {
        // The key is padded to 24 characters, which puts each value in the same column.
        std::snprintf(line, sizeof line, "%-24s%s\n", key, value.c_str());
        text += line;
    }
    return text + "use_listen 0\n";
}

bool WriteConfigFile(const std::string& path, const std::string& address) {
    // Replaces an existing file; the "e" is the glibc flag that closes the descriptor on exec.
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    const std::string text = ConfigFileText(address);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may reach the disk only here, and fail.
    return std::fclose(f) == 0 && written;
}

}  // namespace Gateway::Provider
