/*
 * Drives one balanced serial link as a state machine stepped by main. A cycle takes at most one
 * received frame; its handler sends the secondary answer and moves the shared flags, and sendStep
 * then picks at most one primary frame from those flags and the timers t1 and t3. One user data
 * frame at a time lives in pending_ until it is confirmed or given up. A cycle that delivers an
 * ASDU ends before sendStep, and ReceivedDataProcessed must be called before the next main, which
 * forgets the delivered length.
 */
#include "iec60870/CIec101BalancedLinkLayer.h"

#include <algorithm>
#include <sstream>

#include "iec60870/CPortBuffer.h"
#include "iec60870/IecTimeTags.h"
#include "iec60870/LinkLayerToSystem.h"
#include "protocol/Clock.h"
#include "runtime/Metrics.h"

using ft12::kDfc;
using ft12::kDir;
using ft12::kFcb;
using ft12::kFcv;
using ft12::kPrm;

namespace {

// DIR and the frame count bit are added at each sending, since both depend on the state of the
// link at that moment.
constexpr uint8_t kControlUserData = kPrm | kFcv | CIec101BalancedLinkLayer::USER_DATA;
// The type identification of a clock synchronisation command (C_CS_NA_1).
constexpr uint8_t kClockSyncType = 103;

// Whether the ASDU of a frame, at asduAt, is a clock synchronisation command: C_CS_NA_1 with the
// cause activation. Its time is that of its sending. Its confirmation, or its refusal, mirrors
// the command's time and is an answer like any other: repeated as it is, never moved on and never
// dropped for being of a previous session.
bool CarriesClockSyncCommand(const uint8_t* frame, uint32_t length, uint32_t asduAt) {
    // The length test also covers a cleared pending frame: with length 0 nothing is read and the
    // answer is false, which LinkLayerConnected relies on.
    if (length <= asduAt + 2u || frame[asduAt] != kClockSyncType) return false;
    const uint8_t cause = frame[asduAt + 2];
    // The low six bits are the cause, 0x40 marks a negative answer and the test bit 0x80 is
    // ignored: 0x06 and 0x86 match, 0x07 (activation confirmation) and 0x46 do not.
    return (cause & 0x3F) == 6 && (cause & 0x40) == 0;
}

// Turns a count of sendings into a count of repetitions: 3 gives 2, while 0 and 1 both give 0. The
// clamp keeps a large setting from wrapping in 16 bits: 70000 gives 65535.
uint16_t RepetitionLimit(uint32_t transmissionCount) {
    return static_cast<uint16_t>(transmissionCount > 1 ? (transmissionCount - 1 > 0xFFFF ? 0xFFFF : transmissionCount - 1) : 0);
}

}  // namespace

CIec101BalancedLinkLayer::CIec101BalancedLinkLayer(uint32_t linkAddress, uint32_t addressLength,
                                                   uint32_t responseTimeoutMs, uint32_t idleSeconds,
                                                   uint32_t transmissionCount, bool controlling)
    : CFt12LinkLayer(linkAddress, addressLength, responseTimeoutMs, idleSeconds, ""),
      dir_(controlling),
      fcbNext_(controlling ? 1 : 0),
      repetitionLimit_(RepetitionLimit(transmissionCount)),
      tdcWorkaround_(BoolSetting("protocol.iec101b.tdc-workaround")) {
    // A setting of 0 falls back to the response time-out. The interval is set here and the timer
    // stopped at once; it is restarted when an acknowledgement ends an outstanding status poll.
    const uint32_t dfcDelay = UIntSetting("protocol.iec101b.dfc-delay");
    dfcPollTimer_.StartMs(dfcDelay != 0 ? dfcDelay : responseTimeoutMs);
    dfcPollTimer_.Stop();
    Port().RestartT3Timer();
}

CIec101BalancedLinkLayer::~CIec101BalancedLinkLayer() = default;

const char* CIec101BalancedLinkLayer::LinkFunctionName(bool primary, uint8_t function) {
    if (primary) {
        switch (function) {
            case RESET_LINK: return "RESET_LINK";
            case TEST_LINK: return "TEST_LINK";
            case USER_DATA: return "USER_DATA";
            case USER_DATA_NO_REPLY: return "USER_DATA_NO_REPLAY";
            case REQUEST_STATUS: return "REQUEST_STATUS";
            default: return "UNKNOWN_FUNCTION";
        }
    }
    switch (function) {
        case ACK: return "ACK";
        case NACK: return "NACK";
        case SEND_USER_DATA: return "SEND_USER_DATA";
        case RESPOND_NO_DATA: return "NO_DATA";
        case STATUS_OK: return "STATUS_OK";
        case NOT_IMPLEMENTED: return "NOT_IMPLEMENTED";
        default: return "UNKNOWN_FUNCTION";
    }
}

// ---- the cycle ----

CIecLinkLayer::ELinkLayerMessage CIec101BalancedLinkLayer::main(int32_t resetRequest, uint8_t* rcv,
                                                                uint32_t* rcvLength, uint32_t rcvSize,
                                                                const uint8_t* snd, uint32_t sndLength, bool) {
    if (rcvLength != nullptr) *rcvLength = 0;
    if (rcv == nullptr) rcvSize = 0;
    deliveredLength_ = 0;
    // Comes before any frame is read, so that what arrives in this cycle is already judged by the
    // state of the new start-up.
    if (resetRequest != 0) ForceLinkReset("By data layer");
    FlushAfterOverflow();
    CPortBuffer& port = Port();
    if (!port.IsPortOpen()) {
        // A port not opened yet has lost nothing in the first response time-out of the start;
        // one that has not opened by then (missing, or failing to open) is a device that cannot
        // be reached, and its exchanges fail as those of a closed port do.
        if (!portEverOpen_ && !PortOpenTimeOver(port)) return LINK_NOTHING;
        // The reset runs once for each closure, guarded by portClosed_, while LINK_ERROR is
        // returned in every cycle until the port opens.
        if (!portClosed_) ForceLinkReset("Port not connected");
        portClosed_ = true;
        return LINK_ERROR;
    }
    portClosed_ = false;
    portEverOpen_ = true;

    ELinkLayerMessage received = LINK_NOTHING;
    bool handled = false;
    for (bool more = true; more;) {
        const ft12::Frame frame = NextFrame();
        switch (frame.status) {
            case ft12::Status::Single:
                received = receiveSingleCharacter();
                handled = true;
                more = false;
                break;
            case ft12::Status::Fixed:
            case ft12::Status::Variable: {
                const RcvStatus status =
                    frame.status == ft12::Status::Fixed ? receiveFixedMessage(frame) : receiveVarLenMessage(frame);
                port.RestartT3Timer();
                if (status == RCV_USER_DATA) {
                    if (frame.asduLength <= rcvSize) {
                        CopyAsdu(frame, rcv);
                        if (rcvLength != nullptr) *rcvLength = frame.asduLength;
                    } else {
                        LOG4CXX_WARN(GetLogger(), "ASDU of " << frame.asduLength << " octets is longer than the receive buffer of "
                                                             << rcvSize << ": delivered empty");
                    }
                    // The frame stays in the port buffer until ReceivedDataProcessed drops it.
                    // Returning here skips sendStep, so the confirmation of this frame goes out
                    // ahead of any new request of this station.
                    deliveredLength_ = static_cast<uint16_t>(frame.length);
                    return LINK_DATA_RECEIVED;
                }
                port.DropRx(frame.length);
                received = status == RCV_ACKNOWLEDGED ? LINK_DATA_SENT : LINK_NOTHING;
                handled = true;
                more = false;
                break;
            }
            default: more = false; break;
        }
    }
    // One frame a cycle: the next one gets its cycle at once.
    if (handled && port.GetRxCount() != 0 && GetSystemInterface() != nullptr)
        GetSystemInterface()->RequestNextCycle(boost::posix_time::milliseconds(0));

    ELinkLayerMessage result = sendStep(received, snd, sndLength);
    // An ending decided in LinkLayerConnected, deep inside the receive path, outranks what
    // sendStep returned; otherwise the data layer would not hear that its pending frame is gone.
    if (pendingEnded_ != LINK_NOTHING) {
        result = pendingEnded_;
        pendingEnded_ = LINK_NOTHING;
    }
    RequestOwnWakeUp();
    return result;
}

// Mirrors the order of the branches in sendStep. A branch added there needs its deadline here too,
// or the step waits until some other event starts a cycle.
void CIec101BalancedLinkLayer::RequestOwnWakeUp() {
    CPortBuffer& port = Port();
    // While an answer is awaited, and once t3 has run out (the link test waits for t1), the next
    // step comes with t1; else with t3, or the status poll of a peer that holds the data back.
    uint32_t ms = 0;
    if (linkControlResponseAwaited_ || ackAwaited_ || port.IsT3Expired()) {
        ms = port.RemainingT1Ms();
    } else if (peerDfc_) {
        ms = port.RemainingT3Ms();
        if (!dfcPollOutstanding_) ms = std::min(ms, dfcPollTimer_.RemainingMs());
    } else if (statusRequestPending_ || (remoteResetPending_ && !remoteResetSent_ && (!connected_ || peerRestarted_)) ||
               (connected_ && !peerRestarted_ && pendingLength_ != 0)) {
        ms = 0;  // a request of the start-up or a repetition goes out in the next step
    } else {
        ms = port.RemainingT3Ms();
    }
    // The floor of 1 ms turns a step that is due at once into a wake-up just ahead of now instead
    // of one at the present instant.
    RequestWakeUp(protocol::UtcNow() + boost::posix_time::milliseconds(std::max<uint32_t>(ms, 1)));
}

CIecLinkLayer::ELinkLayerMessage CIec101BalancedLinkLayer::sendStep(ELinkLayerMessage received, const uint8_t* snd,
                                                                    uint32_t sndLength) {
    CPortBuffer& port = Port();
    // RESET_LINK, TEST_LINK and REQUEST_STATUS are not repeated: one that stays unanswered for t1
    // restarts the whole link. Until then nothing else is sent as primary.
    if (linkControlResponseAwaited_) {
        if (!port.IsT1Expired()) return LINK_NOTHING;
        ForceLinkReset(std::string("Timeout of ") + LinkFunctionName(true, LastPrimaryFunction()));
        return LINK_ERROR;
    }
    // The order of these branches is the priority of the link: the poll of a holding peer, status
    // request, remote reset, pending frame, new data. A peer that reports DFC therefore holds back
    // the start-up requests as well as user data, until t3 runs out.
    if (!port.IsT3Expired() && !ackAwaited_) {
        if (peerDfc_) {
            if (!dfcPollOutstanding_ && dfcPollTimer_.IsExpired()) {
                sendFixedMessage(kPrm | REQUEST_STATUS);
                dfcPollOutstanding_ = true;
            }
        } else if (statusRequestPending_) {
            sendFixedMessage(kPrm | REQUEST_STATUS);
            statusRequestPending_ = false;
        } else if (remoteResetPending_ && !remoteResetSent_ && (!connected_ || peerRestarted_)) {
            sendFixedMessage(kPrm | RESET_LINK);
            remoteResetPending_ = false;
            remoteResetSent_ = true;
        } else if (connected_ && !peerRestarted_ && pendingLength_ != 0) {
            // Answered with NACK, or sent before the last link reset.
            if (resendOwed_ || repetitionsLeft_ != 0) {
                LOG4CXX_DEBUG(GetLogger(), "RESEND previous session USER_DATA");
                // The send owed after a reconnection costs no repetition, one after a NACK does.
                // With a limit of 2 a reconnected frame can thus go out three times: once as owed
                // and twice as repetition.
                if (resendOwed_) {
                    resendOwed_ = false;
                    sentAfterReconnection_ = true;
                } else {
                    --repetitionsLeft_;
                }
                RetimePendingClockSync();
                // The ASDU is read from pending_ and rebuilt into the same buffer at the same
                // offset. With one address octet it starts at 6 and the framing takes 8 octets, so
                // a frame of 30 holds an ASDU of 22. Unlike resendVarLenMessage this takes the
                // next frame count bit, so the peer sees a new frame.
                sendVarLenMessage(pending_ + 5 + GetAddressLength(), pendingLength_ - 7u - GetAddressLength());
            } else {
                DiscardPending("refused by the peer as often as it may be sent");
                return LINK_DATA_NACK;
            }
        } else if (connected_ && !peerRestarted_ && pendingLength_ == 0 && IsCommunicationOk() && sndLength > 0 &&
                   snd != nullptr) {
            // Checked before pending_ is touched, because sendVarLenMessage builds into that fixed
            // buffer without a length test of its own.
            if (sndLength > ft12::MaxAsdu(GetAddressLength())) {
                LOG4CXX_ERROR(GetLogger(), "ASDU of " << sndLength << " octets refused: a frame carries at most "
                                                      << ft12::MaxAsdu(GetAddressLength()));
                return LINK_DROP_PENDING;
            }
            sendVarLenMessage(snd, sndLength);
            // Loaded for new data here, not in sendVarLenMessage, which also serves the resend
            // branch above; loading it there would renew the repetitions with each NACK and the
            // frame would have no end.
            repetitionsLeft_ = repetitionLimit_;
            return LINK_NOTHING;
        }
        return received;
    }
    // Reached with t3 expired or an answer outstanding. In both cases nothing happens before t1
    // has run out as well.
    if (!port.IsT1Expired()) return received;
    if (!ackAwaited_) {
        // Idle supervision.
        if (statusRequestPending_) {
            sendFixedMessage(kPrm | REQUEST_STATUS);
            statusRequestPending_ = false;
        } else {
            // The link test carries FCV, so it uses up a frame count bit just as user data does.
            sendFixedMessage(kPrm | kFcv | TEST_LINK);
        }
        port.RestartT3Timer();
        return received;
    }
    // A link service can get here with linkControlResponseAwaited_ already cleared, by the peer's
    // own status request before the link is connected or by an answer such as NOT_IMPLEMENTED. Its
    // ackAwaited_ is still set, and t1 ends it the same way.
    if (LastPrimaryFunction() != USER_DATA) {
        ForceLinkReset(std::string("Timeout of ") + LinkFunctionName(true, LastPrimaryFunction()));
        return LINK_ERROR;
    }
    // With three transmissions the limit is 2: the first send, two repetitions at t1, and the
    // third expiry falls through to the reset below. LINK_ERROR is returned for each missed
    // answer, though the frame is still pending.
    if (repetitionsLeft_ != 0) {
        --repetitionsLeft_;
        resendVarLenMessage();
        return LINK_ERROR;
    }
    repetitionsLeft_ = repetitionLimit_;
    // Tells the first failure from the second. The first keeps the frame in pending_ for
    // LinkLayerConnected to schedule again; the second discards it. With three transmissions that
    // makes at most six sends. The flag has to be read before DiscardPending, which clears it.
    if (sentAfterReconnection_) {
        DiscardPending("not confirmed after the link was connected again");
        ForceLinkReset("Data send retry failed");
        return LINK_DROP_PENDING;
    }
    ForceLinkReset("Data send retry failed");
    return LINK_ERROR;
}

void CIec101BalancedLinkLayer::ReceivedDataProcessed(bool processed) {
    // Without a delivered frame there is nothing to drop or confirm. Clearing the length below
    // makes a second call for the same frame harmless: it sends no second ACK.
    if (deliveredLength_ == 0) return;
    Port().DropRx(deliveredLength_);
    deliveredLength_ = 0;
    if (!noReply_) sendFixedMessage(processed ? ACK : NACK);
}

// ---- receiving ----

CIecLinkLayer::ELinkLayerMessage CIec101BalancedLinkLayer::receiveSingleCharacter() {
    // The single character stands for an ACK but carries no control octet, so it leaves peerDfc_
    // and dir_ as they are.
    ackAwaited_ = false;
    if (dfcPollOutstanding_) {
        dfcPollOutstanding_ = false;
        dfcPollTimer_.Restart();
    }
    LOG4CXX_DEBUG(Port().GetReceivedLogger(), "Recv single character");
    ELinkLayerMessage result = LINK_DATA_SENT;
    if (AcknowledgementConfirmsRemoteReset()) {
        RemoteResetConfirmed();
        result = LINK_NOTHING;
    }
    // When the character confirmed a remote reset, the last primary frame was not USER_DATA, so
    // this call leaves a frame waiting to be resent in place and just ends the wait for the link
    // service.
    varLenMessageAckReceived();
    Port().RestartT3Timer();
    Port().DropRx(1);
    return result;
}

CIec101BalancedLinkLayer::RcvStatus CIec101BalancedLinkLayer::receiveVarLenMessage(const ft12::Frame& frame) {
    const uint8_t c = frame.control;
    // The direction is learnt from the peer: a frame with DIR 1 makes this station send DIR 0, and
    // the reverse. The role given to the constructor holds until the first such frame.
    dir_ = (c & kDir) == 0;
    LogFrame(false, c);
    if (frame.address != GetWireAddress()) {
        RefuseAddress(frame.address);
        return RCV_HANDLED;
    }
    const uint8_t function = ft12::FunctionOf(c);
    if (function != USER_DATA && function != USER_DATA_NO_REPLY) {
        fcb_.Accept(c);
        sendFixedMessage(NOT_IMPLEMENTED);
        return RCV_HANDLED;
    }
    if (!connected_) {
        // Without the workaround, user data on a link that is not connected is refused and the
        // start-up begins again; with it the frame is taken like any other.
        if (!tdcWorkaround_) {
            sendFixedMessage(NACK);
            ForceLinkReset("received data, but linklayer not connected");
            return RCV_HANDLED;
        }
        LOG4CXX_WARN(GetLogger(), "LinkLayer not connected");
    }
    noReply_ = function == USER_DATA_NO_REPLY;
    // An unchanged frame count bit means the peer missed the confirmation and repeated its frame.
    // It is confirmed again but not delivered, since a command would otherwise be carried out
    // twice.
    if (!fcb_.Accept(c)) {
        sendFixedMessage(ACK);
        return RCV_HANDLED;
    }
    return RCV_USER_DATA;
}

CIec101BalancedLinkLayer::RcvStatus CIec101BalancedLinkLayer::receiveFixedMessage(const ft12::Frame& frame) {
    if (frame.address != GetWireAddress()) {
        RefuseAddress(frame.address);
        return RCV_HANDLED;
    }
    const uint8_t c = frame.control;
    dir_ = (c & kDir) == 0;
    // A secondary frame has no frame count bit: its bits 4 and 5 are DFC and ACD.
    if (ft12::IsPrimary(c))
        fcb_.Accept(c);
    else
        peerDfc_ = (c & kDfc) != 0;
    LogFrame(false, c);
    return procFixedMessage(c) ? RCV_ACKNOWLEDGED : RCV_HANDLED;
}

bool CIec101BalancedLinkLayer::procFixedMessage(uint8_t control) {
    const uint8_t function = ft12::FunctionOf(control);
    if (ft12::IsPrimary(control)) {
        switch (function) {
            case TEST_LINK: sendFixedMessage(ACK); break;
            case REQUEST_STATUS:
                if (!connected_) linkControlResponseAwaited_ = false;
                sendFixedMessage(STATUS_OK);
                break;
            case RESET_LINK: {
                // Asked before anything else because the question uses up the expectation: a
                // second reset by the peer finds it gone and counts as a restart.
                const bool answersOurs = PeerResetAnswersOurs();
                sendFixedMessage(ACK);
                statusRequestPending_ = true;
                if (!connected_) {
                    // The first frame after the start-up carries FCB 1.
                    fcbNext_ = 1;
                    linkControlResponseAwaited_ = false;
                    // The status request is owed again, so the old one need not be waited for. An
                    // outstanding RESET_LINK keeps its wait, because its ACK is half of the
                    // connection.
                    if (LastPrimaryFunction() == REQUEST_STATUS) ackAwaited_ = false;
                } else if (!answersOurs) {
                    if (tdcWorkaround_)
                        PeerRestarted();
                    else
                        ForceLinkReset("received reset on connected linklayer");
                }
                LOG4CXX_DEBUG(GetLogger(), "Local linklayer reset done");
                // Must follow ForceLinkReset, which clears this flag. Set after it, the peer's
                // reset already counts for the start-up it caused, and the confirmation of this
                // station's reset completes it.
                localResetByPeer_ = true;
                // The reset of the remote link was confirmed first and the peer's reset came
                // second; RemoteResetConfirmed handles the opposite order.
                if (remoteResetConfirmed_) LinkLayerConnected();
                break;
            }
            default: sendFixedMessage(NOT_IMPLEMENTED); break;
        }
        return false;
    }
    linkControlResponseAwaited_ = false;
    switch (function) {
        case ACK:
            ackAwaited_ = false;
            if (dfcPollOutstanding_) {
                dfcPollOutstanding_ = false;
                dfcPollTimer_.Restart();
            }
            if (AcknowledgementConfirmsRemoteReset()) {
                RemoteResetConfirmed();
                return false;
            }
            if (pendingLength_ != 0) varLenMessageAckReceived();
            return true;
        // A NACK ends the wait but leaves pendingLength_ set, and that is what makes sendStep
        // repeat the frame or give it up.
        case NACK:
        case STATUS_OK: ackAwaited_ = false; return false;
        default: return false;
    }
}

bool CIec101BalancedLinkLayer::AcknowledgementConfirmsRemoteReset() const {
    // On a connected link the last primary function is checked too, so that the ACK of another
    // request sent during a peer's restart is not taken for that of the reset.
    return remoteResetSent_ && (!connected_ || (peerRestarted_ && LastPrimaryFunction() == RESET_LINK));
}

// Answers yes at most once for each RESET_LINK sent. With t1 at 1500 ms and the confirmation at
// 12:00:00.0, a reset at 12:00:01.4 belongs to the start-up and one at 12:00:02.0 is a restart.
bool CIec101BalancedLinkLayer::PeerResetAnswersOurs() {
    if (!peerResetAwaited_) return false;
    peerResetAwaited_ = false;
    return peerResetAwaitedUntil_.is_not_a_date_time() || protocol::UtcNow() <= peerResetAwaitedUntil_;
}

void CIec101BalancedLinkLayer::PeerRestarted() {
    LOG4CXX_INFO(GetLogger(), "The peer restarted its link: its link is reset before user data goes on");
    LUMOX_COUNT("iec_ft12_peer_link_restarts_total");
    // connected_ stays true; this flag alone keeps user data back until LinkLayerConnected clears
    // it. The caller has already queued the status request, which sendStep sends ahead of the
    // reset.
    peerRestarted_ = true;
    remoteResetPending_ = true;
    remoteResetSent_ = false;
    remoteResetConfirmed_ = false;
    // A session of the peer's link ends: a clock synchronisation sent in it is not sent again.
    ++session_;
    // The peer's restart lost the frame it had not confirmed: it goes out again once the peer's
    // link is reset.
    if (ackAwaited_ && !linkControlResponseAwaited_ && LastPrimaryFunction() == USER_DATA) ackAwaited_ = false;
}

void CIec101BalancedLinkLayer::RemoteResetConfirmed() {
    if (!remoteResetConfirmed_) {
        LOG4CXX_DEBUG(GetLogger(), "Remote linklayer reset done");
        remoteResetConfirmed_ = true;
    }
    if (peerResetAwaited_)
        peerResetAwaitedUntil_ = protocol::UtcNow() + boost::posix_time::milliseconds(Port().GetT1Ms());
    // The peer's secondary takes FCB 1 first after its reset.
    fcbNext_ = 1;
    // Connects at once if the peer's reset came earlier or the workaround does without it;
    // otherwise procFixedMessage connects when that reset arrives.
    if (tdcWorkaround_ || localResetByPeer_) LinkLayerConnected();
}

void CIec101BalancedLinkLayer::RefuseAddress(uint32_t address) {
    CountAddressRefusal();
    LOG4CXX_ERROR(GetLogger(), "Invalid link address, " << address << ", expected " << GetLinkAddress());
}

// ---- sending ----

void CIec101BalancedLinkLayer::sendFixedMessage(uint8_t control) {
    uint8_t c = control;
    const uint8_t function = ft12::FunctionOf(c);
    const bool primary = ft12::IsPrimary(c);
    CPortBuffer& port = Port();
    if (primary && function == RESET_LINK) {
        // In a start-up the peer resets this station's link once, before or after this reset; a
        // reset made for a restarted peer may cross a second one of the peer's, which is no
        // restart either.
        peerResetAwaited_ = connected_ || !localResetByPeer_;
        // A default ptime is not-a-date-time, which leaves the window open without an end until
        // RemoteResetConfirmed sets one.
        peerResetAwaitedUntil_ = boost::posix_time::ptime();
    }
    if (primary && (function == RESET_LINK || function == TEST_LINK || function == REQUEST_STATUS)) {
        linkControlResponseAwaited_ = true;
        ackAwaited_ = true;
        port.RestartT1Timer();
        RequestWakeUp(port.GetT1Deadline());
    }
    // With a link target, each secondary answer tells the peer to hold its data while the target
    // has no room or no communication, so the back-pressure passes from one line to the other.
    if (!primary && peer_ != nullptr && (!peer_->HasRoomForData(GetLinkAddress()) || !peer_->IsCommunicationOk()))
        c |= kDfc;
    // Frames without FCV leave the count alone. After a reset fcbNext_ is 1: a TEST_LINK goes out
    // with FCB 1, a status request changes nothing, and the next user data carries FCB 0.
    if (primary && (c & kFcv) != 0) {
        if (fcbNext_ != 0) c |= kFcb;
        fcbNext_ ^= 1;
    }
    if (dir_) c |= kDir;
    // Secondary answers are left out, because the time-out and acknowledgement paths use this
    // octet to tell which request is still open.
    if (primary) lastPrimaryControl_ = c;
    LogFrame(true, c);
    TransmitFixed(c);
}

void CIec101BalancedLinkLayer::sendVarLenMessage(const uint8_t* asdu, uint32_t length) {
    uint8_t c = kControlUserData;
    if (dir_) c |= kDir;
    if (fcbNext_ != 0) c |= kFcb;
    fcbNext_ ^= 1;
    pendingLength_ = static_cast<uint16_t>(ft12::BuildVariable(pending_, c, GetLinkAddress(), GetAddressLength(), asdu, length));
    // Session and time are kept for clock synchronisation commands: the session decides in
    // LinkLayerConnected whether one may go out again, the time how far it is moved on.
    pendingSession_ = session_;
    pendingSentAt_ = protocol::UtcNow();
    lastPrimaryControl_ = c;
    TransmitPrimary();
}

void CIec101BalancedLinkLayer::resendVarLenMessage() {
    LOG4CXX_TRACE(GetLogger(), "Resend data");
    // A secondary that took the first one sees the same frame count bit and drops the
    // repetition, whatever it holds.
    RetimePendingClockSync();
    pendingSentAt_ = protocol::UtcNow();
    // Octet 4 is the control field, after two start octets and two length octets. It is taken over
    // unchanged, frame count bit included.
    lastPrimaryControl_ = pending_[4];
    TransmitPrimary();
}

void CIec101BalancedLinkLayer::RetimePendingClockSync() {
    const uint32_t asduAt = 5u + GetAddressLength();
    const boost::posix_time::ptime now = protocol::UtcNow();
    // With one address octet the ASDU starts at 6, so a frame below 17 octets is too short to hold
    // the time. A clock that stepped back leaves the time as it was.
    if (pendingLength_ < asduAt + 9u + 2u || !CarriesClockSyncCommand(pending_, pendingLength_, asduAt) ||
        pendingSentAt_.is_special() || now.is_special() || now < pendingSentAt_)
        return;
    // The seven octets of the time stand just before checksum and end octet. A command sent at
    // 10:00:00.000 and repeated 1.5 s later carries 10:00:01.500.
    iec60870::AdvanceCp56Time2a(pending_ + pendingLength_ - 2 - 7, now - pendingSentAt_);
    uint8_t sum = 0;
    // The checksum is the sum modulo 256 from the control octet to the end of the ASDU (0xF0 +
    // 0x20 gives 0x10). Left at its old value, it would make the peer reject the changed frame.
    for (uint32_t i = 4; i + 2 < pendingLength_; ++i) sum = static_cast<uint8_t>(sum + pending_[i]);
    pending_[pendingLength_ - 2] = sum;
    // The next repetition adds just the time since this one; without this line the first interval
    // would be counted twice.
    pendingSentAt_ = now;
}

void CIec101BalancedLinkLayer::TransmitPrimary() {
    LogFrame(true, lastPrimaryControl_);
    CPortBuffer& port = Port();
    Transmit(pending_, pendingLength_);
    port.RestartT1Timer();
    ackAwaited_ = true;
    RequestWakeUp(port.GetT1Deadline());
}

void CIec101BalancedLinkLayer::varLenMessageAckReceived() {
    // An ACK that answers a link test or status request must not remove user data that is still
    // waiting to go out.
    if (pendingLength_ != 0 && LastPrimaryFunction() == USER_DATA && !linkControlResponseAwaited_) {
        LOG4CXX_DEBUG(GetLogger(), "USER_DATA delivered");
        ClearPending();
    }
    linkControlResponseAwaited_ = false;
}

// Holds the conditions under which sendStep reaches its branch for new data. The two must change
// together, or data is announced as sendable and then left unsent.
bool CIec101BalancedLinkLayer::SendsOfferedDataNow() {
    return connected_ && !peerRestarted_ && pendingLength_ == 0 && IsCommunicationOk() &&
           !linkControlResponseAwaited_ && !ackAwaited_ && !peerDfc_ && !statusRequestPending_ && !Port().IsT3Expired();
}

void CIec101BalancedLinkLayer::LinkLayerConnected() {
    if (!connected_) LOG4CXX_DEBUG(GetLogger(), "Linklayer connected");
    if (resetsInOutage_ > 1)
        LOG4CXX_INFO(GetLogger(), "Link connected again after " << resetsInOutage_ << " link resets");
    resetsInOutage_ = 0;
    connected_ = true;
    peerRestarted_ = false;
    CommunicationOk();
    // A clock synchronisation carries the time it was built at: one sent before the link was
    // reset is not sent again (the data layer builds a new one).
    const uint32_t asduAt = 5u + GetAddressLength();
    // Each link reset and each restart of the peer raises session_, so a difference means the
    // command was sent before the interruption.
    if (CarriesClockSyncCommand(pending_, pendingLength_, asduAt) && pendingSession_ != session_) {
        LOG4CXX_DEBUG(GetLogger(), "Clock synchronisation of the previous session dropped");
        ClearPending();
        pendingEnded_ = LINK_DROP_PENDING;
    }
    if (pendingLength_ != 0) {
        // The frame has already had its send after an earlier reconnection and the link was lost
        // again before a confirmation. Giving it up here keeps it from circling through outage
        // after outage.
        if (sentAfterReconnection_) {
            DiscardPending("not confirmed after the link was connected again");
            pendingEnded_ = LINK_DROP_PENDING;
        } else if (pendingLength_ > asduAt + 2u &&
                   !TakesForResending(pending_ + asduAt, static_cast<uint32_t>(pendingLength_ - asduAt - 2u))) {
            // A value that cannot say how old it is by now: not sent again.
            LOG4CXX_INFO(GetLogger(), "USER_DATA of " << (pendingLength_ - 7u - GetAddressLength())
                                                      << " octets not sent again after the link was connected again");
            ClearPending();
            pendingEnded_ = LINK_DROP_PENDING;
        } else {
            // Sent on the link as it was before its reset, changed as the resend rule made it.
            uint8_t sum = 0;
            for (uint32_t i = 4; i + 2 < pendingLength_; ++i) sum = static_cast<uint8_t>(sum + pending_[i]);
            pending_[pendingLength_ - 2] = sum;
            repetitionsLeft_ = repetitionLimit_;
            resendOwed_ = true;
        }
    }
    // Used up by this connection. Left set, a later reset by the peer would by itself count as a
    // completed start-up.
    remoteResetConfirmed_ = false;
}

// Sends nothing itself: it sets the flags from which sendStep issues the status request and then
// the remote reset. The pending frame and peerDfc_ survive, so unconfirmed data can go out again.
void CIec101BalancedLinkLayer::ForceLinkReset(const std::string& reason) {
    // Once per outage: a peer that stays silent is asked again every t1 without a line each time;
    // the link's return says how many more resets the outage took.
    if (resetsInOutage_++ == 0) {
        LOG4CXX_WARN(GetLogger(), "ForceLinkReset: " << reason);
    } else {
        LOG4CXX_DEBUG(GetLogger(), "ForceLinkReset: " << reason << " (" << resetsInOutage_ << " in this outage)");
    }
    ++session_;
    CommunicationBad();
    remoteResetPending_ = true;
    statusRequestPending_ = true;
    remoteResetSent_ = false;
    linkControlResponseAwaited_ = false;
    ackAwaited_ = false;
    localResetByPeer_ = false;
    remoteResetConfirmed_ = false;
    peerRestarted_ = false;
    peerResetAwaited_ = false;
    if (connected_) LOG4CXX_DEBUG(GetLogger(), "Linklayer disconnected");
    connected_ = false;
    Port().RestartT1Timer();
    // sendStep issues the start-up requests at once while t3 is running; with t3 expired they
    // would have to wait for t1.
    Port().RestartT3Timer();
}

void CIec101BalancedLinkLayer::DiscardPending(const char* why) {
    LOG4CXX_ERROR(GetLogger(), "USER_DATA of " << (pendingLength_ - 7u - GetAddressLength()) << " octets discarded: " << why);
    LUMOX_COUNT("iec_ft12_user_data_discarded_total");
    ClearPending();
}

void CIec101BalancedLinkLayer::ClearPending() {
    // A length of 0 is the sole mark of an empty buffer; the octets stay. repetitionsLeft_ needs
    // no reset, as it is loaded with the next new frame.
    pendingLength_ = 0;
    resendOwed_ = false;
    sentAfterReconnection_ = false;
}

void CIec101BalancedLinkLayer::LogFrame(bool sent, uint8_t control) {
    const log4cxx::LoggerPtr& logger = sent ? Port().GetSentLogger() : Port().GetReceivedLogger();
    const bool primary = ft12::IsPrimary(control);
    const uint8_t function = ft12::FunctionOf(control);
    const bool userDataSent = sent && primary && function == USER_DATA;
    // Sent user data is logged at trace level, other frames at debug. Leaving here spares the
    // building of the line when its level is off.
    if (userDataSent ? !logger->isTraceEnabled() : !logger->isDebugEnabled()) return;
    std::ostringstream line;
    line << (sent ? "Send DIR(" : "Recv DIR(") << ((control & kDir) != 0 ? 1 : 0);
    if (primary)
        line << ") PRM(1) FCV(" << ((control & kFcv) != 0 ? 1 : 0) << ") FCB(" << ((control & kFcb) != 0 ? 1 : 0) << ") ADDR(";
    else
        line << ") PRM(0) DFC(" << ((control & kDfc) != 0 ? 1 : 0) << ") ACD(0) ADDR(";
    line << GetLinkAddress();
    if (!userDataSent) line << ") FN(" << static_cast<int>(function);
    line << ") " << LinkFunctionName(primary, function);
    if (userDataSent)
        LOG4CXX_TRACE(logger, line.str());
    else
        LOG4CXX_DEBUG(logger, line.str());
}
