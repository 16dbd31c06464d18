#pragma once
// The primary station of IEC 60870-5-101 unbalanced transmission over one serial line, and of
// the IEC 60870-5-103 controlling station (103 mode). It talks to the one configured link
// address: after the start-up (status request, reset of the remote link; in 103 mode only the
// reset of the frame count bit) it either sends the data layer's pending ASDU with SEND/CONFIRM
// or polls the outstation, class 1 after a response with ACD and class 2 otherwise, one exchange
// at a time. The link address 255 or 65535 is the broadcast address: every ASDU goes out with
// SEND/NO REPLY, and nothing else is sent.
//
// With a communication delay, a pause of that length separates the end of one exchange from the
// next request. Every frame sent and received is handed to the protocol's packet log.
#include <cstdint>
#include <string>

#include "iec60870/Ft12LinkLayer.h"
#include "runtime/Timer.h"

class CIec101UBLinkLayerMaster : public CFt12LinkLayer {
public:
    enum EState {
        STATE_Request_Status = 0,
        STATE_Wait_Status = 1,
        STATE_Link_Ready = 2,
        STATE_Reset_Link = 3,
        STATE_Wait_Reset_Ack = 4,
        STATE_Link_Reset_Done = 5,
        STATE_Message_Send = 6,
        STATE_Wait_Message = 7,
        STATE_Message_Done = 8,
        STATE_Interval_Wait = 9,
        STATE_Interval_Start = 10,
    };
    enum ControlFieldFunctionCodePrimary : uint8_t {
        CTRL_RESET_LINK = 0,
        CTRL_USER_DATA = 3,
        CTRL_USER_DATA_NO_REPLAY = 4,
        CTRL_RESET_FCB = 7,
        CTRL_REQUEST_STATUS = 9,
        CTRL_REQUEST_CLASS_1 = 10,
        CTRL_REQUEST_CLASS_2 = 11,
    };
    enum ControlFieldFunctionCodeSecondary : uint8_t {
        CTRL_ACK = 0,
        CTRL_NACK = 1,
        CTRL_DATA = 8,
        CTRL_NO_DATA = 9,
        CTRL_STATUS_OK = 11,
    };

    // responseTimeoutMs: t1 (0: 1500 ms); commDelayMs: the pause between exchanges (0: none).
    CIec101UBLinkLayerMaster(uint32_t linkAddress, uint32_t addressLength, uint32_t responseTimeoutMs,
                             uint32_t commDelayMs, bool mode103);
    ~CIec101UBLinkLayerMaster() override;

    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize,
                           const uint8_t* snd, uint32_t sndLength, bool bufferable) override;
    void ReceivedDataProcessed(bool) override {}
    bool IsBusy() override { return pendingLength_ != 0; }
    // The link is up and its next exchange is the user data, not a reset or a class poll.
    bool SendsOfferedDataNow() override;
    // Whether this link's own address is the broadcast address (the argument is not used).
    bool IsBroadcastAddress(uint32_t) override { return broadcast_; }
    std::string GetTypeName() const override { return "101 UB Master"; }
    void SetLinkTarget(CIecLinkLayer* peer) override { peer_ = peer; }
    CIecLinkLayer* GetLinkTarget() const override { return peer_; }

    static const char* PrimaryFunctionName(uint8_t function);
    static const char* SecondaryFunctionName(uint8_t function);

    EState GetState() const { return state_; }
    bool Is103Mode() const { return mode103_; }
    uint8_t GetFcb() const { return fcb_; }

private:
    // What receiveResponse found.
    enum EResponse { RESPONSE_TIMEOUT, RESPONSE_WAITING, RESPONSE_FIXED, RESPONSE_VARIABLE, RESPONSE_SINGLE };

    ELinkLayerMessage Step(uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize);
    void TranslationGate();
    void setState(EState state);
    void resetLink();

    ELinkLayerMessage requestStatus();
    ELinkLayerMessage resetRemoteLink();
    ELinkLayerMessage sendUserDataOrPoll();
    ELinkLayerMessage waitStatusResponse();
    ELinkLayerMessage waitResetAck();
    ELinkLayerMessage waitMessage(uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize);

    // After a time-out the next request waits until the line has been quiet for t1; what arrives
    // meanwhile is dropped.
    void LeaveLineToGoQuiet();
    bool LineSettled();
    EResponse receiveResponse();
    // The frame's length when it is a response of the outstation, else its negation.
    int32_t receiveFixedMessage(const ft12::Frame& frame);
    int32_t receiveVarLenMessage(const ft12::Frame& frame);
    void sendFixedMessage(uint8_t function);
    void sendVarLenMessage(const uint8_t* asdu, uint32_t length);
    // Sets FCV and the frame count bit of a frame that counts.
    uint8_t CountedControl(uint8_t function);
    void SendFrame(const uint8_t* frame, uint32_t length);
    void LogFrame(const char* what, uint8_t control, bool primary);

    EState state_ = STATE_Request_Status;
    EState nextState_ = STATE_Request_Status;
    bool mode103_;
    bool broadcast_;
    uint32_t commDelayMs_;
    libcpp::Timer intervalTimer_;
    uint8_t pending_[255] = {};
    uint32_t pendingLength_ = 0;
    uint8_t fcb_ = 0;
    bool toggleFcb_ = false;
    bool lastFrameHadFcv_ = false;
    bool lastAcd_ = false;
    bool class1Next_ = false;
    bool classPollOutstanding_ = false;
    bool sendConfirmOutstanding_ = false;
    bool needReset_ = true;
    bool statusOkWarned_ = false;
    bool portClosed_ = false;
    bool portEverOpen_ = false;
    // The frame receiveResponse found (it stays in the ring until the next request).
    ft12::Frame response_;
    CIecLinkLayer* peer_ = nullptr;
};
