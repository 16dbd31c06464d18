/*
 * Builds the gateway core's shared services, answers questions about its protocols and time, and
 * takes everything down in dependency order. The constructor sets up the value stores, database,
 * port manager, status files and tasks; channels and protocols come later through the two maker
 * functions it stores. Most operations then walk protocols_ or one of the client lists, which hold
 * raw pointers. Two locks divide the shared state: timeLock_ guards the time validity and
 * coreMutex_ the general interrogation flag. An interrogation goes from its requester to the other
 * eligible master protocols, and a timer task opens the way for the next one.
 */
#include "core/CGateway.h"

#include "board/dali/DaliMaster.h"
#include "board/w1/W1Bus.h"
#include "board/w1/W1SensorObject.h"
#include "core/PwrManIface.h"
#include "core/ResetInterface.h"
#include "core/RedundancyClient.h"
#include "core/RedundancyHandOver.h"
#include "core/RedundancyServer.h"
#include "core/RedundancyState.h"
#include "core/CoreSeams.h"
#include "formula/FormulaAccess.h"
#include "formula/PythonAccess.h"
#include "database/AccessFactories.h"
#include "database/DataEventBufferInterface.h"
#include "database/Database.h"
#include "filter/FilterFactory.h"
#include "runtime/DateTime.h"
#include "storage/EventBufferFactory.h"
#include "port/Manager.h"
#include "port/Port.h"
#include "port/TcpIpSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/Channel2.h"
#include "protocol/Channel3.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/Logging.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/NamedFlags.h"
#include "runtime/Watchdog.h"
#include "setup/SetupIface.h"
#include "setup/SetupProtocol.h"
#include "storage/Sqlite.h"
#include "storage/SqliteLatestValues.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <boost/make_shared.hpp>
#include <log4cxx/logger.h>

#include <ostream>
#include <stdexcept>

using Gateway::System::Settings;
using Gateway::System::NamedFlags;

namespace {

// The setup-protocol comment of a requester, or its own comment when it has no setup protocol.
std::string RequesterName(CProtocol* requester) {
    if (requester == nullptr) return "";
    if (CSetupProtocol* setup = requester->GetSetupProtocol()) return setup->GetComment();
    return requester->GetComment();
}

// The filter chains and event buffers of the accesses come from the filter and storage
// libraries unless the program installed others.
void InstallObjectFactories() {
    if (!Gateway::Database::GetFilterChainFactory()) {
        Gateway::Database::SetFilterChainFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                                    Gateway::Value::LatestValues& outputs,
                                                    const std::shared_ptr<Gw::TaskIo>& tasks) {
            return Gateway::Filter::Helper::CreateFilters(element, tasks, id, &outputs);
        });
    }
    if (!Gateway::Database::GetBufferFactory()) Gateway::Database::SetBufferFactory(&Gateway::Database::CreateEventBuffer);
}

// The channel classes.
ChannelIface* MakeChannel(Gateway::Core::ChannelKind kind, GatewayIface* gateway, CSetupChannel* setupChannel,
                          const XmlConfig::XMLNodeExt& node) {
    // There is no default case, so the compiler can warn when a new kind is left out; a value
    // outside the enum falls through to the throw. The caller receives a plain new object and must
    // see to its deletion.
    switch (kind) {
    case Gateway::Core::ChannelKind::CChannel: return new CChannel(gateway, setupChannel, node);
    case Gateway::Core::ChannelKind::Channel2: return new Channel2(gateway, setupChannel, node);
    case Gateway::Core::ChannelKind::Channel3: return new Channel3(gateway, setupChannel, node);
    case Gateway::Core::ChannelKind::Dali: return new Gateway::Protocol::Dali::DaliChannel(gateway, setupChannel, node);
    }
    throw std::invalid_argument("unknown channel kind");
}

}  // namespace

// Members are initialised in the order the class declares them, not the order listed here. tasks_
// is declared before ioContext_, which reads it, and that order must stay. taskIo must not be
// null, and running is kept as a reference, so the flag has to outlive the gateway.
CGateway::CGateway(SetupIface* setup, boost::shared_ptr<libcpp::Hardware::HalBase> hal,
                   const SetupNode& hardwareConfig, std::shared_ptr<Gw::TaskIo> taskIo,
                   const std::atomic<bool>& running)
    : tasks_(std::move(taskIo)),
      running_(running),
      ioContext_(tasks_->GetIoContext()),
      locator_(&Gateway::ObjectLocator::Instance()),
      setup_(setup),
      timeValidTimer_(60000),
      timeLock_(libcpp::Lock::Normal),
      hal_(std::move(hal)),
      giTimeout_(boost::posix_time::seconds(10)) {
    Settings& settings = Settings::Instance();
    InstallObjectFactories();

    // The object database over the locator and the two latest-value stores.
    mainValues_ = std::make_unique<Gateway::Value::SqliteLatestValues>(locator_, Gw::GetMainDb());
    outputValues_ = std::make_unique<Gateway::Value::SqliteLatestValues>(locator_, Gw::GetOutputsDb());
    database_ = std::make_unique<Gateway::Database::Database>(locator_, *mainValues_, *outputValues_);
    // Without a setup the node stays default-constructed; other uses of setup_ must check for null
    // as well.
    if (setup_ != nullptr) setupNode_ = XmlConfig::XMLNodeExt(setup_->GetSetupNode());

    factory_ = std::make_unique<ProtocolFactory>();
    channelMaker_ = &MakeChannel;
    // The lambda reads factory_ at each call instead of capturing the factory, so it depends on
    // this object and must not be called once the destructor has reset factory_.
    protocolMaker_ = [this](ChannelIface* channel, CSetupProtocol* setupProtocol,
                            const XmlConfig::XMLNodeExt& node) -> CProtocol* {
        return factory_->Create(channel, setupProtocol, SetupNode(node));
    };

    portManager_ = std::make_unique<Gateway::Port::Manager>(*locator_, hardwareConfig,
                                                            SetupNode::CreateTopNode("Interfaces"));

    // The GPS daemon's flag file, under the variable data directory.
    gpsInvalidFile_ = std::make_unique<StatusFile>(LocalStatePath("errors"), "gps_invalid");
    // A first logger is needed here because the constructor may warn before the configured root
    // logger is known; SetLogger replaces it further down.
    logger_ = log4cxx::Logger::getLogger("Gateway");
    w1Bus_ = std::make_unique<Gateway::Protocol::w1::W1Bus>(ioContext_, settings.GetPath("path.sys.bus.w1"));

    // These loggers have fixed names and are not derived from the core logger, so SetLogger leaves
    // them as they are.
    priSecLogger_ = log4cxx::Logger::getLogger("PRISEC");
    snapshotsBuffersLogger_ = log4cxx::Logger::getLogger("Snapshots.Db.Buffers");
    snapshotsDbLogger_ = log4cxx::Logger::getLogger("Snapshots.Db");
    snapshotsLogger_ = log4cxx::Logger::getLogger("Snapshots");

    const std::filesystem::path errors = settings.GetPath("path.errors");
    notInitializedFile_ = std::make_unique<StatusFile>(errors, "gateway_not_initialized");
    initializedFile_ = std::make_unique<StatusFile>(errors, "gateway_initialized");
    // The directory has to exist before the status files in it are set. A failure is only logged,
    // and the start goes on.
    try {
        std::filesystem::create_directories(errors);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger_, "Cannot create " << errors << ": " << e.what());
    }
    // The two files and the named flag tell the same state and start as "not initialised". The
    // flags are not members of this object, so they are reset explicitly instead of relying on a
    // default.
    notInitializedFile_->Set();
    initializedFile_->Clear();
    NamedFlags::Set(kGatewayInitializedKey, false);
    NamedFlags::Set(kGatewayStandingByKey, false);
    NamedFlags::Set(kGatewayTakenOverKey, false);

    Gateway::ObjectLocator::Add(new Gateway::TemplateId<boost::asio::io_context>("io-service", &ioContext_),
                                "io-service");

    // The task is only created here; ForwardInterrogation starts it for each accepted
    // interrogation.
    giTimeoutTask_ = tasks_->AddErrTask("GI timeout", [this](const boost::system::error_code& ec) { GiTimeoutTask(ec); });

    portManager_->GetPortIoThread().SetSleepMs(settings.GetUInt("portio.sleepms"));
    timeZone_ = libcpp::PosixTimeZone(settings.GetString("timezone.default"));
    watchdog_ = boost::make_shared<libcpp::WatchdogThread>(settings.GetPath("watchdog.vpath"));
    // From here on logger_ is the configured root logger, which is why the constructor's remaining
    // messages ask for "Gateway" by name.
    SetLogger(log4cxx::Logger::getLogger(settings.GetString("log.root")));

    // "no-watchdog" wins over "watchdog": with both present the watchdog stays off.
    const bool watchdogEnabled = settings.GetBool("watchdog") && !settings.Has("no-watchdog");
    LOG4CXX_INFO(log4cxx::Logger::getLogger("Gateway"), "Watchdog: " << (watchdogEnabled ? "enabled" : "disabled"));
    if (watchdogEnabled) {
        // The task captures its own shared pointer and not this, so the watchdog object lives as
        // long as the task may still run it.
        auto watchdog = watchdog_;
        watchdogTask_ = tasks_->AddAutoTask(
            "Watchdog thread task", [watchdog]() { watchdog->main(); }, boost::posix_time::time_duration(),
            boost::posix_time::seconds(1), true, true);
    }

    binSetupPath_ = settings.GetPath("conf.bin.path");
    xmlSetupPath_ = settings.GetPath("conf.xml.path");
    logPath_ = settings.GetPath("log.lumox.path");
    snapshotInit_ = settings.GetBool("snapshot.init");
    LOG4CXX_INFO(log4cxx::Logger::getLogger("Gateway"), "GW ctor end");
}

// The order of the steps matters: cleanUp first ends the work and the channels and protocols that
// use the members below, then each member goes before the ones it was built on.
CGateway::~CGateway() {
    Gateway::Database::DataEventBufferInterface::PlaceholdersHeld().store(false);
    cleanUp();
    priSecConnections_.clear();
    priSecState_.reset();
    w1Sensors_.clear();
    w1Bus_.reset();
    // Accesses made by the registration belong to the core.
    delete pythonAccess_;
    pythonAccess_ = nullptr;
    delete formulaAccess_;
    formulaAccess_ = nullptr;
    delete dbAccess_;
    dbAccess_ = nullptr;
    // The ports go before the port manager, whose socket manager they unregister from.
    mPortMap.clear();
    priSecTxPorts_.clear();
    priSecRxPorts_.clear();
    portManager_.reset();
    factory_.reset();
    keptNodes_.clear();
    // The database was built over the locator and both value stores, so it goes first. The locator
    // is process-wide and does not die with the gateway, hence the explicit clearing.
    database_.reset();
    Gateway::ObjectLocator::Clear();
    outputValues_.reset();
    mainValues_.reset();
}

// The three child loggers are derived again on each call, so they follow a change of the core
// logger.
void CGateway::SetLogger(const log4cxx::LoggerPtr& logger) {
    logger_ = logger;
    GetChildLogger(watchdogLogger_, logger_, "Watchdog");
    GetChildLogger(setupLogger_, logger_, "GatewaySetup");
    GetChildLogger(retranslationLogger_, logger_, "retranslation");
}

void CGateway::RegisterProtocolId(Gateway::ObjectLocator&, CProtocol* protocol, const std::string& id) {
    Gateway::ObjectLocator::Add(new Gateway::TemplateId<CProtocol>(id, protocol), id);
}

// Throws until an access exists, so callers never receive null and need no check, but must expect
// the exception.
Gateway::Database::AccessBase* CGateway::Access() {
    if (dbAccess_ == nullptr) throw std::runtime_error("Access() if(!dbAccess)");
    return dbAccess_;
}

Gateway::Database::Database* CGateway::GetDatabase() { return database_.get(); }

// Time is valid only while two things hold: the flag is down and the timer has not run out. This
// call renews both, so a time source has to repeat it. The warning appears only when the flag was
// up; recovery from a mere expiry is silent.
void CGateway::ClearTimeInvalid() {
    libcpp::Lock guard(timeLock_);
    timeValidTimer_.Restart();
    if (timeInvalid_) {
        LOG4CXX_WARN(logger_, "Clear time invalid");
        timeInvalid_ = false;
    }
}

// The timer is left alone: the flag by itself makes the time invalid at once, and only
// ClearTimeInvalid takes it back.
void CGateway::SetTimeInvalid() {
    libcpp::Lock guard(timeLock_);
    timeInvalid_ = true;
}

bool CGateway::IsTimeInvalid() {
    libcpp::Lock guard(timeLock_);
    // With no renewal the time turns invalid by itself, even if SetTimeInvalid was never called.
    if (timeValidTimer_.IsExpired()) return true;
    return timeInvalid_;
}

void CGateway::DisconnectTcpClientPorts() {
    for (auto& entry : mPortMap) {
        const auto& port = entry.second;
        // The type of the setup tells a TCP client port from the others. A port without a setup is
        // passed over, since dynamic_cast of a null pointer gives null.
        if (port && dynamic_cast<const Gateway::Port::Network::TcpIpClientSetup*>(port->GetSetup()) != nullptr) {
            port->Close("");
        }
    }
}

// Returns the first protocol with the id and throws when there is none, so the result is never
// null.
CProtocol* CGateway::FindProtocol(const std::string& id) {
    for (CProtocol* protocol : protocols_) {
        if (protocol != nullptr && protocol->GetId() == id) return protocol;
    }
    throw std::runtime_error("protocol not found!");
}

CProtocol* CGateway::GetConnectedMasterProtocol(uint32_t deviceNr) {
    // Device 0 is the gateway itself, which is no protocol: the answer is null.
    if (deviceNr == 0) return nullptr;
    for (CProtocol* protocol : protocols_) {
        if (protocol == nullptr) continue;
        CSetupProtocol* setup = protocol->GetSetupProtocol();
        // A protocol that is not a master may carry the same device number; it is skipped and the
        // search goes on.
        if (setup == nullptr || static_cast<uint32_t>(setup->GetDeviceNr()) != deviceNr || !setup->IsMaster()) {
            continue;
        }
        if (protocol->IsStatusConnected()) return protocol;
        // The first master with the number decides. If it is not connected the search ends here,
        // so callers can tell a lost connection from an unknown device by the exception text.
        throw std::runtime_error("not connected to target");
    }
    throw std::runtime_error("device doesn't exist");
}

// Entries of the list must not be null. Switching off returns the protocols that were still on, to
// be given to EnableClients later: of three clients with one already off, two are returned, and
// the third stays off after the restore. Switching on returns an empty list.
std::vector<CProtocol*> CGateway::SetClientsEnabled(const std::vector<CProtocol*>& list, bool enabled,
                                                   const char* reason, bool allTries) {
    std::vector<CProtocol*> switched;
    for (CProtocol* protocol : list) {
        // True for protocols outside iec61850Clients_. Only for these is the channel's active port
        // closed and held; for an IEC 61850 client the status alone changes, and its port is not
        // touched.
        const bool holdsPort = std::find(iec61850Clients_.begin(), iec61850Clients_.end(), protocol) ==
                               iec61850Clients_.end();
        if (enabled) {
            if (allTries)
                protocol->StartPollingAfresh();
            else
                protocol->SetEnableProtocolStatus();
            if (holdsPort) protocol->GetChannel()->GetActivePort()->SetManualOverride(false);
        } else {
            // The state has to be read before SetDisableProtocolStatus below, or each protocol
            // would look as if it had been off already.
            if (protocol->GetStatus().GetState() != ProtocolStatus::Disabled) switched.push_back(protocol);
            if (holdsPort) {
                auto port = protocol->GetChannel()->GetActivePort();
                // Switching off closes the port and sets the override before the protocol's status
                // changes; switching on goes the other way, status first and then the port's
                // release.
                port->Close(reason);
                port->SetManualOverride(true);
            }
            protocol->SetDisableProtocolStatus();
        }
    }
    return switched;
}

std::vector<CProtocol*> CGateway::DisableModbusClients() {
    return SetClientsEnabled(modbusClients_, false, "All Modbus Clients Protocol disabled");
}
// Switches on the whole list, including clients that were off before DisableModbusClients. To
// bring back only those it stopped, pass its result to EnableClients.
void CGateway::EnableModbusClients() { SetClientsEnabled(modbusClients_, true, ""); }
std::vector<CProtocol*> CGateway::DisableIec60870Clients() {
    return SetClientsEnabled(iec60870Clients_, false, "All 60870 Clients Protocol disabled");
}
void CGateway::EnableIec60870Clients() { SetClientsEnabled(iec60870Clients_, true, ""); }

// The reason is empty because it is only used when closing a port, and no protocol in this list
// has its port closed.
std::vector<CProtocol*> CGateway::DisableIec61850Clients() { return SetClientsEnabled(iec61850Clients_, false, ""); }

void CGateway::EnableIec61850Clients() { SetClientsEnabled(iec61850Clients_, true, ""); }

void CGateway::EnableClients(const std::vector<CProtocol*>& protocols) { SetClientsEnabled(protocols, true, ""); }

void CGateway::StartClientsAfresh() {
    // The list holds pointers, so the three vectors are not copied.
    for (const auto* list : {&modbusClients_, &iec61850Clients_, &iec60870Clients_}) SetClientsEnabled(*list, true, "", true);
}

void CGateway::ConnectPowerEvent(PowerEventCallback callback) {
    // With no power manager set the callback is dropped, so SetPowerManager has to come first.
    if (powerManager_ != nullptr) powerManager_->ConnectPowerOff(std::move(callback));
}

void CGateway::ClearSetupAndReboot() {
    // Does nothing, and logs nothing, while no reset component is set; Reset below logs a warning
    // in that case.
    if (reset_ != nullptr) reset_->ClearSetupOnBoot();
}

void CGateway::Reset(Lumox::Reset::EResetMode mode) {
    if (reset_ != nullptr) {
        reset_->Reset(mode);
        return;
    }
    LOG4CXX_WARN(logger_, "Reset component unset");
}

// Without a redundancy state both questions answer false, so "not primary" does not mean
// "secondary".
bool CGateway::IsPriSecPrimary() { return priSecState_ && priSecState_->IsPrimary(); }
bool CGateway::IsPriSecSecondary() { return priSecState_ && priSecState_->IsSecondary(); }

bool CGateway::IsGiInProgress() {
    boost::recursive_mutex::scoped_lock lock(coreMutex_);
    return giInProgress_;
}

// General interrogation forwarding: at most one forwarding at a time and one per time-out.
void CGateway::ForwardInterrogation(CProtocol* requester, bool counters) {
    // The lock is held through the whole loop, so two requesters on different threads cannot both
    // pass the check. The mutex is recursive: a protocol that asks IsGiInProgress from within its
    // refresh, on this thread, does not block itself.
    boost::recursive_mutex::scoped_lock lock(coreMutex_);
    if (giInProgress_) {
        LOG4CXX_WARN(logger_, "General interrogation by: " << RequesterName(requester)
                                                           << " - ignored, GI already in progress");
        return;
    }
    LOG4CXX_INFO(logger_, "General interrogation by: " << RequesterName(requester));
    for (CProtocol* protocol : protocols_) {
        // The requester is left out so that its own interrogation does not come back to it.
        if (protocol == nullptr || protocol == requester) continue;
        CSetupProtocol* setup = protocol->GetSetupProtocol();
        // Only masters that are initialised and have forwarding turned on take part; the others
        // are skipped without a message.
        if (setup == nullptr || !setup->IsMaster() || !protocol->IsInitialized() || !protocol->IsGiForwarding()) {
            continue;
        }
        if (counters) {
            protocol->RefreshCounterValues();
        } else {
            protocol->RefreshAllValues();
        }
    }
    // The flag goes up even if no protocol took part. It covers both kinds: after a full
    // interrogation at 0 s, a counter request at 4 s is ignored, and one after the 10 s time-out
    // is accepted.
    giInProgress_ = true;
    if (giTimeoutTask_ != nullptr) giTimeoutTask_->StartIn(giTimeout_);
}

void CGateway::RefreshAllValues(CProtocol* requester) { ForwardInterrogation(requester, false); }
void CGateway::RefreshCounterValues(CProtocol* requester) { ForwardInterrogation(requester, true); }

void CGateway::GiTimeoutTask(const boost::system::error_code& ec) {
    // An error code means the wait did not end normally, for example because it was cancelled, so
    // the flag is left as it is.
    if (ec) return;
    boost::recursive_mutex::scoped_lock lock(coreMutex_);
    giInProgress_ = false;
}

// The time must be UTC, as the epoch it is measured from is. 2.5 s after the epoch is 2500000 us,
// which gives tv_sec 2 and tv_usec 500000. From 1970 on, tv_usec stays within 0 to 999999.
timeval CGateway::ToTimeval(const boost::posix_time::ptime& utc) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t us = (utc - epoch).total_microseconds();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

std::ostream& operator<<(std::ostream& os, const CGateway& gateway) {
    // Printing takes locks, and both IsGiInProgress and timeLock_ need a non-const object; the
    // gateway's own state is not changed.
    auto& self = const_cast<CGateway&>(gateway);
    os << "CGateway:\n";
    os << "Is GI in progress: " << (self.IsGiInProgress() ? 1 : 0) << "\n";
    os << "ObjectLocator: \n" << *gateway.locator_ << "\n";
    {
        // The block keeps the lock to this one line, so time queries do not wait for the rest of
        // the dump. The raw flag is printed, so a time that is invalid only through the expired
        // timer shows 0 here.
        libcpp::Lock guard(self.timeLock_);
        os << "Is time invalid: " << (gateway.timeInvalid_ ? 1 : 0) << "\n";
    }
    if (gateway.reset_ != nullptr) os << "reset mode: " << static_cast<int>(gateway.reset_->GetResetMode()) << "\n";
    os << "interfaces: \n" << *gateway.portManager_ << "\n";
    if (gateway.formulaAccess_ != nullptr) os << "FormulaAccess:\n" << *gateway.formulaAccess_ << "\n";
    if (gateway.dbAccess_ != nullptr) os << "GW Access:\n" << *gateway.dbAccess_ << "\n";
    if (gateway.database_) os << "Database:\n" << *gateway.database_ << "\n";
    os << "Is received new setup: " << (gateway.receivedNewSetup_ ? 1 : 0) << "\n";
    os << "Log path : " << gateway.logPath_.string() << "\n";
    os << "XML Setup path: " << gateway.xmlSetupPath_.string() << "\n";
    os << "Binary Setup path: " << gateway.binSetupPath_.string() << "\n";
    // Read from the named flag, which the constructor sets to false together with the status
    // files.
    os << "Is gateway initialized: " << (NamedFlags::Get(kGatewayInitializedKey) ? 1 : 0) << "\n";
    if (gateway.setup_ != nullptr) {
        os << "XML Conf:\n";
        gateway.setup_->Print(os);
        os << "\n";
        os << "XML conf raw:\n" << gateway.setup_->GetSetupText() << "\n";
    }
    os << "Protocols: \n";
    for (CProtocol* protocol : gateway.protocols_) {
        if (protocol == nullptr) continue;
        os << *protocol << "\n";
        if (CSetupProtocol* setup = protocol->GetSetupProtocol()) os << "DeviceNr: " << setup->GetDeviceNr() << "\n";
    }
    return os;
}
