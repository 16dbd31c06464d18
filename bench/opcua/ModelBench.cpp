// The OPC UA server's variables end to end and its history reads:
// - BM_EventToSubscriber: from an event pushed into an analog object's buffer to its value at a
//   node-opcua subscriber (a process of its own) that monitors every one of 100, 1000 or 5000
//   variables; the buffering visits 20 variables every 50 ms, so the time grows with the count.
// - BM_HistoryRead: one history read of 1000 values through the stack's HistoryRead path (the
//   backend's index operations and copy) on a table of 100 000 rows, beside BM_BareSelect, a
//   plain SQLite select of the same rows.
#include "../../tests/opcua/ServerFixture.h"
#include "../../tests/storage/StorageFixture.h"

#include "database/Events.h"
#include "opcua/HistoryBackend.h"
#include "opcua/ServerContext.h"
#include "opcua/Variables.h"
#include "storage/StatementQueue.h"
#include "storage/Sqlite.h"
#include "uastack/NodePeer.h"

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace Gateway::Protocol::OpcUa;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::ObjectXml;

// Input i gets address 100 + i, clear of the cabinet's 1. The subscriber is given this first
// number and the count, and the history read uses it as the numeric node id of its only input.
constexpr uint32_t kFirstInput = 100;

std::string Model(int inputs) {
    std::string objects =
        ObjectXml("ST", "ST_cabinet", 1, "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>Cabinet</BrowseName>");
    for (int i = 0; i < inputs; ++i)
        objects += ObjectXml("AI", "AI_" + std::to_string(i), kFirstInput + i,
                             "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>AI_" + std::to_string(i) + "</BrowseName>");
    return objects;
}

// A server with the inputs on a database in a temp directory, iterated by a thread of its own.
struct RunningServer {
    // The database is opened before the server is made on it, and the thread starts last because
    // its loop dereferences f.server from the first pass.
    explicit RunningServer(int inputs) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        db = storage.Open();
        f.Make(ChannelXml(port, "<ControllerId>BENCH</ControllerId>", Model(inputs)));
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        runner = std::thread([this] {
            while (running) f.server->Process();
        });
    }
    // The loop uses f.server on every pass, so the thread has to be joined before the server is
    // destroyed. The statement queue is reset while db is still open, since members are destroyed
    // only after this body.
    ~RunningServer() {
        running = false;
        runner.join();
        f.server.reset();
        Gw::ResetStatementQueue();
    }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

    // Members are destroyed in reverse order, so the directory has to stay declared before the
    // database that lives in it.
    lumox::test::StorageDir storage;
    std::unique_ptr<Gw::DatabaseContext> db;
    lumox::test::opcua::ServerFixture f;
    // Chosen before the constructor body runs, so the channel's setup and Url() name the same
    // port.
    uint16_t port = lumox::test::FreePortNumber();
    std::atomic<bool> running{true};
    std::thread runner;
};

// The peer prints a line "V <node id> <value>" for a value it receives. An iteration pushes one
// event and blocks on the peer's output until the matching line arrives, so the time includes the
// peer's printing and the pipe as well as the server.
void BM_EventToSubscriber(benchmark::State& state) {
    if (!lumox::test::uastack::NodePeerAvailable()) {
        state.SkipWithError("node-opcua not installed");
        return;
    }
    const int inputs = static_cast<int>(state.range(0));
    RunningServer server(inputs);
    // The shell changes into the node directory first and then runs the script by its own path.
    // The script's arguments are the server's URL, the first node id and the number of variables.
    const std::string command = "cd " + lumox::test::SourcePath("tests/uastack/node").string() + " && /usr/bin/node " +
                                lumox::test::SourcePath("tests/opcua/node/subscriber.js").string() + " " +
                                server.Url() + " " + std::to_string(kFirstInput) + " " + std::to_string(inputs);
    FILE* peer = popen(command.c_str(), "r");
    char line[256];
    // Nothing is pushed until the peer has printed READY, so its start-up stays out of the
    // measured time. A null from fgets means that its output ended first.
    bool ready = false;
    while (!ready && fgets(line, sizeof line, peer) != nullptr) ready = std::strncmp(line, "READY", 5) == 0;
    if (!ready) {
        state.SkipWithError("the subscriber did not start");
        pclose(peer);
        return;
    }
    int k = 0;
    // Raised by one before each push, so the first event carries 1000001 and no two iterations
    // wait for the same number. A late line from an earlier iteration therefore can't be taken for
    // the current one.
    double value = 1e6;
    for (auto _ : state) {
        const std::string id = "AI_" + std::to_string(k);
        // The space at the end is part of the match: without it, "V 100" would also accept the
        // lines of node 1000, which exists once there are 1000 inputs.
        const std::string expected = "V " + std::to_string(kFirstInput + k) + " ";
        value += 1;
        char number[64];
        // Gives "1000001" with no decimals, where std::to_string would give "1000001.000000" and
        // miss a peer that prints whole numbers plainly.
        std::snprintf(number, sizeof number, "%.0f", value);
        const auto start = std::chrono::steady_clock::now();
        server.f.Buffer(id + "_buf").Push(
            Gateway::Value::MakeAnalogEvent(value, 0, boost::posix_time::microsec_clock::universal_time()));
        bool seen = false;
        // Lines for other nodes or other values are read and dropped. The number is compared over
        // its own length only, so whatever follows it on the line is ignored.
        while (!seen && fgets(line, sizeof line, peer) != nullptr)
            seen = std::strncmp(line, expected.c_str(), expected.size()) == 0 &&
                   std::strncmp(line + expected.size(), number, std::strlen(number)) == 0;
        const auto end = std::chrono::steady_clock::now();
        if (!seen) {
            state.SkipWithError("the subscriber ended");
            break;
        }
        // Only the span from just before the push to the matching line counts; building the
        // strings is left out.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // Steps through the inputs so that the events meet the buffering at different points of
        // its round. With 100 inputs the step is 15, giving 0, 15, 30, 45, 60, 75, 90 and 5: eight
        // different inputs for the eight iterations.
        k = (k + inputs / 7 + 1) % inputs;
    }
    // The server is still running here, because it is destroyed only when the function returns;
    // pclose waits for the peer to exit.
    pclose(peer);   // the subscriber ends at its next write
}
// The fixed iteration count keeps the library from calling the function again with growing counts,
// each of which would start another server and subscriber.
BENCHMARK(BM_EventToSubscriber)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

constexpr int kRows = 100000;
constexpr int kRead = 1000;

// 100 000 rows of one analog input, a second apart.
struct HistoryTable {
    // Fills the table through plain SQLite before the server is made. No thread iterates this
    // server: the benchmarks call the backend or the database directly.
    HistoryTable() {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        db = storage.Open();
        const boost::posix_time::ptime t0(boost::gregorian::date(2026, 1, 1));
        // One transaction around all the inserts; otherwise SQLite would commit each of the 100
        // 000 rows separately.
        lumox::test::Exec(Gw::GetMainDb(), "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(Gw::GetMainDb(),
                           "INSERT INTO opc_ua_history(BufferId, EventId, Value, Bitmask, TimestampMicrosec, Ack) "
                           "VALUES('AI_0_buf', ?, ?, 0, ?, 1)",
                           -1, &insert, nullptr);
        // Row i has event id i, value i / 2 and a time i seconds after t0, so row 50 000 holds 25
        // 000.
        for (int i = 1; i <= kRows; ++i) {
            sqlite3_bind_int64(insert, 1, i);
            sqlite3_bind_double(insert, 2, i * 0.5);
            sqlite3_bind_int64(insert, 3, ServerDetail::OpcUaTicks(t0 + boost::posix_time::seconds(i)));
            sqlite3_step(insert);
            // A stepped statement has to be reset before new values can be bound to it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        lumox::test::Exec(Gw::GetMainDb(), "COMMIT");
        f.Make(ChannelXml(port, "<ControllerId>BENCH</ControllerId>", Model(1)));
        // The backend is handed the address of the server's history context, so it may be used
        // only as long as f.server exists.
        backend = UA_HistoryDataBackend_lumoxSqlite(&f.server->GetHistoryContext());
        // The middle thousand rows.
        from = ServerDetail::OpcUaTicks(t0 + boost::posix_time::seconds(kRows / 2));
        // Both bounds are rows that exist and both are included, hence the minus one: rows 50 000
        // to 50 999 are exactly 1000.
        to = ServerDetail::OpcUaTicks(t0 + boost::posix_time::seconds(kRows / 2 + kRead - 1));
    }
    ~HistoryTable() { f.server.reset(); }

    lumox::test::StorageDir storage;
    std::unique_ptr<Gw::DatabaseContext> db;
    lumox::test::opcua::ServerFixture f;
    uint16_t port = lumox::test::FreePortNumber();
    UA_HistoryDataBackend backend{};
    UA_DateTime from = 0, to = 0;
};

// Calls the backend's functions in this thread with an empty session id, so no network, encoding
// or session handling is in the time.
void BM_HistoryRead(benchmark::State& state) {
    HistoryTable table;
    UA_Server* ua = table.f.server->GetServer();
    const UA_HistoryDataBackend& b = table.backend;
    UA_NodeId node = UA_NODEID_NUMERIC(1, kFirstInput);
    UA_NodeId session{};
    std::vector<UA_DataValue> values(kRead);
    size_t total = 0;
    for (auto _ : state) {
        // What the stack asks for one read of a time range.
        const size_t start = b.getDateTimeMatch(ua, b.context, &session, nullptr, &node, table.from, MATCH_EQUAL_OR_AFTER);
        const size_t end = b.getDateTimeMatch(ua, b.context, &session, nullptr, &node, table.to, MATCH_EQUAL_OR_BEFORE);
        // The two matches give row indexes, not times; this turns them into the number of values,
        // which is then passed to the copy as its limit. It has to stay within kRead, the size of
        // the values array.
        const size_t available = b.getResultSize(ua, b.context, &session, nullptr, &node, start, end);
        UA_ByteString in{0, nullptr}, out{0, nullptr};
        size_t provided = 0;
        // An all-zero UA_DataValue is a valid empty one, so the copy starts from the same state in
        // each iteration.
        std::memset(values.data(), 0, values.size() * sizeof(UA_DataValue));
        b.copyDataValues(ua, b.context, &session, nullptr, &node, start, end, false, available, UA_NumericRange{0, nullptr},
                         false, &in, &out, &provided, values.data());
        total += provided;
        // Releases what the copied values hold, for the filled entries only. This is inside the
        // timed loop and so part of the result.
        for (size_t i = 0; i < provided; ++i) UA_DataValue_clear(&values[i]);
        UA_String_clear(&out);
    }
    // Averaged per iteration, this should read 1000 here and in BM_BareSelect; another number
    // means the two did not read the same rows.
    state.counters["values"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HistoryRead)->Unit(benchmark::kMicrosecond);

// The statement is prepared once outside the loop, so the time covers binding, stepping and
// reading the columns, but not parsing the SQL.
void BM_BareSelect(benchmark::State& state) {
    HistoryTable table;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(Gw::GetMainDb(),
                       "SELECT Value, Bitmask, TimestampMicrosec FROM opc_ua_history WHERE BufferId='AI_0_buf' AND "
                       "TimestampMicrosec>=? AND TimestampMicrosec<=? ORDER BY TimestampMicrosec",
                       -1, &select, nullptr);
    size_t total = 0;
    double sum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(select, 1, table.from);
        sqlite3_bind_int64(select, 2, table.to);
        while (sqlite3_step(select) == SQLITE_ROW) {
            // All three columns are fetched and summed, and the sum is used after the loop, so
            // that the reads can't be dropped as unused.
            sum += sqlite3_column_double(select, 0) + sqlite3_column_int64(select, 1) +
                   static_cast<double>(sqlite3_column_int64(select, 2));
            ++total;
        }
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(sum);
    state.counters["values"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMicrosecond);

}  // namespace
