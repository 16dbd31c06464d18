// Bytes from a provider client through mmsprovd's service loop: the request decoder reads every
// request as the connection's child would, and each is answered with its reply record (no MMS
// client: the association fails and every other service answers "not connected").
#include "FuzzSupport.h"

#include "iec61850/DaemonServiceLoop.h"

#include <cstdio>

using namespace Gateway::Provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* const nowhere = std::fopen("/dev/null", "w");  // the log lines are formatted, not kept
    static DaemonLog log(nowhere);
    SessionOptions options;
    options.configFile = "/nonexistent/Rfc1006.cfg";
    options.ntpInvalidFile = "/nonexistent/ntp_invalid";
    MemoryStream stream(data, size);
    stream.LimitKept(0);
    Session session(options, log);
    ServiceLoop(stream, session).Run();
    return 0;
}
