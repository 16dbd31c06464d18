/*
 * Runs one station's side of a link: it wraps outgoing segments, filters incoming frames by
 * address and direction, answers primary frames and watches for silence. OnLowerUp() has to come
 * first, since frames, sends and timer ticks are dropped while online_ is false. OnFrame() stamps
 * lastReceive_, from which OnTimer() and NextDeadline() work out when to ask for the link status.
 * The object has no locking, so calls must not overlap.
 */
#include "dnp3stack/LinkLayer.h"

namespace Gateway::Dnp3Stack {

LinkLayer::LinkLayer(const LinkConfig& config, ILinkLayerUser& user) : config_(config), user_(user) {}

void LinkLayer::OnLowerUp(SteadyTime now) {
    online_ = true;
    // A new connection starts unreset: confirmed data and link tests go unanswered until the peer
    // sends a reset, after which the first counted frame is expected with FCB set.
    secondaryReset_ = false;
    expectedFcb_ = true;
    keepAlive_ = KeepAlive::Idle;
    lastReceive_ = now;
}

void LinkLayer::OnLowerDown() {
    online_ = false;
    keepAlive_ = KeepAlive::Idle;
}

void LinkLayer::SendSecondary(LinkFunction function) {
    LinkHeader h;
    h.dir = config_.IsMaster;
    h.prm = false;
    h.function = static_cast<uint8_t>(function) & 0x0F;
    h.destination = config_.RemoteAddr;
    h.source = config_.LocalAddr;
    user_.SendBytes(EncodeLinkFrame(h, nullptr, 0));
}

void LinkLayer::SendPrimary(LinkFunction function, const std::vector<uint8_t>& user) {
    LinkHeader h;
    h.dir = config_.IsMaster;
    h.prm = true;
    h.function = static_cast<uint8_t>(function) & 0x0F;
    h.destination = config_.RemoteAddr;
    h.source = config_.LocalAddr;
    user_.SendBytes(EncodeLinkFrame(h, user));
}

void LinkLayer::Send(const std::vector<uint8_t>& segment) {
    if (!online_) return;
    SendPrimary(LinkFunction::PRI_UNCONFIRMED_USER_DATA, segment);
}

void LinkLayer::OnFrame(const LinkFrame& frame, SteadyTime now) {
    if (!online_) return;
    const LinkHeader& h = frame.header;
    if (h.destination != config_.LocalAddr || h.source != config_.RemoteAddr) {
        ++stats_.wrongAddress;
        return;
    }
    // The direction bit tells which role sent the frame, so one equal to our own comes from a
    // station of the same role.
    if (h.dir == config_.IsMaster) {
        ++stats_.wrongDirection;
        return;
    }
    // Stamped only after both filters, so traffic for other stations doesn't put off the
    // keep-alive.
    lastReceive_ = now;
    switch (h.Function()) {
        case LinkFunction::PRI_RESET_LINK_STATES:
            secondaryReset_ = true;
            expectedFcb_ = true;
            SendSecondary(LinkFunction::SEC_ACK);
            break;
        case LinkFunction::PRI_TEST_LINK_STATES:
            if (!secondaryReset_) {
                ++stats_.unexpected;
                break;
            }
            if (h.fcb == expectedFcb_) expectedFcb_ = !expectedFcb_;
            SendSecondary(LinkFunction::SEC_ACK);
            break;
        case LinkFunction::PRI_REQUEST_LINK_STATUS:
            SendSecondary(LinkFunction::SEC_LINK_STATUS);
            break;
        case LinkFunction::PRI_CONFIRMED_USER_DATA:
            if (!secondaryReset_) {
                ++stats_.unexpected;
                break;
            }
            // A repeat means the peer missed the acknowledgement, so it is acknowledged again but
            // not delivered twice. After a reset FCB 1 is delivered and 0 is expected next; a
            // second frame with FCB 1 only counts in repeatedFrames.
            SendSecondary(LinkFunction::SEC_ACK);
            if (h.fcb == expectedFcb_) {
                expectedFcb_ = !expectedFcb_;
                user_.OnUserData(frame.userData);
            } else {
                ++stats_.repeatedFrames;
            }
            break;
        case LinkFunction::PRI_UNCONFIRMED_USER_DATA:
            user_.OnUserData(frame.userData);
            break;
        case LinkFunction::SEC_LINK_STATUS:
            if (keepAlive_ == KeepAlive::AwaitingStatus) {
                keepAlive_ = KeepAlive::Idle;
                user_.OnKeepAliveSuccess();
            } else {
                ++stats_.unexpected;
            }
            break;
        case LinkFunction::SEC_ACK:
        case LinkFunction::SEC_NACK:
        case LinkFunction::SEC_NOT_SUPPORTED:
        default:
            ++stats_.unexpected;
            break;
    }
}

void LinkLayer::OnTimer(SteadyTime now) {
    if (!online_) return;
    switch (keepAlive_) {
        case KeepAlive::Idle:
            if (now - lastReceive_ >= config_.KeepAliveTimeout.ToChrono()) {
                // State and deadline change before the calls out, so NextDeadline() already gives
                // the status deadline if the user asks from inside them.
                keepAlive_ = KeepAlive::AwaitingStatus;
                statusDeadline_ = now + config_.Timeout.ToChrono();
                SendPrimary(LinkFunction::PRI_REQUEST_LINK_STATUS, {});
                user_.OnKeepAliveInitiated();
            }
            break;
        case KeepAlive::AwaitingStatus:
            if (now >= statusDeadline_) {
                // The failure is only reported; this layer stays online and what follows is up to
                // the user.
                keepAlive_ = KeepAlive::Idle;
                lastReceive_ = now;  // the next request after another quiet period
                user_.OnKeepAliveFailure();
            }
            break;
    }
}

std::optional<SteadyTime> LinkLayer::NextDeadline() const {
    if (!online_) return std::nullopt;
    if (keepAlive_ == KeepAlive::AwaitingStatus) return statusDeadline_;
    return lastReceive_ + config_.KeepAliveTimeout.ToChrono();
}

}  // namespace Gateway::Dnp3Stack
