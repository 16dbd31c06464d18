/*
 * Builds a complete polling master from a setup text generated in memory. The constructor parses
 * that text once and hands its parts to the setup adapter, the port manager, the channel and the
 * protocol, which then share one port and one fake gateway. Nothing is connected until Start is
 * called, so a caller can attach handlers to the port first. The destructor takes the pieces down
 * in an order of its own.
 */
#pragma once
// The gateway's Modbus TCP master as the program runs it, for the benchmarks: one master that
// polls ten int16 holding registers (40001 to 40010, one request) of a device on loopback, with
// CommunicationDelay 0, on the channel class the program gives a Modbus master (Channel3), its
// task runner and a port of the port manager's socket threads. Made and started at once; the
// destructor stops it.
#include "protocol/ProtocolDoubles.h"

#include "modbus/ModbusMaster.h"
#include "port/Manager.h"
#include "protocol/Channel3.h"
#include "runtime/Settings.h"
#include "setup/XmlSetupAdapter.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace modbusbench {

class MasterRig {
public:
    // Sizes the generated object list and also the libmodbus server and client loop of the
    // comparison benchmark, so both sides poll the same number of registers.
    static constexpr int kRegisters = 10;

    explicit MasterRig(uint16_t devicePort)
        : setupXml_(XMLNode::parseString(SetupText(devicePort).c_str(), "Setup")),
          gatewayNode_(setupXml_.GetChild("Device")),
          adapter_(gatewayNode_),
          manager_(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode()) {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(15)));
        settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(20)));
        // GetSetup returns null until this assignment, so it comes before the channel and the
        // master are built on the gateway.
        gateway_.setup = &adapter_;
        // The interface name must match the one in the port's setup text, here lo in both.
        manager_.SetInterfaces(XMLNode::parseString(
            "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask>"
            "</Interface></Interfaces>"));
        const XmlConfig::XMLNodeExt channelNode = gatewayNode_.GetChild("Channel");
        channel_ = std::make_unique<Channel3>(&gateway_, nullptr, channelNode);
        port_ = manager_.Create(channelNode.GetChild("Port"), true);
        channel_->AddPort(port_);
        master_ = std::make_unique<Gateway::Protocol::Modbus::ModbusMaster>(
            channel_.get(), adapter_.GetChannel(0)->GetProtocol(0), channelNode.GetChild("Device"));
        // Registration comes before the database nodes are finalised, and the protocol node is
        // configured last.
        master_->Register();
        gateway_.database.FinalizeNodes();
        master_->ConfigureProtocolNode();
    }
    // Left to reverse member order, the master would be destroyed before the channel; the explicit
    // resets turn that round and stop the socket threads in between.
    ~MasterRig() {
        channel_.reset();  // the channel before its protocol
        manager_.StopThreads();
        master_.reset();
        Gateway::ObjectLocator::Clear();
    }
    MasterRig(const MasterRig&) = delete;
    MasterRig& operator=(const MasterRig&) = delete;

    // Connects and starts polling; false when the port did not connect within 10 s.
    bool Start() {
        // The port is configured before the socket threads and the channel start. Connecting then
        // happens in the background, so the state is polled every 10 ms up to the deadline.
        port_->Configure();
        manager_.StartThreads();
        channel_->Start();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port_->IsConnected() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asks again instead of assuming a timeout, so a connection made just at the deadline
        // still counts.
        return port_->IsConnected();
    }
    const Gateway::Port::PortPtr& Port() const { return port_; }

private:
    // Answers both the const and non-const lookup with the rig's adapter, which it does not own.
    class SetupGateway : public lumox::test::FakeGateway {
    public:
        SetupIface* GetSetup() override { return setup; }
        SetupIface* GetSetup() const override { return setup; }
        SetupIface* setup = nullptr;
    };

    static std::string SetupText(uint16_t port) {
        std::string objects;
        // Index 0 becomes AI_0 at address 40001 and index 9 becomes AI_9 at 40010, an unbroken run
        // of addresses.
        for (int i = 0; i < kRegisters; ++i) {
            const std::string id = "AI_" + std::to_string(i);
            objects += "<Object type=\"AI\" id=\"" + id + "\" oldId=\"" + std::to_string(i) + "\" comment=\"r" +
                       std::to_string(i) + "\"><Address>" + std::to_string(40001 + i) +
                       "</Address><SubType>Int16</SubType><MxValue id=\"" + id + "_value\"><Value>0</Value></MxValue>"
                       "</Object>";
        }
        return "<Setup><Device id=\"gw\"><Channel id=\"chan_0\" comment=\"field\"><Port class=\"TcpIpClient\">"
               "<IpAddress>127.0.0.1</IpAddress><PortNumber>" + std::to_string(port) + "</PortNumber>"
               "<Interface>lo</Interface></Port><Device id=\"dev_0\"><Protocol id=\"mb_1\" comment=\"field device\">"
               "<Type isMaster=\"1\" SubVersion=\"0\">ModBus TCP</Type><Address>1</Address>"
               "<PollingTimeout unit=\"millisecond\">500</PollingTimeout>"
               "<CommunicationDelay unit=\"millisecond\">0</CommunicationDelay><Status ref=\"DI_99_status\"/>"
               "<TimeSync isEnabled=\"false\"/></Protocol><Objects>" + objects + "</Objects></Device></Channel>"
               "</Device></Setup>";
    }

    // Declaration order matters: the node is taken from the parsed document, the adapter is built
    // on the node, and the gateway points at the adapter, so each is initialised after what it
    // needs.
    XmlConfig::XMLNodeExt setupXml_;
    XmlConfig::XMLNodeExt gatewayNode_;
    XmlConfig::XmlGatewayToSetupIface adapter_;
    SetupGateway gateway_;
    Gateway::Port::Manager manager_;
    std::unique_ptr<Channel3> channel_;
    Gateway::Port::PortPtr port_;
    std::unique_ptr<Gateway::Protocol::Modbus::ModbusMaster> master_;
};

}  // namespace modbusbench
