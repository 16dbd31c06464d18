#pragma once
// The IEC 60870-5-104 link layer: frames ASDUs into APDUs, numbers I-frames and acknowledges
// received ones with S-frames, runs STARTDT, STOPDT and TESTFR with U-frames, keeps at most k
// I-frames unacknowledged, supervises each connection with t1, t2 and t3, and resends the
// frames that may survive a switch of connection.
//
// All TCP ports of the protocol's channel form one redundancy group: one port buffer each, and
// at most one of them, the active connection, carries I- and S-frames. A controlled station
// makes the connection that receives STARTDT_ACT active; a controlling station sends
// STARTDT_ACT on the connection at its start index and makes the one that confirms active.
//
// The link allocates nothing per frame: k + 1 DataBuffers circulate between the free pool, the
// pending slot (the ASDU taken from the data layer, not yet sent) and the list of sent,
// unacknowledged frames. A frame is sent only while a buffer stays free, so at most k are
// unacknowledged.
//
// Every disconnection closes the connection's port (Gateway::Port::Port::Close) with its reason
// and ends the cycle with LINK_DISCONNECTED. A stop request (SIGUSR1, SIGUSR2, counted by the
// program's signal handler) stops every link that is transferring data, each once.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <nlohmann/json_fwd.hpp>

#include "iec60870/Apci.h"
#include "iec60870/CIecLinkLayer.h"

class CIec104LinkLayer : public CIecLinkLayer {
public:
    enum EState { STOPPED = 0, STARTED = 1, UNCONFIRMED_STOPPED = 2 };
    // What the frame readers found.
    enum E_RcvMsgStatus {
        RCV_ERROR = 0,       // the reason is in the error text; the connection is dropped
        RCV_I_FRAME = 1,     // an I-frame was accepted; its ASDU is in the receive ring
        RCV_INCOMPLETE = 2,  // no complete frame yet, or a response is overdue
        RCV_S_U_FRAME = 3,   // an S- or U-frame was handled
        RCV_EMPTY = 4,       // the receive ring is empty
    };

    // One frame's ASDU.
    struct DataBuffer {
        std::array<uint8_t, 255> mData{};
        uint32_t mCount = 0;
        bool mIsBufferable = false;  // survives a reconnection and is sent again
        uint64_t mTag = 0;           // the data layer's tag of the ASDU, 0 for none
    };
    using BufferContainerType = std::deque<std::unique_ptr<DataBuffer>>;

    // t1, t2 and t3 in milliseconds (t2 counts in whole seconds, t3 in seconds); k and w are
    // taken as at least 1.
    CIec104LinkLayer(uint32_t t1Ms, uint32_t t2Ms, uint32_t t3Ms, bool controllingStation, uint32_t k, uint32_t w,
                     bool sendTestFrame);
    ~CIec104LinkLayer() override;

    // Makes the port buffers up to the index (rings of 260 k + 520 bytes); the one at the index.
    CPortBuffer* GetPortBuffer(std::size_t index) override;
    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize,
                           const uint8_t* snd, uint32_t sndLength, bool bufferable) override;
    void ReceivedDataProcessed(bool) override {}
    // A new connection of a port: its buffer starts afresh; when it was the active connection,
    // it is dropped as a lost one is, and a controlled station keeps of the frames kept for a
    // switch only the events (sent again with the new numbers after its STARTDT): no answer
    // meant for the old connection reaches the new one.
    void StartConnection(CPortBuffer& buffer) override;
    bool HasReceivedFrame() override;
    bool TakeActiveConnectionLost() override;
    bool TakeStoodDown() override;
    bool StoodDownTakingOver() const override { return standDownTookOver_; }
    bool RewriteHeldFrame(uint64_t tag, const std::function<uint32_t(uint8_t*, uint32_t)>& rewrite) override;
    // The pending slot is full or no buffer is free.
    bool IsBusy() override;
    std::string GetTypeName() const override { return "CIec104LinkLayer"; }
    void SetLinkTarget(CIecLinkLayer* peer) override { peer_ = peer; }
    CIecLinkLayer* GetLinkTarget() const override { return peer_; }
    void SetCallback(StateCallback callback) override;
    // The port buffers' state, then the link's own: {"TYPE": "CIec104LinkLayer",
    // "t2_threshold_" (ms since 1970), "t2_isThresholdSet_", "m_resendMessageCount",
    // "mUnackedMessages", "k_dataBuffers_", "maSendBuffer", "m_sendMessageLinkBuffer"}. Each
    // length and count is checked first (an ASDU of at most 249 octets within its bytes, an
    // APCI of 6, k + 1 DataBuffers in all, at most k unacknowledged, no more resends than
    // unacknowledged frames); a fault leaves the link as it was and throws.
    void FromJson(const std::string& text) override;
    std::string ToJsonString() const override;
    bool ReportsAcknowledgements() const override { return true; }
    void TagOffer(uint64_t tag) override { offerTag_ = tag; }
    bool TookOffer() const override { return offerTaken_; }
    void TakeFrameOutcomes(std::vector<uint64_t>& acknowledged, std::vector<uint64_t>& dropped) override;

    // STOPDT_CON on the active connection, its port closed, data transfer STOPPED.
    void Stop();

    EState GetState() const { return state_; }
    CPortBuffer* GetActivePortBuffer() const { return active_; }
    uint16_t GetStartIndex() const { return startIndex_; }
    std::size_t GetUnackedCount() const { return mUnackedMessages.size(); }
    std::size_t GetFreeCount() const { return k_dataBuffers_.size(); }
    bool HasPendingData() const { return maSendBuffer != nullptr; }
    uint16_t GetResendCount() const { return m_resendMessageCount; }
    uint32_t GetK() const { return k_; }
    uint32_t GetW() const { return w_; }

protected:
    // Unacknowledged frames and ASDUs waiting in the owner's default relay queue below k.
    bool HasRoomForDataImpl(uint32_t asduAddress) override;
    bool IsTransferActiveImpl() override { return state_ == STARTED; }
    // Empties the pending slot.
    void ClearUnsentImpl() override;

private:
    void TakeOffer(const uint8_t* snd, uint32_t sndLength, bool bufferable);
    void SuperviseSubdevice();
    void IdleHandling(CPortBuffer& buffer, std::size_t index);
    bool TakeStopRequest();
    void SendOnActive();
    ELinkLayerMessage FinishCycle(ELinkLayerMessage result);

    // The S- and U-frames one cycle handles at most: their answers fill what a cycle sends.
    static constexpr uint32_t kFramesPerCycle = 48;
    // The next frame in the receive ring is an I-frame (its start seen).
    static bool NextIsIFrame(CPortBuffer& buffer);
    // The connection of a buffer whose port is closed ends now: it is the active one, or had
    // begun something, and no whole frame of it is left to read.
    bool EndsWithItsPort(CPortBuffer& buffer);
    // The receive ring begins with a whole frame (by its length octet).
    static bool HoldsWholeFrame(CPortBuffer& buffer);
    E_RcvMsgStatus receiveMessage(CPortBuffer& buffer, uint32_t rcvSize, uint32_t& frameLength);
    E_RcvMsgStatus dispatchMessage(CPortBuffer& buffer, uint32_t rcvSize, uint32_t& frameLength);
    E_RcvMsgStatus receiveIFormat(CPortBuffer& buffer, uint32_t rcvSize, uint32_t& frameLength);
    E_RcvMsgStatus receiveSFormat(CPortBuffer& buffer);
    E_RcvMsgStatus receiveUFormat(CPortBuffer& buffer);
    E_RcvMsgStatus Refuse(const std::string& reason);

    void sendUFormatMessage(CPortBuffer& buffer, uint8_t code);
    void sendIFormatMessage(CPortBuffer& buffer);
    void sendSFormatMessage(CPortBuffer& buffer);
    void resendIFormatMessage(CPortBuffer& buffer);
    void PrepareResend();
    bool SendIFrame(CPortBuffer& buffer, const DataBuffer& data);
    // Appends a frame; a full transmit ring drops the connection (false).
    bool Transmit(CPortBuffer& buffer, const uint8_t* bytes, uint32_t length);
    void clearAcknowledgedMessages(CPortBuffer& buffer);
    // A frame back to the free pool; its tag goes to the acknowledged or the dropped ones.
    void Recycle(std::unique_ptr<DataBuffer> frame, bool acknowledged);

    // How a dropped connection is logged: a fault of the peer or the line (ERROR), a connection
    // the peer or the port ended (INFO), or not at all.
    enum class EDrop { Fault, Closed, Quiet };
    void disconnect(CPortBuffer& buffer, const std::string& reason, EDrop drop);
    void DropActiveConnection();
    // A port that stood down since the last cycle ends its link's connection and voids every
    // frame sent or waiting to be sent: no peer acknowledges them any more.
    // No port of the link is connected, holds received bytes or serves a connection.
    bool HasNoConnection();
    static constexpr long kUnconnectedCycleMs = 1000;
    void TakeStandDowns();
    void confirmActivity(CPortBuffer& buffer);
    void setActivePortBuffer(CPortBuffer* buffer);
    void startT2();
    std::size_t IndexOf(const CPortBuffer& buffer) const;
    std::string CounterSuffix(CPortBuffer& buffer) const;

    EState state_ = STOPPED;
    bool controllingStation_;
    CPortBuffer* active_ = nullptr;
    // Connections dropped in this cycle, cleared and closed at its end.
    std::vector<CPortBuffer*> toDisconnect_;
    std::vector<std::string> disconnectReasons_;
    uint32_t t1Ms_;
    uint32_t t3Ms_;
    boost::posix_time::time_duration t2_;
    boost::posix_time::ptime t2_threshold_;
    bool t2_isThresholdSet_ = false;
    // Kept frames still to be sent again on the new connection: the last ones of the list.
    uint16_t m_resendMessageCount = 0;
    BufferContainerType mUnackedMessages;
    BufferContainerType k_dataBuffers_;
    std::unique_ptr<DataBuffer> maSendBuffer;
    iec104::Apci m_sendMessageLinkBuffer{};
    CIecLinkLayer* peer_ = nullptr;
    std::string errorText_;
    // The receive error of this cycle is the port found closed under its connection.
    bool portClosed_ = false;
    // The active connection was dropped since the data layer last asked.
    bool activeLost_ = false;
    bool removalPending_ = false;
    boost::posix_time::ptime removalDeadline_;
    uint32_t k_;
    uint32_t w_;
    bool sendTestFrame_;
    uint16_t startIndex_ = 0;
    StateCallback callback_;
    // The stop requests this link has acted on (SIGUSR1, SIGUSR2).
    uint32_t stopRequestsSeen_[2];
    // This cycle's offer was too long (the data layer may drop it), or came before data transfer
    // started (it stays with the data layer).
    bool offerRefused_ = false;
    bool offerWaiting_ = false;
    // A controlling station whose port has not been open yet: its first connection attempt is
    // still under way, so the first idle handling of the closed port does not report it lost.
    bool awaitingFirstOpen_ = false;
    uint64_t offerTag_ = 0;
    bool offerTaken_ = false;
    std::vector<uint64_t> acknowledgedTags_;
    std::vector<uint64_t> droppedTags_;
    // The stand-down count of each connection's port this link has acted on.
    std::vector<uint64_t> standDownsSeen_;
    // A stand-down was taken since the data layer last asked.
    bool stoodDown_ = false;
    // That stand-down came as the unit took over (the ports of its standing by switched off).
    bool standDownTookOver_ = false;
};
