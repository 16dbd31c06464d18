#pragma once
// Settings in a temp directory, a task runner, test protocols and a gateway core built on them.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/CGateway.h"
#include "core/IdleTestProtocol.h"
#include "support/PlainChannel.h"
#include "protocol/CProtocol.h"
#include "runtime/ObjectLocator.h"
#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/Thread.h"
#include "runtime/ValueStore.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "xmlconfig/SetupNode.h"

namespace lumox::test {

// What the shutdown did, in order: "ended <id>" when a protocol thread returned, "deleted <id>"
// when a threaded protocol was deleted.
struct ShutdownRecord {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

// A protocol with a thread of its own; with ignoreStop its thread runs on after a stop request
// until released. A thread that lingers goes on that long after the stop request, as one that
// finishes its last work.
class ThreadedProtocol : public TestProtocol, public libcpp::Thread {
public:
    ThreadedProtocol(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node, bool ignoreStop,
                     std::chrono::milliseconds linger = std::chrono::milliseconds(0),
                     std::shared_ptr<ShutdownRecord> record = nullptr, std::string id = "")
        : TestProtocol(channel, setup, node), ignoreStop_(ignoreStop), linger_(linger), record_(std::move(record)),
          id_(std::move(id)) {}
    ~ThreadedProtocol() override {
        release = true;
        Stop();
        if (record_) record_->Add("deleted " + id_);
    }
    std::atomic<bool> release{false};

protected:
    void main() override {
        while (!release.load()) {
            if (!ignoreStop_ && IsStopRequested()) {
                std::this_thread::sleep_for(linger_);
                if (record_) record_->Add("ended " + id_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    bool ignoreStop_;
    std::chrono::milliseconds linger_;
    std::shared_ptr<ShutdownRecord> record_;
    std::string id_;
};

// An XML setup whose setup model names no Device element for its protocols, as a setup that
// leaves the choice of element to the device numbers.
class SetupWithoutDeviceElements : public XmlConfig::XmlGatewayToSetupIface {
public:
    using XmlConfig::XmlGatewayToSetupIface::XmlGatewayToSetupIface;
    CSetupChannel* GetChannel(unsigned index) override {
        CSetupChannel* channel = XmlConfig::XmlGatewayToSetupIface::GetChannel(index);
        for (unsigned p = 0; channel != nullptr && p < channel->GetProtocolCount(); ++p)
            channel->GetProtocol(static_cast<int>(p))->SetDeviceElementId("");
        return channel;
    }
};

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Clear();
        Gateway::System::ValueStore::Instance().Clear();
        args_ = {"lumox-app",
                 "--conf-path=" + (dir_ / "none.conf").string(),
                 "--conf.user.path=" + (dir_ / "none.user.conf").string(),
                 "--var.lumox.path=" + (dir_ / "var").string(),
                 "--etc.lumox.path=" + (dir_ / "etc").string(),
                 "--system.actions.record=" + (dir_ / "actions.log").string(),
                 "--watchdog.vpath=" + (dir_ / "watchdog").string(),
                 "--path.sys.bus.w1=" + (dir_ / "w1").string(),
                 "--timezone.default=UTC0",
                 "--log.root=Gateway"};
        for (auto& extra : extraArgs_) args_.push_back(extra);
        std::vector<const char*> argv;
        for (auto& a : args_) argv.push_back(a.c_str());
        std::ostringstream err;
        Gateway::System::ProgramOptionsIo io;
        io.err = &err;
        Gateway::System::ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), settings, io);
        tasks_ = std::make_shared<Gw::TaskIo>(2);
    }

    void TearDown() override {
        gateway_.reset();
        if (tasks_) tasks_->CancelAll();
        tasks_.reset();
        setup_.reset();
        Gateway::ObjectLocator::Clear();
    }

    // A protocol of the test kinds for the node ("Device" element), by its Protocol id.
    CProtocol* MakeTestProtocol(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node) {
        const std::string id = node.GetChild("Protocol").GetAttribute("id");
        CProtocol* made = nullptr;
        if (threaded_.count(id) != 0) {
            made = new ThreadedProtocol(channel, setup, node, threaded_[id], lingering_.count(id) ? lingering_[id]
                                                                                                  : std::chrono::milliseconds(0),
                                        shutdownRecord_, id);
        } else {
            made = new TestProtocol(channel, setup, node);
        }
        made->ProtocolIdString(id.empty() ? std::string("protocol") : id);
        return made;
    }

    // A core over the XML setup text (the Device element). With plainChannels every channel is
    // a plain recording channel and every protocol a test protocol; without, the channel
    // classes and the protocol factory are used.
    CGateway& Make(const std::string& deviceXml, bool plainChannels = true) {
        if (gateway_) {
            // A core stops the runner's event loop when it ends: the next one gets a new runner.
            gateway_.reset();
            tasks_->CancelAll();
            tasks_ = std::make_shared<Gw::TaskIo>(2);
        }
        setup_.reset();
        device_ = XmlConfig::XMLNodeExt(deviceXml.c_str());
        if (withoutDeviceElements_)
            setup_ = std::make_unique<SetupWithoutDeviceElements>(device_);
        else
            setup_ = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(device_);
        gateway_ = std::make_unique<CGateway>(setup_.get(), nullptr, SetupNode(), tasks_, running_);
        if (plainChannels) {
            gateway_->SetChannelMaker(&Gateway::Core::MakePlainChannel);
            gateway_->SetProtocolMaker(
                [this](ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node) {
                    return MakeTestProtocol(channel, setup, node);
                });
        }
        return *gateway_;
    }

    // The Device element of examples/basic/setup.xml; its TCP servers listen on ports of this
    // process only, so that tests can run side by side.
    static XmlConfig::XMLNodeExt BasicExampleDevice() {
        XMLNode document = XMLNode::parseFile(SourcePath("examples/basic/setup.xml").c_str());
        XmlConfig::XMLNodeExt device = XmlConfig::XMLNodeExt(document).GetChild("Setup").GetChild("Device");
        if (device.isEmpty()) device = XmlConfig::XMLNodeExt(document).GetChild("Device");
        unsigned next = 20000u + static_cast<unsigned>(getpid() % 5000) * 2u;
        for (int c = 0; c < device.nChildNode("Channel"); ++c) {
            XmlConfig::XMLNodeExt channel = device.getChildNode("Channel", c);
            XmlConfig::XMLNodeExt port = channel.GetChild("Port");
            if (std::string(port.GetAttribute("class")) == "TcpIpServer") port.GetChild("PortNumber").SetText(next++);
        }
        return device;
    }

    // Waits up to the time for the condition.
    static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    TempDir dir_;
    std::vector<std::string> extraArgs_;
    // Make builds the setup as SetupWithoutDeviceElements.
    bool withoutDeviceElements_ = false;
    std::vector<std::string> args_;
    std::atomic<bool> running_{true};
    std::shared_ptr<Gw::TaskIo> tasks_;
    XmlConfig::XMLNodeExt device_;
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> setup_;
    std::unique_ptr<CGateway> gateway_;
    // Protocol ids that get a thread of their own: true when it ignores its stop request.
    std::map<std::string, bool> threaded_;
    std::map<std::string, std::chrono::milliseconds> lingering_;
    std::shared_ptr<ShutdownRecord> shutdownRecord_ = std::make_shared<ShutdownRecord>();
};

}  // namespace lumox::test
