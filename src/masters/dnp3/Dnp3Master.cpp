/*
 * Connects one DNP3 outstation to the gateway through the DNP3 stack: it sets up the link, polls
 * by class scans and sends digital output commands as direct operates. The constructor turns the
 * XML setup into stack settings and a transport, Register binds the database and adds the stack's
 * master, and Configure adds the scans and enables it, in that order. Afterwards the stack's
 * thread reports through LumoxDnp3MasterApplication, which leaves flags in Dnp3Master under
 * mStateMutex and wakes the channel. The channel's Process applies those flags, sends commands and
 * demands interrogations.
 */
#include "masters/dnp3/Dnp3Master.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/ControlResponse.h"
#include "database/Database.h"
#include "dnp3stack/DNP3Manager.h"
#include "masters/dnp3/LumoxSOEHandler.h"
#include "port/Factory.h"
#include "port/Manager.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/ProtocolChannel.h"
#include "protocol/GatewayIface.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/SetupNode.h"

namespace Gateway::Protocol::Dnp3 {

using namespace Dnp3Stack;
using Gateway::Value::DataAcknowledgementPtr;

namespace {

constexpr uint32_t kDefaultResponseTimeoutMs = 500;
// Without a unit of its own: Configure takes it as minutes for the integrity scan and as seconds
// for the class scans.
constexpr uint32_t kDefaultScanPeriod = 60;

// An element's text as an unsigned 16-bit number; 0 when absent or not such a number.
uint16_t Read16(const XmlConfig::XMLNodeExt& element) {
    const unsigned value = XmlConfig::ToUnsigned(element.GetText());
    // A number too large becomes 0, not its lower 16 bits: 70000 as an address leads to the
    // fallback address instead of to station 4464.
    return value <= 0xFFFF ? static_cast<uint16_t>(value) : 0;
}

uint32_t Read32(const XmlConfig::XMLNodeExt& element) { return XmlConfig::ToUnsigned(element.GetText()); }

// Confirms a command; an execute is terminated as well (a select has no termination).
void Answer(Gateway::Value::DataAcknowledgement& command, bool success) {
    command.RespondToControl(success, false);
    if (!(command.GetBits().Word() & Gateway::Value::Bitmask::Select_Command)) command.RespondToControl(success, true);
}

}  // namespace

// --- the application ---------------------------------------------------------------------------

LumoxDnp3MasterApplication::LumoxDnp3MasterApplication(Dnp3Master* master, const LoggerPtr& protocolLogger)
    : mMaster(master), mLogger(GetChildLogger(protocolLogger, "LumoxDnp3MasterApplication")) {}

void LumoxDnp3MasterApplication::OnStateChange(LinkStatus status) {
    // The link state follows the channel's open and close (OnOpen, OnClose).
    LOG4CXX_INFO(mLogger, "OnStateChange " << LinkStatusToString(status));
}

void LumoxDnp3MasterApplication::OnKeepAliveSuccess() { LOG4CXX_INFO(mMaster->GetLogger(), "OnKeepAliveSuccess"); }

void LumoxDnp3MasterApplication::OnReceiveIIN(const IINField& iin) {
    // Every response: debug lines.
    LOG4CXX_DEBUG(mLogger, "OnReceiveIIN");
    // Only logged. Setting the outstation's clock is left to the stack, by the timeSyncMode chosen
    // in the constructor.
    if (iin.IsSet(IINBit::NEED_TIME)) LOG4CXX_DEBUG(mLogger, "OnReceiveIIN: have NEED_TIME");
}

void LumoxDnp3MasterApplication::OnTaskStart(MasterTaskType type, TaskId id) {
    LOG4CXX_DEBUG(mLogger, "OnTaskStart. Type: " << MasterTaskTypeToString(type) << " Id: " << id.GetId());
    std::lock_guard<std::mutex> lock(mMutex);
    // Only a read of every class takes the interrogation on: the start-up integrity poll or the
    // integrity scan it demands, not a class scan, a command or a time write.
    const bool integrity = type == MasterTaskType::STARTUP_INTEGRITY_POLL ||
                           (type == MasterTaskType::USER_TASK && mIntegrityTask && id == *mIntegrityTask);
    // An interrogation goes through two flags: mGiWanted is set when the channel asks for one,
    // mRefreshPending when a task that reads every class has started for it. A poll that starts
    // while nothing is wanted changes neither.
    if (!mRefreshPending && mGiWanted && integrity) mRefreshPending = true;
}

// Called before the master is enabled, so that OnTaskStart can tell the integrity scan from the
// other user tasks from the first one on.
void LumoxDnp3MasterApplication::SetIntegrityTask(TaskId id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mIntegrityTask = id;
}

void LumoxDnp3MasterApplication::OnTaskComplete(const TaskInfo& info) {
    LOG4CXX_DEBUG(mLogger, "OnTaskComplete. Type: " << MasterTaskTypeToString(info.type)
                                                    << " Response: " << TaskCompletionToString(info.result)
                                                    << " Id: " << info.id.GetId());
    bool pending = false;
    {
        // The lock covers the read alone and is not held over the calls into the master below,
        // which take the master's own mutex.
        std::lock_guard<std::mutex> lock(mMutex);
        pending = mRefreshPending;
    }
    // A refused task read nothing and is not run again: the interrogation stays wanted, and the
    // next task start takes it on.
    const bool ended = pending && info.result != TaskCompletion::FAILURE_REFUSED;
    // The interrogation is over either way; only a task that succeeded read the values. A
    // failed one is asked again by the link's return, not at once. Its end reaches the master
    // before the interrogation is no longer pending here, so that the channel never finds it
    // neither pending nor ended and demands another.
    const bool succeeded = info.result == TaskCompletion::SUCCESS;
    if (ended) {
        if (succeeded)
            LOG4CXX_INFO(mLogger, "OnTaskComplete. RefreshAllValuesDone");
        else
            LOG4CXX_INFO(mLogger, "OnTaskComplete. RefreshAllValues failed: " << TaskCompletionToString(info.result));
        mMaster->OnGeneralInterrogationEnded(succeeded);
    }
    if (pending) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefreshPending = false;
        // After a refusal only mRefreshPending is cleared; mGiWanted stays set for the next
        // integrity task.
        if (ended) mGiWanted = false;
    }
    // A task the outstation refused (a function it does not support) got an answer: the link
    // is good, and the stack does not ask again.
    if (info.result == TaskCompletion::SUCCESS || info.result == TaskCompletion::FAILURE_REFUSED)
        mMaster->OnTaskSucceeded();
    else
        mMaster->OnConnectionLost("OnTaskComplete. Not OK. Set Not Topical");
}

void LumoxDnp3MasterApplication::OnOpen() {
    LOG4CXX_INFO(mLogger, "OnOpen");
    mMaster->OnLinkOpened();
}

void LumoxDnp3MasterApplication::OnClose() {
    LOG4CXX_INFO(mLogger, "OnClose");
    mMaster->OnConnectionLost("OnClose. Connection lost. Set Not Topical");
}

// DNP3 counts time in milliseconds since 1970-01-01 UTC, so this must not be local time.
uint64_t LumoxDnp3MasterApplication::Now() {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return static_cast<uint64_t>((::protocol::UtcNow() - epoch).total_milliseconds());
}

// False while a task is already reading for the interrogation. Before such a task has started it
// returns true on every call, so the channel may demand the scan again; the flag it sets is then
// simply set once more.
bool LumoxDnp3MasterApplication::WantGeneralInterrogation() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRefreshPending) return false;
    mGiWanted = true;
    return true;
}

bool LumoxDnp3MasterApplication::IsRefreshPending() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefreshPending;
}

// --- construction ------------------------------------------------------------------------------

Dnp3Master::Dnp3Master(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& channelNode,
                       DNP3Manager* manager)
    : Channel2Protocol(channel, setup, channelNode.GetChild("Device")),
      mManager(manager),
      mWake(channel != nullptr ? channel->MakeTrigger() : ChannelIface::Callback()) {
    LOG4CXX_INFO(GetLogger(), "DNP3 v Protocol Instance Init");
    MasterParams& master = mStackConfig.master;
    // The outstation may report events of every event class unasked. The stack's own start-up poll
    // reads all classes and is one of the two tasks that OnTaskStart accepts as an interrogation.
    master.disableUnsolOnStartup = false;
    master.ignoreRestartIIN = false;
    master.unsolClassMask = ClassField::AllEventClasses();
    master.startupIntegrityClassMask = ClassField::AllClasses();
    // An overflow means that the outstation has lost events, so only a full read brings the values
    // up to date again.
    master.integrityOnEventOverflowIIN = true;
    master.eventScanOnEventsAvailableClassMask = ClassField::None();
    // The delay before a failed task is tried again starts at 5 seconds and grows to a minute at
    // most.
    master.taskRetryPeriod = TimeDuration::Seconds(5);
    master.maxTaskRetryPeriod = TimeDuration::Minutes(1);
    // Bounds the wait of a command that cannot start, for instance behind other tasks: it then
    // fails and OnCommandResult answers it.
    master.taskStartTimeout = TimeDuration::Seconds(10);
    master.maxTxFragSize = 2048;
    master.maxRxFragSize = 2048;
    LinkConfig& link = mStackConfig.link;
    link.IsMaster = true;
    link.UseConfirms = false;
    link.NumRetry = 0;
    link.Timeout = TimeDuration::Seconds(1);
    // After a minute of silence the stack asks for the link status, so a dead connection is
    // noticed between scans too.
    link.KeepAliveTimeout = TimeDuration::Minutes(1);

    const XmlConfig::XMLNodeExt protocol = GetProtocolXmlNode();
    ConfigureAddresses(protocol);
    ConfigureTimers(protocol);
    LOG4CXX_WARN(GetLogger(), "Unsolicited messages hardcoded to true");
    if (XmlConfig::IsTrue(protocol.GetChild("TimeSync").GetAttribute("isEnabled"))) {
        // NonLAN is the procedure that measures the transmission delay before it writes the time.
        master.timeSyncMode = TimeSyncMode::NonLAN;
        LOG4CXX_INFO(GetLogger(), "TimeSync on");
    } else {
        master.timeSyncMode = TimeSyncMode::None;
        LOG4CXX_INFO(GetLogger(), "TimeSync off");
    }
    LOG4CXX_WARN(GetLogger(), "opendnp3 stack log level hardcoded to ALL");
    // Does not throw on a bad port: it sets mPortError, and the object exists but stays idle.
    ConfigureTransport(channelNode);
}

void Dnp3Master::ConfigureAddresses(const XmlConfig::XMLNodeExt& protocol) {
    LOG4CXX_INFO(GetLogger(), "Configure station addresses");
    const XmlConfig::XMLNodeExt address = protocol.GetChild("Address");
    uint16_t local = Read16(address.GetChild("Local"));
    uint16_t remote = Read16(address.GetChild("Remote"));
    LOG4CXX_INFO(GetLogger(), "Local: " << local << " Remote: " << remote);
    // Each missing address falls back on its own: a given remote address is kept.
    if (local == 0) {
        LOG4CXX_WARN(GetLogger(), "Fallback to Local: 2");
        local = 2;
    }
    if (remote == 0) {
        LOG4CXX_WARN(GetLogger(), "Fallback to Remote: 1");
        remote = 1;
    }
    mStackConfig.link.LocalAddr = local;
    mStackConfig.link.RemoteAddr = remote;
}

void Dnp3Master::ConfigureTimers(const XmlConfig::XMLNodeExt& protocol) {
    LOG4CXX_INFO(GetLogger(), "Configure communication timers");
    LOG4CXX_WARN(GetLogger(), "QNV Failed Query Count and Retry Query field are not used. Using opendnp3 defaults");
    const char* text = protocol.GetChild("PollingTimeout").GetText();
    char* end = nullptr;
    // Only the start of the text has to be a number: "2000" and "2000ms" both give 2000 ms, while
    // "abc", "0" or a number above 32 bits gives 500 ms. Process also uses this time as the grace
    // period of the first connection.
    const unsigned long timeout = std::strtoul(text, &end, 10);
    // A time-out of 0 ms would fail every task, as a missing one would: both take the default.
    if (end == text || timeout == 0 || timeout > 0xFFFFFFFFul) {
        LOG4CXX_WARN(GetLogger(), "No Response Timeout in config. Default to " << kDefaultResponseTimeoutMs << "ms");
        mStackConfig.master.responseTimeout = TimeDuration::Milliseconds(kDefaultResponseTimeoutMs);
    } else {
        LOG4CXX_INFO(GetLogger(), "Response Timeout set to: " << timeout << "ms");
        mStackConfig.master.responseTimeout = TimeDuration::Milliseconds(static_cast<int64_t>(timeout));
    }
    LOG4CXX_INFO(GetLogger(), "Configure communication timers done");
}

std::string Dnp3Master::StackChannelId() const {
    // The protocol's logger below the gateway's: the stack's lines name the channel and device.
    const std::string name = GetLogger() ? GetLogger()->getName() : std::string();
    GatewayIface* gateway = GetGateway();
    // The dot belongs to the prefix, so that a logger "GW2.Line" is not taken for a child of "GW".
    // With the gateway's logger "GW", the name "GW.Line.Dev" becomes "Line.Dev"; a name that does
    // not start with the prefix is used whole.
    const std::string root = gateway != nullptr && gateway->GetLogger() ? gateway->GetLogger()->getName() + "." : "";
    return !root.empty() && name.rfind(root, 0) == 0 && name.size() > root.size() ? name.substr(root.size()) : name;
}

void Dnp3Master::ConfigureTransport(const XmlConfig::XMLNodeExt& channelNode) {
    LOG4CXX_INFO(GetLogger(), "Configure Transport");
    // Each problem with the port is thrown and caught within this method, so that one place logs
    // it and sets mPortError. mChannel is assigned only when the stack has accepted the settings.
    try {
        const XmlConfig::XMLNodeExt port = channelNode.GetChild("Port");
        const std::string kind = port.GetRequiredAttribute("class");
        if (kind != "TcpIpClient" && kind != "SerialPort") throw std::runtime_error(kind + " not supported");
        if (mManager == nullptr) throw std::runtime_error("no DNP3 manager");
        if (kind == "TcpIpClient") {
            const std::string host = XmlConfig::ToString(port.GetChild("IpAddress").GetText());
            const uint16_t number = Read16(port.GetChild("PortNumber"));
            LOG4CXX_INFO(GetLogger(), "Configure Transport TCP: " << host << ":" << number);
            LOG4CXX_WARN(GetLogger(), "Local bind address hardcoded to 0.0.0.0");
            mChannel = mManager->AddTCPClient(StackChannelId(), levels::ALL, ChannelRetry::Default(), host, "0.0.0.0",
                                              number, PrintingChannelListener::Create(GetLogger()));
        } else {
            LOG4CXX_INFO(GetLogger(), "Configure Transport Serial");
            GatewayIface* gateway = GetGateway();
            if (gateway == nullptr) throw std::runtime_error("no gateway");
            // The setup gives the port's name as configured; the device to open is the "name"
            // attribute of the hardware port found for it.
            const SetupNode hardware = gateway->GetPortManager().GetPortFactory().FindHardwarePort(
                XmlConfig::ToString(port.GetChild("Name").GetText()));
            SerialSettings settings;
            settings.deviceName = hardware.GetAttribute("name");
            settings.baud = Read32(port.GetChild("Baudrate"));
            settings.dataBits = Read32(port.GetChild("DataBits"));
            // Anything but 2, a missing element included, means one stop bit. In the same way a
            // parity other than the lower-case words "odd" and "even" means none.
            settings.stopBits = Read32(port.GetChild("StopBits")) == 2 ? StopBits::Two : StopBits::One;
            const std::string parity = XmlConfig::ToString(port.GetChild("Parity").GetText());
            settings.parity = parity == "odd" ? Parity::Odd : parity == "even" ? Parity::Even : Parity::None;
            settings.flowType = FlowControl::None;
            // Gives the port half a second to settle after opening, before the first frame is
            // sent.
            settings.asyncOpenDelay = TimeDuration::Milliseconds(500);
            mChannel = mManager->AddSerial(StackChannelId(), levels::ALL, ChannelRetry::Default(), settings,
                                           PrintingChannelListener::Create(GetLogger()));
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Port XML, " << e.what());
        // Checked by Register and Configure, which then do nothing, and by Process, which reports
        // Failure in each cycle.
        mPortError = true;
    }
    LOG4CXX_INFO(GetLogger(), "Configure Transport done");
}

Dnp3Master::~Dnp3Master() {
    // No callback may reach this object once it goes: both return when none can run again.
    mCommandSignals.clear();
    // The master goes before the channel it runs on. Either may be null when the port setup failed
    // or Register was not reached.
    if (mMaster) mMaster->Shutdown();
    if (mChannel) mChannel->Shutdown();
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mPendingCommands.clear();
    }
    // The handler was given a plain pointer to the access object, so it is released here, while
    // mAccess still exists: members are destroyed only after this body.
    mSoeHandler.reset();
    mClass3Scan.reset();
    mClass2Scan.reset();
    mClass1Scan.reset();
    mIntegrityScan.reset();
    mMaster.reset();
    mChannel.reset();
}

void Dnp3Master::Register() {
    // Leaves mAccess and mMaster null, which the other methods test before they use them.
    if (mPortError) return;
    GatewayIface* gateway = GetGateway();
    if (gateway == nullptr || gateway->GetDatabase() == nullptr) throw std::runtime_error("no gateway database");
    // The time zone has to be there first, as both ProvideAccess and RegisterAccess are given it.
    if (!GetTimezone()) ConfigureTimezone(GetProtocolXmlNode());
    Gateway::Database::Database* database = gateway->GetDatabase();
    mAccess = std::make_unique<Dnp3Access>(database->GetObjectLocator(), database->GetMainLatestValues(),
                                           database->GetOutputsLatestValues());
    mAccess->SetName(GetDisplayPath());
    database->ProvideAccess(GetXmlNode(), GetDbLogger(), GetTimezone(), gateway->GetTaskIo(), mAccess.get());
    bool ioaBufferInRam = false;
    bool aiCnToMemory = true;
    BufferPlacement(ioaBufferInRam, aiCnToMemory);
    mAccess->RegisterAccess(GetXmlNode(), GetSetupLogger(), GetDbLogger(), GetTimezone(), gateway->GetGatewayObjects(),
                            gateway->GetTaskIo(), ioaBufferInRam, aiCnToMemory);
    mAccess->IndexPoints();
    SetAccess(mAccess.get());
    // Iterators into the output vectors, so they are taken only after RegisterAccess. Adding or
    // removing an output later could leave them dangling.
    mAccess->mDoCursor = mAccess->GetDigitalOutputs().begin();
    mAccess->mAoCursor = mAccess->GetAnalogOutputs().begin();
    // Bound before the stack can report anything about the connection.
    ConfigureStatusObject();
    // A new command wakes the channel. The slot holds the guarded trigger, not the master.
    if (mWake) {
        auto watch = [this](Gateway::Database::DataEventBufferInterface* buffer) {
            // The connections are kept so that the destructor can drop them before anything else
            // goes.
            if (buffer != nullptr) mCommandSignals.emplace_back(buffer->mChangeSignal.connect(mWake));
        };
        for (Dnp3DigitalOutput* output : mAccess->GetDigitalOutputs()) watch(output->GetBuffer());
        for (Dnp3AnalogOutput* output : mAccess->GetAnalogOutputs()) watch(output->GetBuffer());
    }
    mSoeHandler = std::make_shared<LumoxSOEHandler>(GetLogger(), mAccess.get());
    auto application = std::make_shared<LumoxDnp3MasterApplication>(this, GetLogger());
    // A plain pointer beside the shared one that the stack receives: use it only as long as
    // mMaster exists.
    mApplication = application.get();
    // mStackConfig must be complete by now, so changes to it belong before this call. The master
    // does not communicate until Configure enables it.
    mMaster = mChannel->AddMaster("master", mSoeHandler, application, mStackConfig);
}

void Dnp3Master::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
    // Without a stack master, as before Register or after a port error, there is nothing to add
    // scans to.
    if (mPortError || !mMaster) return;
    LOG4CXX_INFO(GetLogger(), "DNP3 v Protocol Instance Configure");
    const XmlConfig::XMLNodeExt periods = GetProtocolXmlNode().GetChild("Periods");
    const uint32_t integrity = Read32(periods.GetChild("Integrity"));
    const uint32_t class1 = Read32(periods.GetChild("Class1"));
    const uint32_t class2 = Read32(periods.GetChild("Class2"));
    const uint32_t class3 = Read32(periods.GetChild("Class3"));
    LOG4CXX_WARN(GetLogger(), "If any scan period is 0 in config, it fallbacks to 60");
    LOG4CXX_INFO(GetLogger(), "Conf scan periods: i: " << integrity << " c1: " << class1 << " c2: " << class2
                                                       << " c3: " << class3);
    // Applied before the unit: a period of 0 becomes 60 minutes for the integrity scan and 60
    // seconds for a class scan.
    auto or60 = [](uint32_t value) { return static_cast<int64_t>(value == 0 ? kDefaultScanPeriod : value); };
    mPeriods.integrity = TimeDuration::Minutes(or60(integrity));
    mPeriods.class1 = TimeDuration::Seconds(or60(class1));
    mPeriods.class2 = TimeDuration::Seconds(or60(class2));
    mPeriods.class3 = TimeDuration::Seconds(or60(class3));
    // Reads static values and all events. Process also demands this scan out of turn when the core
    // wants an interrogation.
    mIntegrityScan = mMaster->AddClassScan(ClassField::AllClasses(), mPeriods.integrity);
    if (mApplication != nullptr) mApplication->SetIntegrityTask(mIntegrityScan->Id());
    mClass1Scan = mMaster->AddClassScan(ClassField(ClassField::CLASS_1), mPeriods.class1);
    mClass2Scan = mMaster->AddClassScan(ClassField(ClassField::CLASS_2), mPeriods.class2);
    mClass3Scan = mMaster->AddClassScan(ClassField(ClassField::CLASS_3), mPeriods.class3);
    // Last, because tasks may start as soon as the master is enabled; by then the scans and the
    // integrity task's id must be in place.
    mMaster->Enable();
}

// --- the channel's cycle -----------------------------------------------------------------------

CProtocol::ProcessReturnValue Dnp3Master::Process() {
    if (mPortError || !mAccess || !mMaster) return Failure;
    // First, so that an interrogation that has ended is closed before the test below asks whether
    // one is still wanted.
    ApplyStackEvents();
    // Analog output commands are not sent to DNP3 outstations.
    RefuseWaitingCommands(mAccess->GetAnalogOutputs(), "analog output commands are not sent");
    if (GetLinkState() != kLinkUp) {
        // Commands are answered as refused at once instead of being kept for a link that may
        // return much later.
        DropWaitingCommands("link down");
        // The first connection has its response time-out to come up: before that the outstation
        // is not yet missing, and nothing is counted against it.
        if (!mLinkEverUp) {
            const boost::posix_time::ptime now = ::protocol::UtcNow();
            if (mConnectStart.is_not_a_date_time()) mConnectStart = now;
            // With a time-out of 500 ms, cycles in the first 500 ms after the first one return
            // Nothing and ask to be called again at that moment; later ones return Failure. Once
            // the link has been up this grace is over for good.
            const boost::posix_time::ptime due =
                mConnectStart + boost::posix_time::milliseconds(mStackConfig.master.responseTimeout.GetMilliseconds());
            if (now < due) {
                SetRequestedDelay(due);
                return Nothing;
            }
        }
        return Failure;
    }
    // Waiting commands reach the stack before the interrogation's read is demanded: the stack
    // runs a command before a scan only when both are there, and a read that times out would
    // otherwise hold the command back by its response time-out.
    const bool moreToSend = SendControl();
    // The order matters: WantGeneralInterrogation also sets the wish, so it is asked last. An end
    // reported since ApplyStackEvents ran has not cleared the core's request yet, and without the
    // middle test the interrogation just finished would be demanded a second time.
    if (IsRefreshAllValuesRequested() && !IsGeneralInterrogationEndWaiting() && mApplication->WantGeneralInterrogation()) {
        LOG4CXX_DEBUG(GetLogger(), "Demand GI");
        mIntegrityScan->Demand();
    }
    if (IsTimesyncRequested()) {
        // DNP3 time synchronisation is the stack's, on the outstation's need-time indication.
        LOG4CXX_INFO(GetLogger(), "DNP3 Master got timesync from core");
        ClearTimesyncRequest();
    }
    // The stack's reports, new commands and the core's events wake the channel; the longest
    // step bounds the wait for what does not (a time synchronisation request).
    if (mWake && !moreToSend) RequestDelay(ProtocolChannel::kLongestStep);
    // An open link alone is not a success: mConnected needs a task that the outstation has
    // answered.
    return IsConnected() ? Success : Nothing;
}

// The event's content is not used. Waking the channel is enough, because Process looks up what is
// to be done by itself.
void Dnp3Master::PutEvent(int32_t, const uint8_t*, uint32_t) { Wake(); }

void Dnp3Master::Wake() const {
    if (mWake) mWake();
}

void Dnp3Master::ApplyStackEvents() {
    bool giEnded = false;
    bool giSucceeded = false;
    bool giRequested = false;
    {
        // The flags are taken and cleared in one step, so a report that arrives meanwhile is kept
        // for the next cycle. The protocol is called after the lock is released.
        std::lock_guard<std::mutex> lock(mStateMutex);
        std::swap(giEnded, mGiEnded);
        std::swap(giSucceeded, mGiSucceeded);
        std::swap(giRequested, mGiRequested);
    }
    // The end comes before a new request: the other way round, RefreshAllValuesDone would also
    // close the refresh that was just asked for.
    if (giEnded) {
        RefreshAllValuesDone();
        if (giSucceeded && !IsInitialized()) OnStartupIntegrityPollSuccess();
    }
    if (giRequested) RefreshAllValues();
}

bool Dnp3Master::IsGeneralInterrogationEndWaiting() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mGiEnded;
}

void Dnp3Master::OnStartupIntegrityPollSuccess() {
    LOG4CXX_INFO(GetLogger(), "Startup Integrity Poll Success");
    // Initialisation is reported once in the life of this object, not after each reconnection.
    if (mStartupIntegrityDone) return;
    mStartupIntegrityDone = true;
    setAsInitialized();
}

Dnp3Master::LinkState Dnp3Master::GetLinkState() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mLinkState;
}

bool Dnp3Master::IsConnected() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mConnected;
}

// Counts commands handed to the stack whose result has not come yet, not those still waiting in
// the buffers.
std::size_t Dnp3Master::PendingCommandCount() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mPendingCommands.size();
}

// --- what the stack's thread reports ---------------------------------------------------------

void Dnp3Master::OnLinkOpened() {
    // What waited while the link was down is not sent now.
    DropWaitingCommands("waited while the link was down");
    {
        // Marked up only after the old commands are gone, because Process sends what it finds as
        // soon as it sees kLinkUp.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mLinkState = kLinkUp;
        mLinkEverUp = true;
    }
    Wake();
}

// Called both when the connection closes and when a task fails on an open one. The two states
// differ: mLinkState follows the connection, mConnected tells that the outstation has answered.
void Dnp3Master::OnConnectionLost(const char* what) {
    bool wasUp = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        wasUp = mLinkState == kLinkUp || mConnected;
    }
    // Told when the link was up or the device not yet shown lost: once, then counted while the
    // device keeps taking connections and dropping them, until a task succeeds.
    if (wasUp || GetStatus().GetWritten() != ProtocolStatus::Written::Lost) {
        mLinkDownLog.Log(GetLogger(), log4cxx::Level::getWarn(), what);
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            mLinkState = kLinkDown;
            mConnected = false;
        }
        SetStatusDi(false);
        // The values stay in the database but are marked as no longer current, until a new read
        // brings fresh ones.
        if (mAccess) mAccess->SetNotTopical(true);
        Wake();
    }
    // Also done when the loss was already reported, since commands may have come in meanwhile.
    DropWaitingCommands("link down");
}

void Dnp3Master::OnTaskSucceeded() {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // The usual case, as this runs after each good task. All three must hold; if one does not,
        // the return of the connection is reported and a full refresh requested.
        if (mConnected && mLinkState == kLinkUp && GetStatus().GetWritten() == ProtocolStatus::Written::Connected)
            return;
    }
    mLinkDownLog.End(GetLogger(), log4cxx::Level::getWarn(), "Connection lost");
    LOG4CXX_INFO(GetLogger(), "OnTaskComplete. Connection OK. Refresh All Values");
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Set here as well as in OnLinkOpened: after a failed task on a connection that stayed
        // open the link counts as down, and no new opening would bring it back.
        mLinkState = kLinkUp;
        mLinkEverUp = true;
        mConnected = true;
        // Only a request. ApplyStackEvents passes it to the core in the channel's cycle, and
        // Process then demands the integrity scan.
        mGiRequested = true;
        mAnsweredAgain = true;
    }
    SetStatusDi(true);
    Wake();
}

bool Dnp3Master::TakeAnsweredAgain() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Reading clears the flag, so each return of the connection is seen by one caller only.
    return std::exchange(mAnsweredAgain, false);
}

// Leaves the result for ApplyStackEvents, so that the protocol's own state is changed in the
// channel's cycle and not on the stack's thread.
void Dnp3Master::OnGeneralInterrogationEnded(bool succeeded) {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mGiEnded = true;
        // One that succeeded since the last step counts, even when a failed one followed.
        mGiSucceeded = mGiSucceeded || succeeded;
    }
    Wake();
}

// --- commands --------------------------------------------------------------------------------

bool Dnp3Master::SendControl() {
    // Sends at most one execute per call and returns true when it did. The cursor stays on the
    // output served, so the next call looks there first and then moves on to the outputs behind
    // it.
    const auto& outputs = mAccess->GetDigitalOutputs();
    auto& cursor = mAccess->mDoCursor;
    // A pass that found nothing ended at the last output: this one starts again at the first.
    if (cursor == outputs.end()) cursor = outputs.begin();
    for (auto it = cursor; it != outputs.end(); ++it) {
        Dnp3DigitalOutput& output = **it;
        try {
            if (!output.HasPoint()) {
                RefuseWaitingCommands(std::vector<Dnp3DigitalOutput*>{&output}, "no DNP3 point index");
                continue;
            }
            Gateway::Database::DataEventBufferInterface* buffer = output.GetBuffer();
            if (buffer == nullptr) continue;
            std::vector<DataAcknowledgementPtr> selects;
            std::vector<DataAcknowledgementPtr> deactivations;
            DataAcknowledgementPtr execute;
            {
                // Held only while the buffer is searched. What is taken out is collected in the
                // lists above and answered after the lock is released.
                std::lock_guard<std::mutex> lock(buffer->GetMutex());
                for (auto entry = buffer->Begin(); entry != buffer->End();) {
                    // A copy of the pointer, not a reference into the buffer: the command is still
                    // needed after Erase has removed its entry.
                    const DataAcknowledgementPtr command = *entry;
                    if (command->IsAcknowledged()) {  // sent, its result awaited
                        ++entry;
                        continue;
                    }
                    if (Gateway::Database::IsDeactivation(*command)) {
                        // No selection is held here that it could cancel.
                        deactivations.push_back(command);
                        entry = buffer->Erase(*command);
                        continue;
                    }
                    if (command->GetBits().Word() & Gateway::Value::Bitmask::Select_Command) {
                        LOG4CXX_INFO(GetLogger(), "CMD: evt->BitMask().IsSelect()");
                        selects.push_back(command);
                        entry = buffer->Erase(*command);
                        continue;
                    }
                    LOG4CXX_INFO(GetLogger(), "CMD: NOT evt->BitMask().IsSelect()");
                    // Marks the command as sent but leaves it in the buffer. Later passes skip it
                    // by this mark, which keeps it from being sent twice, until OnCommandResult
                    // removes it.
                    command->Acknowledge();
                    execute = command;
                    break;
                }
            }
            for (const DataAcknowledgementPtr& deactivation : deactivations) {
                output.Log("cmd", deactivation.get(), "refused: deactivation");
                Gateway::Database::RefuseDeactivation(*deactivation);
            }
            // A select needs no message: a direct operate follows its execute.
            for (const DataAcknowledgementPtr& select : selects) select->RespondToControl(true, false);
            // Selects and deactivations cause no traffic, so the pass goes on to the next output.
            if (!execute) continue;
            cursor = it;
            // The state the command asks for, not the output's current value.
            const bool on = execute->GetBool();
            {
                // Entered before the command is handed over, because the result may arrive on the
                // stack's thread before DirectOperate has returned.
                std::lock_guard<std::mutex> lock(mStateMutex);
                mPendingCommands.push_back(PendingCommand{execute, &output});
            }
            output.Log("cmd", execute.get(), on ? "direct operate LATCH_ON" : "direct operate LATCH_OFF");
            CommandSet commands(
                {WithIndex(ControlRelayOutputBlock(on ? ControlCode::LATCH_ON : ControlCode::LATCH_OFF),
                           static_cast<uint16_t>(output.mIndex))});
            Dnp3DigitalOutput* target = &output;
            // The callback holds the command itself but only plain pointers to this object and the
            // output. It relies on the destructor shutting the stack down before either goes.
            mMaster->DirectOperate(std::move(commands), [this, target, execute](const ICommandTaskResult& result) {
                OnCommandResult(*target, execute, result);
            });
            return true;
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), "failed to get event: " << e.what());
        }
    }
    // Makes the next call start again at the first output.
    cursor = outputs.end();
    return false;
}

void Dnp3Master::OnCommandResult(Dnp3DigitalOutput& output, const DataAcknowledgementPtr& event,
                                 const ICommandTaskResult& result) {
    // The command's own point; a task that failed reports it UNDEFINED.
    CommandStatus status = CommandStatus::UNDEFINED;
    // The first result for the output's own index counts. When there is none the status stays
    // UNDEFINED and the command is answered as failed.
    bool found = false;
    result.Foreach([&](const CommandPointResult& point) {
        if (found || !output.IsPoint(point.index)) return;
        found = true;
        status = point.status;
    });
    // Both are needed: the task can succeed as an exchange of messages while the outstation
    // rejects the point.
    const bool success = result.summary == TaskCompletion::SUCCESS && status == CommandStatus::SUCCESS;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        auto pending = std::find_if(mPendingCommands.begin(), mPendingCommands.end(),
                                    [&](const PendingCommand& p) { return p.event == event; });
        if (pending != mPendingCommands.end()) mPendingCommands.erase(pending);
    }
    try {
        if (Gateway::Database::DataEventBufferInterface* buffer = output.GetBuffer()) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            // Takes out the entry that SendControl left there as sent. If this fails it is only
            // logged, so the command still gets its answer below.
            buffer->Erase(*event);
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "failed to get event: " << e.what());
    }
    // The task's own result is added in brackets only when the exchange failed, which tells a lost
    // answer from a rejection by the outstation.
    std::string text = success ? "Response SUCCESS." : CommandStatusToString(status);
    if (result.summary != TaskCompletion::SUCCESS) text += std::string(" (") + TaskCompletionToString(result.summary) + ")";
    output.Log("cmd", event.get(), text);
    Answer(*event, success);
}

// Used from the channel's cycle and from the stack's thread. Each command is taken out under the
// buffer's lock, so when both run at once only one of them finds it and answers it.
template <class Output>
void Dnp3Master::RefuseWaitingCommands(const std::vector<Output*>& outputs, const char* why) {
    for (Output* output : outputs) {
        try {
            Gateway::Database::DataEventBufferInterface* buffer = output->GetBuffer();
            if (buffer == nullptr) continue;
            std::vector<DataAcknowledgementPtr> refused;
            {
                std::lock_guard<std::mutex> lock(buffer->GetMutex());
                for (auto entry = buffer->Begin(); entry != buffer->End();) {
                    // Already sent: OnCommandResult answers it, also when the link is lost, and a
                    // refusal here would be a second answer.
                    if ((*entry)->IsAcknowledged()) {
                        ++entry;
                        continue;
                    }
                    // Copied before Erase, which removes the buffer's own entry and returns the
                    // next one.
                    refused.push_back(*entry);
                    entry = buffer->Erase(**entry);
                }
            }
            for (const DataAcknowledgementPtr& command : refused) {
                output->Log("cmd", command.get(), std::string("refused: ") + why);
                Answer(*command, false);
            }
        } catch (const std::exception& e) {
            // Caught per output, so a failure at one does not keep the commands of the others from
            // being refused.
            LOG4CXX_ERROR(GetLogger(), "failed to get event: " << e.what());
        }
    }
}

void Dnp3Master::DropWaitingCommands(const char* why) {
    // Null until Register has run, and for good after a port error.
    if (!mAccess) return;
    RefuseWaitingCommands(mAccess->GetDigitalOutputs(), why);
    RefuseWaitingCommands(mAccess->GetAnalogOutputs(), why);
}

}  // namespace Gateway::Protocol::Dnp3
