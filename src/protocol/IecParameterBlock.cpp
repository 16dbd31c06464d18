/*
 * Converts the parameter block between its struct form and the fixed byte image handed to
 * iec_create. Encode and Decode mirror each other through the same Offset values, and the flags go
 * through one packed word and one byte, so a change to a field's position or bit must be made on
 * both sides. Neither direction checks field values; Decode checks only the pointer and the size.
 */
#include "protocol/IecParameterBlock.h"

#include "protocol/ByteImage.h"

namespace protocol::iec {

uint32_t ParameterBlock::FlagWordValue() const {
    // The fields must not overlap: 16 bits of time from bit 3 end at bit 18, 8 bits of count from
    // bit 19 end at bit 26. The defaults give 2 + 4 + (20 << 3) = 166, or 0xA6.
    return (timeTypeUp ? 1u : 0u) | (timeSyncForwarding ? 2u : 0u) | (timeSyncReceivingDisabled ? 4u : 0u) |
           (static_cast<uint32_t>(timeoutRemoveTime) << 3) | (static_cast<uint32_t>(timeoutRemoveCount) << 19) |
           (master ? (1u << 27) : 0u);
}

std::array<uint8_t, ParameterBlock::kSize> ParameterBlock::Encode() const {
    // Zeroing matters because the three bytes after the flag byte at 0x44 are never written; they
    // stay 0 and equal blocks give equal images.
    std::array<uint8_t, kSize> b{};
    uint8_t* p = b.data();
    PutLe32(p + LinkKind, linkKind);
    PutLe32(p + DataLayerKind, dataLayerKind);
    PutLe32(p + LinkAddress, linkAddress);
    PutLe32(p + LinkAddressLength, linkAddressLength);
    PutLe32(p + AsduAddress, asduAddress);
    PutLe32(p + AsduAddressLength, asduAddressLength);
    PutLe32(p + ObjectAddressLength, objectAddressLength);
    PutLe32(p + PollingTimeoutMs, pollingTimeoutMs);
    PutLe32(p + CommDelayMs, commDelayMs);
    PutLe32(p + ProtocolHandle, protocolHandle);
    PutLe32(p + FlagWord, FlagWordValue());
    PutLe32(p + T0, t0);
    PutLe32(p + T1, t1);
    PutLe32(p + T2, t2);
    PutLe32(p + T3, t3);
    PutLe32(p + W, w);
    PutLe32(p + K, k);
    p[FlagByte] = static_cast<uint8_t>((explicitIec104Timers ? 1 : 0) | (sendTestFrames ? 2 : 0));
    return b;
}

bool ParameterBlock::Decode(const uint8_t* p, uint32_t size, ParameterBlock& out) {
    // The size must match exactly, so a longer block is refused too rather than read by its first
    // 72 bytes.
    if (p == nullptr || size != kSize) return false;
    ParameterBlock b;
    b.linkKind = GetLe32(p + LinkKind);
    b.dataLayerKind = GetLe32(p + DataLayerKind);
    b.linkAddress = GetLe32(p + LinkAddress);
    b.linkAddressLength = GetLe32(p + LinkAddressLength);
    b.asduAddress = GetLe32(p + AsduAddress);
    b.asduAddressLength = GetLe32(p + AsduAddressLength);
    b.objectAddressLength = GetLe32(p + ObjectAddressLength);
    b.pollingTimeoutMs = GetLe32(p + PollingTimeoutMs);
    b.commDelayMs = GetLe32(p + CommDelayMs);
    b.protocolHandle = GetLe32(p + ProtocolHandle);
    const uint32_t flags = GetLe32(p + FlagWord);
    b.timeTypeUp = (flags & 1u) != 0;
    b.timeSyncForwarding = (flags & 2u) != 0;
    b.timeSyncReceivingDisabled = (flags & 4u) != 0;
    // Masking after the shift drops the neighbouring fields: 0xA6 >> 3 gives 20 again. Bits 28 to
    // 31 are ignored.
    b.timeoutRemoveTime = static_cast<uint16_t>((flags >> 3) & 0xFFFFu);
    b.timeoutRemoveCount = static_cast<uint8_t>((flags >> 19) & 0xFFu);
    b.master = (flags & (1u << 27)) != 0;
    b.t0 = GetLe32(p + T0);
    b.t1 = GetLe32(p + T1);
    b.t2 = GetLe32(p + T2);
    b.t3 = GetLe32(p + T3);
    b.w = GetLe32(p + W);
    b.k = GetLe32(p + K);
    b.explicitIec104Timers = (p[FlagByte] & 1) != 0;
    b.sendTestFrames = (p[FlagByte] & 2) != 0;
    out = b;
    return true;
}

}  // namespace protocol::iec
