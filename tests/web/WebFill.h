#pragma once
// lumox-app on examples/web-server for what fills its web side, shared by the tests that fill it
// (WebFillTest) and the benchmark of its memory under the same fills (bench/web/FillBench): the
// unit's process and its resident memory, a page that reads all the unit sends and answers
// pings, the chat compressed as a browser's permessage-deflate compresses it, and the unit with
// the session its pages open with.
#include "AppPeers.h"
#include "CurlFetch.h"
#include "DeflateBomb.h"

#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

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

namespace webfill {

using lumox::test::ExampleRun;
using lumox::test::TempDir;
using webtest::CookieIds;
using webtest::DeflateSocket;
using webtest::Fetch;
using webtest::Fetched;
using webtest::FreePortNumber;
using webtest::kPassword;
using webtest::WaitUntil;


// lumox-app of the run directory (its --conf-path), 0 when it does not run.
inline pid_t AppOf(const std::filesystem::path& unit) {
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

inline long RssKb(pid_t pid) {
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
inline uint16_t PublicPortAndItsWebSocketPort() {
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
        : port(PublicPortAndItsWebSocketPort()), unit(top / name / "unit"), log(top / name / "run.log"), user(withUser) {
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
    bool user;
    pid_t app = 0;
    std::string session;
    long before = 0;  // KiB the unit held, before the pages came
};


// Milliseconds until a new page of the unit's session opened and had its ping answered, and until
// a new HTTP client (a digest login, on a unit with a web user) got its page; 1000000 (and more)
// for one that was not served.
struct NewClients {
    long pageMs;
    long clientMs;
};
inline NewClients ServeNewClients(const FillUnit& unit, const TempDir& top) {
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point start) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    NewClients served{};
    const auto opened = Clock::now();
    {
        ReadingPage page(unit.port, unit.session);
        served.pageMs = page.Open() && page.Ping() >= 0 ? since(opened) : 1000000;
    }
    const auto asked = Clock::now();
    const Fetched answer =
        Fetch(top, unit.port, "/", unit.user ? "--digest -u 'operator:" + std::string(kPassword) + "'" : "");
    served.clientMs = answer.status == 200 ? since(asked) : 1000000 + answer.status;
    return served;
}

}  // namespace webfill
