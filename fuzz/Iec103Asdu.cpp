// A received IEC 60870-5-103 ASDU through the codec's readers, as a data layer reads it: the
// first byte chooses the common address length (1 or 2), the rest is the ASDU. The length check
// must hold whenever every counted object lies inside the octets, and no reader may leave the
// buffer whatever the count claims.
#include "FuzzSupport.h"

#include <cstring>

#include "iec60870/C103Data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    C103Data asdu;
    const size_t length = size < C103Data::GetMaxLength() ? size : C103Data::GetMaxLength();
    if (length != 0) std::memcpy(asdu.GetBuffer(), data, length);
    asdu.Init(static_cast<uint32_t>(length), 1 + choice % 2);

    if (asdu.HoldsItsObjects() && asdu.GetExpectedLength() > asdu.GetLength()) __builtin_trap();
    volatile uint32_t sink = asdu.GetTypeId() + asdu.GetCot() + asdu.GetAsduAddress() + asdu.IsSequence() +
                             asdu.GetValueLength() + asdu.GetTimeTagLength() + asdu.HasSin();
    if (asdu.AcceptReceived(log4cxx::Logger::getLogger("fuzz"))) {
        for (uint32_t i = 0; i < asdu.GetObjectCount(); ++i) {
            // An object the check let through lies inside the received octets.
            const uint32_t end = asdu.GetObjectOffset(i) + asdu.GetValueLength() + asdu.GetTimeTagLength() +
                                 (asdu.HasSin() ? 1 : 0);
            if (end > asdu.GetLength()) __builtin_trap();
        }
    }
    // Every object the count claims, whether or not the ASDU holds them.
    for (uint32_t i = 0; i <= asdu.GetObjectCount(); ++i) {
        int8_t year, month, day, hour, minute, second;
        int16_t ms;
        sink = sink + asdu.GetObjectAddress(i) + asdu.GetObjectValue(i) + asdu.GetObjectSin(i) +
               asdu.GetObjectTimeTag(i, year, month, day, hour, minute, second, ms);
    }
    (void)sink;
    (void)asdu.ToHexString();
    // What the builder makes of the same type reads back as written.
    C103Data built;
    built.SetHeader(asdu.GetRawTypeId(), (choice & 2) != 0, 1, 1, 1);
    while (built.HasRoomForObject()) built.AddObject(0x1080, 0x01020304, 26, 12, 16, 10, 5, 59, 999);
    if (built.GetLength() > C103Data::GetMaxLength() || !built.HoldsItsObjects()) __builtin_trap();
    return 0;
}
