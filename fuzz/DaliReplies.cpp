// The DALI co-processor's replies as the unit takes them: a DALI channel of the protocol factory
// with two devices (a short address and a group) of queried inputs, a level and a switched
// output, the bus master's worker on its I2C link, and every byte the worker reads from the
// co-processor (the presence probe, the status of each slot: flags, echoed address and data,
// backward frame) from the input, in the order it reads. The first input byte chooses a command
// on the output (bit 0) and whether request writes fail (bit 1: each write takes a byte, an odd
// one fails it). The protocol runs its cycles while the worker reads; when the input ends, every
// read fails as on a bus whose co-processor went, and the worker pauses until the next input. One
// channel takes every input, as a running unit takes reply after reply.
#include "FuzzSupport.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "board/dali/DaliBusMaster.h"
#include "board/dali/DaliMaster.h"
#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "xmlconfig/SetupNode.h"

namespace {

namespace Dali = Gateway::Protocol::Dali;

// The input as the co-processor's side of the link; shared by the worker and the program.
class Link {
public:
    void Set(const uint8_t* data, std::size_t size, bool failingWrites) {
        std::lock_guard<std::mutex> lock(mutex_);
        data_ = data;
        size_ = size;
        at_ = 0;
        failingWrites_ = failingWrites;
        wake_.notify_all();
    }
    // Bytes of the input; false when it has ended.
    bool Take(uint8_t* into, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (at_ >= size_) return false;
        for (std::size_t i = 0; i < n; ++i) into[i] = at_ < size_ ? data_[at_++] : 0;
        return true;
    }
    bool WriteFails() {
        if (!failingWrites_) return false;
        uint8_t b = 0;
        return Take(&b, 1) && (b & 1);
    }
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return at_ >= size_;
    }
    // A pause of the worker: none while the input lasts; after it, until the next input or the stop.
    bool Pause(const bool& stopped) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopped || at_ < size_; });
        return !stopped;
    }
    void Stop(bool& stopped) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped = true;
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
    bool failingWrites_ = false;
};

Link& TheLink() {
    static Link* link = new Link();
    return *link;
}

class Coprocessor : public Dali::I2cDevice {
public:
    using I2cDevice::I2cDevice;
    int Open() override { return 0; }
    bool IsOpen() const override { return true; }
    int ReadBlock(uint8_t, uint8_t* data, uint8_t length) override {
        if (length > 32 || !TheLink().Take(data, length)) {
            SetLastError(EIO);
            return -1;
        }
        SetLastError(0);
        return 0;
    }
    int WriteBlock(uint8_t, const uint8_t*, uint8_t length) override {
        if (length > 32 || TheLink().WriteFails()) {
            SetLastError(EIO);
            return -1;
        }
        SetLastError(0);
        return 0;
    }
};

// Pauses pass at once while the input lasts; after it, the worker waits for the next input.
class InputClock : public Dali::DaliClock {
public:
    bool Sleep(std::chrono::milliseconds) override { return TheLink().Pause(stopped_); }
    void Stop() override { TheLink().Stop(stopped_); }

private:
    bool stopped_ = false;
};

std::string Object(const char* type, const std::string& id, const char* address) {
    return "<Object type=\"" + std::string(type) + "\" id=\"" + id + "\"><Address>" + address +
           "</Address><Filter class=\"Discard\"/><Buffer id=\"" + id + "_buf\"/></Object>";
}

const std::string& ChannelText() {
    static const std::string text =
        "<Channel id=\"dali\" comment=\"dali\"><Port><BusNr>0</BusNr></Port>"
        "<Device id=\"d0\"><Protocol id=\"d0_p\" comment=\"d0\"><Type>DALI</Type><Address type=\"short\">5</Address>"
        "</Protocol><Objects>" +
        Object("DI", "DI_lamp", "145") + Object("DI", "DI_fail", "146") + Object("AI", "AI_level", "160") +
        Object("DO", "DO_on", "5") +
        "</Objects></Device>"
        "<Device id=\"d1\"><Protocol id=\"d1_p\" comment=\"d1\"><Type>DALI</Type><Address type=\"group\">3</Address>"
        "</Protocol><Objects>" +
        Object("AI", "AI_group", "161") + Object("AO", "AO_arc", "254") + "</Objects></Device></Channel>";
    return text;
}

// The channel with its protocols and their bus master, built once and kept for the process (never
// destroyed: the registries they are entered in may be gone at exit), as a running unit takes
// reply after reply.
struct Unit {
    Unit() : node(ChannelText().c_str()), channel(&gateway, nullptr, node) {
        for (int d = 0; d < node.nChildNode("Device"); ++d) {
            CProtocol* made = factory.Create(&channel, nullptr, SetupNode(node.getChildNode("Device", d)));
            protocols.emplace_back(dynamic_cast<Dali::DaliMaster*>(made));
            if (protocols.back()) protocols.back()->Register();
        }
    }
    lumox::test::FakeGateway gateway;
    XmlConfig::XMLNodeExt node;
    ProtocolFactory factory;
    Dali::DaliChannel channel;
    std::vector<std::unique_ptr<Dali::DaliMaster>> protocols;
};

Unit& TheUnit() {
    static Unit* unit = [] {
        lumox::fuzz::QuietLogging();
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        lumox::test::InstallDiscardingFactories(10);
        Dali::SetDaliBusHooks({[](const std::string& path, uint8_t address) -> std::unique_ptr<Dali::I2cDevice> {
                                   return std::make_unique<Coprocessor>(path, address);
                               },
                               [] { return std::make_unique<InputClock>(); }});
        Dali::RegisterDali();
        return new Unit();
    }();
    return *unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    Unit& unit = TheUnit();
    if (data[0] & 1) {
        try {
            auto* buffer = Gateway::ObjectLocator::GetChecked<Gateway::Database::DataEventBufferInterface>("DO_on_buf");
            buffer->Push(boost::make_shared<Gateway::Value::DigitalControlEvent>(
                Gateway::Value::DigitalValueImpl(2), Gateway::Value::Bitmask::Activation,
                boost::posix_time::microsec_clock::universal_time()));
        } catch (const std::exception&) {
        }
    }
    TheLink().Set(data + 1, size - 1, data[0] & 2);
    // The protocols' cycles while the worker reads the input, and a few after it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int after = 0;
    while (after < 4 && std::chrono::steady_clock::now() < limit) {
        for (auto& protocol : unit.protocols) {
            if (protocol) protocol->Process();
        }
        if (TheLink().Ended()) ++after;
        std::this_thread::yield();
    }
    // The input is the fuzzer's only while this call lasts.
    TheLink().Set(nullptr, 0, false);
    return 0;
}
