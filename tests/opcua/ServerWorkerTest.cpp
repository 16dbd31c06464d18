// The OPC UA server on its channel, run by the task runner's workers as lumox-app runs it: with
// one worker ("thread.count" 1) or two, alone on the runner or beside another task. The server
// answers its client at once in every case, and the runner's other work (posted functions and
// timers of other tasks) runs at once while the server is idle: no worker waits in the server
// while the runner has nobody else for that work. Nor does the channel spin while nothing comes.
#include "ServerFixture.h"

#include "../uastack/RawClient.h"
#include "protocol/Channel2.h"
#include "runtime/TaskIo.h"
#include "setup/SetupProtocol.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::ServerFixture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 40;
constexpr int kProbes = 40;
// A median above this means the work waited for the server's timers (up to 50 ms each).
constexpr auto kPromptMedian = std::chrono::milliseconds(15);
// Runs of the idle channel per second: the server's own timers come every 50 ms or so; a
// channel that polls comes thousands of times.
constexpr double kMostIdleRunsPerSecond = 200;

struct WorkerCase {
    const char* name;
    unsigned threads;   // "thread.count"
    bool besideTask;    // another task of the runner must run while the server is idle
};
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Clock::duration Median(std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A task of the runner that notes when it ran; the test waits for each run it asked for.
class Neighbour {
public:
    explicit Neighbour(Gw::TaskIo& runner) : runner_(runner) {
        task_ = runner.AddErrTask("neighbour", [this](const boost::system::error_code& ec) {
            if (!ec) Ran();
        });
    }
    ~Neighbour() { task_->CancelAndWait(); }
    // How long after being posted a posted function ran.
    Clock::duration Posted() {
        const uint64_t before = Runs();
        const auto posted = Clock::now();
        runner_.Post([this] { Ran(); });
        return WaitAfter(before) - posted;
    }
    // How long after its time a timer of the task ran.
    Clock::duration Timer(std::chrono::milliseconds in) {
        const uint64_t before = Runs();
        const auto due = Clock::now() + in;
        task_->StartIn(boost::posix_time::milliseconds(in.count()));
        return WaitAfter(before) - due;
    }

private:
    void Ran() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++runs_;
        lastRun_ = Clock::now();
        ran_.notify_all();
    }
    uint64_t Runs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }
    Clock::time_point WaitAfter(uint64_t before) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ran_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_ > before; })) {
            ADD_FAILURE() << "the task did not run";
            return Clock::now();
        }
        return lastRun_;
    }

    Gw::TaskIo& runner_;
    Gateway::ErrTaskIo* task_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ran_;
    uint64_t runs_ = 0;
    Clock::time_point lastRun_;
};

class ServerWorkerTest : public ::testing::TestWithParam<WorkerCase> {
protected:
    void TearDown() override {
        // The core's order: the channel first, then its protocols.
        channel.reset();
        server.reset();
    }

    ServerFixture f;   // the settings and the database doubles the server is built on
    lumox::test::FakeGateway gateway;
    CSetupChannel setupChannel{0, 0, 5, false, -1, false};
    uint16_t port = lumox::test::FreePortNumber();
    XmlConfig::XMLNodeExt channelNode{ChannelXml(port).c_str()};
    std::unique_ptr<Channel2> channel;
    std::unique_ptr<OpcUaServer> server;
};

TEST_P(ServerWorkerTest, RequestsAndTheRunnersOtherWorkAreServedAtOnce) {
    const WorkerCase c = GetParam();
    gateway.tasks = std::make_shared<Gw::TaskIo>(c.threads);
    std::unique_ptr<Neighbour> neighbour;
    if (c.besideTask) neighbour = std::make_unique<Neighbour>(*gateway.tasks);
    channel = std::make_unique<Channel2>(&gateway, &setupChannel, channelNode);
    server = std::make_unique<OpcUaServer>(channel.get(), nullptr, channelNode);
    server->Register();
    ASSERT_TRUE(server->IsConfigured());
    std::atomic<uint64_t> processed{0};
    server->SetProcessHook(std::make_shared<std::function<void()>>([&] { ++processed; }));
    Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    channel->Start();

    lumox::test::uastack::RawClient client(port);
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(client.Connect(url));
    std::vector<Clock::duration> roundTrips;
    for (int i = 0; i < kRequests; ++i) {
        Gateway::OpcUaStack::GetEndpointsRequest r;
        r.endpointUrl = url;
        const auto sent = Clock::now();
        const auto response = client.Call(r);
        ASSERT_TRUE(response && response->encodingId == Gateway::OpcUaStack::GetEndpointsResponse::kBinaryEncodingId)
            << "request " << i;
        roundTrips.push_back(Clock::now() - sent);
    }
    EXPECT_LT(Median(roundTrips), kPromptMedian) << "median round trip " << Ms(Median(roundTrips)) << " ms";

    // The server idle, its client connected: its channel runs at the server's timers only, and
    // the runner's other work comes at moments of its own, each at once.
    std::mt19937 random(7);
    std::vector<Clock::duration> posted, timers;
    const uint64_t runsBefore = processed;
    const auto idleStart = Clock::now();
    for (int i = 0; i < kProbes; ++i) {
        // A moment anywhere within the server's wait for its next timer.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        if (!neighbour) continue;
        if (i % 2 == 0) posted.push_back(neighbour->Posted());
        else timers.push_back(neighbour->Timer(std::chrono::milliseconds(1 + random() % 5)));
    }
    const double idleRuns = static_cast<double>(processed - runsBefore);
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    EXPECT_LT(idleRuns / idleSeconds, kMostIdleRunsPerSecond) << idleRuns << " runs in " << idleSeconds << " s";
    if (neighbour) {
        EXPECT_LT(Median(posted), kPromptMedian) << "median wait of a posted function " << Ms(Median(posted)) << " ms";
        EXPECT_LT(Median(timers), kPromptMedian) << "median lateness of a timer " << Ms(Median(timers)) << " ms";
    }

    // Still serving after the idle time.
    Gateway::OpcUaStack::GetEndpointsRequest r;
    r.endpointUrl = url;
    EXPECT_TRUE(client.Call(r));
}

INSTANTIATE_TEST_SUITE_P(Runners, ServerWorkerTest,
                         ::testing::Values(WorkerCase{"OneWorkerServerAlone", 1, false},
                                           WorkerCase{"OneWorkerBesideATask", 1, true},
                                           WorkerCase{"TwoWorkersServerAlone", 2, false},
                                           WorkerCase{"TwoWorkersBesideATask", 2, true}),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) { return std::string(info.param.name); });

}  // namespace
