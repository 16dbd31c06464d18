// Hand-over time of a redundant pair over loopback: a secondary unit's core holding N buffered
// events (half digital, half analog) hands them to a primary that connects, and the primary has
// applied them to its own buffers once the go-ahead came. Beside it the redundancy link alone
// (N texts of the same size through the secondary's server to the primary's client) and a bare
// websocketpp pair doing the same, the limit.
#include "core/CGateway.h"
#include "core/IdleTestProtocol.h"
#include "core/RedundancyClient.h"
#include "core/RedundancyPartner.h"
#include "core/RedundancyServer.h"
#include "core/RedundancyWsEndpoints.h"
#include "support/PlainChannel.h"
#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "protocol/CProtocol.h"
#include "runtime/ObjectLocator.h"
#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "setup/XmlSetupAdapter.h"
#include "storage/MemoryBuffer.h"
#include "support/FreePort.h"
#include "xmlconfig/SetupNode.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Gateway::Database::DataEventBufferInterface;
using Gateway::Protocol::PriSec::RtuWsClientLogic;

namespace {

// Runs during static initialisation, so the root logger has its appender and the error level
// before a benchmark builds a core. The lambda returns a value only to give the constant something
// to hold.
const bool kQuietLogs = [] {
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    return true;
}();

// Ends a run: Receiver::OnText looks for its type name. BM_LinkOnly and BM_BareWebsocket send it
// themselves after the last text; in BM_HandOver it has to come from the secondary's core.
constexpr const char* kGo = R"({"TYPE":"SEC_ACTION_GO"})";
// Must stay above half the largest argument: 100000 events put 50000 into each buffer, well below
// this depth, so no event has to give way to a newer one.
constexpr uint32_t kDepth = 250000;

// Used for the secondary's objects and for the receiver's buffers alike, so both ends have the
// same ids and depth.
std::string BufferXml(const char* id) {
    return std::string("<Buffer id=\"") + id + "\"><Depth>" + std::to_string(kDepth) + "</Depth></Buffer>";
}

// A secondary unit's core with a 104 station in the redundancy group, a digital and an analog
// buffer, serving the link on a port of its own.
class Secondary {
public:
    Secondary() {
        // mkdtemp writes the unique name over the six X in place, hence the mutable string.
        std::string pattern = (fs::temp_directory_path() / "lumox-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        auto& settings = Gateway::System::Settings::Instance();
        // The first entry stands for the program name. All paths lie below the fresh temporary
        // directory, so a run neither reads nor changes the settings of an installed unit.
        const std::vector<std::string> args = {"lumox-app",
                                               "--conf-path=" + (dir_ / "none.conf").string(),
                                               "--conf.user.path=" + (dir_ / "none.user.conf").string(),
                                               "--var.lumox.path=" + (dir_ / "var").string(),
                                               "--etc.lumox.path=" + (dir_ / "etc").string(),
                                               "--system.actions.record=" + (dir_ / "actions.log").string(),
                                               "--watchdog.vpath=" + (dir_ / "watchdog").string(),
                                               "--path.sys.bus.w1=" + (dir_ / "w1").string(),
                                               "--db.buffer.policy=memory",
                                               "--snapshot.init=false",
                                               "--prisec.partner.address=127.0.0.1"};
        // Holds bare pointers into args, which therefore has to live until ParseProgramOptions has
        // returned.
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream err;
        Gateway::System::ProgramOptionsIo io;
        io.err = &err;
        Gateway::System::ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), settings, io);
        tasks_ = std::make_shared<Gw::TaskIo>(2);
        // The link's port is given as 0 and asked back through Port(). The buffer ids DI_104_0 and
        // B104_1 are repeated in Fill, Receiver and SampleEvent and must change together.
        const std::string device = R"(<Device id="GW">
  <PriSec mode="sec" wsport="0"><InitialInterval>3600000</InitialInterval></PriSec>
  <Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask><Gateway>0.0.0.0</Gateway></Interface></Interfaces>
  <Channel id="chan_0" comment="Control centre">
    <Port class="TcpIpServer" priSecId="1"><PortNumber>)" + std::to_string(lumox::test::FreePortNumber()) + R"(</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>
    <Device id="dev_0_0"><Protocol id="iec104s" comment="Control centre"><Type isMaster="0" SubVersion="0">IEC104</Type>
      <Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress>
        <AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address>
      <TimeSync isEnabled="false"/></Protocol>
    <Objects>
      <Object type="DI" id="DI_S104_0" comment="Breaker"><Address>100</Address><SubType>Single</SubType>)" +
                                   BufferXml("DI_104_0") + R"(</Object>
      <Object type="AI" id="AI_S104_1" comment="Voltage"><Address>200</Address><SubType>Float</SubType>)" +
                                   BufferXml("B104_1") + R"(</Object>
    </Objects></Device>
  </Channel>
</Device>)";
        node_ = XmlConfig::XMLNodeExt(device.c_str());
        setup_ = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(node_);
        gateway_ = std::make_unique<CGateway>(setup_.get(), nullptr, SetupNode(), tasks_, running_);
        // Both makers are set before the configure steps, so that these already find them when
        // they build the channel and its protocol.
        gateway_->SetChannelMaker(&Gateway::Core::MakePlainChannel);
        gateway_->SetProtocolMaker([](ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node) {
            return new lumox::test::TestProtocol(channel, setup, node);
        });
        gateway_->Configure();
        gateway_->ConfigureChannels();
        gateway_->ConfigureTasks();
        // Port() dereferences this pointer unchecked, so a core without a link server has to fail
        // here.
        if (gateway_->GetPriSecServer() == nullptr) throw std::runtime_error("the secondary serves no link");
    }
    // The gateway goes first, while the tasks, the setup and the node it was built on still exist.
    // The locator is emptied because the next Secondary uses the same ids. The error code keeps a
    // failed removal from throwing out of the destructor.
    ~Secondary() {
        gateway_.reset();
        tasks_->CancelAll();
        Gateway::ObjectLocator::Clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    uint16_t Port() const { return gateway_->GetPriSecServer()->GetPort(); }

    // Fills the two buffers with count events in all, as the secondary's own polling would.
    void Fill(std::size_t count) {
        // One fixed time for all events, the same as in SampleEvent, so the length of the texts
        // does not depend on when the benchmark runs.
        const auto time = Gateway::Value::FromEpochMilliseconds(1765900000000);
        for (const char* id : {"DI_104_0", "B104_1"}) {
            auto* buffer = Gateway::ObjectLocator::GetChecked<DataEventBufferInterface>(id);
            {
                // The lock covers the clearing only; its scope ends before the pushes below, which
                // are called without it.
                std::lock_guard<std::mutex> lock(buffer->GetMutex());
                buffer->Clear();
            }
            // The first letter of the id chooses the kind of event: 'D' of DI_104_0 is digital,
            // 'B' of B104_1 analog. A renamed buffer has to keep to this.
            const bool digital = id[0] == 'D';
            // Each buffer gets half: a count of 10000 gives 5000 and 5000. The count must be even,
            // as an odd one would leave one event out and BM_HandOver would report events lost.
            for (std::size_t i = 0; i < count / 2; ++i) {
                boost::shared_ptr<Gateway::Value::EventInterface> event;
                if (digital) {
                    event = Gateway::Value::MakeDigitalInputEvent(i % 2 ? 2 : 1, 0, time);
                } else {
                    // Values run from 230.0 to 239.9 and start again after 100 events; i = 15
                    // gives 231.5, the value in SampleEvent.
                    event = Gateway::Value::MakeAnalogEvent(230.0 + static_cast<double>(i % 100) / 10, 0, time);
                }
                buffer->Push(event);
            }
        }
    }

private:
    // Members are destroyed from the last to the first, so even when the constructor throws,
    // gateway_ ends before setup_, node_ and tasks_.
    fs::path dir_;
    std::atomic<bool> running_{true};
    std::shared_ptr<Gw::TaskIo> tasks_;
    XmlConfig::XMLNodeExt node_;
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> setup_;
    std::unique_ptr<CGateway> gateway_;
};

// Waits for the go-ahead after count texts; with apply, applies each text to the buffer of its
// "bid" as the primary does, once the go-ahead came.
class Receiver {
public:
    // Without apply the map of buffers stays empty and the texts are only counted.
    explicit Receiver(bool apply) : apply_(apply) {
        if (apply_) {
            for (const char* id : {"DI_104_0", "B104_1"})
                buffers_.emplace(id, std::make_unique<Gateway::Database::MemoryBuffer>(XmlConfig::XMLNodeExt(BufferXml(id).c_str())));
        }
    }
    // Texts are merely kept until the go-ahead, then parsed and applied in the order they came,
    // all within the call that brought the go-ahead. Calls must come one at a time, as stored_ and
    // count_ have no lock of their own.
    void OnText(const std::string& text) {
        // A plain search instead of parsing keeps JSON work out of the two runs that only count.
        // The go-ahead itself is not counted.
        if (text.find("SEC_ACTION_GO") == std::string::npos) {
            if (apply_) stored_.push_back(text);
            ++count_;
            return;
        }
        for (const std::string& stored : stored_) {
            const nlohmann::json message = nlohmann::json::parse(stored);
            // Throws for a text without "bid" or with an id other than the two buffers', so only
            // their events may come before the go-ahead.
            auto& buffer = *buffers_.at(message.at("bid").get<std::string>());
            std::lock_guard<std::mutex> lock(buffer.GetMutex());
            buffer.FromJson(message);
        }
        // Setting done_ under the mutex also publishes what was written before it: Wait reads the
        // buffers and count_ only after it has seen done_ under the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        condition_.notify_all();
    }
    // The predicate covers a go-ahead that came before the wait began. With apply the result is
    // what the buffers really hold, not the number of texts, so an event that was not stored shows
    // up as a difference.
    std::size_t Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!condition_.wait_for(lock, std::chrono::minutes(5), [this] { return done_; }))
            throw std::runtime_error("no go-ahead");
        std::size_t applied = 0;
        for (auto& entry : buffers_) applied += entry.second->GetQueueSize();
        return apply_ ? applied : count_;
    }

private:
    bool apply_;
    std::vector<std::string> stored_;
    std::map<std::string, std::unique_ptr<Gateway::Database::MemoryBuffer>> buffers_;
    std::size_t count_ = 0;
    std::mutex mutex_;
    std::condition_variable condition_;
    // Never set back, so a Receiver serves a single run and each iteration makes a new one.
    bool done_ = false;
};

// A text of the size of a handed-over analog event.
std::string SampleEvent() {
    // Only its length matters, since both users pass it to a Receiver that counts and does not
    // parse.
    return R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"B104_1","eid":41,"f":0,"is_time":true,"k":"AI","t":1765900000000,"v":231.5})";
}

// The secondary's core hands count events to a primary that connects; the time runs from the
// connection attempt to the last event applied on the primary.
void BM_HandOver(benchmark::State& state) {
    // Each run has a secondary of its own, ended before the run returns: one kept to the exit
    // would end after the statics its threads log through.
    Secondary secondary;
    const auto count = static_cast<std::size_t>(state.range(0));
    // Filled once, before the loop, while each iteration expects the full count: the loop relies
    // on a hand-over leaving the events in the secondary's buffers.
    secondary.Fill(count);
    const std::string uri = "ws://127.0.0.1:" + std::to_string(secondary.Port());
    for (auto _ : state) {
        // Declared before the client and the connection, so it outlives both; the message callback
        // holds a reference to it.
        Receiver receiver(true);
        RtuWsClientLogic client([] {}, uri.c_str(), 1000);
        auto connection = client.ConnectOnMessage([&receiver](const std::string& text) { receiver.OnText(text); });
        if (receiver.Wait() != count) state.SkipWithError("events lost");
        connection.disconnect();
    }
    // Gives events per second: two iterations of 100000 count as 200000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

// The link alone: count texts through the secondary's server to the primary's client.
void BM_LinkOnly(benchmark::State& state) {
    using Gateway::Protocol::PriSec::PartnerPolicy;
    using Gateway::Protocol::PriSec::detail::ServerWebsocketEndpoint;
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string text = SampleEvent();
    PartnerPolicy partner;
    partner.address = "127.0.0.1";
    // Points to the promise of the current iteration, or is null when no open is awaited.
    // openMutex guards it between the loop and the server's open callback.
    std::promise<void>* opened = nullptr;
    std::mutex openMutex;
    ServerWebsocketEndpoint server(
        [&] {
            std::lock_guard<std::mutex> lock(openMutex);
            if (opened != nullptr) opened->set_value();
            // Cleared after use, because a second open would otherwise set the same promise again,
            // which throws.
            opened = nullptr;
        },
        [] {}, [](std::string) {}, 0, partner);
    const std::string uri = "ws://127.0.0.1:" + std::to_string(server.GetPort());
    for (auto _ : state) {
        std::promise<void> open;
        {
            std::lock_guard<std::mutex> lock(openMutex);
            // Has to be in place before the client connects: an open that finds null is not
            // recorded, and the wait below would not end.
            opened = &open;
        }
        Receiver receiver(false);
        RtuWsClientLogic client([] {}, uri.c_str(), 1000);
        auto connection = client.ConnectOnMessage([&receiver](const std::string& t) { receiver.OnText(t); });
        // Sending starts only once the server has reported the connection open, so the first texts
        // have a receiver.
        open.get_future().wait();
        for (std::size_t i = 0; i < count; ++i) server.Send(text);
        server.Send(kGo);
        if (receiver.Wait() != count) state.SkipWithError("texts lost");
        connection.disconnect();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

// The limit: a bare websocketpp server and client on loopback, count texts and the go-ahead. They
// have the link's configuration, whose websocket code the redundancy library holds compiled.
void BM_BareWebsocket(benchmark::State& state) {
    using Server = websocketpp::server<websocketpp::config::log4cxx_server_config>;
    using Client = websocketpp::client<websocketpp::config::log4cxx_server_config>;
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string text = SampleEvent();
    Server server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    // Sends everything from within the open callback, on the server's own thread, so this run
    // needs no promise to learn of the connection.
    server.set_open_handler([&](websocketpp::connection_hdl hdl) {
        for (std::size_t i = 0; i < count; ++i) server.send(hdl, text, websocketpp::frame::opcode::text);
        server.send(hdl, kGo, websocketpp::frame::opcode::text);
    });
    server.listen(websocketpp::lib::asio::ip::tcp::v4(), 0);
    server.start_accept();
    websocketpp::lib::asio::error_code asioError;
    // Listening on port 0 lets the system choose; the clients need the real number.
    const uint16_t port = server.get_local_endpoint(asioError).port();
    websocketpp::lib::error_code ec;
    // Started after start_accept, since run() returns at once when its event loop has no work. The
    // client below likewise connects before it runs.
    std::thread serverThread([&] { server.run(); });
    for (auto _ : state) {
        Receiver receiver(false);
        Client client;
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        // Set before get_connection, because a connection takes over the endpoint's handlers when
        // it is created.
        client.set_message_handler(
            [&](websocketpp::connection_hdl, Client::message_ptr message) { receiver.OnText(message->get_payload()); });
        auto connection = client.get_connection("ws://127.0.0.1:" + std::to_string(port), ec);
        client.connect(connection);
        std::thread clientThread([&] { client.run(); });
        if (receiver.Wait() != count) state.SkipWithError("texts lost");
        // Ends run() so that the join returns; the thread must be joined before the client and the
        // receiver it uses leave the scope.
        client.stop();
        clientThread.join();
    }
    server.stop_listening(ec);
    server.stop();
    serverThread.join();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

// Real time, because the work is done by other threads while the benchmark's own thread mostly
// waits; its CPU time would say little. Both counts are even, as Fill needs.
BENCHMARK(BM_HandOver)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinkOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWebsocket)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
