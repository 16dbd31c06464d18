#pragma once
// The gateway core: builds channels, ports and protocols from the setup, owns them, runs the
// core's periodic tasks and answers what channels, protocols and services ask of the gateway.
#include "core/CoreSeams.h"
#include "protocol/Retranslation.h"
#include "protocol/GatewayIface.h"
#include "protocol/InitializedNotifier.h"
#include "runtime/Lock.h"
#include "runtime/StatusFile.h"
#include "runtime/Timer.h"
#include "xmlconfig/SetupNode.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Gateway {
class ErrTaskIo;
class PeriodicErrTask;
class TaskIoBase;
}  // namespace Gateway
namespace Gateway::Port {
class Port;
}
namespace Gateway::System {
class Watchdog;
}
namespace Gateway::Value {
class LatestValues;
}
namespace Gateway::Database {
class DataEventBufferInterface;
}
namespace Gateway::PriSec {
class State;
class PrimaryHandOver;
class SecondaryHandOver;
}
namespace Gateway::Protocol::PriSec {
class RtuWsClientLogic;
namespace detail {
class ServerWebsocketEndpoint;
}
}  // namespace Gateway::Protocol::PriSec
namespace Gateway::Protocol::w1 {
class W1Bus;
namespace Sensor {
class SensorObjectBase;
}
}  // namespace Gateway::Protocol::w1
namespace Gateway::Formula {
class FormulaAccess;
}
namespace Gateway::Python {
class PythonAccess;
}  // namespace Gateway::Python
class CSetupChannel;
class ProtocolFactory;

// The value-store key that says whether the gateway has initialised its objects.
inline constexpr const char* kGatewayInitializedKey = "isGatewayInitialized";
// A unit of a redundant pair that stands by (its channels held off): it buffers nothing it reads.
inline constexpr const char* kGatewayStandingByKey = "isGatewayStandingBy";
// A unit that took the service over from its partner: every change it reads is an event, also
// while its channels initialise again.
inline constexpr const char* kGatewayTakenOverKey = "isGatewayTakenOver";

class CGateway : public GatewayIface {
public:
    // How long the shutdown waits for the protocols' own threads, all together: the setting
    // "core.shutdown.protocol-wait-ms", this default when it is not set.
    static constexpr uint32_t kProtocolThreadWaitMs = 10000;
    static uint32_t ProtocolThreadWaitMs();

    CGateway(SetupIface* setup, boost::shared_ptr<libcpp::Hardware::HalBase> hal, const SetupNode& hardwareConfig,
             std::shared_ptr<Gw::TaskIo> taskIo, const std::atomic<bool>& running);
    ~CGateway() override;
    CGateway(const CGateway&) = delete;
    CGateway& operator=(const CGateway&) = delete;

    // GatewayIface
    bool CheckInitialization() override;
    std::shared_ptr<Gateway::Protocol::InitializedNotifier> GetInitializedNotifier() override {
        return initializedNotifier_;
    }
    Gateway::Database::AccessBase* Access() override;
    void ClearTimeInvalid() override;
    void DisconnectTcpClientPorts() override;
    void Configure() override;
    void ConfigureChannels() override;
    void ConfigureTasks() override;
    Gateway::Database::Database* GetDatabase() override;
    CProtocol* FindProtocol(const std::string& id) override;
    CProtocol* GetConnectedMasterProtocol(uint32_t deviceNr) override;
    Gateway::RetranslationStore& GetRetranslation() override { return retranslation_; }
    uint32_t GetWatchdogIntervalMs() override { return watchdogIntervalMs_; }
    boost::shared_ptr<libcpp::Hardware::HalBase> GetHal() override { return hal_; }
    std::vector<CProtocol*> DisableIec61850Clients() override;
    void EnableIec61850Clients() override;
    std::vector<CProtocol*> DisableModbusClients() override;
    void EnableModbusClients() override;
    std::vector<CProtocol*> DisableIec60870Clients() override;
    void EnableIec60870Clients() override;
    void EnableClients(const std::vector<CProtocol*>& protocols) override;
    boost::asio::io_context& GetIoContext() override { return ioContext_; }
    std::shared_ptr<Gw::TaskIo> GetTaskIo() override { return tasks_; }
    bool IsTimeInvalid() override;
    Gateway::ObjectLocator* GetObjectLocator() override { return locator_; }
    const log4cxx::LoggerPtr& GetLogger() override { return logger_; }
    SetupIface* GetSetup() override { return setup_; }
    void SetPowerManager(Lumox::PwrMan::PwrManIface* manager) override { powerManager_ = manager; }
    void ConnectPowerEvent(PowerEventCallback callback) override;
    Gateway::Port::Manager& GetPortManager() override { return *portManager_; }
    void RefreshAllValues(CProtocol* requester) override;
    void RefreshCounterValues(CProtocol* requester) override;
    void ClearSetupAndReboot() override;
    void Reset(Lumox::Reset::EResetMode mode) override;
    void SetResetComponent(Lumox::Reset::ResetInterface* reset) override { reset_ = reset; }
    void SetTimeInvalid() override;
    SetupIface* GetSetup() const override { return setup_; }
    void StartGpsStatusTask() override;
    const boost::local_time::time_zone_ptr& GetTimeZone() override { return timeZone_; }
    boost::shared_ptr<libcpp::WatchdogThread> GetWatchdogThread() override { return watchdog_; }
    void TimeSync(boost::posix_time::ptime time, const boost::posix_time::time_duration& correction,
                  CProtocol* source, const std::string& sourceName, bool noForward) override;
    boost::property_tree::ptree GetChannelsTree() override;
    boost::property_tree::ptree GetDeviceObjectsTree(const std::string& id) override;
    // The setup's own objects node is used.
    boost::property_tree::ptree GetMasterStatusTree() override;
    boost::property_tree::ptree GetSlaveProtocolsTree() override;
    std::vector<Gateway::Database::DbObject*>& GetGatewayObjects() override { return gatewayObjects_; }
    bool IsPriSecPrimary() override;
    bool IsPriSecSecondary() override;
    void SetDatabaseContext(Gw::DatabaseContext* context) override { databaseContext_ = context; }
    Gw::DatabaseContext* GetDatabaseContext() override { return databaseContext_; }
    std::vector<CProtocol*>& GetModbusClients() override { return modbusClients_; }
    // Tasks, port threads and the protocols' own threads stop; channels, protocols and objects
    // stay until cleanUp.
    void StopPolling() override;

    // The master status tree over a node whose "Objects" child holds the setup's objects.
    boost::property_tree::ptree GetMasterStatusTree(const XmlConfig::XMLNodeExt& objectsNode);

    // Makes the logger the core logger and derives "Watchdog", "GatewaySetup", "retranslation".
    void SetLogger(const log4cxx::LoggerPtr& logger);
    static void RegisterProtocolId(Gateway::ObjectLocator& locator, CProtocol* protocol, const std::string& id);

    // Channel and protocol creation.
    ChannelIface* CreateChannel(CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    ChannelIface* ChooseXmlChannelClass(GatewayIface* gateway, const XmlConfig::XMLNodeExt& node);
    void CreateChannelWithProtocolsXmlIface(const XmlConfig::XMLNodeExt& node);
    ChannelIface* CreateChannelWithProtocolsBinIface(CSetupChannel* setupChannel, uint32_t channelId);
    void InitializeSystemChannel();
    ChannelIface* GetChannelById(int id);
    static void CompletePortNode(XmlConfig::XMLNodeExt& portNode, int dataMask);
    void CreateW1SensorObjects(const XmlConfig::XMLNodeExt& node, const std::string& kind);
    // Stand-alone registration of the setup's own objects, formulas and Python functions.
    void Register();

    // Periodic work.
    void ProcessRetranslation();
    // The task's run: the core's records, one after the other, then a wait for the next record or
    // the next one to outlive its age.
    void RetranslationTask();
    void TriggerGiOn60870Clients();
    void LogSecFormConfStart(const std::string& text);

    // Redundant pair. Holds the redundancy group's controlled-station ports off in mode 1 and
    // the receive (transparent) ports off in any other mode.
    void PortSwitch(int mode);
    // The secondary's reaction to its mode: 1 stand by and hand the buffered events over, 2
    // take over.
    void RedundancyModeHandler(int mode);
    // Latest-values and buffer snapshots (with "snapshot.init"); a primary then sends its latest
    // values to the secondary.
    void RunSnapshots(const std::string& cause);
    void DoSnapshotAllBuffers(const std::string& cause);
    Gateway::Protocol::PriSec::RtuWsClientLogic* GetPriSecClient() const { return priSecClient_.get(); }
    Gateway::Protocol::PriSec::detail::ServerWebsocketEndpoint* GetPriSecServer() const { return priSecServer_.get(); }
    static const std::vector<std::string>& MetricNames();
    static timeval ToTimeval(const boost::posix_time::ptime& utc);

    // Takes the core down: StopPolling, then channels and protocols.
    void cleanUp();

    // Where channels and protocols come from: the channel classes and the protocol factory
    // unless replaced (tests).
    void SetChannelMaker(Gateway::Core::ChannelMaker maker) { channelMaker_ = std::move(maker); }
    void SetProtocolMaker(Gateway::Core::ProtocolMaker maker) { protocolMaker_ = std::move(maker); }

    // Read-only views for callers and tests.
    const std::vector<ChannelIface*>& GetChannels() const { return channels_; }
    const std::vector<CProtocol*>& GetProtocols() const { return protocols_; }
    const std::vector<CProtocol*>& GetIec61850Clients() const { return iec61850Clients_; }
    const std::vector<CProtocol*>& GetIec60870Clients() const { return iec60870Clients_; }
    const std::map<unsigned, std::shared_ptr<Gateway::Port::Port>>& GetPortMap() const { return mPortMap; }
    // The 1-Wire bus and the sensor objects of the setup's Temperature, Humidity, Light,
    // Sens1WVoltage and Sens1WCurrent elements.
    Gateway::Protocol::w1::W1Bus* GetW1Bus() const { return w1Bus_.get(); }
    const std::vector<boost::shared_ptr<Gateway::Protocol::w1::Sensor::SensorObjectBase>>& GetW1Sensors() const {
        return w1Sensors_;
    }
    // Protocols whose thread did not end at shutdown; they are left, never deleted under it.
    const std::vector<CProtocol*>& GetAbandonedProtocols() const { return abandoned_; }
    Gateway::Formula::FormulaAccess* GetFormulaAccess() const { return formulaAccess_; }
    Gateway::Python::PythonAccess* GetPythonAccess() const { return pythonAccess_; }
    Gateway::PriSec::State* GetPriSecState() const { return priSecState_.get(); }
    ProtocolFactory& GetProtocolFactory() { return *factory_; }
    bool IsGiInProgress();
    const std::filesystem::path& GetLogPath() const { return logPath_; }

    friend std::ostream& operator<<(std::ostream& os, const CGateway& gateway);

private:
    void CheckGatewayInitializationTask(Gateway::PeriodicErrTask* task, const boost::system::error_code& ec);
    // A protocol became initialised (on its own thread): while the gateway is not initialised,
    // the check task runs at once; a run already posted and not yet begun serves.
    void RequestInitializationCheck();
    // The check task that protocols' notices start from now on (null: none).
    void SetInitializationCheckTarget(Gateway::PeriodicErrTask* task) { initCheckTarget_.store(task); }
    void ConfigureRedundancyLink();
    // The link to the secondary opened; a text of the secondary's.
    void PriLinkOpened();
    void PriMessageHandler(const std::string& text);
    void PriInitialWaitTask(const boost::system::error_code& ec);
    void PriHandOverTask(const boost::system::error_code& ec);
    // Sends every event the mirrored buffers hold to a secondary that came (back) after the
    // primary had started: it is brought up to date.
    void PriMirrorStoredTask(const boost::system::error_code& ec);
    // The event buffers the pair mirrors: those of the first protocol of each redundant channel.
    std::vector<Gateway::Database::DataEventBufferInterface*> PriSecBuffers() const;
    // A primary whose secondary said go: the partner served until then.
    bool TookOverFromPartner();
    // How often a unit that took over looks whether its channels are initialised: the first
    // complete poll ends the initialisation, and the events polled after it are buffered.
    static constexpr int kTakeOverCheckMs = 50;
    void SecMessageHandler(const std::string& text);
    void SecInitialWaitTask(const boost::system::error_code& ec);
    void LatestValuesSendTask(Gateway::ErrTaskIo* task, const boost::system::error_code& ec);
    void HandOverBuffers();
    void TakeOver();
    void StopRedundancyLink();
    void EmitMetrics(Gateway::PeriodicErrTask* task, const boost::system::error_code& ec);
    void GpsStatusTask();
    void GiTimeoutTask(const boost::system::error_code& ec);
    void ForwardInterrogation(CProtocol* requester, bool counters);
    // Switches the protocols of the list on or off (a Modbus or IEC 60870-5 client also closes
    // or frees its port); off: returns those that were not off before.
    std::vector<CProtocol*> SetClientsEnabled(const std::vector<CProtocol*>& list, bool enabled, const char* reason,
                                              bool allTries = false);
    // A take-over starts every client as the program's start does, with all its tries.
    void StartClientsAfresh();
    void AnswerLogRead(Retranslation2::Data& request);
    CProtocol* KnownProtocol(const void* source) const;
    void AddPortToChannel(ChannelIface* channel, const std::shared_ptr<Gateway::Port::Port>& port,
                          const std::string& loggerName);
    void EnterPort(unsigned key, const std::shared_ptr<Gateway::Port::Port>& port, const log4cxx::LoggerPtr& logger,
                   const std::string& clashText);
    bool CanLog() const { return running_.load(); }

    std::shared_ptr<Gw::TaskIo> tasks_;
    const std::atomic<bool>& running_;
    std::unique_ptr<StatusFile> notInitializedFile_;
    std::unique_ptr<StatusFile> initializedFile_;
    boost::recursive_mutex coreMutex_;
    boost::asio::io_context& ioContext_;
    std::clock_t configureStart_ = 0;
    std::filesystem::path binSetupPath_;
    std::filesystem::path xmlSetupPath_;
    std::filesystem::path logPath_;
    boost::local_time::time_zone_ptr timeZone_;
    Gateway::ObjectLocator* locator_;
    std::unique_ptr<Gateway::Value::LatestValues> mainValues_;
    std::unique_ptr<Gateway::Value::LatestValues> outputValues_;
    std::unique_ptr<Gateway::Database::Database> database_;
    Gateway::Database::AccessBase* dbAccess_ = nullptr;
    Gateway::Formula::FormulaAccess* formulaAccess_ = nullptr;
    Gateway::Python::PythonAccess* pythonAccess_ = nullptr;
    XmlConfig::XMLNodeExt registrationNode_;
    SetupIface* setup_;
    XmlConfig::XMLNodeExt setupNode_;
    std::vector<ChannelIface*> channels_;
    ChannelIface* systemChannel_ = nullptr;
    std::vector<CProtocol*> iec61850Clients_;
    std::vector<CProtocol*> modbusClients_;
    std::vector<CProtocol*> iec60870Clients_;
    std::vector<CProtocol*> protocols_;
    std::vector<CProtocol*> abandoned_;
    CProtocol* webServerProtocol_ = nullptr;
    std::unique_ptr<ProtocolFactory> factory_;
    Gateway::Core::ChannelMaker channelMaker_;
    Gateway::Core::ProtocolMaker protocolMaker_;
    std::vector<Gateway::Database::DbObject*> gatewayObjects_;
    std::vector<XMLNode> keptNodes_;
    std::map<unsigned, std::shared_ptr<Gateway::Port::Port>> mPortMap;
    std::unique_ptr<Gateway::Port::Manager> portManager_;
    Lumox::PwrMan::PwrManIface* powerManager_ = nullptr;
    Gateway::RetranslationStore retranslation_;
    Gateway::ErrTaskIo* retranslationTask_ = nullptr;
    Lumox::Reset::ResetInterface* reset_ = nullptr;
    std::stringstream errorLogCopy_;
    libcpp::Timer timeValidTimer_;
    libcpp::Lock timeLock_;
    bool timeInvalid_ = false;
    Gateway::PeriodicErrTask* gpsStatusTask_ = nullptr;
    std::unique_ptr<StatusFile> gpsInvalidFile_;
    log4cxx::LoggerPtr logger_;
    log4cxx::LoggerPtr setupLogger_;
    log4cxx::LoggerPtr retranslationLogger_;
    log4cxx::LoggerPtr watchdogLogger_;
    boost::shared_ptr<libcpp::WatchdogThread> watchdog_;
    uint32_t watchdogIntervalMs_ = 0;
    Gateway::PeriodicErrTask* watchdogTask_ = nullptr;
    boost::shared_ptr<Gateway::System::Watchdog> portIoWatchdog_;
    boost::shared_ptr<Gateway::System::Watchdog> socketManagerWatchdog_;
    boost::shared_ptr<libcpp::Hardware::HalBase> hal_;
    bool snapshotInit_ = false;
    bool giInProgress_ = false;
    bool formulasStarted_ = false;
    bool receivedNewSetup_ = false;
    boost::posix_time::time_duration giTimeout_;
    Gateway::ErrTaskIo* giTimeoutTask_ = nullptr;
    Gateway::PeriodicErrTask* initCheckTask_ = nullptr;
    std::shared_ptr<Gateway::Protocol::InitializedNotifier> initializedNotifier_ =
        std::make_shared<Gateway::Protocol::InitializedNotifier>();
    std::atomic<Gateway::PeriodicErrTask*> initCheckTarget_{nullptr};
    std::atomic<bool> initCheckPosted_{false};
    Gateway::PeriodicErrTask* metricsTask_ = nullptr;
    Gateway::ErrTaskIo* snapshotTask_ = nullptr;
    std::unique_ptr<Gateway::Protocol::w1::W1Bus> w1Bus_;
    std::vector<boost::shared_ptr<Gateway::Protocol::w1::Sensor::SensorObjectBase>> w1Sensors_;
    std::unique_ptr<Gateway::PriSec::State> priSecState_;
    std::unique_ptr<Gateway::Protocol::PriSec::RtuWsClientLogic> priSecClient_;
    std::unique_ptr<Gateway::Protocol::PriSec::detail::ServerWebsocketEndpoint> priSecServer_;
    Gateway::ErrTaskIo* priSecInitialWaitTask_ = nullptr;
    Gateway::ErrTaskIo* priSecHandOverTask_ = nullptr;
    Gateway::ErrTaskIo* priSecMirrorTask_ = nullptr;
    Gateway::PeriodicErrTask* priSecCheckTask_ = nullptr;
    std::map<std::string, Gateway::ErrTaskIo*> latestValuesTasks_;
    std::vector<boost::signals2::connection> priSecConnections_;
    boost::signals2::connection priSecMessageConnection_;
    // The primary's collection of its secondary's hand-overs; the secondary's hand-over and its
    // handling of the primary's texts.
    std::unique_ptr<Gateway::PriSec::PrimaryHandOver> priHandOver_;
    std::unique_ptr<Gateway::PriSec::SecondaryHandOver> secHandOver_;
    std::mutex priSecMutex_;
    bool priSecChannelsConfigured_ = false;
    bool priSecGoSeen_ = false;
    // The first go-ahead's hand-over task starts the channels once it applied the hand-over.
    bool priSecStartPending_ = false;
    std::map<unsigned, ChannelIface*> priSecChannels_;
    std::map<unsigned, std::shared_ptr<Gateway::Port::Port>> priSecTxPorts_;
    std::map<unsigned, std::shared_ptr<Gateway::Port::Port>> priSecRxPorts_;
    unsigned serialServerCounter_ = 0;
    log4cxx::LoggerPtr priSecLogger_;
    log4cxx::LoggerPtr snapshotsBuffersLogger_;
    log4cxx::LoggerPtr snapshotsDbLogger_;
    log4cxx::LoggerPtr snapshotsLogger_;
    Gw::DatabaseContext* databaseContext_ = nullptr;
    bool pollingStopped_ = false;
    bool cleanedUp_ = false;
};

std::ostream& operator<<(std::ostream& os, const CGateway& gateway);
