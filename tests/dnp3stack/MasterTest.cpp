/*
 * Runs a complete master stack against a simulated outstation, over TCP or a pseudo terminal, and
 * checks both ends: the text lines that the callbacks leave in the recorder and the requests that
 * the simulator received. A test prepares the simulator, connects a stack, often waits for the end
 * of the start-up sequence, and then provokes one situation. The stack works on its own thread, so
 * a test first waits for the last expected line and only then compares counts. To show that
 * something does not happen, a test waits a short time or for later traffic. Simulator settings
 * that must affect start-up, and replaced handlers, have to be in place before the stack connects.
 */
#include "StackFixture.h"

#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

using namespace dnp3test;
using namespace std::chrono_literals;

namespace {
// Class 0 answer: two binaries with flags, one 32-bit analog.
const Bytes kStatic = {1, 2, 0x00, 0, 1, 0x81, 0x01, 30, 1, 0x00, 0, 0, 0x01, 0x2A, 0x00, 0x00, 0x00};
constexpr uint8_t kRead = 1, kWrite = 2, kDirectOperate = 5, kEnableUnsol = 20, kDelayMeasure = 23;

// Recognises a class 0 read by its last object header, whose variation is the second byte from the
// end. {60,2,6, 60,3,6, 60,4,6, 60,1,6} has 1 there and counts; a class 1 scan {60,2,6} has 2 and
// does not. A read with class 0 anywhere but last would be missed.
int CountClass0Reads(OutstationSim& sim) {
    int n = 0;
    for (auto& r : sim.Requests())
        if (r.function == kRead && r.objects.size() >= 3 && r.objects[r.objects.size() - 2] == 1) ++n;
    return n;
}

struct CommandOutcome {
    TaskCompletion summary;
    std::vector<CommandPointResult> points;
};

// Turns the asynchronous command into a blocking call for the test's thread. Running past 10 s
// only records a failure; get() then still waits for the callback, which writes to the local
// promise by reference. A timeout expected from the stack must therefore be shorter than 10 s.
CommandOutcome Operate(Stack& s, ControlCode code, uint16_t index) {
    std::promise<CommandOutcome> done;
    auto result = done.get_future();
    s.master->DirectOperate(CommandSet({WithIndex(ControlRelayOutputBlock(code), index)}),
                            [&done](const ICommandTaskResult& r) {
                                CommandOutcome o{r.summary, {}};
                                r.Foreach([&](const CommandPointResult& p) { o.points.push_back(p); });
                                done.set_value(o);
                            });
    EXPECT_EQ(std::future_status::ready, result.wait_for(10s));
    return result.get();
}
}  // namespace

TEST(Master, StartupIntegrityPollThenEnableUnsolicitedAllOnOneThread) {
    auto sim = OutstationSim::Tcp();
    sim->SetStaticObjects(kStatic);
    Stack s;
    s.Tcp(sim->Port());
    // Enabling unsolicited responses is the last start-up task, so the integrity poll and its
    // measurements are already recorded here.
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    auto requests = sim->Requests();
    // Function 0 is a confirm. Confirms may fall between the requests and would shift the indexes
    // used below.
    requests.erase(std::remove_if(requests.begin(), requests.end(), [](auto& r) { return r.function == 0; }), requests.end());
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(kRead, requests[0].function);
    // Group 60 variations 2, 3 and 4 are event classes 1 to 3, variation 1 is class 0; qualifier 6
    // asks for all objects. Events come before static data, so the current values are delivered
    // last.
    EXPECT_EQ((Bytes{60, 2, 6, 60, 3, 6, 60, 4, 6, 60, 1, 6}), requests[0].objects);
    EXPECT_EQ(kEnableUnsol, requests[1].function);
    EXPECT_EQ((Bytes{60, 2, 6, 60, 3, 6, 60, 4, 6}), requests[1].objects);
    // Flags 0x81 are 129: bit 0x80 is the state, bit 0x01 is online. The second point, 0x01, is
    // therefore online with state 0.
    EXPECT_EQ(1, s.rec.Count("soe g1v2 ts2 bi[0] 1 f129 t0"));
    EXPECT_EQ(1, s.rec.Count("soe g1v2 ts2 bi[1] 0 f1 t0"));
    EXPECT_EQ(1, s.rec.Count("soe g30v1 ts2 ai[0] 42 f1 t0"));
    auto lines = s.rec.Lines();
    // Position of the first matching line; a line that was not recorded gets the position after
    // the last one.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("channel OPEN"), at("open"));
    EXPECT_LT(at("open"), at("link UNRESET"));
    EXPECT_LT(at("link UNRESET"), at("start STARTUP_INTEGRITY_POLL"));
    // Callbacks need no locking against each other as long as they share one thread.
    EXPECT_EQ(1u, s.rec.ThreadCount());
}

TEST(Master, UnsolicitedEventsReachTheHandlerAndAreConfirmed) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // A binary event with absolute time, and one relative to a common time of occurrence.
    sim->SendUnsolicited({2, 2, 0x17, 1, 7, 0x81, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00,
                          51, 1, 0x07, 1, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00, 2, 3, 0x17, 1, 8, 0x01, 0x10, 0x00});
    // The time bytes are little-endian: 0xE8D4A51000 is 1000000000000 ms. The second event adds
    // its 16-bit offset 0x0010, which gives 1000000000016. It stands last in the fragment, so once
    // it is recorded the first event can be counted without waiting.
    ASSERT_TRUE(s.rec.WaitCount("soe g2v3 ts0 bi[8] 0 f1 t1000000000016", 1));
    EXPECT_EQ(1, s.rec.Count("soe g2v2 ts0 bi[7] 1 f129 t1000000000000"));
    // The confirm reaches the simulator independently of the callback, so it needs a wait of its
    // own.
    EXPECT_TRUE(sim->WaitFor([&] { return sim->CountConfirms(true) >= 1; }));
}

TEST(Master, CommandEventsReachTheHandlerWithIndexAndStatus) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // In group 13 bit 0x80 is the commanded state and the low bits are the status: 0x80 gives
    // state 1, status 0, and 0x04 gives state 0, status 4. The group 43 object uses qualifier
    // 0x28, with two-byte count and index, then status 1 and the value 0x0064 = 100.
    sim->SendUnsolicited({13, 1, 0x17, 2, 3, 0x80, 4, 0x04, 43, 2, 0x28, 1, 0, 6, 0, 0x01, 0x64, 0x00});
    ASSERT_TRUE(s.rec.WaitCount("soe g43v2 ts2 ace[6] 100 s1 t0", 1));
    EXPECT_EQ(1, s.rec.Count("soe g13v1 ts2 bce[3] 1 s0 t0"));
    EXPECT_EQ(1, s.rec.Count("soe g13v1 ts2 bce[4] 0 s4 t0"));
}

TEST(Master, NeedTimeBringsDelayMeasurementAndTimeWrite) {
    auto sim = OutstationSim::Tcp();
    // Bit 0x10 of the first indication octet is NEED_TIME. It is set before the connection so that
    // the start-up responses already carry it.
    sim->SetIIN(0x10, 0x00);
    Stack s;
    auto config = FastConfig();
    config.master.timeSyncMode = TimeSyncMode::NonLAN;
    s.Tcp(sim->Port(), config);
    ASSERT_TRUE(s.rec.WaitCount("complete NON_LAN_TIME_SYNC SUCCESS", 1));
    // Taken after the write has completed, so the written time should lie a little before it; the
    // bounds allow 5 s of delay and 100 ms the other way.
    auto now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_EQ(1, sim->CountRequests(kDelayMeasure));
    uint64_t written = sim->WrittenTime();
    EXPECT_LE(written, now + 100);
    EXPECT_GE(written + 5000, now);
    EXPECT_GE(s.rec.CountPrefix("iin NEED_TIME"), 1);
}

TEST(Master, NoTimeSyncWithoutTheMode) {
    auto sim = OutstationSim::Tcp();
    sim->SetIIN(0x10, 0x00);
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // There is no event to wait for when nothing should happen, so a late time sync gets 100 ms to
    // show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, sim->CountRequests(kDelayMeasure));
}

TEST(Master, DirectOperateOfACrob) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    auto outcome = Operate(s, ControlCode::LATCH_ON, 3);
    EXPECT_EQ(TaskCompletion::SUCCESS, outcome.summary);
    ASSERT_EQ(1u, outcome.points.size());
    EXPECT_EQ(3, outcome.points[0].index);
    EXPECT_EQ(CommandPointState::SUCCESS, outcome.points[0].state);
    EXPECT_EQ(CommandStatus::SUCCESS, outcome.points[0].status);
    // Group 12 variation 1 with two-byte count 1 and index 3, then code 0x03 for LATCH_ON, count
    // 1, on and off times of 100 ms as 32-bit little-endian numbers, and status 0.
    Bytes expected = {12, 1, 0x28, 1, 0, 3, 0, 0x03, 1, 100, 0, 0, 0, 100, 0, 0, 0, 0};
    auto requests = sim->Requests();
    auto op = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.function == kDirectOperate; });
    // Must stop the test here, because the iterator is dereferenced next.
    ASSERT_NE(op, requests.end());
    EXPECT_EQ(expected, op->objects);

    // The outstation now answers with status 4. The task still ends in SUCCESS because a response
    // arrived; the refusal shows only in the point's state and status, so callers have to look at
    // both.
    sim->SetCommandStatus(4);
    outcome = Operate(s, ControlCode::LATCH_OFF, 9);
    EXPECT_EQ(TaskCompletion::SUCCESS, outcome.summary);
    ASSERT_EQ(1u, outcome.points.size());
    EXPECT_EQ(CommandPointState::OPERATE_FAIL, outcome.points[0].state);
    EXPECT_EQ(CommandStatus::NOT_SUPPORTED, outcome.points[0].status);
}

TEST(Master, EveryCommandedPointIsReportedWhenTheTaskFails) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // Muted only after start-up, so the command goes out on a working connection and just its
    // answer is lacking.
    sim->SetMute(true);
    auto outcome = Operate(s, ControlCode::LATCH_ON, 12);
    EXPECT_EQ(TaskCompletion::FAILURE_RESPONSE_TIMEOUT, outcome.summary);
    ASSERT_EQ(1u, outcome.points.size());
    EXPECT_EQ(12, outcome.points[0].index);
    // With no answer the point keeps its initial state, yet it is still reported, so a caller can
    // tell which commands have an unknown result.
    EXPECT_EQ(CommandPointState::INIT, outcome.points[0].state);
    EXPECT_EQ(CommandStatus::UNDEFINED, outcome.points[0].status);
}

TEST(Master, CommandWhileOfflineFailsAtOnceWithItsPoints) {
    Stack s;
    s.Tcp(1);  // nothing listens there
    // The command is not held back until a connection exists; its callback comes with
    // FAILURE_NO_COMMS.
    auto outcome = Operate(s, ControlCode::LATCH_OFF, 2);
    EXPECT_EQ(TaskCompletion::FAILURE_NO_COMMS, outcome.summary);
    ASSERT_EQ(1u, outcome.points.size());
    EXPECT_EQ(2, outcome.points[0].index);
    EXPECT_EQ(CommandStatus::UNDEFINED, outcome.points[0].status);
}

TEST(Master, EventBufferOverflowBringsAnIntegrityPoll) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    EXPECT_EQ(1, CountClass0Reads(*sim));
    // Bit 0x08 of the second indication octet reports the event buffer overflow. The empty
    // unsolicited response that follows only serves to carry it to the master.
    sim->SetIIN(0x00, 0x08);
    sim->SendUnsolicited({});
    ASSERT_TRUE(s.rec.WaitCount("start STARTUP_INTEGRITY_POLL", 2));
    // Taken back once the poll has started; if later responses kept reporting the overflow, more
    // polls could follow and spoil the exact count below.
    sim->SetIIN(0x00, 0x00);
    ASSERT_TRUE(s.rec.WaitCount("complete STARTUP_INTEGRITY_POLL SUCCESS", 2));
    EXPECT_EQ(2, CountClass0Reads(*sim));
}

TEST(Master, DeviceRestartIsClearedThenIntegrityAndUnsolicitedAgain) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // Bit 0x80 of the first indication octet is the device restart bit.
    sim->SetIIN(0x80, 0x00);
    sim->SendUnsolicited({});
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 2));
    EXPECT_EQ(1, s.rec.Count("complete CLEAR_RESTART SUCCESS"));
    auto requests = sim->Requests();
    auto write = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.function == kWrite; });
    ASSERT_NE(write, requests.end());
    // Writes 0 to internal indication 7, the restart bit: group 80 variation 1, range 7 to 7,
    // value 0.
    EXPECT_EQ((Bytes{80, 1, 0x00, 7, 7, 0x00}), write->objects);
    EXPECT_EQ(2, CountClass0Reads(*sim));
}

TEST(Master, ScansRunPeriodicallyAndOnDemand) {
    // Gives the two demands of the test on the stack thread, between two tasks, once asked to:
    // so both reach the stack before it can start (and finish) the scan they demand, however late
    // the test's own thread runs on a loaded machine.
    struct App : RecordingApp {
        using RecordingApp::RecordingApp;
        std::function<void()> demandTwice;  // set before the master is enabled
        // Set on the test's thread and taken on the stack's, hence atomic. The exchange lets
        // exactly one task completion fire the demands, however many tasks follow.
        std::atomic<bool> demand{false};
        void OnTaskComplete(const TaskInfo& info) override {
            RecordingApp::OnTaskComplete(info);
            if (demand.exchange(false)) demandTwice();
        }
    };
    auto sim = OutstationSim::Tcp();
    Stack s;
    auto app = std::make_shared<App>(s.rec);
    s.app = app;
    auto config = FastConfig();
    config.master.responseTimeout = TimeDuration::Seconds(10);  // a slow answer is no failure and retry here
    // The last argument leaves the master disabled, so that the scans and demandTwice are in place
    // before the first task can complete.
    s.Tcp(sim->Port(), config, false);
    auto integrity = s.master->AddClassScan(ClassField::AllClasses(), TimeDuration::Minutes(60));
    auto class1 = s.master->AddClassScan(ClassField(ClassField::CLASS_1), TimeDuration::Milliseconds(100));
    app->demandTwice = [&integrity] {
        integrity->Demand();
        integrity->Demand();
    };
    // Compares the whole object list, so integrity reads, which also contain the class 1 header,
    // are not counted.
    auto class1Reads = [&] {
        int n = 0;
        for (auto& r : sim->Requests()) n += r.function == kRead && r.objects == Bytes{60, 2, 6};
        return n;
    };
    s.master->Enable();
    ASSERT_TRUE(sim->WaitFor([&] { return class1Reads() >= 3; }, 30s));
    int before = CountClass0Reads(*sim);
    EXPECT_EQ(2, before);  // start-up integrity and the integrity scan's first run
    // The class 1 scan completes a task about every 100 ms, and the next completion picks this
    // flag up.
    app->demand = true;
    ASSERT_TRUE(sim->WaitFor([&] { return CountClass0Reads(*sim) >= before + 1; }, 30s));
    // A second run would be due before the class 1 scan's next two runs: none came.
    const int class1Now = class1Reads();
    ASSERT_TRUE(sim->WaitFor([&] { return class1Reads() >= class1Now + 2; }, 30s));
    EXPECT_EQ(before + 1, CountClass0Reads(*sim));
}

TEST(Master, MultiFragmentResponsesAreJoinedAndConfirmed) {
    auto sim = OutstationSim::Tcp();
    sim->SetStaticObjects(kStatic);
    sim->SetFragmentsPerRead(3);
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete STARTUP_INTEGRITY_POLL SUCCESS", 1));
    // The simulator repeats the static objects in every fragment, so the same analog arrives three
    // times.
    EXPECT_EQ(3, s.rec.Count("soe g30v1 ts2 ai[0] 42 f1 t0"));
    EXPECT_TRUE(sim->WaitFor([&] { return sim->CountConfirms(false) >= 3; }));
    // The wait above ends at the third confirm; this pause would let a surplus one arrive before
    // the exact count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(3, sim->CountConfirms(false));
}

TEST(Master, BadInputIsDroppedAndCounted) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // A frame with a damaged header, one with a damaged data block, one too short to be a frame.
    Bytes good = OutstationSim::LinkFrame(0x44, 1, 1024, {0xC0, 0xF0, 0x82, 0x00, 0x00, 1, 2, 0x00, 0, 0, 0x81});
    Bytes badHeader = good, badBody = good;
    // Byte 3 is the control octet, inside the part covered by the header CRC. The header takes 10
    // bytes, so byte 12 below lies in the first data block and leaves the header valid.
    badHeader[3] ^= 0x01;
    badBody[12] ^= 0x01;
    sim->SendRaw(badHeader);
    sim->SendRaw(badBody);
    sim->SendRaw({0x05, 0x64, 0x03});
    // An unsolicited response with an object nobody knows.
    sim->SendUnsolicited({99, 1, 0x00, 0, 0});
    // A wrong destination.
    sim->SendRaw(OutstationSim::LinkFrame(0x44, 77, 1024, {0xC0, 0xF0, 0x82, 0x00, 0x00}));
    sim->SendUnsolicited({1, 2, 0x00, 5, 5, 0x81});
    // The good response was sent last on the same connection, so when its point arrives all the
    // bad input before it has been handled and the counters can be read.
    ASSERT_TRUE(s.rec.WaitCount("soe g1v2 ts2 bi[5] 1 f129 t0", 1));
    auto stats = s.channel->GetStatistics();
    EXPECT_GE(stats.linkHeaderCrcErrors, 1u);
    EXPECT_EQ(1u, stats.linkBodyCrcErrors);
    EXPECT_EQ(1u, stats.appBadFragments);
    EXPECT_EQ(1u, stats.linkWrongAddress);
    EXPECT_EQ(0, s.rec.CountPrefix("soe g99"));
}

TEST(Master, DroppedConnectionGivesCloseAndResetAtOnceThenReconnects) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    auto started = std::chrono::steady_clock::now();
    sim->DropConnection();
    ASSERT_TRUE(s.rec.WaitCount("link RESET", 1, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // well before any task or keep-alive timer
    EXPECT_EQ(1, s.rec.Count("close"));
    auto lines = s.rec.Lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), "close"), std::find(lines.begin(), lines.end(), "link RESET"));
    // The second connection goes through the whole start-up again, including a new integrity poll,
    // because events may have been lost meanwhile.
    ASSERT_TRUE(s.rec.WaitCount("link UNRESET", 2));
    ASSERT_TRUE(s.rec.WaitCount("complete STARTUP_INTEGRITY_POLL SUCCESS", 2));
    EXPECT_EQ(2, sim->Connections());
}

TEST(Master, KeepAliveAfterSilence) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    auto config = FastConfig();
    // Short enough that the silence after start-up brings a link status request quickly.
    config.link.KeepAliveTimeout = TimeDuration::Milliseconds(200);
    s.Tcp(sim->Port(), config);
    ASSERT_TRUE(s.rec.WaitCount("keepalive success", 1));
    EXPECT_GE(s.rec.Count("keepalive initiated"), 1);
    // From here the next request gets no answer, so the same idle time leads to a failure.
    sim->SetMute(true);
    ASSERT_TRUE(s.rec.WaitCount("keepalive failure", 1));
}

TEST(Master, ShutdownLeavesNoCallbackRunning) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    sim->SetFlood(true);
    // Twenty repeats make sure that callbacks are in full flow when Shutdown is called.
    ASSERT_TRUE(s.rec.WaitCount("soe g1v2 ts2 bi[0] 1 f129 t0", 20));
    s.master->Shutdown();
    // Shutdown has to wait for a running callback before it returns. Any line recorded after this
    // point would mean that a handler can still be called while its owner destroys it.
    size_t atReturn = s.rec.Size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(atReturn, s.rec.Size());
    s.master->Shutdown();  // twice is harmless
    // The channel goes on; its own shutdown stops its listener too.
    s.channel->Shutdown();
    atReturn = s.rec.Size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(atReturn, s.rec.Size());
    EXPECT_EQ("channel SHUTDOWN", s.rec.Lines().back());
}

TEST(Master, ChannelShutdownWhileSendingStopsItsMasterToo) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    sim->SetFlood(true);
    ASSERT_TRUE(s.rec.WaitCount("soe g1v2 ts2 bi[0] 1 f129 t0", 20));
    s.channel->Shutdown();
    size_t atReturn = s.rec.Size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(atReturn, s.rec.Size());
    // Shutting the channel down stops the master without the "close" callback, unlike a dropped
    // connection, which reports it.
    EXPECT_EQ(0, s.rec.Count("close"));
}

TEST(Master, ShutdownFromInsideACallback) {
    auto sim = OutstationSim::Tcp();
    // Declared before the manager and so destroyed after it: the callbacks write here for as long
    // as the stack lives.
    Recorder rec;
    DNP3Manager manager;
    auto channel = manager.AddTCPClient("tcpclient", levels::NORMAL, FastRetry(), "127.0.0.1", "0.0.0.0", sim->Port(), nullptr);
    struct App : RecordingApp {
        using RecordingApp::RecordingApp;
        std::shared_ptr<IMaster> self;
        void OnTaskComplete(const TaskInfo& info) override {
            RecordingApp::OnTaskComplete(info);
            // Runs on the stack's own thread. A Shutdown that waited here for the running callback
            // to end would wait for itself forever.
            if (self) self->Shutdown();
        }
    };
    auto app = std::make_shared<App>(rec);
    auto master = channel->AddMaster("m", std::make_shared<ForwardingHandler>(rec), app, FastConfig());
    // The stack thread reads self without a lock, so it is written only before Enable and after
    // the manager's shutdown.
    app->self = master;
    master->Enable();
    ASSERT_TRUE(rec.WaitPrefix("complete "));
    std::this_thread::sleep_for(100ms);
    // The first completed task is also the last: none may start after the shutdown from its
    // callback.
    EXPECT_EQ(1, rec.CountPrefix("complete "));
    manager.Shutdown();  // after this the stack thread touches nothing of ours
    app->self.reset();
}

TEST(Master, SecondMasterOnAChannelIsRefused) {
    Stack s;
    s.Tcp(1);
    // One master per channel; the refusal does not depend on a connection, as nothing listens on
    // port 1.
    EXPECT_THROW(s.channel->AddMaster("again", s.soe, s.app, FastConfig()), Dnp3Error);
}

TEST(Master, SerialChannelWithBaudAndDataBitsZeroRunsAt9600With8Bits) {
    auto sim = OutstationSim::Pty();
    sim->SetStaticObjects(kStatic);
    Stack s;
    SerialSettings settings;
    settings.deviceName = sim->SlavePath();
    settings.baud = 0;
    settings.dataBits = 0;
    settings.asyncOpenDelay = TimeDuration::Milliseconds(10);
    s.Serial(settings);
    ASSERT_TRUE(s.rec.WaitCount("complete STARTUP_INTEGRITY_POLL SUCCESS", 1));
    EXPECT_EQ(1, s.rec.Count("soe g30v1 ts2 ai[0] 42 f1 t0"));
    termios t{};
    // Asks the terminal for the settings really in force, since zero in the configuration has to
    // be replaced by 9600 baud and 8 data bits before the port is set up.
    ASSERT_TRUE(sim->SlaveTermios(t));
    EXPECT_EQ(speed_t(B9600), cfgetospeed(&t));
    EXPECT_EQ(speed_t(B9600), cfgetispeed(&t));
    // CSIZE masks out the character size bits; the other control flags are not compared.
    EXPECT_EQ(tcflag_t(CS8), t.c_cflag & CSIZE);
    auto outcome = Operate(s, ControlCode::LATCH_ON, 1);
    EXPECT_EQ(TaskCompletion::SUCCESS, outcome.summary);
}

TEST(Master, SerialChannelRetriesAMissingDevice) {
    lumox::test::LogCapture log("dnp3.serial");
    Stack s;
    SerialSettings settings;
    settings.deviceName = "/nonexistent/tty-for-test";
    s.Serial(settings);
    ASSERT_TRUE(s.rec.WaitCount("channel OPENING", 1));
    // The open is retried: the failures keep counting, and none of them opened the channel.
    ASSERT_TRUE(lumox::test::WaitFor([&] { return s.channel->GetStatistics().openFailures >= 4u; }));
    EXPECT_EQ(0, s.rec.Count("open"));
    // The missing device is told once; the retries after it are only counted.
    EXPECT_EQ(1u, log.Count("open of")) << ::testing::PrintToString(log.Lines());
    // The count above matches the message at any level; this one also fixes its level and the
    // device name.
    EXPECT_EQ(1u, log.Count("WARN open of /nonexistent/tty-for-test")) << ::testing::PrintToString(log.Lines());
}

// Noise and a cut-short frame before good unsolicited responses: the responses arrive, the
// drops are counted (skipped bytes too) and logged once for the burst.
TEST(Master, CutShortFrameAndNoiseAreDroppedAndTheAnswersBehindThemArrive) {
    auto sim = OutstationSim::Tcp();
    Stack s;
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    // Created after start-up, so only messages from the burst below are captured.
    lumox::test::LogCapture log("dnp3.tcpclient");
    Bytes cut = OutstationSim::LinkFrame(0x44, 1, 1024, Bytes(60, 0x5A));
    // Keeps the 10-byte header and 12 bytes of the first block. The header stays valid and
    // announces more data, so the 6 bytes missing from the 18-byte block (16 data, 2 CRC) are
    // taken from the good frame behind it. After the CRC failure the parser must search those
    // bytes again, or that frame would be lost.
    cut.resize(10 + 12);
    Bytes burst = {0xAA, 0xBB, 0xCC};
    burst.insert(burst.end(), cut.begin(), cut.end());
    sim->SendRaw(burst);
    sim->SendUnsolicited({1, 2, 0x00, 5, 5, 0x81});
    sim->SendUnsolicited({1, 2, 0x00, 6, 6, 0x01});
    ASSERT_TRUE(s.rec.WaitCount("soe g1v2 ts2 bi[5] 1 f129 t0", 1));
    ASSERT_TRUE(s.rec.WaitCount("soe g1v2 ts2 bi[6] 0 f1 t0", 1));
    auto stats = s.channel->GetStatistics();
    EXPECT_EQ(1u, stats.linkBodyCrcErrors);
    // At least the three noise bytes; skipped parts of the cut frame may add to them.
    EXPECT_GE(stats.linkDiscardedBytes, 3u);
    EXPECT_EQ(1u, log.Count("link: input from"));
}

// A 4096-byte response: dropped (and logged) with the default fragment limit of 2048 bytes,
// taken whole with maxRxFragSize 4096.
TEST(Master, FragmentLimitFollowsMaxRxFragSize) {
    // 817 32-bit analogs with flags: 4 + 7 + 817 * 5 = 4096 bytes.
    Bytes objects = {30, 1, 0x01, 0, 0, 0x30, 0x03};
    // The value equals the index: 816 is 0x0330, stored as 0x30, 0x03, 0, 0. A point from the
    // wrong place would therefore show a wrong value.
    for (int i = 0; i < 817; ++i) objects.insert(objects.end(), {0x01, uint8_t(i), uint8_t(i >> 8), 0, 0});
    for (uint32_t limit : {2048u, 4096u}) {
        auto sim = OutstationSim::Tcp();
        sim->SetStaticObjects(objects);
        lumox::test::LogCapture log("dnp3.tcpclient");
        Stack s;
        auto config = FastConfig();
        config.master.maxRxFragSize = limit;
        s.Tcp(sim->Port(), config);
        if (limit == 4096) {
            ASSERT_TRUE(s.rec.WaitCount("complete STARTUP_INTEGRITY_POLL SUCCESS", 1));
            // The last point of the range proves that the response was taken to its end.
            EXPECT_EQ(1, s.rec.Count("soe g30v1 ts2 ai[816] 816 f1 t0"));
            EXPECT_EQ(0u, s.channel->GetStatistics().transportDropped);
        } else {
            ASSERT_TRUE(s.rec.WaitPrefix("complete STARTUP_INTEGRITY_POLL FAILURE", 1));
            EXPECT_GT(s.channel->GetStatistics().transportDropped, 0u);
            // An oversized response is not delivered in part, not even the points that would fit
            // within the limit.
            EXPECT_EQ(0, s.rec.CountPrefix("soe g30v1"));
            EXPECT_GE(log.Count("transport: segments dropped"), 1u);
        }
    }
}

// With the stack's own default (unsolicited responses disabled at start-up) they are enabled
// again once the integrity poll has succeeded.
TEST(Master, UnsolicitedDisabledAtStartupAreEnabledAfterTheIntegrityPoll) {
    auto sim = OutstationSim::Tcp();
    sim->SetStaticObjects(kStatic);
    Stack s;
    auto config = FastConfig();
    config.master.disableUnsolOnStartup = true;
    s.Tcp(sim->Port(), config);
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    auto requests = sim->Requests();
    requests.erase(std::remove_if(requests.begin(), requests.end(), [](auto& r) { return r.function == 0; }), requests.end());
    ASSERT_GE(requests.size(), 3u);
    // Function 21 disables unsolicited responses; it has to come before the integrity poll.
    EXPECT_EQ(21, requests[0].function);
    EXPECT_EQ(kRead, requests[1].function);
    EXPECT_EQ(kEnableUnsol, requests[2].function);
    EXPECT_EQ((Bytes{60, 2, 6, 60, 3, 6, 60, 4, 6}), requests[2].objects);
}

// A measurement handler that throws drops the fragment it was given (counted as bad, the rest of
// its points not delivered), and an application callback that throws loses only its own step:
// the stack's thread goes on with the next fragment and the next task.
TEST(Master, ACallbackThatThrowsDropsItsFragmentAndTheStackGoesOn) {
    struct Throwing : ForwardingHandler {
        using ForwardingHandler::ForwardingHandler;
        // Looks through all points before forwarding any. With points 65 and 66 in one header, 66
        // throws first, so 65 is not recorded either.
        void Process(const HeaderInfo& h, const ICollection<Indexed<Binary>>& c) override {
            c.Foreach([](const Indexed<Binary>& p) {
                if (p.index == 66) throw std::out_of_range("point 66");
            });
            ForwardingHandler::Process(h, c);
        }
    };
    struct ThrowingApp : RecordingApp {
        using RecordingApp::RecordingApp;
        void OnReceiveIIN(const IINField& iin) override {
            if (iin.IsSet(IINBit::NEED_TIME)) throw std::runtime_error("need time");
            RecordingApp::OnReceiveIIN(iin);
        }
    };
    auto sim = OutstationSim::Tcp();
    Stack s;
    // Both are replaced before Tcp connects, so start-up already runs through the throwing
    // versions, whose conditions do not occur yet.
    s.soe = std::make_shared<Throwing>(s.rec);
    s.app = std::make_shared<ThrowingApp>(s.rec);
    lumox::test::LogCapture log("dnp3");
    s.Tcp(sim->Port());
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    sim->SendUnsolicited({1, 2, 0x00, 65, 66, 0x81, 0x81});
    sim->SendUnsolicited({1, 2, 0x00, 5, 5, 0x81});
    ASSERT_TRUE(s.rec.WaitCount("soe g1v2 ts2 bi[5] 1 f129 t0", 1));
    EXPECT_EQ(0, s.rec.CountPrefix("soe g1v2 ts2 bi[65]"));
    EXPECT_EQ(1u, s.channel->GetStatistics().appBadFragments);
    EXPECT_EQ(1u, log.Count("the measurement handler failed: point 66"));

    // The application throws in the middle of a response's handling: that fragment is lost, the
    // channel reads on and the next poll runs.
    sim->SetIIN(0x10, 0x00);
    sim->SendUnsolicited({1, 2, 0x00, 6, 6, 0x81});
    // The log line shows that the callback has thrown; only then may the indication be cleared, or
    // the test could miss the case.
    ASSERT_TRUE(lumox::test::WaitFor([&] { return log.Count("a stack callback failed and its work was dropped: need time") >= 1; }));
    sim->SetIIN(0x00, 0x00);
    const int reads = CountClass0Reads(*sim);
    s.master->AddClassScan(ClassField::AllClasses(), TimeDuration::Milliseconds(100));
    // Two more reads show that the new scan not only starts but also repeats after the exception.
    EXPECT_TRUE(sim->WaitFor([&] { return CountClass0Reads(*sim) >= reads + 2; }));
    // One for the measurement handler and one for the application callback: a fragment lost in
    // either way counts as bad.
    EXPECT_EQ(2u, s.channel->GetStatistics().appBadFragments);
}
