#pragma once
// How channels, protocols and services see the gateway core.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/TimeZonePtr.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

namespace boost::asio {
class io_context;
}
namespace Gw {
class TaskIo;
class DatabaseContext;
}  // namespace Gw
namespace Gateway {
class ObjectLocator;
class RetranslationStore;
}  // namespace Gateway
namespace Gateway::Database {
class AccessBase;
class Database;
class DbObject;
}  // namespace Gateway::Database
namespace Gateway::Port {
class Manager;
}
namespace Gateway::Protocol {
class InitializedNotifier;
}
namespace libcpp {
class WatchdogThread;
}
namespace libcpp::Hardware {
class HalBase;
}
namespace Lumox::PwrMan {
class PwrManIface;
}
namespace Lumox::Reset {
enum EResetMode : int;
class ResetInterface;
}  // namespace Lumox::Reset
class CProtocol;
class SetupIface;

// The time a peer asked the clock to be set to is none the clock takes.
struct InvalidSyncTime : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class GatewayIface {
public:
    using PowerEventCallback = boost::function<void(const boost::posix_time::ptime&)>;

    virtual ~GatewayIface() = default;
    virtual bool CheckInitialization() = 0;
    virtual Gateway::Database::AccessBase* Access() = 0;
    virtual void ClearTimeInvalid() = 0;
    virtual void DisconnectTcpClientPorts() = 0;
    virtual void Configure() = 0;
    virtual void ConfigureChannels() = 0;
    virtual void ConfigureTasks() = 0;
    virtual Gateway::Database::Database* GetDatabase() = 0;
    virtual CProtocol* FindProtocol(const std::string& id) = 0;
    virtual CProtocol* GetConnectedMasterProtocol(uint32_t deviceNr) = 0;
    virtual Gateway::RetranslationStore& GetRetranslation() = 0;
    virtual uint32_t GetWatchdogIntervalMs() = 0;
    virtual boost::shared_ptr<libcpp::Hardware::HalBase> GetHal() = 0;
    // Each Disable… call switches its group of client protocols off and returns those it
    // switched off (the ones already off are not in it); EnableClients switches exactly such a
    // list on again, so a protocol that was off before stays off.
    virtual std::vector<CProtocol*> DisableIec61850Clients() = 0;
    virtual void EnableIec61850Clients() = 0;
    virtual std::vector<CProtocol*> DisableModbusClients() = 0;
    virtual void EnableModbusClients() = 0;
    virtual std::vector<CProtocol*> DisableIec60870Clients() = 0;
    virtual void EnableIec60870Clients() = 0;
    virtual void EnableClients(const std::vector<CProtocol*>& protocols) = 0;
    virtual boost::asio::io_context& GetIoContext() = 0;
    virtual std::shared_ptr<Gw::TaskIo> GetTaskIo() = 0;
    virtual bool IsTimeInvalid() = 0;
    virtual Gateway::ObjectLocator* GetObjectLocator() = 0;
    virtual const log4cxx::LoggerPtr& GetLogger() = 0;
    virtual SetupIface* GetSetup() = 0;
    virtual void SetPowerManager(Lumox::PwrMan::PwrManIface* manager) = 0;
    virtual void ConnectPowerEvent(PowerEventCallback callback) = 0;
    virtual Gateway::Port::Manager& GetPortManager() = 0;
    virtual void RefreshAllValues(CProtocol* requester) = 0;
    virtual void RefreshCounterValues(CProtocol* requester) = 0;
    virtual void ClearSetupAndReboot() = 0;
    virtual void Reset(Lumox::Reset::EResetMode mode) = 0;
    virtual void SetResetComponent(Lumox::Reset::ResetInterface* reset) = 0;
    virtual void SetTimeInvalid() = 0;
    virtual SetupIface* GetSetup() const = 0;
    virtual void StartGpsStatusTask() = 0;
    virtual const boost::local_time::time_zone_ptr& GetTimeZone() = 0;
    virtual boost::shared_ptr<libcpp::WatchdogThread> GetWatchdogThread() = 0;
    // Sets the clock. A time no clock is set to (none, or before 2013) throws InvalidSyncTime,
    // a setting that fails another runtime error.
    virtual void TimeSync(boost::posix_time::ptime time, const boost::posix_time::time_duration& correction,
                          CProtocol* source, const std::string& sourceName, bool noForward) = 0;
    // Description trees for the web interface.
    virtual boost::property_tree::ptree GetChannelsTree() = 0;
    virtual boost::property_tree::ptree GetDeviceObjectsTree(const std::string& id) = 0;
    virtual boost::property_tree::ptree GetMasterStatusTree() = 0;
    virtual boost::property_tree::ptree GetSlaveProtocolsTree() = 0;
    virtual std::vector<Gateway::Database::DbObject*>& GetGatewayObjects() = 0;
    virtual bool IsPriSecPrimary() = 0;
    virtual bool IsPriSecSecondary() = 0;
    virtual void SetDatabaseContext(Gw::DatabaseContext* context) = 0;
    // The storage's context (its mutex serialises every use of the latest values' table);
    // null when the program runs without one.
    virtual Gw::DatabaseContext* GetDatabaseContext() = 0;
    virtual std::vector<CProtocol*>& GetModbusClients() = 0;
    // Stops everything that feeds the objects (the core's and protocols' tasks, the port threads,
    // the protocols' own threads) and keeps the objects and their buffers, so that a last
    // synchronisation can store every buffered event before they go.
    virtual void StopPolling() {}
    // What every protocol of the gateway tells when it becomes initialised (CProtocol takes it
    // at its construction and keeps it); null for a gateway that does not listen.
    virtual std::shared_ptr<Gateway::Protocol::InitializedNotifier> GetInitializedNotifier() { return nullptr; }

    // Other names under which parts of the system call the operations above.
    void CloseTcpIpClientPorts() { DisconnectTcpClientPorts(); }
    Gateway::RetranslationStore& GetRetranslationStore() { return GetRetranslation(); }
    Gateway::RetranslationStore& GetRetranslationRegistry() { return GetRetranslation(); }
    Gateway::RetranslationStore& GetRetranslationQueues() { return GetRetranslation(); }
    void ClearSetupOnBoot() { ClearSetupAndReboot(); }
    const boost::local_time::time_zone_ptr& GetTimezone() { return GetTimeZone(); }
    void ConnectPowerOff(PowerEventCallback callback) { ConnectPowerEvent(std::move(callback)); }
    void AddPowerManagerCallback(PowerEventCallback callback) { ConnectPowerEvent(std::move(callback)); }
    std::vector<Gateway::Database::DbObject*>& GetDbObjects() { return GetGatewayObjects(); }
    std::vector<CProtocol*> DisableProtocols() { return DisableIec61850Clients(); }
    void EnableProtocols() { EnableIec61850Clients(); }
    boost::property_tree::ptree GetObjectsTree(const std::string& id) { return GetDeviceObjectsTree(id); }
    boost::property_tree::ptree GetClientStatusMapTree() { return GetMasterStatusTree(); }
    boost::property_tree::ptree GetServerListTree() { return GetSlaveProtocolsTree(); }
};
