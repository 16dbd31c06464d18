// Command line of mmsfilecli: options, usage and the checks that end the program early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "iec61850/ProviderRecords.h"

namespace mmsfilecli {

// The longest IED path or local store name kept; longer ones are cut.
constexpr std::size_t kTextMax = 255;

enum class Command { None, GetFile, GetFileAttr, DeleteFile };

struct Options {
    bool debug = false;
    bool providerIpGiven = false;
    bool providerPortGiven = false;
    bool iedIpGiven = false;
    uint8_t providerIp[4] = {127, 0, 0, 1};
    int providerPort = 7001;
    uint8_t iedIp[4] = {127, 0, 0, 1};
    Command command = Command::None;
    std::string iedPath;     // -f; empty: the root directory
    std::string localStore;  // -s
    int ioLimitMs = 0;       // --io-limit; 0: the library's default
};

// The program goes on with the options, or ends with the exit status.
struct ParseResult {
    bool proceed = false;
    int exitStatus = 0;
};

ParseResult ParseOptions(int argc, char** argv, Options* options);

void PrintUsage();

// Lines of the debug stream: standard output with -d, nowhere otherwise.
void Log(const Options& options, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Lines that tell why the program ends: the debug stream, or standard error without -d.
void Error(const Options& options, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace mmsfilecli
