#pragma once
// The service loop of one provider connection: read a request, serve it, write its reply, until
// the release, a protocol error, an unknown code or a stop.
#include "iec61850/DaemonRequests.h"
#include "iec61850/DaemonSession.h"
#include "iec61850/DaemonStream.h"

#include <csignal>

namespace Gateway::Provider {

class ServiceLoop {
public:
    ServiceLoop(ByteStream& stream, Session& session) : stream_(stream), session_(session) {}

    // Serves requests until the connection ends; a non-zero *stop ends it after the request in
    // work.
    void Run(const volatile sig_atomic_t* stop = nullptr);
    // Serves one request; false when the connection ends after it.
    bool ServeNext();

private:
    ByteStream& stream_;
    Session& session_;
    Request request_;  // the child's one working area
    Reply reply_;
};

}  // namespace Gateway::Provider
