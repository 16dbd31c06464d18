/*
 * Runs the primary side of a request/answer serial link as a state machine that main advances by
 * at most one state per call. A state either sends a request and moves to its waiting state, or
 * looks once for the answer and returns LINK_NOTHING until it comes or t1 runs out. Start-up leads
 * to STATE_Message_Send, where the pending ASDU or a poll goes out, and the answer leads back
 * there. The frame count bit ties the halves together: receiving marks it for a change, and the
 * next counted frame applies that change. The caller must keep calling main, since RequestWakeUp
 * and RequestNextCycle just ask for the next call.
 */
#include "iec60870/CIec101UBLinkLayerMaster.h"

#include <cstring>

#include "iec60870/CIecDataLayer.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "port/Port.h"
#include "protocol/Clock.h"

using ft12::kAcd;
using ft12::kFcb;
using ft12::kFcv;
using ft12::kPrm;

namespace {

const char* const kPrefix = "[IEC60870 101 UB Master Link]";

}  // namespace

CIec101UBLinkLayerMaster::CIec101UBLinkLayerMaster(uint32_t linkAddress, uint32_t addressLength,
                                                   uint32_t responseTimeoutMs, uint32_t commDelayMs, bool mode103)
    : CFt12LinkLayer(linkAddress, addressLength, responseTimeoutMs, 0, kPrefix),
      mode103_(mode103),
      broadcast_(linkAddress == 255 || linkAddress == 65535),
      commDelayMs_(commDelayMs),
      intervalTimer_(commDelayMs) {
    // Must run after the members are set, because the first state depends on mode103_ and
    // commDelayMs_. With a delay configured, even the first request waits for one pause.
    resetLink();
}

CIec101UBLinkLayerMaster::~CIec101UBLinkLayerMaster() = default;

const char* CIec101UBLinkLayerMaster::PrimaryFunctionName(uint8_t function) {
    switch (function) {
        // Both resets share one name; the number that LogFrame prints beside it, 0 or 7, tells
        // them apart.
        case CTRL_RESET_LINK:
        case CTRL_RESET_FCB: return "CTRL_RESET_LINK";
        case CTRL_USER_DATA: return "CTRL_USER_DATA";
        case CTRL_USER_DATA_NO_REPLAY: return "CTRL_USER_DATA_NO_REPLAY";
        case CTRL_REQUEST_STATUS: return "CTRL_REQUEST_STATUS";
        case CTRL_REQUEST_CLASS_1: return "CTRL_REQUEST_CLASS_1";
        case CTRL_REQUEST_CLASS_2: return "CTRL_REQUEST_CLASS_2";
        default: return "ControlFieldFunctionCodePrimary unknown";
    }
}

// A separate table is needed because the same number means different things in each direction: 9
// is a status request from the primary but "no data" from the secondary, and 11 is a class 2 poll
// or STATUS_OK.
const char* CIec101UBLinkLayerMaster::SecondaryFunctionName(uint8_t function) {
    switch (function) {
        case CTRL_ACK: return "CTRL_ACK";
        case CTRL_NACK: return "CTRL_NACK";
        case CTRL_DATA: return "CTRL_DATA";
        case CTRL_NO_DATA: return "CTRL_NO_DATA";
        case CTRL_STATUS_OK: return "CTRL_STATUS_OK";
        default: return "ControlFieldFunctionCodeSecondary unknown";
    }
}

// ---- the cycle ----

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::main(int32_t resetRequest, uint8_t* rcv,
                                                                uint32_t* rcvLength, uint32_t rcvSize,
                                                                const uint8_t* snd, uint32_t sndLength, bool) {
    // Cleared first, so that every early return below reports no received data.
    if (rcvLength != nullptr) *rcvLength = 0;
    // A size of 0 makes waitMessage refuse an ASDU with content before it is copied, so a null
    // buffer is not written to.
    if (rcv == nullptr) rcvSize = 0;
    if (resetRequest != 0) resetLink();
    FlushAfterOverflow();
    if (!Port().IsPortOpen()) {
        // A port not opened yet has lost nothing in the first response time-out of the start;
        // one that has not opened by then (missing, or failing to open) is a device that cannot
        // be reached, and its exchanges fail as those of a closed port do.
        if (!portEverOpen_ && !PortOpenTimeOver(Port())) return LINK_NOTHING;
        if (!portClosed_) LOG4CXX_DEBUG(GetLogger(), "Port not connected");
        portClosed_ = true;
        // Repeated on each call while the port is closed: the pending ASDU is discarded and the
        // link goes through its whole start-up once the port is open again.
        resetLink();
        if (lastFrameHadFcv_) toggleFcb_ = false;
        return LINK_ERROR;
    }
    portClosed_ = false;
    portEverOpen_ = true;
    TranslationGate();
    // An offered ASDU is taken only while none is pending; otherwise snd is ignored in this call.
    // IsBusy tells the caller which case applies.
    if (snd != nullptr && sndLength != 0 && pendingLength_ == 0) {
        if (sndLength > ft12::MaxAsdu(GetAddressLength())) {
            LOG4CXX_ERROR(GetLogger(), kPrefix << " ASDU of " << sndLength << " octets refused: a frame carries at most "
                                               << ft12::MaxAsdu(GetAddressLength()));
            // The refused ASDU is not stored, and the state machine does not advance in this call.
            return LINK_DROP_PENDING;
        }
        // A private copy is kept because the ASDU may be sent several calls later, after a poll or
        // a pause has ended.
        std::memcpy(pending_, snd, sndLength);
        pendingLength_ = sndLength;
    }
    const ELinkLayerMessage result = Step(rcv, rcvLength, rcvSize);
    if (result == LINK_ERROR) {
        // A counted frame without a usable answer must be followed by one with the same frame
        // count bit, so that the outstation can recognise a repeat. This has to come after Step,
        // because receiveResponse sets toggleFcb_ for any accepted frame, even if waitMessage then
        // rejects its function code.
        if (lastFrameHadFcv_) toggleFcb_ = false;
        CommunicationBad();
    } else if (result == LINK_DATA_RECEIVED || result == LINK_DATA_SENT || result == LINK_DATA_NACK ||
               result == LINK_DROP_PENDING) {
        // LINK_NOTHING reaches neither branch, so waiting for an answer leaves the communication
        // state as it was.
        CommunicationOk();
    }
    return result;
}

bool CIec101UBLinkLayerMaster::SendsOfferedDataNow() {
    // Matches the condition under which sendUserDataOrPoll picks the ASDU. During a communication
    // delay state_ holds an interval state, so the answer is false until the pause is over.
    return pendingLength_ == 0 && IsCommunicationOk() && state_ == STATE_Message_Send && !classPollOutstanding_ &&
           !class1Next_;
}

// While its translation peer cannot take data the master stops polling and only repeats the
// status exchange.
void CIec101UBLinkLayerMaster::TranslationGate() {
    // Acts only between exchanges, in STATE_Message_Send, so a request that is waiting for its
    // answer is not abandoned.
    if (peer_ == nullptr || state_ != STATE_Message_Send || GetSystemInterface() == nullptr) return;
    CIecDataLayer* layer = GetSystemInterface()->GetDataLayer();
    if (layer == nullptr || !layer->IsIdle()) return;
    if (peer_->IsCommunicationOk() && peer_->HasRoomForData(GetLinkAddress())) return;
    if (layer->IsIoBoardStartupPending() && !layer->IsIoBoardStartupDelayOver()) {
        LOG4CXX_DEBUG(GetLogger(), "Force STATE_Message_Send. Reason: IO Board initial 10 sec delay timer");
        return;
    }
    // Set directly, without the communication delay. needReset_ is normally false by now, so
    // STATE_Link_Ready skips the remote reset and the count bit carries on. If the peer is still
    // not ready when STATE_Message_Send comes round again, the status request is repeated.
    state_ = STATE_Request_Status;
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::Step(uint8_t* rcv, uint32_t* rcvLength,
                                                                uint32_t rcvSize) {
    // A request goes out on a quiet line only (after a time-out, its answer may still come).
    if ((state_ == STATE_Request_Status || state_ == STATE_Reset_Link || state_ == STATE_Message_Send) &&
        !LineSettled())
        return LINK_NOTHING;
    switch (state_) {
        case STATE_Request_Status:
            // From the sending methods LINK_DROP_PENDING means that no frame was needed, so the
            // waiting state is skipped; LINK_NOTHING means that a request is out.
            if (requestStatus() == LINK_DROP_PENDING) {
                state_ = STATE_Link_Ready;
                return LINK_DROP_PENDING;
            }
            state_ = STATE_Wait_Status;
            return LINK_NOTHING;
        case STATE_Wait_Status:
            switch (waitStatusResponse()) {
                case LINK_NOTHING: return LINK_NOTHING;
                case LINK_DROP_PENDING: setState(STATE_Link_Ready); return LINK_DROP_PENDING;
                default: resetLink(); return LINK_ERROR;
            }
        case STATE_Link_Ready:
            // needReset_ stays true from resetLink until the outstation confirms the reset. A
            // status exchange started by TranslationGate therefore does not reset a working link.
            state_ = needReset_ ? STATE_Reset_Link : STATE_Link_Reset_Done;
            return LINK_NOTHING;
        case STATE_Reset_Link:
            if (resetRemoteLink() == LINK_DROP_PENDING) {
                state_ = STATE_Link_Reset_Done;
                return LINK_DROP_PENDING;
            }
            state_ = STATE_Wait_Reset_Ack;
            return LINK_NOTHING;
        case STATE_Wait_Reset_Ack:
            switch (waitResetAck()) {
                case LINK_NOTHING: return LINK_NOTHING;
                case LINK_DROP_PENDING:
                    needReset_ = false;
                    state_ = STATE_Link_Reset_Done;
                    return LINK_DROP_PENDING;
                default: resetLink(); return LINK_ERROR;
            }
        case STATE_Link_Reset_Done:
            setState(STATE_Message_Send);
            // The first exchange after start-up is a class 1 poll, even if an ASDU is already
            // pending.
            class1Next_ = true;
            return LINK_NOTHING;
        case STATE_Message_Send: {
            const ELinkLayerMessage sent = sendUserDataOrPoll();
            // These results come from a broadcast link, which has no answer to wait for: the state
            // stays at STATE_Message_Send and the buffer is free for the next ASDU.
            if (sent == LINK_DATA_SENT || sent == LINK_DROP_PENDING) {
                pendingLength_ = 0;
                return sent;
            }
            state_ = STATE_Wait_Message;
            return LINK_NOTHING;
        }
        case STATE_Wait_Message: {
            const ELinkLayerMessage answer = waitMessage(rcv, rcvLength, rcvSize);
            switch (answer) {
                case LINK_NOTHING: return LINK_NOTHING;
                case LINK_DATA_RECEIVED:
                case LINK_DATA_SENT:
                case LINK_DATA_NACK:
                    classPollOutstanding_ = false;
                    sendConfirmOutstanding_ = false;
                    pendingLength_ = 0;
                    state_ = STATE_Message_Done;
                    return answer;
                // The exchange ended without data. pendingLength_ is left alone, so an ASDU taken
                // while a poll was running is still there for the next request.
                case LINK_DROP_PENDING:
                    classPollOutstanding_ = false;
                    sendConfirmOutstanding_ = false;
                    setState(STATE_Message_Send);
                    return LINK_DROP_PENDING;
                default:
                    // The ASDU is given up here and LINK_ERROR tells the caller.
                    // classPollOutstanding_ is kept, so a failed poll is followed by another poll
                    // before any user data. The link is not restarted; after a time-out
                    // LineSettled holds back the next request.
                    pendingLength_ = 0;
                    state_ = STATE_Message_Send;
                    return LINK_ERROR;
            }
        }
        case STATE_Message_Done: setState(STATE_Message_Send); return LINK_NOTHING;
        // The pause is timed from this step, one call after setState, and the requested cycle
        // brings main back when it should be over.
        case STATE_Interval_Start:
            intervalTimer_.Restart();
            state_ = STATE_Interval_Wait;
            if (GetSystemInterface() != nullptr)
                GetSystemInterface()->RequestNextCycle(boost::posix_time::milliseconds(intervalTimer_.RemainingMs()));
            return LINK_NOTHING;
        case STATE_Interval_Wait:
            if (intervalTimer_.IsExpired()) {
                // Only the state changes here; the request itself goes out in a later call.
                state_ = nextState_;
            } else if (GetSystemInterface() != nullptr) {
                GetSystemInterface()->RequestNextCycle(boost::posix_time::milliseconds(intervalTimer_.RemainingMs()));
            }
            return LINK_NOTHING;
    }
    return LINK_NOTHING;
}

// Use this where a pause must come before the next state, and assign state_ directly where none is
// wanted. With a delay of 50 ms, setState(STATE_Message_Send) goes through STATE_Interval_Start
// and STATE_Interval_Wait first; with 0 the state changes at once.
void CIec101UBLinkLayerMaster::setState(EState state) {
    if (commDelayMs_ != 0) {
        nextState_ = state;
        state_ = STATE_Interval_Start;
    } else {
        state_ = state;
    }
}

// Restarts the link locally and sends nothing. The frame count bit is not touched here;
// sendFixedMessage clears it when the reset frame goes out.
void CIec101UBLinkLayerMaster::resetLink() {
    needReset_ = true;
    setState(mode103_ ? STATE_Reset_Link : STATE_Request_Status);
    pendingLength_ = 0;
}

// ---- the exchanges ----

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::requestStatus() {
    if (mode103_ || broadcast_) return LINK_DROP_PENDING;
    sendFixedMessage(CTRL_REQUEST_STATUS);
    return LINK_NOTHING;
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::resetRemoteLink() {
    if (broadcast_) return LINK_DROP_PENDING;
    sendFixedMessage(mode103_ ? CTRL_RESET_FCB : CTRL_RESET_LINK);
    return LINK_NOTHING;
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::sendUserDataOrPoll() {
    // User data gives way to an unanswered poll and to the class 1 poll due after start-up.
    if (!classPollOutstanding_ && !class1Next_ && pendingLength_ != 0) {
        sendVarLenMessage(pending_, pendingLength_);
        return broadcast_ ? LINK_DATA_SENT : LINK_NOTHING;
    }
    if (broadcast_) {
        classPollOutstanding_ = false;
        class1Next_ = false;
        return LINK_DROP_PENDING;
    }
    classPollOutstanding_ = true;
    // lastAcd_ comes from the last accepted response. Straight after start-up class1Next_ forces
    // class 1 even with lastAcd_ false; if that answer has no ACD, the following poll asks for
    // class 2.
    sendFixedMessage(lastAcd_ || class1Next_ ? CTRL_REQUEST_CLASS_1 : CTRL_REQUEST_CLASS_2);
    class1Next_ = false;
    return LINK_NOTHING;
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::waitStatusResponse() {
    switch (receiveResponse()) {
        case RESPONSE_WAITING: return LINK_NOTHING;
        case RESPONSE_SINGLE: return LINK_DROP_PENDING;
        case RESPONSE_FIXED:
            return ft12::FunctionOf(response_.control) == CTRL_STATUS_OK ? LINK_DROP_PENDING : LINK_ERROR;
        default: return LINK_ERROR;
    }
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::waitResetAck() {
    switch (receiveResponse()) {
        case RESPONSE_WAITING: return LINK_NOTHING;
        case RESPONSE_SINGLE: return LINK_DROP_PENDING;
        case RESPONSE_FIXED:
            if (ft12::FunctionOf(response_.control) != CTRL_ACK) return LINK_ERROR;
            // The next counted frame must carry FCB 1. A fixed ACK leaves toggleFcb_ false, so the
            // bit is set here. For a single character receiveResponse has set toggleFcb_, and
            // CountedControl turns the 0 left by the reset into 1, with the same result.
            fcb_ = 1;
            return LINK_DROP_PENDING;
        default: return LINK_ERROR;
    }
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::waitMessage(uint8_t* rcv, uint32_t* rcvLength,
                                                                       uint32_t rcvSize) {
    switch (receiveResponse()) {
        case RESPONSE_WAITING: return LINK_NOTHING;
        // A single character has no control field, so its meaning comes from what is outstanding:
        // a confirmation after user data, otherwise an answer without data.
        case RESPONSE_SINGLE: return sendConfirmOutstanding_ ? LINK_DATA_SENT : LINK_DROP_PENDING;
        case RESPONSE_FIXED:
            switch (ft12::FunctionOf(response_.control)) {
                // An ACK to a poll says that there is nothing to fetch; an ACK to user data
                // confirms its delivery.
                case CTRL_ACK: return classPollOutstanding_ ? LINK_DROP_PENDING : LINK_DATA_SENT;
                case CTRL_NACK: return LINK_DATA_NACK;
                case CTRL_NO_DATA: return LINK_DROP_PENDING;
                case CTRL_STATUS_OK:
                    if (!statusOkWarned_) LOG4CXX_WARN(GetLogger(), "Receive unexpected: STATUS_OK");
                    statusOkWarned_ = true;
                    return LINK_DROP_PENDING;
                default: return LINK_ERROR;
            }
        case RESPONSE_VARIABLE:
            if (ft12::FunctionOf(response_.control) != CTRL_DATA) return LINK_ERROR;
            // Checked before CopyAsdu, which is not given the size of the receive buffer.
            if (response_.asduLength > rcvSize) {
                LOG4CXX_WARN(GetLogger(), kPrefix << " ASDU of " << response_.asduLength
                                                  << " octets is longer than the receive buffer of " << rcvSize);
                return LINK_ERROR;
            }
            CopyAsdu(response_, rcv);
            if (rcvLength != nullptr) *rcvLength = response_.asduLength;
            return LINK_DATA_RECEIVED;
        default: return LINK_ERROR;
    }
}

// ---- the line's request/answer match ----

// A response that came after t1 would be taken for the answer to the next request (the repeat of
// a poll, a user data frame whose confirmation it would be): the line goes quiet first, for t1.
void CIec101UBLinkLayerMaster::LeaveLineToGoQuiet() {
    CPortBuffer& port = Port();
    if (Gateway::Port::Port* line = port.GetPort())
        line->Quiet().AnswerMissed(line->GetConnectionSerial(), port.GetT1Ms());
}

bool CIec101UBLinkLayerMaster::LineSettled() {
    CPortBuffer& port = Port();
    Gateway::Port::Port* line = port.GetPort();
    // A broadcast link expects no answers, so there is no late one to wait for.
    if (line == nullptr || broadcast_) return true;
    Gateway::Port::LineQuiet& quiet = line->Quiet();
    if (!quiet.IsWaiting()) return true;
    // The count must be read before ClearRx empties the buffer, because Settle needs to know
    // whether anything arrived since the last look.
    const uint32_t dropped = port.GetRxCount();
    if (dropped > 0) port.ClearRx();
    if (quiet.Settle(dropped, line->GetConnectionSerial())) return true;
    RequestWakeUp(::protocol::UtcNow() + boost::posix_time::milliseconds(quiet.RemainingMs()));
    return false;
}

// ---- receiving ----

CIec101UBLinkLayerMaster::EResponse CIec101UBLinkLayerMaster::receiveResponse() {
    CPortBuffer& port = Port();
    // Checked before the buffer is read, so a response first looked at after t1 counts as missed
    // even if it is complete.
    if (port.IsT1Expired()) {
        LeaveLineToGoQuiet();
        return RESPONSE_TIMEOUT;
    }
    for (;;) {
        // Kept in a member because the waiting methods read its control field and ASDU after this
        // method has returned.
        response_ = NextFrame();
        int32_t taken = 0;
        switch (response_.status) {
            case ft12::Status::Single:
                LogToPcap(FrameBytes(), 1);
                LOG4CXX_TRACE(GetLogger(), kPrefix << " RecvSingleChar.");
                toggleFcb_ = true;
                return RESPONSE_SINGLE;
            case ft12::Status::Fixed: taken = receiveFixedMessage(response_); break;
            case ft12::Status::Variable: taken = receiveVarLenMessage(response_); break;
            default:
                // Without this wake-up a silent outstation would give no received byte to trigger
                // the call that notices the time-out.
                RequestWakeUp(port.GetT1Deadline());
                return RESPONSE_WAITING;
        }
        if (taken > 0) {
            if (lastFrameHadFcv_) toggleFcb_ = true;
            return response_.status == ft12::Status::Fixed ? RESPONSE_FIXED : RESPONSE_VARIABLE;
        }
        // The negative result is the number of octets to remove: a refused fixed frame with a
        // one-octet address gives -5, so 5 octets are dropped. The loop then looks for the answer
        // in what is left.
        port.DropRx(static_cast<uint32_t>(-taken));
    }
}

int32_t CIec101UBLinkLayerMaster::receiveFixedMessage(const ft12::Frame& frame) {
    const int32_t length = static_cast<int32_t>(frame.length);
    // Logged before the checks, so that refused frames appear in the packet log too.
    LogToPcap(FrameBytes(), frame.length);
    if (ft12::IsPrimary(frame.control)) {
        LOG4CXX_ERROR(GetLogger(), kPrefix << " RecvFixLenFrame. Primary message = 1");
        return -length;
    }
    LogFrame(" RecvFixLenFrame.", frame.control, false);
    if (frame.address != GetWireAddress()) {
        CountAddressRefusal();
        LOG4CXX_WARN(GetLogger(), kPrefix << " RecvFixLenFrame. Response of link address " << frame.address
                                          << " refused, expected " << GetWireAddress());
        return -length;
    }
    // Updated only once the address has matched, so the ACD bit of another station cannot change
    // the class of the next poll.
    lastAcd_ = (frame.control & kAcd) != 0;
    return length;
}

int32_t CIec101UBLinkLayerMaster::receiveVarLenMessage(const ft12::Frame& frame) {
    const int32_t length = static_cast<int32_t>(frame.length);
    LogToPcap(FrameBytes(), frame.length);
    if (frame.address != GetWireAddress()) {
        CountAddressRefusal();
        LOG4CXX_WARN(GetLogger(), kPrefix << " RecvVarLenFrame. Response of link address " << frame.address
                                          << " refused, expected " << GetWireAddress());
        return -length;
    }
    // One request has one answer, so a frame with more bytes behind it is not accepted. With 23
    // octets buffered and a frame of 20, the 20 are dropped and receiveResponse examines the other
    // 3.
    if (!broadcast_ && Port().GetRxCount() > frame.length) {
        LOG4CXX_WARN(GetLogger(), kPrefix << " RecvVarLenFrame. Further bytes follow the response: dropped");
        return -length;
    }
    if (ft12::IsPrimary(frame.control)) {
        LOG4CXX_ERROR(GetLogger(), kPrefix << " RecvVarLenFrame. Primary message = 1");
        return -length;
    }
    LogFrame(" RecvVarLenFrame", frame.control, false);
    lastAcd_ = (frame.control & kAcd) != 0;
    return length;
}

// ---- sending ----

uint8_t CIec101UBLinkLayerMaster::CountedControl(uint8_t function) {
    // The bit changes when the next counted frame is built, not when the answer arrives, which
    // lets main cancel the change after an error. A class 2 poll has control octet 0x7B with FCB
    // 1; once answered, the next has 0x5B, but if it fails the next has 0x7B again.
    if (toggleFcb_) {
        fcb_ ^= 1;
        toggleFcb_ = false;
    }
    lastFrameHadFcv_ = true;
    return static_cast<uint8_t>(kPrm | kFcv | (fcb_ != 0 ? kFcb : 0) | function);
}

void CIec101UBLinkLayerMaster::sendFixedMessage(uint8_t function) {
    uint8_t control = static_cast<uint8_t>(kPrm | function);
    if (function == CTRL_USER_DATA || function == CTRL_REQUEST_CLASS_1 || function == CTRL_REQUEST_CLASS_2) {
        control = CountedControl(function);
    } else {
        if (function == CTRL_RESET_LINK || function == CTRL_RESET_FCB) {
            // The reset starts the count afresh: the first frame after it carries FCB 1.
            fcb_ = 0;
            toggleFcb_ = false;
        }
        // An answer to an uncounted frame, such as a status request, must not advance the count;
        // receiveResponse and main both test this flag.
        lastFrameHadFcv_ = false;
    }
    LogFrame(" SendFixedFrame", control, true);
    // Emptied before sending, so that leftover bytes are not read as the answer to this request.
    Port().ClearRx();
    uint8_t frame[8];
    const uint32_t length = ft12::BuildFixed(frame, control, GetLinkAddress(), GetAddressLength());
    SendFrame(frame, length);
    Port().RestartT1Timer();
    RequestWakeUp(Port().GetT1Deadline());
}

void CIec101UBLinkLayerMaster::sendVarLenMessage(const uint8_t* asdu, uint32_t length) {
    // Broadcast frames keep this control octet: nobody confirms them, so they carry no frame
    // count.
    uint8_t control = kPrm | CTRL_USER_DATA_NO_REPLAY;
    if (broadcast_)
        lastFrameHadFcv_ = false;
    else
        control = CountedControl(CTRL_USER_DATA);
    LogFrame(" SendVarLenFrame", control, true);
    uint8_t frame[ft12::kMaxFrame];
    SendFrame(frame, ft12::BuildVariable(frame, control, GetLinkAddress(), GetAddressLength(), asdu, length));
    // No t1 is started for a broadcast, because no answer follows.
    if (broadcast_) return;
    // Lets waitMessage read a single character as the confirmation of this ASDU.
    sendConfirmOutstanding_ = true;
    Port().RestartT1Timer();
    Port().ClearRx();
    RequestWakeUp(Port().GetT1Deadline());
}

void CIec101UBLinkLayerMaster::SendFrame(const uint8_t* frame, uint32_t length) {
    // Only a frame that Transmit reports as sent goes to the packet log.
    if (Transmit(frame, length)) LogToPcap(frame, length);
}

void CIec101UBLinkLayerMaster::LogFrame(const char* what, uint8_t control, bool primary) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    // Returns early so that the name lookup is skipped when tracing is off.
    if (!logger->isTraceEnabled()) return;
    const uint8_t function = ft12::FunctionOf(control);
    if (primary)
        LOG4CXX_TRACE(logger, kPrefix << what << " CTRL_FCV(" << ((control & kFcv) != 0 ? 1 : 0) << ") CTRL_FCB("
                                      << ((control & kFcb) != 0 ? 1 : 0) << ") CTRL_FN(" << PrimaryFunctionName(function)
                                      << " - " << static_cast<int>(function) << ") LINK_ADDR(" << GetLinkAddress()
                                      << ") ADDR_LEN(" << GetAddressLength() << ")");
    else
        LOG4CXX_TRACE(logger, kPrefix << what << " CTRL_PRM(0) CTRL_ACD(" << ((control & kAcd) != 0 ? 1 : 0)
                                      << ") CTRL_FN(" << SecondaryFunctionName(function) << " - "
                                      << static_cast<int>(function) << ") LINK_ADDR(" << GetLinkAddress()
                                      << ") ADDR_LEN(" << GetAddressLength() << ")");
}
