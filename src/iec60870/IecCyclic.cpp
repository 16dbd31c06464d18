// Cyclic transmission of the 104 station's analog inputs: one input's present value per ASDU with
// cause 1 and a time tag, paced by the setup ("CyclicAi" OnePerSec or AllPerSec, or unpaced).
#include <boost/date_time/posix_time/posix_time.hpp>

#include "database/DbObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "database/EventInterface.h"

namespace iec60870 {

void CIecStationLayer::ReadCyclicSetup() {
    if (role_.role != EIecRole::Iec104Controlled) return;
    cyclicTimer_.Start(boost::posix_time::milliseconds(1000));
    if (GetProtocol()->GetComment().find("cyclic-enable") != std::string::npos) {
        cyclicEnabled_ = true;
        cyclicMode_ = ECyclicMode::OnePerSec;
    }
    const XmlConfig::XMLNodeExt& node = GetProtocol()->GetProtocolXmlNode();
    const XmlConfig::XMLNodeExt cyclic = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("CyclicAi");
    if (cyclic.isEmpty()) return;
    cyclicEnabled_ = true;
    const std::string mode = cyclic.GetText();
    if (mode == "OnePerSec") cyclicMode_ = ECyclicMode::OnePerSec;
    if (mode == "AllPerSec") cyclicMode_ = ECyclicMode::AllPerSec;
}

uint8_t CyclicTypeId(const std::string& subType) {
    if (subType == "Normalized") return C101Data::M_ME_TD_1;
    if (subType == "Scaled") return C101Data::M_ME_TE_1;
    if (subType == "Float") return C101Data::M_ME_TF_1;
    if (subType == "Bitstring32") return C101Data::M_BO_TB_1;
    return 0;
}

void CIecStationLayer::CyclicStep() {
    // A cyclic value carries the time it is sent at: it is made only in a cycle in which the link
    // sends it, never held while no control centre takes data.
    CIecLinkLayer* link = GetLinkLayer();
    if (!sndData.IsEmpty() || !link->SendsOfferedDataNow() || !cyclicTimer_.IsExpired() || HasLinkTarget()) return;
    auto* access = GetProtocol()->GetProtocolAccess();
    if (access == nullptr) return;
    const auto& inputs = access->GetAnalogInputs();
    if (inputs.empty()) return;
    if (cyclicNewRound_) {
        cyclicNewRound_ = false;
        cyclicPosition_ = inputs.size();
    }
    if (cyclicMode_ == ECyclicMode::OnePerSec ||
        (cyclicMode_ == ECyclicMode::AllPerSec && cyclicPosition_ >= inputs.size())) {
        cyclicTimer_.Restart();
    }
    if (cyclicPosition_ >= inputs.size()) cyclicPosition_ = 0;
    const Gateway::Database::DbObject* object = inputs[cyclicPosition_++];
    const uint8_t type = CyclicTypeId(object->GetFormat());
    const int32_t index = GetSlaveObjects()->AnalogInputs().searchObjectById(object->GetIndex());
    // The object's present value and quality, loaded at once.
    boost::shared_ptr<Gateway::Value::EventInterface> value;
    try {
        value = object->GetValue();
    } catch (const std::exception&) {
        value.reset();  // an input without a value holder has nothing to send
    }
    if (type == 0 || index < 0 || !value) return;
    const Gateway::Value::Bitmask& bits = value->GetBits();
    coreToProt::SEventAnalogInput record;
    record.index = object->GetIndex();
    record.value = static_cast<float>(value->GetDouble());
    record.norm = bits.Test(Gateway::Value::Bitmask::Normalized);
    record.ov = bits.Test(Gateway::Value::Bitmask::Overflow);
    record.nt = bits.Test(Gateway::Value::Bitmask::NotTopical);
    record.iv = bits.Test(Gateway::Value::Bitmask::Invalid);
    const SElement element = AnalogElement(type, record);
    STimeFields tag = SplitLocalTime(protocol::UtcNow(), GetProtocol()->GetTimezone());
    tag.invalid = false;
    const uint32_t address = GetSlaveObjects()->AnalogInputs().getObjectAddress(static_cast<uint32_t>(index));
    LOG4CXX_TRACE(GetLogger(), "Send cyclic for address " << address << " value: " << record.value);
    sndData.SetHeader(type, false, header_.originator, 1, header_.asduAddress, header_.asduAddressLength,
                      header_.objectAddressLength, 0);
    sndData.AddObject(address, element.value, element.quality, tag.year, tag.month, tag.day, tag.hour, tag.minute,
                      tag.second, tag.millisecond, false, tag.summerTime);
}

}  // namespace iec60870
