// What mmsprovd answers, as lumox-app's IEC 61850 client takes it through libmmsprov: the
// first byte chooses the service (and the report count), the rest is the stream of reply bytes
// on the slot's socket, which ends after them. The client calls the service with the arguments
// it uses and reads the reply; value texts go on to the value walker as the client hands them.
#include "FuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "iec61850/ProviderClient.h"
#include "iec61850/ValueWalker.h"

namespace {

constexpr int kSlot = 7;

// Writes the reply bytes for the client to read and ends the stream after them; false when the
// socket pair cannot be made.
bool Connect(const uint8_t* data, size_t size, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const int room = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    return true;
}

void Walk(const char* definition, const char* values) {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("fuzz.provider");
    Gateway::Protocol::Iec61850::LeafTexts leaves, types;
    Gateway::Protocol::Iec61850::BuildObjectValues("LD0/GGIO1$ST$Ind1", definition, values, 0, nullptr, &leaves,
                                                   &types, logger);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static const bool ready = [] {
        iec61850_init();
        UserConnections[kSlot].isFree = 0;
        UserConnections[kSlot].ioLimitMs = 2000;
        return true;
    }();
    (void)ready;
    static std::vector<IEC61850_REPORT_DATA> reports(PROVIDER_REPORT_COUNT_MAX);
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 512 * 1024) return 0;
    int fds[2];
    if (!Connect(data, size, fds)) return 0;
    UserConnections[kSlot].socket = fds[0];

    int more = 0;
    char entry[PROVIDER_NAME_SIZE] = {};
    char text[PROVIDER_TEXT_SIZE] = {};
    char definition[PROVIDER_TEXT_SIZE] = {};
    char fileEntry[PROVIDER_FILE_ENTRY_SIZE] = {};
    char time[PROVIDER_TIME_SIZE] = {};
    static std::vector<char> content(PROVIDER_FILE_SIZE_MAX + 1);
    const char* members[] = {"LD0/GGIO1$ST$Ind1", "LD0/GGIO1$ST$Ind2", nullptr};
    const char* components[] = {"ST", "Ind1", nullptr};
    const char* written[] = {"CO$SPCSO1$Oper$ctlVal", nullptr};
    char value0[PROVIDER_NAME_SIZE] = "true";  // the error text comes back here
    char* values[] = {value0, nullptr};
    char result0[PROVIDER_TEXT_SIZE] = {};
    char* results[] = {result0, nullptr};
    switch (choice % 24) {
        case 0: iec61850_test(kSlot); break;
        case 1:
            // The directory is read entry by entry while more follow (as the client's model does).
            for (int i = 0; i < 64 && iec61850_getServerDirectory(kSlot, 0, &more, entry) == 0 && more == 1; ++i) {
            }
            break;
        case 2:
            for (int i = 0; i < 64 && iec61850_getLogicalDeviceDirectory(kSlot, "LD0", &more, entry) == 0 && more == 1;
                 ++i) {
            }
            break;
        case 3:
            for (int i = 0;
                 i < 64 && iec61850_getLogicalNodeDirectory(kSlot, "LD0", "GGIO1", 0, "ST", &more, entry) == 0 && more == 1;
                 ++i) {
            }
            break;
        case 4: iec61850_getDataSetDirectory(kSlot, "LD0", "LLN0", "DS1", &more, entry); break;
        case 5:
            // The definition, then the values of one data object: both go to the walker.
            if (iec61850_getDataDefinition(kSlot, "LD0", "GGIO1", "ST", "Ind1", "", definition) == 0 &&
                iec61850_getDataValues(kSlot, "LD0", "GGIO1", "ST", "Ind1", "", text) == 0) {
                Walk(definition, text);
            }
            break;
        case 6:
            std::strcpy(text, "true");
            iec61850_setDataValues(kSlot, "LD0", "GGIO1", "CO", "SPCSO1$Oper$ctlVal", "", text);
            break;
        case 7: iec61850_getBrcbValues(kSlot, "LD0", "LLN0", "brcb01", "", text); break;
        case 8:
            std::strcpy(text, "RptEna=1");
            iec61850_setBrcbValues(kSlot, "LD0", "LLN0", "brcb01", "", text);
            break;
        case 9: iec61850_getUrcbValues(kSlot, "LD0", "LLN0", "urcb01", "", text); break;
        case 10:
            std::strcpy(text, "RptEna=1");
            iec61850_setUrcbValues(kSlot, "LD0", "LLN0", "urcb01", "", text);
            break;
        case 11: iec61850_getGocbValues(kSlot, "LD0", "LLN0", "gcb01", "", text); break;
        case 12: iec61850_select(kSlot, "LD0", "CSWI1", "CO", "Pos", text); break;
        case 13:
            std::strcpy(text, "true");
            iec61850_selectWithValue(kSlot, "LD0", "CSWI1", "CO", "Pos", text, "", "0", "0");
            break;
        case 14:
            std::strcpy(text, "true");
            iec61850_operate(kSlot, "LD0", "CSWI1", "CO", "Pos", text, "", "0", "0");
            break;
        case 15:
            std::strcpy(text, "true");
            iec61850_cancel(kSlot, "LD0", "CSWI1", "CO", "Pos", text, "", "0");
            break;
        case 16: iec61850_createDataSet(kSlot, "LD0/LLN0$DS1", members); break;
        case 17: iec61850_deleteDataSet(kSlot, "LD0/LLN0$DS1"); break;
        case 18: {
            // A report count from the choice's upper bits: 0 (is one queued?) to 7 entries.
            const int count = (choice >> 5) & 7;
            iec61850_report(kSlot, 0, &more, count, count == 0 ? nullptr : reports.data());
            iec61850_reportMms(kSlot, 0, &more, count, count == 0 ? nullptr : reports.data());
            for (int i = 0; i < count; ++i) {
                volatile size_t n = strnlen(reports[static_cast<size_t>(i)].value, PROVIDER_TEXT_SIZE);
                if (n >= PROVIDER_TEXT_SIZE) __builtin_trap();
            }
            break;
        }
        case 19: iec61850_reportQueueSize(kSlot); break;
        case 20:
            for (int i = 0; i < 64 && iec61850_getFileAttributeValues(kSlot, "/", fileEntry, &more) == 0 && more == 1;
                 ++i) {
            }
            break;
        case 21: iec61850_getFile(kSlot, "COMTRADE/a.cfg", "4000", content.data()); break;
        case 22: iec61850_getUtcTime(kSlot, time); break;
        default:
            mms_read(kSlot, "LD0/GGIO1", components, entry);
            mms_write(kSlot, "LD0/GGIO1", written, values, results);
            iec61850_deleteFile(kSlot, "a.cfg");
            break;
    }
    UserConnections[kSlot].socket = -1;
    close(fds[0]);
    close(fds[1]);
    return 0;
}
