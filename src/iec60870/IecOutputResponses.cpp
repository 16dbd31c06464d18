// The answers of the stations to the commands and set-points of the control centre, built when
// the core reports what the output's device did.
#include <cstring>

#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"

namespace iec60870 {

namespace {

// The cause of transmission of a command or set-point answer of a response code.
uint8_t AnswerCause(int32_t response) {
    switch (response) {
        case CDatabaseEngine::SelectOk:
        case CDatabaseEngine::ExecOk: return 7;
        case CDatabaseEngine::ExecDoneOk: return 10;
        case CDatabaseEngine::ExecDoneNack:
        case CDatabaseEngine::Undefined: return 74;
        default: return 71;
    }
}

uint32_t FloatBits(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace

uint8_t CIecStationLayer::SetPointTypeId(const std::string& valueType, const std::string& timeMode) const {
    const bool timed = role_.role == EIecRole::Iec104Controlled && timeMode == "yes";
    if (valueType == "Normalized") return timed ? C101Data::C_SE_TA_1 : C101Data::C_SE_NA_1;
    if (valueType == "Scaled") return timed ? C101Data::C_SE_TB_1 : C101Data::C_SE_NB_1;
    if (valueType == "Float") return timed ? C101Data::C_SE_TC_1 : C101Data::C_SE_NC_1;
    if (valueType == "Bitstring32" && timed) return C101Data::C_BO_TA_1;
    return 0;
}

bool CIecStationLayer::sendData_analogOutputResponse() {
    CProtocol* protocol = GetProtocol();
    CProtocol::SAnalogOutputResponse response;
    const int32_t id = protocol->GetAnalogOutputResponse(response);
    if (id < 0) return false;
    if (GetOptions().srvDropActTermResp && response.response == CDatabaseEngine::ExecDoneOk) {
        LOG4CXX_TRACE(GetLogger(), "srvDropActTermResp: drop AO ActTerm id=" << id);
        // The set-point has ended: no termination is awaited for it.
        const int32_t dropped = GetSlaveObjects()->AnalogOutputs().searchObjectById(static_cast<uint32_t>(id));
        const auto setPoint = centreSetPoints_.find(static_cast<uint32_t>(dropped));
        if (dropped >= 0 && setPoint != centreSetPoints_.end()) setPoint->second.terminated = true;
        return true;
    }
    const auto& table = GetSlaveObjects()->AnalogOutputs();
    const int32_t index = table.searchObjectById(static_cast<uint32_t>(id));
    const Gateway::Database::DbObject* object = nullptr;
    if (auto* access = protocol->GetProtocolAccess()) {
        for (const auto* ao : access->GetAnalogOutputs()) {
            if (ao->GetIndex() == static_cast<uint32_t>(id)) object = ao;
        }
    }
    if (index < 0 || object == nullptr) {
        LOG4CXX_WARN(GetLogger(), "AO response for id " << id << " without a served set-point object: dropped");
        return true;
    }
    const bool select = response.response == CDatabaseEngine::SelectOk ||
                        response.response == CDatabaseEngine::SelectNack;
    const bool finished = response.response == CDatabaseEngine::ExecDoneOk ||
                          response.response == CDatabaseEngine::ExecDoneNack;
    // A select the output refused leaves nothing selected: an execute after it is refused.
    if (response.response == CDatabaseEngine::SelectNack) SlaveSetPointStates().Deselect(static_cast<uint32_t>(index));
    const ECentreAnswer answer = MirrorCentreCommand(centreSetPoints_, static_cast<uint32_t>(index), select,
                                                     finished || response.response == CDatabaseEngine::Undefined);
    if (answer == ECentreAnswer::Drop) {
        LOG4CXX_DEBUG(GetLogger(), "AO response id=" << id << " code " << response.response
                                                     << " answers no set-point of the control centre: dropped");
        return true;
    }
    // A set-point the core reports only once finished is confirmed before its termination.
    const bool confirmFirst = answer == ECentreAnswer::ConfirmAndTerminate && finished;
    uint8_t cot = AnswerCause(response.response);
    if (confirmFirst && response.response == CDatabaseEngine::ExecDoneNack) cot = 71;
    // A set-point done at once: the answer built goes out as its confirmation, a copy of it as its
    // termination after it.
    const auto queueTermination = [&] {
        if (!confirmFirst || response.response != CDatabaseEngine::ExecDoneOk) return;
        C101Data termination = sndData;
        termination.GetBuffer()[2] = 10;
        sndData.GetBuffer()[2] = 7;
        mResponseQueue.push_back(termination);
    };
    // The answer to a set-point of the centre carries the set-point's object as the centre sent it.
    const auto sent = centreSetPoints_.find(static_cast<uint32_t>(index));
    if (sent != centreSetPoints_.end() && sent->second.select == select && MirrorCommand(sent->second, cot)) {
        queueTermination();
        return true;
    }
    const auto* output = dynamic_cast<const Gateway::Database::OutputObjectBase*>(object);
    const std::string valueType = output ? output->GetAsduType() : std::string();
    const std::string timeMode = output ? output->GetTimeMode() : std::string("no");
    uint8_t type = SetPointTypeId(valueType, timeMode);
    uint32_t value = 0;
    const bool raw = role_.role == EIecRole::Iec104Controlled && GetOptions().srvAoRawOrigValue;
    uint32_t stored = 0;
    if (raw) SlaveSetPointStates().GetRawValue(static_cast<uint32_t>(index), stored);
    bool overflow = false;
    switch (type) {
        case C101Data::C_SE_NA_1:
        case C101Data::C_SE_TA_1:
            value = raw ? stored & 0xFFFF : static_cast<uint16_t>(NormalisedValue(response.value, true, overflow));
            break;
        case C101Data::C_SE_NB_1:
        case C101Data::C_SE_TB_1:
            value = raw ? stored & 0xFFFF : static_cast<uint16_t>(NormalisedValue(response.value, false, overflow));
            break;
        case C101Data::C_SE_NC_1:
        case C101Data::C_SE_TC_1:
        case C101Data::C_BO_TA_1: value = raw ? stored : FloatBits(response.value); break;
        default:
            // A set-point object of no set-point type still gets its answer, as a normalised one.
            LOG4CXX_WARN(GetLogger(), "AO response for id " << id << ": value type \"" << valueType << "\", time \""
                                                            << timeMode << "\" has no set-point type; sent as type 48");
            type = C101Data::C_SE_NA_1;
            value = raw ? stored & 0xFFFF : 0;
            break;
    }
    if (overflow) {
        LOG4CXX_WARN(GetLogger(), "AO response for id " << id << ": value " << response.value
                                                        << " beyond the type's range, sent clamped");
    }
    sndData.SetHeader(type, false, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                      header_.objectAddressLength, 0);
    STimeFields tag;
    if (type >= C101Data::C_SE_TA_1) {
        if (SlaveSetPointStates().getTimeTagInfo(static_cast<uint32_t>(index), tag)) tag.invalid = false;
    }
    sndData.AddObject(table.getObjectAddress(static_cast<uint32_t>(index)), value, select ? 0x80 : 0, tag.year,
                      tag.month, tag.day, tag.hour, tag.minute, tag.second, tag.millisecond, tag.invalid,
                      tag.summerTime);
    queueTermination();
    return true;
}

}  // namespace iec60870
