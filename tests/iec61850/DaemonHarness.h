#pragma once
// The provider daemon's service loop in a thread of the test, over real TCP on loopback, its MMS
// client the simulated IED of the two-device model (state in a temporary directory), its log in
// a file the test reads. Connections are served one after the other, each with a session of its
// own, and closed as soon as their loop ends. With LUMOX_MMS_PEER=iso the MMS client is the
// ISO-on-TCP client and the IED the test IED (iso_ied.py) of the same model and state directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Association.h"
#include "iec61850/DaemonOptions.h"
#include "iec61850/DaemonServiceLoop.h"
#include "iec61850/ProviderClient.h"
#include "mmsstack/MmsClient.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestIed.h"

namespace providertest {

using namespace Gateway::Provider;
namespace Mms = Gateway::MmsStack;
using lumox::test::TempDir;

inline std::string TwoDeviceModel() { return std::string(LUMOX_SOURCE_DIR) + "/tests/mmsstack/two-device-model.json"; }

// Waits for a condition with a generous deadline.
template <class Cond>
bool Eventually(Cond cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An association record for a daemon on 127.0.0.1 at that port: IED 127.0.0.1.
inline AssociateRecord RecordFor(uint16_t port, int timeoutMs) {
    AssociateRecord record{};
    record.timeoutMs = timeoutMs;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(record.iedAddress, loopback, 4);
    std::memcpy(record.providerAddress, loopback, 4);
    record.providerPort = port;
    return record;
}

class InThreadDaemon {
public:
    // factory null: the simulated IED of the state directory.
    explicit InThreadDaemon(ClientFactory factory = nullptr, size_t nameListCap = kNameListCapDefault) {
        options_.configFile = dir_.Write("Rfc1006.cfg", ConfigFileText("127.0.0.1")).string();
        options_.ntpInvalidFile = (dir_ / "ntp_invalid").string();
        options_.nameListCap = nameListCap;
        const Mms::SimulatedIedOptions sim{TwoDeviceModel(), State()};
        options_.factory = factory ? factory : [sim](const Mms::ClientOptions&) { return Mms::CreateSimulatedClient(sim); };
        if (!factory && lumox::test::IsoPeer()) {
            ied_ = std::make_unique<lumox::test::TestIed>(TwoDeviceModel(), State(), dir_ / "ied");
            options_.factory = [](const Mms::ClientOptions& o) { return Mms::CreateIsoClient(o); };
        }
        logFile_ = std::fopen((dir_ / "daemon.log").c_str(), "w");
        log_.SetOutput(logFile_);
        for (int attempt = 0; attempt < 50 && listenFd_ < 0; ++attempt) {
            port_ = lumox::test::FreePortNumber();
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) listenFd_ = fd;
            else ::close(fd);
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~InThreadDaemon() {
        stop_ = 1;
        const int fd = current_.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
        std::fclose(logFile_);
    }

    uint16_t Port() const { return port_; }
    std::string State() const { return (dir_ / "state").string(); }
    std::string NtpInvalidFile() const { return options_.ntpInvalidFile; }
    const TempDir& Dir() const { return dir_; }

    std::string Log() const { return TempDir::Read(dir_ / "daemon.log"); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    bool WaitForLog(const std::string& text, int ms = 20000) const {
        return Eventually([&] { return LogHas(text); }, ms);
    }
    // Connections whose loop has ended.
    int Served() const { return served_.load(); }

    // The Python helper of the simulated IED on this state directory; its output.
    std::string Sim(const std::string& args) const {
        const std::string cmd = std::string(LUMOX_SYSTEM_PYTHON) + " " + LUMOX_SOURCE_DIR + "/tests/mmsstack/sim_ied.py '" +
                                State() + "' " + args;
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buffer[4096];
        while (p && std::fgets(buffer, sizeof buffer, p)) out += buffer;
        if (p) pclose(p);
        return out;
    }
    // How many requests of this service the IED was asked (after Sim("record-requests")); the
    // test IED's log counts them.
    int Requests(const std::string& service) const {
        if (ied_) return ied_->Requests(service);
        std::istringstream lines(TempDir::Read(State() + "/requests"));
        std::string origin, name;
        int count = 0;
        while (lines >> origin >> name) count += name == service;
        return count;
    }

    // The IED's address as the daemon logs it.
    std::string Ip() const { return ied_ ? ied_->AddressText() : "127.0.0.1"; }

    // An association record for this daemon: the IED (127.0.0.1 for the simulated one), time-out
    // 1000 ms.
    AssociateRecord Record(int timeoutMs = 1000) const {
        AssociateRecord record{};
        record.timeoutMs = timeoutMs;
        const uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(record.iedAddress, ied_ ? ied_->Address().data() : loopback, 4);
        std::memcpy(record.providerAddress, loopback, 4);
        record.providerPort = port_;
        return record;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            current_ = fd;
            {
                Session session(options_, log_);
                SocketStream stream(fd, &stop_);
                ServiceLoop(stream, session).Run(&stop_);
            }
            current_ = -1;
            ::close(fd);
            ++served_;
        }
    }

    TempDir dir_;
    std::unique_ptr<lumox::test::TestIed> ied_;
    SessionOptions options_;
    FILE* logFile_ = nullptr;
    DaemonLog log_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    std::thread thread_;
    volatile sig_atomic_t stop_ = 0;
    std::atomic<int> current_{-1};
    std::atomic<int> served_{0};
};

// One associated libmmsprov slot (the library initialised once), released at the end.
class Association : public lumox::test::Association {
public:
    explicit Association(const InThreadDaemon& daemon, int timeoutMs = 1000)
        : lumox::test::Association((Init(), daemon), timeoutMs) {}

private:
    static void Init() {
        static const int initialised = iec61850_init();
        (void)initialised;
    }
};

// A bare connection that writes requests byte by byte as the test builds them.
class RawConnection {
public:
    explicit RawConnection(uint16_t port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval limit{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void Close() {
        ::close(fd_);
        fd_ = -1;
    }
    template <class T>
    void Send(const T& value) {
        SendBytes(&value, sizeof value);
    }
    void SendBytes(const void* data, size_t size) { (void)::send(fd_, data, size, MSG_NOSIGNAL); }
    void SendCounted(const std::string& text) {
        Send(static_cast<int32_t>(text.size()));
        SendBytes(text.data(), text.size());
    }
    // Reads exactly size bytes; false when the connection ended (or 20 s passed) before.
    bool Receive(void* data, size_t size) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, static_cast<char*>(data) + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    template <class T>
    bool Receive(T& value) {
        return Receive(&value, sizeof value);
    }
    // True when the daemon closed the connection (within 20 s) without sending anything more.
    bool Closed() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    bool connected = false;

private:
    int fd_ = -1;
};

}  // namespace providertest
