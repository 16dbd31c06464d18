// mmsfilecli: lists, fetches or deletes files on an IED through a running mmsprovd.
#include <cstring>

#include "FileClientOptions.h"
#include "FileCommands.h"
#include "iec61850/ProviderClient.h"

using namespace mmsfilecli;

namespace {

// The command failed: a file not deleted, a path not listed, what getFile was asked for not
// stored (after the release, with an error line that says which).
constexpr int kCommandFailed = -5;

const char* CommandText(Command command) {
    switch (command) {
    case Command::GetFile: return "getFile";
    case Command::GetFileAttr: return "getFileAttr";
    case Command::DeleteFile: return "deleteFile";
    default: return "";
    }
}

// Builds the association request from the two addresses, the port and fixed selectors.
AssociateRecord Association(const Options& o) {
    AssociateRecord record;
    // Zeroing the record first gives a defined value to every field that is not set below and to
    // the unused tail of each selector.
    std::memset(&record, 0, sizeof record);
    record.timeoutMs = 1000;
    std::memcpy(record.iedAddress, o.iedIp, 4);
    std::memcpy(record.providerAddress, o.providerIp, 4);
    record.providerPort = o.providerPort;
    const uint8_t pSelector[] = {0x00, 0x00, 0x00, 0x01};
    const uint8_t sessionAndTransport[] = {0x00, 0x01};
    // Each length must match the bytes copied after it: 4 for the presentation selector, 2 each
    // for session and transport.
    record.pSelectorLength = sizeof pSelector;
    std::memcpy(record.pSelector, pSelector, sizeof pSelector);
    record.sSelectorLength = sizeof sessionAndTransport;
    std::memcpy(record.sSelector, sessionAndTransport, sizeof sessionAndTransport);
    record.tSelectorLength = sizeof sessionAndTransport;
    std::memcpy(record.tSelector, sessionAndTransport, sizeof sessionAndTransport);
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const ParseResult parsed = ParseOptions(argc, argv, &o);
    // Nothing has been opened yet, so the program can leave without a release.
    if (!parsed.proceed) return parsed.exitStatus;

    Log(o, "New client\n");
    Log(o, "providerIp: %d.%d.%d.%d\n", o.providerIp[0], o.providerIp[1], o.providerIp[2], o.providerIp[3]);
    Log(o, "providerPort: %d\n", o.providerPort);
    Log(o, "iedIp: %d.%d.%d.%d\n", o.iedIp[0], o.iedIp[1], o.iedIp[2], o.iedIp[3]);
    Log(o, "command: %s\n", CommandText(o.command));
    if (o.iedPath.empty()) {
        Log(o, "ied-dir|ied-file: using root directory\n");
    } else {
        Log(o, "ied-dir|ied-file: %s\n", o.iedPath.c_str());
    }
    Log(o, "path-to-local-store: %s\n", o.localStore.c_str());

    AssociateRecord record = Association(o);
    // Replaces the 1000 from Association, so the associate call gets 2000.
    record.timeoutMs = 2000;
    char version[16];
    iec61850_version(version, sizeof version);
    Log(o, "iec61850_version() ... %s\n", version);
    // The library has to be initialised before the association; the exit statuses -3 and -4 tell
    // the two failures apart.
    const int initialised = iec61850_init();
    if (initialised != 0) {
        Error(o, "error, %d\n", initialised);
        return -3;
    }
    int index = -1;
    const int associated = iec61850_associate(&record, &index);
    if (associated != 0) {
        // The connection closes with the process.
        Error(o, "error for ip  %d.%d.%d.%d status = %d, sap = %d\n", o.iedIp[0], o.iedIp[1], o.iedIp[2],
              o.iedIp[3], associated, index);
        return -4;
    }
    Log(o, "iec61850_associate() status = %d, sap = %d\n", associated, index);
    // The limit is set per association, so it needs the index from the associate call and must
    // come before the first file command. With 0 the call is left out and the library's default
    // stays.
    if (o.ioLimitMs > 0) mmsprov_set_io_limit(index, o.ioLimitMs);

    // The result is only kept here, so that a failed command still releases its association.
    const bool done = o.command == Command::DeleteFile ? DeleteFile(o, index) : ListOrFetch(o, index);

    const int released = iec61850_release(static_cast<unsigned>(index));
    if (released != 0) {
        Error(o, "iec61850_release() error, %d\n", released);
        // A failed release outranks a failed command. A POSIX shell sees only the low eight bits
        // of a status: -1111 shows as 169, and kCommandFailed, -5, as 251.
        return -1111;
    }
    Log(o, "iec61850_release() ok, %d\n", released);
    if (!done) return kCommandFailed;
    Log(o, "All done!\n");
    return 0;
}
