/*
 * Plays a DNP3 outstation for tests on a thread of its own, over loopback TCP or a
 * pseudo-terminal. Received octets go from Loop through OnBytes, TakeFrame and OnFrame to
 * OnRequest, and answers go back through ResponseHeader, SendApdu, SendLink and WriteAll. The
 * public setters only change state or fill queues under mutex_, and Loop acts on them in its next
 * pass. The private handlers take no lock themselves: Loop calls them with mutex_ held, so they
 * must not call the public accessors, which lock it again. Only the loop thread opens, writes to
 * or closes the connection while it runs.
 */
#include "OutstationSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace dnp3test {

namespace {
// Flag bits of the application control octet; the low four bits hold the sequence number.
constexpr uint8_t kFir = 0x80, kFin = 0x40, kCon = 0x20, kUns = 0x10;

// The old flags are read first so that only O_NONBLOCK changes. WriteAll counts on it: a full line
// must give EAGAIN instead of blocking the loop.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

// Bit by bit, straight from the polynomial.
uint16_t OutstationSim::Crc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0xA6BC is the DNP3 polynomial 0x3D65 with its bits reversed, because the register shifts
        // right and takes the low bit first.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA6BC) : uint16_t(crc >> 1);
    }
    // DNP3 sends the CRC inverted, low octet first.
    return uint16_t(~crc);
}

// The length octet counts control, both addresses and the user data, but no CRC octets. With 20
// user octets it is 25, and the frame takes 10 + (16 + 2) + (4 + 2) = 34 octets. The length is one
// octet, so user data may be 250 octets at most.
Bytes OutstationSim::LinkFrame(uint8_t control, uint16_t dest, uint16_t src, const Bytes& user) {
    Bytes out = {0x05, 0x64, uint8_t(5 + user.size()), control, uint8_t(dest), uint8_t(dest >> 8), uint8_t(src), uint8_t(src >> 8)};
    uint16_t c = Crc(out.data(), 8);
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
    for (size_t i = 0; i < user.size(); i += 16) {
        size_t n = std::min<size_t>(16, user.size() - i);
        c = Crc(user.data() + i, n);
        out.insert(out.end(), user.begin() + long(i), user.begin() + long(i + n));
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

OutstationSim::OutstationSim(uint16_t address, uint16_t master) : address_(address), master_(master) {}

std::unique_ptr<OutstationSim> OutstationSim::Tcp(uint16_t address, uint16_t master, uint16_t port) {
    // The constructor is private, which std::make_unique could not reach. When a later step
    // throws, the pointer destroys the object and the destructor closes what was opened.
    std::unique_ptr<OutstationSim> sim(new OutstationSim(address, master));
    sim->listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sim->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(sim->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sim->listenFd_, 4) != 0)
        throw std::runtime_error("sim: cannot listen");
    // With port 0 the system picks one at bind, so the real number has to be read back for Port().
    socklen_t len = sizeof addr;
    getsockname(sim->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    sim->port_ = ntohs(addr.sin_port);
    // Started last, so the thread sees every field set above. The raw pointer stays valid because
    // the destructor joins the thread before the object goes away.
    sim->thread_ = std::thread([s = sim.get()] { s->Loop(); });
    return sim;
}

std::unique_ptr<OutstationSim> OutstationSim::Pty(uint16_t address, uint16_t master) {
    std::unique_ptr<OutstationSim> sim(new OutstationSim(address, master));
    sim->ptyFd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (sim->ptyFd_ < 0 || grantpt(sim->ptyFd_) != 0 || unlockpt(sim->ptyFd_) != 0)
        throw std::runtime_error("sim: no pseudo-terminal");
    char name[128];
    if (ptsname_r(sim->ptyFd_, name, sizeof name) != 0) throw std::runtime_error("sim: no pseudo-terminal name");
    sim->slavePath_ = name;
    // Raw on our side too, so nothing is echoed or translated before the master sets its mode.
    termios t{};
    tcgetattr(sim->ptyFd_, &t);
    cfmakeraw(&t);
    tcsetattr(sim->ptyFd_, TCSANOW, &t);
    // After the terminal settings, and before the thread starts to read and write here.
    SetNonBlocking(sim->ptyFd_);
    // A pseudo-terminal has no accept to count, so it stands as one connection from the start.
    sim->connections_ = 1;
    sim->thread_ = std::thread([s = sim.get()] { s->Loop(); });
    return sim;
}

OutstationSim::~OutstationSim() {
    // Loop looks at the flag after each pass, and its poll waits 5 ms at most. The join must come
    // before the closes, or the thread could still use a descriptor that is already closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connFd_ >= 0) close(connFd_);
    if (listenFd_ >= 0) close(listenFd_);
    if (ptyFd_ >= 0) close(ptyFd_);
}

bool OutstationSim::SlaveTermios(termios& out) {
    // The pseudo-terminal's settings are shared by both ends.
    return tcgetattr(ptyFd_, &out) == 0;
}

void OutstationSim::SetIIN(uint8_t iin1, uint8_t iin2) {
    std::lock_guard<std::mutex> lock(mutex_);
    iin1_ = iin1;
    iin2_ = iin2;
}
void OutstationSim::SetStaticObjects(Bytes objects) {
    std::lock_guard<std::mutex> lock(mutex_);
    static_ = std::move(objects);
}
// Appends, so several calls before a read are returned together, in the order they were queued.
void OutstationSim::QueueEvents(Bytes objects) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.insert(events_.end(), objects.begin(), objects.end());
}
void OutstationSim::RefuseFunction(uint8_t function) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.push_back(function);
}
// The request is still recorded, so Requests and CountRequests show it although no answer goes
// out.
void OutstationSim::MuteFunction(uint8_t function) {
    std::lock_guard<std::mutex> lock(mutex_);
    muted_.push_back(function);
}
void OutstationSim::SetCommandStatus(uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    commandStatus_ = status;
}
void OutstationSim::SetFragmentsPerRead(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    fragmentsPerRead_ = n;
}
void OutstationSim::SetMute(bool mute) {
    std::lock_guard<std::mutex> lock(mutex_);
    mute_ = mute;
}
void OutstationSim::SendUnsolicited(Bytes objects) {
    std::lock_guard<std::mutex> lock(mutex_);
    unsolicitedQueue_.push_back(std::move(objects));
}
// Takes effect when the next connection is accepted; one that is already open is left as it is.
void OutstationSim::SetStartupUnsolicited(std::chrono::milliseconds confirmTimeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    startupUnsolicited_ = true;
    startupConfirmTimeout_ = confirmTimeout;
}
// A running total: releasing or dropping held requests does not lower it.
int OutstationSim::HeldRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldCount_;
}
void OutstationSim::ReleaseHeld() {
    // Cleared first, because OnRequest would otherwise put each request straight back into the
    // held list. The swap leaves the member empty while the local copy is worked through in order
    // of arrival.
    awaitingStartupConfirm_ = false;
    std::vector<Request> held;
    held.swap(held_);
    for (const Request& r : held) OnRequest(r);
}
void OutstationSim::SetFlood(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_ = on;
}
// Only leaves a note for Loop, which owns the descriptor and may be using it right now.
void OutstationSim::DropConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropRequested_ = true;
}
void OutstationSim::SendRaw(Bytes bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    rawQueue_.push_back(std::move(bytes));
}

std::vector<OutstationSim::Request> OutstationSim::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
int OutstationSim::CountRequests(uint8_t function) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& r : requests_) n += r.function == function;
    return n;
}
int OutstationSim::CountConfirms(bool unsolicited) {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsolicited ? unsConfirms_ : solConfirms_;
}
std::vector<OutstationSim::WireFrame> OutstationSim::Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}
uint64_t OutstationSim::WrittenTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writtenTime_;
}
int OutstationSim::Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// The predicate runs without the lock, since the accessors it may call take the same non-recursive
// mutex. It is tried before the deadline is looked at, so even a zero timeout gives it one chance.
bool OutstationSim::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // A change between the test of the predicate and this wait would go unnoticed, so the wait
        // is cut to 10 ms and the predicate is tried again.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void OutstationSim::CloseConnection() {
    if (connFd_ >= 0) {
        close(connFd_);
        connFd_ = -1;
    }
    // Half a frame from the old connection must not be joined to the first octets of the next one.
    rx_.clear();
    // What waited for the old connection's confirm is not answered on the next one.
    awaitingStartupConfirm_ = false;
    held_.clear();
}

void OutstationSim::WriteAll(const Bytes& bytes) {
    int fd = connFd_ >= 0 ? connFd_ : ptyFd_;
    if (fd < 0) return;
    size_t done = 0;
    // A descriptor may take only part of the bytes, so the rest is offered again. With 200
    // attempts and up to 5 ms of waiting after each that wrote nothing, a master that stops
    // reading holds the loop for about a second at most; what is left then is dropped.
    for (int attempts = 0; done < bytes.size() && attempts < 200; ++attempts) {
        // A master that has gone must not end the test with SIGPIPE: sockets send without it.
        ssize_t n = fd == connFd_ ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                  : write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5);
    }
}

void OutstationSim::SendLink(uint8_t control, const Bytes& user) {
    Bytes frame = LinkFrame(control, master_, address_, user);
    frames_.push_back({false, frame});
    WriteAll(frame);
}

std::vector<Bytes> OutstationSim::TransportSegments(const Bytes& apdu, uint8_t& seq) {
    std::vector<Bytes> segments;
    // The test for position 0 lets an empty fragment through once, giving a segment with just its
    // header. 249 octets plus that header fill the 250 a link frame can carry.
    for (size_t pos = 0; pos < apdu.size() || pos == 0; pos += 249) {
        size_t n = std::min<size_t>(249, apdu.size() - pos);
        uint8_t th = uint8_t(seq & 0x3F);
        // 0x40 marks the first segment and 0x80 the last; a single segment has both. A fragment of
        // 500 octets starting at sequence 0 is cut into 249, 249 and 2 octets with the headers
        // 0x40, 0x01 and 0x82.
        if (pos == 0) th |= 0x40;
        if (pos + n >= apdu.size()) th |= 0x80;
        seq = uint8_t((seq + 1) & 0x3F);
        Bytes user = {th};
        user.insert(user.end(), apdu.begin() + long(pos), apdu.begin() + long(pos + n));
        segments.push_back(std::move(user));
        if (apdu.empty()) break;
    }
    return segments;
}

void OutstationSim::SendApdu(const Bytes& apdu) {
    for (const Bytes& user : TransportSegments(apdu, transportSeq_))
        SendLink(0x44, user);  // primary, unconfirmed user data, from the outstation
}

Bytes OutstationSim::ResponseHeader(uint8_t control, uint8_t function) {
    uint8_t iin1 = iin1_;
    // Reports class 1 events for as long as some are queued. A read empties the queue before it
    // builds its header, so its own answer no longer has the bit.
    if (!events_.empty()) iin1 |= 0x02;
    return {control, function, iin1, iin2_};
}

void OutstationSim::Loop() {
    uint8_t buffer[1024];
    while (!stop_) {
        std::vector<pollfd> fds;
        // Picked once per pass: after an accept further down, the new connection is first polled
        // in the next pass.
        int ioFd = connFd_ >= 0 ? connFd_ : ptyFd_;
        if (ioFd >= 0) fds.push_back({ioFd, POLLIN, 0});
        // The listener is polled only while nobody is connected, so one master is served at a time
        // and another waits in the backlog.
        if (listenFd_ >= 0 && connFd_ < 0) fds.push_back({listenFd_, POLLIN, 0});
        // The short timeout lets the stop flag, the queues and the confirm deadline be served on a
        // quiet line too.
        poll(fds.data(), fds.size(), 5);
        for (auto& p : fds) {
            if (p.fd == listenFd_ && (p.revents & POLLIN)) {
                int fd = accept(listenFd_, nullptr, nullptr);
                if (fd >= 0) {
                    SetNonBlocking(fd);
                    std::lock_guard<std::mutex> lock(mutex_);
                    connFd_ = fd;
                    ++connections_;
                    if (startupUnsolicited_) {
                        // No objects makes it a null response. It is sent by the queue loop at the
                        // end of this same pass, and the time for its confirm starts here.
                        unsolicitedQueue_.push_back({});
                        awaitingStartupConfirm_ = true;
                        startupConfirmDeadline_ = std::chrono::steady_clock::now() + startupConfirmTimeout_;
                    }
                    changed_.notify_all();
                }
            } else if (p.fd == ioFd && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(ioFd, buffer, sizeof buffer);
                std::lock_guard<std::mutex> lock(mutex_);
                if (n > 0) {
                    OnBytes(buffer, size_t(n));
                } else if (ioFd == connFd_ && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
                    CloseConnection();
                } else if (ioFd == ptyFd_ && !(p.revents & POLLIN)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // nobody on the other end
                }
                changed_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The start-up response's confirm time is over: the held requests are answered now.
        if (awaitingStartupConfirm_ && std::chrono::steady_clock::now() >= startupConfirmDeadline_) ReleaseHeld();
        if (dropRequested_) {
            dropRequested_ = false;
            CloseConnection();
        }
        for (auto& raw : rawQueue_) {
            frames_.push_back({false, raw});
            WriteAll(raw);
        }
        rawQueue_.clear();
        // Queues one binary input per pass, and only when the test has queued nothing of its own.
        if (flood_ && unsolicitedQueue_.empty()) unsolicitedQueue_.push_back({1, 2, 0x00, 0, 0, 0x81});
        for (auto& objects : unsolicitedQueue_) {
            // Unsolicited responses have their own sequence, which wraps from 15 to 0 and is
            // independent of the requests' numbers. Function 130 is the unsolicited response.
            Bytes apdu = ResponseHeader(uint8_t(kFir | kFin | kCon | kUns | (unsSeq_ & 0x0F)), 130);
            unsSeq_ = uint8_t((unsSeq_ + 1) & 0x0F);
            apdu.insert(apdu.end(), objects.begin(), objects.end());
            SendApdu(apdu);
        }
        unsolicitedQueue_.clear();
        changed_.notify_all();
    }
}

bool OutstationSim::TakeFrame(Bytes& received, Bytes& frame) {
    while (true) {
        size_t start = 0;
        while (start + 1 < received.size() && !(received[start] == 0x05 && received[start + 1] == 0x64)) ++start;
        received.erase(received.begin(), received.begin() + long(start));
        if (received.size() < 10) return false;
        // A length below 5 would make the subtraction below wrap. Just one octet is dropped on a
        // bad header, because the real start may lie among the octets after it.
        if (Crc(received.data(), 8) != uint16_t(received[8] | (received[9] << 8)) || received[2] < 5) {
            received.erase(received.begin());
            continue;
        }
        size_t user = received[2] - 5;
        // Each block of up to 16 octets has two CRC octets. Length 25 means 20 user octets in two
        // blocks: 10 + 20 + 4 = 34.
        size_t total = 10 + user + 2 * ((user + 15) / 16);
        if (received.size() < total) return false;
        frame.assign(received.begin(), received.begin() + long(total));
        received.erase(received.begin(), received.begin() + long(total));
        return true;
    }
}

// Expects a whole frame as TakeFrame hands it out, since the length octet is used without a check
// against the size.
Bytes OutstationSim::UserData(const Bytes& frame) {
    Bytes user;
    size_t length = frame[2] - 5;
    for (size_t pos = 0, at = 10; pos < length; pos += 16) {
        size_t n = std::min<size_t>(16, length - pos);
        user.insert(user.end(), frame.begin() + long(at), frame.begin() + long(at + n));
        at += n + 2;
    }
    return user;
}

void OutstationSim::OnBytes(const uint8_t* data, size_t n) {
    // A read may end inside a frame or hold several, so octets gather here and an unfinished frame
    // waits for the next read.
    rx_.insert(rx_.end(), data, data + n);
    Bytes frame;
    while (TakeFrame(rx_, frame)) {
        frames_.push_back({true, frame});
        OnFrame(frame);
    }
}

void OutstationSim::OnFrame(const Bytes& frame) {
    uint8_t control = frame[3];
    uint16_t dest = uint16_t(frame[4] | (frame[5] << 8));
    // Goes on only with frames for our address that have the master's direction bit (0x80) and the
    // primary bit (0x40). Others have already been recorded by OnBytes.
    if (dest != address_ || !(control & 0x80) || !(control & 0x40)) return;
    uint8_t function = control & 0x0F;
    if (mute_) return;
    if (function == 9) {  // request link status
        SendLink(0x0B, {});
        return;
    }
    if (function == 0 || function == 2) {  // reset / test link states
        SendLink(0x00, {});
        return;
    }
    if (function != 4 && function != 3) return;
    // Function 3 is confirmed user data: the link acknowledgement goes out before any application
    // answer.
    if (function == 3) SendLink(0x00, {});
    const Bytes user = UserData(frame);
    if (user.size() < 3) return;  // transport octet + control + function at least
    Request r;
    r.control = user[1];
    r.function = user[2];
    r.objects.assign(user.begin() + 3, user.end());
    // Recorded before OnRequest decides, so held, muted and refused requests are counted as well.
    requests_.push_back(r);
    OnRequest(r);
}

void OutstationSim::OnRequest(const Request& r) {
    uint8_t seq = r.control & 0x0F;
    const Bytes& o = r.objects;
    // A confirm must pass, because it is what ends the waiting; if held, only the deadline could
    // release the others.
    if (awaitingStartupConfirm_ && r.function != 0) {
        held_.push_back(r);
        ++heldCount_;
        return;
    }
    if (std::find(muted_.begin(), muted_.end(), r.function) != muted_.end()) return;
    const bool refused = std::find(refused_.begin(), refused_.end(), r.function) != refused_.end();
    // A refused function is turned into 0xFF, which has no case and so lands in the default
    // branch. Confirms are left out, as they never get an answer.
    switch (refused && r.function != 0 ? 0xFF : r.function) {
        case 0:  // confirm
            if (r.control & kUns) {
                ++unsConfirms_;
                // The held requests come back into this method, but none of them is a confirm, so
                // the nesting ends there.
                if (awaitingStartupConfirm_) ReleaseHeld();
            } else {
                ++solConfirms_;
            }
            return;
        case 1: {  // read of class objects
            bool class0 = false, events = false;
            // Steps over headers of three octets: group, variation and a qualifier without a
            // range. For 60 2 6, 60 1 6 both flags are set; in group 60, variation 1 is class 0
            // and the others are event classes.
            for (size_t i = 0; i + 2 < o.size(); i += 3) {
                if (o[i] != 60) continue;
                if (o[i + 1] == 1) class0 = true;
                else events = true;
            }
            Bytes objects;
            if (events) {
                // Events go ahead of the static objects and are forgotten here, so a second read
                // does not return them.
                objects = events_;
                events_.clear();
            }
            if (class0) objects.insert(objects.end(), static_.begin(), static_.end());
            int parts = fragmentsPerRead_;
            for (int i = 0; i < parts; ++i) {
                // Fragments count on from the request's sequence, modulo 16. For sequence 15,
                // three parts and some objects the control octets are 0xAF, 0x20 and 0x61. Each
                // fragment carries the full object list, and a confirm is asked for only when
                // there are objects.
                uint8_t control = uint8_t(((seq + i) & 0x0F) | (i == 0 ? kFir : 0) | (i == parts - 1 ? kFin : 0));
                if (!objects.empty()) control |= kCon;
                Bytes apdu = ResponseHeader(control, 129);
                apdu.insert(apdu.end(), objects.begin(), objects.end());
                SendApdu(apdu);
            }
            return;
        }
        case 2: {  // write: restart indication or absolute time
            // Group 80 with the range 7 to 7 addresses the restart indication, which is the top
            // bit of the first indication octet.
            if (o.size() >= 6 && o[0] == 80 && o[1] == 1 && o[2] == 0x00 && o[3] == 7 && o[4] == 7) iin1_ &= uint8_t(~0x80);
            if (o.size() >= 10 && o[0] == 50 && o[1] == 1 && o[2] == 0x07 && o[3] == 1) {
                writtenTime_ = 0;
                // The six octets come low first, so they are taken from the last to the first: 00
                // 10 A5 D4 E8 00 gives 1000000000000.
                for (int i = 5; i >= 0; --i) writtenTime_ = (writtenTime_ << 8) | o[4 + size_t(i)];
                iin1_ &= uint8_t(~0x10);
            }
            SendApdu(ResponseHeader(uint8_t(kFir | kFin | seq), 129));
            return;
        }
        case 5: {  // direct operate: echo the blocks with our status
            Bytes echo = o;
            for (size_t i = 0; i + 5 <= echo.size();) {
                if (echo[i] != 12 || echo[i + 1] != 1 || echo[i + 2] != 0x28) break;
                size_t count = size_t(echo[i + 3] | (echo[i + 4] << 8));
                size_t at = i + 5;
                // The status is the last of a block's 13 octets. With two blocks behind the
                // five-octet header, the statuses are at offsets 17 and 30. A cut-off block is
                // left as it came, and so is everything from the first header of another kind.
                for (size_t k = 0; k < count && at + 13 <= echo.size(); ++k, at += 13) echo[at + 12] = commandStatus_;
                i = at;
            }
            Bytes apdu = ResponseHeader(uint8_t(kFir | kFin | seq), 129);
            apdu.insert(apdu.end(), echo.begin(), echo.end());
            SendApdu(apdu);
            return;
        }
        case 20:
        // Functions 20 and 21 enable and disable unsolicited responses. They get an empty answer
        // and change nothing here: the test alone decides what is sent.
        case 21:
            SendApdu(ResponseHeader(uint8_t(kFir | kFin | seq), 129));
            return;
        case 23: {  // delay measurement: 5 ms of our own processing
            Bytes apdu = ResponseHeader(uint8_t(kFir | kFin | seq), 129);
            apdu.insert(apdu.end(), {52, 2, 0x07, 1, 5, 0});
            SendApdu(apdu);
            return;
        }
        default: {
            Bytes apdu = ResponseHeader(uint8_t(kFir | kFin | seq), 129);
            // Octet 3 of the header is the second indication octet. It is set in this answer only,
            // not in iin2_.
            apdu[3] |= 0x01;  // function not supported
            SendApdu(apdu);
            return;
        }
    }
}

}  // namespace dnp3test
