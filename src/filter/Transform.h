#pragma once
// Decodes one field of a bit-coded schedule word so that it travels on as an analog value.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <cstdint>
#include <string>

namespace Gateway::Filter {

// CRC-16, reflected polynomial 0xA001, start 0xFFFF, no final XOR; a length below 1 gives 0xFFFF.
int Crc16(const unsigned char* bytes, int length);
// Crc16 over the four bytes of a schedule word, most significant byte first.
uint16_t WordCrc(uint32_t word);
// A schedule word arrives as the bit pattern of the event's value in single precision.
uint32_t TelegramWord(const Value::EventInterface& event);

class Transform : public FilterBase {
public:
    explicit Transform(const XmlConfig::XMLNodeExt& element);
    ~Transform() override;

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;

    // The field of the word selected by the type.
    double Decode(uint32_t word) const;

private:
    std::string mType;
};

}  // namespace Gateway::Filter
