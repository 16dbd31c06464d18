// The slot table: initialisation, association, release, keep-alive and the time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iec61850/ProviderTransport.h"

using mmsprov::SlotOf;

extern "C" {

ConnectionSlot UserConnections[MMSPROV_CONNECTIONS];
pthread_mutex_t ConnectionsMutex = PTHREAD_MUTEX_INITIALIZER;
int32_t UeInit = 1;

}  // extern "C"

namespace {

const int kVersionMajor = 0;
const int kVersionMinor = 1;
const int kIoLimitFloorMs = 30000;

// Without a limit of its own a slot's reads and writes wait at least 30 s, and ten times the
// association's time-out for slow IEDs, so that a release (5 s) and long exchanges finish.
int32_t DefaultIoLimitMs(int32_t timeoutMs) {
    const int64_t scaled = static_cast<int64_t>(timeoutMs) * 10;
    if (scaled <= kIoLimitFloorMs) return kIoLimitFloorMs;
    return scaled > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(scaled);
}

// Takes the first free slot under ConnectionsMutex.
int TakeSlot(int32_t timeoutMs, int* index) {
    if (pthread_mutex_lock(&ConnectionsMutex) != 0) return ERROR_MUTEX_LOCK;
    int result = ERROR_NO_CONNECTIONS;
    for (int i = 0; i < MMSPROV_CONNECTIONS; ++i) {
        ConnectionSlot& slot = UserConnections[i];
        if (slot.isFree == 0) continue;
        slot.socket = -1;
        slot.ioLimitMs = 0;
        slot.defaultIoLimitMs = DefaultIoLimitMs(timeoutMs);
        __atomic_store_n(&slot.isFree, 0, __ATOMIC_RELEASE);
        *index = i;
        result = 0;
        break;
    }
    if (pthread_mutex_unlock(&ConnectionsMutex) != 0) return ERROR_MUTEX_UNLOCK;
    return result;
}

}  // namespace

extern "C" {

int iec61850_init(void) {
    if (__atomic_load_n(&UeInit, __ATOMIC_ACQUIRE) == 0) return ERROR_INIT;
    if (pthread_mutex_init(&ConnectionsMutex, nullptr) != 0) return ERROR_MUTEX_INIT;
    if (pthread_mutex_lock(&ConnectionsMutex) != 0) return ERROR_MUTEX_LOCK;
    int result = 0;
    for (ConnectionSlot& slot : UserConnections) {
        slot.isFree = 1;
        slot.socket = -1;
        slot.ioLimitMs = 0;
        slot.defaultIoLimitMs = kIoLimitFloorMs;
        if (pthread_mutex_init(&slot.mutex, nullptr) != 0) {
            result = ERROR_MUTEX_INIT;
            break;
        }
    }
    __atomic_store_n(&UeInit, 0, __ATOMIC_RELEASE);
    if (pthread_mutex_unlock(&ConnectionsMutex) != 0) return ERROR_MUTEX_UNLOCK;
    return result;
}

void iec61850_version(char* text, unsigned size) {
    if (text == nullptr || size < 3) return;
    snprintf(text, size - 1, "%d.%d", kVersionMajor, kVersionMinor);
    text[size - 1] = '\0';
}

int iec61850_associate(const AssociateRecord* record, int* index) {
    if (record == nullptr || index == nullptr) return ERROR_ATTR;
    if (__atomic_load_n(&UeInit, __ATOMIC_ACQUIRE) != 0) return ERROR_NO_CONNECTIONS;
    int taken = -1;
    const int took = TakeSlot(record->timeoutMs, &taken);
    if (took != 0 && taken < 0) return took;
    *index = taken;
    if (took != 0) return took;
    ConnectionSlot* slot = &UserConnections[taken];

    // Opened and connected outside ConnectionsMutex, so a slow daemon holds up no other slot.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_PROVIDER_SOCKET;
    slot->socket = fd;
    // A request goes out as its code and then its body: neither waits for the other's answer.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    sockaddr_in daemon{};
    daemon.sin_family = AF_INET;
    memcpy(&daemon.sin_addr, record->providerAddress, sizeof record->providerAddress);
    daemon.sin_port = htons(static_cast<uint16_t>(record->providerPort));
    if (!mmsprov::ConnectWithin(fd, daemon, mmsprov::IoLimitMs(*slot))) return ERROR_PROVIDER_CONNECT;

    return mmsprov::StatusOf(slot, SERVICE_ASSOCIATE, record, sizeof *record);
}

int iec61850_release(unsigned index) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;

    // The daemon answers by closing the connection about 5 s later: whatever the read meets
    // ends the release.
    {
        mmsprov::Exchange exchange(slot);
        int32_t ignored = 0;
        if (exchange.SendInt(SERVICE_RELEASE)) exchange.ReceiveInt(&ignored);
        exchange.Finish(0);
    }

    const bool locked = pthread_mutex_lock(&ConnectionsMutex) == 0;
    int result = locked ? 0 : ERROR_MUTEX_LOCK;
    if (slot->socket >= 0 && close(slot->socket) != 0 && result == 0) result = ERROR_CLOSE_RELEASE;
    slot->socket = -1;
    slot->ioLimitMs = 0;
    __atomic_store_n(&slot->isFree, 1, __ATOMIC_RELEASE);
    if (locked && pthread_mutex_unlock(&ConnectionsMutex) != 0) return ERROR_MUTEX_UNLOCK;
    return result;
}

int iec61850_test(unsigned index) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    return mmsprov::StatusOf(slot, SERVICE_TEST, nullptr, 0);
}

int mmsprov_set_io_limit(int index, int ms) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    __atomic_store_n(&slot->ioLimitMs, ms > 0 ? ms : 0, __ATOMIC_RELAXED);
    return 0;
}

}  // extern "C"
