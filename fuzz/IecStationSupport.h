#pragma once
// What the IEC 60870-5 station fuzz programs share: a gateway that keeps retranslation payloads
// and takes clock values and resets without acting, the settings and factories a station needs
// (its flags directory and action record private to the process, removed at its end), and the
// object record the core hands a stack.
#include "FuzzSupport.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "iec60870/CIecStack.h"
#include "iec60870/StackCreator.h"
#include "protocol/ByteImage.h"
#include "protocol/ChannelDoubles.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"
#include "runtime/Settings.h"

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

}  // namespace lumox::fuzz
