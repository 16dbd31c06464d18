// Requests to the Modbus slave as its receive cycle takes them from the port: framing (RTU or
// Modbus TCP, chosen by the first input byte), then the request itself against a register
// map of every object kind; answers go out through the framing to the port.
#include "FuzzSupport.h"

#include "modbus/SlaveDoubles.h"

#include "port/TcpIpPort.h"
#include "port/TcpIpSetup.h"

namespace {

using namespace lumox::test;

std::string Obj(const std::string& id, const std::string& type, const std::string& address,
                const std::string& extra = "") {
    return "<Object id=\"" + id + "\" type=\"" + type + "\" comment=\"" + id + "\"><Address>" + address +
           "</Address>" + extra + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
}

const std::string kDevice = "<Device><Protocol><Type>Modbus</Type><Address>1</Address></Protocol><Objects>" +
                            Obj("c0", "DI", "1") + Obj("c1", "DI", "2") + Obj("d0", "DI", "10001") +
                            Obj("ir0", "AI", "30001", "<SubType>Float</SubType>") + Obj("ir1", "AI", "30003") +
                            Obj("hr0", "AI", "40001") + Obj("cn", "CN", "30010", "<SubType>Int32</SubType>") +
                            Obj("do3", "DO", "4") + Obj("ao7", "AO", "40008") + Obj("ao8", "AO", "40009") +
                            "</Objects></Device>";

struct Slave {
    explicit Slave(bool tcp) {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.modbus.server.buffer.di", boost::any(false));
        settings.Set("protocol.modbus.server.buffer.ai", boost::any(false));
        ChannelIface::PortSharedPtr port;
        if (tcp) {
            auto* setup = new Gateway::Port::Network::TcpIpServerSetup(nullptr, 502, 1,
                                                                       Gateway::Port::Network::IpAddress("0.0.0.0"));
            port = std::make_shared<Gateway::Port::Network::TcpIpPort>(nullptr, setup, &rings.pair);
        } else {
            port = std::make_shared<Gateway::Port::FakePort>(nullptr, &rings.pair);
        }
        fixture.Make(kDevice, "mb", port).capture = false;
        for (auto& [id, sink] : fixture.sinks) sink->mode = CommandSink::AnswerOk;
    }
    RingPair rings;
    SlaveFixture fixture;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 1 || size > 4096) return 0;
    static Slave rtu(false), tcp(true);
    Slave& s = data[0] & 1 ? tcp : rtu;
    {
        std::lock_guard<Gateway::Port::BufferMutex> lock(s.rings.in.GetMutex());
        s.rings.in.Clear();
        for (size_t i = 1; i < size; ++i) s.rings.in.Push(data[i]);
    }
    // One request per cycle, as the channel runs it; every pass consumes at least one byte.
    for (size_t cycle = 0; cycle < size && s.rings.in.Size() > 0; ++cycle) {
        const uint32_t before = s.rings.in.Size();
        s.fixture.slave->Process();
        if (s.rings.in.Size() >= before) break;
    }
    s.rings.TakeSent();
    for (auto& [id, sink] : s.fixture.sinks) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->commands.clear();
    }
    return 0;
}
