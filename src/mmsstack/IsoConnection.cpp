/*
 * Runs one non-blocking TCP connection to an IED and turns its byte stream into events: the COTP
 * confirm, whole TSDUs and the end of the connection. Start opens the socket, Wait moves bytes
 * between the socket and the buffers, and Next takes packets from the framer and returns one event
 * per call. Socket errors are only recorded by Lost, so packets that came earlier are still
 * delivered before the Closed event. SendTsdu belongs after the Confirmed event, because the
 * agreed TPDU size is set only then.
 */
#include "mmsstack/IsoConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Gateway::MmsStack::Iso {

namespace {

std::string AddressText(const std::array<uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

sockaddr_in SocketAddress(const std::array<uint8_t, 4>& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The four bytes already stand in network order, so they are copied as they are; only the port
    // needs converting.
    std::memcpy(&a.sin_addr, address.data(), 4);
    return a;
}

// Mixes the process id with a counter, so processes tend to start at different points and later
// connections move on by one. With pid 1000 the first call gives 7919001 & 0xFFFF = 54681. 0 is
// replaced because COTP uses it for a reference not yet assigned. The counter is atomic so that
// connections on different threads can share it.
uint16_t NextReference() {
    static std::atomic<uint32_t> counter{0};
    const uint32_t r = (uint32_t(::getpid()) * 7919u + ++counter) & 0xFFFFu;
    return uint16_t(r == 0 ? 1 : r);
}

}  // namespace

TransportConnection::~TransportConnection() { Close(); }

// Returns false only when the socket cannot be created or bound. A connect that fails at once
// still returns true and comes out of Next as a Closed event, the same way as one that fails
// later.
bool TransportConnection::Start(const Endpoints& endpoints, size_t maxTsdu, std::string& error) {
    Close();
    endpoints_ = endpoints;
    maxTsdu_ = maxTsdu;
    reference_ = NextReference();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Without this, small requests could be held back until earlier data is acknowledged.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // An all-zero local address means no bind, so the system picks the source address. Port 0 lets
    // it choose the local port.
    if (endpoints.localAddress != std::array<uint8_t, 4>{}) {
        const sockaddr_in local = SocketAddress(endpoints.localAddress, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            // The text is built before Close, since closing the socket may change errno.
            error = "bind to " + AddressText(endpoints.localAddress) + ": " + std::strerror(errno);
            Close();
            return false;
        }
    }
    const sockaddr_in remote = SocketAddress(endpoints.remoteAddress, endpoints.remotePort);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        SendConnectRequest();
    } else if (errno == EINPROGRESS) {
        connecting_ = true;  // the connection request goes out once the socket is writable
    } else {
        Lost("connect to " + AddressText(endpoints.remoteAddress) + ":" + std::to_string(endpoints.remotePort) + ": " +
             std::strerror(errno));
    }
    return true;
}

void TransportConnection::SendConnectRequest() {
    const Bytes request = EncodeConnectRequest(reference_, endpoints_.callingSelector, endpoints_.calledSelector,
                                               kProposedTpduSizeCode);
    BerWriter w(request.size() + 8);
    w.PutBytes(request);
    // The TPKT header carries the length of the whole packet, so it is added once the request is
    // in place.
    PrependTpktHeader(w);
    SendRaw(w.View());
}

// Also returns every field of the connection to its starting state, so Start can reuse the object.
// Unsent output and a partly assembled TSDU are dropped, and the TPDU size falls back to the
// default until the next confirm.
void TransportConnection::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = confirmed_ = lost_ = false;
    lostText_.clear();
    tpduSize_ = TpduSizeOf(kDefaultTpduSizeCode);
    out_.clear();
    outStart_ = 0;
    framer_ = TpktFramer();
    tsdu_.clear();
}

// Keeps the first cause; errors that follow from it do not replace the text. The socket stays open
// until Next has reported the loss.
void TransportConnection::Lost(const std::string& text) {
    if (lost_) return;
    lost_ = true;
    lostText_ = text;
}

void TransportConnection::SendRaw(ByteView bytes) {
    if (fd_ < 0 || lost_) return;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    if (!connecting_) TrySend();
}

void TransportConnection::SendTsdu(ByteView tsdu) {
    if (fd_ < 0 || lost_) return;
    // The TPDU size includes the 3-byte data header. With 1024, a TSDU of 2500 bytes goes out as
    // 1021, 1021 and 458 bytes.
    const size_t chunk = tpduSize_ - 3;
    size_t pos = 0;
    // The body runs at least once, so an empty TSDU still sends one packet with the end mark.
    do {
        const size_t n = std::min(chunk, tsdu.size - pos);
        const bool last = pos + n == tsdu.size;
        // Four bytes of TPKT header, whose length counts all 7 header bytes, then the COTP header:
        // 1021 bytes of data give 1028, written as 04 04. The 2 counts the COTP header bytes after
        // itself, and 0x80 marks the last piece.
        const uint8_t header[] = {3, 0, uint8_t((n + 7) >> 8), uint8_t((n + 7) & 0xFF), 2, Tpdu::kData,
                                  uint8_t(last ? 0x80 : 0x00)};
        out_.insert(out_.end(), header, header + sizeof header);
        out_.insert(out_.end(), tsdu.data + pos, tsdu.data + pos + n);
        pos += n;
    } while (pos < tsdu.size);
    if (!connecting_) TrySend();
}

// Sends until the buffer is empty or the socket takes no more; the rest then waits for POLLOUT in
// Wait. outStart_ moves forward instead of erasing sent bytes, and the buffer is reset once all is
// gone.
void TransportConnection::TrySend() {
    while (fd_ >= 0 && !lost_ && outStart_ < out_.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer an error here instead of a SIGPIPE
        // that could end the process.
        const ssize_t n = ::send(fd_, out_.data() + outStart_, out_.size() - outStart_, MSG_NOSIGNAL);
        if (n > 0) {
            outStart_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Lost(std::string("send: ") + std::strerror(errno));
        return;
    }
    if (outStart_ == out_.size()) {
        out_.clear();
        outStart_ = 0;
    }
}

void TransportConnection::Flush() {
    if (!connecting_) TrySend();
}

void TransportConnection::Wait(std::chrono::milliseconds wait) {
    if (fd_ < 0 || lost_) return;
    // POLLOUT is asked for only when there is something to do with it; an idle socket is usually
    // writable, and poll would then return at once every time.
    pollfd p{fd_, short(POLLIN | (connecting_ || outStart_ < out_.size() ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, int(std::max<int64_t>(0, wait.count())));
    if (ready <= 0) return;
    // A pending connect makes the socket ready whether it succeeded or failed; SO_ERROR tells
    // which.
    if (connecting_ && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            Lost("connect to " + AddressText(endpoints_.remoteAddress) + ":" + std::to_string(endpoints_.remotePort) +
                 ": " + std::strerror(error));
            return;
        }
        // Cleared first, because SendRaw only queues bytes while connecting_ is set.
        connecting_ = false;
        SendConnectRequest();
    }
    if (!connecting_ && (p.revents & POLLOUT)) TrySend();
    // A hang-up or error is also read, so that remaining data is collected and recv supplies the
    // reason. One chunk is read per call; what is left makes the next poll return at once.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        readBuffer_.resize(kReadChunk);
        const ssize_t n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), 0);
        if (n > 0) framer_.Add(readBuffer_.data(), size_t(n));
        else if (n == 0) Lost("connection closed by the peer");
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Lost(std::string("recv: ") + std::strerror(errno));
    }
}

// Call until it returns false, as one read may hold several packets. An ending event closes the
// connection, so it is delivered once and later calls return false.
bool TransportConnection::Next(Event& event) {
    if (fd_ < 0) return false;
    auto finish = [&](EventKind kind, const std::string& text) {
        event.kind = kind;
        // Copied before Close, which clears lostText_, and text may refer to that very string.
        event.text = text;
        Close();
        return true;
    };
    for (;;) {
        ByteView packet;
        std::string error;
        switch (framer_.Next(packet, error)) {
            case TpktFramer::Result::NeedMore:
                // A loss is reported only when no whole packet is left in the framer.
                if (lost_) return finish(EventKind::Closed, lostText_);
                return false;
            case TpktFramer::Result::Malformed: return finish(EventKind::Malformed, error);
            case TpktFramer::Result::Tpdu: break;
        }
        TransportPdu tpdu;
        if (!DecodeTpdu(packet, tpdu, error)) return finish(EventKind::Malformed, error);
        switch (tpdu.type) {
            case Tpdu::kConnectConfirm:
                if (confirmed_) return finish(EventKind::Malformed, "COTP connection confirm while connected");
                if (tpdu.destinationReference != reference_)
                    return finish(EventKind::Malformed, "COTP connection confirm for another reference");
                // A size code of 0 selects the default, and a code above the proposed one is cut
                // down to it.
                tpduSize_ = TpduSizeOf(tpdu.tpduSizeCode == 0 ? kDefaultTpduSizeCode
                                                              : std::min(tpdu.tpduSizeCode, kProposedTpduSizeCode));
                confirmed_ = true;
                event.kind = EventKind::Confirmed;
                return true;
            case Tpdu::kData:
                if (!confirmed_) return finish(EventKind::Malformed, "COTP data before the connection confirm");
                // Checked before the bytes are added, so tsdu_ never outgrows maxTsdu_. With a
                // limit of 65000 and 64000 held, 1000 more bytes pass and 1001 do not. The inner
                // min keeps the unsigned subtraction from wrapping.
                if (tpdu.userData.size > maxTsdu_ - std::min(maxTsdu_, tsdu_.size()))
                    return finish(EventKind::Malformed, "TSDU longer than " + std::to_string(maxTsdu_) + " bytes");
                tsdu_.insert(tsdu_.end(), tpdu.userData.begin(), tpdu.userData.end());
                // The pieces stay in tsdu_ across calls, so a TSDU may be completed by a later
                // Wait and Next.
                if (!tpdu.endOfTsdu) continue;
                event.kind = EventKind::Tsdu;
                // Emptied before the swap so that tsdu_ starts the next TSDU without old bytes;
                // the swap hands over the data without copying it.
                event.tsdu.clear();
                event.tsdu.swap(tsdu_);
                return true;
            case Tpdu::kDisconnectRequest:
                return finish(EventKind::Closed, "COTP disconnect request, reason " + std::to_string(tpdu.reason));
            case Tpdu::kError: return finish(EventKind::Closed, "COTP error TPDU, cause " + std::to_string(tpdu.reason));
            default: return finish(EventKind::Malformed, "COTP connection request from the IED");
        }
    }
}

}  // namespace Gateway::MmsStack::Iso
