/*
 * Holds what the protocols of a channel have in common: it reads their settings, tracks whether
 * the peer answers, and moves values between the protocol and its database objects. Register must
 * have run before values flow; until then received values are logged as errors and pulls return
 * -1. Received values enter the objects' chains through the Add methods, while values for a peer
 * are taken from the objects' buffers one event per call. When the status steps to removed,
 * PostRemove marks inputs not topical and answers open commands. Periodic interrogation and time
 * synchronisation run as tasks whose work is dispatched to the channel's strand.
 */
#include "protocol/CProtocol.h"

#include "runtime/DateTime.h"
#include "xmlconfig/ObjectSide.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>

#include <boost/any.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "database/ControlResponse.h"
#include "database/Database.h"
#include "database/FilterInterface.h"
#include "protocol/ChannelIface.h"
#include "protocol/Events.h"
#include "protocol/GatewayIface.h"
#include "protocol/InitializedNotifier.h"
#include "protocol/Strand.h"
#include "port/Port.h"
#include "port/PortSetup.h"
#include "protocol/WebApiRequest.h"
#include "runtime/LogAppenders.h"
#include "runtime/Logging.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/Timer.h"
#include "setup/SetupIface.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"
#include "xmlconfig/Convert.h"
#include "protocol/ProtocolChannel.h"
#include "xmlconfig/SetupNode.h"

using namespace boost::posix_time;

using Gateway::Value::Bitmask;
namespace Db = Gateway::Database;
using Gateway::Protocol::UnconfirmedEvents;

namespace {

// A null pointer becomes an empty string, so the XML texts and attributes read below can be
// compared and concatenated without a check at each place.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// Control characters and bytes above 126 become '*', one star per byte: "Bay\n1" turns into
// "Bay*1", and a letter of two UTF-8 bytes into two stars. The length stays the same.
std::string CleanComment(std::string text) {
    for (char& c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the test for "above
        // 126"; the cast makes it 195.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 1 && u <= 31) || u > 126) c = '*';
    }
    return text;
}

// A missing key and a value that cannot be read as bool both count as false, so a bad setting does
// not stop the construction of a protocol.
bool SettingBool(const char* key) {
    try {
        auto& s = Gateway::System::Settings::Instance();
        return s.HasValue(key) && s.GetBool(key);
    } catch (const std::exception&) {
        return false;
    }
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and configuration

CProtocol::CProtocol(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : channel_(channel), setup_(setup) {
    channel_->AddProtocol(this);
    node_ = node;
    protocolNode_ = node.GetChild("Protocol");

    // The XML attribute wins over the comment of the binary setup, and "protocol" stands in when
    // neither source exists. The binary setup's comment may be empty, which is why the logger
    // naming below tests the sources again.
    if (!protocolNode_.isEmpty() && protocolNode_.isAttributeSet("comment"))
        comment_ = protocolNode_.GetAttribute("comment");
    else if (setup_ != nullptr)
        comment_ = setup_->GetComment();
    else
        comment_ = "protocol";
    // This comes before the tasks, the loggers and the display path are named, since they all take
    // their names from the comment.
    comment_ = CleanComment(comment_);

    // Without a gateway or its task service the two task pointers stay unset. The methods that
    // start or cancel them therefore test for null first.
    if (GatewayIface* gateway = channel_->GetGateway()) {
        initializedNotifier_ = gateway->GetInitializedNotifier();
        if (std::shared_ptr<Gw::TaskIo> tasks = gateway->GetTaskIo()) {
            // Both handlers run on the channel's strand; a run still queued there when the
            // protocol is gone does nothing.
            const std::weak_ptr<bool> alive = alive_;
            // The handler captures a weak pointer, not a shared one: a queued run must not keep
            // the flag alive, or the check on the strand would still succeed after the destructor
            // has dropped it.
            giTask_ = tasks->AddErrTask(comment_ + " GI", [this, alive](const boost::system::error_code& ec) {
                // A cancelled wait has nothing to do; the strand may already be gone.
                if (ec == boost::asio::error::operation_aborted) return;
                channel_->GetStrand().dispatch([this, alive, ec] {
                    if (alive.lock()) DoPeriodicGi(ec);
                });
            });
            timesyncTask_ = tasks->AddErrTask(comment_ + " Timesync", [this, alive](const boost::system::error_code& ec) {
                // A cancelled wait has nothing to do; the strand may already be gone.
                if (ec == boost::asio::error::operation_aborted) return;
                channel_->GetStrand().dispatch([this, alive, ec] {
                    if (alive.lock()) DoPeriodicTimesync(ec);
                });
            });
        }
    }

    // The words "no-actterm" anywhere in the comment switch the expectation off. The XML element
    // is read afterwards and has the last word: a comment "RTU no-actterm" with ExpectActTerm set
    // to true gives true.
    if (comment_.find("no-actterm") != std::string::npos) expectActTerm_ = false;
    const XmlConfig::XMLNodeExt actTerm = protocolNode_.GetChild("ExpectActTerm");
    if (!actTerm.isEmpty()) expectActTerm_ = XmlConfig::IsTrue(actTerm.GetText());

    const XmlConfig::XMLNodeExt clearOnEvent = protocolNode_.GetChild("ClearOutputBufOnEvent");
    if (!clearOnEvent.isEmpty()) clearOutputBufOnEvent_ = XmlConfig::IsTrue(clearOnEvent.GetText());
    // The system setting can only switch the option on. When it is false or missing, the value
    // from the protocol's XML stays.
    if (SettingBool("db.buffer.clear-on-event")) clearOutputBufOnEvent_ = true;

    const bool hasLoggerName = !node_.isEmpty() && node_.isAttributeSet("logger");
    const std::string name = hasLoggerName ? std::string(node_.GetAttribute("logger")) : comment_;
    CSetupChannel* setupChannel = channel_->GetSetupChannel();
    // True when the protocol is alone on its channel: at most one protocol in the binary setup and
    // at most one Device element in the XML. Either source with two or more is enough to make it
    // false.
    const bool shared = !((setupChannel != nullptr && setupChannel->GetProtocolCount() > 1) ||
                          channel_->GetXmlNode().nChildNode("Device") > 1);
    // A lone protocol "RTU" on channel "Line1" is shown as "Line1", one of several as "Line1/RTU".
    // ProvideObjectAccess later names the database access by this path.
    displayPath_ = shared ? channel_->GetName() : channel_->GetName() + "/" + name;
    // The logger names the channel and the device, so that every line tells which device it is
    // about: the child of the channel's logger named by the device's "logger" attribute, else by
    // the protocol's comment, else by its id or its device's; a protocol alone on its channel
    // uses the channel's logger when that already bears the device's name.
    std::string device = name;
    if (!hasLoggerName) {
        // The sources are tested here instead of comment_, which is never left unset and so cannot
        // tell a configured comment from the fallback "protocol".
        const bool commented = (!protocolNode_.isEmpty() && protocolNode_.isAttributeSet("comment")) ||
                               (setup_ != nullptr && !setup_->GetComment().empty());
        if (!commented) {
            const std::string protocolId = protocolNode_.isEmpty() ? "" : protocolNode_.GetAttribute("id");
            const std::string deviceId = node_.isEmpty() ? "" : node_.GetAttribute("id");
            if (!protocolId.empty()) device = protocolId;
            else if (!deviceId.empty()) device = deviceId;
        }
        // Names derived from a comment or an id go through LoggerNamePart; a "logger" attribute is
        // used as it was written.
        device = LoggerNamePart(device);
    }
    const log4cxx::LoggerPtr channelLogger = channel_->GetLogger();
    const std::string channelName = channelLogger ? channelLogger->getName() : std::string();
    // Only the part after the last dot is compared with the device: "channel.Line1" gives "Line1",
    // and a name without a dot is taken whole.
    const std::size_t dot = channelName.rfind('.');
    const std::string channelPart = dot == std::string::npos ? channelName : channelName.substr(dot + 1);
    // Both conditions are needed. With several protocols on the channel, even one that bears the
    // channel's own name gets a child logger, so its lines can be told from its neighbours'.
    if (shared && (device.empty() || device == channelPart))
        SetLogger(channelLogger);
    else
        SetLogger(GetChildLogger(channelLogger, device));

    if (setup_ != nullptr && setup_->GetSignalBlockingAddress() != -1)
        LOG4CXX_INFO(logger_, "Protocol. Signal Blocking enabled. DI index: " << setup_->GetSignalBlockingAddress());
    // The role is read from the XML for this line because master_ takes its configured value only
    // in Configure.
    const XmlConfig::XMLNodeExt type = protocolNode_.GetChild("Type");
    LOG4CXX_INFO(logger_, "Protocol init: " << Text(type.GetText()) << " "
                                            << (XmlConfig::IsTrue(type.GetAttribute("isMaster")) ? "M" : "S") << " "
                                            << (expectActTerm_ ? "actterm" : "no-actterm"));
}

// The tasks are stopped first, while the members their handlers use still exist. Then the alive
// flag goes, so a run already queued on the strand finds it gone, and after that the hook and the
// command timers are released.
CProtocol::~CProtocol() {
    try {
        // An exception leaving a destructor would end the program, so whatever the cancellation
        // throws is dropped and the rest of the clean-up still runs.
        CancelTasks();
    } catch (...) {
    }
    alive_.reset();
    processHook_.reset();
    terminationTimers_.clear();
    commandTimeouts_.clear();
    // The objects made by Register belong to the protocol.
    delete protocolAccess_;
}

GatewayIface* CProtocol::GetGateway() const { return channel_->GetGateway(); }

// A null logger is replaced by the general "protocol" logger, so logger_ can be used without a
// check. The "db" and "setup" children are derived anew on each call and thus follow a changed
// parent.
void CProtocol::SetLogger(const log4cxx::LoggerPtr& logger) {
    logger_ = logger ? logger : log4cxx::Logger::getLogger("protocol");
    dbLogger_ = GetChildLogger(logger_, "db");
    setupLogger_ = GetChildLogger(logger_, "setup");
    log4cxx::LoggerPtr pcap = log4cxx::Logger::getLogger("pcap");
    pcapLogger_ = GetChildLogger(pcap, channel_->GetName());
    // The packet loggers are children of "pcap". With additivity off there, their records reach
    // the appenders of "pcap" but do not climb on to the root logger, where encoded bytes would
    // fill the ordinary log.
    pcap->setAdditivity(false);
}

// Takes the role, the forwarding flags, the time-out limits, the time zone and the time
// synchronisation from the protocol's XML node. Unreadable values are logged and replaced by a
// usable state; they do not abort the configuration.
void CProtocol::Configure(const XmlConfig::XMLNodeExt& node) {
    // Cleared first, because the code below only sets it when an interval is given: a second
    // configuration without an interval must end the periodic mode of the first.
    periodicTimesync_ = false;
    master_ = XmlConfig::IsTrue(node.GetChild("Type").GetAttribute("isMaster"));
    giForwarding_ = XmlConfig::IsTrue(node.GetChild("GeneralInterrogationForwarding").GetText());
    LOG4CXX_INFO(setupLogger_, "GI forwarding: " << (giForwarding_ ? "enabled" : "disabled"));

    if (status_.Configure(node)) LOG4CXX_WARN(setupLogger_, "Some configration values have been discarded");
    LOG4CXX_INFO(setupLogger_, "Timeout remove count: " << status_.GetTimeoutRemoveCount());
    LOG4CXX_INFO(setupLogger_, "Polling timeout: " << status_.GetPollingTimeout());
    LOG4CXX_INFO(setupLogger_, "Timeout remove time: " << status_.GetTimeoutRemoveTime());

    ConfigureTimezone(node);

    const XmlConfig::XMLNodeExt timeSync = node.GetChild("TimeSync");
    timesyncEnabled_ = XmlConfig::IsTrue(timeSync.GetAttribute("isEnabled"));
    const std::string interval = Text(timeSync.GetChild("Interval").GetText());
    if (!interval.empty()) {
        try {
            // The text has the form hours:minutes:seconds, so "00:10:00" is ten minutes. Text that
            // cannot be parsed throws, and the handler leaves the periodic mode off with an
            // interval of zero.
            timesyncInterval_ = duration_from_string(interval);
            periodicTimesync_ = true;
        } catch (const std::exception& e) {
            LOG4CXX_WARN(setupLogger_, "TimeSync interval not readable: " << interval << " (" << e.what() << ")");
            timesyncInterval_ = time_duration();
        }
        // A zero or negative interval counts as none. DoPeriodicTimesync starts its task again
        // after exactly this time, so zero would make it run without a pause.
        if (timesyncInterval_ == time_duration() || timesyncInterval_.is_negative()) periodicTimesync_ = false;
    }
    timesyncForwarding_ = XmlConfig::IsTrue(timeSync.GetChild("Forwarding").GetText());
    LOG4CXX_INFO(setupLogger_, "Timesync: " << YesNo(timesyncEnabled_) << " interval: " << timesyncInterval_
                                            << " forwarding: " << YesNo(timesyncForwarding_));
    LOG4CXX_INFO(setupLogger_, "Protocol setup: " << Text(node.GetChild("Type").GetText()) << " "
                                                  << (master_ ? "M" : "S"));
}

// The protocol's own rule is used if it can be read; otherwise the gateway's zone applies, and a
// null zone means UTC for the conversions below.
void CProtocol::ConfigureTimezone(const XmlConfig::XMLNodeExt& node) {
    const char* text = node.GetChild("Timezone").GetText();
    // Besides being text for the log, the string tells the two failures apart: "missing" means no
    // rule was given, anything else is the reason why a given rule was refused.
    std::string error = "missing";
    if (text != nullptr && *text != '\0') {
        try {
            SetTimezone(text);
            LOG4CXX_INFO(setupLogger_, "Timezone: " << text);
            return;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    GatewayIface* gateway = GetGateway();
    timezone_ = gateway != nullptr ? gateway->GetTimeZone() : boost::local_time::time_zone_ptr();
    const std::string line = "Timezone: " + (timezone_ ? timezone_->to_posix_string() : std::string("UTC")) +
                             " (default, " + error + ")";
    // A rule that was given but not understood is a mistake in the setup, so it is warned about
    // for each protocol it occurs in.
    if (error != "missing") {
        LOG4CXX_WARN(setupLogger_, line);
        return;
    }
    // Most protocols have no time zone of their own: the default is told once, not per protocol.
    static std::mutex* toldMutex = new std::mutex();
    // Set and mutex are allocated once and not deleted, so they remain usable for a protocol
    // configured while static objects are being destroyed. The mutex guards the set against
    // protocols configured on different threads.
    static auto* told = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(*toldMutex);
    // The insertion succeeds only for a line not seen before. The whole line is the key, so a
    // different default zone is told once as well.
    if (told->insert(line).second) {
        LOG4CXX_INFO(setupLogger_, line << "; the same for every protocol without a Timezone");
    }
}

// If the rule throws while it is parsed, the assignment does not happen and timezone_ keeps its
// former value. ConfigureTimezone catches the exception and chooses the default.
void CProtocol::SetTimezone(const std::string& rule) {
    timezone_ = libcpp::PosixTimeZone(rule);
}

// Without a zone the given time is taken as UTC. With one, a local time that the clock change
// skips or repeats throws: in Central Europe 02:30 does not exist on the spring change day and
// occurs twice on the autumn one. Callers that need a result in these cases use LocalToUtc.
boost::posix_time::ptime CProtocol::LocalTimeToUtc(const boost::gregorian::date& day,
                                                   const boost::posix_time::time_duration& timeOfDay) const {
    if (!timezone_) return boost::posix_time::ptime(day, timeOfDay);
    return boost::local_time::local_date_time(day, timeOfDay, timezone_,
                                              boost::local_time::local_date_time::EXCEPTION_ON_ERROR)
        .utc_time();
}

// The counterpart for the current time: UTC shifted into the protocol's zone, with daylight saving
// applied, or plain UTC when there is no zone.
boost::posix_time::ptime CProtocol::LocalNow() const {
    const boost::posix_time::ptime utc = ::protocol::UtcNow();
    if (!timezone_) return utc;
    return boost::local_time::local_date_time(utc, timezone_).local_time();
}

// Gives a result for the hours of a clock change too, by falling back to the zone's standard
// offset. With a base offset of one hour, the ambiguous 02:30 of the autumn change becomes 01:30
// UTC, which is its second occurrence.
boost::posix_time::ptime CProtocol::LocalToUtc(const boost::gregorian::date& date,
                                               const boost::posix_time::time_duration& timeOfDay) const {
    try {
        return LocalTimeToUtc(date, timeOfDay);
    } catch (const std::exception&) {
        // The zone may be dereferenced here: without one, LocalTimeToUtc returns before the
        // conversion that throws on a clock change.
        return boost::posix_time::ptime(date, timeOfDay) - timezone_->base_utc_offset();
    }
}

// Applies to a controlling station only; a controlled one keeps its initialised state.
void CProtocol::ResetInitialized() {
    if (!master_) return;
    initialized_ = false;
    LOG4CXX_INFO(logger_, "Protocol init reset");
}

// Notifies on each call, also when the protocol was initialised before. Callers that want a single
// notification test initialized_ first, as PostRemove and SetDisableProtocolStatus do. The flag is
// set before the notification so that whoever it wakes finds the new state.
void CProtocol::setAsInitialized() {
    LUMOX_COUNT("protocol_initialized_events_total");
    initialized_ = true;
    LOG4CXX_INFO(logger_, "Protocol initialized");
    if (initializedNotifier_) initializedNotifier_->Notify();
}

// The text kept here appears in Print, in the web API's answer and in the errors about missing
// digital input events.
void CProtocol::ProtocolIdString(const std::string& text) {
    idString_ = text;
    LOG4CXX_DEBUG(logger_, "Protocol ID string: " << idString_);
}

CSetupGeneralConf* CProtocol::GetGeneralConf() const {
    // A protocol built from the XML setup has no binary setup protocol: nothing to read then.
    if (setup_ == nullptr) return nullptr;
    // The parts of the binary setup are addressed by position: 0 is the general part, 1 the
    // objects of a master, 2 those of a slave. The dynamic cast yields null if the position holds
    // something else.
    return dynamic_cast<CSetupGeneralConf*>(setup_->GetConf(0));
}

CSetupMasterObjects* CProtocol::GetMasterObjectsConf() const {
    if (setup_ == nullptr) return nullptr;
    return dynamic_cast<CSetupMasterObjects*>(setup_->GetConf(1));
}

// For callers that cannot go on without the master objects: an absent setup becomes an exception,
// while GetMasterObjectsConf reports it as null.
CSetupMasterObjects* CProtocol::MasterObjects() const {
    CSetupMasterObjects* conf = GetMasterObjectsConf();
    if (conf == nullptr) throw std::runtime_error("requested setup doesn't exist");
    return conf;
}

CSetupSlaveObjects* CProtocol::SlaveObjects() const {
    CSetupSlaveObjects* conf = setup_ ? dynamic_cast<CSetupSlaveObjects*>(setup_->GetConf(2)) : nullptr;
    if (conf == nullptr) throw std::runtime_error("requested setup doesn't exist");
    return conf;
}

// The access is set by FillObjectAccess once its objects are filled in; a call before that throws.
Db::Access* CProtocol::Access() const {
    if (dbAccess_ == nullptr) throw std::runtime_error("CProtocol Access() if(!dbAccess)");
    return dbAccess_;
}

// Throws until Register has created the object lists. Code that must work earlier tests
// protocolAccess_ itself, as the event methods do.
GenericProtocolAccess& CProtocol::Objects() const {
    if (protocolAccess_ == nullptr) throw Db::ObjectNotFound();
    return *protocolAccess_;
}

// The binary setup decides the role where there is one, and the configured master_ otherwise.
bool CProtocol::IsMasterForCommands() const { return setup_ != nullptr ? setup_->IsMaster() : master_; }

// A side named for the object in the XML goes before the protocol's own role. A master protocol
// can thus hold single objects that it serves to its peer as a slave would.
bool CProtocol::IsMasterSideObject(const Db::DbObject* object) const {
    const auto named = namedSides_.find(object);
    return named != namedSides_.end() ? named->second : IsMasterForCommands();
}

// The protocol's own side counts as present even if it has no object there. The other side exists
// only through objects that name it explicitly, so both sides are reported when, for instance, a
// master has one object marked isMaster="false".
bool CProtocol::HasObjectsOnSide(bool masterSide) const {
    if (IsMasterForCommands() == masterSide) return true;
    for (const auto& [object, side] : namedSides_) {
        if (side == masterSide) return true;
    }
    return false;
}

bool CProtocol::HasObjectsOfBothSides() const {
    return HasObjectsOnSide(true) && HasObjectsOnSide(false);
}

// Translates the sides given in the XML by object id into a map keyed by object pointer, which the
// lookups use at run time. It needs the registered objects and does nothing for protocol types
// that have one side only. Objects without the attribute are left out and follow the protocol's
// role.
void CProtocol::ReadObjectSides() {
    namedSides_.clear();
    const std::string typeText = Text(protocolNode_.GetChild("Type").GetText());
    if (protocolAccess_ == nullptr || !XmlConfig::HasObjectsOfBothSides(typeText)) return;
    std::map<std::string, bool> sides;
    const XmlConfig::XMLNodeExt objects = node_.GetChild("Objects");
    // GetChild advances the index itself, so each pass gets the next Object element and an empty
    // node ends the loop.
    int i = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &i); !element.isEmpty();
         element = objects.GetChild("Object", &i)) {
        if (!element.isAttributeSet("isMaster")) continue;
        // The protocol's own side does not matter here: the attribute names the side.
        sides[Text(element.GetAttribute("id"))] = XmlConfig::IsMasterSideObject(false, typeText, element);
    }
    for (Db::DbObject* object : protocolAccess_->GetObjects()) {
        const auto side = sides.find(object->GetId());
        if (side != sides.end()) namedSides_[object] = side->second;
    }
}

// The two unnamed arguments are not used here: the bytes go straight to ProcessData, whose return
// value is passed on.
CProtocol::ProcessReturnValue CProtocol::ProcessPortData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx,
                                                         uint32_t* txLength, uint32_t txMax, std::size_t, int) {
    return ProcessData(rx, rxLength, tx, txLength, txMax);
}

void CProtocol::Print(std::ostream& os) const {
    os << "Protocol: " << comment_ << "\n"
       << "ProtocolIdString: " << idString_ << "\n"
       << "IsPeriodicalTimesync: " << periodicTimesync_ << "\n"
       << "isActTermProto: " << expectActTerm_ << "\n"
       << "IsSignalsBlocked: " << IsSignalsBlocked() << "\n"
       << "IsTimesyncAllowed: " << timesyncEnabled_ << "\n"
       << "IsTimesyncForward: " << timesyncForwarding_ << "\n"
       << "IsPeriodicTimesync: " << periodicTimesync_ << "\n"
       << "IsMaster: " << master_ << "\n"
       << "dbAccess: ";
    if (dbAccess_ == nullptr)
        os << "nullptr";
    else
        dbAccess_->PrintOn(os);
    os << "\n";
}

std::ostream& operator<<(std::ostream& os, const CProtocol& protocol) {
    protocol.Print(os);
    return os;
}

// Returns once no handler of either task is running. That is what lets the destructor release the
// members afterwards.
void CProtocol::CancelTasks() {
    if (giTask_ != nullptr) giTask_->CancelAndWait();
    if (timesyncTask_ != nullptr) timesyncTask_->CancelAndWait();
}

// Replaces each object's index by its id in the binary setup, found through the object's old id as
// insertion index. AddInput looks objects up by this index, so Register does it before values
// arrive. Without a setup table the indexes stay as registered.
void CProtocol::SetObjectIndexesFromSetup() {
    GatewayIface* gateway = GetGateway();
    SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr;
    CSetupObjects* table = setup != nullptr ? setup->GetObjects() : nullptr;
    if (table == nullptr || protocolAccess_ == nullptr) return;
    for (Db::DbObject* object : protocolAccess_->GetObjects()) {
        // The exception is caught per object, so one entry that cannot be found does not keep the
        // remaining objects from getting their index.
        try {
            const CSetupObjectBase* entry = table->getObjectByInsertionIndex(static_cast<int>(object->GetOldId()));
            if (entry != nullptr) object->SetIndex(entry->getSetupObjectId());
        } catch (const std::exception&) {
            // the object keeps its index
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Communication status

bool CProtocol::SetTryWaitProtocolStatus() {
    const bool result = status_.TryWait();
    // A slave whose client is silent has no time-out of its own: it tells its client's state
    // itself. A master's time-outs are told until the streak that shows the device lost.
    if (master_ && status_.GetTimeoutCounter() < status_.GetTimeoutRemoveCount()) {
        if (status_.IsTimeoutStreakReached())
            LOG4CXX_WARN(logger_, "Timeout, suppressing following timeout messages!");
        else
            LOG4CXX_WARN(logger_, "Timeout");
    }
    return result;
}

// False means that the status did not change, so "Connected" is logged at the transition and not
// for each answer of the peer.
bool CProtocol::SetClearTimeoutAndOkProtocolStatus() {
    if (!status_.ClearTimeoutAndOk()) return false;
    LOG4CXX_INFO(logger_, "Connected");
    return true;
}

// The result lies at least one millisecond ahead: a timer with 250 ms left gives now plus 250 ms,
// one with 0 left gives now plus 1 ms. A wait started with it therefore cannot end at the moment
// it begins.
ptime CProtocol::FirstMsAfter(const libcpp::Timer& timer) {
    return protocol::UtcNow() + milliseconds(std::max<uint32_t>(1, timer.RemainingMs()));
}

// A protocol enabled again polls at once: the pause its disabling asked for is dropped (a unit
// that takes over after a stand-by of a few seconds would wait out the rest of it).
void CProtocol::SetEnableProtocolStatus() { EnablePolling(false); }

// Differs from enabling in the number of tries only: the status is enabled with all of them.
void CProtocol::StartPollingAfresh() { EnablePolling(true); }

void CProtocol::EnablePolling(bool allTries) {
    LOG4CXX_INFO(logger_, "Enable polling");
    if (allTries)
        status_.EnableWithAllTries();
    else
        status_.Enable();
    if (status_.HasRequestedDelay()) status_.TakeRequestedDelay();
}

// Acts on TCP/IP client and server ports alone, so on another port type it changes nothing.
// Besides enabling the status it requests a reset of the communication, which stays requested
// until ResetCommunicationDone. Exceptions from the port lookup are dropped, and the status then
// stays as it was.
void CProtocol::SetTcpCastEnableProtocolStatus() {
    try {
        ChannelIface::PortSharedPtr port = channel_->GetActivePort();
        const auto* setup = port ? port->GetSetup() : nullptr;
        if (setup == nullptr) return;
        const uint32_t type = setup->GetTypeId();
        if (type != Gateway::Port::kTcpIpServerSetupId && type != Gateway::Port::kTcpIpClientSetupId) return;
        LOG4CXX_DEBUG(logger_, "Retry/Establish communication");
        status_.Enable();
        status_.RequestResetCommunication();
    } catch (...) {
    }
}

void CProtocol::ClearTimeout() {
    LOG4CXX_INFO(logger_, "Clear Timeout");
    status_.ResetTimeouts();
}

// A controlled station cannot be disabled this way. When the status did not change, nothing is
// logged and the initialisation is not forced again.
void CProtocol::SetDisableProtocolStatus() {
    if (!master_ || !status_.Disable()) return;
    LOG4CXX_INFO(logger_, "Disable");
    // A disabled protocol does not poll and so would not finish its initialisation by itself. It
    // is reported as initialised so that the notifier's listeners are not held up by it.
    if (!initialized_) {
        LOG4CXX_INFO(logger_, "Forcing protocol initialization");
        setAsInitialized();
    }
}

// Touches inputs that come from the peer and skips those served to it. The lambda is generic
// because the three lists hold pointers of different types.
void CProtocol::MarkPeerInputsNotTopical(GenericProtocolAccess& access) {
    const auto mark = [this](const auto& list) {
        for (auto* input : list) {
            if (IsMasterSideObject(input)) input->SetNotTopical(true);
        }
    };
    mark(access.GetDigitalInputs());
    mark(access.GetAnalogInputs());
    mark(access.GetCounters());
}

namespace {

// A client connection that is not made: the port goes on connecting, and its opening polls again.
bool AwaitsConnection(ChannelIface* channel) {
    // No channel, no port and an exception during the lookup all give false. PostRemove then
    // announces the timed retry instead of a pending connection.
    if (channel == nullptr) return false;
    try {
        ChannelIface::PortSharedPtr port = channel->GetActivePort();
        const auto* setup = port ? port->GetSetup() : nullptr;
        return setup != nullptr && setup->GetTypeId() == Gateway::Port::kTcpIpClientSetupId && !port->IsConnected();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Runs at the transition to removed, not for each step in that state; OnPortDisconnected and
// UpdateProtocolStatus see to that. It marks the inputs, then answers the open commands, then
// releases those who wait for the initialisation.
void CProtocol::PostRemove() {
    // What is so and what comes next: a lost device is no fault of the unit.
    if (AwaitsConnection(channel_))
        LOG4CXX_WARN(logger_, "Device lost: its status shows no connection and its inputs are not topical; "
                              "connecting goes on and polling resumes once connected");
    else
        LOG4CXX_WARN(logger_, "Device lost: its status shows no connection and its inputs are not topical; "
                              "polling again in "
                                  << status_.GetTimeoutRemoveTime().total_seconds() << " s"
                                  << (PeerSendsUnasked() ? ", or as soon as the peer sends" : ""));
    // There is no access before the objects are registered. The pointer used in the branch for
    // both sides is valid: sides are recorded by ReadObjectSides only when the object lists exist.
    if (dbAccess_ != nullptr) {
        try {
            if (!HasObjectsOfBothSides()) {
                dbAccess_->SetInputsNotTopical(true);
            } else {
                // Only what comes from the lost peer: the inputs served to it keep their values.
                MarkPeerInputsNotTopical(*protocolAccess_);
            }
        } catch (const std::exception& e) {
            // A failed marking is only logged, because the open commands must still get their
            // answers and the initialisation must still be reported.
            LOG4CXX_WARN(logger_, "Not topical marking failed: " << e.what());
        }
    }
    AnswerCommandsOfLostDevice();
    if (!initialized_) {
        LOG4CXX_INFO(logger_, "Forcing protocol initialization");
        setAsInitialized();
    }
}

// Remove reports whether the state changed, so a second disconnect of a port that is already given
// up does not repeat the work of PostRemove.
void CProtocol::OnPortDisconnected() {
    if (master_ && status_.Remove()) PostRemove();
}

// Performs one step of the status and returns the new state. PostRemove runs only when the step
// leads from Ok or Timeout to Removed; a step from Removed to Removed does not mark and answer
// everything again. TakeAnsweredAgain stands first in its condition so that it is called even when
// the time-out counter is zero.
uint8_t CProtocol::UpdateProtocolStatus(bool retryNow) {
    // A reconnect ends the streak of time-outs before it: the step after it removes nothing.
    if (TakeAnsweredAgain() && status_.GetTimeoutCounter() != 0) ClearTimeout();
    // The state must be read before the step, which overwrites it; otherwise a new loss could not
    // be told from one already handled.
    const uint8_t before = status_.GetState();
    const uint8_t after = status_.Step(retryNow);
    if (after == ProtocolStatus::Removed && (before == ProtocolStatus::Ok || before == ProtocolStatus::Timeout))
        PostRemove();
    return after;
}

void CProtocol::ResetCommunicationDone() {
    status_.ResetCommunicationDone();
    LOG4CXX_INFO(logger_, "Reset communication done");
}

void CProtocol::SetStatusDi(bool connected) {
    LOG4CXX_DEBUG(logger_, "StatusDi: " << (connected ? "connected" : "no connection"));
    status_.SetStatusDi(connected);
}

namespace {

using XmlNodeList = std::vector<XMLNode>;

// A missing list gives an empty node, in which the caller simply finds no filter. A list that
// lacks the id, or holds it on an empty node, throws IdNotFound after logging the reason.
XmlConfig::XMLNodeExt FindXmlNodeId(const log4cxx::LoggerPtr& logger, const XmlNodeList* list, const std::string& id) {
    if (list == nullptr) return XmlConfig::XMLNodeExt();
    for (const XMLNode& node : *list) {
        const char* nodeId = node.getAttribute("id");
        // An element without an id yields a null pointer, which must not be compared with a
        // std::string; the test in front skips it.
        if (nodeId != nullptr && id == nodeId) {
            if (node.isEmpty()) {
                LOG4CXX_ERROR(logger, "Status object setup not found, bc empty: " << id);
                throw Gateway::IdNotFound(id);
            }
            return XmlConfig::XMLNodeExt(node);
        }
    }
    LOG4CXX_ERROR(logger, "Status object setup not found: " << id);
    throw Gateway::IdNotFound(id);
}

}  // namespace

// Connects the communication status to the input that shows it. From the configured reference two
// locator ids are formed: "DI7" gives "DI7_value", which is required, and "DI7_filter", which is
// optional. Without a reference or a value holder the status stays unbound.
void CProtocol::ConfigureStatusObject() {
    const std::string ref = Text(protocolNode_.GetChild("Status").GetAttribute("ref"));
    if (ref.empty()) {
        LOG4CXX_INFO(logger_, "Status id empty");
        return;
    }
    LOG4CXX_TRACE(logger_, "Status object id: " << ref);
    StatusObjectRef bound;
    // The value holder of the status input, by the id its objects give their values.
    if (Gateway::ObjectLocator::Contains(ref + "_value")) {
        bound.value = Gateway::ObjectLocator::GetAs<Db::ValueHolder>(ref + "_value");
    }
    if (bound.value == nullptr) {
        LOG4CXX_INFO(logger_, "Exception: Status object not found: " << ref + "_value");
        return;
    }
    // A missing filter is not fatal: the binding is then made with the value holder alone.
    try {
        bound.filter = Gateway::ObjectLocator::GetAs<Gateway::Filter::FilterInterface>(ref + "_filter");
    } catch (const Gateway::IdNotFound&) {
        LOG4CXX_INFO(logger_, "Exception: Status object filter not found: " << ref + "_filter");
    }
    status_.Bind(bound);
    try {
        const Gateway::IdBase* entry = Gateway::ObjectLocator::Get("gwdevobjects");
        const auto* typed = dynamic_cast<const Gateway::TemplateId<XmlNodeList>*>(entry);
        XmlConfig::XMLNodeExt filter = FindXmlNodeId(logger_, typed ? typed->Get() : nullptr, ref).GetChild("Filter");
        bool inversion = false;
        // Filters are nested, each inside the previous one, so the loop walks inwards until no
        // further Filter element exists. One of class "Inversion" at any depth sets the flag.
        while (!filter.isEmpty()) {
            if (Text(filter.GetAttribute("class")) == "Inversion") inversion = true;
            filter = filter.GetChild("Filter");
        }
        // Reached for a null list as well, with inversion still false. If the id is not found, the
        // exception skips this line and the inversion set earlier stays.
        status_.SetInversion(inversion);
    } catch (const Gateway::IdNotFound& e) {
        // An unknown object id was already logged by FindXmlNodeId. Only the missing device list
        // itself, recognised by its quoted name in the message, still needs its line here.
        if (std::string(e.what()).find("'gwdevobjects'") != std::string::npos)
            LOG4CXX_ERROR(logger_, "Exception: gwdevobjects not found");
    }
}

// ---------------------------------------------------------------------------------------------
// Periodic interrogation and time synchronisation

void CProtocol::StartPeriodicalGI() {
    // Setting the due time to now and triggering the task makes DoPeriodicGi refresh the values at
    // once and then continue by the schedule.
    LOG4CXX_DEBUG(logger_, "StartPeriodicalGI()");
    nextGiTime_ = protocol::UtcNow();
    if (giTask_ != nullptr) giTask_->Trigger();
}

// Computes the next interrogation time from the settings. With an offset of 00:05:00 and the time
// 10:20, interval mode gives 10:25, and the hourly mode gives 11:05. At 10:02 the hourly mode also
// gives 11:05, since it counts from the next full hour. On false, DoPeriodicGi does not start its
// task again.
bool CProtocol::ReadGiSchedule(const ptime& now) {
    try {
        auto& settings = Gateway::System::Settings::Instance();
        std::string offsetText = "00:05:00";
        if (settings.HasValue("protocol.periodical-gi.offset")) {
            // An empty text is treated like a missing setting and keeps the five minutes.
            const std::string& text = settings.Get<std::string>("protocol.periodical-gi.offset");
            if (!text.empty()) offsetText = text;
        }
        const time_duration offset = duration_from_string(offsetText);
        // A negative offset could put the next run into the past, and a special value is no usable
        // time. The exception leads into the same handler as unreadable text.
        if (offset.is_special() || offset.is_negative()) throw std::invalid_argument("offset");
        bool useInterval = false;
        if (settings.HasValue("protocol.periodical-gi.use-interval"))
            useInterval = settings.Get<bool>("protocol.periodical-gi.use-interval");
        if (useInterval) {
            nextGiTime_ = now + offset;
        } else {
            const ptime hour(now.date(), hours(now.time_of_day().hours()));
            nextGiTime_ = hour + hours(1) + offset;
        }
        return true;
    } catch (const std::exception&) {
        LOG4CXX_ERROR(logger_, "Error in PeriodicGi. Check supplied value for protocol.periodical-gi.offset");
        LOG4CXX_WARN(logger_, "PeriodicGi functionaity disabled until next restart");
        return false;
    }
}

void CProtocol::DoPeriodicGi(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    const ptime now = protocol::UtcNow();
    LOG4CXX_TRACE(logger_, "PeriodicGi: " << now);
    // A run that comes before the due time only starts the task again for the rest of the wait. A
    // due time that was never set is special and counts as due. When both times are equal the task
    // is started once more for that same moment.
    if (nextGiTime_.is_special() || nextGiTime_ < now) {
        RefreshAllValues();
        // The schedule is read again after each refresh, so a changed setting takes effect without
        // a restart. The refresh itself has already happened when the setting turns out to be
        // unusable.
        if (!ReadGiSchedule(now)) return;
    }
    LOG4CXX_TRACE(logger_, "Next PeriodicGi at " << nextGiTime_);
    if (giTask_ != nullptr) giTask_->StartAt(nextGiTime_);
}

// Raises the request and does not synchronise itself; the protocol finds the request through
// IsTimesyncRequested. The next interval is counted from this run.
void CProtocol::DoPeriodicTimesync(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    RequestTimesync();
    if (timesyncTask_ != nullptr) timesyncTask_->StartIn(timesyncInterval_);
}

// Leaves two traces: a flag, and a record in the protocol's event queue.
void CProtocol::RefreshAllValues() {
    refreshAllRequested_ = true;
    const auto image = coreToProt::SEventRefreshAllValues().Encode();
    PutEvent(coreToProt::RefreshAllValues, image.data(), static_cast<uint32_t>(image.size()));
    LOG4CXX_INFO(logger_, "Refresh all values");
}

// Same record image as for all values; the event code and the separate flag are what limit the
// request to counters.
void CProtocol::RefreshCounterValues() {
    refreshCounterRequested_ = true;
    const auto image = coreToProt::SEventRefreshAllValues().Encode();
    PutEvent(coreToProt::RefreshCounterValues, image.data(), static_cast<uint32_t>(image.size()));
    LOG4CXX_INFO(logger_, "Refresh all values");
}

void CProtocol::BindTimeSyncTask() {
    LOG4CXX_DEBUG(logger_, "BindTimeSyncTask()");
    // The first request is thus made right away, and DoPeriodicTimesync then repeats it at the
    // interval.
    if (timesyncTask_ != nullptr) timesyncTask_->Trigger();
}

// The request flag is read, set and cleared under lock_, so the task and the protocol may use it
// from different threads. The mutex is recursive, which allows these calls from code that already
// holds it.
void CProtocol::RequestTimesync() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    timesyncRequested_ = true;
}

bool CProtocol::IsTimesyncRequested() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return timesyncRequested_;
}

void CProtocol::ClearTimesyncRequest() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    timesyncRequested_ = false;
}

void CProtocol::logToPcap(const char* data, uint32_t length) {
    // Leaves before the bytes are encoded when nobody records packets, and protects the line below
    // from a null logger.
    if (!pcapLogger_ || !pcapLogger_->isInfoEnabled()) return;
    LOG4CXX_INFO(pcapLogger_,
                 log4cxx::PcapLayout::EncodeBytes(reinterpret_cast<const uint8_t*>(data), static_cast<unsigned>(length)));
}

// ---------------------------------------------------------------------------------------------
// Input path

namespace {

// Collects the quality flags into the bit set of an event. GwTime marks a time stamp taken from
// the gateway's clock; FillTime relies on it to keep such a time from being passed on as the
// device's.
uint32_t InputBits(bool gwTime, bool invalid, bool notTopical, bool interrogated, bool timeInvalid) {
    uint32_t bits = 0;
    if (gwTime) bits |= Bitmask::GwTime;
    if (invalid) bits |= Bitmask::Invalid;
    if (notTopical) bits |= Bitmask::NotTopical;
    if (timeInvalid) bits |= Bitmask::TimeInv;
    if (interrogated) bits |= Bitmask::GI;
    return bits;
}

// Counts, builds and delivers one value into the object's chain; a failing chain is reported by
// the chain error log (rate-limited, with the object id), NoChange ends silently.
template <class Object, class V>
void DeliverInput(Object& object, const V& value, uint32_t bits, const ptime& time, bool tagged, int8_t source) {
    // Counted before the event is built, so a value that cannot be turned into an event still
    // shows in the object's statistics.
    object.CountReceivedEvent(bits);
    boost::shared_ptr<Gateway::Value::EventInterface> event;
    try {
        event = Db::InputEventMaker<typename Object::EventType>::Make(value, bits, time);
        // The source accompanies a time tag from the protocol; events stamped by the gateway keep
        // the source they were created with.
        if (tagged) event->SetSource(source);
    } catch (const std::exception&) {
        return;
    }
    object.Deliver(event);
}

template <class Object, class V>
void AddInput(CProtocol& protocol, const std::vector<Object*>* list, const char* kind, uint32_t index, const V& value,
              uint32_t bits, const ptime& time, bool tagged, int8_t source) {
    Object* object = nullptr;
    try {
        // A protocol without registered objects is handled like an unknown index: both end in the
        // error line below, and the value is dropped.
        if (list == nullptr) throw Db::ObjectNotFound();
        object = GenericProtocolAccess::FindByIndex(*list, index);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(protocol.GetLogger(), kind << e.what() << ", " << index);
        return;
    }
    DeliverInput(*object, value, bits, time, tagged, source);
}

}  // namespace

// For values without a time tag: the gateway's current time is used and marked as such. While
// signals are blocked the value is discarded, not kept for later. The unnamed arguments have no
// effect.
void CProtocol::AddDigitalInput(uint32_t index, uint8_t value, bool, bool invalid, bool notTopical, bool,
                                bool interrogated) {
    if (IsSignalsBlocked()) return;
    const uint32_t bits = InputBits(true, invalid, notTopical, interrogated, false);
    AddInput(*this, protocolAccess_ ? &protocolAccess_->GetDigitalInputs() : nullptr, "Add DI ", index,
             static_cast<uint32_t>(value), bits, protocol::UtcNow(), false, 0);
}

// For values with the device's own time tag. Time and source are passed on, and an invalid time is
// marked by a bit while the event keeps the given time.
void CProtocol::AddDigitalInput(uint32_t index, uint8_t value, bool, bool invalid, bool notTopical, bool,
                                const ptime& time, bool timeInvalid, bool interrogated, int8_t source) {
    if (IsSignalsBlocked()) return;
    const uint32_t bits = InputBits(false, invalid, notTopical, interrogated, timeInvalid);
    AddInput(*this, protocolAccess_ ? &protocolAccess_->GetDigitalInputs() : nullptr, "Add DI ", index,
             static_cast<uint32_t>(value), bits, time, true, source);
}

// Adds to the common quality bits those that only measured values have: overflow, a transient step
// position and the normalised form. The value itself is handed on unscaled.
void CProtocol::AddAnalogInput(uint32_t index, double value, bool normalized, bool invalid, bool notTopical,
                               bool overflow, bool transient, bool, bool interrogated) {
    if (IsSignalsBlocked()) return;
    uint32_t bits = InputBits(true, invalid, notTopical, interrogated, false);
    if (overflow) bits |= Bitmask::Overflow;
    if (transient) bits |= Bitmask::Step_Pos_Transient;
    if (normalized) bits |= Bitmask::Normalized;
    AddInput(*this, protocolAccess_ ? &protocolAccess_->GetAnalogInputs() : nullptr, "Add AI ", index, value, bits,
             protocol::UtcNow(), false, 0);
}

// As above, but with the device's time, its validity and its source in place of the gateway's
// clock.
void CProtocol::AddAnalogInput(uint32_t index, double value, bool normalized, bool invalid, bool notTopical,
                               bool overflow, bool transient, const ptime& time, bool timeInvalid, bool,
                               bool interrogated, int8_t source) {
    if (IsSignalsBlocked()) return;
    uint32_t bits = InputBits(false, invalid, notTopical, interrogated, timeInvalid);
    if (overflow) bits |= Bitmask::Overflow;
    if (transient) bits |= Bitmask::Step_Pos_Transient;
    if (normalized) bits |= Bitmask::Normalized;
    AddInput(*this, protocolAccess_ ? &protocolAccess_->GetAnalogInputs() : nullptr, "Add AI ", index, value, bits,
             time, true, source);
}

// A counter's carry shares the overflow bit with the analog values; GetCounterInput turns the same
// bit back into OVF for the peer.
void CProtocol::AddCounterInput(uint32_t index, int32_t value, bool invalid, bool notTopical, bool carry,
                                bool adjusted, bool, bool interrogated) {
    if (IsSignalsBlocked()) return;
    uint32_t bits = InputBits(true, invalid, notTopical, interrogated, false);
    if (carry) bits |= Bitmask::Overflow;
    if (adjusted) bits |= Bitmask::Adjusted;
    AddInput(*this, protocolAccess_ ? &protocolAccess_->GetCounters() : nullptr, "Add CI ", index, value, bits,
             protocol::UtcNow(), false, 0);
}

void CProtocol::AddCounterInput(uint32_t index, int32_t value, bool invalid, bool notTopical, bool carry,
                                bool adjusted, const ptime& time, bool timeInvalid, bool, bool interrogated,
                                int8_t source) {
    if (IsSignalsBlocked()) return;
    uint32_t bits = InputBits(false, invalid, notTopical, interrogated, timeInvalid);
    if (carry) bits |= Bitmask::Overflow;
    if (adjusted) bits |= Bitmask::Adjusted;
    AddInput(*this, protocolAccess_ ? &protocolAccess_->GetCounters() : nullptr, "Add CI ", index, value, bits, time,
             true, source);
}

namespace {

using Entry = Db::DataEventBufferInterface::EntryPtr;
using BufferLock = std::unique_lock<std::mutex>;

}  // namespace

// The command and response path (admission, sending, answers and time-outs) is in
// CProtocolCommands.cpp.

std::string CProtocol::DescribeConnection() const {
    // An empty text means that there is nothing to describe: no channel, no port, or a port lookup
    // that failed.
    if (channel_ == nullptr || channel_->GetPortCount() == 0) return {};
    try {
        const ChannelIface::PortSharedPtr port = channel_->GetActivePort();
        return port ? port->DescribeConnection() : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Event pulling for controlled stations

template <class Object>
bool CProtocol::HasEvents(const std::vector<Object*>& list) {
    // Tells whether some object has an event ready at the front of its buffer. A front entry that
    // may not be handed out yet does not count, matching what GetInputEvent would skip. Nothing is
    // removed, and a failing buffer does not hide the events of the others.
    if (IsSignalsBlocked()) return false;
    for (Object* object : list) {
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            // The buffer is shared with the side that fills it, so the emptiness test and the look
            // at the front have to happen under one lock.
            BufferLock lock(buffer->GetMutex());
            if (!buffer->IsEmpty() && buffer->MayHandOut(*buffer->Front())) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

bool CProtocol::HasDigitalInputEvents() { return protocolAccess_ && HasEvents(protocolAccess_->GetDigitalInputs()); }
bool CProtocol::HasAnalogInputEvents() { return protocolAccess_ && HasEvents(protocolAccess_->GetAnalogInputs()); }
bool CProtocol::HasCounterInputEvents() { return protocolAccess_ && HasEvents(protocolAccess_->GetCounters()); }
bool CProtocol::HasDigitalOutputEvents() { return protocolAccess_ && HasEvents(protocolAccess_->GetDigitalOutputs()); }
bool CProtocol::HasAnalogOutputEvents() { return protocolAccess_ && HasEvents(protocolAccess_->GetAnalogOutputs()); }

namespace {

// Has three outcomes. Without a time the record stays untouched; with the gateway's own time only
// TIME_INV is filled; with a device time the time and source follow too. The caller must therefore
// pass a record whose time fields already mean "no time".
template <class Record>
void FillTime(Record& record, const Gateway::Value::EventInterface& event) {
    const Bitmask& bits = event.GetBits();
    if (!event.HasTime()) return;
    record.TIME_INV = bits.Test(Bitmask::TimeInv);
    if (!bits.Test(Bitmask::GwTime)) {
        record.time = event.GetTime();
        record.source = event.GetSource();
    }
}

// A measured value (analog, count) that goes out without time tag and of good quality: a peer
// cannot tell its age, so once a newer event of its object waits behind it, it is history the
// peer could take for the current value.
bool Superseded(Gateway::Database::DataEventBufferInterface& buffer, const Gateway::Value::DataAcknowledgement& entry) {
    // Digital values are excluded because each of their changes counts. An event with a device
    // time or of bad quality is kept as well, since the peer can tell its age or its state. The
    // caller holds the buffer's lock, so the queue size cannot change during the test.
    const auto type = entry.GetObjectType();
    if (type != Gateway::Object::AI && type != Gateway::Object::CN) return false;
    const Bitmask& bits = entry.GetBits();
    if (entry.HasTime() && !bits.Test(Bitmask::GwTime)) return false;
    if (bits.Test(Bitmask::Invalid) || bits.Test(Bitmask::NotTopical)) return false;
    return buffer.GetQueueSize() > 1;
}

}  // namespace

// Hands out at most one event per call and returns its object's index, or -1. The cursor survives
// between calls and moves past the object just served, so objects take turns: if A, B and C hold
// two events each, the calls give A1, B1, C1, A2, B2, C2. One busy object thus cannot keep the
// others waiting.
template <class Object, class Record, class Fill>
int32_t CProtocol::GetInputEvent(const std::vector<Object*>& list,
                                 typename std::vector<Object*>::const_iterator& cursor, InputScan& scan,
                                 Record& record, Fill fill, const char* kindCounter, uint32_t kind) {
    // A station of thousands of objects is asked for events every few milliseconds: once a look
    // over all of them found none, the next one waits until a buffer took an event, or a second
    // (for events that come into a buffer without its change signal).
    static constexpr std::chrono::seconds kLookAgainAfter{1};
    if (IsSignalsBlocked() || list.empty()) return -1;
    // Marks a call that covers the list from its beginning. Only such a call may conclude that no
    // object has an event; one that starts in the middle has seen just the rest.
    const bool whole = cursor == list.end() || cursor == list.begin();
    uint64_t changes = 0;
    std::chrono::steady_clock::time_point now;
    if (whole) {
        // The counter is read before the buffers are looked at. An event that arrives during the
        // look then changes it afterwards, and the next call does not mistake the look for up to
        // date.
        changes = Db::DataEventBufferInterface::ChangeCount().load(std::memory_order_acquire);
        now = std::chrono::steady_clock::now();
        // All three conditions must hold to skip the look: the last full one found nothing, no
        // buffer reported a change since, and less than a second has passed.
        if (scan.empty && scan.changes == changes && now - scan.at < kLookAgainAfter) return -1;
        scan.empty = false;
        cursor = list.begin();
    }
    for (; cursor != list.end(); ++cursor) {
        Object* object = *cursor;
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            // Held until the entry has been copied into the record and erased, so the front cannot
            // be replaced in between.
            BufferLock lock(buffer->GetMutex());
            if (buffer->IsEmpty()) continue;
            // Example for the loop below: untimed analog values 10, 11 and 12 of good quality
            // wait. 10 and 11 are dropped, and 12 stays because nothing waits behind it. If 11
            // were invalid, the loop would stop there and 11 would go out first.
            Entry entry = buffer->Front();
            // Of the untimed measured values of good quality that waited (the peer took none for
            // a while: no connection, a full window), only the object's latest goes out; the older
            // ones leave the buffer, and the partner's mirror, unsent.
            while (!entry->IsAcknowledged() && Superseded(*buffer, *entry)) {
                object->Log("event", entry.get(), "superseded, not sent");
                buffer->EraseById(entry->GetSeq());
                entry = buffer->Front();
            }
            // A value not known yet waits while the one it stands for may still come.
            if (!buffer->MayHandOut(*entry)) continue;
            if (!entry->IsAcknowledged()) {
                LUMOX_COUNT("input_events_sent_to_protocol_total");
                MetricsRegistry::Increment(kindCounter);
                object->Log("event", entry.get(), "sent");
                // The mark keeps an entry from being sent a second time: one found marked at the
                // front is erased further down instead.
                entry->Acknowledge();
                LUMOX_COUNT("input_events_delivery_ack_set_total");
                fill(record, *entry);
                FillTime(record, *entry);
                LUMOX_COUNT("input_events_delivery_erase_total");
                // The late release needs both a protocol that reports the peer's acknowledgements
                // and a buffer with a mirror at the partner. Otherwise the event is finished as
                // soon as it is handed over.
                if (confirmsInputEvents_ && buffer->IsMirrored()) {
                    // The partner keeps it until the peer has acknowledged it.
                    unconfirmed_.Add(kind, object->GetIndex(), buffer, entry);
                    // Removes the local entry only. The shared pointer stored in unconfirmed_
                    // keeps the entry alive, so ConfirmInputEvent can later erase the partner's
                    // copy by its sequence number.
                    buffer->EraseKeepingMirror(entry->GetSeq());
                } else {
                    buffer->EraseById(entry->GetSeq());
                }
                const auto index = static_cast<int32_t>(object->GetIndex());
                // The return bypasses the loop's own increment. Without this step the next call
                // would serve the same object again and the turns would be lost.
                ++cursor;
                return index;
            }
            LUMOX_COUNT("input_events_delivery_already_acked_total");
            LUMOX_COUNT("input_events_delivery_acked_erased_total");
            LUMOX_COUNT("input_events_delivery_erase_total");
            buffer->EraseById(entry->GetSeq());
        } catch (const std::exception& e) {
            // An error with one object is counted and logged, and the search goes on with the
            // next.
            LUMOX_COUNT("input_events_delivery_error_total");
            LOG4CXX_ERROR(logger_, "failed to get event: " << e.what());
        }
    }
    // Reached when no object gave an event. Only a full look is remembered as empty; after a
    // partial one the cursor stands at the end, and the next call starts a full look.
    if (whole) {
        scan.empty = true;
        scan.changes = changes;
        scan.at = now;
    }
    return -1;
}

// Supplies the list, the cursor and the way a digital event fills the record; GetInputEvent does
// the rest. The cursor belongs to the registered objects, hence -1 before Register.
int32_t CProtocol::GetDigitalInput(CDatabaseEngine::SDigitalInput& record) {
    if (protocolAccess_ == nullptr) return -1;
    return GetInputEvent(
        protocolAccess_->GetDigitalInputs(), protocolAccess_->mDiCursor, digitalScan_, record,
        [](CDatabaseEngine::SDigitalInput& r, const Gateway::Value::EventInterface& e) {
            r.value = static_cast<uint8_t>(e.GetUnsigned());
            r.INV = e.GetBits().Test(Bitmask::Invalid);
            r.NT = e.GetBits().Test(Bitmask::NotTopical);
        },
        "input_events_sent_to_protocol_di_total", protToCore::DigitalInputKind);
}

// The measured value goes out as a double with its quality bits. Whether it is normalised is told
// by NORM and not converted here.
int32_t CProtocol::GetAnalogInput(CDatabaseEngine::SAnalogInput& record) {
    if (protocolAccess_ == nullptr) return -1;
    return GetInputEvent(
        protocolAccess_->GetAnalogInputs(), protocolAccess_->mAiCursor, analogScan_, record,
        [](CDatabaseEngine::SAnalogInput& r, const Gateway::Value::EventInterface& e) {
            const Bitmask& b = e.GetBits();
            r.value = e.GetDouble();
            r.NORM = b.Test(Bitmask::Normalized);
            r.OVF = b.Test(Bitmask::Overflow);
            r.STEP = b.Test(Bitmask::Step_Pos_Transient);
            r.INV = b.Test(Bitmask::Invalid);
            r.NT = b.Test(Bitmask::NotTopical);
        },
        "input_events_sent_to_protocol_ai_total", protToCore::AnalogInputKind);
}

int32_t CProtocol::GetCounterInput(CDatabaseEngine::SCounterInput& record) {
    if (protocolAccess_ == nullptr) return -1;
    return GetInputEvent(
        protocolAccess_->GetCounters(), protocolAccess_->mCnCursor, counterScan_, record,
        [](CDatabaseEngine::SCounterInput& r, const Gateway::Value::EventInterface& e) {
            const Bitmask& b = e.GetBits();
            // The fraction is cut off towards zero, so -1.9 becomes -1. Values outside the 32-bit
            // range are held at its limits, since casting them would be undefined: 3000000000
            // gives 2147483647.
            const double v = std::trunc(e.GetDouble());
            r.value = v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
            r.INV = b.Test(Bitmask::Invalid);
            r.NT = b.Test(Bitmask::NotTopical);
            r.OVF = b.Test(Bitmask::Overflow);
            r.ADJ = b.Test(Bitmask::Adjusted);
        },
        "input_events_sent_to_protocol_cn_total", protToCore::CounterInputKind);
}

std::string CProtocol::NoDiText(const char* what) const {
    return std::string(what) + idString_ + ", procotol comment: " + comment_;
}

// Completes what GetInputEvent began for a mirrored buffer: kind and index find the event that was
// handed out, and the partner's copy is erased. An acknowledgement with no waiting event is
// ignored.
void CProtocol::ConfirmInputEvent(uint32_t kind, uint32_t index) {
    const UnconfirmedEvents::Waiting confirmed = unconfirmed_.Acknowledge(kind, index);
    if (confirmed.buffer == nullptr || !confirmed.entry) return;
    const uint64_t eventId = confirmed.entry->GetSeq();
    try {
        BufferLock lock(confirmed.buffer->GetMutex());
        confirmed.buffer->EraseMirrored(eventId);
    } catch (const std::exception& e) {
        // A failure leaves the copy at the partner and is logged; it does not disturb the handling
        // of the peer's acknowledgement.
        LOG4CXX_WARN(logger_, "Acknowledged event " << eventId << " stays with the partner: " << e.what());
        return;
    }
    LOG4CXX_DEBUG(logger_, "Event " << eventId << " of buffer " << confirmed.buffer->GetId()
                                    << " acknowledged by the peer");
}

// Not a pure query: acknowledged entries at the front of each buffer are erased on the way, up to
// the first object with a fresh one. It thereby clears the path for GetDigitalInputEvent.
bool CProtocol::HasUnacknowledgedDigitalInputEvent() {
    if (IsSignalsBlocked() || protocolAccess_ == nullptr) return false;
    for (Db::DigitalInputObject* object : protocolAccess_->GetDigitalInputs()) {
        try {
            Db::DataEventBufferInterface* buffer = object->GetBuffer();
            if (buffer == nullptr) continue;
            BufferLock lock(buffer->GetMutex());
            while (!buffer->IsEmpty() && buffer->Front()->IsAcknowledged()) buffer->EraseById(buffer->Front()->GetSeq());
            if (!buffer->IsEmpty()) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

// Returns the first fresh event and leaves it in its buffer, so a second call gives the same one
// until AcknowledgeEvent has marked it. The event is removed by a later call that finds the mark.
// With no event to give it throws, so callers ask HasUnacknowledgedDigitalInputEvent first.
boost::shared_ptr<Gateway::Value::EventInterface> CProtocol::GetDigitalInputEvent() {
    if (protocolAccess_ == nullptr || protocolAccess_->GetDigitalInputs().empty())
        throw std::runtime_error(NoDiText("no digital input objects for protocol "));
    for (Db::DigitalInputObject* object : protocolAccess_->GetDigitalInputs()) {
        Db::DataEventBufferInterface* buffer = object->GetBuffer();
        if (buffer == nullptr) continue;
        BufferLock lock(buffer->GetMutex());
        if (buffer->IsEmpty()) continue;
        Entry entry = buffer->Front();
        if (!entry->IsAcknowledged()) return entry;
        // One marked entry is erased per object and call, and the search then moves to the next
        // object. A fresh event behind the erased one becomes visible at the next call, or at once
        // if the query above has cleared the marked entries before.
        buffer->EraseById(entry->GetSeq());
    }
    throw std::runtime_error(NoDiText("no digital input events for protocol "));
}

// Looks for a buffer that is not empty; whether its front is already acknowledged is not
// considered. Like GetDigitalInputEvent it throws when nothing is found.
Db::DigitalInputObject* CProtocol::FindDigitalInputWithEvent() {
    if (protocolAccess_ == nullptr || protocolAccess_->GetDigitalInputs().empty())
        throw std::runtime_error(NoDiText("no digital input objects for protocol "));
    for (Db::DigitalInputObject* object : protocolAccess_->GetDigitalInputs()) {
        Db::DataEventBufferInterface* buffer = object->GetBuffer();
        if (buffer == nullptr) continue;
        BufferLock lock(buffer->GetMutex());
        if (!buffer->IsEmpty()) return object;
    }
    throw std::runtime_error(NoDiText("no digital input events for protocol "));
}

void CProtocol::AcknowledgeEvent(const boost::shared_ptr<Gateway::Value::EventInterface>& event) {
    // The event must be one taken from a buffer: the cast to a reference throws std::bad_cast for
    // an event without an acknowledgement state, and a null pointer is not allowed.
    dynamic_cast<Gateway::Value::DataAcknowledgement&>(*event).Acknowledge();
}

// ---------------------------------------------------------------------------------------------
// Registration and web API

void CProtocol::Register() {
    // Comes first because it throws without a database, before anything has been created, and
    // because it provides the time zone that the registration passes on.
    Db::Database& database = RegistrationDatabase();
    // A second registration would replace the lists while events, sides and cursors still refer to
    // the first ones.
    if (protocolAccess_ != nullptr) throw std::runtime_error("protocol objects registered twice");
    auto access = std::make_unique<GenericProtocolAccess>(database.GetObjectLocator(), database.GetMainLatestValues(),
                                                          database.GetOutputsLatestValues());
    // Stored before the objects are added: if their registration throws, the destructor still
    // releases the lists.
    protocolAccess_ = access.release();
    RegisterObjects(*protocolAccess_, false);
    SetObjectIndexesFromSetup();
    ReadObjectSides();
    // The cursors are iterators into the lists and become invalid when a list grows, so they are
    // set only after the last object has been added.
    protocolAccess_->ResetCursors();
    ConfigureStatusObject();
}

Db::Database& CProtocol::RegistrationDatabase() {
    GatewayIface* gateway = GetGateway();
    if (gateway == nullptr || gateway->GetDatabase() == nullptr) throw std::runtime_error("no gateway database");
    // Covers a protocol registered without a zone so far. If UTC applies the pointer stays null
    // and the lookup repeats, but its message is logged only once.
    if (!timezone_) ConfigureTimezone(protocolNode_);
    return *gateway->GetDatabase();
}

// Requires a gateway; FillObjectAccess ensures that by calling RegistrationDatabase first. The
// name is set beforehand so that the access already carries it when the database fills it.
void CProtocol::ProvideObjectAccess(Db::Database& database, Db::Access& access) {
    access.SetName(displayPath_);
    database.ProvideAccess(node_, dbLogger_, timezone_, GetGateway()->GetTaskIo(), &access);
}

void CProtocol::FillObjectAccess(Db::Access& access, bool ioaBufferInRam, const ObjectFill& fill) {
    ProvideObjectAccess(RegistrationDatabase(), access);
    bool aiCnToMemory = true;
    RegistrationBufferPlacement(ioaBufferInRam, aiCnToMemory);
    GatewayIface* gateway = GetGateway();
    fill(gateway->GetGatewayObjects(), gateway->GetTaskIo(), ioaBufferInRam, aiCnToMemory);
    // Published last: until the objects are complete Access() keeps throwing, and if the fill
    // fails no half-filled access is left behind.
    SetAccess(&access);
}

void CProtocol::RegistrationBufferPlacement(bool& ioaBufferInRam, bool& aiCnToMemory) const {
    auto& settings = Gateway::System::Settings::Instance();
    // A missing setting ends the registration with an exception. BufferPlacement alone would
    // accept it and use "default".
    if (!settings.HasValue("db.buffer.policy")) throw boost::bad_any_cast();
    BufferPlacement(ioaBufferInRam, aiCnToMemory);
    LOG4CXX_INFO(logger_, "ioaBufferInRam: " << (ioaBufferInRam ? 1 : 0) << ", aiCnToMemory: " << (aiCnToMemory ? 1 : 0));

    const XmlConfig::XMLNodeExt type = protocolNode_.GetChild("Type");
    const std::string typeText = Text(type.GetText());
    const bool isMaster = XmlConfig::IsTrue(type.GetAttribute("isMaster"));
    // The two exceptions for controlled stations come after the general policy and therefore
    // override it: an OPC UA server does not keep analog values and counters in memory, and a web
    // server has its buffer in RAM whatever the policy says.
    if (!isMaster && typeText == "OPC UA") aiCnToMemory = false;
    if (!isMaster && typeText == "WebServer") ioaBufferInRam = true;
}

// Decides from weakest to strongest: the policy in the setup, then a redundant pair, which uses
// RAM, then the system setting unless it is "default". A pair with the setting "sqlite" ends with
// false for both results; with "default" it gets true for both.
void CProtocol::BufferPlacement(bool& ioaBufferInRam, bool& aiCnToMemory) const {
    GatewayIface* gateway = GetGateway();
    std::string setupPolicy;
    if (SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr) {
        const XmlConfig::XMLNodeExt config = XmlConfig::XMLNodeExt(setup->GetSetupNode()).GetChild("Config");
        int i = 0;
        for (XmlConfig::XMLNodeExt item = config.GetChild("item", &i); !item.isEmpty();
             item = config.GetChild("item", &i)) {
            // The first matching item decides; later ones with the same key are not read.
            if (Text(item.GetAttribute("key")) == "db.buffer.policy") {
                setupPolicy = Text(item.GetAttribute("value"));
                break;
            }
        }
    }
    const bool pair = gateway != nullptr && (gateway->IsPriSecPrimary() || gateway->IsPriSecSecondary());
    ioaBufferInRam = pair ? true : setupPolicy == "memory";
    auto& settings = Gateway::System::Settings::Instance();
    const std::string policy =
        settings.HasValue("db.buffer.policy") ? settings.Get<std::string>("db.buffer.policy") : "default";
    if (policy != "default") ioaBufferInRam = policy == "memory";
    // Depends on the system setting alone. A setup policy of "sqlite" with the setting "default"
    // therefore still gives true here.
    aiCnToMemory = policy != "sqlite";
}

// Replies to the topic "config" only. For another topic it returns true without a reply, and a
// request that lacks the topic throws.
bool CProtocol::DoWebApi(const WebRequestPtr& request) {
    boost::property_tree::ptree tree = request->GetParams();
    const std::string topic = tree.get<std::string>("topic");
    if (topic != "config") return true;
    // The reply is built on a copy of the request's parameters, so the caller gets them back
    // together with the configuration.
    tree.put("type", "oapi");
    tree.put("source", "Protocol");
    tree.put("sIdString", idString_);
    tree.put("bIsMaster", master_);
    tree.put("bIsTimesync", timesyncEnabled_);
    tree.put("bIsTimesyncInterval", to_simple_string(timesyncInterval_));
    tree.put("bIsPeriodicTimesync", periodicTimesync_);
    tree.put("bIsGiForwarding", giForwarding_);
    // The first value is the configured limit, the second the current count of time-outs, so a
    // display can show how near the device is to removal.
    tree.put("uTimeoutRemoveCountMax", status_.GetTimeoutRemoveCount());
    tree.put("uTimeoutRemoveCount", status_.GetTimeoutCounter());
    tree.put("uRemoveFromPollDuration", to_simple_string(status_.GetTimeoutRemoveTime()));
    // Remains in the reply when the type element is absent or empty, so the field is present in
    // either case.
    std::string protocolType = "uninitialized";
    try {
        const char* text = protocolNode_.GetChild("Type").GetText();
        if (text != nullptr && *text != '\0') protocolType = text;
    } catch (...) {
    }
    tree.put("sProtocolType", protocolType);
    request->Reply(tree);
    return true;
}

// Null when the channel has no active port; the caller must test for it. The buffer belongs to the
// port that is active now and has to be fetched again after a change of port.
Gateway::Port::IoBuffer* Channel2Protocol::GetPortBuffer() {
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    return port ? port->GetIoBuffer() : nullptr;
}
