/*
 * Runs a protocol with no device behind it: its inputs and counters make their own events on
 * timers, while the protocol builds, times and triggers them. Register has to come first, as it
 * creates access_, from which the other methods take their objects; Configure can then set the
 * periods, and CoreConfigured starts the tasks. Later a web request with the topic "period"
 * changes the periods through ApplyPeriod and runs the tasks through TriggerAll. Outputs get no
 * timer, since GetGeneratorObjects leaves them out.
 */
#include "auxiliary/EventGenerator.h"

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include "auxiliary/PriceSource.h"
#include "database/Database.h"
#include "protocol/GatewayIface.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/WebApiRequest.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "setup/SetupProtocol.h"

namespace Gateway::Protocol::EventGenerator {

namespace pt = boost::posix_time;

template <class OUTPUT>
RandomOutObject<OUTPUT>::RandomOutObject(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
    : OUTPUT(setup, links) {
    std::ostringstream dump;
    // The base depends on the template parameter, so its members are found only through this->.
    this->Dump(dump);
    LOG4CXX_DEBUG(this->GetSetupLogger(), this->GetComment() << " - " << dump.str());
}

// The constructor's body is in this source alone, so both output kinds named in GeneratorAccess
// are instantiated here; without that, other sources would not link.
template class RandomOutObject<Database::DigitalOutputObject>;
template class RandomOutObject<Database::AnalogOutputObject>;

Random::Random(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node) {
    ProtocolIdString("Random");
    LOG4CXX_TRACE(GetSetupLogger(), "Random Event Generator Construct");
}

Random::~Random() {
    // The objects' tasks stop before the objects go.
    for (GeneratorObject* object : GetGeneratorObjects()) object->StopTask();
}

pt::ptime Random::TakeRequestedDelay() { return protocol::UtcNow() + pt::hours(1); }

void Random::Register() {
    LOG4CXX_TRACE(GetSetupLogger(), "Random Event Generator Register");
    const auto& settings = Gateway::System::Settings::Instance();
    // Has is asked first, so a setting that is absent is not read and raises no error message.
    if (settings.Has(kEventsPerMinuteSetting) && settings.GetUInt(kEventsPerMinuteSetting) == 0) {
        LOG4CXX_ERROR(GetSetupLogger(), kEventsPerMinuteSetting << " of 0 refused: " << kDefaultEventsPerMinute
                                                                << " events per minute");
    }
    // Must run before RegisterObjects: the objects' constructors read their comments and log them,
    // and Analog collects its key by id at that point.
    HideApiKeys();
    Database::Database& database = RegistrationDatabase();
    // A second call would replace objects whose tasks may be running, so it throws instead.
    if (access_) throw std::runtime_error("protocol objects registered twice");
    access_ = std::make_unique<GeneratorAccess>(database.GetObjectLocator(), database.GetMainLatestValues(),
                                                database.GetOutputsLatestValues());
    RegisterObjects(*access_, false);
    setAsInitialized();
}

void Random::HideApiKeys() {
    // The key of an "apikey:" comment word leaves the in-memory comment before any object reads
    // it (logs, dumps, logger and task names); the object takes it from the keys kept by id.
    const XmlConfig::XMLNodeExt objects = GetXmlNode().GetChild("Objects");
    int index = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
         element = objects.GetChild("Object", &index)) {
        const std::string comment = element.GetAttribute("comment");
        std::string key;
        // TakeApiKeyWord returns the comment without the key and puts the key in its second
        // argument; an unchanged comment means there is nothing to keep.
        const std::string hidden = TakeApiKeyWord(comment, key);
        if (hidden == comment) continue;
        element.SetAttribute("comment", hidden);
        KeepApiKey(element.GetAttribute("id"), key);
    }
}

void Random::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    LOG4CXX_TRACE(GetSetupLogger(), "Random Event Generator Configure");
    const XmlConfig::XMLNodeExt delay = protocolNode.GetChild("PollingDelay");
    if (!delay.isEmpty()) {
        const std::string text = delay.GetText();
        const auto period = ParseDuration(text);
        // Text that is no duration ends the configuration with an exception, while a readable
        // period of zero or less is only refused by ApplyPeriod with a warning. Without the
        // element the objects keep the periods they were built with.
        if (!period) throw std::runtime_error("PollingDelay is not a duration: " + text);
        LOG4CXX_DEBUG(GetSetupLogger(), "Period value from setup: " << *period);
        ApplyPeriod(*period);
    }
    CProtocol::Configure(protocolNode);
}

std::vector<GeneratorObject*> Random::GetGeneratorObjects() const {
    std::vector<GeneratorObject*> objects;
    // Before Register there are no objects, so the loops over this list, the destructor's
    // included, do nothing.
    if (!access_) return objects;
    for (Digital* o : access_->GetDigitalInputs()) objects.push_back(o);
    for (Analog* o : access_->GetAnalogInputs()) objects.push_back(o);
    for (Counter* o : access_->GetCounters()) objects.push_back(o);
    return objects;
}

bool Random::ApplyPeriod(const pt::time_duration& period) {
    // Special values need their own test: positive infinity, for instance, is above zero and would
    // pass the comparison.
    if (period.is_special() || period <= pt::time_duration(0, 0, 0)) {
        LOG4CXX_WARN(GetLogger(), "period " << period << " refused: the objects keep their periods");
        return false;
    }
    for (GeneratorObject* object : GetGeneratorObjects()) object->SetPeriod(period);
    return true;
}

void Random::TriggerAll() {
    for (GeneratorObject* object : GetGeneratorObjects()) object->TriggerTask();
}

void Random::CoreConfigured() {
    const std::shared_ptr<Gw::TaskIo> tasks = GetGateway()->GetTaskIo();
    for (GeneratorObject* object : GetGeneratorObjects()) {
        // The task is created before the first event because a price object's fetch, started by
        // GenerateEvent, arms that task when it ends; with no task there would be no next fetch.
        object->StartTask(*tasks);
        object->GenerateEvent();
    }
}

bool Random::DoWebApi(const WebRequestPtr& request) {
    const boost::property_tree::ptree& tree = request->GetRequest();
    const std::string topic = tree.get<std::string>("topic", "");
    LOG4CXX_TRACE(GetLogger(), "WebAPI. topic: " << topic);
    if (topic != "period") return CProtocol::DoWebApi(request);
    // The reply starts as a copy of the request, so the page gets its own fields back beside the
    // ones set here.
    boost::property_tree::ptree reply = tree;
    reply.put("type", "oapi");
    reply.put("source", "Protocol");
    // The right to change is checked before the period is read, so a refused session alters
    // nothing; true is still returned because the request has been answered.
    if (!request->MayChange()) {
        LOG4CXX_WARN(GetLogger(), "WebAPI. period refused: the session may not change anything");
        reply.put("error", "not allowed");
        request->Reply(reply);
        return true;
    }
    if (const auto period = ParseDuration(tree.get<std::string>("data", ""))) {
        LOG4CXX_TRACE(GetLogger(), "WebAPI. data: " << *period);
        // Tasks are triggered only if the period was accepted; a duration of 0 seconds gets the
        // error and starts nothing.
        if (ApplyPeriod(*period)) {
            TriggerAll();
        } else {
            reply.put("error", "the period must be above zero");
        }
    }
    request->Reply(reply);
    return true;
}

void RegisterEventGenerator() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_EVENT_GENERATOR,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new Random(a.channel, a.setupProtocol, a.node);
                              });
}

}  // namespace Gateway::Protocol::EventGenerator
