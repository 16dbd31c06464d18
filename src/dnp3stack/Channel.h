#pragma once
// A channel: the physical connection (TCP client or serial line) with its reconnect back-off,
// the link layer and the transport function, and the one master bound to it. Internal to the
// stack (brings asio).
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/LinkLayer.h"
#include "dnp3stack/MasterSession.h"
#include "dnp3stack/StackExecutor.h"
#include "dnp3stack/TransportCodec.h"

#include <boost/asio/steady_timer.hpp>
#include "runtime/RepeatedLog.h"
#include <log4cxx/logger.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace Gateway::Dnp3Stack {

// The byte pipe under a channel.
class IPhysicalLayer {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    using ReadHandler = std::function<void(const boost::system::error_code&, size_t)>;
    virtual ~IPhysicalLayer() = default;
    virtual void AsyncOpen(Handler handler) = 0;
    virtual void AsyncRead(uint8_t* buffer, size_t size, ReadHandler handler) = 0;
    virtual void AsyncWrite(const std::vector<uint8_t>& bytes, Handler handler) = 0;
    virtual void Close() = 0;
    virtual std::string Describe() const = 0;
};

std::unique_ptr<IPhysicalLayer> MakeTcpClientLayer(boost::asio::io_context& io, std::string host, std::string local,
                                                   uint16_t port);
// Baud 0 gives 9600, data bits 0 give 8.
std::unique_ptr<IPhysicalLayer> MakeSerialLayer(boost::asio::io_context& io, const SerialSettings& settings);

class Channel : public IChannel, public ILinkLayerUser, public ISessionLower,
                public std::enable_shared_from_this<Channel> {
public:
    Channel(std::shared_ptr<StackExecutor> executor, log4cxx::LoggerPtr logger, uint32_t levels,
            const ChannelRetry& retry, std::unique_ptr<IPhysicalLayer> physical,
            std::shared_ptr<IChannelListener> listener);
    ~Channel() override;

    // Starts opening, once; on the stack thread. The channel's master calls it when it is
    // enabled (OpenLower), so that nothing the outstation sends first is read before a session
    // can answer it.
    void Start();

    // IChannel
    std::shared_ptr<IMaster> AddMaster(const std::string& id, std::shared_ptr<ISOEHandler> soeHandler,
                                       std::shared_ptr<IMasterApplication> application,
                                       const MasterStackConfig& config) override;
    ChannelStatistics GetStatistics() override;
    void Shutdown() override;
    void ShutdownOnStack();

    // ILinkLayerUser
    void SendBytes(std::vector<uint8_t> bytes) override;
    void OnUserData(const std::vector<uint8_t>& segment) override;
    void OnKeepAliveInitiated() override;
    void OnKeepAliveFailure() override;
    void OnKeepAliveSuccess() override;

    // ISessionLower
    void SendFragment(const std::vector<uint8_t>& fragment) override;
    void CountBadFragment() override { ++stats_.appBadFragments; }
    void CountIgnoredResponse() override { ++stats_.appIgnoredResponses; }
    void DetachMaster() override;
    void OpenLower() override { Start(); }

private:
    void SetState(ChannelState state);
    void Open();
    void OnOpened(const boost::system::error_code& ec);
    void Read();
    void WriteNext();
    void Drop(const char* why);
    void WaitAndReopen(TimeDuration delay);
    void ArmLinkTimer();
    // Drops of the link parser and the link layer so far.
    uint64_t LinkDrops() const;
    // Logs the first drop after a frame the link layer took (one WARN line per burst).
    void ReportLinkDrops(bool goodFrame);

    std::shared_ptr<StackExecutor> executor_;
    log4cxx::LoggerPtr logger_;
    // A peer that drops every connection: told once, then counted until data comes.
    Gw::RepeatedLog lostLog_;
    uint32_t levels_;
    ChannelRetry retry_;
    TimeDuration nextRetry_;
    // A line that does not open (a missing serial device, a refused connection) is told once:
    // the failures after the first with the same text are counted, and the count is told when
    // the line opens.
    uint64_t openFailures_ = 0;
    std::string openFailure_;
    std::unique_ptr<IPhysicalLayer> physical_;
    std::shared_ptr<IChannelListener> listener_;

    bool stopped_ = false;
    bool started_ = false;
    bool open_ = false;
    bool writing_ = false;
    unsigned generation_ = 0;  // bumps on every close so late handlers of an old connection do nothing
    ChannelState state_ = ChannelState::CLOSED;

    std::vector<uint8_t> readBuffer_;
    std::deque<std::vector<uint8_t>> writeQueue_;
    LinkParser parser_;
    uint64_t linkDropsSeen_ = 0;
    bool inLinkDropBurst_ = false;
    std::unique_ptr<LinkLayer> link_;
    size_t maxRxFragSize_ = 2048;
    TransportReassembler reassembler_{maxRxFragSize_};
    bool inTransportDropBurst_ = false;
    uint8_t txSeq_ = 0;
    std::shared_ptr<MasterSession> master_;
    ChannelStatistics stats_;

    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer linkTimer_;
};

}  // namespace Gateway::Dnp3Stack
