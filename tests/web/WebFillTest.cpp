// lumox-app on examples/web-server, without and with a web user, under pages that fill it: pages
// that never read beside a page that sends compressed chat messages of 64 000 bytes (about a
// hundred bytes each on the wire), and a page that sends requests without reading their answers.
// What waits for each page is bounded, and so is what the chat relays cost: the unit's memory
// stays within a bound, a page past its own bound is closed with 1008, the chat reaches the
// other pages at the rate a page may have relayed, another page's ping is answered within a
// second all along, a new page and a new client (a digest login, with a user) are served within
// 3 s, and the memory goes back once the pages have gone.
#include "WebFill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using lumox::test::TempDir;
using webfill::AppOf;
using webfill::ChatDeflater;
using webfill::FillUnit;
using webfill::ReadingPage;
using webfill::RssKb;
using webtest::DeflateSocket;
using webtest::Fetch;
using webtest::Fetched;
using webtest::kPassword;
using webtest::WaitUntil;
using webtest::WebSocketHandshake;
using Json = nlohmann::json;

TEST(WebAppFill, PagesThatDoNotReadNeverFillTheUnitAndOtherPagesAreServed) {
    TempDir dir;
    FillUnit anonymous(dir, "anonymous", false);
    FillUnit withUser(dir, "user", true);
    for (FillUnit* unit : {&anonymous, &withUser}) {
        ASSERT_GT(unit->app, 0) << unit->Log();
        ASSERT_FALSE(unit->session.empty()) << unit->Log();
        {
            ReadingPage warm(unit->port, unit->session);
            ASSERT_TRUE(warm.Open());
            EXPECT_GE(warm.Ping(), 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return unit->Log().find("websocket connection closed") != std::string::npos; }, 20000));
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));  // a Process of each web server gave memory back
    for (FillUnit* unit : {&anonymous, &withUser}) unit->before = RssKb(unit->app);

    const std::string chat = R"({"type":"chat","m":")" + std::string(64000 - 24, 'x') + "\"}";
    struct Case {
        const char* name;
        FillUnit* unit;
        int silent;     // pages that never read
        bool chat;      // a third page sends chat messages to all others
        bool requests;  // the first silent page sends "fetch" "system" without reading
    };
    const Case cases[] = {
        {"requests of a page that never reads", &anonymous, 1, false, true},
        {"chat to two pages that never read", &anonymous, 2, true, false},
        {"both at once", &anonymous, 3, true, true},
        {"chat of a logged-in page to two logged-in pages that never read", &withUser, 2, true, false},
    };
    // What may wait for the pages: a page's 4 MiB, for each of them, and what is being sent.
    const long boundKb = 48 * 1024;
    const long floodSeconds = 8;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            FillUnit& unit = *c.unit;
            ReadingPage reader(unit.port, unit.session);
            ASSERT_TRUE(reader.Open());
            // A send the unit no longer takes ends the flood.
            const auto sendLimit = [](DeflateSocket& socket) {
                const timeval limit{2, 0};
                ::setsockopt(socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            };
            std::vector<std::unique_ptr<DeflateSocket>> silent;
            for (int i = 0; i < c.silent; ++i) {
                silent.push_back(std::make_unique<DeflateSocket>(unit.port, unit.Cookie()));
                ASSERT_TRUE(silent.back()->Open()) << silent.back()->Head();
                sendLimit(*silent.back());
            }
            std::unique_ptr<DeflateSocket> sender;
            if (c.chat) {
                sender = std::make_unique<DeflateSocket>(unit.port, unit.Cookie());
                ASSERT_TRUE(sender->Open()) << sender->Head();
            }
            // The sender's messages compress against each other, as its connection inflates them.
            ChatDeflater deflater;
            std::atomic<bool> done{false};
            std::atomic<long> chats{0};
            std::atomic<long> requests{0};
            std::vector<std::thread> floods;
            if (c.chat) {
                floods.emplace_back([&] {
                    // After the first, each message compresses to a few bytes against the one
                    // before. The unit reads the sender only as fast as its chat may be relayed.
                    while (!done && sender->Send(webtest::CompressedTextFrame(deflater.Compress(chat)))) ++chats;
                });
            }
            if (c.requests) {
                floods.emplace_back([&] {
                    const std::string request = webtest::MaskedFrame(0x81, R"({"type":"fetch","topic":"system"})");
                    // Until the unit closes the page, or the flood's time is over.
                    while (!done && silent.front()->Send(request)) ++requests;
                });
            }
            const auto start = std::chrono::steady_clock::now();
            long peak = RssKb(unit.app);
            long slowest = 0;
            std::optional<webfill::NewClients> served;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(floodSeconds);
            while (std::chrono::steady_clock::now() < end) {
                const long ms = reader.Ping();
                slowest = std::max(slowest, ms < 0 ? 1000000 : ms);
                peak = std::max(peak, RssKb(unit.app));
                // Once the flood is in full, a new page and a new client come.
                if (!served && std::chrono::steady_clock::now() - start > std::chrono::seconds(3))
                    served = webfill::ServeNewClients(unit, dir);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            done = true;
            // The sender's send that waits for the unit to read ends.
            if (sender) ::shutdown(sender->Fd(), SHUT_WR);
            for (auto& flood : floods) flood.join();
            if (c.requests) {
                EXPECT_GT(requests.load(), 1000) << "the flood went on";
            }
            if (c.chat) {
                // A page may have 64 KiB of chat relayed a second beyond a burst of one largest
                // message (64 KiB and 256 bytes): a message of 64 000 bytes, counted with 256
                // bytes more, goes while what the earlier ones cost is within the burst and what
                // has come back since (one more for the flood's start before `start`).
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const long mostChats = 2 + static_cast<long>((65792 + seconds * 65536) / 64256);
                EXPECT_GT(chats.load(), 20) << "the flood went on";
                EXPECT_GE(reader.Chats(), 2) << "the chat is relayed";
                EXPECT_LE(reader.Chats(), mostChats) << "the chat is relayed at a page's rate";
            }
            EXPECT_LT(slowest, 1000) << "ms until another page's ping was answered; the unit's closes:\n" << [&] {
                std::istringstream lines(unit.Log());
                std::string found;
                for (std::string line; std::getline(lines, line);)
                    if (line.find("1008") != std::string::npos || line.find("closed") != std::string::npos) found += line + "\n";
                return found;
            }();
            EXPECT_LT(peak - unit.before, boundKb) << "KiB: peak " << peak << ", before " << unit.before;
            ASSERT_TRUE(served);
            EXPECT_LT(served->pageMs, 3000) << "ms until a new page was served";
            EXPECT_LT(served->clientMs, 3000) << "ms until a new client was served";
            std::printf("%s: slowest ping %ld ms, new page %ld ms, new client %ld ms, peak %ld KiB above %ld, %ld chats "
                        "relayed of %ld sent, %ld requests\n",
                        c.name, slowest, served->pageMs, served->clientMs, peak - unit.before, unit.before,
                        reader.Chats(), chats.load(), requests.load());
            // A page past its bound was closed with 1008; the bytes before the close are what
            // waited for it.
            // The page that sent requests was closed with 1008. Its close frame waits behind what
            // it did not read; the closing handshake's time-out may end the connection before
            // the page, which reads only once its flood is over, reaches the frame.
            if (c.requests) {
                const std::optional<int> status = silent.front()->CloseStatus(30000);
                EXPECT_TRUE(status == 1008 || (!status && silent.front()->Ended())) << status.value_or(-1);
            }
            silent.clear();
            sender.reset();
        }
        for (FillUnit* unit : {&anonymous, &withUser})
            ASSERT_TRUE(WaitUntil([&] { return RssKb(unit->app) - unit->before < 4096; }, 30000))
                << "KiB after the pages left: " << RssKb(unit->app) << " (before " << unit->before << ")";
    }
    const std::string text = anonymous.Log();
    EXPECT_NE(text.find("closed with 1008"), std::string::npos);
    EXPECT_LE(lumox::test::CountIn(text, "closed with 1008"), 4u) << "once, then counted";
    for (FillUnit* unit : {&anonymous, &withUser}) {
        const std::string lines = unit->Log();
        EXPECT_NE(lines.find("KiB of chat relayed a second"), std::string::npos);
        EXPECT_LE(lumox::test::CountIn(lines, "KiB of chat relayed a second"), 4u) << "once, then counted";
    }
}

// Archives that parse large, on a unit with a web user in a simulation: an archive whose few
// hundred bytes of bzip2 hold millions of numbers, uploaded, and loaded from the history's
// directory. Each is refused with its reason (the upload with 413, the load with the refusal);
// meanwhile the unit's memory stays within the parse's bound and a little more, another page's
// ping is answered within a second, a new page and a new HTTP client (a digest login) are served
// within 3 s, and the memory goes back once the archive is refused.
TEST(WebAppFill, ArchivesThatParseLargeNeverFillTheUnitNorHoldItsPages) {
    TempDir dir;
    FillUnit unit(dir, "user", true);
    ASSERT_GT(unit.app, 0) << unit.Log();
    ASSERT_FALSE(unit.session.empty()) << unit.Log();
    const std::string jar = (dir / "user" / "jar").string();
    const std::string uri = "ws://127.0.0.1:" + std::to_string(unit.port) + "/";
    const std::string cookie = "--cookie-jar '" + jar + "' ";
    const Json on = WebSocketHandshake(
        uri, cookie + "--steps '" +
                 Json::array({Json{{"send", {{"type", "config"}, {"topic", "simulation"}, {"v", true}}}},
                              Json{{"expect", {{"topic", "simulation"}}}, {"timeout", 30}}})
                     .dump() +
                 "'");
    ASSERT_FALSE(on.contains("missed")) << on.dump() << unit.Log();

    // An archive of 6 million numbers (12 MB of text, far more once parsed) in a few hundred
    // bytes, and a small one whose upload tells where the history's archives are kept.
    const auto make = [&](const std::string& name, const std::string& id, long numbers) {
        const std::string path = (dir / name).string();
        lumox::test::CommandOutput(std::string(lumox::test::SystemPython()) + R"( -c "
import bz2, sys
head = '{\"schema\": \"simhist-archive/v1\", \"session\": {\"session_id\": \"' + sys.argv[2] + '\", \"started_utc\": \"20261216T090000\"}, \"snapshots\": ['
n = int(sys.argv[3])
body = '0,' * (n - 1) + '0' if n else ''
open(sys.argv[1], 'wb').write(bz2.compress((head + body + ']}').encode()))
" ')" + path + "' " + id + " " + std::to_string(numbers));
        return path;
    };
    const std::string large = make("large.bz2", "BBBBBBBBBBBBBBBB", 6000000);
    const std::string small = make("small.bz2", "AAAAAAAAAAAAAAAA", 0);
    ASSERT_LT(std::filesystem::file_size(large), 4096u) << "a few hundred bytes";
    const auto upload = [&](const std::string& file) {
        return std::atoi(lumox::test::CommandOutput("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -b '" + jar +
                                                    "' -F 'simhist.archive.bz2=@" + file + "' 'http://127.0.0.1:" +
                                                    std::to_string(unit.port) + "/api/simhist/upload'")
                             .c_str());
    };
    ASSERT_EQ(upload(small), 200) << unit.Log();
    const std::string stored = "History archive stored as ";
    const std::string log = unit.Log();
    const std::size_t at = log.find(stored);
    ASSERT_NE(at, std::string::npos) << log;
    const std::filesystem::path root =
        std::filesystem::path(log.substr(at + stored.size(), log.find('\n', at) - at - stored.size())).parent_path();
    ASSERT_TRUE(std::filesystem::is_directory(root)) << root;

    ReadingPage reader(unit.port, unit.session);
    ASSERT_TRUE(reader.Open());
    EXPECT_GE(reader.Ping(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(6));  // a Process of the web server gave memory back
    const long before = RssKb(unit.app);

    struct Case {
        const char* name;
        bool load;  // loaded from the history's directory, else uploaded
    };
    // What may be held: the parse's bound (64 MiB) twice over, as the document's last array
    // grows, and what is being read.
    const long boundKb = 160 * 1024;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : {Case{"an upload", false}, Case{"a load", true}}) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            std::atomic<bool> done{false};
            std::string outcome;
            if (c.load) std::filesystem::copy_file(large, root / "sess_20261216T090000_BBBBBBBB.bz2",
                                                   std::filesystem::copy_options::overwrite_existing);
            std::thread work([&] {
                if (!c.load) {
                    outcome = std::to_string(upload(large));
                } else {
                    const Json page = WebSocketHandshake(
                        uri, cookie + "--steps '" +
                                 Json::array({Json{{"send",
                                                    {{"type", "simulate"}, {"topic", "history_load"},
                                                     {"session_id", "BBBBBBBBBBBBBBBB"}}}},
                                              Json{{"expect", {{"topic", "history_load_result"}}}, {"timeout", 60}}})
                                     .dump() +
                                 "'");
                    for (const auto& text : page.value("received", Json::array())) {
                        const Json message = Json::parse(text.get<std::string>(), nullptr, false);
                        if (message.is_object() && message.value("topic", "") == "history_load_result")
                            outcome = message.dump();
                    }
                }
                done = true;
            });
            long peak = RssKb(unit.app);
            long slowest = 0;
            long newPage = -1;
            long newClient = -1;
            const auto start = std::chrono::steady_clock::now();
            while (!done || std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
                const long ms = reader.Ping();
                slowest = std::max(slowest, ms < 0 ? 1000000 : ms);
                peak = std::max(peak, RssKb(unit.app));
                if (newPage < 0) {
                    // A page that opens while the archive is read, and a new client's login.
                    const webfill::NewClients served = webfill::ServeNewClients(unit, dir);
                    newPage = served.pageMs;
                    newClient = served.clientMs;
                }
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(90)) {
                    ADD_FAILURE() << "the archive was not read within 90 s";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            work.join();
            if (c.load)
                EXPECT_NE(outcome.find("an archive was refused"), std::string::npos) << outcome;
            else
                EXPECT_EQ(outcome, "413");
            EXPECT_LT(slowest, 1000) << "ms until another page's ping was answered";
            EXPECT_LT(newPage, 3000) << "ms until a new page was served";
            EXPECT_LT(newClient, 3000) << "ms until a new client's login was served";
            EXPECT_LT(peak - before, boundKb) << "KiB: peak " << peak << ", before " << before;
            std::printf("%s: slowest ping %ld ms, new page %ld ms, new client %ld ms, peak %ld KiB above %ld\n", c.name,
                        slowest, newPage, newClient, peak - before, before);
            ASSERT_TRUE(WaitUntil([&] { return RssKb(unit.app) - before < 8192; }, 30000))
                << "KiB after the archive was refused: " << RssKb(unit.app) << " (before " << before << ")";
        }
    }
    EXPECT_NE(unit.Log().find("History archive upload refused"), std::string::npos);
}
