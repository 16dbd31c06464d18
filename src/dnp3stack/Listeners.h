#pragma once
// Callbacks a user of the stack implements. All of them run on the manager's thread.
#include "dnp3stack/Types.h"

#include <log4cxx/logger.h>

#include <chrono>
#include <memory>
#include <string>

namespace Gateway::Dnp3Stack {

class ILinkListener {
public:
    virtual ~ILinkListener() = default;
    // UNRESET when the channel opens, RESET when it closes or the connection drops.
    virtual void OnStateChange(LinkStatus) {}
    virtual void OnKeepAliveInitiated() {}
    virtual void OnKeepAliveFailure() {}
    virtual void OnKeepAliveSuccess() {}
};

class IUTCTimeSource {
public:
    virtual ~IUTCTimeSource() = default;
    // Milliseconds since 1970-01-01 00:00 UTC.
    virtual uint64_t Now() {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
    }
};

class IMasterApplication : public ILinkListener, public IUTCTimeSource {
public:
    ~IMasterApplication() override = default;
    // After the stack's own reactions to the indications of every response.
    virtual void OnReceiveIIN(const IINField&) {}
    virtual void OnTaskStart(MasterTaskType, TaskId) {}
    virtual void OnTaskComplete(const TaskInfo&) {}
    virtual void OnOpen() {}
    virtual void OnClose() {}
    // Class assignment at start-up is not performed by this stack; kept for the call shape.
    virtual bool AssignClassDuringStartup() { return false; }
    virtual void ConfigureAssignClassRequest() {}
};

class IChannelListener {
public:
    virtual ~IChannelListener() = default;
    virtual void OnStateChange(ChannelState) {}
};

// Logs every channel state change on the logger it is given (the user's, which names its
// channel and device), "dnp3.channel" without one.
class PrintingChannelListener : public IChannelListener {
public:
    explicit PrintingChannelListener(log4cxx::LoggerPtr logger = {});
    void OnStateChange(ChannelState state) override;
    static std::shared_ptr<IChannelListener> Create(log4cxx::LoggerPtr logger = {}) {
        return std::make_shared<PrintingChannelListener>(std::move(logger));
    }

private:
    log4cxx::LoggerPtr logger_;
};

}  // namespace Gateway::Dnp3Stack
