/*
 * Runs one connection from the byte pipe up to the master session. Received bytes pass through the
 * frame parser and the link layer, segments are reassembled, and whole fragments go to the master;
 * outgoing fragments are segmented and end in a write queue. A failed or lost connection is opened
 * again after a wait. The channel's state has no lock: AddMaster, GetStatistics and Shutdown reach
 * it through the executor's RunSync. The I/O handlers hold a weak pointer and the generation they
 * were started in, so those of a closed connection do nothing.
 */
#include "dnp3stack/Channel.h"

#include "runtime/CloseOnExec.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include <iomanip>
#include <sstream>

namespace Gateway::Dnp3Stack {

namespace asio = boost::asio;

namespace {

// Each byte becomes a space and two digits, so 0x05 0x64 gives " 05 64". The width holds for one
// output only and is set again for each byte; without the int cast a uint8_t would print as a
// character.
std::string Hex(const uint8_t* data, size_t length) {
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setfill('0');
    for (size_t i = 0; i < length; ++i) out << ' ' << std::setw(2) << int(data[i]);
    return out.str();
}

// Opening takes two asynchronous steps, resolving the host and then trying the resolved endpoints
// in turn. An error that ends either step goes to the handler.
class TcpClientLayer final : public IPhysicalLayer {
public:
    TcpClientLayer(asio::io_context& io, std::string host, std::string local, uint16_t port)
        : resolver_(io), socket_(io), host_(std::move(host)), local_(std::move(local)), port_(port) {}

    void AsyncOpen(Handler handler) override {
        resolver_.async_resolve(host_, std::to_string(port_),
            [this, handler](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                if (ec) return handler(ec);
                boost::system::error_code bindError;
                if (!local_.empty() && local_ != "0.0.0.0") {
                    auto address = asio::ip::make_address(local_, bindError);
                    if (!bindError) {
                        socket_.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), bindError);
                        if (!bindError) libcpp::SetCloseOnExec(socket_.native_handle());
                        if (!bindError) socket_.bind(asio::ip::tcp::endpoint(address, 0), bindError);
                    }
                    if (bindError) return handler(bindError);
                }
                asio::async_connect(socket_, results,
                    [this, handler](const boost::system::error_code& ec2, const asio::ip::tcp::endpoint&) {
                        if (!ec2) {
                            // async_connect can create the descriptor itself, so the one that
                            // connected is marked here; a program started by exec then does not
                            // inherit it.
                            libcpp::SetCloseOnExec(socket_.native_handle());
                            boost::system::error_code ignored;
                            // Small frames go out at once instead of being held back to be merged.
                            // The connection is usable without the option, so an error is ignored.
                            socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
                        }
                        handler(ec2);
                    });
            });
    }
    void AsyncRead(uint8_t* buffer, size_t size, ReadHandler handler) override {
        // Completes with whatever has arrived, which may be part of a frame or several; the parser
        // finds the boundaries.
        socket_.async_read_some(asio::buffer(buffer, size), handler);
    }
    void AsyncWrite(const std::vector<uint8_t>& bytes, Handler handler) override {
        // Completes when all bytes are written or an error occurs. The buffer refers to the
        // caller's vector without copying it, so the vector must stay alive and unchanged until
        // the handler runs.
        asio::async_write(socket_, asio::buffer(bytes),
                          [handler](const boost::system::error_code& ec, size_t) { handler(ec); });
    }
    void Close() override {
        boost::system::error_code ignored;
        // The cancel covers a name lookup still pending; closing the socket ends its outstanding
        // operations with an error. Close also runs on a socket that never connected, hence the
        // ignored errors.
        resolver_.cancel();
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    std::string Describe() const override { return host_ + ":" + std::to_string(port_); }

private:
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    std::string host_, local_;
    uint16_t port_;
};

// The port is opened and configured synchronously, and the timer then delivers the result, so the
// handler is not called from inside AsyncOpen on success or on failure.
class SerialLayer final : public IPhysicalLayer {
public:
    SerialLayer(asio::io_context& io, const SerialSettings& settings) : port_(io), delay_(io), settings_(settings) {
        if (settings_.baud == 0) settings_.baud = 9600;
        if (settings_.dataBits == 0) settings_.dataBits = 8;
    }

    void AsyncOpen(Handler handler) override {
        boost::system::error_code ec;
        port_.open(settings_.deviceName, ec);
        // The first error stays in ec and skips the remaining steps, so the handler gets the cause
        // of the failure.
        if (!ec) libcpp::SetCloseOnExec(port_.native_handle());
        if (!ec) port_.set_option(asio::serial_port::baud_rate(settings_.baud), ec);
        if (!ec) port_.set_option(asio::serial_port::character_size(settings_.dataBits), ec);
        if (!ec) {
            // A value other than the two tested gives one stop bit; parity and flow control below
            // fall back to none in the same way.
            auto stop = settings_.stopBits == StopBits::Two ? asio::serial_port::stop_bits::two
                      : settings_.stopBits == StopBits::OnePointFive ? asio::serial_port::stop_bits::onepointfive
                      : asio::serial_port::stop_bits::one;
            port_.set_option(asio::serial_port::stop_bits(stop), ec);
        }
        if (!ec) {
            auto parity = settings_.parity == Parity::Even ? asio::serial_port::parity::even
                        : settings_.parity == Parity::Odd ? asio::serial_port::parity::odd
                        : asio::serial_port::parity::none;
            port_.set_option(asio::serial_port::parity(parity), ec);
        }
        if (!ec) {
            auto flow = settings_.flowType == FlowControl::Hardware ? asio::serial_port::flow_control::hardware
                      : settings_.flowType == FlowControl::XONXOFF ? asio::serial_port::flow_control::software
                      : asio::serial_port::flow_control::none;
            port_.set_option(asio::serial_port::flow_control(flow), ec);
        }
        if (ec) {
            boost::system::error_code ignored;
            // A port that opened but refused a setting must be closed, because asio will not open
            // a port object that is already open.
            port_.close(ignored);
            delay_.expires_after(std::chrono::milliseconds(0));
            delay_.async_wait([handler, ec](const boost::system::error_code&) { handler(ec); });
            return;
        }
        // The configured pause comes before the first read or write. Close during the pause
        // cancels the timer, and the handler then gets an error instead of success.
        delay_.expires_after(settings_.asyncOpenDelay.ToChrono());
        delay_.async_wait([handler](const boost::system::error_code& wait) { handler(wait); });
    }
    void AsyncRead(uint8_t* buffer, size_t size, ReadHandler handler) override {
        port_.async_read_some(asio::buffer(buffer, size), handler);
    }
    void AsyncWrite(const std::vector<uint8_t>& bytes, Handler handler) override {
        asio::async_write(port_, asio::buffer(bytes), [handler](const boost::system::error_code& ec, size_t) { handler(ec); });
    }
    void Close() override {
        boost::system::error_code ignored;
        delay_.cancel();
        port_.close(ignored);
    }
    std::string Describe() const override {
        return settings_.deviceName + " " + std::to_string(settings_.baud) + " baud " + std::to_string(settings_.dataBits) + " bits";
    }

private:
    asio::serial_port port_;
    asio::steady_timer delay_;
    SerialSettings settings_;
};

}  // namespace

std::unique_ptr<IPhysicalLayer> MakeTcpClientLayer(asio::io_context& io, std::string host, std::string local, uint16_t port) {
    return std::make_unique<TcpClientLayer>(io, std::move(host), std::move(local), port);
}

std::unique_ptr<IPhysicalLayer> MakeSerialLayer(asio::io_context& io, const SerialSettings& settings) {
    return std::make_unique<SerialLayer>(io, settings);
}

// The timers are built from executor_, which is declared before them and so is already
// initialised. Nothing opens here, because the handlers need weak_from_this, which works only once
// a shared_ptr owns the channel.
Channel::Channel(std::shared_ptr<StackExecutor> executor, log4cxx::LoggerPtr logger, uint32_t levels,
                 const ChannelRetry& retry, std::unique_ptr<IPhysicalLayer> physical,
                 std::shared_ptr<IChannelListener> listener)
    : executor_(std::move(executor)), logger_(std::move(logger)), levels_(levels), retry_(retry),
      nextRetry_(retry.minOpenRetry), physical_(std::move(physical)), listener_(std::move(listener)),
      readBuffer_(4096), retryTimer_(executor_->Context()), linkTimer_(executor_->Context()) {}

Channel::~Channel() = default;

// A repeated state is swallowed: retries after a failed open stay in OPENING, so the listener
// hears of it once for the whole series. The listener is called synchronously and may shut the
// channel down, which is why Open, OnOpened and Drop test stopped_ afterwards.
void Channel::SetState(ChannelState state) {
    if (state == state_) return;
    state_ = state;
    LOG4CXX_INFO(logger_, "channel " << physical_->Describe() << " " << ChannelStateToString(state));
    if (listener_) listener_->OnStateChange(state);
}

// started_ is never cleared, so a second call does nothing even while the channel is closed; later
// opens come from WaitAndReopen.
void Channel::Start() {
    if (stopped_ || started_) return;
    started_ = true;
    Open();
}

void Channel::Open() {
    if (stopped_) return;
    SetState(ChannelState::OPENING);
    if (stopped_) return;
    physical_->AsyncOpen([weak = weak_from_this(), gen = generation_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || self->stopped_ || gen != self->generation_) return;
        self->OnOpened(ec);
    });
}

// Failed opens back off by doubling: with a minimum of 1000 ms and a maximum of 5000 ms the waits
// are 1000, 2000, 4000, 5000 and 5000 again. A success sets the wait back to the minimum.
void Channel::OnOpened(const boost::system::error_code& ec) {
    if (ec) {
        ++stats_.openFailures;
        const std::string failure = "open of " + physical_->Describe() + " failed: " + ec.message();
        // A new text is logged at once, after the count of the one before it. Five equal failures
        // give one WARN line and leave openFailures_ at 5, so the later summary says 4 more times.
        if (openFailures_ == 0 || failure != openFailure_) {
            if (openFailures_ > 1)
                LOG4CXX_INFO(logger_, openFailure_ << ": " << openFailures_ - 1 << " more times");
            LOG4CXX_WARN(logger_, failure << " (further failures are counted)");
            openFailure_ = failure;
            openFailures_ = 0;
        }
        ++openFailures_;
        physical_->Close();
        ++generation_;
        TimeDuration wait = nextRetry_;
        nextRetry_ = TimeDuration::Milliseconds(std::min(nextRetry_.GetMilliseconds() * 2, retry_.maxOpenRetry.GetMilliseconds()));
        WaitAndReopen(wait);
        return;
    }
    ++stats_.opens;
    if (openFailures_ > 1) LOG4CXX_INFO(logger_, openFailure_ << ": " << openFailures_ - 1 << " more times");
    openFailures_ = 0;
    openFailure_.clear();
    nextRetry_ = retry_.minOpenRetry;
    open_ = true;
    // Leftovers of the previous connection go first; otherwise half a frame or fragment would be
    // joined to the first bytes of this one.
    parser_.Reset();
    reassembler_.Reset();
    writeQueue_.clear();
    writing_ = false;
    SetState(ChannelState::OPEN);
    if (stopped_) return;
    Read();
    // The link layer comes up before the master, because whatever the master sends from OnLowerUp
    // goes through link_.
    if (link_) {
        link_->OnLowerUp(std::chrono::steady_clock::now());
        ArmLinkTimer();
    }
    if (master_) master_->OnLowerUp();
}

// Setting a new expiry cancels a wait still pending, so at most one reopen is scheduled. No
// generation is needed: Open itself returns on a channel that was shut down meanwhile.
void Channel::WaitAndReopen(TimeDuration delay) {
    retryTimer_.expires_after(delay.ToChrono());
    retryTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->Open();
    });
}

// Keeps one read outstanding. The next one starts after the whole chunk is processed, so
// readBuffer_ is not overwritten while the parser uses it.
void Channel::Read() {
    physical_->AsyncRead(readBuffer_.data(), readBuffer_.size(),
        [weak = weak_from_this(), gen = generation_](const boost::system::error_code& ec, size_t n) {
            auto self = weak.lock();
            if (!self || self->stopped_ || gen != self->generation_) return;
            if (ec) return self->Drop(ec == asio::error::eof ? "closed by the peer" : ec.message().c_str());
            self->stats_.bytesRx += n;
            // Received data, not a successful open, ends the run of repeated loss messages: a peer
            // may accept each connection and drop it at once.
            if (n > 0 && self->lostLog_.Active())
                self->lostLog_.End(self->logger_, log4cxx::Level::getWarn(), "connection lost");
            if (self->link_) {
                auto now = std::chrono::steady_clock::now();
                self->parser_.Feed(self->readBuffer_.data(), n, [&](const LinkFrame& frame) {
                    // An earlier frame of the same chunk may have closed the connection or shut
                    // the channel down; the frames after it are then skipped.
                    if (self->stopped_ || gen != self->generation_) return;
                    if (self->levels_ == levels::ALL)
                        LOG4CXX_TRACE(self->logger_, "<- " << Hex(frame.userData.data(), frame.userData.size()));
                    // An unchanged drop count after OnFrame is the sign that the link layer took
                    // the frame.
                    const uint64_t before = self->LinkDrops();
                    self->link_->OnFrame(frame, now);
                    if (self->stopped_ || gen != self->generation_ || !self->link_) return;
                    self->ReportLinkDrops(self->LinkDrops() == before);
                });
                if (self->stopped_ || gen != self->generation_) return;
                // Catches drops after the last frame of the chunk, or in a chunk that held no
                // frame.
                self->ReportLinkDrops(false);
                self->ArmLinkTimer();
            }
            self->Read();
        });
}

// Bytes given while the channel is not open are discarded, not kept for the next connection. If a
// write is running, its completion picks up the new entry.
void Channel::SendBytes(std::vector<uint8_t> bytes) {
    if (!open_) return;
    writeQueue_.push_back(std::move(bytes));
    if (!writing_) WriteNext();
}

// Writes one entry at a time, because overlapping async_write calls could mix their bytes on the
// line. The entry stays at the front until its handler runs, since the physical layer only refers
// to it; push_back on a deque leaves that reference valid. bytesTx counts an entry when its write
// starts.
void Channel::WriteNext() {
    if (writeQueue_.empty() || !open_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    auto& bytes = writeQueue_.front();
    stats_.bytesTx += bytes.size();
    physical_->AsyncWrite(bytes, [weak = weak_from_this(), gen = generation_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || self->stopped_ || gen != self->generation_) return;
        if (ec) return self->Drop(ec.message().c_str());
        self->writeQueue_.pop_front();
        self->WriteNext();
    });
}

// Clearing open_ first makes a nested call return at once and discards what the link layer or the
// master sends from OnLowerDown. generation_ moves before Close, so the handlers that Close aborts
// find themselves outdated and do not report a second loss.
void Channel::Drop(const char* why) {
    if (!open_) return;
    lostLog_.Log(logger_, log4cxx::Level::getWarn(),
                 [&] { return "connection " + physical_->Describe() + " lost: " + why; });
    ++stats_.closes;
    open_ = false;
    ++generation_;
    physical_->Close();
    linkTimer_.cancel();
    writeQueue_.clear();
    writing_ = false;
    if (link_) link_->OnLowerDown();
    if (master_) master_->OnLowerDown();
    if (stopped_) return;
    SetState(ChannelState::CLOSED);
    if (stopped_) return;
    // The wait is the plain minimum: back-off grows with failed opens only, and this connection
    // had opened.
    WaitAndReopen(retry_.minOpenRetry);
}

// Moves the timer to the link layer's next deadline, or leaves it idle when there is none. The
// cancel ends the earlier wait with an error, which its handler ignores. After OnTimer the handler
// arms the timer again for the deadline that follows.
void Channel::ArmLinkTimer() {
    if (!link_) return;
    auto deadline = link_->NextDeadline();
    linkTimer_.cancel();
    if (!deadline) return;
    linkTimer_.expires_at(*deadline);
    linkTimer_.async_wait([weak = weak_from_this(), gen = generation_](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->stopped_ || gen != self->generation_ || !self->link_) return;
        self->link_->OnTimer(std::chrono::steady_clock::now());
        if (self->stopped_ || gen != self->generation_) return;
        self->ArmLinkTimer();
    });
}

// The sum mixes skipped bytes with frames, so it serves to notice a change and is not a number of
// lost frames.
uint64_t Channel::LinkDrops() const {
    const auto& p = parser_.Stats();
    uint64_t drops = p.discardedBytes + p.headerCrcErrors + p.bodyCrcErrors + p.badLength;
    if (link_) drops += link_->Stats().wrongAddress + link_->Stats().wrongDirection + link_->Stats().unexpected;
    return drops;
}

// Needs link_ once the count has moved. Three bad frames in a row give one WARN line, at the
// first; after an accepted frame the next bad one is logged again. linkDropsSeen_ advances during
// the burst too, so old drops are not taken for new ones later.
void Channel::ReportLinkDrops(bool goodFrame) {
    const uint64_t drops = LinkDrops();
    if (drops != linkDropsSeen_) {
        if (!inLinkDropBurst_) {
            const auto& p = parser_.Stats();
            const auto& l = link_->Stats();
            LOG4CXX_WARN(logger_, "link: input from " << physical_->Describe() << " dropped (so far "
                                  << p.discardedBytes << " bytes skipped, " << p.headerCrcErrors << " header CRC errors, "
                                  << p.bodyCrcErrors << " body CRC errors, " << p.badLength << " bad lengths, "
                                  << l.wrongAddress + l.wrongDirection << " frames for other addresses, " << l.unexpected
                                  << " unexpected frames)");
        }
        inLinkDropBurst_ = true;
        linkDropsSeen_ = drops;
    }
    // A frame the link layer took ends the burst: the next drop is logged again.
    if (goodFrame) inLinkDropBurst_ = false;
}

// stats_.transportDropped holds the count last seen, so a difference means new drops. A run of
// them gives one WARN line, until a completed fragment ends the burst.
void Channel::OnUserData(const std::vector<uint8_t>& segment) {
    auto fragment = reassembler_.Receive(segment.data(), segment.size());
    const uint64_t dropped = reassembler_.Stats().droppedSegments;
    if (dropped != stats_.transportDropped) {
        if (!inTransportDropBurst_)
            LOG4CXX_WARN(logger_, "transport: segments dropped (out of sequence, without a first segment, or past "
                                  "the fragment limit of " << maxRxFragSize_ << " bytes; " << dropped << " so far)");
        inTransportDropBurst_ = true;
        stats_.transportDropped = dropped;
    }
    if (!fragment) return;
    inTransportDropBurst_ = false;
    if (levels_ == levels::ALL) LOG4CXX_DEBUG(logger_, "APDU <-" << Hex(fragment->data(), fragment->size()));
    if (!master_) return;
    // A callback that throws loses this fragment only: the channel goes on reading.
    try {
        master_->OnFragment(*fragment);
    } catch (const std::exception& e) {
        ++stats_.appBadFragments;
        executor_->ReportFailure(e.what());
    } catch (...) {
        ++stats_.appBadFragments;
        executor_->ReportFailure("unknown exception");
    }
}

// Without an open connection or a link layer the fragment is discarded and the caller is not told.
void Channel::SendFragment(const std::vector<uint8_t>& fragment) {
    if (!open_ || !link_) return;
    if (levels_ == levels::ALL) LOG4CXX_DEBUG(logger_, "APDU ->" << Hex(fragment.data(), fragment.size()));
    for (const auto& segment : SegmentFragment(fragment, txSeq_)) link_->Send(segment);
}

// Keep-alive events go to the application of the bound master; without a master they are dropped.
void Channel::OnKeepAliveInitiated() {
    if (master_) master_->Application().OnKeepAliveInitiated();
}
void Channel::OnKeepAliveFailure() {
    if (master_) master_->Application().OnKeepAliveFailure();
}
void Channel::OnKeepAliveSuccess() {
    if (master_) master_->Application().OnKeepAliveSuccess();
}

std::shared_ptr<IMaster> Channel::AddMaster(const std::string& id, std::shared_ptr<ISOEHandler> soeHandler,
                                            std::shared_ptr<IMasterApplication> application,
                                            const MasterStackConfig& config) {
    if (!soeHandler || !application) throw Dnp3Error("AddMaster needs a measurement handler and an application");
    std::shared_ptr<MasterSession> session;
    bool taken = false;
    // The lambda fills locals by reference, so it must have finished when RunSync returns. A
    // refusal is carried out in taken and thrown afterwards, on the caller's side.
    executor_->RunSync([&] {
        if (stopped_ || master_) {
            taken = true;
            return;
        }
        auto logger = log4cxx::Logger::getLogger(logger_->getName() + "." + id);
        session = std::make_shared<MasterSession>(executor_, logger, soeHandler, application, config.master, this);
        link_ = std::make_unique<LinkLayer>(config.link, *this);
        // Fragments up to the master's own receive limit; 0 leaves the default.
        if (config.master.maxRxFragSize > 0) maxRxFragSize_ = config.master.maxRxFragSize;
        // The limit is given at construction, so the reassembler is replaced, and a fragment it
        // had partly received is lost.
        reassembler_ = TransportReassembler(maxRxFragSize_);
        master_ = session;
        // On a channel that is already open the notifications in OnOpened have passed, so the new
        // link layer and master get them here, in the same order.
        if (open_) {
            link_->OnLowerUp(std::chrono::steady_clock::now());
            ArmLinkTimer();
            master_->OnLowerUp();
        }
    });
    if (taken) throw Dnp3Error("channel already has a master or is shut down");
    return session;
}

// Releases the master only: the connection and the link layer stay, and AddMaster then accepts
// another master unless the channel is shut down.
void Channel::DetachMaster() {
    master_.reset();
}

// The parser, the link layer and the reassembler keep counters of their own, which are merged into
// the copy on the stack, where nothing else changes them meanwhile.
ChannelStatistics Channel::GetStatistics() {
    ChannelStatistics out;
    executor_->RunSync([&] {
        out = stats_;
        const auto& p = parser_.Stats();
        out.linkFramesRx = p.frames;
        out.linkHeaderCrcErrors = p.headerCrcErrors;
        out.linkBodyCrcErrors = p.bodyCrcErrors;
        out.linkBadLength = p.badLength;
        out.linkDiscardedBytes = p.discardedBytes;
        if (link_) {
            out.linkWrongAddress = link_->Stats().wrongAddress + link_->Stats().wrongDirection;
            out.linkUnexpected = link_->Stats().unexpected;
        }
        out.transportDropped = reassembler_.Stats().droppedSegments;
    });
    return out;
}

// self keeps the channel alive until the work on the stack has run.
void Channel::Shutdown() {
    auto self = shared_from_this();
    executor_->RunSync([self] { self->ShutdownOnStack(); });
}

void Channel::ShutdownOnStack() {
    if (stopped_) return;
    // The master first: a listener or application must not hear of the closing connection.
    if (master_) {
        master_->StopOnStack();
        master_.reset();
    }
    open_ = false;
    // As in Drop, the generation moves before Close, so aborted handlers do nothing and no reopen
    // is scheduled.
    ++generation_;
    physical_->Close();
    retryTimer_.cancel();
    linkTimer_.cancel();
    writeQueue_.clear();
    // The listener is still set here, so SHUTDOWN is the last state it hears before it is
    // released.
    SetState(ChannelState::SHUTDOWN);
    stopped_ = true;
    listener_.reset();
}

}  // namespace Gateway::Dnp3Stack
