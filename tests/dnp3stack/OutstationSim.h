#pragma once
// A DNP3 outstation for tests, written from the frame formats on its own (it shares no code with
// the master's decoder): link frames with their CRC blocks, single-segment transport, and the
// application requests a master sends. Listens on loopback TCP or sits on a pseudo-terminal.
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dnp3test {

using Bytes = std::vector<uint8_t>;

class OutstationSim {
public:
    struct Request {
        uint8_t control = 0;
        uint8_t function = 0;
        Bytes objects;
    };
    // A link frame as it went over the wire; fromMaster tells the direction.
    struct WireFrame {
        bool fromMaster;
        Bytes bytes;
    };

    // Listens on the port given, or on one the system picks (0).
    static std::unique_ptr<OutstationSim> Tcp(uint16_t address = 1024, uint16_t master = 1, uint16_t port = 0);
    static std::unique_ptr<OutstationSim> Pty(uint16_t address = 1024, uint16_t master = 1);
    ~OutstationSim();

    uint16_t Port() const { return port_; }
    const std::string& SlavePath() const { return slavePath_; }
    // The line settings of the pseudo-terminal as its user left them.
    bool SlaveTermios(termios& out);

    // Internal indications reported in every response (sticky until the master clears restart,
    // need-time by writing the time, or the test changes them).
    void SetIIN(uint8_t iin1, uint8_t iin2);
    // Objects of the class 0 answer, and events returned once by the next event-class read.
    void SetStaticObjects(Bytes objects);
    void QueueEvents(Bytes objects);
    // Answers requests of the function with "function not supported" (IIN2.0) and does nothing
    // else for them.
    void RefuseFunction(uint8_t function);
    // Answers requests of the function not at all (the others as before).
    void MuteFunction(uint8_t function);
    // Status echoed for every operated block.
    void SetCommandStatus(uint8_t status);
    // Split the next read answer into this many fragments (for multi-fragment tests).
    void SetFragmentsPerRead(int n);
    // Answer nothing from now on.
    void SetMute(bool mute);
    void SendUnsolicited(Bytes objects);
    // On every new connection, send a null unsolicited response (confirm requested) at once, as
    // an outstation does after its start, and hold back the answers to every request until the
    // master confirms it or confirmTimeout has passed.
    void SetStartupUnsolicited(std::chrono::milliseconds confirmTimeout);
    // Requests answered late, held back while the start-up response waited for its confirm.
    int HeldRequests();
    // Keep sending unsolicited responses as fast as the line takes them.
    void SetFlood(bool on);
    void DropConnection();
    // Send raw bytes (damaged frames and the like).
    void SendRaw(Bytes bytes);

    std::vector<Request> Requests();
    int CountRequests(uint8_t function);
    int CountConfirms(bool unsolicited);
    std::vector<WireFrame> Frames();
    uint64_t WrittenTime();  // ms since 1970 written by the master, 0 when none
    int Connections();

    // Waits (bounded) until pred() holds; pred may use the accessors above.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Link frames and pieces, built here from the formats (used by the tests for raw input).
    static uint16_t Crc(const uint8_t* data, size_t n);
    static Bytes LinkFrame(uint8_t control, uint16_t dest, uint16_t src, const Bytes& user);
    // Takes the next whole link frame with a sound header out of the received bytes (skipping
    // what comes before a start or a bad header); false until such a frame is complete.
    static bool TakeFrame(Bytes& received, Bytes& frame);
    // The user data of a link frame, its block CRCs left out.
    static Bytes UserData(const Bytes& frame);
    // The transport segments of an application fragment (one for an empty fragment), each with
    // its header octet; seq is the first segment's sequence and is advanced past the last one.
    static std::vector<Bytes> TransportSegments(const Bytes& apdu, uint8_t& seq);

private:
    OutstationSim(uint16_t address, uint16_t master);
    void Loop();
    void OnBytes(const uint8_t* data, size_t n);
    void OnFrame(const Bytes& frame);
    void OnRequest(const Request& r);
    // Answers the requests held back for the start-up response's confirm.
    void ReleaseHeld();
    void SendLink(uint8_t control, const Bytes& user);
    void SendApdu(const Bytes& apdu);
    Bytes ResponseHeader(uint8_t control, uint8_t function);
    void WriteAll(const Bytes& bytes);
    void CloseConnection();

    uint16_t address_, master_;
    int listenFd_ = -1;
    int connFd_ = -1;
    int ptyFd_ = -1;
    uint16_t port_ = 0;
    std::string slavePath_;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes rx_;
    uint8_t iin1_ = 0, iin2_ = 0;
    Bytes static_, events_;
    uint8_t commandStatus_ = 0;
    std::vector<uint8_t> refused_;
    std::vector<uint8_t> muted_;
    int fragmentsPerRead_ = 1;
    bool mute_ = false;
    bool flood_ = false;
    bool dropRequested_ = false;
    std::vector<Bytes> unsolicitedQueue_;
    std::vector<Bytes> rawQueue_;
    uint8_t unsSeq_ = 0;
    uint8_t transportSeq_ = 0;
    std::vector<Request> requests_;
    std::vector<WireFrame> frames_;
    int unsConfirms_ = 0, solConfirms_ = 0;
    uint64_t writtenTime_ = 0;
    int connections_ = 0;
    bool startupUnsolicited_ = false;
    std::chrono::milliseconds startupConfirmTimeout_{0};
    bool awaitingStartupConfirm_ = false;
    std::chrono::steady_clock::time_point startupConfirmDeadline_{};
    std::vector<Request> held_;
    int heldCount_ = 0;
};

}  // namespace dnp3test
