// ASDUs received by an IEC 60870-5-103 station, as its link hands them to the data layer: the
// controlling station (polling a protection device) when the first byte's lowest bit is set,
// else the gateway as a 103 device. The rest is a run of ASDUs, each preceded by its length
// octet; each is taken as the layer's cycle takes a received ASDU (into its receive buffer,
// read with the common address length, dispatched), then the layer's send steps run and the
// records for the core are taken off. Each station (the objects of a relay: two double inputs,
// a measurand, a counter, a command output and two P139 outputs) is built once per process.
#include "IecStationSupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec60870/C103Data.h"
#include "iec60870/CIecStack.h"
#include "iec60870/Iec103CliDataLayer.h"
#include "iec60870/Iec103SrvDataLayer.h"
#include "iec60870/StackCreator.h"
#include "port/PortSetup.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ChannelDoubles.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"

namespace {

// A serial line of 9600 baud, 8E1: the clock synchronisation's line time is computed from it.
class SerialPort : public lumox::test::TestPort {
public:
    SerialPort() : TestPort("ttyS1") {
        setup_.SetBaudrate(9600);
        setup_.SetDataBits(8);
        setup_.SetParity(Gateway::Port::SerialPortSetup::ParityEven);
        setup_.SetStopBits(1);
    }
    Gateway::Port::PortSetup* GetSetup() override { return &setup_; }
    const Gateway::Port::PortSetup* GetSetup() const override { return &setup_; }

private:
    libcpp::Configuration::SerialPortConfTemplate setup_;
};

std::string DeviceXml(bool master, const std::string& p) {
    const auto object = [&p](const char* id, const char* type, const char* fn, const char* inf, const char* subType) {
        return "<Object id=\"" + p + id + "\" type=\"" + type + "\"><Address fnCode=\"" + fn + "\" infoNr=\"" + inf +
               "\"/>" + subType + "<Filter class=\"Sink\"/><Buffer id=\"" + p + id + "_buf\"/></Object>";
    };
    return std::string("<Device><Protocol comment=\"relay\"><Type isMaster=\"") + (master ? "1" : "0") +
           "\">IEC103</Type></Protocol><Objects>" + object("DI_trip", "DI", "128", "16", "<SubType>Double</SubType>") +
           object("DI_alarm", "DI", "128", "17", "<SubType>Double</SubType>") + object("AI_current", "AI", "128", "148", "") +
           object("CN_trips", "CN", "128", "32", "") + object("DO_breaker", "DO", "128", "20", "<SubType>Double</SubType>") +
           object("DO_reset", "DO_P139", "160", "19", "<SubType pulse=\"Persistent output\">Single</SubType>") +
           object("DO_switch", "DO_P139", "160", "21", "<SubType pulse=\"Inherited\">Double</SubType>") +
           "</Objects></Device>";
}

class Station : lumox::fuzz::StationParts {
public:
    explicit Station(bool master)
        : StationParts(master ? CSetupProtocol::PROTOCOL_IEC103_MASTER : CSetupProtocol::PROTOCOL_IEC103_SLAVE, master,
                       R"(<Channel comment="relay" logger="relay"><Device/></Channel>)",
                       DeviceXml(master, master ? "m_" : "d_")) {
        setup_.AddConf(new CSetupGeneralConf(7, 1, 1, 2, false, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        setupChannel_.SetTimeSyncCorrectionMs(5);
        Open(&setupChannel_, std::make_shared<SerialPort>(), master ? "relay_m" : "relay_d");
        if (master) {
            std::map<std::string, uint32_t> ids;
            auto* access = protocol_->GetProtocolAccess();
            for (auto* o : access->GetDigitalInputs()) ids[o->GetId()] = o->GetIndex();
            for (auto* o : access->GetAnalogInputs()) ids[o->GetId()] = o->GetIndex();
            for (auto* o : access->GetCounters()) ids[o->GetId()] = o->GetIndex();
            for (auto* o : access->GetDigitalOutputs()) ids[o->GetId()] = o->GetIndex();
            lumox::fuzz::ConfigureObject(*stack_, 0, ids["m_DI_trip"], 0x1080, 0, 8);
            lumox::fuzz::ConfigureObject(*stack_, 0, ids["m_DI_alarm"], 0x1180, 0, 8);
            lumox::fuzz::ConfigureObject(*stack_, 1, ids["m_AI_current"], 0x01009480, 0, 16);
            lumox::fuzz::ConfigureObject(*stack_, 2, ids["m_CN_trips"], 0x2080, 0, 8);
            const std::pair<const char*, uint32_t> outputs[] = {
                {"m_DO_breaker", 0x1480}, {"m_DO_reset", 0x13A0}, {"m_DO_switch", 0x15A0}};
            for (const auto& output : outputs) {
                lumox::fuzz::ConfigureObject(*stack_, 3, ids[output.first], output.second, output.second == 0x13A0 ? 0 : 1, 12);
                stack_->GetDataLayer().MasterCommandStates().AddCommand(static_cast<int32_t>(ids[output.first]),
                                                                       static_cast<int32_t>(output.second));
            }
        }
    }
    iec60870::CIec103DataLayer& Layer() { return dynamic_cast<iec60870::CIec103DataLayer&>(stack_->GetDataLayer()); }
    CIecStack& Stack() { return *stack_; }

    // The layer's send steps: the controlling station's or the device's.
    void SendSteps() {
        for (int i = 0; i < 8; ++i) {
            if (auto* master = dynamic_cast<iec60870::CIec103CliDataLayer*>(&Layer())) master->general_procSendData();
            else dynamic_cast<iec60870::CIec103SrvDataLayer&>(Layer()).general_procSendData();
            if (Layer().SendData().IsEmpty()) break;
            if (Layer().SendData().GetLength() > C103Data::GetMaxLength()) __builtin_trap();
            Layer().SendData().Clear();
        }
    }

private:
    CSetupChannel setupChannel_{5, 20, 30, false, -1, false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::StationProcess shared("iec103");
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 4096) return 0;
    Station* const station =
        &lumox::fuzz::KeptStation<Station, 2>(choice & 1, [choice] { return new Station((choice & 1) != 0); });
    iec60870::CIec103DataLayer& layer = station->Layer();
    while (size > 0) {
        const size_t length = std::min<size_t>({data[0], size - 1, C103Data::GetMaxLength()});
        std::memcpy(layer.ReceivedData().GetBuffer(), data + 1, length);
        layer.ReceivedData().Init(static_cast<uint32_t>(length), layer.GetAsduAddressLength());
        layer.general_procReceivedData();
        const size_t used = 1 + (data[0] < size - 1 ? data[0] : size - 1);
        data += used;
        size -= used;
        station->SendSteps();
        station->Stack().GetInputEvents().Clear();
        station->Stack().GetOutputEvents().Clear();
    }
    return 0;
}
