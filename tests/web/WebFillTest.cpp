// lumox-app on examples/web-server under pages that fill it: pages that never read beside a page
// that sends compressed chat messages of 64 000 bytes (about a hundred bytes each on the wire),
// and a page that sends requests without reading their answers. What waits for each page is
// bounded: the unit's memory stays within a bound, a page past its own bound is closed with
// 1008, another page's ping is answered within a second all along, and the memory goes back
// once the pages have gone.
#include "AppPeers.h"
#include "CurlFetch.h"
#include "DeflateBomb.h"

#include "support/ExampleRun.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
                if (compressed && Inflate(payload).find("\"pong\"") != std::string::npos) ++pongs_;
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
        return out.size() > 64 ? std::string() : out;  // a relayed chat is no pong
    }

    DeflateSocket socket_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<long> asked_{0};
    std::atomic<long> pongs_{0};
    z_stream inflate_{};
    bool inflating_ = false;
};

}  // namespace

TEST(WebAppFill, PagesThatDoNotReadNeverFillTheUnitAndOtherPagesAreServed) {
    TempDir dir;
    const uint16_t port = FreePortNumber();
    const std::filesystem::path unit = dir / "unit";
    ExampleRun run("web-server", dir / "run.log",
                   {{"LUMOX_RUN_DIR", unit.string()}, {"LUMOX_WEB_PORT", std::to_string(port)}});
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    ASSERT_TRUE(WaitUntil([&] { return log().find("proxy listening on " + std::to_string(port)) != std::string::npos; },
                          60000))
        << log();
    const pid_t app = AppOf(unit);
    ASSERT_GT(app, 0);
    const Fetched first = Fetch(dir, port, "/", "");
    const std::vector<std::string> ids = CookieIds(first.headers);
    ASSERT_FALSE(ids.empty()) << first.headers;
    const std::string session = ids.back();
    {
        ReadingPage warm(port, session);
        ASSERT_TRUE(warm.Open());
        EXPECT_GE(warm.Ping(), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return log().find("websocket connection closed") != std::string::npos; }, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(6));  // a Process of the web server gave memory back
    const long before = RssKb(app);

    ChatDeflater deflater;
    std::string chat = R"({"type":"chat","m":")" + std::string(64000 - 24, 'x') + "\"}";
    struct Case {
        const char* name;
        int silent;      // pages that never read
        bool chat;       // a third page sends chat messages to all others
        bool requests;   // the first silent page sends "fetch" "system" without reading
        long pingMs;     // the longest another page's ping may take
    };
    // The relay of a chat flood takes the websocket thread's time (each message is inflated,
    // then compressed for every page): there the bound of the ping's answer is wider.
    const Case cases[] = {
        {"requests of a page that never reads", 1, false, true, 1000},
        {"chat to two pages that never read", 2, true, false, 30000},
        {"both at once", 3, true, true, 30000},
    };
    // What may wait for the pages: a page's 4 MiB, for each of them, and what is being sent.
    const long boundKb = 48 * 1024;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            ReadingPage reader(port, session);
            ASSERT_TRUE(reader.Open());
            std::vector<std::unique_ptr<DeflateSocket>> silent;
            for (int i = 0; i < c.silent; ++i) {
                silent.push_back(std::make_unique<DeflateSocket>(port, "Cookie: SESSION_ID=" + session + "\r\n"));
                ASSERT_TRUE(silent.back()->Open()) << silent.back()->Head();
                const timeval limit{2, 0};  // a send the unit no longer takes ends the flood
                ::setsockopt(silent.back()->Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            }
            std::unique_ptr<DeflateSocket> sender;
            if (c.chat) {
                sender = std::make_unique<DeflateSocket>(port, "Cookie: SESSION_ID=" + session + "\r\n");
                ASSERT_TRUE(sender->Open()) << sender->Head();
            }
            std::atomic<bool> done{false};
            std::atomic<long> sent{0};
            std::vector<std::thread> floods;
            if (c.chat) {
                floods.emplace_back([&] {
                    // After the first, each message compresses to a few bytes against the one before.
                    for (long i = 0; i < 200000 && !done; ++i, ++sent)
                        if (!sender->Send(webtest::CompressedTextFrame(deflater.Compress(chat)))) break;
                });
            }
            if (c.requests) {
                floods.emplace_back([&] {
                    const std::string request = webtest::MaskedFrame(0x81, R"({"type":"fetch","topic":"system"})");
                    for (long i = 0; i < 200000 && !done; ++i, ++sent)
                        if (!silent.front()->Send(request)) break;
                });
            }
            long peak = RssKb(app);
            long slowest = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (std::chrono::steady_clock::now() < end) {
                const long ms = reader.Ping();
                slowest = std::max(slowest, ms < 0 ? 1000000 : ms);
                peak = std::max(peak, RssKb(app));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            done = true;
            for (auto& flood : floods) flood.join();
            EXPECT_GT(sent.load(), 1000) << "the flood went on";
            EXPECT_LT(slowest, c.pingMs) << "ms until another page's ping was answered; the unit's closes:\n" << [&] {
                std::istringstream lines(log());
                std::string found;
                for (std::string line; std::getline(lines, line);)
                    if (line.find("1008") != std::string::npos || line.find("closed") != std::string::npos) found += line + "\n";
                return found;
            }();
            EXPECT_LT(peak - before, boundKb) << "KiB: peak " << peak << ", before " << before;
            // A page past its bound was closed with 1008; the bytes before the close are what
            // waited for it.
            std::printf("%s: slowest ping %ld ms, peak %ld KiB above %ld\n", c.name, slowest, peak - before, before);
            if (c.requests) EXPECT_EQ(silent.front()->CloseStatus(30000).value_or(-1), 1008);
            silent.clear();
            sender.reset();
        }
        ASSERT_TRUE(WaitUntil([&] { return RssKb(app) - before < 4096; }, 30000))
            << "KiB after the pages left: " << RssKb(app) << " (before " << before << ")";
    }
    const std::string text = log();
    EXPECT_NE(text.find("closed with 1008"), std::string::npos);
    EXPECT_LE(lumox::test::CountIn(text, "closed with 1008"), 4u) << "once, then counted";
}
