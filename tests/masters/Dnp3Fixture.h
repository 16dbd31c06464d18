#pragma once
// A DNP3 master built from an XML setup (channel "DNP3 v") on a channel without ports, with a
// stack manager of its own, and the DNP3 stack tests' outstation simulator on loopback TCP.
// The test thread plays the channel: Pump calls Process every millisecond. A test may put the
// master on a channel that counts its wake-ups instead, or on the gateway's own channel.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "HoldingFactories.h"
#include "dnp3stack/DNP3Manager.h"
#include "database/HolderAccess.h"
#include "dnp3stack/OutstationSim.h"
#include "masters/dnp3/Dnp3Master.h"
#include "port/Manager.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/ObjectLocator.h"
#include "support/FreePort.h"

namespace lumox::test {

// A gateway whose port manager knows the hardware ports of a Ports element.
class PortGateway : public FakeGateway {
public:
    explicit PortGateway(const std::string& portsXml)
        : ports_(XMLNode::parseString(portsXml.c_str(), "Ports")),
          interfaces_(XMLNode::createXMLTopNode("Interfaces")),
          manager_(Gateway::ObjectLocator::Instance(), ports_, interfaces_) {}
    Gateway::Port::Manager& GetPortManager() override { return manager_; }

private:
    SetupNode ports_;
    SetupNode interfaces_;
    Gateway::Port::Manager manager_;
};

// A fake channel whose trigger counts the wake-ups it is given.
class CountingChannel : public FakeChannel {
public:
    using FakeChannel::FakeChannel;
    Callback MakeTrigger() override {
        return [this] { ++triggers; };
    }
    std::atomic<int> triggers{0};
};

struct Dnp3Obj {
    std::string type;
    std::string address;  // "" for no Address element
};

class Dnp3Fixture : public ::testing::Test, public ObjectRecorder {
protected:
    void SetUp() override { InstallHoldingFactories(sinks, buffers); }
    void TearDown() override {
        // The gateway's order: the channel goes before its protocol.
        cycle.reset();
        master.reset();
        channel.reset();
        gateway.reset();
        manager.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
    }

public:
    // Object ids are the type and the position ("DI_0", "DO_3"); "DI_status" (no point) is the
    // protocol's status input when withStatus.
    static std::string ObjectsXml(const std::vector<Dnp3Obj>& objects, bool withStatus) {
        std::string xml;
        int n = 0;
        for (const Dnp3Obj& o : objects) {
            const std::string id = o.type + "_" + std::to_string(n++);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\">";
            if (!o.address.empty()) xml += "<Address>" + o.address + "</Address>";
            xml += "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        }
        if (withStatus)
            xml += "<Object type=\"DI\" id=\"DI_status\"><Address>70000</Address><Filter class=\"Sink\"/>"
                   "<Buffer id=\"DI_status_buf\"/></Object>";
        return xml;
    }

    std::string TcpPort(uint16_t port) const {
        return "<Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>" + std::to_string(port) +
               "</PortNumber></Port>";
    }

    // protocolMore goes into the Protocol element, after Type and Address.
    Gateway::Protocol::Dnp3::Dnp3Master& Make(const std::vector<Dnp3Obj>& objects, const std::string& portXml,
                                              const std::string& protocolMore = "", bool withStatus = true,
                                              const std::string& address = "<Local>1</Local><Remote>1024</Remote>") {
        const std::string text =
            "<Setup><Channel id=\"chan_1\" comment=\"dnp\">" + portXml +
            "<Device id=\"dev\"><Protocol id=\"dnp_1\" comment=\"dnp\"><Type isMaster=\"1\">DNP3 v</Type><Address>" +
            address + "</Address>" + (withStatus ? "<Status ref=\"DI_status\"/>" : "") + protocolMore +
            "</Protocol><Objects>" + ObjectsXml(objects, withStatus) + "</Objects></Device></Channel></Setup>";
        cycle.reset();
        master.reset();
        // The chains and buffers went with the objects.
        sinks.clear();
        buffers.clear();
        channel.reset();
        gateway.reset();
        Gateway::ObjectLocator::Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        if (hardwarePorts.empty())
            gateway = std::make_unique<FakeGateway>();
        else
            gateway = std::make_unique<PortGateway>(hardwarePorts);
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Channel");
        channel = channelKind == ChannelKind::Counting ? std::make_unique<CountingChannel>(*gateway, "dnp", channelNode)
                                                       : std::make_unique<FakeChannel>(*gateway, "dnp", channelNode);
        ChannelIface* on = channel.get();
        if (channelKind == ChannelKind::Cycle) {
            cycle = std::make_unique<Channel2>(gateway.get(), nullptr, channelNode);
            on = cycle.get();
        }
        master = std::make_unique<Gateway::Protocol::Dnp3::Dnp3Master>(on, nullptr, channelNode, manager.get());
        master->Register();
        master->ConfigureProtocolNode();
        return *master;
    }

    // Plays the channel: Process every millisecond until done() holds; false at the limit.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            lastResult = master->Process();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The bits of the last event an object's chain received (0 without one).
    uint32_t LastBits(const std::string& id) {
        auto found = sinks.find(id + "_filter");
        if (found == sinks.end()) return 0;
        const auto events = found->second->Events();
        return events.empty() ? 0 : events.back()->GetBits().Word();
    }
    // The status input: 1 connected, 2 no connection, 0 never written.
    unsigned StatusDi() {
        const std::vector<double> values = Values("DI_status");
        return values.empty() ? 0 : static_cast<unsigned>(values.back());
    }
    std::size_t Waiting(const std::string& id) {
        BufferDouble* buffer = buffers.at(id + "_buf");
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        return buffer->GetQueueSize();
    }
    // An execute as the output controller hands it on (Activation, no select).
    void Execute(const std::string& id, uint8_t value) { DigitalCommandAt(id, value, false, Now()); }
    static boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

    std::unique_ptr<Gateway::Dnp3Stack::DNP3Manager> manager =
        std::make_unique<Gateway::Dnp3Stack::DNP3Manager>(1, "test.dnp3");
    XmlConfig::XMLNodeExt setupXml;
    // The hardware configuration's Ports element, for serial channels.
    std::string hardwarePorts;
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<FakeChannel> channel;
    // The channel Make puts the master on: the fake one (the test plays the channel), the fake one
    // that counts wake-ups, or the gateway's channel of self-scheduled protocols (cycle; the test
    // starts it).
    enum class ChannelKind { Fake, Counting, Cycle };
    ChannelKind channelKind = ChannelKind::Fake;
    std::unique_ptr<Channel2> cycle;
    std::unique_ptr<Gateway::Protocol::Dnp3::Dnp3Master> master;
    int lastResult = 0;
};

}  // namespace lumox::test
