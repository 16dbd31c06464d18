#pragma once
// The secondary station of unbalanced transmission over one serial line, the common part of the
// IEC 60870-5-101 controlled station's link (CIec101UBLinkLayerSlave) and of the IEC 60870-5-103
// device's link (CIec103LinkLayerServer). It answers each request of the master as it comes:
// delivers user data to the data layer (which confirms it with ReceivedDataProcessed), answers
// a class poll with the ASDU the data layer offers, repeats its last response when the master
// repeats a request, and reports a reset of the link with LINK_PEER_RESET. The two differ only
// in the fixed requests they take: the 101 link resets on function 0 and answers status
// requests, the 103 link resets on function 7 (reset of the frame count bit).
//
// A class poll waits for the data layer's ASDU at most "protocol.iec101ub.nodata-wait"
// milliseconds, then it is answered with NO_DATA, also when the wall clock steps meanwhile; a
// reset of the link or a status request that arrives meanwhile ends the wait at once, so both
// are always answered.
//
// With a communication delay every response leaves no earlier than that delay after the request
// that caused it. The communication flag turns good on every valid request and bad 10 s after
// the last one (30 s after the start) and at a reset of the link.
#include <cstdint>
#include <string>

#include "iec60870/Ft12LinkLayer.h"
#include "runtime/Timer.h"

class CFt12SecondaryLinkLayer : public CFt12LinkLayer {
public:
    enum PrimaryFunction : uint8_t {
        RESET_LINK = 0,
        USER_DATA = 3,
        USER_DATA_NO_REPLY = 4,
        RESET_FCB = 7,
        REQUEST_STATUS = 9,
        REQUEST_CLASS_1 = 10,
        REQUEST_CLASS_2 = 11,
    };
    enum SecondaryFunction : uint8_t { ACK = 0, NACK = 1, DATA = 8, RESPOND_NO_DATA = 9, STATUS_OK = 11, NOT_IMPLEMENTED = 15 };

    ~CFt12SecondaryLinkLayer() override;

    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize,
                           const uint8_t* snd, uint32_t sndLength, bool bufferable) override;
    // Confirms the delivered frame with ACK, or NACK when it was not processed, unless it came
    // with SEND/NO REPLY.
    void ReceivedDataProcessed(bool processed) override;
    bool IsBusy() override { return pendingLength_ != 0; }
    std::string GetTypeName() const override { return "101 UB Slave"; }

    bool IsClassRequested(uint32_t dataClass) const { return dataClass == 1 ? class1Requested_ : class2Requested_; }
    uint8_t GetExpectedFcb() const { return fcb_.Expected(); }

protected:
    // server103: the 103 device's link.
    CFt12SecondaryLinkLayer(uint32_t linkAddress, uint32_t addressLength, uint32_t commDelayMs, bool server103);

private:
    // The class poll still waits for the data layer; false once it is answered or given up.
    bool WaitForClassData();
    bool RingHoldsLinkControlRequest();
    ELinkLayerMessage ReceiveLoop(uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize);
    // The frame's length when it is taken, else its negation.
    int32_t receiveFixedMessage(const ft12::Frame& frame);
    int32_t receiveVarLenMessage(const ft12::Frame& frame);
    bool procFixedMessage(uint8_t control);
    void sendFixedMessage(uint8_t function);
    void sendVarLenMessage(const uint8_t* asdu, uint32_t length);
    void sendFrame();
    bool IsAddressed(uint32_t address) const;
    void ValidRequest();
    void LogSendBufferState();
    void LogFrame(const char* what, uint8_t control);

    bool server103_;
    ft12::FrameCountBit fcb_;
    // The last response, sent again when the master repeats its request.
    uint8_t frameBuffer_[ft12::kMaxFrame] = {};
    uint32_t frameLength_ = 0;
    uint8_t pending_[255] = {};
    uint32_t pendingLength_ = 0;
    bool class1Requested_ = false;
    bool class2Requested_ = false;
    bool noConfirm_ = false;
    bool delivered_ = false;
    bool linkResetReceived_ = false;
    uint32_t commDelayMs_;
    libcpp::Timer responseDelay_;
    bool delayedResponsePending_ = false;
    libcpp::Timer supervision_;
    libcpp::Timer noDataWait_;
    uint32_t noDataWaitMs_;
    bool portClosed_ = false;
    bool portEverOpen_ = false;
    // The send-buffer state of the last trace line: pending length and the two requests.
    uint32_t loggedPendingLength_ = 0;
    bool loggedClass1_ = false;
    bool loggedClass2_ = false;
};
