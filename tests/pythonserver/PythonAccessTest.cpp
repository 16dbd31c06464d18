// Python points from a setup fixture, computed by the real lumoxpythonserver with the functions
// module tests/pythonserver/functions/points.py: creation, order, first calculation, results
// that follow their arguments, a server killed mid-run, and a point that reads a missing one.
#include "formula/PythonAccess.h"
#include "database/HolderAccess.h"

#include "ServerHarness.h"
#include "database/AccessFactories.h"
#include "formula/FormulaTestSupport.h"
#include "runtime/TaskIo.h"
#include "runtime/ValueStore.h"
#include "storage/EventBufferFactory.h"
#include "support/LogCapture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Value::Bitmask;

// A point whose function never returns (AI_p7, from AI_u_t2_buf) and one that answers (AI_p8,
// the power of AI_u_t1_buf and AI_i_t1_buf).
const char kStuckAndPower[] =
    "<PyFunction id='AI_p7' type='AI' oldId='7'><Buffer id='AI_p7_t1_buf'/><Expression><Operation>stall</Operation>"
    "<a value='AI_u_value' buffer='AI_u_t2_buf'/><Filter class='AddToBuffer'><Target ref='AI_p7_t1_buf'/></Filter>"
    "</Expression></PyFunction>"
    "<PyFunction id='AI_p8' type='AI' oldId='8'><Buffer id='AI_p8_t1_buf'/><Expression><Operation>power</Operation>"
    "<a value='AI_u_value' buffer='AI_u_t1_buf'/><a value='AI_i_value' buffer='AI_i_t1_buf'/>"
    "<Filter class='AddToBuffer'><Target ref='AI_p8_t1_buf'/></Filter></Expression></PyFunction>";

class PythonAccessTest : public FormulaFixture {
protected:
    void SetUp() override {
        FormulaFixture::SetUp();
        auto& settings = System::Settings::Instance();
        settings.Set("python.server.path", boost::any(std::filesystem::path(PYTHON_SERVER_EXE)));
        settings.Set("python.run.path", boost::any(dir.Path() / "run"));
        settings.Set("python.server.start-timeout-ms", uint32_t(20000));
        settings.Set("python.server.timeout-ms", uint32_t(3000));
        Database::SetBufferFactory(Database::CreateEventBuffer);
        System::ValueStore::Set("isGatewayInitialized", false);
        values.InitialValue("AI_u_value", Analog(5.0));
        values.InitialValue("AI_i_value", Analog(2.0));
        for (const char* id : {"AI_u_t1_buf", "AI_i_t1_buf", "AI_u_t2_buf", "AI_u_t3_buf", "AI_i_t3_buf", "AI_p1_t2_buf"}) {
            AddBuffer(id);
        }
        std::ifstream in(SourcePath("tests/pythonserver/fixtures/pyfunctions.xml"));
        std::stringstream text;
        text << in.rdbuf();
        document = Xml(text.str());
        device = std::string(document.getName() ? document.getName() : "") == "Device" ? document
                                                                                       : document.GetChild("Device");
        ASSERT_FALSE(device.isEmpty());
        access = std::make_unique<Python::PythonAccess>(&ObjectLocator::Instance(), values, values,
                                                        pytest::ModulePath("points"));
        access->SetName("Python");
        access->SetLogger(log4cxx::Logger::getLogger("Gateway.Python"));
    }
    void TearDown() override {
        System::ValueStore::Set("isGatewayInitialized", false);
        access.reset();
        Database::SetBufferFactory({});
        auto& settings = System::Settings::Instance();
        for (const char* key : {"python.server.path", "python.run.path", "python.server.start-timeout-ms",
                                "python.server.timeout-ms"}) {
            settings.Erase(key);
        }
        FormulaFixture::TearDown();
    }

    // Creates the objects and configures every chain, as the gateway core does.
    void Create() { Create(device.GetChild("Functions")); }
    void Create(const XmlConfig::XMLNodeExt& functions) {
        access->CreateObjects(functions, log4cxx::Logger::getLogger("Gateway.Python.Objects"), nullptr, nullptr, runner,
                              all);
        for (auto& [id, head] : access->GetFilterHeads()) {
            head->Configure(ObjectLocator::Instance());
        }
    }
    // A new access whose server gives each call that long.
    void RenewAccess(uint32_t timeoutMs) {
        access.reset();
        System::Settings::Instance().Set("python.server.timeout-ms", timeoutMs);
        access = std::make_unique<Python::PythonAccess>(&ObjectLocator::Instance(), values, values,
                                                        pytest::ModulePath("points"));
        access->SetLogger(log4cxx::Logger::getLogger("Gateway.Python"));
    }
    // A new access on a server of its own with these time limits: a call's, the first back-off
    // and the longest it grows to. Null (and a failure) when the server does not start.
    std::shared_ptr<PythonCalc::PythonServerProcess> RenewAccessOnServer(std::chrono::milliseconds exchange,
                                                                         std::chrono::milliseconds restart,
                                                                         std::chrono::milliseconds longest) {
        access.reset();
        PythonCalc::PythonServerOptions options = Python::ServerOptionsFromSettings(pytest::ModulePath("points"));
        options.exchangeTimeout = exchange;
        options.restartDelay = restart;
        options.longestBackoff = longest;
        auto server =
            std::make_shared<PythonCalc::PythonServerProcess>(options, log4cxx::Logger::getLogger("Gw.PythonAccess"));
        if (server->Start() != 0) {
            ADD_FAILURE() << "the server did not start";
            return nullptr;
        }
        access = std::make_unique<Python::PythonAccess>(&ObjectLocator::Instance(), values, values, server);
        access->SetLogger(log4cxx::Logger::getLogger("Gateway.Python"));
        return server;
    }
    // The arguments change every 100 ms for 3 s: at each change `push` gives the other points
    // theirs, then AI_i_t1_buf takes its own, and AI_p8 (power) follows each change. `slowest`
    // is the longest it took.
    void PowerFollowsEveryChange(const std::function<void(int, boost::posix_time::ptime)>& push,
                                 std::chrono::steady_clock::duration& slowest) {
        slowest = {};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 30; ++i) {
            const auto time = At("2024-01-01 10:00:00") + boost::posix_time::milliseconds(100 * i);
            push(i, time);
            const auto pushed = std::chrono::steady_clock::now();
            Buffer("AI_i_t1_buf").Push(Analog(2.0 + i, time));
            ASSERT_TRUE(WaitFor(
                [&] {
                    const std::vector<EventPtr> held = Held("AI_p8_t1_buf");
                    return !held.empty() && held.back()->GetDouble() == 5.0 * (2.0 + i);
                },
                std::chrono::seconds(20)))
                << i;
            slowest = std::max(slowest, std::chrono::steady_clock::now() - pushed);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
        }
    }
    void Start() {
        access->CollectObjectIds();
        access->FirstCalculation();
        if (!WaitFor([&] { return access->IsInitialized(); }, std::chrono::seconds(20))) {
            for (auto& [id, head] : access->GetFilterHeads()) {
                if (auto* e = dynamic_cast<Filter::Expression::Base*>(head)) {
                    ADD_FAILURE() << id << " initialized " << e->IsInitialized() << " disabled " << e->IsDisabled()
                                  << " enabled " << e->IsEnabled();
                }
            }
            FAIL() << "not initialised";
        }
        System::ValueStore::Set("isGatewayInitialized", true);
    }

    std::vector<EventPtr> Held(const std::string& bufferId) {
        auto* entry = dynamic_cast<TemplateId<Database::DataEventBufferInterface>*>(ObjectLocator::Get(bufferId));
        EXPECT_NE(entry, nullptr) << bufferId;
        std::vector<EventPtr> events;
        if (entry == nullptr) return events;
        std::lock_guard<std::mutex> lock(entry->Get()->GetMutex());
        for (auto it = entry->Get()->Begin(); it != entry->Get()->End(); ++it) {
            events.push_back((*it)->GetEvent());
        }
        return events;
    }
    bool HeldCount(const std::string& bufferId, std::size_t count) {
        const bool ok = WaitFor([&] { return Held(bufferId).size() == count; }, std::chrono::seconds(20));
        if (!ok) {
            for (const auto& event : Held(bufferId)) ADD_FAILURE() << bufferId << " holds " << *event;
        }
        return ok;
    }
    double ValueOf(const std::string& id) {
        auto* entry = dynamic_cast<TemplateId<EventPtr>*>(ObjectLocator::Get(id));
        EXPECT_NE(entry, nullptr) << id;
        if (entry == nullptr) return -1;
        EventPtr value = Gateway::Database::LoadHolder(entry->Get());
        return value ? value->GetDouble() : -1;
    }
    BufferDouble& Buffer(const std::string& id) {
        for (auto& buffer : buffers) {
            if (buffer->GetId() == id) return *buffer;
        }
        throw std::runtime_error("no buffer " + id);
    }
    std::vector<std::string> Order() const {
        std::vector<std::string> ids;
        for (auto* object : access->GetCalculationOrder()) ids.push_back(object->GetId());
        return ids;
    }

    XmlConfig::XMLNodeExt document;
    XmlConfig::XMLNodeExt device;
    std::unique_ptr<Python::PythonAccess> access;
    std::vector<Database::DbObject*> all;
};

TEST_F(PythonAccessTest, CreationWritesClassesAndNullCountersAndOrdersByReference) {
    LogCapture capture("Gateway.Python");
    Create();
    EXPECT_EQ(all.size(), 5u);
    const auto functions = device.GetChild("Functions");
    const auto p1 = functions.FindByAttribute("id", "AI_p1", -1);
    EXPECT_STREQ(p1.GetChild("Buffer").GetAttribute("nullCounter"), "1");
    EXPECT_STREQ(p1.GetChild("Expression").GetAttribute("class"), "PyAny");
    EXPECT_STREQ(p1.GetChild("Expression").GetAttribute("id"), "");  // the expression id is not written
    // the expression ids count the element's children: MxValue, Buffer, Expression
    EXPECT_TRUE(ObjectLocator::Contains("AI_p1_expr_3"));
    EXPECT_TRUE(ObjectLocator::Contains("AI_p6_expr_2"));
    EXPECT_TRUE(access->GetFilterHeads().count("AI_p1_expr_3"));
    EXPECT_EQ(capture.Count("Associated operation: power with id: "), 1u);

    access->CollectObjectIds();
    EXPECT_EQ(Order(), (std::vector<std::string>{"AI_p1", "DI_p3", "CN_p4", "AI_p6", "AI_p2"}));
    EXPECT_EQ(capture.Count("AI_p99_value"), 1u);  // the point that reads a missing one is disabled

    const auto tree = access->ObjectsToPtree();
    EXPECT_EQ(tree.get<std::string>("0.type"), "DI");
    EXPECT_EQ(tree.get<std::string>("0.id"), "DI_p3");
    EXPECT_EQ(tree.get<std::string>("1.id"), "AI_p2");
    EXPECT_EQ(tree.get<std::string>("4.type"), "CN");

    // the access takes its names out of the locator and stops its server
    const pid_t pid = access->GetServer()->ServerPid();
    ASSERT_GT(pid, 0);
    access.reset();
    EXPECT_FALSE(ObjectLocator::Contains("AI_p1_expr_3"));
    EXPECT_FALSE(ObjectLocator::Contains("AI_p1"));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(PythonAccessTest, PointsFollowTheirArguments) {
    Create();
    Start();
    // first results: the values take them; a buffer takes one before the gateway's
    // initialisation only when it carries Ingore_init (a constant operand, or a chain that starts
    // with the Python point's buffer)
    EXPECT_DOUBLE_EQ(ValueOf("AI_p1_value"), 10.0);
    EXPECT_TRUE(Held("AI_p1_t1_buf").empty());
    ASSERT_TRUE(HeldCount("AI_p2_t1_buf", 1));
    EXPECT_DOUBLE_EQ(Held("AI_p2_t1_buf")[0]->GetDouble(), 19.5);  // after AI_p1: its value is there
    EXPECT_TRUE(Held("AI_p2_t1_buf")[0]->GetBits().Test(Bitmask::FFCalc));
    EXPECT_TRUE(Held("AI_p2_t1_buf")[0]->GetBits().Test(Bitmask::Ingore_init));
    ASSERT_TRUE(HeldCount("DI_p3_t1_buf", 1));
    EXPECT_EQ(Held("DI_p3_t1_buf")[0]->GetUnsigned(), 1u);
    EXPECT_TRUE(Held("DI_p3_t1_buf")[0]->HasTime());
    EXPECT_TRUE(Held("DI_p3_t1_buf")[0]->GetBits().Test(Bitmask::Ingore_init));
    ASSERT_TRUE(HeldCount("CN_p4_t1_buf", 1));
    EXPECT_EQ(Held("CN_p4_t1_buf")[0]->GetInt(), 7);
    EXPECT_TRUE(Held("AI_p6_t1_buf").empty());

    // u becomes 20
    Buffer("AI_u_t1_buf").Push(Analog(20.0, At("2024-01-01 10:00:01")));
    Buffer("AI_u_t2_buf").Push(Analog(20.0, At("2024-01-01 10:00:01")));
    Buffer("AI_u_t3_buf").Push(Analog(20.0, At("2024-01-01 10:00:01")));
    ASSERT_TRUE(HeldCount("AI_p1_t1_buf", 1));
    EXPECT_DOUBLE_EQ(Held("AI_p1_t1_buf")[0]->GetDouble(), 40.0);
    EXPECT_FALSE(Held("AI_p1_t1_buf")[0]->GetBits().Test(Bitmask::FFCalc));
    EXPECT_DOUBLE_EQ(ValueOf("AI_p1_value"), 40.0);
    ASSERT_TRUE(HeldCount("AI_p2_t1_buf", 2));  // the chained point follows
    EXPECT_DOUBLE_EQ(Held("AI_p2_t1_buf")[1]->GetDouble(), 79.5);
    ASSERT_TRUE(HeldCount("DI_p3_t1_buf", 2));
    EXPECT_EQ(Held("DI_p3_t1_buf")[1]->GetUnsigned(), 2u);
    EXPECT_EQ(Held("DI_p3_t1_buf")[1]->GetTime(), At("2024-01-01 10:00:01"));
    ASSERT_TRUE(HeldCount("CN_p4_t1_buf", 2));
    EXPECT_EQ(Held("CN_p4_t1_buf")[1]->GetInt(), 22);

    // then i becomes 3
    Buffer("AI_i_t1_buf").Push(Analog(3.0, At("2024-01-01 10:00:02")));
    ASSERT_TRUE(HeldCount("AI_p1_t1_buf", 2));
    EXPECT_DOUBLE_EQ(Held("AI_p1_t1_buf")[1]->GetDouble(), 60.0);
    ASSERT_TRUE(HeldCount("AI_p2_t1_buf", 3));
    EXPECT_DOUBLE_EQ(Held("AI_p2_t1_buf")[2]->GetDouble(), 119.5);
}

TEST_F(PythonAccessTest, KilledServerIsReplacedAndEveryPointAssociatedAgain) {
    LogCapture capture("Gateway.Python");
    Create();
    Start();
    ASSERT_TRUE(HeldCount("DI_p3_t1_buf", 1));
    const auto& server = access->GetServer();
    ASSERT_TRUE(server);
    const pid_t first = server->ServerPid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);

    // the calculation that meets the dead server has no result; the server is reaped
    Buffer("AI_u_t1_buf").Push(Analog(20.0, At("2024-01-01 10:00:01")));
    ASSERT_TRUE(WaitFor([&] { return capture.Count("Failed to calculate: ") == 1u; }, std::chrono::seconds(20)));
    EXPECT_EQ(server->ServerPid(), -1);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);  // no zombie left: already reaped

    // the next ones start a new server that knows every function again
    Buffer("AI_u_t1_buf").Push(Analog(30.0, At("2024-01-01 10:00:02")));
    ASSERT_TRUE(HeldCount("AI_p1_t1_buf", 1));
    EXPECT_DOUBLE_EQ(Held("AI_p1_t1_buf")[0]->GetDouble(), 60.0);
    Buffer("AI_u_t2_buf").Push(Analog(30.0, At("2024-01-01 10:00:02")));
    ASSERT_TRUE(HeldCount("DI_p3_t1_buf", 2));
    EXPECT_EQ(Held("DI_p3_t1_buf")[1]->GetUnsigned(), 2u);
    EXPECT_NE(server->ServerPid(), first);
    EXPECT_EQ(server->Restarts(), 1u);
}

TEST_F(PythonAccessTest, FunctionThatNeverReturnsTimesOutAndTheOthersGoOn) {
    LogCapture capture("Gateway.Python");
    RenewAccess(500);
    auto functions = Xml("<Functions>" + std::string(kStuckAndPower) + "</Functions>");
    Create(functions);
    const pid_t first = access->GetServer()->ServerPid();
    access->CollectObjectIds();
    access->FirstCalculation();  // AI_p7 first: its call times out and the server is replaced
    EXPECT_EQ(capture.Count("Failed to calculate: -630"), 1u);
    ASSERT_TRUE(HeldCount("AI_p8_t1_buf", 1));
    EXPECT_DOUBLE_EQ(Held("AI_p8_t1_buf")[0]->GetDouble(), 10.0);
    // The stuck point's value is not current: marked Invalid.
    ASSERT_TRUE(HeldCount("AI_p7_t1_buf", 1));
    EXPECT_TRUE(Held("AI_p7_t1_buf")[0]->GetBits().Test(Bitmask::Invalid));
    EXPECT_NE(access->GetServer()->ServerPid(), first);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);

    Buffer("AI_i_t1_buf").Push(Analog(4.0, At("2024-01-01 10:00:01")));
    ASSERT_TRUE(HeldCount("AI_p8_t1_buf", 2));
    EXPECT_DOUBLE_EQ(Held("AI_p8_t1_buf")[1]->GetDouble(), 20.0);
}

// Functions that loop for ever hold up only the Python points: a periodic task on the two workers
// the objects share keeps its rate while the stuck functions' arguments keep changing.
TEST_F(PythonAccessTest, AStuckFunctionLeavesTheSharedWorkersToTheOthers) {
    RenewAccess(500);
    auto functions = Xml(
        "<Functions>" + std::string(kStuckAndPower) +
        "<PyFunction id='AI_p9' type='AI' oldId='9'><Buffer id='AI_p9_t1_buf'/><Expression><Operation>stall</Operation>"
        "<a value='AI_u_value' buffer='AI_u_t3_buf'/><Filter class='AddToBuffer'><Target ref='AI_p9_t1_buf'/></Filter>"
        "</Expression></PyFunction>"
        "</Functions>");
    Create(functions);
    access->CollectObjectIds();
    access->FirstCalculation();

    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();
    runner->AddAutoTask("unrelated point", [ticks] { ++*ticks; }, boost::posix_time::milliseconds(100),
                        boost::posix_time::milliseconds(100), true, true);
    // The stuck functions' arguments change every 100 ms, the healthy one's every 200 ms.
    for (int i = 1; i <= 30; ++i) {
        const auto time = At("2024-01-01 10:00:00") + boost::posix_time::milliseconds(100 * i);
        Buffer("AI_u_t2_buf").Push(Analog(5.0 + i, time));
        Buffer("AI_u_t3_buf").Push(Analog(5.0 + i, time));
        if (i % 2 == 0) Buffer("AI_i_t1_buf").Push(Analog(2.0 + i, time));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
    }
    const int got = ticks->load();
    const double expected = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 0.1;
    EXPECT_GE(got, expected * 0.9 - 1) << got << " of " << expected;
    // The healthy point went on, and the stuck one is marked Invalid.
    ASSERT_TRUE(WaitFor([&] { return Held("AI_p8_t1_buf").size() >= 10; }, std::chrono::seconds(20)));
    ASSERT_FALSE(Held("AI_p7_t1_buf").empty());
    EXPECT_TRUE(Held("AI_p7_t1_buf").back()->GetBits().Test(Bitmask::Invalid));
}

// A function that never returns is tried again each time its back-off has passed; meanwhile the
// other points are calculated on time, each change within a fraction of the call's time limit.
TEST_F(PythonAccessTest, WhileAStuckFunctionIsTriedAgainTheOthersRunOnTime) {
    LogCapture capture("Gw.PythonAccess");
    const auto server = RenewAccessOnServer(std::chrono::milliseconds(1000), std::chrono::milliseconds(200),
                                            std::chrono::milliseconds(200));
    ASSERT_NE(server, nullptr);
    auto functions = Xml("<Functions>" + std::string(kStuckAndPower) + "</Functions>");
    Create(functions);
    access->CollectObjectIds();
    access->FirstCalculation();  // the stuck one's first call times out on the server of all
    ASSERT_TRUE(HeldCount("AI_p8_t1_buf", 1));

    // Both points' arguments change every 100 ms for 3 s: the stuck one is tried about every
    // 1.2 s, and each try waits out the whole second.
    std::chrono::steady_clock::duration slowest{};
    ASSERT_NO_FATAL_FAILURE(PowerFollowsEveryChange(
        [&](int i, boost::posix_time::ptime time) { Buffer("AI_u_t2_buf").Push(Analog(5.0 + i, time)); }, slowest));
    EXPECT_LT(slowest, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    EXPECT_GE(capture.Count("Python function stall did not answer within 1000 ms: its server is stopped"), 1u);
    EXPECT_GT(server->Backoff(1).count(), 0);
    ASSERT_FALSE(Held("AI_p7_t1_buf").empty());
    EXPECT_TRUE(Held("AI_p7_t1_buf").back()->GetBits().Test(Bitmask::Invalid));
}

// Python points whose functions stop answering: their first calculation times out on the server
// of all, and from then on their updates run on servers of their own. The server of all is never
// stopped again, and the healthy point follows each change of its arguments well within the time
// limit; a function that answers again computes its point again.
struct StuckPoints {
    const char* name;
    std::vector<const char*> operations;  // of AI_p7 and AI_p9 (reading AI_u_t2_buf, AI_u_t3_buf)
    bool recovers;                         // the flag of stall_while_flagged goes away midway
};

void PrintTo(const StuckPoints& c, std::ostream* os) { *os << c.name; }

class PythonAccessStuck : public PythonAccessTest, public ::testing::WithParamInterface<StuckPoints> {};

TEST_P(PythonAccessStuck, StuckFunctionsNeverComeBackToTheServerOfAll) {
    const StuckPoints& c = GetParam();
    LogCapture capture("Gw.PythonAccess");
    const pytest::StuckFlag flag(dir.Path());
    const auto server = RenewAccessOnServer(std::chrono::milliseconds(1000), std::chrono::milliseconds(200),
                                            std::chrono::milliseconds(400));
    ASSERT_NE(server, nullptr);
    const char* ids[] = {"AI_p7", "AI_p9"};
    const char* buffers[] = {"AI_u_t2_buf", "AI_u_t3_buf"};
    std::string text = "<Functions>";
    for (std::size_t i = 0; i < c.operations.size(); ++i) {
        const std::string id = ids[i];
        text += "<PyFunction id='" + id + "' type='AI' oldId='" + id.substr(4) + "'><Buffer id='" + id +
                "_t1_buf'/><Expression><Operation>" + c.operations[i] + "</Operation><a value='AI_u_value' buffer='" +
                buffers[i] + "'/><Filter class='AddToBuffer'><Target ref='" + id + "_t1_buf'/></Filter></Expression>"
                "</PyFunction>";
    }
    text += "<PyFunction id='AI_p8' type='AI' oldId='8'><Buffer id='AI_p8_t1_buf'/><Expression><Operation>power"
            "</Operation><a value='AI_u_value' buffer='AI_u_t1_buf'/><a value='AI_i_value' buffer='AI_i_t1_buf'/>"
            "<Filter class='AddToBuffer'><Target ref='AI_p8_t1_buf'/></Filter></Expression></PyFunction></Functions>";
    auto functions = Xml(text);
    Create(functions);
    std::vector<uint16_t> stuck;
    for (std::size_t i = 0; i < c.operations.size(); ++i) {
        auto* expression =
            dynamic_cast<Filter::Expression::PyAny*>(access->GetFilterHeads().at(std::string(ids[i]) + "_expr_2"));
        ASSERT_NE(expression, nullptr);
        stuck.push_back(expression->GetOperationId());
        EXPECT_FALSE(server->HasOwnServer(stuck.back()));
    }
    access->CollectObjectIds();
    access->FirstCalculation();  // each stuck one's first call times out on the server of all
    ASSERT_TRUE(HeldCount("AI_p8_t1_buf", 1));
    for (uint16_t handle : stuck) EXPECT_TRUE(server->HasOwnServer(handle));
    const pid_t shared = server->ServerPid();
    const unsigned restarts = server->Restarts();
    EXPECT_EQ(restarts, c.operations.size());

    // The arguments of all points change every 100 ms for 3 s.
    std::chrono::steady_clock::duration slowest{};
    ASSERT_NO_FATAL_FAILURE(PowerFollowsEveryChange(
        [&](int i, boost::posix_time::ptime time) {
            if (c.recovers && i == 10) flag.Remove();
            for (std::size_t k = 0; k < c.operations.size(); ++k) Buffer(buffers[k]).Push(Analog(5.0 + i, time));
        },
        slowest));
    EXPECT_LT(slowest, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    for (std::size_t k = 0; k < c.operations.size(); ++k) {
        const std::string held = std::string(ids[k]) + "_t1_buf";
        if (c.recovers) {
            // computed again from its own server
            Buffer(buffers[k]).Push(Analog(99.0, At("2024-01-01 10:00:10")));
            ASSERT_TRUE(WaitFor([&] {
                const std::vector<EventPtr> events = Held(held);
                return !events.empty() && events.back()->GetDouble() == 7.0 &&
                       !events.back()->GetBits().Test(Bitmask::Invalid);
            })) << held;
            EXPECT_EQ(server->Backoff(stuck[k]).count(), 0);
            EXPECT_GT(server->OwnServerPid(stuck[k]), 0);
        } else {
            ASSERT_TRUE(WaitFor([&] {
                return capture.Count(std::string("Python function ") + c.operations[k] +
                                     " did not answer within 1000 ms: its server is stopped") >= 1;
            })) << c.operations[k];
            ASSERT_FALSE(Held(held).empty());
            EXPECT_TRUE(Held(held).back()->GetBits().Test(Bitmask::Invalid));
        }
        EXPECT_TRUE(server->HasOwnServer(stuck[k]));
    }
    EXPECT_EQ(server->ServerPid(), shared);
    EXPECT_EQ(server->Restarts(), restarts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonAccessStuck,
                         ::testing::Values(StuckPoints{"OneStuck", {"stall"}, false},
                                           StuckPoints{"TwoStuck", {"stall", "hang"}, false},
                                           StuckPoints{"OneThatRecovers", {"stall_while_flagged"}, true}),
                         [](const ::testing::TestParamInfo<StuckPoints>& info) { return std::string(info.param.name); });

// Functions that stop answering while the unit runs, one, two or three at a time. Each call of
// theirs that hangs holds a server of the others for a moment, never for the time limit: the
// healthy point follows every change of its arguments within its period (1 s), while the stuck
// calls wait out their first time-out and after it.
class PythonAccessStopsAnswering : public PythonAccessTest, public ::testing::WithParamInterface<int> {};

TEST_P(PythonAccessStopsAnswering, TheOthersGetEveryUpdateWithinTheirPeriod) {
    const int stuck = GetParam();
    LogCapture capture("Gw.PythonAccess");
    const pytest::StuckFlag flag(dir.Path());
    flag.Remove();  // they answer at first
    // A real installation's limits: 5 s for a call, a first back-off of 5 s.
    const auto server = RenewAccessOnServer(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                            std::chrono::milliseconds(300000));
    ASSERT_NE(server, nullptr);
    const char* ids[] = {"AI_p7", "AI_p9", "AI_p10"};
    const char* buffers[] = {"AI_u_t2_buf", "AI_u_t3_buf", "AI_i_t3_buf"};
    std::string text = "<Functions>";
    for (int k = 0; k < stuck; ++k) {
        const std::string id = ids[k];
        text += "<PyFunction id='" + id + "' type='AI' oldId='" + id.substr(4) + "'><Buffer id='" + id +
                "_t1_buf'/><Expression><Operation>answers_until_flagged_" + std::to_string(k + 1) +
                "</Operation><a value='AI_u_value' buffer='" + buffers[k] + "'/><Filter class='AddToBuffer'><Target ref='" +
                id + "_t1_buf'/></Filter></Expression></PyFunction>";
    }
    text += "<PyFunction id='AI_p8' type='AI' oldId='8'><Buffer id='AI_p8_t1_buf'/><Expression><Operation>power"
            "</Operation><a value='AI_u_value' buffer='AI_u_t1_buf'/><a value='AI_i_value' buffer='AI_i_t1_buf'/>"
            "<Filter class='AddToBuffer'><Target ref='AI_p8_t1_buf'/></Filter></Expression></PyFunction></Functions>";
    auto functions = Xml(text);
    Create(functions);
    ASSERT_NO_FATAL_FAILURE(Start());

    // Every point's arguments change once a second for 12 s; from the second change on the
    // stuck ones do not answer, and their first calls time out about 5 s later.
    const std::chrono::milliseconds period(1000);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowest{};
    for (int i = 1; i <= 12; ++i) {
        const auto time = At("2024-01-01 10:00:00") + boost::posix_time::seconds(i);
        if (i == 2) flag.Set();
        for (int k = 0; k < stuck; ++k) Buffer(buffers[k]).Push(Analog(5.0 + i, time));
        const auto pushed = std::chrono::steady_clock::now();
        Buffer("AI_i_t1_buf").Push(Analog(2.0 + i, time));
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<EventPtr> held = Held("AI_p8_t1_buf");
                return !held.empty() && held.back()->GetDouble() == 5.0 * (2.0 + i);
            },
            std::chrono::seconds(20)))
            << i;
        const auto took = std::chrono::steady_clock::now() - pushed;
        EXPECT_LT(took, period) << "change " << i << " took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        slowest = std::max(slowest, took);
        std::this_thread::sleep_until(start + period * i);
    }
    RecordProperty("slowest_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // Each stuck function timed out once on a server of the others and runs on its own now.
    for (int k = 1; k <= stuck; ++k) {
        const std::string name = "answers_until_flagged_" + std::to_string(k);
        EXPECT_TRUE(WaitFor([&] {
            return capture.Count("Python function " + name + " did not answer within 5000 ms: the server is stopped") ==
                   1;
        })) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonAccessStopsAnswering, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Stuck";
                         });

TEST_F(PythonAccessTest, SecondPointWithTheSameIdIsRefused) {
    LogCapture capture("Gateway.Python");
    Create();
    auto functions = Xml(
        "<Functions><PyFunction id='AI_p1' type='AI' oldId='9'><Expression><Operation>total</Operation>"
        "<a value='AI_u_value'/></Expression></PyFunction></Functions>");
    access->CreateObjects(functions, log4cxx::Logger::getLogger("Gateway.Python.Objects"), nullptr, nullptr, runner,
                          all);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(capture.Count("Python point AI_p1 is defined twice"), 1u);
    EXPECT_STREQ(functions.GetChild("PyFunction").GetChild("Expression").GetAttribute("class"), "");
}

TEST_F(PythonAccessTest, UnknownTypeAndMissingIdAreRefused) {
    auto wrongType = Xml("<Functions><PyFunction id='DO_p7' type='DO'/></Functions>");
    EXPECT_THROW(access->CreateObjects(wrongType, nullptr, nullptr, nullptr, runner, all), std::runtime_error);
    auto noId = Xml("<Functions><PyFunction type='AI'/></Functions>");
    EXPECT_THROW(access->CreateObjects(noId, nullptr, nullptr, nullptr, runner, all), XmlConfig::AttributeNotFound);
    EXPECT_TRUE(all.empty());
}

}  // namespace
