#include "iec60870/Iec103SrvDataLayer.h"

#include <algorithm>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "database/Bitmask.h"
#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "protocol/CProtocol.h"

namespace iec60870 {

namespace bpt = boost::posix_time;
using Gateway::Value::Bitmask;

namespace {

constexpr const char* kDataPrefix = "[IEC60870 103 Data] class ";

}  // namespace

CIec103SrvDataLayer::CIec103SrvDataLayer(const SStackParams& params, const SLayerParts& parts)
    : CIec103DataLayer(params, parts) {
    SendProtocolInitialized();
}

bool CIec103SrvDataLayer::IsDataImpl(uint32_t dataClass) {
    if (dataClass == 2) return false;
    if (dataClass != 1) {
        LOG4CXX_ERROR(GetLogger(), "Unsupported class: " << dataClass);
        return false;
    }
    // An answer waiting to go is class 1 data too.
    return !answers_.empty() || !m_sndData.IsEmpty() || GetProtocol()->HasUnacknowledgedDigitalInputEvent();
}

void CIec103SrvDataLayer::RequestDataImpl(uint32_t dataClass) {
    if (!IsData(dataClass)) {
        LOG4CXX_TRACE(GetLogger(), kDataPrefix << dataClass << " data available: no");
        throw std::runtime_error("No data");
    }
    LOG4CXX_TRACE(GetLogger(), kDataPrefix << dataClass << " data available: yes");
    if (m_sndData.IsEmpty() && dataClass == 1) m_class1Requested = true;
}

// ---------------------------------------------------------------------------------------------
// Sending

void CIec103SrvDataLayer::general_procSendData() {
    if (!m_sndData.IsEmpty() || GetProtocol()->IsResetCommunicationRequested()) return;
    if (!answers_.empty()) {
        m_sndData = answers_.front();
        answers_.pop_front();
        return;
    }
    if (m_class1Requested) SendEvents();
}

void CIec103SrvDataLayer::SendEvents() {
    CProtocol* protocol = GetProtocol();
    // A time-tagged message carries one object: the next event that is sent, alone.
    while (m_sndData.IsEmpty() && protocol->HasUnacknowledgedDigitalInputEvent()) {
        const auto event = protocol->GetDigitalInputEvent();
        Gateway::Database::DigitalInputObject* object = protocol->FindDigitalInputWithEvent();
        uint32_t address = 0;
        if (!Iec103ObjectAddress(*object, address)) {
            LOG4CXX_WARN(GetLogger(), "Event of " << object->GetId() << " not sent: the object has no address");
            protocol->AcknowledgeEvent(event);
            continue;
        }
        // A message carries a state and no quality: a state that is not valid (a start
        // placeholder, or a result made of them) would reach the control system as a state the
        // field never had, and after the current state an interrogation gave. It is left out, as
        // in the interrogation's answer; the valid state comes as an event of its own.
        if (event->GetBits().Test(Bitmask::Invalid)) {
            LOG4CXX_DEBUG(GetLogger(), "Event of " << object->GetId() << " not sent: its state is not valid");
            protocol->AcknowledgeEvent(event);
            continue;
        }
        const uint8_t cot =
            event->GetBits().Test(Bitmask::GI) ? C103Data::COT_GENERAL_INTERROGATION : C103Data::COT_SPONTANEOUS;
        const bpt::ptime utc = event->HasTime() ? event->GetTime() : bpt::microsec_clock::universal_time();
        const STimeFields t = SplitLocalTime(utc, protocol->GetTimezone());
        object->Log("event", event.get(), "sent");
        m_sndData.SetHeader(C103Data::TIME_TAGGED_MESSAGE, false, cot, static_cast<uint32_t>(GetAsduAddress()),
                            m_asduAddressLength);
        m_sndData.AddObject(address, event->GetUnsigned(), t.year, t.month, t.day, t.hour, t.minute, t.second,
                            t.millisecond);
        protocol->AcknowledgeEvent(event);
    }
}

void CIec103SrvDataLayer::Answer(uint8_t type, uint8_t cot, uint32_t address, uint32_t value, const STimeFields& t,
                                 uint8_t sin) {
    C103Data answer;
    answer.SetHeader(type, false, cot, static_cast<uint32_t>(GetAsduAddress()), m_asduAddressLength);
    answer.AddObject(address, value, t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    answer.SetLastSin(sin);
    answers_.push_back(answer);
}

// ---------------------------------------------------------------------------------------------
// Received ASDUs

int32_t CIec103SrvDataLayer::general_procReceivedData() {
    if (!IsReceivedForUs()) return 0;
    switch (m_rcvData.GetTypeId()) {
        case C103Data::GENERAL_INTERROGATION:
            LOG4CXX_INFO(GetLogger(), "Recv GI");
            procData_interrogationCommand();
            return 1;
        case C103Data::GENERAL_COMMAND:
            LOG4CXX_DEBUG(GetLogger(), "Recv DO");
            procData_generalCommand();
            return 1;
        case C103Data::TIME_SYNCHRONISATION:
            LOG4CXX_DEBUG(GetLogger(), "Recv TS");
            procData_timeSyncronisation();
            return 1;
        default:
            LOG4CXX_WARN(GetLogger(), "unsupported message type: " << static_cast<int>(m_rcvData.GetTypeId()));
            return 0;
    }
}

void CIec103SrvDataLayer::procData_interrogationCommand() {
    if (m_rcvData.GetCot() != C103Data::COT_GENERAL_INTERROGATION) return;
    // The scan number of the interrogation comes back in every message of its answer and in its
    // end: a control system that interrogates again tells the answers of each apart.
    const auto scan = static_cast<uint8_t>(m_rcvData.GetObjectValue(0));
    LOG4CXX_DEBUG(GetLogger(), "GI, scan number " << static_cast<int>(scan));
    // The state of every digital input known now, then the end: a control system that
    // interrogates learns what it has not been told (a state known before it connected, or
    // before the gateway was initialised). A state not known yet is left out: it is no value
    // of the field (it comes as an event once it is known). Each state is a message of its own.
    // An answer of an earlier interrogation still waiting is superseded by this one's.
    answers_.erase(std::remove_if(answers_.begin(), answers_.end(),
                                  [](const C103Data& waiting) {
                                      return waiting.GetCot() == C103Data::COT_GENERAL_INTERROGATION ||
                                             waiting.GetCot() == C103Data::COT_END_OF_GENERAL_INTERROGATION;
                                  }),
                   answers_.end());
    CProtocol* protocol = GetProtocol();
    const auto* access = protocol->GetProtocolAccess();
    std::size_t sent = 0;
    if (access != nullptr) {
        for (auto* object : access->GetDigitalInputs()) {
            uint32_t address = 0;
            if (!Iec103ObjectAddress(*object, address)) continue;
            boost::shared_ptr<Gateway::Value::EventInterface> current;
            try {
                current = object->GetValue();
            } catch (const std::exception&) {
                current.reset();
            }
            if (!current || current->GetBits().Test(Bitmask::Invalid)) continue;
            const uint32_t dpi = current->GetUnsigned() & 3u;
            if (dpi != 1 && dpi != 2) continue;
            const bpt::ptime utc = current->HasTime() ? current->GetTime() : bpt::microsec_clock::universal_time();
            Answer(C103Data::TIME_TAGGED_MESSAGE, C103Data::COT_GENERAL_INTERROGATION, address, dpi,
                   SplitLocalTime(utc, protocol->GetTimezone()), scan);
            ++sent;
        }
    }
    LOG4CXX_DEBUG(GetLogger(), "GI answered with " << sent << " states");
    Answer(C103Data::END_OF_GENERAL_INTERROGATION, C103Data::COT_END_OF_GENERAL_INTERROGATION,
           C103Data::kGlobalAddress, scan, STimeFields{});
}

void CIec103SrvDataLayer::procData_timeSyncronisation() {
    StoreReceivedTimeSync();
    // The confirmation repeats the synchronisation as it came: its address and its time tag
    // octet for octet (the day of week and the summer time bit with it).
    Answer(C103Data::TIME_SYNCHRONISATION, C103Data::COT_TIME_SYNCHRONISATION, m_rcvData.GetObjectAddress(0), 0,
           m_lastTimeSync);
    answers_.back().CopyLastTimeTag(m_rcvData, 0);
}

void CIec103SrvDataLayer::procData_generalCommand() {
    const uint32_t address = m_rcvData.GetObjectAddress(0) & 0xFFFF;
    const uint32_t element = m_rcvData.GetObjectValue(0);
    const auto dco = static_cast<uint8_t>(element & 3);
    const auto rii = static_cast<uint8_t>(element >> 8);
    Gateway::Database::DigitalOutputObject* target = nullptr;
    if (const auto* access = GetProtocol()->GetProtocolAccess()) {
        for (auto* candidate : access->GetDigitalOutputs()) {
            uint32_t candidateAddress = 0;
            if (Iec103ObjectAddress(*candidate, candidateAddress) && candidateAddress == address) {
                target = candidate;
                break;
            }
        }
    }
    const bpt::ptime now = bpt::microsec_clock::universal_time();
    uint8_t cot = C103Data::COT_COMMAND_POSITIVE;
    if (target != nullptr && target->GetExecMode() == "Select") {
        // A general command has no select: an output that operates only after its own select
        // is never operated by one.
        LOG4CXX_WARN(GetLogger(), "General command for FUN " << (address & 0xFF) << " INF " << (address >> 8)
                                                             << " from the control system refused: output "
                                                             << target->GetComment()
                                                             << " operates only after a select");
        cot = C103Data::COT_COMMAND_NEGATIVE;
    } else if (target != nullptr) {
        target->Control(static_cast<uint32_t>(dco), static_cast<uint32_t>(Bitmask::Activation), now, "control",
                        "received");
    } else {
        LOG4CXX_WARN(GetLogger(), "General command for FUN " << (address & 0xFF) << " INF " << (address >> 8)
                                                             << ": no digital output has the address");
        cot = C103Data::COT_COMMAND_NEGATIVE;
    }
    Answer(C103Data::TIME_TAGGED_MESSAGE, cot, address, dco, SplitLocalTime(now, GetProtocol()->GetTimezone()), rii);
}

}  // namespace iec60870
