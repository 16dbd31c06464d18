#pragma once
// What the IEC 60870-5 station fuzz programs share: a gateway that keeps retranslation payloads
// and takes clock values and resets without acting, the settings and factories a station needs
// (its flags directory and action record private to the process, removed at its end), and the
// object record the core hands a stack; the parts of one station and the stations a process keeps.
#include "FuzzSupport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "iec60870/CIecStack.h"
#include "iec60870/StackCreator.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ChannelDoubles.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"

namespace lumox::fuzz {

class StationGateway : public lumox::test::FakeGateway {
public:
    ::Gateway::RetranslationStore& GetRetranslation() override { return retranslation; }
    void TimeSync(boost::posix_time::ptime, const boost::posix_time::time_duration&, CProtocol*, const std::string&,
                  bool) override {}
    CProtocol* FindProtocol(const std::string&) override { throw std::runtime_error("protocol not found!"); }
    ::Gateway::RetranslationStore retranslation;
};

// Settings and factories of the process's stations; <prefix>-flags and <prefix>-actions name
// the flags directory and the action record.
struct StationProcess {
    explicit StationProcess(const std::string& prefix)
        : flags(ProcessPath((prefix + "-flags").c_str())), actions(ProcessPath((prefix + "-actions").c_str())) {
        std::filesystem::create_directories(flags);
        auto& settings = ::Gateway::System::Settings::Instance();
        settings.Set("protocol.iec104.k", uint32_t{12});
        settings.Set("protocol.iec104.w", uint32_t{8});
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.iec.flags.path", boost::any(flags.string()));
        settings.Set("system.actions.record", actions);
        iec60870::InstallStackCreator();
        // Nothing a station hands on is kept: a station that lives for the whole run keeps no
        // growing record of it.
        lumox::test::InstallDiscardingFactories(10);
    }
    ~StationProcess() {
        std::error_code ignored;
        std::filesystem::remove_all(flags, ignored);
        std::filesystem::remove(actions, ignored);
    }
    std::filesystem::path flags;
    std::filesystem::path actions;
};

// Hands the stack one object record: its id, address and format byte.
inline void ConfigureObject(CIecStack& stack, uint32_t kind, uint32_t id, uint32_t address, uint8_t conf,
                            uint32_t size) {
    std::vector<uint8_t> r(size, 0);
    protocol::PutLe32(r.data(), id);
    protocol::PutLe32(r.data() + 4, address);
    if (size > 8) r[8] = conf;
    iec_configure_object(&stack, kind, r.data(), size);
}

// The device of a 104 (or 101) station: `perKind` objects of each kind (di, ai, cn, do), their ids
// under the prefix numbered from 0, each with a sink and a buffer of its own.
inline std::string StationDeviceXml(bool controlling, const std::string& p, int perKind) {
    std::string objects;
    for (const char* kind : {"di", "ai", "cn", "do"}) {
        for (int n = 0; n < perKind; ++n) {
            const std::string id = p + kind + std::to_string(n);
            std::string type(kind);
            for (char& c : type) c = static_cast<char>(c - 'a' + 'A');
            objects += "<Object id=\"" + id + "\" type=\"" + type + "\"><Filter class=\"Sink\"/><Buffer id=\"" + id +
                       "_buf\"/></Object>";
        }
    }
    return std::string("<Device><Protocol comment=\"p\"><Type isMaster=\"") + (controlling ? "1" : "0") +
           "\">IEC104</Type></Protocol><Objects>" + objects + "</Objects></Device>";
}

// The parts of one station: the gateway, the protocol's setup, and the channel of one port with
// the protocol on it. The setup's general settings are added before Open.
class StationParts {
protected:
    StationParts(CSetupProtocol::EProtocol type, bool master, const char* channelXml, const std::string& deviceXml)
        : setup_(type, 1, master, 0), channelNode_(channelXml), device_(deviceXml.c_str()) {}

    // The channel on that port and the protocol on it under that id, registered, the channel's
    // task cancelled, the time zone of central Europe; the stack it made.
    void Open(CSetupChannel* setupChannel, std::shared_ptr<lumox::test::TestPort> port, const std::string& id) {
        channel_ = std::make_unique<CChannel>(&gateway_, setupChannel, channelNode_);
        channel_->AddPort(std::move(port));
        protocol_ = std::make_unique<CProtocolIec>(channel_.get(), &setup_, device_);
        protocol_->SetId(id);
        protocol_->ConfigureProtocolNode();
        protocol_->Register();
        channel_->CancelTask();
        protocol_->SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        stack_ = dynamic_cast<CIecStack*>(protocol_->GetStack());
        if (stack_ == nullptr) throw std::logic_error("no IEC station");
    }

    StationGateway gateway_;
    CSetupProtocol setup_;
    XmlConfig::XMLNodeExt channelNode_;
    XmlConfig::XMLNodeExt device_;
    std::unique_ptr<CChannel> channel_;
    std::unique_ptr<CProtocolIec> protocol_;
    CIecStack* stack_ = nullptr;
};

// The station of that choice, built by `make` on first use and kept for the process (its objects
// stay registered); never destroyed, as the registries it is entered in may be gone at exit.
template <class Station, std::size_t N, class Make>
Station& KeptStation(std::size_t choice, Make make) {
    static Station* stations[N] = {};
    Station*& station = stations[choice];
    if (station == nullptr) station = make();
    return *station;
}

}  // namespace lumox::fuzz
