#pragma once
// The process of mmsprovd: detaching in daemon mode, the configuration file, the listener on the
// provider address, one child process per accepted connection, and the signals.
#include "iec61850/DaemonOptions.h"
#include "iec61850/DaemonSession.h"

#include <cstdint>

namespace Gateway::Provider {

// Whether a peer is served: it must be this host, i.e. the accepted socket's own address or a
// loopback address (127/8). Addresses in network order, first byte the first number.
bool PeerServed(const uint8_t peer[4], const uint8_t local[4]);

// Runs the daemon until SIGINT or a failure; the exit status (0 for the first process of daemon
// mode, 1 for socket failures, -1 for fork, setsid, configuration file and SIGINT).
int RunDaemon(const DaemonOptions& options, ClientFactory factory);

}  // namespace Gateway::Provider
