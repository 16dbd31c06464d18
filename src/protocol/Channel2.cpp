/*
 * Performs one run of the channel cycle and arms the next. ChannelMain takes the current protocol,
 * updates its status from the connection state, and lets that status decide whether the protocol
 * is stepped, skipped or has its port closed. The step result and the time the protocol asked for
 * become the delay passed to StartIn. Apart from the early return for an aborted wait or an empty
 * channel, each path ends in one StartIn call; a new path without it would leave no next run
 * armed. OnTimeoutStreak and ClosesRemovedPort are the points where a derived channel changes the
 * reaction.
 */
#include "protocol/Channel2.h"

#include <boost/asio/error.hpp>

#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"

using boost::posix_time::time_duration;

Channel2::Channel2(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)
    : ProtocolChannel(gateway, setupChannel, node) {}

time_duration Channel2::OnTimeoutStreak(const time_duration& delay) {
    ForceDisconnect();
    return delay;
}

// Stops the cycle while the object is still a Channel2: once this destructor has ended, a virtual
// call no longer reaches ChannelMain of this class.
Channel2::~Channel2() { StopCycle(); }

bool Channel2::ClosesRemovedPort() const { return GetProtocolCount() == 1; }

void Channel2::ChannelMain(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || GetProtocolCount() == 0) return;

    time_duration delay = kDefaultStep;
    CProtocol* protocol = GetCurrentProtocol();
    // A disconnect of this run ends the connection it served, not one that came since.
    NoteRunConnection();
    // A channel without a port (a server with sockets of its own) is not connected; asked
    // without the exception GetActivePort throws, since such a channel runs at every request.
    bool connected = false;
    if (GetPortCount() != 0) {
        try {
            connected = GetActivePort()->IsConnected();
        } catch (...) {
            connected = false;
        }
    }
    const bool single = GetProtocolCount() == 1;
    // The protocol asks for a point in time, not a span, so the current time is subtracted. A time
    // already past gives a negative delay, which the callers below treat as due at once. Without a
    // request, delay keeps its value and false is returned.
    auto requested = [&]() -> bool {
        if (!protocol->HasRequestedDelay()) return false;
        delay = protocol->TakeRequestedDelay() - protocol::UtcNow();
        IdleCheck(delay);
        return true;
    };

    const uint8_t state = protocol->UpdateProtocolStatus(connected);
    AllowAnswerOnReceive(state == ProtocolStatus::Ok || state == ProtocolStatus::Retry);
    switch (state) {
        case ProtocolStatus::Ok:
        case ProtocolStatus::Retry: {
            uint32_t txLength = 0;
            // A protocol that asks for its next step at once (an answer taken, the next request
            // due) gets it in this run, a few steps at most, instead of a wake-up each.
            for (int step = 0;; ++step) {
                // At most nine calls in a run: steps 0 to 7 may continue, step 8 ends the loop
                // even if the next step is already due.
                const int result = protocol->ProcessData(nullptr, 0, nullptr, &txLength, 0);
                const bool more = step < kStepsPerRun;
                if (result == CProtocol::Nothing) {
                    // The run ends here without NextProtocol, so a protocol with nothing to do
                    // stays the current one.
                    if (!requested()) delay = IdleStep(connected);
                    if (delay <= time_duration(0, 0, 0) && more) continue;
                    StartIn(delay);
                    return;
                }
                if (result == CProtocol::Success) {
                    if (protocol->SetClearTimeoutAndOkProtocolStatus()) protocol->RefreshAllValues();
                    if (single && !requested()) delay = kDefaultStep;
                    if (single && delay <= time_duration(0, 0, 0) && more) continue;
                } else if (result == CProtocol::Failure) {
                    if (!protocol->SetTryWaitProtocolStatus()) delay = OnTimeoutStreak(delay);
                    // With one protocol, a time it asked for replaces even the delay
                    // OnTimeoutStreak returned.
                    if (single) requested();
                }
                NextProtocol();
                break;
            }
            break;
        }
        case ProtocolStatus::Removed:
            if (ClosesRemovedPort()) {
                try {
                    PortSharedPtr port = GetActivePort();
                    auto* tcp = dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port.get());
                    if (tcp != nullptr && tcp->IsConnected()) port->Close("Removed from polling");
                } catch (const std::exception&) {
                }
            }
            NextProtocol();
            break;
        case ProtocolStatus::Timeout:
            delay = NextDelay(time_duration(0, 0, 0), protocol);
            NextProtocol();
            break;
        case ProtocolStatus::Disabled: {
            uint32_t txLength = 0;
            const int result = protocol->ProcessData(nullptr, 0, nullptr, &txLength, 0);
            if (result == CProtocol::Success) {
                StartIn(NextDelay(boost::posix_time::seconds(1), protocol));
                return;
            }
            if (result == CProtocol::Nothing || result == CProtocol::Failure)
                delay = NextDelay(boost::posix_time::seconds(1), protocol);
            NextProtocol();
            break;
        }
        default: {
            if (single) {
                NextProtocol();
                StartIn(boost::posix_time::seconds(1));
                return;
            }
            // Counted so that a channel whose protocols are all waiting pauses for a second; the
            // zero delay used for several protocols would make it run round them without a break.
            std::size_t waiting = 0;
            for (CProtocol* p : GetProtocols())
                if (p->GetStatus().GetState() == ProtocolStatus::Waiting) ++waiting;
            NextProtocol();
            if (waiting == GetProtocolCount()) {
                StartIn(boost::posix_time::seconds(1));
                return;
            }
            break;
        }
    }
    if (GetProtocolCount() > 1) delay = time_duration(0, 0, 0);
    StartIn(delay);
}
