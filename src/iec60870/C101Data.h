#pragma once
// One IEC 60870-5-101/104 ASDU while it is decoded after reception or built for sending: its
// octets, its length (0 for an empty ASDU) and the address lengths it is read and written with.
//
// Layout (multi-octet numbers little-endian): type identification, variable structure qualifier
// (bits 0-6 the number of objects, bit 7 SQ), cause of transmission (the whole octet), the
// originator address when the link carries one, the common address, then the information
// objects. With SQ = 0 each object is its address and its element; with SQ = 1 one address
// precedes the first element and element i has that address plus i. An element is its value
// octets, its quality octet and its time tag, each present or absent by type.
//
// Decoding and building allocate nothing and never read or write past the buffer; the object
// readers read octets beyond the length as 0. A received ASDU is checked once with
// HoldsItsObjects before its objects are read.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <log4cxx/logger.h>
#include <nlohmann/json_fwd.hpp>

class C101Data {
public:
    // The type identifications the codec knows (every other octet reads as type 0).
    enum EMessageType : uint8_t {
        TYPE_UNKNOWN = 0,
        M_SP_NA_1 = 1, M_SP_TA_1 = 2, M_DP_NA_1 = 3, M_DP_TA_1 = 4, M_ST_NA_1 = 5, M_ST_TA_1 = 6,
        M_BO_NA_1 = 7, M_ME_NA_1 = 9, M_ME_TA_1 = 10, M_ME_NB_1 = 11, M_ME_TB_1 = 12, M_ME_NC_1 = 13,
        M_ME_TC_1 = 14, M_IT_NA_1 = 15, M_IT_TA_1 = 16,
        M_SP_TB_1 = 30, M_DP_TB_1 = 31, M_ST_TB_1 = 32, M_BO_TB_1 = 33, M_ME_TD_1 = 34, M_ME_TE_1 = 35,
        M_ME_TF_1 = 36, M_IT_TB_1 = 37,
        C_SC_NA_1 = 45, C_DC_NA_1 = 46, C_RC_NA_1 = 47, C_SE_NA_1 = 48, C_SE_NB_1 = 49, C_SE_NC_1 = 50,
        C_BO_NA_1 = 51, C_SC_TA_1 = 58, C_DC_TA_1 = 59, C_RC_TA_1 = 60, C_SE_TA_1 = 61, C_SE_TB_1 = 62,
        C_SE_TC_1 = 63, C_BO_TA_1 = 64,
        M_EI_NA_1 = 70,
        C_IC_NA_1 = 100, C_CI_NA_1 = 101, C_RD_NA_1 = 102, C_CS_NA_1 = 103, C_TS_NA_1 = 104,
        C_RP_NA_1 = 105, C_CD_NA_1 = 106, C_TS_TA_1 = 107,
        P_ME_NA_1 = 110,
        TYPE_IO_BOARD = 128,  // four value octets and a quality octet
    };

    // Octets of each part of one element of a type.
    struct ElementLengths {
        uint8_t value;
        uint8_t quality;
        uint8_t timeTag;
        uint32_t Sum() const { return value + quality + timeTag; }
    };

    static constexpr uint32_t kMaxLength = 249;
    static constexpr uint32_t kMaxObjects = 127;
    static uint32_t GetMaxLength() { return kMaxLength; }

    C101Data() = default;

    // The ASDU: the link layer writes a received one here and reads the one to send from here.
    uint8_t* GetBuffer() { return messageBuffer_.data(); }
    const uint8_t* GetBuffer() const { return messageBuffer_.data(); }
    uint32_t GetLength() const { return messageLength_; }
    // For a data layer that copies octets into the buffer itself and then sets the length.
    uint32_t* GetLengthRef() { return &messageLength_; }
    bool IsEmpty() const { return messageLength_ == 0; }
    // After reception: the received length (at most the maximum) and the link's address lengths.
    void Init(uint32_t length, bool originator, uint32_t asduAddressLength, uint32_t objectAddressLength);
    // Length 0; nothing else changes.
    void Clear() { messageLength_ = 0; }
    // A copy of the ASDU and its lengths, with the object length and retranslation index 0.
    std::unique_ptr<C101Data> Clone() const;

    bool HasOriginator() const { return originatorLength_; }
    uint32_t GetAsduAddressLength() const { return asduAddressLength_; }
    uint32_t GetObjectAddressLength() const { return objectAddressLength_; }
    // Octets one more object adds to the ASDU being built (SetHeader sets it).
    uint32_t GetObjectLength() const { return mObjectLength_; }
    // The next object still to be copied when a received ASDU is re-coded over several passes.
    uint32_t GetRetranslateIndex() const { return mRetranslateIndex_; }
    void SetRetranslateIndex(uint32_t index) { mRetranslateIndex_ = index; }

    // Header readers: 0 when the ASDU is too short to hold what they read.
    uint8_t GetRawTypeId() const;
    // The type when the codec knows it, else TYPE_UNKNOWN.
    EMessageType GetTypeId() const;
    uint8_t GetObjectCount() const;
    bool IsSequence() const;
    // The cause octet when it is a recognised cause (1, 3, 4, 6-12, 20-37, 71, 74), else 0;
    // so a set test bit reads as 0.
    uint8_t GetCot() const;
    uint8_t GetOriginatorAddress() const;
    uint32_t GetAsduAddress() const;
    // False for interrogation, counter interrogation and clock synchronisation commands and for
    // interrogated data (cause 20 or 37): what may be kept for resending after a reconnection.
    bool IsOutsideInterrogation() const;

    // The octets the header and the counted objects take for this type and SQ.
    uint32_t GetExpectedLength() const;
    // The ASDU holds its whole header and every object its count claims. A received ASDU that
    // does not is refused whole; its objects are never read.
    bool HoldsItsObjects() const;
    // HoldsItsObjects; when it does not, an ERROR with the octets on the logger and a count
    // ("iec_asdus_refused_total"). For the data layers, after Init.
    bool AcceptReceived(const log4cxx::LoggerPtr& logger) const;

    // Object readers (object i, 0 the first).
    uint32_t GetObjectAddress(uint32_t i) const;
    // The value octets as an unsigned number; 0 when the type has none.
    uint32_t GetObjectValue(uint32_t i) const;
    // The first two value octets as a signed number (normalised and scaled values).
    int16_t GetObjectValueInt16(uint32_t i) const;
    // The quality octet (or the whole SIQ, DIQ, SCO, DCO, RCO); 0 when the type has none.
    uint8_t GetObjectQuality(uint32_t i) const;
    // The time tag: every field -1 and invalid false first; then millisecond, second, minute and
    // invalid from a CP24Time2a, also hour, day, month and year from a CP56Time2a. Returns the
    // tag's length: 3, 7, or 0 for a type without time tag.
    uint32_t GetObjectTimeTag(uint32_t i, int8_t& year, int8_t& month, int8_t& day, int8_t& hour, int8_t& minute,
                              int8_t& second, int16_t& millisecond, bool& invalid) const;
    // The SU bit of a CP56Time2a; -1 for a shorter tag or none.
    int GetObjectSummerTime(uint32_t i) const;
    // The element of object i (its value, quality and time tag octets) as it stands, copied into
    // out when it fits size; its length, or 0 when the ASDU does not hold it whole.
    uint32_t GetObjectElement(uint32_t i, uint8_t* out, uint32_t size) const;

    // Starts a new ASDU without objects.
    void SetHeader(uint8_t typeId, bool sequence, bool originator, uint8_t cot, uint32_t asduAddress,
                   uint32_t asduAddressLength, uint32_t objectAddressLength, uint8_t originatorAddress);
    // Appends one object and counts it. The caller asks HasRoomForObject first; an object that
    // would not fit the buffer, or a 128th object, is not added (false).
    bool AddObject(uint32_t address, uint32_t value, uint32_t quality, int8_t year, int8_t month, int8_t day,
                   int8_t hour, int8_t minute, int8_t second, int16_t millisecond, bool invalid, bool summer);
    bool HasRoomForObject() const;
    // Appends one object of this type whose element octets are given as they are (an answer that
    // mirrors a received object); false, nothing added, when their length is not the type's
    // element length or they do not fit.
    bool AddElement(uint32_t address, const uint8_t* element, uint32_t length);

    // The type tables.
    static bool IsHandledType(uint32_t typeId);
    // The standard's name of a type ("C_SC_NA_1"); "type <n>" for a type the codec does not know.
    static std::string TypeName(uint32_t typeId);
    static ElementLengths GetElementLengths(uint32_t typeId);
    // 2, 4, 6, 8, 10, 12, 14, 16-19, 30-32, 34-39.
    static bool IsTimeTaggedType(uint32_t typeId);
    // The type without time tag: 1 for 2 and 30, 3 for 4 and 31, 5 for 6 and 32, 9 for 10 and
    // 34, 13 for 14 and 36; any other type unchanged.
    static uint8_t GetUntimedTypeId(uint8_t typeId);
    // Class 1 of an unbalanced link: 1-4, 30, 31, 45-50, 58-60, 70, 100, 101, 103, 105, 128.
    static bool IsClass1Type(uint32_t typeId);
    // This ASDU carries a CP24Time2a (types 2, 4, 6, 10, 12, 14, 16).
    bool HasShortTimeTag() const;
    // This ASDU is not empty and of a class 1 type.
    bool IsClass1Data() const;

    // " XX" per octet.
    std::string ToHexString() const;
    // {"TYPE": "C101Data", "messageBuffer": 249 octets, "messageLength", "asduAddressLength",
    // "objectAddressLength", "originatorLength", "mObjectLength", "mRetranslateIndex"}.
    nlohmann::json ToJson() const;
    std::string ToJsonString() const;
    // A state of another "TYPE" changes nothing. Every member is read and checked first (at most
    // 249 octets and a length of at most 249, address lengths of at most 4, an object length of
    // at most 249, an index of at most 127); a fault leaves the ASDU as it was and throws.
    void FromJson(const nlohmann::json& state);
    void FromJsonString(const std::string& text);

private:
    static constexpr uint32_t kBufferSize = 252;  // the largest ASDU and the octets a builder may run past it
    static constexpr uint32_t kMaxAddressLength = 4;

    uint32_t HeaderLength() const;
    // Where object i's value octets start (64 bits: i is taken on trust).
    uint64_t ValueOffset(uint32_t i) const;
    // n octets at offset as a little-endian number; octets past the length read as 0, octets
    // beyond the fourth add nothing.
    uint32_t ReadLe(uint64_t offset, uint32_t n) const;
    uint8_t OctetAt(uint64_t offset) const;
    // Appends n octets of the number; false (nothing written) when they do not fit the buffer.
    bool AppendLe(uint32_t number, uint32_t n);

    std::array<uint8_t, kBufferSize> messageBuffer_{};
    uint32_t messageLength_ = 0;
    uint32_t asduAddressLength_ = 0;
    uint32_t objectAddressLength_ = 0;
    bool originatorLength_ = false;
    uint32_t mObjectLength_ = 0;
    uint32_t mRetranslateIndex_ = 0;
};
