/*
 * Creates TCP and serial channels that share one executor, and closes them together. An add call
 * checks its settings, builds the physical layer and registers the channel under a logger named
 * after its id. Once Shutdown has run, which the destructor also calls, further adds throw.
 */
#include "dnp3stack/DNP3Manager.h"

#include "dnp3stack/Channel.h"
#include "dnp3stack/StackExecutor.h"

#include <log4cxx/logger.h>

#include <mutex>
#include <vector>

namespace Gateway::Dnp3Stack {

// The mutex guards shutdown and channels. logger is declared before executor because the executor
// is constructed from it.
struct DNP3Manager::Impl {
    explicit Impl(const std::string& loggerName)
        : logger(log4cxx::Logger::getLogger(loggerName)), executor(std::make_shared<StackExecutor>(logger)) {}
    log4cxx::LoggerPtr logger;
    std::shared_ptr<StackExecutor> executor;
    std::mutex mutex;
    bool shutdown = false;
    std::vector<std::shared_ptr<Channel>> channels;

    std::shared_ptr<IChannel> Add(const std::string& id, uint32_t levels, const ChannelRetry& retry,
                                  std::unique_ptr<IPhysicalLayer> physical, std::shared_ptr<IChannelListener> listener) {
        // The test and the push_back share one lock, so a new channel is either refused or in the
        // list that Shutdown closes.
        std::lock_guard<std::mutex> lock(mutex);
        if (shutdown) throw Dnp3Error("the DNP3 manager is shut down");
        auto channelLogger = log4cxx::Logger::getLogger(logger->getName() + "." + id);
        auto channel = std::make_shared<Channel>(executor, channelLogger, levels, retry, std::move(physical), std::move(listener));
        // Not opened yet: the channel connects when its master is enabled.
        channels.push_back(channel);
        return channel;
    }
};

DNP3Manager::DNP3Manager(uint32_t, const std::string& loggerName) : impl_(std::make_shared<Impl>(loggerName)) {}

DNP3Manager::~DNP3Manager() { Shutdown(); }

std::shared_ptr<IChannel> DNP3Manager::AddTCPClient(const std::string& id, uint32_t levels, const ChannelRetry& retry,
                                                    const std::string& host, const std::string& local, uint16_t port,
                                                    std::shared_ptr<IChannelListener> listener) {
    if (host.empty()) throw Dnp3Error("TCP client channel '" + id + "' has no host");
    LOG4CXX_INFO(impl_->logger, "adding TCP client channel " << id << " to " << host << ":" << port);
    return impl_->Add(id, levels, retry, MakeTcpClientLayer(impl_->executor->Context(), host, local, port), std::move(listener));
}

std::shared_ptr<IChannel> DNP3Manager::AddSerial(const std::string& id, uint32_t levels, const ChannelRetry& retry,
                                                 SerialSettings settings, std::shared_ptr<IChannelListener> listener) {
    if (settings.deviceName.empty()) throw Dnp3Error("serial channel '" + id + "' has no device");
    // SerialLayer applies the same defaults; setting them here too lets the log line show the
    // values in use.
    if (settings.baud == 0) settings.baud = 9600;
    if (settings.dataBits == 0) settings.dataBits = 8;
    LOG4CXX_INFO(impl_->logger, "adding serial channel " << id << " on " << settings.deviceName << " at " << settings.baud
                 << " baud, " << settings.dataBits << " data bits");
    return impl_->Add(id, levels, retry, MakeSerialLayer(impl_->executor->Context(), settings), std::move(listener));
}

// The first call does the work and later ones return. The lock is released before the channels
// close, because a listener called during the close may call back into the manager and would block
// on the mutex.
void DNP3Manager::Shutdown() {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->shutdown) return;
        impl_->shutdown = true;
        channels.swap(impl_->channels);
    }
    // The channels close while the executor still runs, and Stop follows. One that was shut down
    // earlier is still in the list and returns at once.
    impl_->executor->RunSync([&] {
        for (auto& c : channels) c->ShutdownOnStack();
    });
    impl_->executor->Stop();
}

}  // namespace Gateway::Dnp3Stack
