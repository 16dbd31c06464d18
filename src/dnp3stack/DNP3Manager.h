#pragma once
// The process-wide stack manager: one worker thread on which every channel, master and callback
// of the stack runs.
#include "dnp3stack/Master.h"

#include <memory>
#include <string>

namespace Gateway::Dnp3Stack {

class DNP3Manager {
public:
    // The stack logs below the logger named loggerName.
    explicit DNP3Manager(uint32_t concurrencyHint = 1, const std::string& loggerName = "dnp3");
    ~DNP3Manager();
    DNP3Manager(const DNP3Manager&) = delete;
    DNP3Manager& operator=(const DNP3Manager&) = delete;

    // A TCP client channel that connects to host:port, once its master is enabled, and
    // reconnects with the retry's back-off. Throws Dnp3Error for an empty host or after Shutdown.
    std::shared_ptr<IChannel> AddTCPClient(const std::string& id, uint32_t levels, const ChannelRetry& retry,
                                           const std::string& host, const std::string& local, uint16_t port,
                                           std::shared_ptr<IChannelListener> listener);
    // A serial channel, opened once its master is enabled; baud 0 means 9600 and data bits 0
    // mean 8.
    std::shared_ptr<IChannel> AddSerial(const std::string& id, uint32_t levels, const ChannelRetry& retry,
                                        SerialSettings settings, std::shared_ptr<IChannelListener> listener);

    // Shuts every channel down and stops the thread; returns when no callback can run again.
    void Shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Gateway::Dnp3Stack
