#pragma once
// The link layer of an IEC 60870-5 stack: the base of the FT1.2 links (balanced, unbalanced
// primary and secondary, the 103 server link) and of the IEC 60870-5-104 link. The data layer
// calls main once per protocol cycle; main consumes the received bytes of its connections
// (port buffers), produces bytes to send and says what happened. The stack owns the link; the
// link owns its port buffers (the first, the default one, made by the constructor with
// 30000-byte rings) and reaches its owner through the system interface.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

class CPortBuffer;

namespace Gateway {
class LinkLayerToSystemInterface;
}

class CIecLinkLayer {
public:
    // The result of main.
    enum ELinkLayerMessage : int32_t {
        LINK_NOTHING = 0,
        LINK_ERROR = 1,          // the data layer ends its cycle with -1
        LINK_DATA_RECEIVED = 2,  // an ASDU is in the receive buffer, its length in the received length
        LINK_DATA_SENT = 3,      // the offered ASDU went out or was confirmed, or all sent frames are acknowledged
        LINK_DATA_NACK = 4,      // handled as 3
        LINK_PEER_RESET = 5,     // the peer reset the link
        LINK_DROP_PENDING = 6,   // the data layer may drop its pending ASDU once the link is not busy
        LINK_DISCONNECTED = 7,   // a connection was stopped or disconnected
    };
    using StateCallback = std::function<void(const std::string&)>;

    static constexpr uint32_t kDefaultRingSize = 30000;

    CIecLinkLayer(const CIecLinkLayer&) = delete;
    CIecLinkLayer& operator=(const CIecLinkLayer&) = delete;
    // Deletes the port buffers, the last first.
    virtual ~CIecLinkLayer();

    // The connection of a port index: the default port buffer, whatever the index, unless the
    // link keeps one per port.
    virtual CPortBuffer* GetPortBuffer(std::size_t index);
    virtual std::size_t GetPortBufferCount() const;

    // One cycle. resetRequest: reset the link first (FT1.2 links); rcv, rcvSize: where a
    // received ASDU goes, its length to *rcvLength; snd, sndLength: the ASDU offered for sending
    // (length 0: none); bufferable: it may be kept for resending after a reconnection (104).
    virtual ELinkLayerMessage main(int32_t resetRequest, uint8_t* rcv, uint32_t* rcvLength, uint32_t rcvSize,
                                   const uint8_t* snd, uint32_t sndLength, bool bufferable) = 0;
    // Whether the data layer handled the ASDU that main delivered.
    virtual void ReceivedDataProcessed(bool processed) = 0;
    // The link cannot take an ASDU now.
    virtual bool IsBusy() = 0;
    virtual bool IsBroadcastAddress(uint32_t) { return false; }
    virtual std::string GetTypeName() const { return {}; }
    // The partner link of link translation and retranslation (null when none).
    virtual void SetLinkTarget(CIecLinkLayer*) {}
    virtual CIecLinkLayer* GetLinkTarget() const { return nullptr; }
    void SetTranslationPeer(CIecLinkLayer* peer) { SetLinkTarget(peer); }
    CIecLinkLayer* GetTranslationPeer() const { return GetLinkTarget(); }
    // The port of the buffer holds a new connection: nothing of the last one (bytes, counters,
    // frames waiting) reaches it.
    virtual void StartConnection(CPortBuffer& buffer);
    // Whether the connection that carried the data layer's traffic was lost (dropped, or replaced
    // by a new one) since the last call; clears it.
    virtual bool TakeActiveConnectionLost() { return false; }
    // Whether a port of the link stood down (its unit stands by: what it sent and did not see
    // acknowledged goes to the partner unit) since the last call; clears it.
    virtual bool TakeStoodDown() { return false; }
    // Whether the last stand-down came with the unit's take-over (its ports switched to serve),
    // not with its standing by.
    virtual bool StoodDownTakingOver() const { return false; }
    // A complete frame waits in a receive ring: the next cycle should come at once.
    virtual bool HasReceivedFrame() { return false; }
    // Hears the JSON state of the active connection after every counter change.
    virtual void SetCallback(StateCallback) {}
    // A redundant partner's state text: each port buffer applies it, in order.
    virtual void FromJson(const std::string& text);
    virtual std::string ToJsonString() const { return {}; }
    // Links that learn of the peer's acknowledgement of each frame (104): the tag given before
    // main goes with the ASDU offered in that cycle (TookOffer: it became a frame), and
    // TakeFrameOutcomes hands over the tags of the frames the peer acknowledged since the last
    // call and of those dropped unacknowledged.
    virtual bool ReportsAcknowledgements() const { return false; }
    virtual void TagOffer(uint64_t) {}
    virtual bool TookOffer() const { return false; }
    // A tagged frame the link keeps that has not gone out on the connection it serves now (kept
    // for the next connection, none of its window sent on this one yet): rewrite gets its ASDU
    // and its length and gives the new length (0: the frame goes, and its tag is reported
    // neither acknowledged nor dropped). False when the link keeps no such frame of the tag.
    virtual bool RewriteHeldFrame(uint64_t tag, const std::function<uint32_t(uint8_t*, uint32_t)>& rewrite) {
        (void)tag, (void)rewrite;
        return false;
    }
    virtual void TakeFrameOutcomes(std::vector<uint64_t>& acknowledged, std::vector<uint64_t>& dropped) {
        acknowledged.clear();
        dropped.clear();
    }

    bool IsCommunicationOk() const;
    // Sets the communication flag ("CommunicationOk", debug, when it changes).
    void CommunicationOk();
    // Clears it ("CommunicationBad", debug, when it changes).
    void CommunicationBad();

    // Data transfer is started (104: STARTDT confirmed; other links always).
    bool IsTransferActive() { return IsTransferActiveImpl(); }
    // Drops what the link took but has not sent yet.
    void ClearUnsent() { ClearUnsentImpl(); }
    // Room for one more ASDU towards the common address.
    bool HasRoomForData(uint32_t asduAddress) { return HasRoomForDataImpl(asduAddress); }
    // An ASDU offered now goes onto the line in this cycle: what carries the time of its
    // sending (a clock synchronisation) is built only then.
    virtual bool SendsOfferedDataNow() { return !IsBusy() && IsCommunicationOk() && IsTransferActive(); }

    // What an ASDU sent before becomes when the link sends it again on a new connection (the
    // peer's, or the line's after a reset of the link): its octets changed in place; false when
    // it is not to go again. Without a rule it goes as it was.
    using ResendRule = std::function<bool(uint8_t* asdu, uint32_t length)>;
    void SetResendRule(ResendRule rule) { resendRule_ = std::move(rule); }

    void SetSystemInterface(Gateway::LinkLayerToSystemInterface* system) { system_ = system; }
    Gateway::LinkLayerToSystemInterface* GetSystemInterface() const { return system_; }
    log4cxx::LoggerPtr GetLogger() const { return logger_; }
    void SetLogger(const log4cxx::LoggerPtr& logger);

protected:
    // t1 in milliseconds, t3 in seconds for the default port buffer.
    CIecLinkLayer(uint32_t t1Ms, uint32_t t3s);

    // Base: true when the owner's relay queue for the address is empty.
    virtual bool HasRoomForDataImpl(uint32_t asduAddress);
    virtual bool IsTransferActiveImpl() { return true; }
    virtual void ClearUnsentImpl() {}

    // Adds a port buffer at the next index.
    CPortBuffer& AddPortBuffer(uint32_t rxSize, uint32_t txSize, uint32_t t1Ms, uint32_t t3s);
    CPortBuffer& PortBufferAt(std::size_t index) { return *portBuffers_[index]; }
    const CPortBuffer& PortBufferAt(std::size_t index) const { return *portBuffers_[index]; }
    CPortBuffer& DefaultPortBuffer() { return *portBuffers_.front(); }
    std::size_t PortBufferCount() const { return portBuffers_.size(); }
    // The resend rule on an ASDU about to go again on a new connection.
    bool TakesForResending(uint8_t* asdu, uint32_t length) const { return !resendRule_ || resendRule_(asdu, length); }

private:
    ResendRule resendRule_;
    log4cxx::LoggerPtr logger_;
    std::vector<std::unique_ptr<CPortBuffer>> portBuffers_;
    Gateway::LinkLayerToSystemInterface* system_ = nullptr;
    mutable std::mutex lock_;
    bool communicationOk_ = false;
};
