// The JSON state of the 104 link that a redundant partner takes over: its DataBuffers in their
// three places, the t2 threshold and the APCI of the last frame.
#include <nlohmann/json.hpp>

#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/JsonState.h"
#include "runtime/DateTime.h"
#include "runtime/JsonText.h"

using nlohmann::json;
using namespace iec60870;

namespace {

// What ToEpochMilliseconds writes for a time that is not set, and the last millisecond of 9999.
constexpr uint64_t kNoTime = 9223372036854775ull;
constexpr uint64_t kLastTime = 253402300799999ull;

// Turns the stored number back into a time. kNoTime becomes a default ptime, which is
// not_a_date_time; a number from 253402300800000 up to just below kNoTime is refused.
boost::posix_time::ptime ThresholdFromJson(const json& value) {
    const uint64_t ms = ReadUnsigned(value, "t2_threshold_", kNoTime);
    // This test has to precede the range check: kNoTime itself is larger than kLastTime, so an
    // unset threshold would otherwise be refused as beyond the year 9999.
    if (ms == kNoTime) return boost::posix_time::ptime();
    if (ms > kLastTime) throw StateError("t2_threshold_ " + std::to_string(ms) + " lies beyond the year 9999");
    return FromEpochMilliseconds(ms);
}

json BufferToJson(const CIec104LinkLayer::DataBuffer& buffer) {
    // Only the first mCount octets are written, not the whole array, so mCount must not exceed
    // mData.size().
    return json{{"mCount", buffer.mCount},
                {"mIsBufferable", buffer.mIsBufferable},
                {"mData", std::vector<uint8_t>(buffer.mData.begin(), buffer.mData.begin() + buffer.mCount)}};
}

json BuffersToJson(const CIec104LinkLayer::BufferContainerType& buffers) {
    json list = json::array();
    for (const auto& buffer : buffers) list.push_back(BufferToJson(*buffer));
    return list;
}

// Builds one buffer or throws; it never returns null. JSON and state errors are both rethrown as a
// StateError prefixed with where, so a fault in the fourth pool entry reads "k_dataBuffers_[3]:
// ...".
std::unique_ptr<CIec104LinkLayer::DataBuffer> BufferFromJson(const json& value, const std::string& where) {
    try {
        auto buffer = std::make_unique<CIec104LinkLayer::DataBuffer>();
        buffer->mCount = static_cast<uint32_t>(ReadUnsigned(Member(value, "mCount"), "mCount", iec104::kMaxAsduLength));
        buffer->mIsBufferable = ReadBool(Member(value, "mIsBufferable"));
        const std::vector<uint8_t> data = ReadBytes(Member(value, "mData"), "mData", buffer->mData.size());
        // An mCount of 6 with 4 octets is refused, as two counted octets would have no value from
        // the state. More octets than mCount are accepted up to the array's size and copied too;
        // mCount stays the valid length.
        if (data.size() < buffer->mCount)
            throw StateError("mCount " + std::to_string(buffer->mCount) + " but " + std::to_string(data.size()) +
                             " bytes in mData");
        std::copy(data.begin(), data.end(), buffer->mData.begin());
        return buffer;
    } catch (const nlohmann::json::exception& e) {
        throw StateError(where + ": " + e.what());
    } catch (const StateError& e) {
        throw StateError(where + ": " + e.what());
    }
}

CIec104LinkLayer::BufferContainerType BuffersFromJson(const json& state, const char* key) {
    const json& list = Member(state, key);
    if (!list.is_array()) list.get<json::array_t>();  // the library's type error
    CIec104LinkLayer::BufferContainerType buffers;
    for (std::size_t i = 0; i < list.size(); ++i)
        buffers.push_back(BufferFromJson(list[i], std::string(key) + "[" + std::to_string(i) + "]"));
    return buffers;
}

}  // namespace

std::string CIec104LinkLayer::ToJsonString() const {
    const json state{{"TYPE", "CIec104LinkLayer"},
                     {"t2_threshold_", ToEpochMilliseconds(t2_threshold_)},
                     {"t2_isThresholdSet_", t2_isThresholdSet_},
                     {"m_resendMessageCount", m_resendMessageCount},
                     {"mUnackedMessages", BuffersToJson(mUnackedMessages)},
                     {"k_dataBuffers_", BuffersToJson(k_dataBuffers_)},
                     {"maSendBuffer", maSendBuffer ? BufferToJson(*maSendBuffer) : json(nullptr)},
                     {"m_sendMessageLinkBuffer", m_sendMessageLinkBuffer}};
    return libcpp::JsonText(state);
}

// Works in two phases: everything is read into locals and checked, and this class's own members
// change only after the last throw. A text of another TYPE ends after the base class's part and
// leaves these members as they are.
void CIec104LinkLayer::FromJson(const std::string& text) {
    CIecLinkLayer::FromJson(text);
    const json state = libcpp::ParseJson(text);
    if (!IsStateOf(state, "CIec104LinkLayer")) return;

    const boost::posix_time::ptime threshold = ThresholdFromJson(Member(state, "t2_threshold_"));
    const bool thresholdSet = ReadBool(Member(state, "t2_isThresholdSet_"));
    const auto resendCount = ReadUnsigned(Member(state, "m_resendMessageCount"), "m_resendMessageCount", k_);
    BufferContainerType unacked = BuffersFromJson(state, "mUnackedMessages");
    BufferContainerType pool = BuffersFromJson(state, "k_dataBuffers_");
    std::unique_ptr<DataBuffer> pending;
    const json& pendingState = Member(state, "maSendBuffer");
    if (!pendingState.is_null()) pending = BufferFromJson(pendingState, "maSendBuffer");
    const std::vector<uint8_t> apci = ReadBytes(Member(state, "m_sendMessageLinkBuffer"), "m_sendMessageLinkBuffer",
                                                iec104::kApciLength);
    if (apci.size() != iec104::kApciLength)
        throw StateError("m_sendMessageLinkBuffer holds " + std::to_string(apci.size()) + " bytes, not 6");
    // The link's k + 1 buffers are spread over the three places. With k 12, 3 unacknowledged, 9 in
    // the pool and 1 pending make 13 and pass; a partner configured with another k is refused
    // here.
    const std::size_t total = unacked.size() + pool.size() + (pending ? 1 : 0);
    if (total != k_ + 1)
        throw StateError("the state holds " + std::to_string(total) + " DataBuffers, this link " +
                         std::to_string(k_ + 1) + " (k + 1)");
    // As the total is already k + 1, this catches the one case left: all buffers unacknowledged,
    // with an empty pool and none pending.
    if (unacked.size() > k_)
        throw StateError(std::to_string(unacked.size()) + " unacknowledged frames, more than k " + std::to_string(k_));
    if (resendCount > unacked.size())
        throw StateError("m_resendMessageCount " + std::to_string(resendCount) + " but " +
                         std::to_string(unacked.size()) + " unacknowledged frames");

    t2_threshold_ = threshold;
    t2_isThresholdSet_ = thresholdSet;
    m_resendMessageCount = static_cast<uint16_t>(resendCount);
    // Swapping hands the previous buffers to the locals, which free them when the function
    // returns.
    mUnackedMessages.swap(unacked);
    k_dataBuffers_.swap(pool);
    maSendBuffer = std::move(pending);
    std::copy(apci.begin(), apci.end(), m_sendMessageLinkBuffer.begin());
}
