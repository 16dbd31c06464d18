// The text forms of an ASDU: the hex dump of the logs and the JSON state of the redundancy link.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "iec60870/C101Data.h"
#include "iec60870/JsonState.h"
#include "runtime/JsonText.h"
#include "runtime/Logging.h"

using nlohmann::json;

// GetLengthRef lets outside code set the length without a limit, so the dump is cut at the 252
// octets the array really has.
std::string C101Data::ToHexString() const { return HexDump(messageBuffer_.data(), std::min(messageLength_, kBufferSize)); }

json C101Data::ToJson() const {
    // The first 249 octets go out whatever the length is, so octets past the end of the ASDU
    // travel too. The three spare octets behind them stay out, because FromJson accepts no more
    // than kMaxLength.
    return json{{"TYPE", "C101Data"},
                {"messageBuffer", std::vector<uint8_t>(messageBuffer_.begin(), messageBuffer_.begin() + kMaxLength)},
                {"messageLength", messageLength_},
                {"asduAddressLength", asduAddressLength_},
                {"objectAddressLength", objectAddressLength_},
                {"originatorLength", originatorLength_},
                {"mObjectLength", mObjectLength_},
                {"mRetranslateIndex", mRetranslateIndex_}};
}

std::string C101Data::ToJsonString() const { return libcpp::JsonText(ToJson()); }

void C101Data::FromJson(const json& state) {
    using namespace iec60870;
    if (!IsStateOf(state, "C101Data")) return;
    const std::vector<uint8_t> octets = ReadBytes(Member(state, "messageBuffer"), "messageBuffer", kMaxLength);
    const auto length = static_cast<uint32_t>(ReadUnsigned(Member(state, "messageLength"), "messageLength", kMaxLength));
    const auto asduAddressLength = static_cast<uint32_t>(
        ReadUnsigned(Member(state, "asduAddressLength"), "asduAddressLength", kMaxAddressLength));
    const auto objectAddressLength = static_cast<uint32_t>(
        ReadUnsigned(Member(state, "objectAddressLength"), "objectAddressLength", kMaxAddressLength));
    const bool originator = ReadBool(Member(state, "originatorLength"));
    const auto objectLength =
        static_cast<uint32_t>(ReadUnsigned(Member(state, "mObjectLength"), "mObjectLength", kMaxLength));
    // The limit is 127 and not 126 because the index names the next object to copy, which can be
    // one past the last of a full ASDU.
    const auto retranslateIndex =
        static_cast<uint32_t>(ReadUnsigned(Member(state, "mRetranslateIndex"), "mRetranslateIndex", kMaxObjects));

    // All reads that can throw are done by now, so the members change together or not at all. A
    // new member must likewise be read into a local above this point. A shorter octet array
    // overwrites only the front of the buffer.
    std::copy(octets.begin(), octets.end(), messageBuffer_.begin());
    messageLength_ = length;
    asduAddressLength_ = asduAddressLength;
    objectAddressLength_ = objectAddressLength;
    originatorLength_ = originator;
    mObjectLength_ = objectLength;
    mRetranslateIndex_ = retranslateIndex;
}

void C101Data::FromJsonString(const std::string& text) { FromJson(libcpp::ParseJson(text)); }
