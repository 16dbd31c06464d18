// The unit's memory under what fills its web side: lumox-app on examples/web-server while pages
// fill it for 8 s, each case once. BM_UnitChatToPagesThatDoNotRead: a page sends compressed chat
// messages of 64 000 bytes (about a hundred bytes each on the wire) to two pages that never read;
// BM_UnitRequestsOfAPageThatDoesNotRead: a page sends "fetch" "system" without reading the
// answers; BM_UnitLargeArchiveUpload: a logged-in page in a simulation uploads an archive whose
// few hundred bytes of bzip2 hold 6 million numbers. Reports the growth of the unit's resident
// memory at its peak above what it held before (sampled every 100 ms), the longest time another
// page waited for its pong meanwhile, and what went through.
#include "web/WebFill.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumox::test::TempDir;
using webfill::FillUnit;
using webfill::ReadingPage;
using webfill::RssKb;

enum class Fill { Chat, Requests, Archive };

// The archive of the upload: 6 million numbers in one array, bzip2-compressed.
std::string LargeArchive(const TempDir& dir) {
    const std::string path = (dir / "large.bz2").string();
    lumox::test::CommandOutput(std::string(lumox::test::SystemPython()) + R"( -c "
import bz2, sys
head = '{\"schema\": \"simhist-archive/v1\", \"session\": {\"session_id\": \"BBBBBBBBBBBBBBBB\", \"started_utc\": \"20261216T090000\"}, \"snapshots\": ['
open(sys.argv[1], 'wb').write(bz2.compress((head + '0,' * 5999999 + '0]}').encode()))
" ')" + path + "'");
    return path;
}

void FillTheUnit(benchmark::State& state, Fill fill) {
    TempDir dir;
    FillUnit unit(dir, "unit", fill == Fill::Archive);
    if (unit.app <= 0 || unit.session.empty()) {
        state.SkipWithError("the unit did not start");
        return;
    }
    const std::string jar = (dir / "unit" / "jar").string();
    std::string archive;
    if (fill == Fill::Archive) {
        archive = LargeArchive(dir);
        const nlohmann::json on = webtest::WebSocketHandshake(
            "ws://127.0.0.1:" + std::to_string(unit.port) + "/",
            "--cookie-jar '" + jar + "' --steps '" +
                nlohmann::json::array({nlohmann::json{{"send", {{"type", "config"}, {"topic", "simulation"}, {"v", true}}}},
                                       nlohmann::json{{"expect", {{"topic", "simulation"}}}, {"timeout", 30}}})
                    .dump() +
                "'");
        if (on.contains("missed")) {
            state.SkipWithError("no simulation");
            return;
        }
    }
    double growthMb = 0, beforeMb = 0, worstPingMs = 0, relayed = 0, sent = 0;
    for (auto _ : state) {
        ReadingPage reader(unit.port, unit.session);
        if (!reader.Open()) {
            state.SkipWithError("no page");
            return;
        }
        reader.Ping();
        std::this_thread::sleep_for(std::chrono::seconds(6));  // a Process of the web server gave memory back
        const long before = RssKb(unit.app);
        std::vector<std::unique_ptr<webtest::DeflateSocket>> pages;
        const int silent = fill == Fill::Chat ? 2 : fill == Fill::Requests ? 1 : 0;
        for (int i = 0; i < silent + (fill == Fill::Chat ? 1 : 0); ++i) {
            pages.push_back(std::make_unique<webtest::DeflateSocket>(unit.port, unit.Cookie()));
            if (i < silent) {
                // A send the unit no longer takes ends the flood.
                const timeval limit{2, 0};
                ::setsockopt(pages.back()->Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            }
            if (!pages.back()->Open()) {
                state.SkipWithError("no page");
                return;
            }
        }
        std::atomic<bool> done{false};
        std::atomic<long> count{0};
        std::thread flood([&] {
            if (fill == Fill::Chat) {
                const std::string chat = R"({"type":"chat","m":")" + std::string(64000 - 24, 'x') + "\"}";
                webfill::ChatDeflater deflater;
                while (!done && pages.back()->Send(webtest::CompressedTextFrame(deflater.Compress(chat)))) ++count;
            } else if (fill == Fill::Requests) {
                const std::string request = webtest::MaskedFrame(0x81, R"({"type":"fetch","topic":"system"})");
                while (!done && pages.front()->Send(request)) ++count;
            } else {
                const std::string status = lumox::test::CommandOutput(
                    "curl -s --max-time 60 -o /dev/null -w '%{http_code}' -b '" + jar + "' -F 'simhist.archive.bz2=@" +
                    archive + "' 'http://127.0.0.1:" + std::to_string(unit.port) + "/api/simhist/upload'");
                count = std::atol(status.c_str());
            }
        });
        long peak = before;
        long worst = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < end) {
            const long ms = reader.Ping();
            worst = std::max(worst, ms < 0 ? 30000 : ms);
            peak = std::max(peak, RssKb(unit.app));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done = true;
        if (fill == Fill::Chat) ::shutdown(pages.back()->Fd(), SHUT_WR);
        flood.join();
        growthMb = static_cast<double>(peak - before) / 1024.0;
        beforeMb = static_cast<double>(before) / 1024.0;
        worstPingMs = static_cast<double>(worst);
        relayed = static_cast<double>(reader.Chats());
        sent = static_cast<double>(count.load());
    }
    state.counters["rss_before_MB"] = beforeMb;
    state.counters["peak_rss_growth_MB"] = growthMb;
    state.counters["worst_ping_ms"] = worstPingMs;
    if (fill == Fill::Chat) {
        state.counters["chats_sent"] = sent;
        state.counters["chats_relayed_to_reader"] = relayed;
    } else if (fill == Fill::Requests) {
        state.counters["requests_sent"] = sent;
    } else {
        state.counters["upload_status"] = sent;
    }
}

void BM_UnitChatToPagesThatDoNotRead(benchmark::State& state) { FillTheUnit(state, Fill::Chat); }
void BM_UnitRequestsOfAPageThatDoesNotRead(benchmark::State& state) { FillTheUnit(state, Fill::Requests); }
void BM_UnitLargeArchiveUpload(benchmark::State& state) { FillTheUnit(state, Fill::Archive); }
BENCHMARK(BM_UnitChatToPagesThatDoNotRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnitRequestsOfAPageThatDoesNotRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnitLargeArchiveUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
