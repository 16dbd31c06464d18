// A received IEC 60870-5-101/104 ASDU through the codec's readers, as a data layer reads it: the
// first byte chooses the originator and address lengths, the rest is the ASDU. The length check
// must hold whenever every counted object lies inside the octets, and no reader may leave the
// buffer whatever the count claims. The same octets as a station would send them again on a new
// connection (a relayed ASDU among them): marking their values not topical sets the NT bit and
// nothing else, within the octets.
#include "FuzzSupport.h"

#include <cstring>

#include "iec60870/C101Data.h"
#include "iec60870/MonitorElements.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    C101Data asdu;
    const size_t length = size < C101Data::GetMaxLength() ? size : C101Data::GetMaxLength();
    if (length != 0) std::memcpy(asdu.GetBuffer(), data, length);
    asdu.Init(static_cast<uint32_t>(length), (choice & 1) != 0, 1 + (choice >> 1) % 2, 1 + (choice >> 2) % 3);

    const bool holds = asdu.HoldsItsObjects();
    if (holds && asdu.GetExpectedLength() > asdu.GetLength()) __builtin_trap();
    volatile uint32_t sink = asdu.GetTypeId() + asdu.GetCot() + asdu.GetAsduAddress() + asdu.GetOriginatorAddress() +
                             asdu.IsOutsideInterrogation() + asdu.IsClass1Data() + asdu.HasShortTimeTag();
    // Every object the count claims, whether or not the ASDU holds them.
    for (uint32_t i = 0; i <= asdu.GetObjectCount(); ++i) {
        int8_t year, month, day, hour, minute, second;
        int16_t ms;
        bool invalid;
        sink = sink + asdu.GetObjectAddress(i) + asdu.GetObjectValue(i) + static_cast<uint16_t>(asdu.GetObjectValueInt16(i)) +
               asdu.GetObjectQuality(i) +
               asdu.GetObjectTimeTag(i, year, month, day, hour, minute, second, ms, invalid) +
               static_cast<uint32_t>(asdu.GetObjectSummerTime(i) + 1);
    }
    (void)sink;
    (void)asdu.ToHexString();
    std::vector<uint8_t> resent(data, data + length);
    if (iec60870::MarkResentValuesNotTopical(resent.data(), static_cast<uint32_t>(resent.size()), 1 + (choice & 1),
                                             1 + (choice >> 1) % 2, 1 + (choice >> 2) % 3)) {
        for (size_t i = 0; i < length; ++i) {
            if ((resent[i] | 0x40) != (data[i] | 0x40) || (resent[i] & 0x40) < (data[i] & 0x40)) __builtin_trap();
        }
    }
    const auto copy = asdu.Clone();
    if (copy->GetLength() != asdu.GetLength() || std::memcmp(copy->GetBuffer(), asdu.GetBuffer(), asdu.GetLength()) != 0)
        __builtin_trap();
    return 0;
}
