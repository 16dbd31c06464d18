// The JSON state a redundant partner sends for the 104 controlled station. A state that is
// refused must leave the station as it was; one that is taken must come back the same when
// written and read again, also by a second station.
#include "FuzzSupport.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "iec60870/CIecStack.h"
#include "iec60870/IecStationLayer.h"
#include "iec60870/StackCreator.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ChannelDoubles.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"

namespace {

// A 104 controlled station on a channel of one port, without objects (common address 1, object
// addresses of two octets, originator address).
class Station {
public:
    Station()
        : setup_(CSetupProtocol::PROTOCOL_IEC104_SLAVE, 1, false, 0),
          channelNode_(R"(<Channel comment="iec" logger="iec"><Device/></Channel>)"),
          device_(R"(<Device><Protocol comment="p"><Type isMaster="0">IEC104</Type></Protocol><Objects/></Device>)") {
        setup_.AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        channel_ = std::make_unique<CChannel>(&gateway_, nullptr, channelNode_);
        channel_->AddPort(std::make_shared<lumox::test::TestPort>("P0"));
        protocol_ = std::make_unique<CProtocolIec>(channel_.get(), &setup_, device_);
        channel_->CancelTask();
        auto* stack = dynamic_cast<CIecStack*>(protocol_->GetStack());
        if (stack == nullptr) throw std::logic_error("no 104 station");
        layer_ = &dynamic_cast<iec60870::CIec104SrvDataLayer&>(stack->GetDataLayer());
    }
    iec60870::CIec104SrvDataLayer& Layer() { return *layer_; }

private:
    lumox::test::FakeGateway gateway_;
    CSetupProtocol setup_;
    XmlConfig::XMLNodeExt channelNode_;
    XmlConfig::XMLNodeExt device_;
    std::unique_ptr<CChannel> channel_;
    std::unique_ptr<CProtocolIec> protocol_;
    iec60870::CIec104SrvDataLayer* layer_ = nullptr;
};

// Two stations made once (and kept to the end of the program), each put back to its first state
// before every input.
struct Stations {
    Stations() {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.iec104.k", uint32_t{12});
        settings.Set("protocol.iec104.w", uint32_t{8});
        iec60870::InstallStackCreator();
        first = new Station();
        second = new Station();
        fresh = first->Layer().ToJsonString();
    }
    Station* first;
    Station* second;
    std::string fresh;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Stations stations;
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    iec60870::CIec104SrvDataLayer& layer = stations.first->Layer();
    layer.FromJsonString(stations.fresh);
    const std::string before = layer.ToJsonString();
    try {
        layer.FromJsonString(text);
    } catch (const std::exception&) {
        if (layer.ToJsonString() != before) __builtin_trap();
        return 0;
    }
    const std::string taken = layer.ToJsonString();
    iec60870::CIec104SrvDataLayer& again = stations.second->Layer();
    again.FromJsonString(stations.fresh);
    again.FromJsonString(taken);
    if (again.ToJsonString() != taken) __builtin_trap();
    return 0;
}
