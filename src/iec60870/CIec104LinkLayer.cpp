/*
 * Runs the IEC 60870-5-104 link in cycles, as a controlling or a controlled station, over one or
 * several redundant connections. A call of main may take an ASDU into the single pending slot,
 * then reads the ports in order; unless that ends the cycle early, it goes on to send, resend or
 * acknowledge data on the active connection. A frame moves from the free pool to the pending slot,
 * then to the window of unacknowledged frames, and back to the pool once acknowledged or dropped.
 * Sequence numbers and timers live in the port buffers, while the window is shared by the
 * connections and can outlive them. disconnect just notes a connection; FinishCycle closes its
 * port.
 */
#include "iec60870/CIec104LinkLayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "iec60870/CPortBuffer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "port/StandDown.h"
#include "protocol/Clock.h"
#include "runtime/StopSignals.h"
#include "runtime/ValueStore.h"

using iec104::Format;
using iec104::kApciLength;
using iec104::kSequenceMask;

namespace {

constexpr uint32_t kBytesPerFrame = 260;
constexpr uint32_t kRingMargin = 520;
// How long the supervised peer has to stay lost before SuperviseSubdevice's deadline lets main end
// the active connection; a peer that returns earlier cancels it.
const boost::posix_time::time_duration kRemovalDelay = boost::posix_time::seconds(10);

}  // namespace

// t2 and t3 are cut to whole seconds by the integer division: 2500 ms becomes 2 s. k and w of 0
// are raised to 1, since a window of 0 would never let an I-frame out. The stop signal counts are
// read here, so signals raised before the link existed do not stop it.
CIec104LinkLayer::CIec104LinkLayer(uint32_t t1Ms, uint32_t t2Ms, uint32_t t3Ms, bool controllingStation, uint32_t k,
                                   uint32_t w, bool sendTestFrame)
    : CIecLinkLayer(t1Ms, t3Ms / 1000),
      controllingStation_(controllingStation),
      t1Ms_(t1Ms),
      t3Ms_(t3Ms),
      t2_(boost::posix_time::seconds(t2Ms / 1000)),
      k_(std::max<uint32_t>(k, 1)),
      w_(std::max<uint32_t>(w, 1)),
      sendTestFrame_(sendTestFrame),
      stopRequestsSeen_{libcpp::GetStopSignalCount(libcpp::StopSignal::Usr1),
                        libcpp::GetStopSignalCount(libcpp::StopSignal::Usr2)} {
    if (k == 0 || w == 0)
        LOG4CXX_WARN(GetLogger(), "104 link with k " << k << " and w " << w << ": each is taken as at least 1");
    // One frame more than the window: k for the unacknowledged frames and one for the pending
    // ASDU. main relies on this to keep the window, as it sends the pending frame only while the
    // pool still holds another one.
    for (uint32_t i = 0; i <= k_; ++i) k_dataBuffers_.push_back(std::make_unique<DataBuffer>());
    if (controllingStation_) {
        DefaultPortBuffer().StopT3Timer();
        awaitingFirstOpen_ = true;
    }
    toDisconnect_.reserve(4);
    disconnectReasons_.reserve(4);
}

CIec104LinkLayer::~CIec104LinkLayer() = default;

// Creates the port buffers up to the index on demand, all with the same ring size and timers.
// active_ and toDisconnect_ hold plain pointers to these buffers and compare them by address, so a
// buffer must not move when others are added.
CPortBuffer* CIec104LinkLayer::GetPortBuffer(std::size_t index) {
    // The ring grows with the window, so that a full window of frames fits: for k 12 it is 260 *
    // 12 + 520 = 3640 bytes in each direction.
    const uint32_t ring = kBytesPerFrame * k_ + kRingMargin;
    while (PortBufferCount() <= index) AddPortBuffer(ring, ring, t1Ms_, t3Ms_ / 1000);
    return &PortBufferAt(index);
}

bool CIec104LinkLayer::IsBusy() { return maSendBuffer != nullptr || k_dataBuffers_.empty(); }

// A port buffer gets the callback when setActivePortBuffer makes it the active one. A callback set
// during a running connection therefore takes effect with the next activation.
void CIec104LinkLayer::SetCallback(StateCallback callback) { callback_ = std::move(callback); }

// Frames already sent and ASDUs still queued by the system share the window. With k 12, 10
// unacknowledged and 1 queued leave room, 11 and 1 do not. The length passed in plays no part,
// because the window counts frames, not bytes.
bool CIec104LinkLayer::HasRoomForDataImpl(uint32_t) {
    const uint32_t queued = GetSystemInterface() != nullptr ? GetSystemInterface()->GetDataQueueLength(0) : 0;
    return mUnackedMessages.size() + queued < k_;
}

// Gives the pending frame back to the pool as not acknowledged, so a tag it carries is reported
// among the dropped ones.
void CIec104LinkLayer::ClearUnsentImpl() {
    if (!maSendBuffer) return;
    maSendBuffer->mCount = 0;
    Recycle(std::move(maSendBuffer), false);
}

// Takes over the frame and returns it to the pool. A tag other than 0 is noted once, as
// acknowledged or dropped, for TakeFrameOutcomes; it is then cleared so that the next ASDU in this
// frame does not inherit it. Each way out of the window or the pending slot short of sending has
// to pass here, or the pool shrinks and the tag's outcome is lost.
void CIec104LinkLayer::Recycle(std::unique_ptr<DataBuffer> frame, bool acknowledged) {
    if (frame->mTag != 0) (acknowledged ? acknowledgedTags_ : droppedTags_).push_back(frame->mTag);
    frame->mTag = 0;
    k_dataBuffers_.push_back(std::move(frame));
}

// Lets the owner of a tagged ASDU change it in place while it is held for sending again. The
// callback returns the new length, or 0 to drop the frame. The result is true when the tag was
// found in the window, also if the frame was dropped, and false when nothing was touched.
bool CIec104LinkLayer::RewriteHeldFrame(uint64_t tag, const std::function<uint32_t(uint8_t*, uint32_t)>& rewrite) {
    if (tag == 0 || !rewrite) return false;
    // Frames the peer may be acknowledging are not touched: once one of the window went out on
    // the active connection, its numbers count every frame before.
    if (active_ != nullptr && m_resendMessageCount != mUnackedMessages.size()) return false;
    const auto apply = [&](std::unique_ptr<DataBuffer>& frame) {
        const uint32_t length = rewrite(frame->mData.data(), frame->mCount);
        if (length != 0) {
            // A rewrite can shorten the ASDU but not lengthen it: a returned length above the old
            // one is cut back to it.
            frame->mCount = std::min<uint32_t>(length, frame->mCount);
            return false;
        }
        frame->mCount = 0;
        frame->mTag = 0;
        return true;
    };
    for (auto it = mUnackedMessages.begin(); it != mUnackedMessages.end(); ++it) {
        if ((*it)->mTag != tag) continue;
        if (apply(*it)) {
            // The frame is moved out before the erase destroys its slot, as the pool needs it
            // back. The iterator is invalid afterwards, which the return right below allows for.
            std::unique_ptr<DataBuffer> frame = std::move(*it);
            mUnackedMessages.erase(it);
            // The number of frames still to resend must not exceed the window: if 3 of 3 were
            // waiting and one is dropped, 2 remain. A larger count would make the index in
            // resendIFormatMessage wrap below zero.
            if (m_resendMessageCount > mUnackedMessages.size())
                m_resendMessageCount = static_cast<uint16_t>(mUnackedMessages.size());
            Recycle(std::move(frame), false);
        }
        return true;
    }
    // The pending frame is the data layer's ASDU still: it stays as it is.
    return false;
}

// Hands out the tags collected since the last call, each of them once. Whatever the caller's
// vectors held before is discarded, as the swap brings it here and the clear removes it.
void CIec104LinkLayer::TakeFrameOutcomes(std::vector<uint64_t>& acknowledged, std::vector<uint64_t>& dropped) {
    acknowledged.swap(acknowledgedTags_);
    dropped.swap(droppedTags_);
    acknowledgedTags_.clear();
    droppedTags_.clear();
}

// ---- the cycle ----

CIecLinkLayer::ELinkLayerMessage CIec104LinkLayer::main(int32_t, uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize,
                                                        const uint8_t* snd, uint32_t sndLength, bool bufferable) {
    // The received length is 0 on every way out except that of an I-frame, so the caller cannot
    // take an old value for data.
    if (rcvLength != nullptr) *rcvLength = 0;
    // Without a receive buffer its size counts as 0, so receiveIFormat refuses an I-frame that
    // carries an ASDU before anything is copied through the null pointer.
    if (rcv == nullptr) rcvSize = 0;
    offerRefused_ = false;
    offerWaiting_ = false;
    offerTaken_ = false;
    // Stand-downs come before the offer: they empty the pending slot and put a controlled station
    // into STOPPED. An ASDU taken first would be thrown away by them in the same cycle.
    TakeStandDowns();
    TakeOffer(snd, sndLength, bufferable);
    // The tag belongs to this cycle's offer alone. It is cleared even if the offer was not taken,
    // or it would stick to a later ASDU.
    offerTag_ = 0;
    if (Gateway::LinkLayerToSystemInterface* system = GetSystemInterface()) {
        // Without a connection on any port no timer of the link runs and no byte can come: the
        // link waits as an idle channel does (a port that opens starts the cycle at once).
        if (HasNoConnection()) {
            system->SetRequestedDelay(protocol::UtcNow() + boost::posix_time::milliseconds(kUnconnectedCycleMs));
        } else {
            system->RequestNextCycle(boost::posix_time::milliseconds(Gateway::LinkLayerToSystem::kNextCycleMs));
        }
    }
    SuperviseSubdevice();

    for (std::size_t i = 0; i < PortBufferCount(); ++i) {
        CPortBuffer& buffer = PortBufferAt(i);
        // The S- and U-frames waiting are all handled in the cycle (as many as a cycle's
        // answers take of the transmit ring), so that each is answered at once; an I-frame
        // ends the cycle with its ASDU.
        bool dataSent = false;
        for (uint32_t handled = 0;; ++handled) {
            // The first pass reads whatever is there. Later passes stop before an I-frame, which
            // stays in the buffer for a following cycle, so that the answers to the S- and
            // U-frames of this one are not mixed with an ASDU.
            if (handled != 0 && (handled >= kFramesPerCycle || NextIsIFrame(buffer))) break;
            uint32_t frameLength = 0;
            E_RcvMsgStatus status = RCV_ERROR;
            // After an overflow bytes are missing and the frame borders can no longer be trusted.
            // The status keeps its initial RCV_ERROR, which clears the buffer and ends the
            // connection.
            if (buffer.TakeRxOverflow())
                errorText_ = "receive buffer overflow";
            else
                status = receiveMessage(buffer, rcvSize, frameLength);
            bool next = false;
            switch (status) {
                case RCV_I_FRAME: {
                    buffer.SetFrameStarted(false);
                    buffer.SetResponsePending(false);
                    confirmActivity(buffer);
                    // The length octet counts from the first control octet. An octet of 14 means
                    // 16 bytes on the line and, less the 6 of the APCI, an ASDU of 10.
                    const uint32_t asduLength = frameLength - kApciLength;
                    if (asduLength != 0) buffer.CopyRx(kApciLength, rcv, asduLength);
                    if (rcvLength != nullptr) *rcvLength = asduLength;
                    buffer.DropRx(frameLength);
                    // This return skips FinishCycle and the remaining ports. A disconnect noted
                    // for an earlier port stays listed and is carried out by a later cycle that
                    // reaches FinishCycle.
                    return LINK_DATA_RECEIVED;
                }
                case RCV_S_U_FRAME:
                    buffer.SetFrameStarted(false);
                    buffer.SetResponsePending(false);
                    confirmActivity(buffer);
                    buffer.DropRx(frameLength);
                    // An offer the link could not take yet is not reported as gone.
                    if (buffer.GetSendAckCount() == buffer.GetSendCount() && !offerWaiting_) dataSent = true;
                    // Handling the frame may itself have failed the connection, for instance when
                    // the answer did not fit the transmit ring. The rest of its bytes is then not
                    // handled in this cycle.
                    next = std::find(toDisconnect_.begin(), toDisconnect_.end(), &buffer) == toDisconnect_.end();
                    break;
                // This stands both for a frame half received and for an answer not yet come.
                // Neither is a fault until t1 has run out; then it falls through to the error
                // handling.
                case RCV_INCOMPLETE:
                    if (!buffer.IsT1Expired()) break;
                    errorText_ = "receive message timeout";
                    [[fallthrough]];
                case RCV_ERROR:
                default:
                    buffer.SetFrameStarted(false);
                    buffer.SetResponsePending(false);
                    buffer.ClearRx();
                    // A port closed by the other side is logged as information, a protocol error
                    // or time-out as an error. The text and the flag are cleared afterwards, so
                    // that they do not colour the next failure.
                    disconnect(buffer, errorText_, portClosed_ ? EDrop::Closed : EDrop::Fault);
                    errorText_.clear();
                    portClosed_ = false;
                    break;
                case RCV_EMPTY:
                    if (handled == 0 && buffer.IsT3Expired()) IdleHandling(buffer, i);
                    break;
            }
            if (!next) break;
        }
        if (dataSent) return LINK_DATA_SENT;
    }

    if (active_ != nullptr) {
        if (!active_->IsConnected()) {
            disconnect(*active_, "no connection", EDrop::Closed);
        } else {
            // Asked before anything is sent, so a stop request takes effect ahead of pending data
            // and resends.
            if (TakeStopRequest()) return FinishCycle(LINK_DISCONNECTED);
            // Kept frames go before the pending ASDU, one per cycle, which preserves the order of
            // events. The pending one is sent only while the pool is not empty: with k 12 there
            // are 13 frames, so 12 unacknowledged and 1 pending leave the pool empty, and the ASDU
            // waits for an acknowledgement.
            if (m_resendMessageCount != 0) {
                resendIFormatMessage(*active_);
            } else if (!k_dataBuffers_.empty() && maSendBuffer) {
                sendIFormatMessage(*active_);
                return LINK_DATA_SENT;
            } else {
                const auto unacknowledged =
                    static_cast<uint16_t>(active_->GetReceiveCount() - active_->GetReceiveAckCount());
                const bool t2Passed = t2_isThresholdSet_ && t2_threshold_ < protocol::UtcNow();
                // With w 8, the eighth unacknowledged I-frame brings an S-frame without waiting,
                // while one to seven wait for t2. An I-frame sent in the meantime acknowledges
                // them too and makes the S-frame needless.
                if (unacknowledged >= w_ || (unacknowledged != 0 && t2Passed)) {
                    t2_isThresholdSet_ = false;
                    sendSFormatMessage(*active_);
                }
            }
            // active_ is tested again here and below, because a send that overflowed the transmit
            // ring has already dropped the connection and set it to null.
            if (active_ != nullptr && !mUnackedMessages.empty() && active_->IsT1Expired())
                disconnect(*active_, "aknowledge timeout", EDrop::Fault);
            if (active_ != nullptr && removalPending_ && removalDeadline_ < protocol::UtcNow()) {
                removalPending_ = false;
                disconnect(*active_, "subdevice removed from polling", EDrop::Closed);
            }
        }
    }
    // LINK_DROP_PENDING is reported just for an ASDU too long for any I-frame, where offering it
    // again is pointless. A disconnect that is due overrides it.
    return FinishCycle(offerRefused_ ? LINK_DROP_PENDING : LINK_NOTHING);
}

// An offer ends in one of four ways: refused for its length, left because the pending slot is
// occupied, marked as waiting because data transfer is not started, or taken. The bytes are copied
// when taken, so snd need not outlive the call.
void CIec104LinkLayer::TakeOffer(const uint8_t* snd, uint32_t sndLength, bool bufferable) {
    if (sndLength == 0 || snd == nullptr) return;
    if (sndLength > iec104::kMaxAsduLength) {
        offerRefused_ = true;
        LOG4CXX_ERROR(GetLogger(), "ASDU of " << sndLength << " octets refused: an I-frame carries at most "
                                              << iec104::kMaxAsduLength);
        return;
    }
    if (maSendBuffer || k_dataBuffers_.empty()) return;
    if (state_ != STARTED) {
        offerWaiting_ = true;
        return;
    }
    maSendBuffer = std::move(k_dataBuffers_.front());
    k_dataBuffers_.pop_front();
    std::memcpy(maSendBuffer->mData.data(), snd, sndLength);
    maSendBuffer->mCount = sndLength;
    maSendBuffer->mIsBufferable = bufferable;
    maSendBuffer->mTag = offerTag_;
    offerTaken_ = true;
}

// Ties the connection to the state of another link. If that peer is lost at 12:00:00, the first
// sending part of a cycle after 12:00:10 ends the active connection, unless the peer was back
// before. If the peer is still lost when a new connection becomes active, the delay starts again.
void CIec104LinkLayer::SuperviseSubdevice() {
    if (peer_ == nullptr) return;
    Gateway::LinkLayerToSystemInterface* peerSystem = peer_->GetSystemInterface();
    const bool peerLost = peerSystem != nullptr && peerSystem->IsCommunicationLost();
    if (removalPending_ && !peerLost) {
        removalPending_ = false;
    } else if (!removalPending_ && active_ != nullptr && peerLost) {
        removalPending_ = true;
        removalDeadline_ = protocol::UtcNow() + kRemovalDelay;
    }
}

// Runs when t3 has passed with nothing to read on this port. A controlling station without an
// active connection uses it to pick a port and send STARTDT_ACT; otherwise the idle connection is
// tested, or ended after a second silent period.
void CIec104LinkLayer::IdleHandling(CPortBuffer& buffer, std::size_t index) {
    if (!buffer.IsPortOpen()) {
        // A connection ended with its port already (receiveMessage): no timer of it runs on.
        // A controlling station without an active connection looks for its next one.
        if (controllingStation_ && active_ == nullptr) {
            if (PortBufferCount() >= 2 && index == startIndex_) {
                // Moves on in a ring: with two connections the index goes 0, 1, 0. Without this a
                // closed port would hold the turn and the open one would not be started.
                startIndex_ = static_cast<uint16_t>((startIndex_ + 1) % PortBufferCount());
                LOG4CXX_INFO(GetLogger(), "Port of connection " << index << " is closed: STARTDT_ACT goes to connection "
                                                                << startIndex_ << " next");
            }
            // At start the port is still connecting: it gets one t3 before it counts as lost.
            Gateway::LinkLayerToSystemInterface* system = GetSystemInterface();
            if (awaitingFirstOpen_)
                awaitingFirstOpen_ = false;
            else if (system != nullptr && system->GetPortCount() <= 1)
                system->OnPortDisconnected();
        }
        buffer.RestartT3Timer();
        return;
    }
    awaitingFirstOpen_ = false;
    if (controllingStation_ && active_ == nullptr) {
        // Another connection has the turn. t3 is not restarted here, so this one is not put off by
        // a further period when the turn reaches it.
        if (PortBufferCount() >= 2 && startIndex_ != index) return;
        sendUFormatMessage(buffer, iec104::STARTDT_ACT);
        buffer.RestartT3Timer();
        return;
    }
    // The count is set back by any whole frame received. It is non-zero here only if the t3 period
    // before also passed in silence.
    if (buffer.GetIdleCount() != 0) {
        disconnect(buffer, "no activity detected", EDrop::Fault);
    } else if (sendTestFrame_) {
        sendUFormatMessage(buffer, iec104::TESTFR_ACT);
    } else {
        buffer.RestartT1Timer();
        confirmActivity(buffer);
    }
    // After the first silent period the count is 1, with or without a test frame. With a t3 of 20
    // s, TESTFR_ACT goes out at 20 s; silence ends the connection at 40 s at the latest, or
    // earlier when t1 runs out on the missing answer.
    buffer.IncrementIdleCount();
    buffer.RestartT3Timer();
}

// A stop request in state STARTED stops the transfer; a SIGUSR1 in another state stays pending
// (and keeps a SIGUSR2 waiting behind it).
bool CIec104LinkLayer::TakeStopRequest() {
    // Signals are seen as a change of their counters. Taking one stores the current count, so
    // several signals of a kind between two cycles make a single stop. If both kinds came, SIGUSR1
    // is taken first and SIGUSR2 waits until data transfer is started again.
    const uint32_t usr1 = libcpp::GetStopSignalCount(libcpp::StopSignal::Usr1);
    const uint32_t usr2 = libcpp::GetStopSignalCount(libcpp::StopSignal::Usr2);
    const char* name = nullptr;
    if (usr1 != stopRequestsSeen_[0]) {
        if (state_ != STARTED) return false;
        stopRequestsSeen_[0] = usr1;
        name = "SIGUSR1";
    } else if (usr2 != stopRequestsSeen_[1] && state_ == STARTED) {
        stopRequestsSeen_[1] = usr2;
        name = "SIGUSR2";
    } else {
        return false;
    }
    LOG4CXX_INFO(GetLogger(), "Recv Stop " << name);
    Stop();
    return true;
}

// Carries out the disconnects noted during the cycle. The closing waits until here so that the
// code before can go on using the buffers and the port loop is not disturbed. The two lists run in
// parallel: entry i of one is the reason for entry i of the other.
CIecLinkLayer::ELinkLayerMessage CIec104LinkLayer::FinishCycle(ELinkLayerMessage result) {
    if (toDisconnect_.empty()) return result;
    for (std::size_t i = 0; i < toDisconnect_.size(); ++i) {
        toDisconnect_[i]->SetConnected(false);
        toDisconnect_[i]->ClosePort(disconnectReasons_[i]);
    }
    toDisconnect_.clear();
    disconnectReasons_.clear();
    return LINK_DISCONNECTED;
}

void CIec104LinkLayer::Stop() {
    state_ = STOPPED;
    if (active_ == nullptr) return;
    // The reference is taken first because sendUFormatMessage can fail on a full transmit ring and
    // then sets active_ to null, while the port must still be closed.
    CPortBuffer& stopped = *active_;
    sendUFormatMessage(stopped, iec104::STOPDT_CON);
    stopped.ClosePort("CIec104LinkLayer::Stop called");
    // The next connection on that port starts its sequence numbers afresh.
    DropActiveConnection();
}

// ---- receiving ----

CIec104LinkLayer::E_RcvMsgStatus CIec104LinkLayer::Refuse(const std::string& reason) {
    // The text stays in errorText_ until main ends the connection with it as the reason.
    errorText_ = reason;
    return RCV_ERROR;
}

// Finds the next frame in the ring without removing it; main drops its bytes after use. The order
// of the tests matters: a closed port first, then an overdue answer, then the bytes.
CIec104LinkLayer::E_RcvMsgStatus CIec104LinkLayer::receiveMessage(CPortBuffer& buffer, uint32_t rcvSize,
                                                                  uint32_t& frameLength) {
    if (!buffer.IsPortOpen() && EndsWithItsPort(buffer)) {
        // The peer (or the port) ended the connection: no fault of the link. What the
        // connection had begun (an answer awaited, a frame half received) ends with it; the
        // active connection whose line the cycle found down ends after the reading, with "no
        // connection", and no time-out of it counts meanwhile.
        if (&buffer == active_ && !buffer.IsConnected()) return RCV_EMPTY;
        portClosed_ = true;
        return Refuse("port not connected");
    }
    // Tested before the bytes are looked at, so an answer that is read only after t1 has run out
    // no longer saves the connection. main sees the expired t1 and ends it.
    if (buffer.IsResponsePending() && buffer.IsT1Expired()) return RCV_INCOMPLETE;
    if (buffer.GetRxCount() == 0) return RCV_EMPTY;
    while (buffer.GetRxCount() != 0) {
        const uint8_t first = buffer.PeekRx(0);
        if (first == iec104::kStartByte) {
            // t1 starts with the first sight of the start byte and is not restarted by the bytes
            // that follow, or a peer sending one byte now and then could keep a frame open without
            // end.
            if (!buffer.IsFrameStarted()) {
                buffer.SetFrameStarted(true);
                buffer.RestartT1Timer();
            }
            return dispatchMessage(buffer, rcvSize, frameLength);
        }
        // On TCP no byte gets lost, so a wrong start byte means the two sides disagree about the
        // frame borders. On other ports the link searches: of FF 00 68 the first two bytes are
        // dropped and reading starts at 68.
        if (buffer.IsTcpPort()) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", first);
            return Refuse(std::string("invalid message start symbol (expected 0x68, got 0x") + hex + ")");
        }
        buffer.DropRx(1);
    }
    return RCV_INCOMPLETE;
}

bool CIec104LinkLayer::EndsWithItsPort(CPortBuffer& buffer) {
    // The last whole frames the peer sent before it closed are still read; nothing else of the
    // connection is awaited any more.
    if (HoldsWholeFrame(buffer)) return false;
    // A closed port with none of these has nothing left to end. The false then leads on to
    // IdleHandling, instead of a new disconnect in each cycle.
    return buffer.IsConnected() || &buffer == active_ || buffer.IsResponsePending() || buffer.IsFrameStarted() ||
           buffer.GetRxCount() != 0;
}

bool CIec104LinkLayer::HoldsWholeFrame(CPortBuffer& buffer) {
    const uint32_t count = buffer.GetRxCount();
    // The length octet does not count the start byte and itself: an octet of 14 needs 16 bytes in
    // the ring.
    return count >= 2 && count >= buffer.PeekRx(1) + 2u;
}

bool CIec104LinkLayer::NextIsIFrame(CPortBuffer& buffer) {
    return buffer.GetRxCount() >= 3 && buffer.PeekRx(0) == iec104::kStartByte &&
           iec104::FormatOf(buffer.PeekRx(2)) == Format::I;
}

CIec104LinkLayer::E_RcvMsgStatus CIec104LinkLayer::dispatchMessage(CPortBuffer& buffer, uint32_t rcvSize,
                                                                   uint32_t& frameLength) {
    // An APDU shorter than its control field is a protocol error at once: its bytes must not be
    // read as the start of the next frame.
    if (buffer.GetRxCount() >= 2 && buffer.PeekRx(1) < 4)
        return Refuse("APDU length " + std::to_string(buffer.PeekRx(1)) + " below 4");
    if (buffer.GetRxCount() < kApciLength) return RCV_INCOMPLETE;
    // U-frames are accepted on any connection, since STARTDT is what makes one active. S- and
    // I-frames carry sequence numbers, which have a meaning on the active connection alone, so
    // elsewhere they end the connection.
    switch (iec104::FormatOf(buffer.PeekRx(2))) {
        case Format::U:
            frameLength = kApciLength;
            return receiveUFormat(buffer);
        case Format::S:
            if (&buffer != active_) return Refuse("received S-format message on non-active port");
            frameLength = kApciLength;
            return receiveSFormat(buffer);
        case Format::I:
        default:
            if (&buffer != active_) return Refuse("received I-format message on non-active port");
            return receiveIFormat(buffer, rcvSize, frameLength);
    }
}

CIec104LinkLayer::E_RcvMsgStatus CIec104LinkLayer::receiveIFormat(CPortBuffer& buffer, uint32_t rcvSize,
                                                                  uint32_t& frameLength) {
    const uint32_t length = buffer.PeekRx(1);
    if (length < 4) return Refuse("too short I-format message");
    // Nothing is changed until the whole frame is there, so the same bytes can be examined again
    // in the next cycle.
    if (buffer.GetRxCount() < length + 2) return RCV_INCOMPLETE;
    if (length - 4 > rcvSize)
        return Refuse("received I-format message with an ASDU of " + std::to_string(length - 4) +
                      " octets, more than the " + std::to_string(rcvSize) + " of the receive buffer");
    const uint16_t sent = iec104::ReadSequence(buffer.PeekRx(2), buffer.PeekRx(3));
    const uint16_t acknowledged = iec104::ReadSequence(buffer.PeekRx(4), buffer.PeekRx(5));
    const uint16_t received = buffer.GetReceiveCount() & kSequenceMask;
    // The peer's number must be exactly the one expected. If 5 is due and 6 arrives, a frame was
    // lost; if 4 arrives, one was repeated. Both end the connection, as the protocol has no way to
    // ask for a single frame again.
    if (sent != received) {
        errorText_ = "received invalid message send count";
        LOG4CXX_ERROR(GetLogger(), "Error state on receiveIFormat Recv Cnt: " << errorText_ << ". Received Recv Count: "
                                                                               << sent << " Our side Recv Count: "
                                                                               << received);
        return RCV_ERROR;
    }
    LOG4CXX_DEBUG(buffer.GetReceivedLogger(), "receiveIFormat IFormat rcv-" << received << " snd-" << acknowledged);
    const uint16_t ourSent = buffer.GetSendCount() & kSequenceMask;
    // The peer cannot acknowledge what was not sent: with a send count of 5, an acknowledgement of
    // 5 covers all frames and one of 6 is an error.
    if (iec104::IsAhead(acknowledged, ourSent)) {
        errorText_ = "received invalid message receive count";
        LOG4CXX_ERROR(GetLogger(), "Error state on receiveIFormat: " << errorText_ << ". Received Send Count: "
                                                                      << acknowledged << " Our side Send Count: "
                                                                      << ourSent);
        return RCV_ERROR;
    }
    // The count has to be stored first, because clearAcknowledgedMessages works out from it how
    // many frames to release.
    buffer.SetSendAckCount(acknowledged);
    clearAcknowledgedMessages(buffer);
    // Sequence numbers have 15 bits, so 32767 is followed by 0.
    buffer.SetReceiveCount((received + 1) & kSequenceMask);
    startT2();
    frameLength = length + 2;
    return RCV_I_FRAME;
}

CIec104LinkLayer::E_RcvMsgStatus CIec104LinkLayer::receiveSFormat(CPortBuffer& buffer) {
    const uint8_t length = buffer.PeekRx(1);
    if (length > 4) return Refuse("too long S-format message");
    if (length < 4) return Refuse("too short S-format message");
    const uint16_t acknowledged = iec104::ReadSequence(buffer.PeekRx(4), buffer.PeekRx(5));
    const uint16_t ourSent = buffer.GetSendCount() & kSequenceMask;
    LOG4CXX_DEBUG(buffer.GetReceivedLogger(), "receiveSFormat SFormat rcv-" << acknowledged << " snd-" << ourSent);
    if (iec104::IsAhead(acknowledged, ourSent)) {
        errorText_ = "invalid message counter";
        LOG4CXX_ERROR(GetLogger(), "Error state on receiveSFormat: " << errorText_ << ". Received Send Count: "
                                                                      << acknowledged << " Our side Send Count: "
                                                                      << ourSent);
        return RCV_ERROR;
    }
    buffer.SetSendAckCount(acknowledged);
    clearAcknowledgedMessages(buffer);
    // Completes a STOPDT_ACT that came while frames were unacknowledged: the confirmation was held
    // back until the peer had acknowledged the last one. The connection stays open but is no
    // longer the active one.
    if (state_ == UNCONFIRMED_STOPPED && buffer.GetSendAckCount() == buffer.GetSendCount()) {
        state_ = STOPPED;
        LOG4CXX_INFO(GetLogger(), "state STOPPED, got last S frame" << CounterSuffix(buffer));
        sendUFormatMessage(buffer, iec104::STOPDT_CON);
        setActivePortBuffer(nullptr);
    }
    return RCV_S_U_FRAME;
}

CIec104LinkLayer::E_RcvMsgStatus CIec104LinkLayer::receiveUFormat(CPortBuffer& buffer) {
    const uint8_t length = buffer.PeekRx(1);
    if (length > 4) return Refuse("too long U-format message");
    if (length < 4) return Refuse("too short U-format message");
    const uint8_t code = buffer.PeekRx(2);
    LOG4CXX_DEBUG(buffer.GetReceivedLogger(), "UFormat: " << iec104::UCodeName(code));
    switch (code) {
        case iec104::STARTDT_ACT:
            if (state_ == STARTED && active_ == &buffer) {
                // Data transfer runs on this connection already: confirmed, nothing sent again.
                LOG4CXX_DEBUG(GetLogger(), "Recv STARTDT on the active connection" << CounterSuffix(buffer));
                sendUFormatMessage(buffer, iec104::STARTDT_CON);
                break;
            }
            // Must run before the connection becomes active, as it settles which kept frames are
            // resent. It is skipped for a repeated STARTDT on the active connection, where the
            // frames in the window are already under way.
            PrepareResend();
            if (state_ == STARTED) {
                LOG4CXX_TRACE(GetLogger(),
                              "Received U format UFORMAT_STARTDT_ACT on STARTED state. Active TCP close active port");
                if (active_ != nullptr && active_ != &buffer) {
                    // The old connection is closed directly and not through disconnect, which
                    // would drop the frames not marked bufferable and reset the resend count
                    // PrepareResend has just set. The kept frames go out on the new connection.
                    active_->ResetCounters();
                    active_->ClosePort("Recv STARTDT on other port in redundant group");
                } else if (active_ == nullptr) {
                    // The control centre reconnected after its connection was lost: no fault.
                    LOG4CXX_INFO(GetLogger(), "Recv STARTDT while no active port and STARTED state");
                }
                sendUFormatMessage(buffer, iec104::STARTDT_CON);
            } else {
                LOG4CXX_INFO(GetLogger(), "Received U format UFORMAT_STARTDT_ACT on NOT STARTED state");
                buffer.PortConnectedT1T3Reset();
                sendUFormatMessage(buffer, iec104::STARTDT_CON);
                state_ = STARTED;
            }
            setActivePortBuffer(&buffer);
            LOG4CXX_INFO(GetLogger(), "UFORMAT_STARTDT_ACT, state STARTED" << CounterSuffix(buffer));
            break;
        case iec104::STARTDT_CON:
            PrepareResend();
            buffer.RestartT1Timer();
            setActivePortBuffer(&buffer);
            // The turn moves on as soon as a start succeeds, so that after a loss of this
            // connection the next STARTDT_ACT goes to another. disconnect then finds that the
            // index no longer points here and does not advance it twice.
            startIndex_ = static_cast<uint16_t>((startIndex_ + 1) % PortBufferCount());
            LOG4CXX_INFO(GetLogger(), "UFORMAT_STARTDT_CON, state STARTED" << CounterSuffix(buffer));
            state_ = STARTED;
            break;
        case iec104::STOPDT_ACT:
            // Frames still unacknowledged delay the confirmation: with 7 sent and 5 acknowledged
            // the station waits in UNCONFIRMED_STOPPED, where it takes no new offer, and
            // receiveSFormat sends STOPDT_CON once the rest is acknowledged.
            if (buffer.GetSendAckCount() != buffer.GetSendCount()) {
                state_ = UNCONFIRMED_STOPPED;
                LOG4CXX_INFO(GetLogger(), "state UNCONFIRMED_STOPPED" << CounterSuffix(buffer));
            } else {
                state_ = STOPPED;
                LOG4CXX_INFO(GetLogger(), "state STOPPED" << CounterSuffix(buffer));
                sendUFormatMessage(buffer, iec104::STOPDT_CON);
                setActivePortBuffer(nullptr);
            }
            break;
        case iec104::TESTFR_ACT:
            sendUFormatMessage(buffer, iec104::TESTFR_CON);
            break;
        case iec104::TESTFR_CON:
            confirmActivity(buffer);
            break;
        default: {
            // No function, an unknown one or several at once.
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", code);
            return Refuse(std::string("U-format message with an unknown function (0x") + hex + ")");
        }
    }
    return RCV_S_U_FRAME;
}

// ---- sending ----

bool CIec104LinkLayer::Transmit(CPortBuffer& buffer, const uint8_t* bytes, uint32_t length) {
    // On false the connection has already been dropped and its counters reset if it was the active
    // one. Callers must then leave counters and timers alone.
    if (buffer.AppendTx(bytes, length)) return true;
    LOG4CXX_ERROR(buffer.GetLogger(), "Transmit buffer full: a frame of " << length << " bytes is not sent");
    disconnect(buffer, "transmit buffer overflow", EDrop::Fault);
    return false;
}

// Only an activation waits for its confirmation; a confirmation expects no answer.
void CIec104LinkLayer::sendUFormatMessage(CPortBuffer& buffer, uint8_t code) {
    LOG4CXX_DEBUG(buffer.GetSentLogger(), "UFormat: " << iec104::UCodeName(code));
    m_sendMessageLinkBuffer = iec104::UFrame(code);
    if (!Transmit(buffer, m_sendMessageLinkBuffer.data(), kApciLength)) return;
    // Any whole frame received clears this again, not just the matching confirmation. If none
    // comes before t1 runs out, receiveMessage reports the answer as overdue.
    if (iec104::IsActivation(code)) buffer.SetResponsePending(true);
    buffer.RestartT1Timer();
}

// Sends one ASDU with the current numbers of the connection. The frame stays with the caller, so
// first sending and resending share this code, and a resent ASDU gets new numbers.
bool CIec104LinkLayer::SendIFrame(CPortBuffer& buffer, const DataBuffer& data) {
    const uint16_t sent = buffer.GetSendCount() & kSequenceMask;
    const uint16_t received = buffer.GetReceiveCount() & kSequenceMask;
    LOG4CXX_DEBUG(buffer.GetSentLogger(), "sendIFormatMessage IFormat rcv-" << received << " snd-" << sent);
    m_sendMessageLinkBuffer = iec104::IFrame(data.mCount, sent, received);
    // The copy relies on the ASDU length being limited before: TakeOffer refuses longer ones and
    // RewriteHeldFrame can only shorten them.
    std::array<uint8_t, kApciLength + 255> frame;
    std::copy(m_sendMessageLinkBuffer.begin(), m_sendMessageLinkBuffer.end(), frame.begin());
    std::copy_n(data.mData.begin(), data.mCount, frame.begin() + kApciLength);
    if (!Transmit(buffer, frame.data(), kApciLength + data.mCount)) return false;
    // Counters move only after the bytes are in the transmit ring; a number used up by a frame not
    // sent would look like a lost frame to the peer.
    buffer.SetSendCount((sent + 1) & kSequenceMask);
    // The I-frame carries our receive count and so acknowledges everything received: with 5
    // received and 3 acknowledged before, nothing is outstanding now.
    buffer.SetReceiveAckCount(received);
    buffer.SetResponsePending(true);
    buffer.RestartT1Timer();
    return true;
}

void CIec104LinkLayer::sendIFormatMessage(CPortBuffer& buffer) {
    // The frame enters the window only if it was sent. Otherwise it stays pending, and
    // PrepareResend decides about it at the next start of data transfer.
    if (SendIFrame(buffer, *maSendBuffer)) mUnackedMessages.push_back(std::move(maSendBuffer));
}

void CIec104LinkLayer::sendSFormatMessage(CPortBuffer& buffer) {
    const uint16_t received = buffer.GetReceiveCount() & kSequenceMask;
    LOG4CXX_DEBUG(buffer.GetSentLogger(), "sendSFormatMessage SFormat rcv-" << received);
    const iec104::Apci frame = iec104::SFrame(received);
    if (Transmit(buffer, frame.data(), kApciLength)) buffer.SetReceiveAckCount(received);
}

// Data transfer starts (again): the frames kept from before go out again first, and they and
// the pending ASDU taken before are held over, as the resend rule makes them (those it refuses
// are dropped unacknowledged). A periodic ASDU taken and never sent goes: the cycle sends the
// current value with the time of its sending.
void CIec104LinkLayer::PrepareResend() {
    BufferContainerType kept;
    std::size_t dropped = 0;
    for (auto& frame : mUnackedMessages) {
        if (TakesForResending(frame->mData.data(), frame->mCount)) {
            kept.push_back(std::move(frame));
        } else {
            frame->mCount = 0;
            Recycle(std::move(frame), false);
            ++dropped;
        }
    }
    mUnackedMessages.swap(kept);
    // The third octet of the ASDU holds the cause of transmission in its low six bits; the mask
    // takes off the test and negative flags, so 0x81 is still cause 1, periodic.
    const bool periodic = maSendBuffer && maSendBuffer->mCount > 2 && (maSendBuffer->mData[2] & 0x3F) == 1;
    if (maSendBuffer && (periodic || !TakesForResending(maSendBuffer->mData.data(), maSendBuffer->mCount))) {
        ClearUnsentImpl();
        ++dropped;
    }
    if (dropped != 0) LOG4CXX_INFO(GetLogger(), dropped << " frames kept from before are not sent again");
    // Every kept frame now counts as not sent on this connection. If 3 of 12 were refused, 9 are
    // to go, and clearAcknowledgedMessages sees 0 of them as sent.
    m_resendMessageCount = static_cast<uint16_t>(mUnackedMessages.size());
}

// The kept frames go out again in their order, one per cycle, with the new connection's numbers;
// the pending ASDU waits for them.
void CIec104LinkLayer::resendIFormatMessage(CPortBuffer& buffer) {
    if (m_resendMessageCount > mUnackedMessages.size()) {
        LOG4CXX_WARN(buffer.GetLogger(), "resendIFormatMessage m_resendMessageCount>m_sendBufferFillCount");
        m_resendMessageCount = static_cast<uint16_t>(mUnackedMessages.size());
    }
    if (mUnackedMessages.empty()) {
        sendSFormatMessage(buffer);
        return;
    }
    // The frames still to resend are the last ones of the window. With 5 kept, the first goes out
    // from index 0 and the next, with 4 left, from index 1. It holds when acknowledgements come in
    // between: 2 of 5 resent and 1 released leave 4 frames and 3 to go, again index 1.
    const std::size_t next = mUnackedMessages.size() - m_resendMessageCount;
    if (SendIFrame(buffer, *mUnackedMessages[next])) --m_resendMessageCount;
}

// The frames the peer acknowledged, oldest first, go back to the free pool. Only frames sent on
// this connection count: kept frames still waiting to be sent again stay.
void CIec104LinkLayer::clearAcknowledgedMessages(CPortBuffer& buffer) {
    // The mask makes the difference right across the wrap: a send count of 1 and an acknowledged
    // count of 32767 give 2 outstanding.
    const uint32_t unacknowledged = (buffer.GetSendCount() - buffer.GetSendAckCount()) & kSequenceMask;
    const std::size_t sent = mUnackedMessages.size() - std::min<std::size_t>(m_resendMessageCount, mUnackedMessages.size());
    if (sent < unacknowledged) {
        LOG4CXX_WARN(buffer.GetLogger(), "clearAcknowledgedMessages unAckedMessageCnt>m_sendBufferFillCount "
                                             << unacknowledged << " > " << sent);
        return;
    }
    // With 5 frames in the window, 2 of them still to resend, 3 were sent here. If 1 of these is
    // outstanding, the 2 oldest are released.
    for (std::size_t n = sent - unacknowledged; n != 0; --n) {
        Recycle(std::move(mUnackedMessages.front()), true);
        mUnackedMessages.pop_front();
    }
}

// ---- connections ----

void CIec104LinkLayer::disconnect(CPortBuffer& buffer, const std::string& reason, EDrop drop) {
    // This comes first, as the choice of the next connection below depends on active_ being null
    // already.
    if (&buffer == active_) DropActiveConnection();
    // No timer of the connection runs on: no answer is awaited on it, no frame of it is half
    // received (a part of one is never completed), no idle period of it counts.
    buffer.SetFrameStarted(false);
    buffer.SetResponsePending(false);
    buffer.ResetIdleCount();
    // Whole frames that arrived before the end are left to be read; a partial one would be taken
    // for the start of whatever comes next.
    if (!HoldsWholeFrame(buffer)) buffer.ClearRx();
    if (controllingStation_ && active_ == nullptr && PortBufferCount() >= 2 && IndexOf(buffer) == startIndex_) {
        startIndex_ = static_cast<uint16_t>((startIndex_ + 1) % PortBufferCount());
        LOG4CXX_INFO(GetLogger(), "Connection " << IndexOf(buffer) << " failed: STARTDT_ACT goes to connection "
                                                << startIndex_ << " next");
    }
    const std::string text = "Request disconnect, " + (reason.empty() ? std::string("undefined reason") : reason);
    if (drop == EDrop::Fault) {
        LOG4CXX_ERROR(buffer.GetLogger(), text);
    } else if (drop == EDrop::Closed) {
        LOG4CXX_INFO(buffer.GetLogger(), text);
    }
    // A connection is listed once, with its first reason. Closing it twice could hit a connection
    // that has taken its place on the port.
    if (std::find(toDisconnect_.begin(), toDisconnect_.end(), &buffer) != toDisconnect_.end()) return;
    toDisconnect_.push_back(&buffer);
    disconnectReasons_.push_back(reason.empty() ? "undefined reason" : reason);
}

// The active connection is gone: every connection's counters start afresh, and of the sent,
// unacknowledged frames only the bufferable ones stay to be sent again.
void CIec104LinkLayer::DropActiveConnection() {
    activeLost_ = true;
    LOG4CXX_INFO(GetLogger(),
                 "Reset all Port Buffers Link Counters. Unacked messages count: " << mUnackedMessages.size());
    // The window is shared, so the counters of all connections go back together; the kept frames
    // get fresh numbers wherever data transfer starts next.
    for (std::size_t i = 0; i < PortBufferCount(); ++i) PortBufferAt(i).ResetCounters();
    CommunicationBad();
    setActivePortBuffer(nullptr);
    std::string states;
    BufferContainerType kept;
    for (auto& frame : mUnackedMessages) {
        states += frame->mIsBufferable ? '1' : '0';
        if (frame->mIsBufferable)
            kept.push_back(std::move(frame));
        else
            Recycle(std::move(frame), false);
    }
    mUnackedMessages.swap(kept);
    // Kept frames wait in the window with a resend count of 0, which would make them look sent.
    // PrepareResend has to set the count before the next connection carries data.
    m_resendMessageCount = 0;
    // The acknowledgement t2 waited to send was the connection's.
    t2_isThresholdSet_ = false;
    LOG4CXX_INFO(GetLogger(), "Unacked messages buffer states: " << states);
}

// To be called when a port has a new connection. It ends what belonged to the one before, sorts
// the kept frames, and cancels a close still due, before the buffer starts afresh.
void CIec104LinkLayer::StartConnection(CPortBuffer& buffer) {
    const bool wasActive = &buffer == active_;
    LOG4CXX_DEBUG(buffer.GetLogger(), "New connection" << (wasActive ? " in place of the active one" : ""));
    if (wasActive) {
        DropActiveConnection();
        t2_isThresholdSet_ = false;
    }
    // While another connection is active, the window and the pending ASDU belong to it and must
    // not be touched.
    if (!controllingStation_ && (wasActive || active_ == nullptr)) {
        // Answers (confirmations, interrogated data) kept for the old connection go; events stay.
        BufferContainerType kept;
        for (auto& frame : mUnackedMessages) {
            const uint8_t cause = frame->mCount > 2 ? frame->mData[2] & 0x3F : 0;
            // Causes 1 to 4 are periodic, background scan, spontaneous and initialized. A
            // spontaneous event (3) stays, while an activation confirmation (7) or interrogated
            // data (20) goes, because the new connection did not ask for it. A frame too short to
            // hold a cause counts as 0 and goes as well.
            if (cause >= 1 && cause <= 4) {
                kept.push_back(std::move(frame));
            } else {
                frame->mCount = 0;
                Recycle(std::move(frame), false);
            }
        }
        mUnackedMessages.swap(kept);
        if (maSendBuffer) {
            const uint8_t cause = maSendBuffer->mCount > 2 ? maSendBuffer->mData[2] & 0x3F : 0;
            if (cause < 1 || cause > 4) ClearUnsentImpl();
        }
    }
    // A disconnect still due for the connection before it is void: it must not end this one.
    for (std::size_t i = 0; i < toDisconnect_.size();) {
        // Both lists are erased at the same index to stay in step. The index does not advance
        // after an erase, since the next entry has moved into its place.
        if (toDisconnect_[i] == &buffer) {
            toDisconnect_.erase(toDisconnect_.begin() + static_cast<std::ptrdiff_t>(i));
            disconnectReasons_.erase(disconnectReasons_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    buffer.StartAfresh();
    if (controllingStation_) buffer.StopT3Timer();
}

// Reports a loss once: reading it clears the flag, and several losses between two calls show as
// one.
bool CIec104LinkLayer::TakeActiveConnectionLost() {
    const bool lost = activeLost_;
    activeLost_ = false;
    return lost;
}

bool CIec104LinkLayer::TakeStoodDown() {
    const bool stoodDown = stoodDown_;
    stoodDown_ = false;
    return stoodDown;
}

bool CIec104LinkLayer::HasReceivedFrame() {
    for (std::size_t i = 0; i < PortBufferCount(); ++i)
        if (HoldsWholeFrame(PortBufferAt(i))) return true;
    return false;
}

bool CIec104LinkLayer::HasNoConnection() {
    // A link without any port buffer does not count as unconnected here, so it keeps the normal
    // cycle.
    if (active_ != nullptr || PortBufferCount() == 0) return false;
    for (std::size_t i = 0; i < PortBufferCount(); ++i) {
        CPortBuffer& buffer = PortBufferAt(i);
        if (buffer.IsConnected() || buffer.GetRxCount() != 0 || buffer.IsPortOpen()) return false;
    }
    return true;
}

void CIec104LinkLayer::TakeStandDowns() {
    // A port seen for the first time is compared with 0, so a stand-down it had before the link
    // looked at it still counts.
    if (standDownsSeen_.size() < PortBufferCount()) standDownsSeen_.resize(PortBufferCount(), 0);
    bool stoodDown = false;
    bool activeDown = false;
    for (std::size_t i = 0; i < PortBufferCount(); ++i) {
        CPortBuffer& buffer = PortBufferAt(i);
        Gateway::Port::Port* port = buffer.GetPort();
        const uint64_t count = port != nullptr ? Gateway::Port::GetStandDownCount(port) : 0;
        if (count == standDownsSeen_[i]) continue;
        standDownsSeen_[i] = count;
        stoodDown = true;
        if (&buffer == active_) activeDown = true;
        // No frame begun and no answer awaited on the connection the port had outlives it (its t1
        // ran out long ago when the stand-down is noticed at a take-over); a connection the
        // port took since started afresh already.
        buffer.SetFrameStarted(false);
        buffer.SetResponsePending(false);
    }
    if (!stoodDown) return;
    // Another port of the link standing down (a unit that takes over switches its receive
    // ports off) leaves the connection of the active one as it is.
    if (active_ != nullptr && !activeDown) return;
    stoodDown_ = true;
    // A unit that takes over switches the ports of its standing by off: the stand-down is then
    // its take-over, whose service starts afresh.
    static Gateway::System::CachedBool standingBy("isGatewayStandingBy");
    standDownTookOver_ = !standingBy.Get();
    const std::size_t unacknowledged = mUnackedMessages.size();
    const bool pending = maSendBuffer != nullptr;
    if (standDownTookOver_ && (active_ != nullptr || unacknowledged != 0 || pending)) {
        LOG4CXX_INFO(GetLogger(), "The unit took over: its ports switched, and "
                                      << unacknowledged << " unacknowledged frames"
                                      << (pending ? " and the pending one" : "")
                                      << " of before are dropped (its buffers send their events)");
    } else if (active_ != nullptr || unacknowledged != 0 || pending) {
        LOG4CXX_INFO(GetLogger(), "The unit stood by: its connection ended with the port's stand-down, "
                                      << unacknowledged << " unacknowledged frames"
                                      << (pending ? " and the pending one" : "")
                                      << " are dropped (the serving unit sends their events)");
    }
    // From here on the stand-down differs from DropActiveConnection: bufferable frames go as well,
    // and the pending one too. Sending them again later would repeat events that come from
    // elsewhere, as the log lines above tell. Their tags are reported as dropped.
    for (std::size_t i = 0; i < PortBufferCount(); ++i) PortBufferAt(i).ResetCounters();
    // The loss is reported only if a connection was active; kept frames of an earlier one were
    // dropped above without a new loss to tell.
    if (active_ != nullptr) {
        CommunicationBad();
        activeLost_ = true;
    }
    setActivePortBuffer(nullptr);
    for (auto& frame : mUnackedMessages) {
        frame->mCount = 0;
        Recycle(std::move(frame), false);
    }
    mUnackedMessages.clear();
    m_resendMessageCount = 0;
    ClearUnsentImpl();
    t2_isThresholdSet_ = false;
    // A controlled station waits for the next connection's STARTDT, as after its start.
    if (!controllingStation_) state_ = STOPPED;
}

// Any whole frame shows that the peer is alive, so the idle supervision starts again. The
// communication state follows the active connection alone, as traffic on a standby one does not
// show that data transfer works.
void CIec104LinkLayer::confirmActivity(CPortBuffer& buffer) {
    buffer.RestartT3Timer();
    buffer.ResetIdleCount();
    if (&buffer == active_) CommunicationOk();
}

void CIec104LinkLayer::setActivePortBuffer(CPortBuffer* buffer) {
    active_ = buffer;
    if (buffer != nullptr && callback_) buffer->SetCallback(callback_);
}

void CIec104LinkLayer::startT2() {
    // The time runs from the first I-frame since the mark was cleared. Later frames do not push it
    // back, or a steady flow below w could delay the acknowledgement without end.
    if (t2_isThresholdSet_) return;
    t2_threshold_ = protocol::UtcNow() + t2_;
    t2_isThresholdSet_ = true;
}

std::size_t CIec104LinkLayer::IndexOf(const CPortBuffer& buffer) const {
    for (std::size_t i = 0; i < PortBufferCount(); ++i)
        if (&PortBufferAt(i) == &buffer) return i;
    // The count itself stands for a buffer not found, a value outside the valid indices.
    return PortBufferCount();
}

std::string CIec104LinkLayer::CounterSuffix(CPortBuffer& buffer) const {
    std::ostringstream text;
    text << " RcvCnt: " << buffer.GetReceiveCount() << " RcvAckCnt: " << buffer.GetReceiveAckCount()
         << " SndCnt: " << buffer.GetSendCount() << " SndAckCnt: " << buffer.GetSendAckCount()
         << " Port buffer address: " << static_cast<const void*>(&buffer);
    return text.str();
}
