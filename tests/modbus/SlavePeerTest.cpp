// The slave against a real Modbus client (pymodbus) over loopback TCP and over a serial line
// made of a pseudo-terminal pair: reads, writes answered on their outcome, exception answers.
#include "SlaveDoubles.h"

#include "port/Manager.h"
#include "port/TcpTestSupport.h"
#include "protocol/Channel2.h"
#include "runtime/ObjectLocator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace lumox::test;
namespace Value = Gateway::Value;
using Gateway::Port::Manager;
using Gateway::Port::PortPtr;

namespace {

SetupNode Parse(const std::string& text) { return XMLNode::parseString(text.c_str()); }

// The port setups below name their interface "lo"; this list gives that name its address, which
// the server port then listens on.
const char* kInterfaces =
    "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask></Interface>"
    "</Interfaces>";

// The addresses leave gaps on purpose for the reads in Check: no DI object stands between coils 1
// and 10, and nothing is at 40004. The float at 40001 takes two registers, so the next object
// starts at 40003. Inputs and outputs may share an address: c0 and o0 are both at 1.
const std::string kDevice =
    "<Device><Protocol><Type>Modbus</Type><Address>1</Address></Protocol><Objects>" + Obj("c0", "DI", "1") +
    Obj("c9", "DI", "10") + Obj("d0", "DI", "10001") + Obj("d1", "DI", "10002") + Obj("d2", "DI", "10003") +
    Obj("f", "AI", "40001") + Obj("i", "AI", "40003", "", "level mbtype:int16") +
    Obj("u", "AI", "30001", "", "count mbtype:uint16") + Obj("n", "AI", "30002", "<SubType>Normalized</SubType>") +
    Obj("o0", "DO", "1") + Obj("o1", "DO", "2") + Obj("o2", "DO", "3") + Obj("o3", "DO", "4") +
    Obj("sp", "AO", "40008", "<SubType>Scaled</SubType>") + Obj("fl", "AO", "40011", "<SubType>Float</SubType>") +
    "</Objects></Device>";

// The channel's cycle: the slave's Process each time the port reports data, and every 20 ms.
class Cycle {
public:
    Cycle(Gateway::Protocol::Modbus::ModbusSlave& slave, Gateway::Port::Port& port) : state_(std::make_shared<State>()) {
        std::weak_ptr<State> weak = state_;
        // The port can outlive this object and keeps the callback, so the callback holds the state
        // weakly. Once the state is gone, later data does nothing instead of touching freed
        // memory.
        port.ConnectDataReceived([weak] {
            if (auto state = weak.lock()) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->data = true;
                state->wake.notify_one();
            }
        });
        thread_ = std::thread([this, &slave] {
            std::unique_lock<std::mutex> lock(state_->mutex);
            while (!state_->stop) {
                // The wait ends on data, on stop or after 20 ms. The timeout matters too: Process
                // then runs without new bytes, which lets it act on things that arrive by another
                // way, such as a command's outcome.
                state_->wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return state_->data || state_->stop; });
                // Cleared before Process runs and not after it. Data reported during Process sets
                // the flag again, so the next wait returns at once and the report is not lost.
                state_->data = false;
                // Process runs without the lock, so the port's callback can take the mutex on its
                // own thread and need not wait for a long cycle.
                lock.unlock();
                slave.Process();
                lock.lock();
            }
        });
    }
    // Stop is set under the mutex so that the thread cannot miss it between its test and its wait.
    // The join lets a running Process finish, so the slave has to live at least until this
    // destructor returns.
    ~Cycle() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stop = true;
            state_->wake.notify_one();
        }
        thread_.join();
    }

private:
    // Shared by the cycle's thread and the port's callback; both flags are read and written under
    // the mutex.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool data = false;
        bool stop = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Runs the client script with Debian's python; its JSON output.
nlohmann::json RunClient(const std::string& arguments) {
    // The time limit ends a client that hangs, so the read loop below reaches its end and the test
    // fails instead of blocking. The arguments go to the shell as they are, so they have to be
    // plain words.
    const std::string command = std::string("timeout 60 ") + SystemPython() + " " +
                                SourcePath("tests/modbus/peers/slave_client.py").string() + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string output;
    char chunk[4096];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // The exit status is not looked at: a client that failed is noticed by output that is not one
    // whole JSON document.
    pclose(pipe);
    try {
        return nlohmann::json::parse(output);
    } catch (const std::exception&) {
        ADD_FAILURE() << "client output: " << output;
        // A null result reaches Check, whose first assertion then stops the comparison.
        return nullptr;
    }
}

class SlavePeerTest : public ::testing::Test {
protected:
    // With buffering off, reads answer with the latest value in the holder. The settings are a
    // process-wide instance and are set here, before the test body builds its slave.
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.modbus.server.buffer.di", boost::any(false));
        settings.Set("protocol.modbus.server.buffer.ai", boost::any(false));
    }

    // Values of the served inputs and outcomes of the outputs: o3 answered later by a
    // "master" thread, the others at once.
    void Prepare() {
        auto& access = *f.slave->GetSlaveAccess();
        // Writes straight into the input's value holder, the place a read takes its latest value
        // from.
        auto set = [&](const std::string& id, const boost::shared_ptr<Value::EventInterface>& value) {
            *access.FindInputObjectById(id)->GetValueHolder() = value;
        };
        set("c0", Value::MakeDigitalInputEvent(2, 0, {}));
        set("c9", Value::MakeDigitalInputEvent(2, 0, {}));
        set("d0", Value::MakeDigitalInputEvent(2, 0, {}));
        set("d1", Value::MakeDigitalInputEvent(1, 0, {}));
        set("d2", Value::MakeDigitalInputEvent(2, 0, {}));
        set("f", Value::MakeAnalogEvent(1.5, 0, {}));
        set("i", Value::MakeAnalogEvent(-2.0, 0, {}));
        set("u", Value::MakeAnalogEvent(7.0, 0, {}));
        set("n", Value::MakeAnalogEvent(1.0, Value::Bitmask::Normalized, {}));
        // These sinks answer success as soon as the command arrives, so the client's write is
        // confirmed without help from another thread. The output o3 is left out because the master
        // thread answers it.
        for (const char* id : {"o0", "o1", "o2", "sp", "fl"}) {
            f.Sink(id).buffer = &f.Buffer(std::string(id) + "_buf");
            f.Sink(id).mode = CommandSink::AnswerOk;
        }
        // Stands for a master that needs time. It waits up to 30 s for the command and delays the
        // outcome by 100 ms, so the slave has to keep the client's write open meanwhile. If no
        // command comes, the thread just ends and Check finds the empty sink.
        master_ = std::thread([this] {
            CommandSink& sink = f.Sink("o3");
            if (!sink.WaitFor(1, 30000)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink.buffer = &f.Buffer("o3_buf");
            sink.Answer(*sink.Commands()[0], true);
        });
    }

    // Shared by the three tests that run the client script, so TCP, serial line and the gateway's
    // own channel have to give the same results.
    void Check(const nlohmann::json& r) {
        ASSERT_TRUE(r.is_object());
        // Coils 1 and 10 are on. The eight between them have no input object and read as 0 instead
        // of failing the request.
        EXPECT_EQ(r["read_coils"]["bits"], nlohmann::json({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_EQ(r["read_discrete"]["bits"], nlohmann::json({1, 0, 1}));
        // 1.5 is 0x3FC00000 and fills two registers, -2 as int16 is 0xFFFE, and the fourth
        // register has no object and reads as 0.
        EXPECT_EQ(r["read_holding"]["registers"], nlohmann::json({0x3FC0, 0, 0xFFFE, 0}));
        // A read that ends inside the float gets its first register alone, the high half.
        EXPECT_EQ(r["read_holding_cut"]["registers"], nlohmann::json({0x3FC0}));
        EXPECT_EQ(r["read_input"]["registers"], nlohmann::json({7, 0x7FFF}));
        for (const char* step : {"write_coil", "write_register", "write_coils", "write_registers"}) {
            EXPECT_EQ(r[step], nlohmann::json({{"ok", true}})) << step;
        }
        // Modbus exception codes: 1 is an illegal function, 2 an illegal data address, 3 an
        // illegal data value.
        EXPECT_EQ(r["bad_function"], nlohmann::json({{"exception", 1}}));
        EXPECT_EQ(r["bad_address"], nlohmann::json({{"exception", 2}}));
        EXPECT_EQ(r["bad_value"], nlohmann::json({{"exception", 3}}));
        EXPECT_EQ(r["bad_count"], nlohmann::json({{"exception", 3}}));

        // Joined before the sinks are read, so the late answer to o3 is over and no other thread
        // is still using that sink.
        if (master_.joinable()) master_.join();
        ASSERT_EQ(f.Sink("o3").Commands().size(), 1u);
        EXPECT_EQ(f.Sink("o3").Commands()[0]->GetUnsigned(), 2u);
        // The signed register value reaches the scaled output as -100. The float output gets one
        // command with 1.5, put together from its two registers.
        EXPECT_EQ(f.Sink("sp").Commands().at(0)->GetDouble(), -100.0);
        EXPECT_EQ(f.Sink("fl").Commands().at(0)->GetDouble(), 1.5);
        EXPECT_EQ(f.Sink("o0").Commands().at(0)->GetUnsigned(), 2u);
        EXPECT_EQ(f.Sink("o1").Commands().at(0)->GetUnsigned(), 1u);
        EXPECT_EQ(f.Sink("o2").Commands().at(0)->GetUnsigned(), 2u);
    }

    // The port goes before the port manager that drives it.
    void Release() { f.channel->port.reset(); }

    void TearDown() override {
        // A failed assertion can end the test before Check has joined the thread, and destroying a
        // joinable std::thread ends the whole process. The join can take as long as the thread's
        // own wait for a command.
        if (master_.joinable()) {
            f.Sink("o3").buffer = nullptr;
            master_.join();
        }
    }

    SlaveFixture f;
    std::thread master_;
};

TEST_F(SlavePeerTest, PymodbusOverTcp) {
    Manager manager(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode());
    manager.SetInterfaces(Parse(kInterfaces));
    const uint16_t number = porttest::FreePortNumber();
    PortPtr port = manager.Create(Parse("<Port class=\"TcpIpServer\"><PortNumber>" + std::to_string(number) +
                                        "</PortNumber><Interface>lo</Interface></Port>"),
                                  true);
    auto& slave = f.Make(kDevice, "mb", port);
    ASSERT_TRUE(slave.IsTcp());
    slave.capture = false;
    // The values and sinks are in place before the port's threads start, so no request can meet a
    // half-prepared slave.
    Prepare();
    port->Configure();
    manager.StartThreads();
    // The listener is opened by the manager's threads after StartThreads, so a client started
    // without this wait could be refused.
    ASSERT_TRUE(porttest::WaitUntil([&] { return manager.GetSocketManager().ListenerCount() == 1; }));
    EXPECT_FALSE(porttest::Reaches("127.0.0.2", number)) << "the slave listens on the address of \"lo\" only";
    nlohmann::json result;
    {
        Cycle cycle(slave, *port);
        result = RunClient("tcp 127.0.0.1 " + std::to_string(number) + " 1");
    }
    manager.StopThreads();
    // The local port pointer is declared after the manager and so goes before it, but the
    // fixture's channel lives on after the test body. Its reference has to be dropped here, while
    // the manager still exists.
    Release();
    // Compared after the threads have stopped, because a failed ASSERT returns from Check early
    // and must not leave them running.
    Check(result);
}

TEST_F(SlavePeerTest, PymodbusOverRtu) {
    TempDir dir;
    const std::string gatewaySide = (dir / "gw").string();
    const std::string clientSide = (dir / "client").string();
    const pid_t socat = fork();
    if (socat == 0) {
        // The two terminals are joined by socat and reachable under the two link names. Raw mode
        // without echo matters for a binary protocol: otherwise the terminal could translate bytes
        // such as 0x0D or send frames back to their sender.
        execlp("socat", "socat", ("pty,raw,echo=0,link=" + gatewaySide).c_str(),
               ("pty,raw,echo=0,link=" + clientSide).c_str(), static_cast<char*>(nullptr));
        // Reached only if socat could not be started. _exit skips the exit handlers and the stdio
        // buffers the child copied from the test process.
        _exit(127);
    }
    ASSERT_GT(socat, 0);
    // The links appear once socat has made the terminals; opening the port earlier would find no
    // device.
    const bool linked = porttest::WaitUntil(
        [&] { return access(gatewaySide.c_str(), F_OK) == 0 && access(clientSide.c_str(), F_OK) == 0; }, 5000);
    if (!linked) {
        // FAIL returns from the test, so the child is ended and collected first.
        kill(socat, SIGTERM);
        waitpid(socat, nullptr, 0);
        FAIL() << "socat made no pseudo-terminal pair";
    }
    {
        // The port list gives index 1 the path of the gateway's terminal, and the port setup below
        // refers to it by that index in its Name. The inner scope destroys manager and port before
        // socat is stopped.
        Manager manager(Gateway::ObjectLocator::Instance(),
                        Parse("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"" + gatewaySide +
                              "\"/></Ports>"),
                        SetupNode());
        PortPtr port = manager.Create(Parse("<Port class=\"SerialPort\"><Name>1</Name><Baudrate>19200</Baudrate>"
                                            "<DataBits>8</DataBits><StopBits>1</StopBits></Port>"),
                                      true);
        auto& slave = f.Make(kDevice, "mb", port);
        // The slave takes its framing from the port's class, so the same device setup now speaks
        // RTU.
        ASSERT_FALSE(slave.IsTcp());
        slave.capture = false;
        Prepare();
        port->Configure();
        manager.StartThreads();
        nlohmann::json result;
        {
            Cycle cycle(slave, *port);
            result = RunClient("rtu " + clientSide + " 1");
        }
        manager.StopThreads();
        Release();
        Check(result);
    }
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
}

TEST_F(SlavePeerTest, PymodbusOverTcpWithTheGatewaysChannel) {
    Manager manager(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode());
    manager.SetInterfaces(Parse(kInterfaces));
    const uint16_t number = porttest::FreePortNumber();
    PortPtr port = manager.Create(Parse("<Port class=\"TcpIpServer\"><PortNumber>" + std::to_string(number) +
                                        "</PortNumber><Interface>lo</Interface></Port>"),
                                  true);
    // The channel class the gateway builds for a slave drives it: woken by the port's data.
    f.gateway = std::make_unique<FakeGateway>();
    const XmlConfig::XMLNodeExt channelNode("<Channel comment=\"scada\"><Device/></Channel>");
    auto channel = std::make_unique<Channel2>(f.gateway.get(), nullptr, channelNode);
    channel->AddPort(port);
    // No Cycle object here: the channel itself runs the slave's processing once it has been
    // started.
    auto& slave = f.MakeOn(channel.get(), kDevice);
    ASSERT_TRUE(slave.IsTcp());
    slave.capture = false;
    Prepare();
    port->Configure();
    manager.StartThreads();
    ASSERT_TRUE(porttest::WaitUntil([&] { return manager.GetSocketManager().ListenerCount() == 1; }));
    channel->Start();
    const nlohmann::json result = RunClient("tcp 127.0.0.1 " + std::to_string(number) + " 1");
    channel.reset();  // the core's order: the channel before its protocols
    manager.StopThreads();
    Check(result);
}

// A read is answered on the socket manager's thread as its bytes arrive, also while the
// channel's cycle cannot run (its task runner's only worker is held); a write gives its command
// on the cycle's thread, so it waits for the worker and is answered once that runs again.
TEST_F(SlavePeerTest, ReadsAreAnsweredAsTheyArriveAndWritesOnTheChannelsCycle) {
    Manager manager(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode());
    manager.SetInterfaces(Parse(kInterfaces));
    const uint16_t number = porttest::FreePortNumber();
    PortPtr port = manager.Create(Parse("<Port class=\"TcpIpServer\"><PortNumber>" + std::to_string(number) +
                                        "</PortNumber><Interface>lo</Interface></Port>"),
                                  true);
    f.gateway = std::make_unique<FakeGateway>();
    const XmlConfig::XMLNodeExt channelNode("<Channel comment=\"scada\"><Device/></Channel>");
    auto channel = std::make_unique<Channel2>(f.gateway.get(), nullptr, channelNode);
    channel->AddPort(port);
    auto& slave = f.MakeOn(channel.get(), kDevice);
    slave.capture = false;
    *slave.GetSlaveAccess()->FindInputObjectById("f")->GetValueHolder() = Value::MakeAnalogEvent(1.5, 0, {});
    f.Sink("sp").buffer = &f.Buffer("sp_buf");
    f.Sink("sp").mode = CommandSink::AnswerOk;
    port->Configure();
    manager.StartThreads();
    ASSERT_TRUE(porttest::WaitUntil([&] { return manager.GetSocketManager().ListenerCount() == 1; }));
    channel->Start();
    const int client = porttest::ConnectFrom("127.0.0.1", number);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(porttest::WaitUntil([&] { return port->IsConnected(); }));

    // Holding registers 0-1 (the float 1.5), transaction 1, then 2.
    const std::string read1("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
    const std::string read2("\x00\x02\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
    // The answer without its two transaction bytes, so it fits both reads: length 7, unit 1,
    // function 3, four data bytes, then 1.5 as 3F C0 00 00. With the transaction that makes the 13
    // bytes read below.
    const std::string answer("\x00\x00\x00\x07\x01\x03\x04\x3F\xC0\x00\x00", 11);
    porttest::SendText(client, read1);
    EXPECT_EQ(porttest::ReadBytes(client, 13, 60000), std::string("\x00\x01", 2) + answer);

    std::promise<void> release;
    std::promise<void> held;
    // Occupies the worker until release is set. The task refers to the local promise held, so it
    // must have run before the test returns; the shared future can be copied along with the task.
    f.gateway->tasks->Post([&held, wait = release.get_future().share()] {
        held.set_value();
        wait.wait();
    });
    // Without this wait the second read could be sent while the worker is still free, and its
    // answer would prove nothing.
    held.get_future().wait();
    porttest::SendText(client, read2);
    EXPECT_EQ(porttest::ReadBytes(client, 13, 60000), std::string("\x00\x02", 2) + answer);

    // Register 40008 ("sp") set to -100: no command before the cycle runs.
    porttest::SendText(client, std::string("\x00\x03\x00\x00\x00\x06\x01\x06\x00\x07\xFF\x9C", 12));
    // Silence for 50 ms shows that the write is not confirmed early; the empty sink shows that no
    // command was given either.
    ASSERT_FALSE(porttest::Readable(client, 50));
    EXPECT_TRUE(f.Sink("sp").Commands().empty());
    release.set_value();
    // The answer to a single register write repeats the request. The value 0xFF9C is 65436, or
    // 65436 - 65536 = -100 as a signed register.
    EXPECT_EQ(porttest::ReadBytes(client, 12, 60000),
              std::string("\x00\x03\x00\x00\x00\x06\x01\x06\x00\x07\xFF\x9C", 12));
    ASSERT_EQ(f.Sink("sp").Commands().size(), 1u);
    EXPECT_EQ(f.Sink("sp").Commands().at(0)->GetDouble(), -100.0);

    ::close(client);
    channel.reset();  // the core's order: the channel before its protocols
    manager.StopThreads();
}

// A client that connects again while its write waits for the command's outcome: the outcome that
// comes later answers nothing on the new connection (that write was not sent there), whose own
// requests are answered, each once, with their own transactions.
TEST_F(SlavePeerTest, AWritesLateOutcomeNeverAnswersOnTheClientsNextConnection) {
    Manager manager(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode());
    manager.SetInterfaces(Parse(kInterfaces));
    const uint16_t number = porttest::FreePortNumber();
    PortPtr port = manager.Create(Parse("<Port class=\"TcpIpServer\"><PortNumber>" + std::to_string(number) +
                                        "</PortNumber><Interface>lo</Interface></Port>"),
                                  true);
    f.gateway = std::make_unique<FakeGateway>();
    const XmlConfig::XMLNodeExt channelNode("<Channel comment=\"scada\"><Device/></Channel>");
    auto channel = std::make_unique<Channel2>(f.gateway.get(), nullptr, channelNode);
    channel->AddPort(port);
    auto& slave = f.MakeOn(channel.get(), kDevice);
    slave.capture = false;
    *slave.GetSlaveAccess()->FindInputObjectById("f")->GetValueHolder() = Value::MakeAnalogEvent(1.5, 0, {});
    // No answer mode is set on this sink, so the command stays open until the test calls Answer
    // itself.
    CommandSink& sink = f.Sink("o3");
    sink.buffer = &f.Buffer("o3_buf");
    port->Configure();
    manager.StartThreads();
    ASSERT_TRUE(porttest::WaitUntil([&] { return manager.GetSocketManager().ListenerCount() == 1; }));
    channel->Start();

    // The transaction's high byte is 0 and its low byte is the argument. The pieces have explicit
    // lengths because of the zero bytes in them.
    const auto read = [](char transaction) {
        return std::string("\x00", 1) + transaction + std::string("\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 10);
    };
    const auto answer = [](char transaction) {
        return std::string("\x00", 1) + transaction + std::string("\x00\x00\x00\x07\x01\x03\x04\x3F\xC0\x00\x00", 11);
    };
    const int first = porttest::ConnectFrom("127.0.0.1", number);
    ASSERT_GE(first, 0);
    // Coil 4 ("o3") on, transaction 5: its command waits for its outcome.
    porttest::SendText(first, std::string("\x00\x05\x00\x00\x00\x06\x01\x05\x00\x03\xFF\x00", 12));
    // The write must have become a command before the client connects again, or the test would not
    // have an outcome pending across the change of connection.
    ASSERT_TRUE(sink.WaitFor(1, 60000));

    const int second = porttest::ConnectFrom("127.0.0.1", number);
    ASSERT_GE(second, 0);
    // The new connection replaces the old one: the server closes the first socket, while the
    // command started over it is still open.
    EXPECT_TRUE(porttest::PeerClosed(first, 60000));
    porttest::SendText(second, read('\x07'));
    EXPECT_EQ(porttest::ReadBytes(second, 13, 60000), answer('\x07'));

    sink.Answer(*sink.Commands()[0], true);
    // The outcome has been given by now. A confirmation sent to this connection by mistake would
    // carry transaction 5 and come ahead of the answer to this read, so the 13 bytes compared
    // below would differ.
    porttest::SendText(second, read('\x08'));
    EXPECT_EQ(porttest::ReadBytes(second, 13, 60000), answer('\x08'));

    ::close(first);
    ::close(second);
    channel.reset();  // the core's order: the channel before its protocols
    manager.StopThreads();
}

}  // namespace
