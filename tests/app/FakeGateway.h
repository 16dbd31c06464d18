/*
 * Implements the whole gateway interface without a gateway behind it, so the code that drives one
 * can run alone in a test. The calls that steer it go through one private recorder into a list
 * under a mutex, and the test reads that list back in call order. The other methods do nothing or
 * return a fixed neutral answer: false, zero, null or empty. Three getters that return a reference
 * throw instead. Only the reset component is kept and used again, when the setup is cleared.
 */
#pragma once
// A gateway core stand-in that records what the device shell and the main program ask of it.
#include "core/ResetInterface.h"
#include "protocol/GatewayIface.h"

#include <boost/date_time/local_time/local_time_types.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumox::test {

class FakeGateway : public GatewayIface {
public:
    // What was asked, in order ("Reset 3", "ClearSetupAndReboot", "SetResetComponent" ...).
    std::vector<std::string> Calls() const {
        // The copy for the caller is made before the lock is released, so a test can go through it
        // while other threads still add calls.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Not owned, and not guarded by mutex_: set it before another thread can call
    // ClearSetupAndReboot, and keep the object alive as long as it is set here.
    Lumox::Reset::ResetInterface* resetComponent = nullptr;

    // The mode is recorded as its number, so renumbering the enumerators changes the text that
    // tests compare with.
    void Reset(Lumox::Reset::EResetMode mode) override { Record("Reset " + std::to_string(static_cast<int>(mode))); }
    void ClearSetupAndReboot() override {
        Record("ClearSetupAndReboot");
        // Runs after the call is recorded and outside the lock, so the component may itself call
        // back into this fake. With no component set, the call is only recorded.
        if (resetComponent) resetComponent->ClearSetupOnBoot();
    }
    void SetResetComponent(Lumox::Reset::ResetInterface* reset) override {
        Record("SetResetComponent");
        resetComponent = reset;
    }

    bool CheckInitialization() override { return false; }
    Gateway::Database::AccessBase* Access() override { return nullptr; }
    void ClearTimeInvalid() override {}
    void DisconnectTcpClientPorts() override {}
    void Configure() override { Record("Configure"); }
    void ConfigureChannels() override { Record("ConfigureChannels"); }
    void ConfigureTasks() override { Record("ConfigureTasks"); }
    Gateway::Database::Database* GetDatabase() override { return nullptr; }
    CProtocol* FindProtocol(const std::string&) override { return nullptr; }
    CProtocol* GetConnectedMasterProtocol(uint32_t) override { return nullptr; }
    // A reference cannot say "none", so a call that gets here throws rather than hand out an
    // invalid object.
    Gateway::RetranslationStore& GetRetranslation() override { throw std::logic_error("not in this test"); }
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
    boost::asio::io_context& GetIoContext() override { throw std::logic_error("not in this test"); }
    std::shared_ptr<Gw::TaskIo> GetTaskIo() override { return {}; }
    bool IsTimeInvalid() override { return false; }
    Gateway::ObjectLocator* GetObjectLocator() override { return nullptr; }
    const log4cxx::LoggerPtr& GetLogger() override { return logger_; }
    SetupIface* GetSetup() override { return nullptr; }
    void SetPowerManager(Lumox::PwrMan::PwrManIface*) override { Record("SetPowerManager"); }
    // The callback is dropped: no power event ever reaches the caller from this fake.
    void ConnectPowerEvent(PowerEventCallback) override {}
    Gateway::Port::Manager& GetPortManager() override { throw std::logic_error("not in this test"); }
    void RefreshAllValues(CProtocol*) override {}
    void RefreshCounterValues(CProtocol*) override {}
    void SetTimeInvalid() override {}
    SetupIface* GetSetup() const override { return nullptr; }
    void StartGpsStatusTask() override {}
    const boost::local_time::time_zone_ptr& GetTimeZone() override { return zone_; }
    boost::shared_ptr<libcpp::WatchdogThread> GetWatchdogThread() override { return {}; }
    void TimeSync(boost::posix_time::ptime, const boost::posix_time::time_duration&, CProtocol*, const std::string&,
                  bool) override {}
    boost::property_tree::ptree GetChannelsTree() override { return {}; }
    boost::property_tree::ptree GetDeviceObjectsTree(const std::string&) override { return {}; }
    boost::property_tree::ptree GetMasterStatusTree() override { return {}; }
    boost::property_tree::ptree GetSlaveProtocolsTree() override { return {}; }
    // The same vector at each call, empty at first; what a caller adds to it stays for the next
    // one.
    std::vector<Gateway::Database::DbObject*>& GetGatewayObjects() override { return objects_; }
    bool IsPriSecPrimary() override { return false; }
    bool IsPriSecSecondary() override { return false; }
    // Only the call is recorded: GetDatabaseContext still returns null afterwards.
    void SetDatabaseContext(Gw::DatabaseContext*) override { Record("SetDatabaseContext"); }
    std::vector<CProtocol*>& GetModbusClients() override { return clients_; }

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

    // Mutable because Calls() is const and must lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    log4cxx::LoggerPtr logger_ = log4cxx::Logger::getLogger("FakeGateway");
    // Never assigned, so GetTimeZone returns a null pointer.
    boost::local_time::time_zone_ptr zone_;
    std::vector<Gateway::Database::DbObject*> objects_;
    std::vector<CProtocol*> clients_;
};

}  // namespace lumox::test
