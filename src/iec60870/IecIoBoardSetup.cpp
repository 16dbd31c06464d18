// The setup a controlling station gives its I/O board after the board starts: per digital input
// its kind, debounce and chatter filter, per digital output its IFR use or pulse count and
// length, as single commands and normalised set-points at the board's private addresses; on a
// battery-powered unit the wake-up interval instead of the outputs.
#include <cstdlib>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "database/DbObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace {

constexpr uint32_t kInputKind = 10000;
constexpr uint32_t kToleranceBase = 11000;
constexpr uint32_t kIntoleranceBase = 12000;
constexpr uint32_t kChatterTimesBase = 13000;
constexpr uint32_t kChatterBaseTimeBase = 14000;
constexpr uint32_t kLockOutBase = 15000;
constexpr uint32_t kWakeUpAddress = 3002;
constexpr uint16_t kBatteryWakeUpMinutes = 15;

// An unsigned 16-bit number written in decimal and nothing else.
bool ReadU16(const char* text, uint16_t& value) {
    if (text == nullptr || *text == '\0') return false;
    uint32_t number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        number = number * 10 + static_cast<uint32_t>(*c - '0');
        if (number > 0xFFFF) return false;
    }
    value = static_cast<uint16_t>(number);
    return true;
}

// The text of the child "Address" as a number; 0 when missing or not a number.
uint32_t AddressOf(const XmlConfig::XMLNodeExt& node) {
    const char* text = node.isEmpty() ? "" : node.GetChild("Address").GetText();
    if (*text == '\0') return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != nullptr && *end == '\0' && text[0] != '-' ? static_cast<uint32_t>(value) : 0;
}

// Reads the attributes in order into values; from the first one that cannot be read on, every
// value keeps its default.
template <std::size_t N>
void ReadInOrder(const XmlConfig::XMLNodeExt& element, const char* const (&names)[N], uint16_t (&values)[N]) {
    if (element.isEmpty()) return;
    uint16_t read[N];
    for (std::size_t i = 0; i < N; ++i) {
        if (!ReadU16(element.GetAttribute(names[i]), read[i])) return;
        values[i] = read[i];
    }
}

}  // namespace

void CIecStationLayer::GenerateIoBoardSetup() {
    LOG4CXX_INFO(GetLogger(), "GenerateIoBoardSetup");
    ioBoardSetupQueue.clear();
    ioBoardSetupGenerated = true;
    auto* access = GetProtocol()->GetProtocolAccess();
    if (access == nullptr) return;
    auto queue = [this](uint8_t type, uint32_t address, uint32_t value, uint8_t quality) {
        C101Data asdu;
        asdu.SetHeader(type, false, header_.originator, 6, header_.asduAddress, header_.asduAddressLength,
                       header_.objectAddressLength, 0);
        asdu.AddObject(address, value, quality, -1, -1, -1, -1, -1, -1, -1, false, false);
        ioBoardSetupQueue.push_back(asdu);
    };

    for (auto* input : access->GetDigitalInputs()) {
        const XmlConfig::XMLNodeExt& node = input->GetNode();
        const uint32_t v = AddressOf(node);
        const bool isDouble = !node.isEmpty() && std::string(node.GetChild("SubType").GetText()) == "Double";
        // Debounce: a tolerant time that cannot be read takes both defaults, an intolerant one
        // only its own.
        uint16_t debounce[2] = {5, 5};
        const XmlConfig::XMLNodeExt bounce = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("Debounce");
        if (!bounce.isEmpty() && ReadU16(bounce.GetAttribute("tolerant"), debounce[0])) {
            if (!ReadU16(bounce.GetAttribute("intolerant"), debounce[1])) debounce[1] = 5;
        } else {
            debounce[0] = 5;
        }
        static const char* const chatterNames[] = {"times", "baseTime", "lockOutMult"};
        uint16_t chatter[3] = {5, 500, 1};
        ReadInOrder(node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("Chatter"), chatterNames, chatter);
        LOG4CXX_INFO(GetLogger(), "Configure DI " << v << " - " << (isDouble ? "double" : "single")
                                                  << ", filter debounce: tolerant " << debounce[0]
                                                  << "ms intolerant: " << debounce[1] << "ms | chatter times: "
                                                  << chatter[0] << " base: " << chatter[1] << "ms x " << chatter[2]);
        queue(C101Data::C_SC_NA_1, kInputKind + v, 0, isDouble ? 1 : 0);
        queue(C101Data::C_SE_NA_1, kToleranceBase + v, debounce[0], 0);
        queue(C101Data::C_SE_NA_1, kIntoleranceBase + v, debounce[1], 0);
        queue(C101Data::C_SE_NA_1, kChatterTimesBase + v, chatter[0], 0);
        queue(C101Data::C_SE_NA_1, kChatterBaseTimeBase + v, chatter[1], 0);
        queue(C101Data::C_SE_NA_1, kLockOutBase + v, chatter[2], 0);
    }

    if (batteryWakeUpSetup) {
        queue(C101Data::C_SE_NA_1, kWakeUpAddress, kBatteryWakeUpMinutes, 0);
        return;
    }

    for (auto* output : access->GetDigitalOutputs()) {
        if (output->GetTypeText() != "DO") continue;
        const XmlConfig::XMLNodeExt& node = output->GetNode();
        const uint32_t w = AddressOf(node);
        const uint32_t f = w - 100;
        const bool ifr = !node.isEmpty() && XmlConfig::IsTrue(node.GetChild("IFR").GetText());
        if (ifr) {
            LOG4CXX_TRACE(GetLogger(), "VXQIO. Configure IFR at index " << f);
            queue(C101Data::C_SC_NA_1, 2 * f + 19999, 0, 1);
            queue(C101Data::C_SC_NA_1, 2 * f + 20000, 0, 1);
            continue;
        }
        queue(C101Data::C_SC_NA_1, 2 * f + 19999, 0, 0);
        queue(C101Data::C_SC_NA_1, 2 * f + 20000, 0, 0);
        uint16_t count = 1;
        long length = 1500;
        try {
            const XmlConfig::XMLNodeExt pulse = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("Pulse");
            if (pulse.isEmpty()) throw std::runtime_error("no Pulse");
            const long ms =
                boost::posix_time::duration_from_string(pulse.GetRequiredAttribute("length")).total_milliseconds();
            if (!ReadU16(pulse.GetAttribute("count"), count) || ms < 0) throw std::runtime_error("count");
            length = ms;
        } catch (const std::exception&) {
            count = 1;
            length = 1500;
        }
        // The board keeps the length in 16 bits: a longer pulse is the longest it can do.
        if (length > 0xFFFF) {
            LOG4CXX_WARN(GetLogger(), "Pulse length " << length << " ms of DO " << f << " above 65535 ms: 65535 ms sent");
            length = 0xFFFF;
        }
        queue(C101Data::C_SE_NA_1, w + 15900, count, 0);
        queue(C101Data::C_SE_NA_1, w + 16900, static_cast<uint32_t>(length), 0);
        LOG4CXX_INFO(GetLogger(), "Configure DO " << f << " - count: " << count << " length: " << length << " ms");
    }
}

}  // namespace iec60870
