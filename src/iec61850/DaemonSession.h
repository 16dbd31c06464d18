#pragma once
// What one provider connection keeps between its requests: the MMS client and its association,
// the name list of the last directory query, the pending entries of a data set or file listing
// and the report queues. The service loop and every handler work on it.
#include "iec61850/DaemonLog.h"
#include "iec61850/DaemonReports.h"
#include "iec61850/NameListCache.h"
#include "mmsstack/MmsClient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::Provider {

// Makes the MMS client of a connection from what the configuration file says of this end;
// null when none can be had.
using ClientFactory = std::function<std::unique_ptr<MmsStack::MmsClientInterface>(const MmsStack::ClientOptions&)>;

struct SessionOptions {
    std::string configFile;                          // RFC 1006 configuration, read at each association
    std::string ntpInvalidFile = "/tmp/lumox/ntp_invalid";  // present: the clock is not synchronised
    size_t nameListCap = kNameListCapDefault;
    size_t nameListBytes = kNameListBytesDefault;
    ClientFactory factory;
};

// Statuses of the handlers besides the MMS client's 1 to 17 and 100.
namespace Status {
constexpr int kPending = -2000;            // the completion never came
constexpr int kNotConnected = 2;           // a service before any association attempt
}  // namespace Status

// The bytes of one reply, written by the loop in one go.
class Reply {
public:
    void Clear() {
        bytes_.clear();
        none_ = false;
    }
    template <class T>
    void Put(const T& record) {
        PutBytes(&record, sizeof record);
    }
    void PutBytes(const void* data, size_t size) {
        const auto* at = static_cast<const char*>(data);
        bytes_.insert(bytes_.end(), at, at + size);
    }
    // Appends size zero bytes; where they start.
    char* Grow(size_t size) {
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        return bytes_.data() + at;
    }
    // The bytes from offset on, to be filled in place.
    char* At(size_t offset) { return bytes_.data() + offset; }
    void Truncate(size_t size) { bytes_.resize(std::min(size, bytes_.size())); }
    // The service sends nothing back.
    void SetNone() { none_ = true; }
    bool None() const { return none_; }
    const char* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
    bool none_ = false;
};

class Session {
public:
    Session(SessionOptions options, DaemonLog& log);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionOptions& Options() const { return options_; }
    DaemonLog& log;

    // The MMS client; null before the first association attempt, or when none could be made.
    MmsStack::MmsClientInterface* Client() { return client_.get(); }
    // Makes the client at the first association attempt: 0, -2 (configuration file), -6 (none).
    int MakeClient();
    // The IED's address of the association as "a.b.c.d", for the log lines.
    const char* Ied() const { return iedText_; }
    void SetIed(const uint8_t address[4]);
    std::chrono::milliseconds Timeout() const { return timeout_; }
    void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // A request never completed even after an abort: the connection has to end.
    bool Broken() const { return broken_; }

    // Starts a request with start(callback) and pumps the client until the callback ran. The
    // callback's values land in out...; the result is the client's status (1 to 17, 100), or
    // the status of a request that could not be started.
    template <class... Payload, class Start>
    int Await(Start start, Payload&... out) {
        bool done = false;
        int status = Status::kPending;
        const int started = start([&done, &status, &out...](int result, const Payload&... values) {
            status = result;
            ((out = values), ...);
            done = true;
        });
        if (started != 0) return LibraryStatus(started);
        PumpUntil(done);
        return done ? LibraryStatus(status) : Status::kPending;
    }

    // A client result as handlers pass it on: 0 to 17 as they are, any other 100.
    static int LibraryStatus(int result) { return result >= 0 && result <= 17 ? result : 100; }

    // The name lists of the last directory queries: one of named variables (an IED's data, the
    // large one) and one of every other class (devices, data sets, logs), so that a walk that
    // alternates a node's data sets with its blocks does not ask the IED for its whole directory
    // at each step. The second is bounded to a quarter of the bytes.
    NameListCache names;
    NameListCache otherNames;
    NameListCache& NamesOf(int objectClass) { return objectClass == 0 ? names : otherNames; }
    void ClearNames() {
        names.Clear();
        otherNames.Clear();
    }
    std::deque<std::string> dataSetMembers;  // the rest of the last data set listing
    std::deque<std::string> fileEntries;     // the rest of the last file listing
    ReportQueues reports;

private:
    void PumpUntil(const bool& done);

    SessionOptions options_;
    std::unique_ptr<MmsStack::MmsClientInterface> client_;
    char iedText_[16] = "0.0.0.0";
    std::chrono::milliseconds timeout_{1000};
    bool broken_ = false;
};

}  // namespace Gateway::Provider
