/*
 * Answers a master's requests on an unbalanced serial link, one step per call of main. Each call
 * takes an offered ASDU into pending_, settles an open class poll, then a response held back by
 * the delay, and only after these reads frames from the port. A frame that passes the address and
 * frame count checks is answered, handed to the caller or kept as a class request flag for a later
 * call. Responses are built in frameBuffer_, which keeps the last one for repetition. After
 * LINK_DATA_RECEIVED the caller has to call ReceivedDataProcessed, because the confirmation is
 * sent only there.
 */
#include "iec60870/Ft12SecondaryLinkLayer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "iec60870/CPortBuffer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"

using ft12::kAcd;
using ft12::kFcb;
using ft12::kFcv;

namespace {

const char* const kSecondaryPrefix = "[IEC60870 101 UB Slave Link]";
constexpr uint32_t kStartSupervisionMs = 30000;
constexpr uint32_t kSupervisionMs = 10000;

boost::posix_time::ptime InMs(uint32_t ms) { return protocol::UtcNow() + boost::posix_time::milliseconds(ms); }

}  // namespace

CFt12SecondaryLinkLayer::CFt12SecondaryLinkLayer(uint32_t linkAddress, uint32_t addressLength, uint32_t commDelayMs,
                                                 bool server103)
    : CFt12LinkLayer(linkAddress, addressLength, 0, 0, kSecondaryPrefix),
      server103_(server103),
      commDelayMs_(commDelayMs),
      responseDelay_(commDelayMs),
      supervision_(kStartSupervisionMs),
      noDataWaitMs_(UIntSetting("protocol.iec101ub.nodata-wait")) {
    responseDelay_.Stop();
}

CFt12SecondaryLinkLayer::~CFt12SecondaryLinkLayer() = default;

// ---- the cycle ----

CIecLinkLayer::ELinkLayerMessage CFt12SecondaryLinkLayer::main(int32_t, uint8_t* rcv, uint32_t* rcvLength,
                                                               uint32_t rcvSize, const uint8_t* snd,
                                                               uint32_t sndLength, bool) {
    if (rcvLength != nullptr) *rcvLength = 0;
    if (rcv == nullptr) rcvSize = 0;
    FlushAfterOverflow();
    if (IsCommunicationOk() && supervision_.IsExpired()) CommunicationBad();
    if (!Port().IsPortOpen()) {
        RequestWakeUp(protocol::UtcNow() + boost::posix_time::hours(1));
        // A port not opened yet (the first cycles of the start) is no fault.
        if (!portClosed_ && portEverOpen_) LOG4CXX_WARN(GetLogger(), "Port not connected");
        portClosed_ = true;
    } else {
        portClosed_ = false;
        portEverOpen_ = true;
    }

    if (snd != nullptr && sndLength != 0 && pendingLength_ == 0) {
        // This check has to stay ahead of the memcpy, since pending_ holds 255 octets. A class
        // poll that waits stays open after the refusal, for another ASDU or the end of its wait.
        if (sndLength > ft12::MaxAsdu(GetAddressLength())) {
            LOG4CXX_ERROR(GetLogger(), kSecondaryPrefix << " ASDU of " << sndLength << " octets refused: a frame carries at most "
                                               << ft12::MaxAsdu(GetAddressLength()));
            return LINK_DROP_PENDING;
        }
        LOG4CXX_TRACE(GetLogger(), "copy output to sendbuffer");
        std::memcpy(pending_, snd, sndLength);
        pendingLength_ = sndLength;
    }
    // While the poll waits the cycle ends here, so no further frame is read. Once the wait is over
    // its flags are cleared and the cycle goes on below, where a delayed NO_DATA or the request
    // that ended the wait is handled.
    if ((class1Requested_ || class2Requested_) && pendingLength_ == 0 && WaitForClassData()) return LINK_NOTHING;
    LogSendBufferState();

    if (pendingLength_ != 0 && (class1Requested_ || class2Requested_)) {
        LOG4CXX_TRACE(GetLogger(), "sending mSendBuffer.Count() " << pendingLength_ << " req1:" << class1Requested_
                                                                  << " req2:" << class2Requested_);
        // The ACD bit is taken from pendingLength_ inside the call, so clearing the length first
        // would change the control octet. One ASDU settles both flags, whichever class was asked
        // for.
        sendVarLenMessage(pending_, pendingLength_);
        pendingLength_ = 0;
        class1Requested_ = false;
        class2Requested_ = false;
        return LINK_DATA_SENT;
    }

    // A held response goes out before new frames are read, as the next answer would be built over
    // it in frameBuffer_. With a delay of 50 ms a remaining time of 3600050 ms, left by a clock
    // set back one hour, exceeds 51 and sends the frame at once.
    if (delayedResponsePending_) {
        // The delay never outlasts its period, whatever the wall clock does (as the no-data wait).
        if (responseDelay_.IsExpired() || responseDelay_.RemainingMs() > commDelayMs_ + 1) {
            Transmit(frameBuffer_, frameLength_);
            delayedResponsePending_ = false;
            // Bytes that came in during the delay have not been looked at yet, so the next cycle
            // is asked for at once.
            if (Port().GetRxCount() != 0 && GetSystemInterface() != nullptr)
                GetSystemInterface()->RequestNextCycle(boost::posix_time::milliseconds(0));
        } else {
            RequestWakeUp(CProtocol::FirstMsAfter(responseDelay_));
        }
        return LINK_NOTHING;
    }
    return ReceiveLoop(rcv, rcvLength, rcvSize);
}

// Ends a poll without an ASDU in one of two ways: with NO_DATA after the wait, or unanswered when
// the master has moved on to a link request. Both clear the flags, otherwise the next ASDU would
// go out as the answer to a poll long over.
bool CFt12SecondaryLinkLayer::WaitForClassData() {
    // The wait never outlasts its period: the timer runs on the wall clock, which may step back
    // meanwhile, and is shifted whenever the unit is told its clock changed (a clock
    // synchronisation the unit records instead of setting the clock shifts it all the same).
    if (noDataWait_.IsExpired() || noDataWait_.RemainingMs() > noDataWaitMs_ + 1) {
        LOG4CXX_DEBUG(GetLogger(), kSecondaryPrefix << " No class data offered within " << noDataWaitMs_ << " ms: NO_DATA");
        class1Requested_ = false;
        class2Requested_ = false;
        sendFixedMessage(RESPOND_NO_DATA);
        return false;
    }
    // The request is only looked at and stays in the port's buffer, so that ReceiveLoop can read
    // and answer it afterwards.
    if (RingHoldsLinkControlRequest()) {
        LOG4CXX_DEBUG(GetLogger(), kSecondaryPrefix << " Class poll given up: the master asks for its link");
        class1Requested_ = false;
        class2Requested_ = false;
        return false;
    }
    RequestWakeUp(CProtocol::FirstMsAfter(noDataWait_));
    return true;
}

// A reset of the link or a status request for this station among the received bytes.
bool CFt12SecondaryLinkLayer::RingHoldsLinkControlRequest() {
    CPortBuffer& port = Port();
    std::lock_guard<std::recursive_mutex> lock(port.GetMutex());
    const uint32_t length = ft12::FixedLength(GetAddressLength());
    const uint32_t count = std::min<uint32_t>(port.GetRxCount(), 2 * ft12::kMaxFrame);
    uint8_t bytes[8];
    // The request may stand behind other bytes, so each offset is tried: with a frame length of 5
    // and 7 bytes received, 0, 1 and 2. Scan has to confirm a candidate, as the start octet may
    // also occur inside other data.
    for (uint32_t at = 0; at + length <= count; ++at) {
        if (port.PeekRx(at) != ft12::kFixedStart || !port.CopyRx(at, bytes, length)) continue;
        const ft12::Frame frame = ft12::Scan(bytes, length, GetAddressLength());
        if (frame.status != ft12::Status::Fixed || !ft12::IsPrimary(frame.control) || !IsAddressed(frame.address))
            continue;
        const uint8_t function = ft12::FunctionOf(frame.control);
        if (function == (server103_ ? RESET_FCB : RESET_LINK) || function == REQUEST_STATUS) return true;
    }
    return false;
}

CIecLinkLayer::ELinkLayerMessage CFt12SecondaryLinkLayer::ReceiveLoop(uint8_t* rcv, uint32_t* rcvLength,
                                                                      uint32_t rcvSize) {
    CPortBuffer& port = Port();
    for (;;) {
        const ft12::Frame frame = NextFrame();
        switch (frame.status) {
            case ft12::Status::Empty:
                // Nothing to do until the master's next frame, which wakes the channel, or the
                // end of the supervision of a communicating link.
                RequestWakeUp(IsCommunicationOk() ? CProtocol::FirstMsAfter(supervision_)
                                                  : protocol::UtcNow() + boost::posix_time::hours(1));
                return LINK_NOTHING;
            case ft12::Status::Incomplete: RequestWakeUp(protocol::UtcNow() + boost::posix_time::minutes(1)); return LINK_NOTHING;
            case ft12::Status::Single: port.DropRx(1); continue;
            case ft12::Status::Fixed: {
                const int32_t taken = receiveFixedMessage(frame);
                // The sign tells what became of the frame and the amount how much to drop: 5 is a
                // taken frame of five octets, -5 one that was refused, repeated or already fully
                // answered.
                if (taken > 0) {
                    port.DropRx(static_cast<uint32_t>(taken));
                    if (!linkResetReceived_) return LINK_NOTHING;
                    linkResetReceived_ = false;
                    // procFixedMessage has just turned the link good through ValidRequest, so the
                    // reset has to turn it bad after that.
                    CommunicationBad();
                    return LINK_PEER_RESET;
                }
                RequestWakeUp(delayedResponsePending_ ? CProtocol::FirstMsAfter(responseDelay_)
                                                      : protocol::UtcNow() + boost::posix_time::minutes(1));
                port.DropRx(static_cast<uint32_t>(-taken));
                if (port.GetRxCount() == 0) return LINK_NOTHING;
                continue;
            }
            case ft12::Status::Variable: {
                const int32_t taken = receiveVarLenMessage(frame);
                if (taken < 0) {
                    RequestWakeUp(protocol::UtcNow() + boost::posix_time::hours(1));
                    port.DropRx(static_cast<uint32_t>(-taken));
                    return LINK_NOTHING;
                }
                if (frame.asduLength <= rcvSize) {
                    CopyAsdu(frame, rcv);
                    if (rcvLength != nullptr) *rcvLength = frame.asduLength;
                } else {
                    LOG4CXX_WARN(GetLogger(), "Var frame max input data count " << rcvSize << " exceeded, got "
                                                                                << frame.asduLength);
                }
                port.DropRx(frame.length);
                delivered_ = true;
                ValidRequest();
                return LINK_DATA_RECEIVED;
            }
            default: return LINK_NOTHING;
        }
    }
}

void CFt12SecondaryLinkLayer::ReceivedDataProcessed(bool processed) {
    // The flag allows one confirmation per delivered frame; a second call, or one without a
    // delivered frame, sends nothing.
    if (!delivered_) return;
    delivered_ = false;
    if (!noConfirm_) sendFixedMessage(processed ? ACK : NACK);
}

// ---- receiving ----

bool CFt12SecondaryLinkLayer::IsAddressed(uint32_t address) const { return address == GetWireAddress() || address == 255; }

// The order of the checks matters: a frame for another station, or one with further bytes behind
// it, returns before fcb_ sees it. The expected bit stays as it was, so the master's repetition of
// a discarded frame is judged as the first one would have been.
int32_t CFt12SecondaryLinkLayer::receiveFixedMessage(const ft12::Frame& frame) {
    const int32_t length = static_cast<int32_t>(frame.length);
    if (!IsAddressed(frame.address) || !ft12::IsPrimary(frame.control)) {
        if (!IsAddressed(frame.address)) CountAddressRefusal();
        LOG4CXX_WARN(GetLogger(), "FixFrame wrong link addr");
        return -length;
    }
    if (Port().GetRxCount() > frame.length) {
        LOG4CXX_WARN(GetLogger(), "FixFrame message not last in buffer. discarding");
        return -length;
    }
    LogFrame(" RecvFixLenFrame", frame.control);
    if (!fcb_.Accept(frame.control)) {
        LOG4CXX_WARN(GetLogger(), "FixFrame bit alter mismatch. resend last");
        // The frame in frameBuffer_ goes out again unchanged and the request is not carried out
        // twice. Before the first response frameLength_ is 0 and nothing is sent.
        sendFrame();
        return -length;
    }
    return procFixedMessage(frame.control) ? length : -length;
}

int32_t CFt12SecondaryLinkLayer::receiveVarLenMessage(const ft12::Frame& frame) {
    const int32_t length = static_cast<int32_t>(frame.length);
    const uint32_t own = GetWireAddress();
    // Unlike a fixed frame, user data to 255 is refused unless that is the station's own address.
    if (frame.address != own) {
        CountAddressRefusal();
        LOG4CXX_DEBUG(GetLogger(), "receiveVarLenMessage wrong link address " << frame.address << " remove: " << -length);
        return -length;
    }
    // With 30 bytes received and a frame of 20, these 20 are dropped unanswered. A station whose
    // own address is 255 or 65535 takes the frame all the same.
    if (Port().GetRxCount() > frame.length && own != 255 && own != 65535) {
        LOG4CXX_WARN(GetLogger(), "VarFrame message not last in buffer. discarding");
        return -length;
    }
    LogFrame(" RecvVarLenFrame", frame.control);
    if (!fcb_.Accept(frame.control)) {
        sendFrame();
        return -length;
    }
    switch (ft12::FunctionOf(frame.control)) {
        case USER_DATA: noConfirm_ = false; return length;
        case USER_DATA_NO_REPLY: noConfirm_ = true; return length;
        default: sendFixedMessage(NOT_IMPLEMENTED); return -length;
    }
}

// Returns true when ReceiveLoop has to end the cycle, for a link reset or an accepted class poll,
// and false when the answer is already complete. Function 0 on the 103 link and function 7 on the
// 101 link get NOT_IMPLEMENTED. The link counts as alive even then, as ValidRequest comes first.
bool CFt12SecondaryLinkLayer::procFixedMessage(uint8_t control) {
    ValidRequest();
    const uint8_t function = ft12::FunctionOf(control);
    switch (function) {
        case RESET_LINK:
        case RESET_FCB:
            if (function != (server103_ ? RESET_FCB : RESET_LINK)) break;
            sendFixedMessage(ACK);
            linkResetReceived_ = true;
            return true;
        case REQUEST_STATUS:
            if (server103_) break;
            sendFixedMessage(STATUS_OK);
            return false;
        case REQUEST_CLASS_1:
        case REQUEST_CLASS_2: {
            const uint32_t dataClass = function == REQUEST_CLASS_1 ? 1 : 2;
            try {
                Gateway::LinkLayerToSystemInterface* system = GetSystemInterface();
                if (system == nullptr) throw std::runtime_error("no data layer");
                // The ASDU itself comes with a later call of main. If this call throws or there is
                // no data layer, the poll is answered with NO_DATA at once and no flag is set.
                system->RequestData(dataClass);
            } catch (const std::exception&) {
                sendFixedMessage(RESPOND_NO_DATA);
                return false;
            }
            (dataClass == 1 ? class1Requested_ : class2Requested_) = true;
            noDataWait_.StartMs(noDataWaitMs_);
            GetSystemInterface()->RequestNextCycle(boost::posix_time::milliseconds(0));
            return true;
        }
        default: break;
    }
    sendFixedMessage(NOT_IMPLEMENTED);
    return false;
}

void CFt12SecondaryLinkLayer::ValidRequest() {
    supervision_.StartMs(kSupervisionMs);
    CommunicationOk();
}

// ---- sending ----

void CFt12SecondaryLinkLayer::sendFixedMessage(uint8_t function) {
    Gateway::LinkLayerToSystemInterface* system = GetSystemInterface();
    // The data layer is asked anew for each response built here, so ACD tells the master whether
    // class 1 data waits at this moment.
    const bool classOne = system != nullptr && system->IsData(1);
    const auto control = static_cast<uint8_t>(function | (classOne ? kAcd : 0));
    frameLength_ = ft12::BuildFixed(frameBuffer_, control, GetLinkAddress(), GetAddressLength());
    LogFrame(" SendFixLenFrame", control);
    sendFrame();
}

void CFt12SecondaryLinkLayer::sendVarLenMessage(const uint8_t* asdu, uint32_t length) {
    const auto control = static_cast<uint8_t>(DATA | (pendingLength_ != 0 ? kAcd : 0));
    frameLength_ = ft12::BuildVariable(frameBuffer_, control, GetLinkAddress(), GetAddressLength(), asdu, length);
    LogFrame(" SendVarLenFrame", control);
    sendFrame();
}

void CFt12SecondaryLinkLayer::sendFrame() {
    if (frameLength_ == 0) return;
    // With a delay the frame is only marked as pending and main transmits it later. A second call
    // before that restarts the delay and leaves one frame to send, the one built last.
    if (commDelayMs_ != 0) {
        responseDelay_.Restart();
        delayedResponsePending_ = true;
        RequestWakeUp(InMs(commDelayMs_));
        return;
    }
    Transmit(frameBuffer_, frameLength_);
    RequestWakeUp(protocol::UtcNow() + boost::posix_time::hours(1));
}

void CFt12SecondaryLinkLayer::LogSendBufferState() {
    if (pendingLength_ == loggedPendingLength_ && class1Requested_ == loggedClass1_ && class2Requested_ == loggedClass2_)
        return;
    loggedPendingLength_ = pendingLength_;
    loggedClass1_ = class1Requested_;
    loggedClass2_ = class2Requested_;
    LOG4CXX_TRACE(GetLogger(), "mSendBuffer.Count() " << pendingLength_ << " req1:" << class1Requested_
                                                      << " req2:" << class2Requested_);
}

void CFt12SecondaryLinkLayer::LogFrame(const char* what, uint8_t control) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    if (!logger->isTraceEnabled()) return;
    // The same bits of the control octet mean FCB and FCV in a request but ACD and DFC in a
    // response, so the direction selects the labels. The address printed is the station's own,
    // also for a frame sent to 255.
    const bool primary = ft12::IsPrimary(control);
    LOG4CXX_TRACE(logger, kSecondaryPrefix << what << (primary ? " CTRL_FCV(" : " CTRL_ACD(")
                                  << ((control & (primary ? kFcv : kAcd)) != 0 ? 1 : 0)
                                  << (primary ? ") CTRL_FCB(" : "") << (primary ? ((control & kFcb) != 0 ? "1" : "0") : "")
                                  << ") CTRL_FN(" << static_cast<int>(ft12::FunctionOf(control)) << ") LINK_ADDR("
                                  << GetLinkAddress() << ") ADDR_LEN(" << GetAddressLength() << ")");
}
