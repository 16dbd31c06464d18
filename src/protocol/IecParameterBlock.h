#pragma once
// The parameter block that iec_create receives: 72 bytes, every field written and read one by
// one, little-endian, so that the size and every offset are the same on 32- and 64-bit
// machines. The owning protocol travels as a 32-bit handle (ProtocolHandles) at 0x24.
#include <array>
#include <cstdint>

namespace protocol::iec {

struct ParameterBlock {
    static constexpr uint32_t kSize = 72;
    // Offsets of the fields.
    enum Offset : uint32_t {
        LinkKind = 0x00,
        DataLayerKind = 0x04,
        LinkAddress = 0x08,
        LinkAddressLength = 0x0C,
        AsduAddress = 0x10,
        AsduAddressLength = 0x14,
        ObjectAddressLength = 0x18,
        PollingTimeoutMs = 0x1C,
        CommDelayMs = 0x20,
        ProtocolHandle = 0x24,
        FlagWord = 0x28,
        T0 = 0x2C,
        T1 = 0x30,
        T2 = 0x34,
        T3 = 0x38,
        W = 0x3C,
        K = 0x40,
        FlagByte = 0x44,
    };

    uint32_t linkKind = 0;
    uint32_t dataLayerKind = 0;
    uint32_t linkAddress = 1;
    uint32_t linkAddressLength = 1;
    uint32_t asduAddress = 1;
    uint32_t asduAddressLength = 2;
    uint32_t objectAddressLength = 2;
    uint32_t pollingTimeoutMs = 500;
    uint32_t commDelayMs = 0;
    uint32_t protocolHandle = 0;
    // Flag word: bit 0, bit 1, bit 2, bits 3-18, bits 19-26, bit 27.
    bool timeTypeUp = false;
    bool timeSyncForwarding = true;
    bool timeSyncReceivingDisabled = true;
    uint16_t timeoutRemoveTime = 20;
    uint8_t timeoutRemoveCount = 0;
    bool master = false;
    uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, w = 0, k = 0;
    // Flag byte: bit 0, bit 1.
    bool explicitIec104Timers = false;
    bool sendTestFrames = true;

    uint32_t FlagWordValue() const;
    std::array<uint8_t, kSize> Encode() const;
    // False (and out unchanged) unless size is kSize.
    static bool Decode(const uint8_t* data, uint32_t size, ParameterBlock& out);
};

}  // namespace protocol::iec
