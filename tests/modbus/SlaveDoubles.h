#pragma once
// A Modbus slave on test doubles of the gateway and its channel: objects from a setup text,
// filter chains that record the commands and can answer them, and the answers the slave sends.
#include "protocol/ProtocolDoubles.h"

#include "database/ControlResponse.h"
#include "modbus/ModbusSlave.h"
#include "port/Buffer.h"
#include "port/FakePort.h"
#include "port/ThreadSafeBuffer.h"
#include "runtime/Settings.h"

#include <boost/make_shared.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumox::test {

// Bytes as "01 02 0A".
inline std::string HexBytes(const Gateway::Port::Buffer& buffer) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (uint32_t i = 0; i < buffer.Size(); ++i) {
        if (i) text += ' ';
        text += digits[(buffer.at(i) >> 4) & 0xF];
        text += digits[buffer.at(i) & 0xF];
    }
    return text;
}

// An object of a slave's setup at the address, with what else its element holds, a sink filter
// and a buffer named after it; its comment is its id unless given.
inline std::string Obj(const std::string& id, const std::string& type, const std::string& address,
                       const std::string& extra = "", const std::string& comment = "") {
    return "<Object id=\"" + id + "\" type=\"" + type + "\" comment=\"" + (comment.empty() ? id : comment) +
           "\"><Address>" + address + "</Address>" + extra + "<Filter class=\"Sink\"/><Buffer id=\"" + id +
           "_buf\"/></Object>";
}

// "01 02 0A" as bytes in a buffer.
template <uint32_t N = 300>
Gateway::Port::BufferTemplate<N> Pdu(const std::string& hex) {
    Gateway::Port::BufferTemplate<N> pdu;
    for (std::size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
        pdu.Push(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return pdu;
}

// The end of an output's chain: records each command; in answer mode it puts the outcome
// (finished, positive or not) into the output's own buffer at once, as a master would later.
class CommandSink : public Gateway::Filter::FilterBase {
public:
    enum Mode { Record, AnswerOk, AnswerNegative };
    explicit CommandSink(const std::string& id) : FilterBase(id, "CommandSink") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(event);
        }
        changed.notify_all();
        if (mode != Record && buffer != nullptr) {
            Answer(*event, mode == AnswerOk);
        }
    }
    // Puts the outcome of a command into the buffer: a select is confirmed, anything else
    // finished.
    void Answer(const Gateway::Value::EventInterface& command, bool positive) {
        boost::shared_ptr<Gateway::Value::EventInterface> response(command.Clone());
        const bool select = command.GetBits().Test(Gateway::Value::Bitmask::Select_Command);
        response->GetBits() = command.GetBits().Word() | Gateway::Database::ResponseBits(positive, !select);
        buffer->Push(response);
    }
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> Commands() {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }
    // Waits (bounded) until at least n commands arrived.
    bool WaitFor(std::size_t n, int ms = 2000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return commands.size() >= n; });
    }

    Mode mode = Record;
    Gateway::Database::DataEventBufferInterface* buffer = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> commands;
};

// The slave with its answers kept instead of framed.
class CapturingSlave : public Gateway::Protocol::Modbus::ModbusSlave {
public:
    using ModbusSlave::ModbusSlave;
    // An execute still running answers through SendPdu, into the members below.
    ~CapturingSlave() override { FinishExecute(); }
    using ModbusSlave::Process;
    std::vector<std::string> Answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    std::string LastAnswer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_.empty() ? std::string() : answers_.back();
    }
    std::string Request(const std::string& hex) {
        const std::size_t before = Answers().size();
        auto pdu = Pdu(hex);
        Process(pdu);
        auto now = Answers();
        return now.size() > before ? now.back() : std::string();
    }
    bool WaitForAnswers(std::size_t n, int ms = 2000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return answers_.size() >= n; });
    }
    bool capture = true;

protected:
    void SendPdu(const Gateway::Port::Buffer& pdu) override {
        if (!capture) {
            ModbusSlave::SendPdu(pdu);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back(HexBytes(pdu));
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> answers_;
};

// A channel whose active port is given by the test.
class PortChannel : public FakeChannel {
public:
    using FakeChannel::FakeChannel;
    PortSharedPtr GetActivePort() override { return port; }
    PortSharedPtr port;
};

// Receive and transmit rings of a test port.
struct RingPair {
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::PortRingBuffer()};
    libcpp::Communication::ThreadSafeBuffer out{new Gateway::Port::PortRingBuffer()};
    Gateway::Port::IoBufferImpl pair{&in, &out};

    void Receive(const std::string& hex) {
        auto bytes = Pdu(hex);
        std::lock_guard<Gateway::Port::BufferMutex> lock(in.GetMutex());
        for (uint32_t i = 0; i < bytes.Size(); ++i) in.Push(static_cast<uint8_t>(bytes.at(i)));
    }
    std::string TakeSent() {
        std::lock_guard<Gateway::Port::BufferMutex> lock(out.GetMutex());
        std::string text = HexBytes(out);
        out.Clear();
        return text;
    }
};

// Gateway, channel and slave made from a device text; chains end in CommandSinks, buffers are
// BufferDoubles.
class SlaveFixture {
public:
    SlaveFixture() {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        Gateway::Database::SetFilterChainFactory(
            [this](const XmlConfig::XMLNodeExt&, const std::string& id, Gateway::Value::LatestValues&,
                   const std::shared_ptr<Gw::TaskIo>&) {
                auto sink = std::make_unique<CommandSink>(id);
                sinks[id] = sink.get();
                return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
            });
        Gateway::Database::SetBufferFactory(
            [this](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
                auto buffer = std::make_unique<BufferDouble>(id, 100);
                buffers[id] = buffer.get();
                return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(std::move(buffer));
            });
    }
    ~SlaveFixture() {
        slave.reset();
        channel.reset();
        gateway.reset();
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }

    // Builds and registers the slave; the port (if any) becomes the channel's active port.
    CapturingSlave& Make(const std::string& xml, const std::string& channelName = "mb",
                         ChannelIface::PortSharedPtr port = nullptr) {
        slave.reset();
        device = XmlConfig::XMLNodeExt(xml.c_str());
        gateway = std::make_unique<FakeGateway>();
        channel = std::make_unique<PortChannel>(*gateway, channelName, XmlConfig::XMLNodeExt());
        channel->port = std::move(port);
        slave = std::make_unique<CapturingSlave>(channel.get(), nullptr, device);
        slave->Configure(device.GetChild("Protocol"));
        slave->Register();
        return *slave;
    }
    // Builds and registers the slave on a channel of the test's own (with this fixture's gateway).
    CapturingSlave& MakeOn(ChannelIface* channelOfTest, const std::string& xml) {
        slave.reset();
        device = XmlConfig::XMLNodeExt(xml.c_str());
        slave = std::make_unique<CapturingSlave>(channelOfTest, nullptr, device);
        slave->Configure(device.GetChild("Protocol"));
        slave->Register();
        return *slave;
    }
    // The chain of an object: registered under "<id>_filter".
    CommandSink& Sink(const std::string& objectId) { return *sinks.at(objectId + "_filter"); }
    BufferDouble& Buffer(const std::string& id) { return *buffers.at(id); }

    XmlConfig::XMLNodeExt device;
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<PortChannel> channel;
    std::unique_ptr<CapturingSlave> slave;
    std::map<std::string, CommandSink*> sinks;
    std::map<std::string, BufferDouble*> buffers;
};

}  // namespace lumox::test
