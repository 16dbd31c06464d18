// lumox-app on examples/web-server, without and with a web user, under pages that fill it: pages
// that never read beside a page that sends compressed chat messages of 64 000 bytes (about a
// hundred bytes each on the wire), and a page that sends requests without reading their answers.
// What waits for each page is bounded, and so is what the chat relays cost: the unit's memory
// stays within a bound, a page past its own bound is closed with 1008, the chat reaches the
// other pages at the rate a page may have relayed, another page's ping is answered within a
// second all along, and the memory goes back once the pages have gone.
#include "AppPeers.h"
#include "CurlFetch.h"
#include "DeflateBomb.h"

#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using lumox::test::ExampleRun;
using lumox::test::TempDir;
using webtest::CookieIds;
using webtest::DeflateSocket;
using webtest::Fetch;
using webtest::Fetched;
using webtest::FreePortNumber;
using webtest::kPassword;
using webtest::WaitUntil;

namespace {

// lumox-app of the run directory (its --conf-path), 0 when it does not run.
pid_t AppOf(const std::filesystem::path& unit) {
    const std::string wanted = "--conf-path=" + (unit / "etc/lumox-gw.conf").string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream line(TempDir::Read(it->path() / "cmdline"));
        for (std::string arg; std::getline(line, arg, '\0');)
            if (arg == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

long RssKb(pid_t pid) {
    std::istringstream status(TempDir::Read("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Compresses each message as permessage-deflate does with the context kept between messages:
// the same 64 000 bytes again come to about a hundred bytes.
class ChatDeflater {
public:
    ChatDeflater() { deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
    ~ChatDeflater() { deflateEnd(&stream_); }
    std::string Compress(const std::string& text) {
        std::string out(text.size() + 1024, '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        deflate(&stream_, Z_SYNC_FLUSH);
        out.resize(out.size() - stream_.avail_out - 4);  // without the 00 00 ff ff
        return out;
    }

private:
    z_stream stream_{};
};

// A page that reads everything the unit sends and keeps nothing but whether the answer to its
// last ping came: it never falls behind, however much is relayed to it.
class ReadingPage {
public:
    ReadingPage(uint16_t port, const std::string& session) : socket_(port, "Cookie: SESSION_ID=" + session + "\r\n") {
        reader_ = std::thread([this] { Read(); });
    }
    ~ReadingPage() {
        stop_ = true;
        ::shutdown(socket_.Fd(), SHUT_RDWR);
        reader_.join();
    }
    bool Open() const { return socket_.Open(); }
    // The relayed chat messages it received.
    long Chats() const { return chats_.load(); }
    // Milliseconds until the answer to a ping came; -1 when none came within 30 s.
    long Ping() {
        const long asked = ++asked_;
        const auto start = std::chrono::steady_clock::now();
        if (!socket_.Send(webtest::MaskedFrame(0x81, R"({"type":"ping"})"))) return -1;
        if (!WaitUntil([&] { return pongs_.load() >= asked; }, 30000)) return -1;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }

private:
    void Read() {
        std::string bytes = socket_.Rest();
        char chunk[1 << 16];
        while (!stop_) {
            const ssize_t n = ::recv(socket_.Fd(), chunk, sizeof chunk, 0);
            if (n <= 0) return;
            bytes.append(chunk, static_cast<std::size_t>(n));
            std::size_t at = 0;
            while (at + 2 <= bytes.size()) {
                const bool compressed = (static_cast<unsigned char>(bytes[at]) & 0x40) != 0;
                std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
                std::size_t head = 2;
                if (length >= 126) {
                    const std::size_t width = length == 126 ? 2 : 8;
                    if (at + 2 + width > bytes.size()) break;
                    length = 0;
                    for (std::size_t i = 0; i < width; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
                    head += width;
                }
                if (at + head + length > bytes.size()) break;
                // The pong comes uncompressed only when it is sent so; it is looked for either way.
                const std::string payload = bytes.substr(at + head, length);
                if (!compressed && payload.find("\"pong\"") != std::string::npos) ++pongs_;
                if (compressed) {
                    const std::string text = Inflate(payload);
                    if (text.find("\"pong\"") != std::string::npos) ++pongs_;
                    if (text.find("\"chat\"") != std::string::npos) ++chats_;
                }
                at += head + length;
            }
            bytes.erase(0, at);
        }
    }
    std::string Inflate(const std::string& payload) {
        if (!inflating_) {
            inflateInit2(&inflate_, -15);
            inflating_ = true;
        }
        std::string in = payload + std::string("\x00\x00\xff\xff", 4);
        std::string out;
        char buffer[1 << 16];
        inflate_.next_in = reinterpret_cast<Bytef*>(in.data());
        inflate_.avail_in = static_cast<uInt>(in.size());
        do {
            inflate_.next_out = reinterpret_cast<Bytef*>(buffer);
            inflate_.avail_out = sizeof buffer;
            if (inflate(&inflate_, Z_SYNC_FLUSH) < 0) break;
            out.append(buffer, sizeof buffer - inflate_.avail_out);
        } while (inflate_.avail_out == 0);
        // A relayed chat is no pong: only its kind is kept.
        return out.size() > 64 ? std::string(out.find("\"chat\"") != std::string::npos ? "\"chat\"" : "") : out;
    }

    DeflateSocket socket_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<long> asked_{0};
    std::atomic<long> pongs_{0};
    std::atomic<long> chats_{0};
    z_stream inflate_{};
    bool inflating_ = false;
};

// A public port whose number + 10, the example's websocket server, is leased as well.
uint16_t PublicPortAndItsWebSocketPort() {
    for (;;) {
        const uint16_t number = FreePortNumber();
        const auto ws = static_cast<uint16_t>(number + 10);
        if (lumox::test::freeport::Bindable(ws) && lumox::test::freeport::TakeLease(ws)) return number;
    }
}

// A run of examples/web-server, and the session its pages open with: without a web user the
// session of a first request, with one the session of a digest login.
struct FillUnit {
    FillUnit(const TempDir& top, const std::string& name, bool withUser)
        : port(PublicPortAndItsWebSocketPort()), unit(top / name / "unit"), log(top / name / "run.log") {
        const std::filesystem::path dir = top / name;
        std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", unit.string()},
                                                       {"LUMOX_WEB_PORT", std::to_string(port)}};
        if (withUser) {
            environment["LUMOX_WEB_USER"] = "operator";
            environment["LUMOX_WEB_PASSWORD"] = kPassword;
        }
        std::filesystem::create_directories(dir);
        run = std::make_unique<ExampleRun>("web-server", log, environment);
        if (!WaitUntil([&] { return Log().find("proxy listening on " + std::to_string(port)) != std::string::npos; },
                       60000))
            return;
        app = AppOf(unit);
        const std::string jar = (dir / "jar").string();
        const Fetched first =
            Fetch(top, port, "/",
                  withUser ? "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + jar + "' -b '" + jar + "'" : "");
        const std::vector<std::string> ids = CookieIds(first.headers);
        if (first.status == 200 && !ids.empty()) session = ids.back();
    }
    std::string Log() const { return TempDir::Read(log); }
    std::string Cookie() const { return "Cookie: SESSION_ID=" + session + "\r\n"; }

    uint16_t port;
    std::filesystem::path unit;
    std::filesystem::path log;
    std::unique_ptr<ExampleRun> run;
    pid_t app = 0;
    std::string session;
    long before = 0;  // KiB the unit held, before the pages came
};

}  // namespace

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
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(floodSeconds);
            while (std::chrono::steady_clock::now() < end) {
                const long ms = reader.Ping();
                slowest = std::max(slowest, ms < 0 ? 1000000 : ms);
                peak = std::max(peak, RssKb(unit.app));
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
            std::printf("%s: slowest ping %ld ms, peak %ld KiB above %ld, %ld chats relayed of %ld sent, %ld requests\n",
                        c.name, slowest, peak - unit.before, unit.before, reader.Chats(), chats.load(), requests.load());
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
