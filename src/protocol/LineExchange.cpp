// The request/answer match of a self-scheduled master's line.
#include "port/Port.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"

void Channel2Protocol::AnswerMissed(uint32_t silenceMs, uint32_t longestMs) {
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    if (port) port->Quiet().AnswerMissed(port->GetConnectionSerial(), silenceMs, longestMs);
}

// True also when there is no active port, so a caller is not held up by a missing line. On false a
// further run has already been requested.
bool Channel2Protocol::LineSettled() {
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    if (!port) return true;
    Gateway::Port::LineQuiet& quiet = port->Quiet();
    Gateway::Port::IoBuffer* buffers = port->GetIoBuffer();
    if (quiet.Settle(buffers != nullptr ? buffers->GetIn() : nullptr, port->GetConnectionSerial())) return true;
    // The wait is passed as an absolute UTC time: with 30 ms remaining, the request is for now
    // plus 30 ms.
    RequestDelayAtMost(::protocol::UtcNow() + boost::posix_time::milliseconds(quiet.RemainingMs()));
    return false;
}
