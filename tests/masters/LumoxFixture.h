#pragma once
// A Lumox master built from an XML setup, on a channel whose active port is a pair of buffers,
// with a clock the test moves, and a scripted outstation that answers on that pair. The
// outstation is written from the protocol's frame tables and shares no code with the master.
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "database/Events.h"
#include "masters/lumox/LumoxAccess.h"
#include "masters/lumox/LumoxMaster.h"
#include "port/FakePort.h"
#include "port/PortSetup.h"
#include "port/ThreadSafeBuffer.h"
#include "protocol/Clock.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Timer.h"

namespace lumox::test {

using Bytes = std::vector<uint8_t>;

// The two buffers of the channel's port.
class LinePair {
public:
    LinePair()
        : in(new Gateway::Port::PortRingBuffer), out(new Gateway::Port::PortRingBuffer), io(&in, &out),
          port(std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(), &io)) {}
    void Receive(const Bytes& bytes) {
        for (uint8_t b : bytes) in.Push(b);
    }
    Bytes Sent() {
        Bytes bytes;
        while (!out.IsEmpty()) bytes.push_back(static_cast<uint8_t>(out.Pop()));
        return bytes;
    }

    libcpp::Communication::ThreadSafeBuffer in;
    libcpp::Communication::ThreadSafeBuffer out;
    Gateway::Port::IoBufferImpl io;
    std::shared_ptr<Gateway::Port::FakePort> port;
};

class LineChannel : public FakeChannel {
public:
    LineChannel(FakeGateway& gateway, const XmlConfig::XMLNodeExt& node, PortSharedPtr port)
        : FakeChannel(gateway, "lumox", node), port_(std::move(port)) {}
    PortSharedPtr GetActivePort() override { return port_; }
    void SetPort(PortSharedPtr port) { port_ = std::move(port); }

private:
    PortSharedPtr port_;
};

inline uint8_t Bcd(unsigned value) { return static_cast<uint8_t>((value / 10) * 16 + value % 10); }

// An outstation as the frame tables describe it: it acknowledges each request it accepts with
// 0x55 and answers inquiries, event inquiries, commands and clock frames.
class Outstation {
public:
    struct Request {
        boost::posix_time::ptime time;
        uint8_t function;
        uint8_t data;
    };
    struct Record {
        uint8_t code;
        boost::posix_time::ptime time;
        uint8_t relAddr;
    };
    enum class Echo { Right, WrongByte, WrongCode, None };

    uint8_t address = 0;
    int subVersion = 6;
    std::array<bool, 40> on{};          // digital input n + 1 is on
    std::array<uint8_t, 48> analog{};  // the data bytes of the analog replies
    std::array<uint32_t, 8> counters{};
    std::vector<Record> memory;        // oldest first
    Echo echo = Echo::Right;
    // Requests left unanswered from now on (neither acknowledged nor answered).
    int silent = 0;
    // Answers to the next requests: acknowledge only, without the reply.
    int ackOnly = 0;
    // The next acknowledge is this byte instead of 0x55.
    int wrongAck = -1;
    Bytes garbage;  // sent before the next reply

    std::vector<Request> requests;
    std::vector<boost::posix_time::ptime> acks;  // acknowledges of the master
    std::vector<uint8_t> executed;               // command bytes of TC_CONFORMATION

    // Takes the master's bytes; returns what goes back.
    Bytes Take(const Bytes& bytes, const boost::posix_time::ptime& now) {
        Bytes answer;
        for (uint8_t b : bytes) pending_.push_back(b);
        for (;;) {
            if (awaitingAck_ && !pending_.empty() && pending_.front() == 0x55) {
                pending_.pop_front();
                awaitingAck_ = false;
                acks.push_back(now);
                continue;
            }
            if (pending_.size() < 4) break;
            const uint8_t a = pending_[0], f = pending_[1], d = pending_[2], sum = pending_[3];
            if (static_cast<uint8_t>(a + f + d) != sum || a != address) {
                pending_.pop_front();
                continue;
            }
            pending_.erase(pending_.begin(), pending_.begin() + 4);
            awaitingAck_ = false;
            requests.push_back({now, f, d});
            Bytes more = Answer(f, d);
            answer.insert(answer.end(), more.begin(), more.end());
        }
        return answer;
    }

    // The function codes of the requests, in order.
    std::vector<int> Functions(std::size_t from = 0) const {
        std::vector<int> codes;
        for (std::size_t i = from; i < requests.size(); ++i) codes.push_back(requests[i].function);
        return codes;
    }
    // Adds a record to the event memory (the newest).
    void AddEvent(uint8_t code, const boost::posix_time::ptime& time) {
        memory.push_back({code, time, nextRel_});
        nextRel_ = static_cast<uint8_t>((nextRel_ + 1) % 200);
    }

private:
    Bytes Frame(uint8_t function, const Bytes& data) {
        Bytes frame = {address, function};
        frame.insert(frame.end(), data.begin(), data.end());
        unsigned sum = 0;
        for (uint8_t b : frame) sum += b;
        frame.push_back(static_cast<uint8_t>(sum));
        return frame;
    }
    Bytes EventRecord(int index) {
        // An empty place of the memory: code 255, at a relative address no record uses here.
        if (index < 0 || index >= static_cast<int>(memory.size())) return {255, 0, 0, 0, 0, 0, 0, 0, 0, 250};
        const Record& r = memory[static_cast<std::size_t>(index)];
        const auto day = r.time.date();
        const auto t = r.time.time_of_day();
        const unsigned ms = static_cast<unsigned>(t.fractional_seconds() / 1000);
        return {r.code,
                Bcd(day.year() % 100),
                Bcd(day.month()),
                Bcd(day.day()),
                Bcd(static_cast<unsigned>(t.hours())),
                Bcd(static_cast<unsigned>(t.minutes())),
                Bcd(static_cast<unsigned>(t.seconds())),
                Bcd(ms / 10),
                Bcd(ms % 10),
                r.relAddr};
    }
    Bytes Answer(uint8_t f, uint8_t d) {
        if (silent > 0) {
            --silent;
            return {};
        }
        Bytes out;
        if (wrongAck >= 0) {
            out.push_back(static_cast<uint8_t>(wrongAck));
            wrongAck = -1;
            return out;
        }
        out.push_back(0x55);
        if (ackOnly > 0) {
            --ackOnly;
            return out;
        }
        Bytes reply;
        switch (f) {
            case 198: {
                Bytes bits(subVersion == 4 ? 4 : 5, 0);
                for (std::size_t n = 0; n < bits.size() * 8; ++n)
                    if (!on[n]) bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | (1 << (n % 8)));
                reply = Frame(f, bits);
                break;
            }
            case 144: reply = Frame(f, Bytes(analog.begin(), analog.begin() + 24)); break;
            case 149: reply = Frame(f, Bytes(analog.begin(), analog.end())); break;
            case 23: {
                Bytes data;
                for (uint32_t c : counters)
                    for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(c >> (8 * k)));
                reply = Frame(f, data);
                break;
            }
            case 0:
                pointer_ = static_cast<int>(memory.size()) - 1;
                reply = Frame(f, EventRecord(pointer_));
                break;
            case 1:
                if (pointer_ >= 0) --pointer_;
                reply = Frame(f, EventRecord(pointer_));
                break;
            case 231:
                if (echo == Echo::None) break;
                if (echo == Echo::WrongByte) reply = Frame(f, {static_cast<uint8_t>(d ^ 0x80)});
                else if (echo == Echo::WrongCode) reply = Frame(47, {d});
                else reply = Frame(f, {d});
                break;
            case 47: executed.push_back(d); break;
            default: break;  // clock frames: the acknowledge alone
        }
        if (!reply.empty()) {
            out.insert(out.end(), garbage.begin(), garbage.end());
            garbage.clear();
            out.insert(out.end(), reply.begin(), reply.end());
            awaitingAck_ = true;
        }
        return out;
    }

    std::deque<uint8_t> pending_;
    bool awaitingAck_ = false;
    int pointer_ = -1;
    uint8_t nextRel_ = 0;
};

// One object of the setup.
struct LumoxObj {
    std::string type;
    std::string address;  // "" for no Address element
    std::string more;     // more child elements
};

class LumoxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::protocol::SetClock([this] { return now; });
        libcpp::SetTimerClock([this] {
            const auto since = now - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
            timeval tv{};
            tv.tv_sec = static_cast<time_t>(since.total_seconds());
            tv.tv_usec = static_cast<suseconds_t>(since.fractional_seconds());
            return tv;
        });
        namespace Db = Gateway::Database;
        Db::SetFilterChainFactory([this](const XmlConfig::XMLNodeExt&, const std::string& id,
                                         Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
            auto sink = std::make_unique<SinkFilter>(id);
            sinks[id] = sink.get();
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
        });
        Db::SetBufferFactory([this](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
            auto buffer = std::make_unique<BufferDouble>(id, 100);
            buffers[id] = buffer.get();
            return std::unique_ptr<Db::DataEventBufferInterface>(std::move(buffer));
        });
    }
    void TearDown() override {
        master.reset();
        channel.reset();
        gateway.reset();
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
        ::protocol::SetClock({});
        libcpp::SetTimerClock({});
    }

public:
    // Object ids are the type and the position: "DI_0", "AO_3".
    static std::string ObjectsXml(const std::vector<LumoxObj>& objects) {
        std::string xml;
        int n = 0;
        for (const LumoxObj& o : objects) {
            const std::string id = o.type + "_" + std::to_string(n++);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\">";
            if (!o.address.empty()) xml += "<Address>" + o.address + "</Address>";
            xml += o.more + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        }
        return xml;
    }

    // typeAttributes go into the protocol's Type element (SubVersion="22"); protocolMore into
    // its Protocol element.
    Gateway::Protocol::Lumox::LumoxMaster& Make(const std::vector<LumoxObj>& objects,
                                                 const std::string& typeAttributes = "SubVersion=\"6\"",
                                                 const std::string& address = "1",
                                                 const std::string& protocolMore = "") {
        const std::string text =
            "<Setup><Channel id=\"chan_1\" comment=\"lumox\"><Device id=\"dev\"><Protocol id=\"lx_1\" "
            "comment=\"lx\"><Type isMaster=\"1\" " +
            typeAttributes + ">Lumox v</Type><Address>" + address + "</Address><PollingTimeout>" +
            std::to_string(pollingTimeoutMs) + "</PollingTimeout><CommunicationDelay>" +
            (commDelayText.empty() ? std::to_string(commDelayMs) : commDelayText) +
            "</CommunicationDelay>" + protocolMore + "</Protocol><Objects>" + ObjectsXml(objects) +
            "</Objects></Device></Channel></Setup>";
        master.reset();
        channel.reset();
        gateway.reset();
        Gateway::ObjectLocator::Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        gateway = std::make_unique<FakeGateway>();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Channel");
        channel = std::make_unique<LineChannel>(*gateway, channelNode, line.port);
        master = std::make_unique<Gateway::Protocol::Lumox::LumoxMaster>(channel.get(), nullptr,
                                                                         channelNode.GetChild("Device"));
        master->Register();
        master->ConfigureProtocolNode();
        return *master;
    }

    void Advance(int ms) { now += boost::posix_time::milliseconds(ms); }

    // One step of the master and of the outstation; the step's result.
    int Step() {
        const int result = master->Process();
        results.push_back(result);
        const Bytes answer = outstation.Take(line.Sent(), now);
        line.Receive(answer);
        return result;
    }
    // Steps (1 ms of clock each) until the condition holds; false at the limit.
    bool RunUntil(const std::function<bool()>& done, int maxMs = 20000) {
        for (int i = 0; i < maxMs; ++i) {
            Step();
            if (done()) return true;
            Advance(1);
        }
        return done();
    }
    void Run(int ms) {
        for (int i = 0; i < ms; ++i) {
            Step();
            Advance(1);
        }
    }
    // Runs until the outstation has seen that many more requests.
    bool Requests(std::size_t count, int maxMs = 20000) {
        const std::size_t target = outstation.requests.size() + count;
        return RunUntil([&] { return outstation.requests.size() >= target; }, maxMs);
    }

    // Values a chain end received; digital states as 1 off and 2 on.
    std::vector<double> Values(const std::string& id) {
        std::vector<double> values;
        auto found = sinks.find(id + "_filter");
        if (found == sinks.end()) return values;
        const bool digital = id.rfind("DI", 0) == 0;
        for (const auto& event : found->second->events)
            values.push_back(digital ? static_cast<double>(event->GetUnsigned()) : event->GetDouble());
        return values;
    }
    std::vector<boost::posix_time::ptime> Times(const std::string& id) {
        std::vector<boost::posix_time::ptime> times;
        auto found = sinks.find(id + "_filter");
        if (found == sinks.end()) return times;
        for (const auto& event : found->second->events) times.push_back(event->GetTime());
        return times;
    }

    // A command as the output controller puts it into the output's buffer.
    void DigitalCommand(const std::string& id, uint8_t value, bool select = false) {
        const uint32_t bits = Gateway::Value::Bitmask::Activation |
                              (select ? uint32_t(Gateway::Value::Bitmask::Select_Command) : 0u);
        auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(value),
                                                                               bits, now);
        command->SetResponseFilter(&Origin(id));
        buffers.at(id + "_buf")->Push(command);
    }
    SinkFilter& Origin(const std::string& id) {
        auto& slot = origins[id];
        if (!slot) slot = std::make_unique<SinkFilter>(id + "_origin");
        return *slot;
    }
    // The answers the output's originator received: "exec OK", "exec done NACK", "select OK".
    std::vector<std::string> Responses(const std::string& id) {
        std::vector<std::string> states;
        for (const auto& event : Origin(id).events) {
            const uint32_t bits = event->GetBits().Word();
            const bool negative = bits & Gateway::Value::Bitmask::Negative_Response;
            const bool finished = bits & Gateway::Value::Bitmask::Execution_Finished;
            const bool select = bits & Gateway::Value::Bitmask::Select_Command;
            std::string s = select ? "select" : finished ? "exec done" : "exec";
            states.push_back(s + (negative ? " NACK" : " OK"));
        }
        return states;
    }

    boost::posix_time::ptime now{boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10)};
    std::map<std::string, SinkFilter*> sinks;
    std::map<std::string, BufferDouble*> buffers;
    std::map<std::string, std::unique_ptr<SinkFilter>> origins;
    XmlConfig::XMLNodeExt setupXml;
    LinePair line;
    Outstation outstation;
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<LineChannel> channel;
    std::unique_ptr<Gateway::Protocol::Lumox::LumoxMaster> master;
    std::vector<int> results;
    unsigned pollingTimeoutMs = 500;
    unsigned commDelayMs = 10;
    std::string commDelayText;  // in place of commDelayMs
};

}  // namespace lumox::test
