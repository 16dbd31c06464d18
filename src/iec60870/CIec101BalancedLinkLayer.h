#pragma once
// The IEC 60870-5-101 link layer in balanced transmission over one serial line: each station is
// primary and secondary at once. It runs the start-up (status request, reset of the remote
// link; the peer resets this station's link), sends user data one frame at a time with
// send/confirm and repeats it after t1, tests an idle line with TEST_LINK after t3, polls a peer
// that reports data flow control with status requests instead of sending, and hands each
// received ASDU to the data layer, which confirms it with ReceivedDataProcessed.
//
// The link counts as connected when the peer has confirmed the reset of its link (ACK or the
// single character) and has reset this station's link, in either order; with the TDC
// workaround ("protocol.iec101b.tdc-workaround") the confirmation alone suffices.
//
// The peer resets this station's link once as its part of a start-up, before or after this
// station's reset of the peer's link (up to t1 after that one was confirmed). A reset by the
// peer at any other time is a restart of the peer, whose own link has lost its state: with the
// TDC workaround the link stays connected and, before it sends user data again, asks for the
// peer's status and resets the peer's link (without it the link starts up again). A reset of
// the peer that crosses that reset of the peer's own is no restart either, so that two such
// stations never answer each other's resets for ever.
//
// A frame pending at a link reset, or at a restart of the peer, goes out once more after the
// link is connected again, with its repetitions; when that fails too it is discarded with an
// ERROR and main reports LINK_DROP_PENDING, so the link never wedges on it. A clock
// synchronisation is the exception: one of an earlier session is dropped (LINK_DROP_PENDING),
// and every repetition carries the time of its own sending.
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "iec60870/Ft12LinkLayer.h"
#include "runtime/Timer.h"

class CIec101BalancedLinkLayer : public CFt12LinkLayer {
public:
    // Primary function codes, and the secondary ones (their own numbers).
    enum PrimaryFunction : uint8_t { RESET_LINK = 0, TEST_LINK = 2, USER_DATA = 3, USER_DATA_NO_REPLY = 4, REQUEST_STATUS = 9 };
    enum SecondaryFunction : uint8_t { ACK = 0, NACK = 1, SEND_USER_DATA = 8, RESPOND_NO_DATA = 9, STATUS_OK = 11, NOT_IMPLEMENTED = 15 };

    // responseTimeoutMs: t1 (0: 1500 ms); idleSeconds: t3 (0: 30 s); transmissionCount: sends of
    // a frame, the first included (0 as 1); controlling: the role flag (initial DIR and FCB).
    CIec101BalancedLinkLayer(uint32_t linkAddress, uint32_t addressLength, uint32_t responseTimeoutMs,
                             uint32_t idleSeconds, uint32_t transmissionCount, bool controlling);
    ~CIec101BalancedLinkLayer() override;

    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize,
                           const uint8_t* snd, uint32_t sndLength, bool bufferable) override;
    // Removes the delivered frame and confirms it (ACK, or NACK when not processed), unless it
    // came with SEND/NO REPLY.
    void ReceivedDataProcessed(bool processed) override;
    bool IsBusy() override { return pendingLength_ != 0; }
    // Connected, nothing awaiting an answer and no link service due first.
    bool SendsOfferedDataNow() override;
    void SetLinkTarget(CIecLinkLayer* peer) override { peer_ = peer; }
    CIecLinkLayer* GetLinkTarget() const override { return peer_; }

    // "RESET_LINK", "ACK", ...; "UNKNOWN_FUNCTION" for the others.
    static const char* LinkFunctionName(bool primary, uint8_t function);

    bool IsConnected() const { return connected_; }
    bool IsTdcWorkaround() const { return tdcWorkaround_; }
    uint16_t GetRepetitionsLeft() const { return repetitionsLeft_; }
    uint8_t GetNextFcb() const { return fcbNext_; }
    uint8_t GetExpectedFcb() const { return fcb_.Expected(); }

private:
    // What the receivers found.
    enum RcvStatus { RCV_INVALID = 0, RCV_USER_DATA = 1, RCV_INCOMPLETE = 2, RCV_HANDLED = 3, RCV_ACKNOWLEDGED = 4 };

    RcvStatus receiveVarLenMessage(const ft12::Frame& frame);
    RcvStatus receiveFixedMessage(const ft12::Frame& frame);
    bool procFixedMessage(uint8_t control);
    ELinkLayerMessage receiveSingleCharacter();
    ELinkLayerMessage sendStep(ELinkLayerMessage received, const uint8_t* snd, uint32_t sndLength);

    void sendFixedMessage(uint8_t control);
    void sendVarLenMessage(const uint8_t* asdu, uint32_t length);
    void resendVarLenMessage();
    void TransmitPrimary();
    void varLenMessageAckReceived();
    void RemoteResetConfirmed();
    // An acknowledgement (ACK or the single character) now confirms the reset of the remote link.
    bool AcknowledgementConfirmsRemoteReset() const;
    void LinkLayerConnected();
    // The peer reset this station's link while it was connected and not as its answer to a
    // reset of ours.
    void PeerRestarted();
    bool PeerResetAnswersOurs();
    // Before a frame of the pending ASDU goes out again: a clock synchronisation takes the time
    // since it last went out.
    void RetimePendingClockSync();
    void ForceLinkReset(const std::string& reason);
    void DiscardPending(const char* why);
    void ClearPending();
    void RefuseAddress(uint32_t address);
    void LogFrame(bool sent, uint8_t control);
    // Asks for the next cycle when the link's own next step falls due (t1, t3, the poll of a
    // peer that holds its data back): an idle line wakes only for those and for received bytes.
    void RequestOwnWakeUp();
    uint8_t LastPrimaryFunction() const { return ft12::FunctionOf(lastPrimaryControl_); }

    bool dir_;
    uint8_t fcbNext_;
    ft12::FrameCountBit fcb_;
    uint8_t pending_[ft12::kMaxFrame] = {};
    uint16_t pendingLength_ = 0;
    uint16_t repetitionLimit_;
    uint16_t repetitionsLeft_ = 0;
    // The pending frame is owed one send after a reconnection, and has had it.
    bool resendOwed_ = false;
    bool sentAfterReconnection_ = false;
    uint32_t session_ = 0;         // counts the link resets
    uint32_t resetsInOutage_ = 0;  // the link resets since the link was last connected
    uint32_t pendingSession_ = 0;  // the session in which the pending frame was first sent
    boost::posix_time::ptime pendingSentAt_;  // when the pending frame last went out
    uint16_t deliveredLength_ = 0;
    bool linkControlResponseAwaited_ = false;
    bool ackAwaited_ = false;
    bool statusRequestPending_ = true;
    bool remoteResetPending_ = true;
    bool remoteResetSent_ = false;
    bool remoteResetConfirmed_ = false;
    bool localResetByPeer_ = false;
    // The peer restarted: its link is reset before user data goes out again.
    bool peerRestarted_ = false;
    // A reset of the remote link went out; the peer's reset of this station's link that answers
    // it is awaited until t1 after its confirmation (not-a-date-time while unconfirmed).
    bool peerResetAwaited_ = false;
    boost::posix_time::ptime peerResetAwaitedUntil_;
    bool connected_ = false;
    bool noReply_ = false;
    bool peerDfc_ = false;
    bool dfcPollOutstanding_ = false;
    bool portClosed_ = false;
    bool portEverOpen_ = false;
    // This cycle ended the pending frame: the data layer hears it through the result.
    ELinkLayerMessage pendingEnded_ = LINK_NOTHING;
    uint8_t lastPrimaryControl_ = 0;
    CIecLinkLayer* peer_ = nullptr;
    libcpp::Timer dfcPollTimer_;
    bool tdcWorkaround_;
};
