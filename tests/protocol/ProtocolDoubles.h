#pragma once
// Test doubles of the gateway core and a channel, and a protocol that records what it is given.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/BufferDouble.h"
#include "database/AccessFactories.h"
#include "database/Database.h"
#include "database/Events.h"
#include "filter/FilterBase.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "runtime/ObjectLocator.h"
#include "runtime/TaskIo.h"
#include "runtime/TimeZonePtr.h"

// The bodies that need Boost.Asio, Boost.DateTime's time zones or nlohmann/json.hpp are
// compiled once, in lumox_protocoldoubles (ProtocolDoubles.cpp), which every user links.
namespace Gateway {
class Strand;
}  // namespace Gateway

namespace lumox::test {

[[noreturn]] inline void NotUsed() { throw std::logic_error("not used by these tests"); }

class FakeGateway : public GatewayIface {
public:
    FakeGateway();
    ~FakeGateway() override;

    bool CheckInitialization() override { return true; }
    Gateway::Database::AccessBase* Access() override { NotUsed(); }
    void ClearTimeInvalid() override {}
    void DisconnectTcpClientPorts() override {}
    void Configure() override {}
    void ConfigureChannels() override {}
    void ConfigureTasks() override {}
    Gateway::Database::Database* GetDatabase() override { return &database; }
    CProtocol* FindProtocol(const std::string&) override { NotUsed(); }
    CProtocol* GetConnectedMasterProtocol(uint32_t) override { NotUsed(); }
    Gateway::RetranslationStore& GetRetranslation() override { NotUsed(); }
    uint32_t GetWatchdogIntervalMs() override { return 0; }
    boost::shared_ptr<libcpp::Hardware::HalBase> GetHal() override { return {}; }
    std::vector<CProtocol*> DisableIec61850Clients() override { return {}; }
    void EnableIec61850Clients() override {}
    std::vector<CProtocol*> DisableModbusClients() override { return {}; }
    void EnableModbusClients() override {}
    std::vector<CProtocol*> DisableIec60870Clients() override { return {}; }
    void EnableIec60870Clients() override {}
    void EnableClients(const std::vector<CProtocol*>&) override {}
    Gw::DatabaseContext* GetDatabaseContext() override { return nullptr; }
    boost::asio::io_context& GetIoContext() override;
    std::shared_ptr<Gw::TaskIo> GetTaskIo() override { return tasks; }
    bool IsTimeInvalid() override { return false; }
    Gateway::ObjectLocator* GetObjectLocator() override { return &Gateway::ObjectLocator::Instance(); }
    const log4cxx::LoggerPtr& GetLogger() override { return logger; }
    SetupIface* GetSetup() override { return nullptr; }
    void SetPowerManager(Lumox::PwrMan::PwrManIface*) override {}
    void ConnectPowerEvent(PowerEventCallback) override {}
    Gateway::Port::Manager& GetPortManager() override { NotUsed(); }
    void RefreshAllValues(CProtocol*) override {}
    void RefreshCounterValues(CProtocol*) override {}
    void ClearSetupAndReboot() override {}
    void Reset(Lumox::Reset::EResetMode) override {}
    void SetResetComponent(Lumox::Reset::ResetInterface*) override {}
    void SetTimeInvalid() override {}
    SetupIface* GetSetup() const override { return nullptr; }
    void StartGpsStatusTask() override {}
    const boost::local_time::time_zone_ptr& GetTimeZone() override { return zone; }
    boost::shared_ptr<libcpp::WatchdogThread> GetWatchdogThread() override { return {}; }
    void TimeSync(boost::posix_time::ptime, const boost::posix_time::time_duration&, CProtocol*, const std::string&,
                  bool) override {}
    boost::property_tree::ptree GetChannelsTree() override { return {}; }
    boost::property_tree::ptree GetDeviceObjectsTree(const std::string&) override { return {}; }
    boost::property_tree::ptree GetMasterStatusTree() override { return {}; }
    boost::property_tree::ptree GetSlaveProtocolsTree() override { return {}; }
    std::vector<Gateway::Database::DbObject*>& GetGatewayObjects() override { return objects; }
    bool IsPriSecPrimary() override { return primary; }
    bool IsPriSecSecondary() override { return secondary; }
    void SetDatabaseContext(Gw::DatabaseContext*) override {}
    std::vector<CProtocol*>& GetModbusClients() override { return modbus; }

    std::shared_ptr<Gw::TaskIo> tasks;
    LatestValuesDouble mainValues;
    LatestValuesDouble outputValues;
    Gateway::Database::Database database;
    boost::local_time::time_zone_ptr zone;
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway");
    std::vector<Gateway::Database::DbObject*> objects;
    std::vector<CProtocol*> modbus;
    bool primary = false;
    bool secondary = false;
};

class FakeChannel : public ChannelIface {
public:
    FakeChannel(FakeGateway& gateway, const std::string& name, const XmlConfig::XMLNodeExt& node);
    ~FakeChannel() override;

    void AddPort(PortSharedPtr) override {}
    void AddProtocol(CProtocol* protocol) override { protocols_.push_back(protocol); }
    void CoreConfigured() override {}
    const std::string& GetName() const override { return name_; }
    void AddInvalidToBuffers() override {}
    void ClearTimeouts() override {}
    void RegisterTcpPorts() override {}
    void Start() override {}
    GatewayIface* GetGateway() override { return &gateway_; }
    PortSharedPtr GetActivePort() override { return nullptr; }
    PortSharedPtr GetPort(std::size_t) override { return nullptr; }
    const std::vector<PortSharedPtr>& GetPorts() const override { return ports_; }
    std::size_t GetPortCount() const override { return 0; }
    std::size_t GetProtocolCount() const override { return protocols_.size(); }
    const std::vector<CProtocol*>& GetProtocols() const override { return protocols_; }
    uint32_t GetId() const override { return 0; }
    bool isChannelInitialized() override { return true; }
    void ResetInitialization() override {}
    void ResumeTask() override {}
    log4cxx::LoggerPtr GetLogger() const override { return logger_; }
    std::string GetLoggerName() const override { return name_; }
    const XmlConfig::XMLNodeExt& GetXmlNode() const override { return node_; }
    void TriggerTask() override {}
    void sendGatewayInitializationToProtocols() override {}
    void ForwardTimesync(CProtocol*) override {}
    CSetupChannel* GetSetupChannel() const override { return nullptr; }
    void CancelTask() override {}
    Gateway::Strand& GetStrand() override { return *strand_; }
    void procClearComBuffers() override {}
    void SetCallback(Callback) override {}
    void Reserved() override {}
    nlohmann::json ToJson() const override;
    std::string ToJsonString() const override { return "{}"; }
    void FromJson(const nlohmann::json&) override {}
    void FromJsonString(const std::string&) override {}
    void ChannelMain(const boost::system::error_code&) override {}

private:
    FakeGateway& gateway_;
    std::string name_;
    XmlConfig::XMLNodeExt node_;
    std::unique_ptr<Gateway::Strand> strand_;
    log4cxx::LoggerPtr logger_;
    std::vector<PortSharedPtr> ports_;
    std::vector<CProtocol*> protocols_;
};

// A protocol that keeps the records put into it.
class RecordingProtocol : public CProtocol {
public:
    using CProtocol::CProtocol;
    int32_t GetEvent(uint8_t*, uint32_t* length, uint32_t) override {
        *length = 0;
        return 0;
    }
    void PutEvent(int32_t code, const uint8_t* data, uint32_t size) override {
        std::lock_guard<std::mutex> lock(mutex);
        puts.emplace_back(code, std::vector<uint8_t>(data, data + size));
    }
    ProcessReturnValue ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t* txLength, uint32_t) override {
        *txLength = 0;
        return Nothing;
    }
    std::size_t PutCount(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& p : puts) n += p.first == code ? 1 : 0;
        return n;
    }
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> puts;
};

// The end of every chain in these tests: keeps the events it is given. Protocols with threads
// of their own call it while the test reads it through Events().
class SinkFilter : public Gateway::Filter::FilterBase {
public:
    explicit SinkFilter(const std::string& id) : FilterBase(id, "Sink") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override;
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> Events() const;

    bool throwNext = false;
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> events;
    mutable std::mutex mutex;
};

// The end of a chain that takes every event and keeps nothing.
class DiscardingFilter : public Gateway::Filter::FilterBase {
public:
    explicit DiscardingFilter(const std::string& id) : FilterBase(id, "Discard") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>&) override {}
};

// Makes every filter chain a DiscardingFilter and every event buffer a BufferDouble of the
// given depth (benchmarks and fuzzing, which keep nothing they are given).
void InstallDiscardingFactories(std::size_t depth);

// Gives every object made from now on a SinkFilter as its chain and a BufferDouble as its
// buffer, each kept in the maps by its id.
void InstallRecordingFactories(std::map<std::string, SinkFilter*>& sinks, std::map<std::string, BufferDouble*>& buffers);

void RemoveRecordingFactories();

// Points the protocol framework's clock and the software timers at one source of UTC time; an
// empty source gives both back to the system clock.
void SetTestClock(std::function<boost::posix_time::ptime()> now);

// What a protocol under test hands its objects, kept by id (InstallRecordingFactories with
// `sinks` and `buffers`); commands pushed into outputs' buffers answer to an originator per
// output, whose answers are read back as texts.
class ObjectRecorder {
public:
    // The values the chain of an object (id + "_filter") received; digital inputs ("DI...") as
    // their two-bit state, 1 off and 2 on.
    std::vector<double> Values(const std::string& id) const;
    std::vector<boost::posix_time::ptime> Times(const std::string& id) const;

    // A command as the output controller puts it into the output's buffer (id + "_buf").
    // A command with the Activation bit, or without it (a deactivation).
    void DigitalCommandAt(const std::string& id, uint8_t value, bool select, const boost::posix_time::ptime& time,
                          bool activation = true);
    void AnalogCommandAt(const std::string& id, double value, bool normalised, bool select,
                         const boost::posix_time::ptime& time, bool activation = true);
    SinkFilter& Origin(const std::string& id);
    // The answers an output's originator received: "exec OK", "exec done NACK", "select OK".
    std::vector<std::string> Responses(const std::string& id);

    std::map<std::string, SinkFilter*> sinks;
    std::map<std::string, BufferDouble*> buffers;
    std::map<std::string, std::unique_ptr<SinkFilter>> origins;
};

}  // namespace lumox::test
