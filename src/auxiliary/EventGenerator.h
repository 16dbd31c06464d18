#pragma once
// The event generator: a protocol that talks to no device and fills its own data points on
// timers, one task per point on the gateway's task runner. Protocol type 13, "EventGenerator"
// in the setup.
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "auxiliary/GeneratorAnalog.h"
#include "auxiliary/GeneratorCounter.h"
#include "auxiliary/GeneratorDigital.h"
#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "protocol/CProtocol.h"

namespace Gateway::Protocol::EventGenerator {

// A generator output: an ordinary output object; commands take the ordinary output path.
template <class OUTPUT>
class RandomOutObject : public OUTPUT {
public:
    RandomOutObject(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);
};

using GeneratorAccess = Database::ProtocolAccess<Digital, RandomOutObject<Database::DigitalOutputObject>, Analog,
                                                 RandomOutObject<Database::AnalogOutputObject>, Counter>;

class Random : public Channel2Protocol {
public:
    Random(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~Random() override;

    // "period" sets the objects' periods; other topics go to the base.
    bool DoWebApi(const WebRequestPtr& request) override;
    bool HasRequestedDelay() const override { return true; }
    // An hour from now: the channel has nothing to do for the generator.
    boost::posix_time::ptime TakeRequestedDelay() override;
    // Reads PollingDelay, then the base configuration.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // Builds the objects.
    void Register() override;
    // Creates every object's task and generates once per object.
    void CoreConfigured() override;
    ProcessReturnValue Process() override { return Success; }

    // Gives every object the period by the rule of its kind; a period of zero or less is
    // refused with a warning and changes nothing. Returns whether it was applied.
    bool ApplyPeriod(const boost::posix_time::time_duration& period);
    // Runs every object's task once at once.
    void TriggerAll();

    GeneratorAccess* GetGeneratorAccess() const { return access_.get(); }
    // The digital, analog and counter objects, in that order.
    std::vector<GeneratorObject*> GetGeneratorObjects() const;

private:
    void HideApiKeys();

    std::unique_ptr<GeneratorAccess> access_;
};

// Registers the event generator with the protocol factory; the program calls it at start.
void RegisterEventGenerator();

}  // namespace Gateway::Protocol::EventGenerator
