// Relaying between linked stations: an ASDU received for a linked station goes into that
// station's relay queue (short time tags made long, split where the objects no longer fit, at
// most 100 ASDUs a queue), and each station sends what waits in its queues (per common address
// with the address the ASDU carries, the partner link's default queue with its own address).
// Also the redirection request (private type 128), which chooses where the I/O-board payloads
// of the peer go.
#include <string>
#include <vector>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/IecStationLayer.h"
#include "runtime/RepeatedLog.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "runtime/Metrics.h"

namespace iec60870 {

namespace {

constexpr std::size_t kRelayQueueLimit = 100;

// The type with a seven-octet time tag of a type with a three-octet one.
uint8_t LongTimeTagType(uint8_t type) {
    switch (type) {
        case C101Data::M_SP_TA_1: return C101Data::M_SP_TB_1;
        case C101Data::M_DP_TA_1: return C101Data::M_DP_TB_1;
        case C101Data::M_ST_TA_1: return C101Data::M_ST_TB_1;
        case C101Data::M_ME_TA_1: return C101Data::M_ME_TD_1;
        case C101Data::M_ME_TB_1: return C101Data::M_ME_TE_1;
        case C101Data::M_ME_TC_1: return C101Data::M_ME_TF_1;
        case C101Data::M_IT_TA_1: return C101Data::M_IT_TB_1;
        default: return type;
    }
}

// Object i of the ASDU with its time tag and SU.
struct SObject {
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t quality = 0;
    STimeFields tag;
};

SObject ReadObject(const C101Data& asdu, uint32_t i) {
    SObject o;
    o.address = asdu.GetObjectAddress(i);
    o.value = asdu.GetObjectValue(i);
    o.quality = asdu.GetObjectQuality(i);
    asdu.GetObjectTimeTag(i, o.tag.year, o.tag.month, o.tag.day, o.tag.hour, o.tag.minute, o.tag.second,
                          o.tag.millisecond, o.tag.invalid);
    o.tag.summerTime = asdu.GetObjectSummerTime(i) == 1;
    return o;
}

bool AddTo(C101Data& asdu, const SObject& o) {
    const STimeFields& t = o.tag;
    return asdu.AddObject(o.address, o.value, o.quality, t.year, t.month, t.day, t.hour, t.minute, t.second,
                          t.millisecond, t.invalid, t.summerTime);
}

}  // namespace

void CIecStationLayer::RelayReceived(CIecDataLayer* target, uint32_t asduAddress) {
    if (role_.role == EIecRole::Ub101Controlling && !IsIoBoardStartupDelayOver()) {
        LOG4CXX_TRACE(GetLogger(), "Clear receive buffer. Reason: IO Board initial 10 sec delay timer not ready");
        return;
    }
    if (target == nullptr) return;
    try {
        const uint8_t raw = rcvData.GetRawTypeId();
        if (rcvData.GetTypeId() == C101Data::TYPE_UNKNOWN) {
            LOG4CXX_WARN(GetLogger(), "Unsupported message type: " << int(raw));
            return;
        }
        // The end of an interrogation the partner's peer asked for: the partner ends it itself.
        if (IsControlling() && raw == C101Data::C_IC_NA_1 && rcvData.GetCot() == 10 && IsSetupMaster()) {
            CIecDataLayer* owner = PartnerLayer();
            if (owner == nullptr) owner = target;
            owner->QueueInterrogation(static_cast<uint8_t>(rcvData.GetObjectValue(0)), 0, INTERROGATION_SENDING_DATA);
            return;
        }
        std::vector<std::unique_ptr<C101Data>> relayed;
        if (rcvData.HasShortTimeTag()) {
            relayed = WithLongTimeTags();
        } else {
            relayed.push_back(rcvData.Clone());
        }
        std::lock_guard<std::recursive_mutex> lock(target->GetDataQueueMutex());
        CIecDataLayer::DataQueue& queue = target->GetDataQueue(asduAddress);
        for (auto& asdu : relayed) {
            LOG4CXX_DEBUG(GetLogger(), "Convert data to: " << int(asdu->GetRawTypeId()) << " len: " << asdu->GetLength()
                                                           << " queue length: " << queue.size());
            queue.push_back(std::move(asdu));
        }
        std::size_t dropped = 0;
        while (queue.size() > kRelayQueueLimit) {
            queue.pop_front();
            ++dropped;
            LUMOX_COUNT("iec_relay_asdus_dropped_total");
        }
        if (dropped > 0) {
            LOG4CXX_WARN(GetLogger(), "Relay queue of ASDU address " << asduAddress << " full: " << dropped
                                                                     << " oldest ASDU(s) dropped");
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Relay of the received ASDU: " << e.what());
    }
}

std::vector<std::unique_ptr<C101Data>> CIecStationLayer::WithLongTimeTags() {
    const uint8_t raw = rcvData.GetRawTypeId();
    const uint8_t type = LongTimeTagType(raw);
    LOG4CXX_DEBUG(GetLogger(), "Convert message type: " << int(raw) << " >> " << int(type));
    const boost::local_time::time_zone_ptr& zone = GetProtocol()->GetTimezone();
    std::vector<std::unique_ptr<C101Data>> relayed;
    auto start = [&]() {
        relayed.push_back(std::make_unique<C101Data>());
        relayed.back()->SetHeader(type, rcvData.IsSequence(), header_.originator, rcvData.GetBuffer()[2],
                                  header_.asduAddress, header_.asduAddressLength, header_.objectAddressLength, 0);
    };
    start();
    // The hour and date of the short tags from the last clock synchronisation or the clock, and
    // summer time as the zone has it then: the same for every object of the ASDU.
    STimeFields reference;
    CompleteTimeFields(reference, rcvDateTime, zone);
    bool summerTime = false;
    boost::posix_time::ptime utc;
    std::string error;
    if (zone && LocalFieldsToUtc(reference, zone, utc, error)) summerTime = SplitLocalTime(utc, zone).summerTime;
    for (uint32_t i = 0; i < rcvData.GetObjectCount(); ++i) {
        SObject o = ReadObject(rcvData, i);
        o.tag.year = reference.year;
        o.tag.month = reference.month;
        o.tag.day = reference.day;
        o.tag.hour = reference.hour;
        o.tag.summerTime = summerTime;
        if (!relayed.back()->HasRoomForObject() || !AddTo(*relayed.back(), o)) {
            start();
            AddTo(*relayed.back(), o);
        }
    }
    return relayed;
}

bool CIecStationLayer::LinkTranslate(DataQueue& queue, uint32_t dataClass) {
    return RelayFront(queue, dataClass, false);
}

bool CIecStationLayer::RelayFront(DataQueue& queue, uint32_t dataClass, bool ownAddress) {
    if (queue.empty()) return false;
    C101Data& head = *queue.front();
    if (dataClass > 2 || (dataClass == 1 && !head.IsClass1Data()) || (dataClass == 2 && head.IsClass1Data())) {
        return false;
    }
    if (ownAddress) {
        LOG4CXX_DEBUG(GetLogger(), "Convert data from: " << int(head.GetRawTypeId()));
    } else {
        LOG4CXX_TRACE(GetLogger(), "Convert data from type " << int(head.GetRawTypeId())
                                                             << " on ASDU: " << head.GetAsduAddress());
    }
    // The cause octet as received: a negative or test answer stays one.
    const uint8_t cause = head.GetLength() >= 3 ? head.GetBuffer()[2] : 0;
    sndData.SetHeader(head.GetRawTypeId(), head.IsSequence(), header_.originator, cause,
                      ownAddress ? header_.asduAddress : head.GetAsduAddress(), header_.asduAddressLength,
                      header_.objectAddressLength, 0);
    const uint32_t count = head.GetObjectCount();
    uint32_t next = head.GetRetranslateIndex();
    const uint32_t first = next;
    while (next < count && sndData.HasRoomForObject() && AddTo(sndData, ReadObject(head, next))) ++next;
    if (next < count && next == first) {
        // Not one object fits the link's ASDU: it can never leave.
        LOG4CXX_WARN(GetLogger(), "Relayed ASDU of type " << int(head.GetRawTypeId()) << " dropped: object " << next
                                                          << " does not fit an ASDU of this link");
        sndData.Clear();
        queue.pop_front();
        return false;
    }
    if (next < count) {
        head.SetRetranslateIndex(next);
    } else {
        queue.pop_front();
    }
    return true;
}

bool CIecStationLayer::LinkTranslateAll(uint32_t dataClass) {
    std::lock_guard<std::recursive_mutex> lock(GetDataQueueMutex());
    std::map<uint32_t, DataQueue>& queues = DataQueues();
    if (queues.empty()) return false;
    // Round the addresses from the one after the address served last, so that a busy station
    // does not starve those above it.
    auto start = relayCursorValid_ ? queues.upper_bound(relayCursor_) : queues.begin();
    for (std::size_t n = 0; n < queues.size(); ++n, ++start) {
        if (start == queues.end()) start = queues.begin();
        if (LinkTranslate(start->second, dataClass)) {
            relayCursor_ = start->first;
            relayCursorValid_ = true;
            return true;
        }
    }
    return false;
}

bool CIecStationLayer::IsPartnerRelayPending() {
    if (!HasLinkTarget()) return false;
    std::lock_guard<std::recursive_mutex> lock(GetDataQueueMutex());
    return !GetDataQueue(0).empty();
}

bool CIecStationLayer::SendPartnerRelay() {
    if (!HasLinkTarget()) return false;
    std::lock_guard<std::recursive_mutex> lock(GetDataQueueMutex());
    DataQueue& queue = GetDataQueue(0);
    if (queue.empty()) return false;
    RelayFront(queue, 0, true);
    return true;
}

void CIecStationLayer::RedirectData(uint32_t device) {
    CProtocol& protocol = *GetProtocol();
    GatewayIface* gateway = protocol.GetGateway();
    try {
        if (gateway == nullptr) throw std::runtime_error("no gateway");
        void* target = gateway;
        if (device != 0) {
            CProtocol* master = gateway->GetConnectedMasterProtocol(device);
            if (master == nullptr) throw std::runtime_error("device doesn't exist");
            // Only an I/O board's protocol or this station's own partner take the peer's payloads.
            if (!IsPayloadTarget(master)) {
                throw std::runtime_error("it serves no I/O board and is not the partner of this protocol");
            }
            target = master;
        }
        TranslationTarget(target);
        redirectTarget = device;
        LOG4CXX_INFO(GetLogger(), "Redirect data to " << device);
    } catch (const std::exception& e) {
        // The control centre asked for a device this unit cannot redirect to: its mistake.
        refusals_->Log(GetLogger(), log4cxx::Level::getWarn(),
                       "Redirection request for device " + std::to_string(device) + " from the " + PeerText() +
                           " refused (answered 0): " + e.what());
        redirectTarget = 0;
    }
    redirectRequested = true;
}

bool CIecStationLayer::IsPayloadTarget(CProtocol* target) {
    if (target == nullptr) return false;
    CIecDataLayer* layer = IecDataLayerOf(target);
    if (layer == nullptr || !layer->TakesRetranslation()) return false;
    if (layer->ServesIoBoard()) return true;
    CIecLinkLayer* partner = GetLinkLayer()->GetLinkTarget();
    return partner != nullptr && partner == layer->GetLinkLayer();
}

}  // namespace iec60870
