// DNP3 responses from an outstation into the gateway's objects: the bytes arrive on the stack's
// channel as from its socket, go through the link layer, the transport function and the master's
// application layer (start-up tasks, scans, unsolicited responses) into the gateway's
// measurement handler, which writes the values into digital inputs, analog inputs and counters
// of a DNP3 master's access, with every log line formatted.
//
// The first byte sets the size of the reads (low 6 bits). The rest are records
// [flags][length][application fragment] (flags bits 4-5 are bits 8-9 of the length): each fragment is split into transport segments and
// framed here with its CRCs (so that changes to it reach the decoders instead of ending at a
// block CRC); flags bit 0 makes it the answer to the master's last request (its sequence number
// taken from that request), bit 1 sends the bytes of the record as they are instead, unframed.
// One master is built per process and takes every input, as a running master takes response
// after response.
#include "FuzzSupport.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dnp3stack/Channel.h"
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/StackExecutor.h"
#include "dnp3stack/TransportCodec.h"
#include "masters/dnp3/Dnp3Objects.h"
#include "masters/dnp3/LumoxSOEHandler.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/ObjectLocator.h"

namespace {

using namespace Gateway::Dnp3Stack;
using Gateway::Protocol::Dnp3::Dnp3Access;
using Gateway::Protocol::Dnp3::LumoxSOEHandler;

constexpr uint16_t kMasterAddress = 1, kOutstationAddress = 1024;

// The channel's byte pipe in memory: reads are completed by Deliver, writes at once (the last
// request's application sequence number is kept).
class MemoryLayer final : public IPhysicalLayer {
public:
    explicit MemoryLayer(boost::asio::io_context& io) : io_(io) {}
    void AsyncOpen(Handler handler) override {
        boost::asio::post(io_, [handler] { handler({}); });
    }
    void AsyncRead(uint8_t* buffer, size_t size, ReadHandler handler) override {
        buffer_ = buffer;
        size_ = size;
        read_ = std::move(handler);
    }
    void AsyncWrite(const std::vector<uint8_t>& bytes, Handler handler) override {
        // A request in one frame: header (10 bytes), then the transport octet and the
        // application control octet.
        if (bytes.size() > 11 && bytes[0] == 0x05 && bytes[1] == 0x64) {
            lastSeq = bytes[11] & 0x0F;
            ++requests;
        }
        boost::asio::post(io_, [handler] { handler({}); });
    }
    void Close() override { read_ = nullptr; }
    std::string Describe() const override { return "memory"; }

    bool Reading() const { return static_cast<bool>(read_); }
    // On the stack's thread: the bytes as reads of at most piece bytes each.
    void Deliver(const uint8_t* data, size_t size, size_t piece) {
        for (size_t at = 0; at < size && read_;) {
            ReadHandler handler = std::move(read_);
            read_ = nullptr;
            const size_t n = std::min({piece, size - at, size_});
            std::memcpy(buffer_, data + at, n);
            at += n;
            handler({}, n);  // the channel asks for the next read inside
        }
    }

    uint8_t lastSeq = 0;
    unsigned requests = 0;

private:
    boost::asio::io_context& io_;
    uint8_t* buffer_ = nullptr;
    size_t size_ = 0;
    ReadHandler read_;
};

std::string Setup() {
    std::string objects;
    const char* kinds[][2] = {{"DI", "0"}, {"DI", "1"}, {"DI", "7"}, {"DI", "65535"}, {"DI", "65536"},
                              {"AI", "0"}, {"AI", "1"}, {"AI", "7"}, {"CN", "0"},     {"CN", "1"},
                              {"CN", "7"}, {"DO", "0"}, {"AO", "0"}};
    int n = 0;
    for (const auto& kind : kinds) {
        const std::string id = std::string("dnp_") + kind[0] + std::to_string(n++);
        objects += "<Object type=\"" + std::string(kind[0]) + "\" id=\"" + id + "\"><Address>" + kind[1] +
                   "</Address><Filter class=\"Discard\"/><Buffer id=\"" + id + "_buf\"/></Object>";
    }
    return "<Device id=\"d\"><Protocol id=\"p\"><Type isMaster=\"1\">DNP3 v</Type></Protocol><Objects>" + objects +
           "</Objects></Device>";
}

struct Gateway3 {
    Gateway3()
        : text(Setup()),
          device(XMLNode::parseString(text.c_str(), "Device")),
          access(&Gateway::ObjectLocator::Instance(), mainValues, outputValues),
          executor(std::make_shared<StackExecutor>(log4cxx::Logger::getLogger("fuzz.dnp3"))) {
        const auto logger = log4cxx::Logger::getLogger("fuzz.dnp3.objects");
        access.RegisterAccess(device, logger, logger, zone, all, nullptr);
        access.IndexPoints();
        auto physical = std::make_unique<MemoryLayer>(executor->Context());
        layer = physical.get();
        ChannelRetry retry;
        retry.minOpenRetry = TimeDuration::Milliseconds(1);
        retry.maxOpenRetry = TimeDuration::Milliseconds(1);
        channel = std::make_shared<Channel>(executor, log4cxx::Logger::getLogger("fuzz.dnp3.channel"), levels::ALL, retry,
                                            std::move(physical), nullptr);
        // The gateway's master settings (its start-up begins with the integrity poll).
        MasterStackConfig config;
        config.master.disableUnsolOnStartup = false;
        config.master.unsolClassMask = ClassField::AllEventClasses();
        config.master.startupIntegrityClassMask = ClassField::AllClasses();
        config.master.integrityOnEventOverflowIIN = true;
        config.master.timeSyncMode = TimeSyncMode::NonLAN;
        config.master.responseTimeout = TimeDuration::Seconds(5);
        config.link.LocalAddr = kMasterAddress;
        config.link.RemoteAddr = kOutstationAddress;
        master = channel->AddMaster("fuzz.dnp3.master",
                                    std::make_shared<LumoxSOEHandler>(log4cxx::Logger::getLogger("fuzz.dnp3.p"), &access),
                                    std::make_shared<IMasterApplication>(), config);
        master->Enable();
        executor->Post([c = channel] { c->Start(); });
        WaitOpen();
        // The start-up integrity poll has gone out: the first input may answer it.
        for (bool asked = false; !asked;) executor->RunSync([&] { asked = layer->requests > 0; });
    }
    // Until the channel is open and reading (it opens at once, and again at once after a close).
    void WaitOpen() {
        for (bool open = false; !open;) executor->RunSync([&] { open = layer->Reading(); });
    }

    lumox::test::LatestValuesDouble mainValues, outputValues;
    std::string text;
    XmlConfig::XMLNodeExt device;
    Dnp3Access access;
    boost::local_time::time_zone_ptr zone;
    std::vector<Gateway::Database::DbObject*> all;
    std::shared_ptr<StackExecutor> executor;
    MemoryLayer* layer = nullptr;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<IMaster> master;
    uint8_t transportSeq = 0;
};

// The fragment as link frames from the outstation, one per transport segment.
void Frame(Gateway3& g, std::vector<uint8_t> fragment, bool answer, std::vector<uint8_t>& wire) {
    if (answer && !fragment.empty()) fragment[0] = uint8_t((fragment[0] & 0xE0) | g.layer->lastSeq);
    for (const auto& segment : SegmentFragment(fragment, g.transportSeq)) {
        auto frame = EncodeLinkFrame(LinkHeader::FromControl(0x44, kMasterAddress, kOutstationAddress), segment);
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    // Kept for the process and never destroyed: the registries its objects are entered in may be
    // gone at exit.
    static Gateway3* gateway = [] {
        lumox::test::InstallDiscardingFactories(10);
        return new Gateway3();
    }();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice) || size > 8192) return 0;
    const size_t piece = 1 + (choice & 0x3F);
    Gateway3& g = *gateway;
    g.WaitOpen();
    g.executor->RunSync([&] {
        std::vector<uint8_t> wire;
        size_t at = 0;
        while (size - at >= 2) {
            const uint8_t flags = data[at];
            const size_t length = std::min<size_t>(data[at + 1] | (flags & 0x30) << 4, size - at - 2);
            at += 2;
            std::vector<uint8_t> record(data + at, data + at + length);
            at += length;
            if (flags & 0x02) wire.insert(wire.end(), record.begin(), record.end());
            else Frame(g, std::move(record), (flags & 0x01) != 0, wire);
        }
        g.layer->Deliver(wire.data(), wire.size(), piece);
    });
    return 0;
}
