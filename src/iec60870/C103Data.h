#pragma once
// One IEC 60870-5-103 ASDU while it is decoded after reception or built for sending.
//
// Layout (multi-octet numbers little-endian): type identification, variable structure qualifier
// (bits 0-6 the number of objects, bit 7 the addressing flag), cause of transmission, the common
// address, then the information objects. An object is FUN and INF followed by its element: the
// value octets, the time tag and the SIN, each present or absent by type.
//
// Addressing: types 3, 9 and 140 are always a sequence; any other type is a sequence when VSQ
// bit 7 is clear and addresses every object when it is set (the reverse of the 101 SQ bit). A
// sequence has one FUN/INF before its first element. An object's address as a number is
// FUN | INF << 8, for the objects of a sequence also | i << 24 (i its position).
//
// The readers never read past the buffer: octets beyond the length read as 0. A received ASDU is
// checked once with HoldsItsObjects (AcceptReceived) before its objects are read.
#include <array>
#include <cstdint>
#include <string>

#include <log4cxx/logger.h>

class C103Data {
public:
    // The type identifications handled (every other octet reads as type 0).
    enum EType : uint8_t {
        TYPE_UNKNOWN = 0,
        TIME_TAGGED_MESSAGE = 1,
        TIME_TAGGED_MESSAGE_RELATIVE = 2,
        MEASURANDS_I = 3,
        TIME_TAGGED_MEASURAND = 4,
        TIME_SYNCHRONISATION = 6,
        GENERAL_INTERROGATION = 7,
        END_OF_GENERAL_INTERROGATION = 8,
        MEASURANDS_II = 9,
        GENERAL_COMMAND = 20,
        SINGLE_COMMAND = 45,
        DOUBLE_COMMAND = 46,
        ONE_OCTET_65 = 65,
        ONE_OCTET_TIME_66 = 66,
        ONE_OCTET_67 = 67,
        ONE_OCTET_TIME_68 = 68,
        MEASURANDS_140 = 140,
        COUNTER_WITH_TIME = 205,
    };
    // The causes of transmission recognised.
    enum ECot : uint8_t {
        COT_SPONTANEOUS = 1,
        COT_CYCLIC = 2,
        COT_RESET_FCB = 3,
        COT_TIME_SYNCHRONISATION = 8,
        COT_GENERAL_INTERROGATION = 9,
        COT_END_OF_GENERAL_INTERROGATION = 10,
        COT_LOCAL_OPERATION = 11,
        COT_REMOTE_OPERATION = 12,
        COT_COMMAND_POSITIVE = 20,
        COT_COMMAND_NEGATIVE = 21,
    };
    // FUN 255, INF 0: the global address of interrogation and clock synchronisation.
    static constexpr uint32_t kGlobalAddress = 255;

    static constexpr uint32_t kMaxLength = 255;
    static constexpr uint32_t kMaxObjects = 127;
    static uint32_t GetMaxLength() { return kMaxLength; }

    C103Data() = default;

    // The ASDU: the link layer writes a received one here and reads the one to send from here.
    uint8_t* GetBuffer() { return messageBuffer_.data(); }
    const uint8_t* GetBuffer() const { return messageBuffer_.data(); }
    uint32_t GetLength() const { return messageLength_; }
    bool IsEmpty() const { return messageLength_ == 0; }
    uint32_t GetAsduAddressLength() const { return asduAddressLength_; }
    // After reception: the received length (at most the maximum) and the common address length.
    void Init(uint32_t length, uint32_t asduAddressLength);
    void Clear() { messageLength_ = 0; }

    // Header readers: 0 when the ASDU is too short for what they read.
    uint8_t GetRawTypeId() const;
    // The type when it is handled, else TYPE_UNKNOWN.
    EType GetTypeId() const;
    // The cause octet when it is recognised (1, 2, 7-12, 20, 21, 31), else 0.
    uint8_t GetCot() const;
    uint8_t GetObjectCount() const;
    uint32_t GetAsduAddress() const;
    bool IsSequence() const;

    // The parts of one element of the current type (0 for a type not handled).
    uint32_t GetValueLength() const;
    uint32_t GetTimeTagLength() const;
    bool HasSin() const;
    // Octets one more object adds to the ASDU being built (SetHeader sets it).
    uint32_t GetObjectLength() const { return mObjectLength_; }

    // The octets the header and the counted objects take for this type and addressing.
    uint32_t GetExpectedLength() const;
    // The ASDU holds its header and every object its count claims; an ASDU that does not is
    // refused whole and its objects are never read.
    bool HoldsItsObjects() const;
    // HoldsItsObjects; when it does not, an ERROR with the octets and a count
    // ("iec_asdus_refused_total").
    bool AcceptReceived(const log4cxx::LoggerPtr& logger) const;

    // Object readers (object i, 0 the first).
    uint32_t GetObjectOffset(uint32_t i) const;
    uint32_t GetObjectAddress(uint32_t i) const;
    // At most the first four value octets as a little-endian number; 0 without value octets.
    uint32_t GetObjectValue(uint32_t i) const;
    // Every field -1 first; then hour, minute, second and millisecond from a four-octet tag,
    // also day, month and year from a seven-octet one. Returns the tag's length (4, 7 or 0).
    uint32_t GetObjectTimeTag(uint32_t i, int8_t& year, int8_t& month, int8_t& day, int8_t& hour, int8_t& minute,
                              int8_t& second, int16_t& millisecond) const;
    // The SIN of types 1 and 2, else 0.
    uint8_t GetObjectSin(uint32_t i) const;

    // " 07 81 09 ..." for log lines.
    std::string ToHexString() const;

    // Starts a new ASDU without objects: per-object addressing (VSQ 0x80) unless sequence.
    void SetHeader(uint8_t type, bool sequence, uint8_t cot, uint32_t asduAddress, uint32_t asduAddressLength);
    // Appends one object (the caller checks HasRoomForObject first): its address unless it
    // continues a sequence, the value's low four octets, the time tag of the type, SIN 0.
    void AddObject(uint32_t address, uint32_t value, int8_t year, int8_t month, int8_t day, int8_t hour, int8_t minute,
                   int8_t second, int16_t millisecond);
    // The SIN of the last object added (types with a SIN).
    void SetLastSin(uint8_t sin);
    // The time tag of the last object added becomes the octets of object i's time tag in the
    // source, as they stand (day of week, summer time and invalid bits included); false, and
    // nothing changed, when the two types' time tags differ in length or either is missing.
    bool CopyLastTimeTag(const C103Data& source, uint32_t i);
    // Room for one more object: its octets, and a count below 127 (seven bits of the VSQ).
    bool HasRoomForObject() const {
        return mObjectLength_ < kMaxLength - messageLength_ && GetObjectCount() < kMaxObjects;
    }

private:
    uint32_t Read(uint64_t offset, uint32_t length) const;
    uint32_t ElementLength() const;
    uint32_t HeaderLength() const { return 3 + asduAddressLength_; }

    std::array<uint8_t, kMaxLength + 1> messageBuffer_{};
    uint32_t messageLength_ = 0;
    uint32_t asduAddressLength_ = 0;
    uint32_t mObjectLength_ = 0;
};
