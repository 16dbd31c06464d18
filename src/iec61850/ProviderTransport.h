// Inside libmmsprov: moving bytes on a slot's socket within its time limit, and the exchange
// that holds the slot's mutex from the service code to the last byte of the reply. None of
// these names leave the shared library.
#pragma once

#include "iec61850/ProviderClient.h"

#define MMSPROV_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// Moves exactly count bytes within limitMs; returns count, or ERROR_SOCKET_IO on an error, the
// end of the stream or the time limit. Interrupted calls are repeated. Sends never raise SIGPIPE.
MMSPROV_HIDDEN int socket_read(int fd, void* buffer, int count, int limitMs);
MMSPROV_HIDDEN int socket_write(int fd, const void* buffer, int count, int limitMs);

// One fixed-record exchange: the service code, the body (when not null), then replyLength bytes
// of reply. extraWaitMs lengthens the time limit of the reply's read.
MMSPROV_HIDDEN int requestConfirmation(ConnectionSlot* slot, int service, const void* body, int bodyLength,
                                       void* reply, int replyLength, int extraWaitMs);
}

struct sockaddr_in;

namespace mmsprov {

// Connects the socket within limitMs; false when the connection failed or took longer.
bool ConnectWithin(int fd, const sockaddr_in& address, int limitMs);

// A fixed-record exchange whose reply is one int32 status: the transport error or that status.
int StatusOf(ConnectionSlot* slot, int service, const void* body, int bodyLength);

// The slot of an index when it is associated; else ERROR_ID or ERROR_USER_SOCKET.
int SlotOf(long index, ConnectionSlot** slot);

// The time limit of one socket read or write on the slot.
int IoLimitMs(const ConnectionSlot& slot);

// Copies a text into a fixed field of size bytes, cut at size - 1 and zero-filled; null is empty.
void PutText(char* field, int size, const char* text);
// True when the text (null counts as empty) fits a field of size bytes with its terminator.
bool Fits(const char* text, int size);
// True when the text is there (not null) and fits a field of size bytes with its terminator.
bool Given(const char* text, int size);
// Copies a received field of size bytes into a caller buffer, terminated at size - 1.
void TakeText(char* out, const char* field, int size);

// A streamed exchange: locks the slot's mutex for its lifetime, sends elements one by one and
// reads the reply. The first failure sticks; Finish unlocks and gives the result. A read or write
// that fails, ends or takes longer than its limit, and a reply out of step, leave the slot's
// stream at an unknown point: the stream is shut down, so that no later exchange of the slot
// takes a late reply for its own. Every later exchange fails at once, until the slot's release.
class Exchange {
public:
    explicit Exchange(ConnectionSlot* slot);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    bool Ok() const { return result_ == 0; }
    int Result() const { return result_; }

    // Each returns false and records its error code when it fails (or an earlier step did).
    bool Send(const void* data, int length, int errorCode);
    bool SendInt(int32_t value, int errorCode = ERROR_WRITE_REQ_SERVICE);
    bool SendCounted(const char* text, int errorCode = ERROR_WRITE_REQ_SERVICE);
    bool Receive(void* data, int length, int extraWaitMs = 0);
    bool ReceiveInt(int32_t* value, int extraWaitMs = 0);
    // Reads and drops length bytes.
    bool Drain(long length);
    // Records a failure that leaves the stream in step (an argument, a reply too long to take).
    void Fail(int errorCode);
    // Records a failure of the stream itself and shuts the stream down.
    void Break(int errorCode);

    // Unlocks the slot; an unlock failure replaces the result.
    int Finish(int result);
    int Finish() { return Finish(result_); }

private:
    ConnectionSlot* slot_;
    bool locked_ = false;
    int result_ = 0;
};

}  // namespace mmsprov
