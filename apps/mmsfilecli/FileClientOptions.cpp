/*
 * Turns the command line of the file client into an Options record and decides whether the program
 * goes on. ParseOptions checks the form of each value as getopt_long delivers it, and only after
 * the loop checks that the chosen command has all it needs. A failed check prints its reason, in
 * several cases after the usage, and hands back the exit status for main to return. Log and Error
 * share one writer, and the debug flag in the record being filled decides where their text goes.
 */
#include "FileClientOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mmsfilecli {
namespace {

const char* const kName = "mmsfilecli 2.0";
// The longest command, getFileAttr, has 11 characters, so a text cut to 15 can never match a
// command by losing its tail.
const std::size_t kCommandMax = 15;

// Starting at 256 keeps these codes clear of the character codes that getopt_long returns for the
// short options.
enum LongOnly { kProviderIp = 256, kProviderPort, kIedIp, kCommand, kIoLimit };

// Four dotted decimal numbers of 0 to 255 and nothing else.
bool ParseAddress(const char* text, uint8_t address[4]) {
    unsigned parts[4];
    char rest = 0;
    if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &rest) != 4) return false;
    for (unsigned part : parts)
        if (part > 255) return false;
    for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(parts[i]);
    return std::strspn(text, "0123456789.") == std::strlen(text);
}

// A decimal number from 1 to max; 0 when the text is none.
long ParsePositive(const char* text, long max) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number look bad.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // An end equal to text means no digits at all, and a character left at end means trailing
    // text, as in "7001x". Zero can serve as the failure result because the accepted range starts
    // at 1.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max) return 0;
    return value;
}

void Write(FILE* stream, const char* format, va_list arguments) {
    std::vfprintf(stream, format, arguments);
    // Some log lines have no line end and are completed only after a call to the provider, so the
    // flush shows them while that call is still running.
    std::fflush(stream);
}

}  // namespace

void Log(const Options& options, const char* format, ...) {
    if (!options.debug) return;
    va_list arguments;
    va_start(arguments, format);
    Write(stdout, format, arguments);
    va_end(arguments);
}

void Error(const Options& options, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // With -d the errors go to the same stream as the log and keep their place in its order.
    Write(options.debug ? stdout : stderr, format, arguments);
    va_end(arguments);
}

void PrintUsage() {
    std::printf("%s\n", kName);
    std::printf("usage:%s [-d|--debug] --providerIp ip --providerPort port --iedIp ip --command "
                "getFile|getFileAttr -f ied-dir|ied-file -s path-to-local-store\n",
                kName);
    std::printf("-?                       - Print usage\n"
                "-d|--debug               - Send logging info to stdout\n"
                "--providerIp ip          - Use ip as IEC61850 provider ip\n"
                "--providerPort port      - Use port as IEC61850 provider port\n"
                "--iedIp ip               - ip is the IED IP address we want to connect to\n"
                "--command                - what to do:\n"
                "                             getFile      - save file from IED to path-to-local-store/ied-file\n"
                "                             getFileAttr  - dump directory information\n"
                "                             deleteFile   - delete selected file\n"
                "-f ied-dir|ied-file      - Use this directory or file\n"
                "-s path-to-local-store   - From where to read or write files on local machine\n"
                "\n"
                "\n"
                "Examples:\n");
    std::printf("   %s --providerIp 127.0.0.1 --providerPort 7001 --iedIp 192.168.10.20 --command getFileAttr\n",
                kName);
    std::fflush(stdout);
}

// Returns proceed = true only when every check has passed. On failure the record may be partly
// filled, and main uses only the exit status.
ParseResult ParseOptions(int argc, char** argv, Options* options) {
    static const option kLong[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"providerIp", required_argument, nullptr, kProviderIp},
        {"providerPort", required_argument, nullptr, kProviderPort},
        {"iedIp", required_argument, nullptr, kIedIp},
        {"command", required_argument, nullptr, kCommand},
        {"io-limit", required_argument, nullptr, kIoLimit},
        {nullptr, 0, nullptr, 0},
    };
    Options& o = *options;
    // getopt keeps its position in this global, so setting it back to 1 makes each call scan from
    // the first argument.
    optind = 1;
    int option = 0;
    while ((option = getopt_long(argc, argv, "?df:s:", kLong, nullptr)) != -1) {
        switch (option) {
        case 'd':
            // The flag counts from here on: an error in an option to the left of -d still goes to
            // standard error.
            o.debug = true;
            break;
        case kProviderIp:
            if (!ParseAddress(optarg, o.providerIp)) {
                Error(o, "ERROR: providerIp address format\n");
                return {false, -1};
            }
            o.providerIpGiven = true;
            break;
        case kIedIp:
            if (!ParseAddress(optarg, o.iedIp)) {
                Error(o, "ERROR: iedIp address format\n");
                return {false, -1};
            }
            o.iedIpGiven = true;
            break;
        case kProviderPort:
            o.providerPort = static_cast<int>(ParsePositive(optarg, 65535));
            // A bad port does not end the parsing. It leaves the flag false, even after an earlier
            // good one, and the networking check below the loop reports it with status -2.
            o.providerPortGiven = o.providerPort != 0;
            break;
        case kCommand: {
            const std::string text = std::string(optarg).substr(0, kCommandMax);
            if (text == "getFile") {
                o.command = Command::GetFile;
            } else if (text == "getFileAttr") {
                o.command = Command::GetFileAttr;
            } else if (text == "deleteFile") {
                o.command = Command::DeleteFile;
            } else {
                PrintUsage();
                return {false, -1};
            }
            break;
        }
        case 'f':
            o.iedPath = std::string(optarg).substr(0, kTextMax);
            break;
        case 's':
            o.localStore = std::string(optarg).substr(0, kTextMax);
            break;
        case kIoLimit:
            // The upper bound is the largest 32-bit int, so the cast loses nothing. A given 0 is
            // refused, since 0 in the record means that no limit was set.
            o.ioLimitMs = static_cast<int>(ParsePositive(optarg, 0x7fffffff));
            if (o.ioLimitMs == 0) {
                PrintUsage();
                Error(o, "ERROR: io-limit must be a number of milliseconds\n");
                return {false, -2};
            }
            break;
        default:  // -?, an unknown option or a missing argument
            PrintUsage();
            return {false, 0};
        }
    }

    const char* missing = nullptr;
    // The first check that fails picks the message. Command::None can only mean that --command was
    // absent, because an unknown command has already returned from the loop.
    if (o.command == Command::None) {
        missing = "ERROR: IO operation not supported or not selected at all\n";
    } else if (!o.providerIpGiven || !o.providerPortGiven || !o.iedIpGiven) {
        missing = "ERROR: check networking parameters\n";
    } else if (o.command == Command::GetFile && o.localStore.empty()) {
        // Only getFile needs a local store, and only getFileAttr may do without -f, in which case
        // it lists the root directory.
        missing = "ERROR: path-to-local-store missing\n";
    } else if (o.command != Command::GetFileAttr && o.iedPath.empty()) {
        missing = "ERROR: ied-dir|ied-file missing\n";
    }
    if (missing != nullptr) {
        PrintUsage();
        Error(o, "%s", missing);
        return {false, -2};
    }
    return {true, 0};
}

}  // namespace mmsfilecli
