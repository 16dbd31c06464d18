#pragma once
// What the four serial links share (the balanced 101 link, the unbalanced 101 primary and
// secondary, the 103 server link): one port buffer, the link address in one or two octets,
// the scan of FT1.2 frames at the front of the receive ring, the transmit ring, and the owner
// reached through the system interface (wake-ups, the packet log).
//
// The scan drops bytes that start no frame one at a time and never touches a frame that has
// not arrived whole. A frame refused for its length, end byte or checksum costs its first byte,
// so the scan goes on behind it; it is counted ("iec_ft12_frames_refused_total") and logged
// once per damaged stretch (the bytes after it until the next good frame are not counted
// again). After a receive overflow the ring is emptied and the scan starts at the next start
// character.
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/Ft12Frame.h"

class CFt12LinkLayer : public CIecLinkLayer {
public:
    uint32_t GetLinkAddress() const { return linkAddress_; }
    // 1 or 2.
    uint32_t GetAddressLength() const { return addressLength_; }
    // The link address as it travels: its low octet, or its low two octets.
    uint32_t GetWireAddress() const { return linkAddress_ & (addressLength_ == 2 ? 0xFFFFu : 0xFFu); }
    // Frames refused for their length, end byte, checksum or address.
    uint64_t GetRefusedFrameCount() const { return refusedFrames_; }

    // A boolean or unsigned setting; its default from the option table when it holds no value.
    static bool BoolSetting(const char* key);
    static uint32_t UIntSetting(const char* key);

protected:
    // addressLength: 2 gives two octets, 1 one; another value one, with a warning.
    CFt12LinkLayer(uint32_t linkAddress, uint32_t addressLength, uint32_t t1Ms, uint32_t t3s, std::string logPrefix);

    CPortBuffer& Port() { return DefaultPortBuffer(); }
    const std::string& LogPrefix() const { return logPrefix_; }

    // Empties the receive ring after an overflow; true when there was one.
    bool FlushAfterOverflow();
    // The next frame at the front of the receive ring (Empty, Incomplete, Single, Fixed or
    // Variable); noise and refused frames before it are dropped. Its bytes are FrameBytes().
    ft12::Frame NextFrame();
    const uint8_t* FrameBytes() const { return frame_; }
    // Counts a well-formed frame refused for its address (the link logs why).
    void CountAddressRefusal();
    // Copies the ASDU of the variable frame of NextFrame.
    void CopyAsdu(const ft12::Frame& frame, uint8_t* out) const;

    // Appends a frame to the transmit ring; a full ring refuses it whole (ERROR, false).
    bool Transmit(const uint8_t* bytes, uint32_t length);
    uint32_t TransmitFixed(uint8_t control);

    // Through the system interface, when there is one.
    void RequestWakeUp(const boost::posix_time::ptime& at);
    // Whether a port that has not been open yet had its time to open: one response time-out
    // (the port buffer's t1) from the first time it was asked; the link is woken for its end.
    bool PortOpenTimeOver(CPortBuffer& port);
    void LogToPcap(const uint8_t* bytes, uint32_t length);

private:
    void Refuse(const ft12::Frame& frame);

    uint32_t linkAddress_;
    uint32_t addressLength_;
    std::string logPrefix_;
    uint8_t frame_[ft12::kMaxFrame] = {};
    uint64_t refusedFrames_ = 0;
    bool resynchronising_ = false;
    boost::posix_time::ptime portOpenDeadline_;
};
