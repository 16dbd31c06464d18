// A provider connection of mmsprovd as its child serves it: the requests arrive on the
// connection's socket and are read by the daemon's socket reader (with the request time-out the
// daemon runs with), and every service that reaches the IED is answered by an IED that speaks
// from the input. The input: two bytes (little-endian) give the length of the IED's part, which
// follows; the rest is what the provider client sends. The IED's part is read in order as its
// answers come: each completion takes a status byte (0: success) and then the answer of its
// service (texts and byte strings as a length byte and that many bytes, counts as a byte); where
// the part ends, every answer is a success with nothing in it. Before each completion a byte of
// the part may bring a report (an odd byte: an information report of a named variable, then the
// name and the value; a byte of 3 modulo 4: a member of a report), and a wait for reports takes
// them from there; where the part ends, the IED closes its connection. The client's reply
// records go back on the socket and are read and dropped by a thread of the program.
#include "FuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iec61850/DaemonServiceLoop.h"
#include "iec61850/DaemonStream.h"

namespace {

namespace Mms = Gateway::MmsStack;
using namespace Gateway::Provider;

// The IED's part of the input, read from the front.
class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    Mms::Bytes Counted() {
        const size_t n = std::min<size_t>(Byte(), size_ - at_);
        Mms::Bytes bytes(data_ + at_, data_ + at_ + n);
        at_ += n;
        return bytes;
    }
    std::string Text() {
        const Mms::Bytes bytes = Counted();
        return std::string(bytes.begin(), bytes.end());
    }
    bool Ended() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// An IED whose answers come from the script. Every request is started, and completes inside the
// next Pump, as the client over ISO-on-TCP does.
class ScriptedIed : public Mms::MmsClientInterface {
public:
    explicit ScriptedIed(Script& script) : script_(script) {}

    int Associate(const Mms::AssociateParams&, StatusCallback done) override {
        return Later([this, done] {
            const int status = script_.Byte();
            associated_ = status == 0;
            done(status);
        });
    }
    int Conclude(StatusCallback done) override {
        return Later([this, done] {
            associated_ = false;
            done(script_.Byte());
        });
    }
    void Abort() override {
        associated_ = false;
        // Outstanding requests complete as terminated.
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& p : pending) p(true);
    }
    bool Associated() const override { return associated_; }
    void SetRequestTimeout(std::chrono::milliseconds) override {}

    int Identify(std::function<void(int, const Mms::Identity&)> done) override {
        return Answer(done, [this] {
            Mms::Identity identity;
            identity.vendor = script_.Text();
            identity.model = script_.Text();
            identity.revision = script_.Text();
            return identity;
        });
    }
    int GetNameList(Mms::ObjectClass, Mms::NameScope, const std::string&, const std::string&,
                    std::function<void(int, const Mms::NameList&)> done) override {
        return Answer(done, [this] {
            Mms::NameList list;
            for (uint8_t n = script_.Byte(); n > 0 && !script_.Ended(); --n) list.names.push_back(script_.Text());
            list.moreFollows = script_.Byte() & 1;
            return list;
        });
    }
    int Read(const std::vector<Mms::ObjectName>& variables,
             std::function<void(int, const std::vector<Mms::AccessResult>&)> done) override {
        const size_t asked = variables.size();
        return Answer(done, [this, asked] {
            // Mostly one result per variable, as an IED answers; a byte of 0xFF and up gives
            // another count.
            const uint8_t count = script_.Byte();
            const size_t n = count >= 0xF0 ? count - 0xF0 : asked;
            std::vector<Mms::AccessResult> results(n);
            for (auto& result : results) {
                const uint8_t error = script_.Byte();
                result.error = error < 12 ? error : -1;
                result.data = script_.Counted();
            }
            return results;
        });
    }
    int Write(const std::vector<Mms::ObjectName>& variables, const std::vector<Mms::DataEncoder>& data,
              std::function<void(int, const std::vector<int>&)> done) override {
        // The request is built now: each value text is encoded as its Data.
        for (const auto& encode : data) {
            Mms::BerWriter writer;
            if (encode(writer) == 0) return Mms::ClientResult::kEncodingFailure;
        }
        const size_t asked = variables.size();
        return Answer(done, [this, asked] {
            std::vector<int> results(asked);
            for (int& result : results) {
                const uint8_t error = script_.Byte();
                result = error < 12 ? error : -1;
            }
            return results;
        });
    }
    int GetVariableAccessAttributes(const Mms::ObjectName&,
                                    std::function<void(int, const Mms::VariableAttributes&)> done) override {
        return Answer(done, [this] {
            Mms::VariableAttributes attributes;
            attributes.deletable = script_.Byte() & 1;
            attributes.typeSpecification = script_.Counted();
            return attributes;
        });
    }
    int DefineNamedVariableList(const Mms::ObjectName&, const std::vector<Mms::ObjectName>&,
                                StatusCallback done) override {
        return Later([this, done] { done(script_.Byte()); });
    }
    int DeleteNamedVariableList(const Mms::ObjectName&,
                                std::function<void(int, uint32_t, uint32_t)> done) override {
        return Later([this, done] {
            const int status = script_.Byte();
            const uint32_t matched = script_.Byte();
            const uint32_t deleted = script_.Byte();
            done(status, matched, deleted);
        });
    }
    int GetNamedVariableListAttributes(const Mms::ObjectName&,
                                       std::function<void(int, const Mms::ListAttributes&)> done) override {
        return Answer(done, [this] {
            Mms::ListAttributes attributes;
            attributes.deletable = script_.Byte() & 1;
            for (uint8_t n = script_.Byte(); n > 0 && !script_.Ended(); --n) {
                const uint8_t scope = script_.Byte();
                Mms::ObjectName name;
                name.scope = scope % 3 == 0 ? Mms::ObjectName::Scope::Domain
                                            : scope % 3 == 1 ? Mms::ObjectName::Scope::Vmd
                                                             : Mms::ObjectName::Scope::Association;
                if (name.scope == Mms::ObjectName::Scope::Domain) name.domain = script_.Text();
                name.item = script_.Text();
                attributes.members.push_back(std::move(name));
            }
            return attributes;
        });
    }
    int GetFileDirectory(const std::string&, const std::string&,
                         std::function<void(int, const Mms::FileDirectory&)> done) override {
        return Answer(done, [this] {
            Mms::FileDirectory directory;
            for (uint8_t n = script_.Byte(); n > 0 && !script_.Ended(); --n) {
                Mms::FileEntry entry;
                entry.name = script_.Text();
                entry.nameDecoded = !(script_.Byte() & 1);
                entry.size = Size();
                entry.time = TimeKind(script_.Byte());
                entry.lastModified = script_.Text();
                directory.entries.push_back(std::move(entry));
            }
            directory.moreFollows = script_.Byte() & 1;
            return directory;
        });
    }
    int FileOpen(const std::string&, uint32_t, std::function<void(int, const Mms::FileOpened&)> done) override {
        return Answer(done, [this] {
            Mms::FileOpened opened;
            opened.frsmId = static_cast<int32_t>(Size());
            opened.size = Size();
            opened.time = TimeKind(script_.Byte());
            opened.lastModified = script_.Text();
            return opened;
        });
    }
    int FileRead(int32_t, std::function<void(int, const Mms::FileChunk&)> done) override {
        return Answer(done, [this] {
            Mms::FileChunk chunk;
            chunk.data = script_.Counted();
            // Without more answers the file ends.
            chunk.moreFollows = !script_.Ended() && (script_.Byte() & 1);
            return chunk;
        });
    }
    int FileClose(int32_t, StatusCallback done) override {
        return Later([this, done] { done(script_.Byte()); });
    }
    int FileDelete(const std::string&, StatusCallback done) override {
        return Later([this, done] { done(script_.Byte()); });
    }
    void SetReportHandler(Mms::ReportHandlerInterface* handler) override { reports_ = handler; }

    int Pump(std::chrono::milliseconds) override {
        if (pending_.empty()) {
            // A wait for reports: the IED sends what the script has, and closes its connection
            // where the script ends (the wait never outlasts the input).
            if (script_.Ended()) {
                associated_ = false;
            } else {
                Report();
            }
            return 0;
        }
        auto pending = std::move(pending_);
        pending_.clear();
        int ran = 0;
        for (auto& p : pending) {
            Report();
            p(false);
            ++ran;
        }
        return ran;
    }

private:
    // The completion runs in the next Pump (aborted: as terminated).
    int Later(std::function<void()> complete) {
        pending_.push_back([complete = std::move(complete)](bool aborted) {
            if (!aborted) complete();
        });
        return 0;
    }
    template <class Value, class Make>
    int Answer(std::function<void(int, const Value&)> done, Make make) {
        pending_.push_back([this, done, make](bool aborted) {
            if (aborted) {
                done(Mms::ClientResult::kConnectionTerminated, Value{});
                return;
            }
            const int status = script_.Byte();
            if (status != 0) {
                done(status, Value{});
                return;
            }
            done(status, make());
        });
        return 0;
    }
    uint64_t Size() {
        uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | script_.Byte();
        return size;
    }
    static Mms::FileEntry::Time TimeKind(uint8_t b) {
        return b % 3 == 0 ? Mms::FileEntry::Time::Decoded
                          : b % 3 == 1 ? Mms::FileEntry::Time::None : Mms::FileEntry::Time::Undecoded;
    }
    // A report the IED sends between answers, when the script says so.
    void Report() {
        if (reports_ == nullptr || script_.Ended()) return;
        const uint8_t kind = script_.Byte();
        if ((kind & 1) == 0) return;
        if ((kind & 3) == 1) {
            const std::string name = script_.Text();
            const Mms::Bytes value = script_.Counted();
            reports_->OnInformationReport(kind & 4 ? nullptr : &name, Mms::ByteView(value));
            return;
        }
        Mms::ReportHeader header;
        header.rptId = script_.Text();
        header.optFlds = script_.Byte() << 1;
        header.datSet = script_.Text();
        header.sqNum = script_.Byte();
        const Mms::Bytes value = script_.Counted();
        const Mms::Bytes reason = script_.Counted();
        Mms::ReportMember member;
        member.index = script_.Byte();
        member.reference = script_.Text();
        member.value = Mms::ByteView(value);
        member.reason = Mms::ByteView(reason);
        member.first = kind & 4;
        member.last = kind & 8;
        if (kind & 16) {
            reports_->OnReportMemberByName(header, member);
        } else {
            reports_->OnReportMemberByIndex(header, member);
        }
    }

    Script& script_;
    Mms::ReportHandlerInterface* reports_ = nullptr;
    bool associated_ = false;
    std::vector<std::function<void(bool aborted)>> pending_;
};

struct Paths {
    Paths() : config(lumox::fuzz::ProcessPath("Rfc1006.cfg")) {
        std::ofstream(config) << "local_nsap 127.0.0.1\nlocal_tsap 0001\n";
    }
    ~Paths() { std::remove(config.c_str()); }
    std::string config;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* const nowhere = std::fopen("/dev/null", "w");  // the log lines are formatted, not kept
    static DaemonLog log(nowhere);
    static const Paths paths;
    if (size < 2 || size > 16384) return 0;
    const size_t iedSize = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    Script script(data + 2, iedSize);
    const uint8_t* sent = data + 2 + iedSize;
    const size_t sentSize = size - 2 - iedSize;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // The provider client: it sends its requests, ends its side and reads what comes back.
    std::thread client([fd = fds[1], sent, sentSize] {
        size_t done = 0;
        while (done < sentSize) {
            const ssize_t n = ::send(fd, sent + done, sentSize - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char drop[4096];
        while (::read(fd, drop, sizeof drop) > 0) {
        }
    });
    {
        SessionOptions options;
        options.configFile = paths.config;
        options.ntpInvalidFile = "/nonexistent/ntp_invalid";
        options.factory = [&script](const Mms::ClientOptions&) -> std::unique_ptr<Mms::MmsClientInterface> {
            return std::make_unique<ScriptedIed>(script);
        };
        Session session(options, log);
        SocketStream stream(fds[0], nullptr, 5000);
        ServiceLoop(stream, session).Run();
    }
    ::close(fds[0]);
    client.join();
    ::close(fds[1]);
    return 0;
}
