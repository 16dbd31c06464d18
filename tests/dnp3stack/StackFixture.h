/*
 * Builds a master on a TCP or serial channel and funnels its callbacks into one Recorder as text.
 * The application, measurement and channel listeners each hold a reference to that Recorder and
 * add lines with their own leading word, so the merged list shows the order in which events were
 * reported. A test fills a Stack through Tcp or Serial, then blocks in WaitCount or WaitPrefix
 * until the expected line has arrived, and may inspect the rest afterwards. The Recorder's mutex
 * covers lines and thread ids alike, because stack threads write while the test thread reads.
 */
#pragma once
// A manager, a channel and a master with recording callbacks, for tests against the simulator.
#include "dnp3stack/DNP3Manager.h"

#include "OutstationSim.h"
#include "RecordingHandler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dnp3test {

using namespace Gateway::Dnp3Stack;

// Everything the stack calls back, as text lines, with the threads it was called on.
class Recorder {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        threads_.insert(std::this_thread::get_id());
        // Wakes every waiter, since each may be waiting for a different line and rechecks its own
        // condition.
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can walk it while callbacks go on adding
    // lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    int Count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(std::count(lines_.begin(), lines_.end(), line));
    }
    // Searching backwards from position 0 can match only at the start, which makes rfind a
    // starts-with test.
    int CountPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Counts from the beginning of the recording, not from this call: if the line is already there
    // twice, n = 2 returns at once and n = 3 waits for another. Gives false when the timeout
    // passes first.
    bool WaitCount(const std::string& line, int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return int(std::count(lines_.begin(), lines_.end(), line)) >= n; });
    }
    bool WaitPrefix(const std::string& prefix, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) >= n;
        });
    }
    // Number of distinct threads that have called Add; a result of 1 means the callbacks recorded
    // so far did not come from several threads.
    size_t ThreadCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::set<std::thread::id> threads_;
};

class RecordingApp : public IMasterApplication {
public:
    explicit RecordingApp(Recorder& r) : r_(r) {}
    void OnStateChange(LinkStatus s) override { r_.Add(std::string("link ") + LinkStatusToString(s)); }
    void OnKeepAliveInitiated() override { r_.Add("keepalive initiated"); }
    void OnKeepAliveFailure() override { r_.Add("keepalive failure"); }
    void OnKeepAliveSuccess() override { r_.Add("keepalive success"); }
    void OnReceiveIIN(const IINField& iin) override { r_.Add("iin " + IINFieldToString(iin)); }
    void OnTaskStart(MasterTaskType type, TaskId) override { r_.Add(std::string("start ") + MasterTaskTypeToString(type)); }
    // Type and result share one line, so a test can wait for the whole text or, by prefix, for a
    // task's completion with whatever result.
    void OnTaskComplete(const TaskInfo& info) override {
        r_.Add(std::string("complete ") + MasterTaskTypeToString(info.type) + " " + TaskCompletionToString(info.result));
    }
    void OnOpen() override { r_.Add("open"); }
    void OnClose() override { r_.Add("close"); }

private:
    Recorder& r_;
};

// The recording measurement handler, each line also reported to the recorder.
class ForwardingHandler : public RecordingHandler {
public:
    explicit ForwardingHandler(Recorder& r) : r_(r) {}
    // Lines gathered by Process reach the recorder only here. With three already sent and two new
    // ones, the loop forwards indexes 3 and 4 and leaves sent_ at 5.
    void End() override {
        RecordingHandler::End();
        for (; sent_ < lines.size(); ++sent_) r_.Add("soe " + lines[sent_]);
    }

private:
    Recorder& r_;
    // Index of the first line not yet forwarded. It relies on lines only growing; clearing them
    // without resetting this would hold back later ones.
    size_t sent_ = 0;
};

class ChannelRecorder : public IChannelListener {
public:
    explicit ChannelRecorder(Recorder& r) : r_(r) {}
    void OnStateChange(ChannelState s) override { r_.Add(std::string("channel ") + ChannelStateToString(s)); }

private:
    Recorder& r_;
};

// Short times let timeouts and retries play out within the recorder's default wait of five
// seconds. The peer has to use the mirrored addresses, 1024 for itself and 1 for the master.
inline MasterStackConfig FastConfig() {
    MasterStackConfig c;
    c.master.responseTimeout = TimeDuration::Milliseconds(500);
    c.master.disableUnsolOnStartup = false;
    c.master.taskRetryPeriod = TimeDuration::Milliseconds(200);
    c.master.maxTaskRetryPeriod = TimeDuration::Seconds(1);
    c.master.taskStartTimeout = TimeDuration::Seconds(2);
    c.link.LocalAddr = 1;
    c.link.RemoteAddr = 1024;
    return c;
}

inline ChannelRetry FastRetry() {
    ChannelRetry r;
    r.minOpenRetry = TimeDuration::Milliseconds(100);
    r.maxOpenRetry = TimeDuration::Milliseconds(500);
    return r;
}

// Member order matters: destruction runs in reverse, so rec goes last and outlives the manager and
// the listeners, which hold plain references to it.
struct Stack {
    Recorder rec;
    DNP3Manager manager;
    std::shared_ptr<IChannel> channel;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(rec);
    std::shared_ptr<ForwardingHandler> soe = std::make_shared<ForwardingHandler>(rec);
    std::shared_ptr<IMaster> master;

    // Pass enable = false to get a master that is added but not started, so the test can enable it
    // at a moment of its own.
    void Tcp(uint16_t port, const MasterStackConfig& config = FastConfig(), bool enable = true) {
        channel = manager.AddTCPClient("tcpclient", levels::ALL, FastRetry(), "127.0.0.1", "0.0.0.0", port,
                                       std::make_shared<ChannelRecorder>(rec));
        Master(config, enable);
    }
    void Serial(SerialSettings settings, const MasterStackConfig& config = FastConfig()) {
        channel = manager.AddSerial("serial", levels::ALL, FastRetry(), settings, std::make_shared<ChannelRecorder>(rec));
        Master(config, true);
    }
    // Needs channel to be set already, as it is dereferenced here; Tcp and Serial do that first.
    void Master(const MasterStackConfig& config, bool enable) {
        master = channel->AddMaster("master", soe, app, config);
        if (enable) master->Enable();
    }
};

}  // namespace dnp3test
