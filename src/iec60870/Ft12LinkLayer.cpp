/*
 * Gives serial links their common receive and transmit handling on one port buffer. NextFrame
 * copies the front of the receive ring into frame_, has it scanned, and drops bytes until a whole
 * or a still incomplete frame stands in front; Refuse reports what was damaged. The
 * resynchronising flag links these steps: an overflow or a refusal sets it, a good frame clears
 * it, and while it is set further refusals are neither counted nor logged as errors. Outgoing
 * frames are appended to the transmit ring, and wake-ups and packet logging go to the system
 * interface.
 */
#include "iec60870/Ft12LinkLayer.h"

#include <algorithm>
#include <cstdio>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "iec60870/CPortBuffer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "protocol/Clock.h"
#include "runtime/Metrics.h"
#include "runtime/OptionTable.h"
#include "runtime/Settings.h"

namespace {

constexpr const char* kRefusedCounter = "iec_ft12_frames_refused_total";

std::string Hex(const uint8_t* bytes, uint32_t count) {
    std::string text;
    // Room for a space, two digits and the terminating null.
    char pair[4];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, i != 0 ? " %02X" : "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// A value set at run time wins over the option table's default; a key with neither gives T{}, that
// is false or 0. T must be exactly the stored type, since any_cast does not convert and throws on
// a mismatch.
template <class T>
T Setting(const char* key) {
    const auto& settings = Gateway::System::Settings::Instance();
    if (settings.Has(key)) return boost::any_cast<T>(settings.GetAny(key));
    const Gateway::System::OptionSpec* spec = Gateway::System::FindOption(key);
    const boost::any value = spec != nullptr ? Gateway::System::DefaultValue(*spec) : boost::any();
    return value.empty() ? T{} : boost::any_cast<T>(value);
}

}  // namespace

CFt12LinkLayer::CFt12LinkLayer(uint32_t linkAddress, uint32_t addressLength, uint32_t t1Ms, uint32_t t3s,
                               std::string logPrefix)
    : CIecLinkLayer(t1Ms, t3s),
      linkAddress_(linkAddress),
      addressLength_(ft12::AddressOctets(addressLength)),
      logPrefix_(std::move(logPrefix)) {
    if (addressLength != 1 && addressLength != 2)
        LOG4CXX_WARN(GetLogger(), logPrefix_ << " link address length " << addressLength << ": one octet is used");
    Port().SetTcpPort(false);
}

bool CFt12LinkLayer::FlushAfterOverflow() {
    CPortBuffer& port = Port();
    if (!port.TakeRxOverflow()) return false;
    port.ClearRx();
    // The cut may have split a frame, so refusals up to the next good frame count as results of
    // the overflow and are logged at DEBUG only.
    resynchronising_ = true;
    LOG4CXX_WARN(GetLogger(), logPrefix_ << " receive buffer emptied after its overflow; the next frame start is sought");
    return true;
}

// The returned frame stays in the ring: until its bytes are removed, another call finds it again.
// The lock is held over the whole loop so that count, copy and drops refer to the same ring
// contents.
ft12::Frame CFt12LinkLayer::NextFrame() {
    CPortBuffer& port = Port();
    std::lock_guard<std::recursive_mutex> lock(port.GetMutex());
    for (;;) {
        const uint32_t count = port.GetRxCount();
        if (count == 0) return ft12::Frame{};
        const uint8_t first = port.PeekRx(0);
        if (first != ft12::kSingleChar && first != ft12::kFixedStart && first != ft12::kVariableStart) {
            port.DropRx(1);
            continue;
        }
        const uint32_t copied = std::min(count, ft12::kMaxFrame);
        port.CopyRx(0, frame_, copied);
        // Scan gets the full count although only the first kMaxFrame bytes were copied; no frame
        // is longer than that, so a complete one always lies whole in frame_.
        const ft12::Frame frame = ft12::Scan(frame_, count, addressLength_);
        if (frame.IsRefused()) {
            Refuse(frame);
            // Only the first byte goes, because the supposed start character may have been data
            // and a real frame may begin right behind it.
            port.DropRx(1);
            continue;
        }
        // An Incomplete frame does not end the resynchronisation, as its sum has not been checked
        // yet.
        if (frame.IsFrame()) resynchronising_ = false;
        return frame;
    }
}

// Runs before the byte is dropped, so frame_ and the ring still begin with the refused frame.
void CFt12LinkLayer::Refuse(const ft12::Frame& frame) {
    const bool variable = frame_[0] == ft12::kVariableStart;
    const char* kind = variable ? " RecvVarLenFrame." : " RecvFixLenFrame.";
    // Shows at most 8 bytes of a variable frame, or the 5 or 6 of a fixed one, and never more than
    // have arrived.
    const uint32_t shown = std::min<uint32_t>(Port().GetRxCount(), variable ? 8 : ft12::FixedLength(addressLength_));
    if (resynchronising_) {
        LOG4CXX_DEBUG(GetLogger(), logPrefix_ << kind << " Bytes skipped while resynchronising: " << Hex(frame_, shown));
        return;
    }
    resynchronising_ = true;
    ++refusedFrames_;
    MetricsRegistry::Increment(kRefusedCounter);
    const char* reason = frame.status == ft12::Status::BadChecksum ? " CRC error!"
                         : frame.status == ft12::Status::BadEnd    ? " Invalid message end symbol!"
                                                                   : " Invalid length!";
    LOG4CXX_ERROR(GetLogger(), logPrefix_ << kind << reason << " Frame refused (its " << ft12::RefusalText(frame.status)
                                          << "): " << Hex(frame_, shown) << (shown < Port().GetRxCount() ? " ..." : ""));
}

// Leaves the resynchronising flag alone: the frame was well formed, so each such refusal counts.
void CFt12LinkLayer::CountAddressRefusal() {
    ++refusedFrames_;
    MetricsRegistry::Increment(kRefusedCounter);
}

// Must be called before the next NextFrame, which may overwrite frame_. The caller provides room
// for asduLength bytes, at most ft12::MaxAsdu.
void CFt12LinkLayer::CopyAsdu(const ft12::Frame& frame, uint8_t* out) const {
    if (frame.asduLength != 0) std::copy_n(frame_ + frame.asduOffset, frame.asduLength, out);
}

bool CFt12LinkLayer::Transmit(const uint8_t* bytes, uint32_t length) {
    if (Port().AppendTx(bytes, length)) return true;
    LOG4CXX_ERROR(GetLogger(), logPrefix_ << " Transmit buffer full: a frame of " << length << " bytes is not sent");
    return false;
}

uint32_t CFt12LinkLayer::TransmitFixed(uint8_t control) {
    // The longest fixed frame, with two address octets, takes 6 bytes.
    uint8_t frame[8];
    const uint32_t length = ft12::BuildFixed(frame, control, linkAddress_, addressLength_);
    return Transmit(frame, length) ? length : 0;
}

// The first call sets the deadline and later calls only compare with it. With a t1 of 500 ms the
// answer turns true half a second after the first question. There is one deadline per link, and it
// is not restarted here.
bool CFt12LinkLayer::PortOpenTimeOver(CPortBuffer& port) {
    const boost::posix_time::ptime now = protocol::UtcNow();
    if (portOpenDeadline_.is_not_a_date_time()) {
        portOpenDeadline_ = now + boost::posix_time::milliseconds(port.GetT1Ms());
        RequestWakeUp(portOpenDeadline_);
    }
    return now >= portOpenDeadline_;
}

void CFt12LinkLayer::RequestWakeUp(const boost::posix_time::ptime& at) {
    // Without a system interface the request is dropped, and the link depends on being run for
    // other reasons.
    if (Gateway::LinkLayerToSystemInterface* system = GetSystemInterface()) system->SetRequestedDelay(at);
}

void CFt12LinkLayer::LogToPcap(const uint8_t* bytes, uint32_t length) {
    if (Gateway::LinkLayerToSystemInterface* system = GetSystemInterface()) system->LogToPcap(bytes, length);
}

bool CFt12LinkLayer::BoolSetting(const char* key) { return Setting<bool>(key); }

uint32_t CFt12LinkLayer::UIntSetting(const char* key) { return Setting<uint32_t>(key); }
