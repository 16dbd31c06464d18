/*
 * Reads an analog value as a packed 32-bit word and passes on one field of it as a new analog
 * event. Call gets the word from TelegramWord, lets Decode pick the field by the configured type,
 * and keeps the received flags and time.
 */
#include "filter/Transform.h"

#include "database/Events.h"

#include <atomic>
#include <bitset>
#include <cstring>

namespace Gateway::Filter {

namespace {
std::atomic<unsigned> transformInstances{0};
}

// The CRC-16 known from Modbus: start value 0xFFFF, low bit first, reflected polynomial 0xA001. A
// length of zero returns the start value.
int Crc16(const unsigned char* bytes, int length) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint16_t WordCrc(uint32_t word) {
    // Shifts put the most significant byte first whatever the host's byte order: 0x12345678 is
    // summed as 12, 34, 56, 78.
    const unsigned char bytes[4] = {static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
                                    static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    return static_cast<uint16_t>(Crc16(bytes, 4));
}

uint32_t TelegramWord(const Value::EventInterface& event) {
    const float single = static_cast<float>(event.GetDouble());
    uint32_t word = 0;
    // Copies the bits instead of converting the number: 1.0 becomes 0x3F800000, not 1.
    std::memcpy(&word, &single, sizeof word);
    return word;
}

Transform::Transform(const XmlConfig::XMLNodeExt& element)
    : FilterBase(std::to_string(transformInstances++), "Transform"), mType("VHPReady_t1") {
    // A missing or empty type leaves the default set above.
    const char* type = element.isEmpty() ? nullptr : element.GetAttribute("type");
    if (type != nullptr && *type != '\0') {
        mType = type;
    }
}

Transform::~Transform() = default;

void Transform::Configure(ObjectLocator& locator) { FilterBase::Configure(locator); }

double Transform::Decode(uint32_t word) const {
    if (mType == "VHPReady_t1") {
        return static_cast<double>(word & 0xFFFFF);
    }
    if (mType == "VHPReady_t2") {
        // Bits 20 to 30, just above the 20 bits of the first type; bit 31 is dropped. The word
        // 0x00500003 gives 5 here and 3 there.
        return static_cast<double>((word >> 20) & 0x7FF);
    }
    if (mType == "VHPReady_response") {
        return static_cast<double>(WordCrc(word));
    }
    if (mType == "VHPReady_value") {
        // Hundredths, as the schedule filter reads the same word: 1250 is 12.5.
        const double magnitude = static_cast<double>(word & 0x3FFF) / 100.0;
        // Bit 14 is a separate sign, not two's complement: 0x44E2 is 0x4000 plus 1250 and gives
        // -12.5. The 14 magnitude bits reach 163.83.
        return (word & 0x4000) != 0 ? -magnitude : magnitude;
    }
    // The constructor accepts an unknown type, so it shows up only here, once per event, and the
    // whole word goes on as a signed integer.
    LUMOX_FILTER_LOG(Error, "type unkown: " << mType);
    return static_cast<double>(static_cast<int32_t>(word));
}

void Transform::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    const uint32_t flags = event->GetBits();
    const uint32_t word = TelegramWord(*event);
    LUMOX_FILTER_LOG(Trace, "AsIr: " << std::bitset<32>(word));
    const double output = Decode(word);
    LUMOX_FILTER_LOG(Trace, "output: " << output);
    CallNext(Value::MakeAnalogEvent(output, flags, event->GetTime()));
}

void Transform::Update() { UpdateNext(); }

void Transform::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Transform\ntype: " << mType << "\n";
}

}  // namespace Gateway::Filter
