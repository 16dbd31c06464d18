/*
 * Makes the values of an analog input, either by a simple rule or by fetching a price over HTTP.
 * The constructor picks the profile and period from the settings, the object's comment and its
 * Profile node. Each GenerateEvent then either computes and emits a value directly, or starts a
 * thread that fetches the price, emits it and arms the task for the next round. The flag fetching_
 * keeps fetches from overlapping, and the destructor waits for the last one.
 */
#include "auxiliary/GeneratorAnalog.h"

#include "auxiliary/GeneratorProfile.h"

#include <cstdlib>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/system/system_error.hpp>
#include <log4cxx/logger.h>

#include "auxiliary/PriceFetch.h"
#include "database/ChainErrorLog.h"
#include "database/Events.h"
#include "protocol/Clock.h"
#include "protocol/WebApiRequest.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::EventGenerator {

namespace pt = boost::posix_time;

namespace {

// Bits of an event's state word: computed values carry kNormalized, a fetched price carries none,
// and a failed fetch carries kInvalid together with kNotTopical.
constexpr uint32_t kInvalid = 0x1;
constexpr uint32_t kNormalized = 0x20;

// A setting that is absent or cannot be read as a number gives the fallback; a 0 that is set is
// returned as 0.
uint32_t SettingOr(const char* key, uint32_t fallback) {
    const auto& settings = Gateway::System::Settings::Instance();
    try {
        if (settings.Has(key)) return settings.GetUInt(key);
    } catch (const std::exception&) {
    }
    return fallback;
}

struct ModeWord {
    const char* word;
    int32_t profile;
};
// No word here selects the price profile, so a web request can take an object out of it but not
// put one into it.
const ModeWord kModes[] = {{"random", GP_RANDOM},
                           {"linear", GP_LINEAR},
                           {"linear-random", GP_LINEAR_RANDOM},
                           {"seconds-since-day-begin", GP_SECONDS_SINCE_DAY_BEGIN_LOCAL}};

}  // namespace

Analog::Analog(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
    : Database::AnalogInputObject(setup, links) {
    StoreProfile(GP_LINEAR);
    InitLogger(*this);
    std::ostringstream dump;
    Dump(dump);
    LOG4CXX_TRACE(GetSetupLogger(), "Random Analog Object Constructor. " << GetComment() << " - " << dump.str());
    StorePeriod(PeriodFromSetting());

    XmlConfig::XMLNodeExt profile;
    if (HasNode()) profile = GetNode().GetChild("Profile");
    source_ = ReadPriceSource(GetComment(), profile, TakeApiKey(GetId()), ownLogger_);
    // Without a price source the object stays linear, with the period from the setting.
    if (!source_.price) return;
    StoreProfile(GP_API_JSON_ANALOG_1);
    const pt::time_duration minimum = MinimumPricePeriod();
    if (!source_.periodSeconds || *source_.periodSeconds == 0) {
        LOG4CXX_WARN(ownLogger_, "price period missing, 0 or unreadable: " << minimum.total_seconds() << " s");
        // The minimum is a floor: with a minimum of 60 s, a period of 10 becomes 60 and one of 300
        // stays 300.
        StorePeriod(minimum);
    } else if (pt::seconds(static_cast<long>(*source_.periodSeconds)) < minimum) {
        LOG4CXX_WARN(ownLogger_, "price period " << *source_.periodSeconds << " s below the minimum: "
                                                 << minimum.total_seconds() << " s");
        StorePeriod(minimum);
    } else {
        StorePeriod(pt::seconds(static_cast<long>(*source_.periodSeconds)));
    }
    // The key is a credential: over plain http it would travel in the clear.
    sendAuthorization_ = source_.scheme == "https";
    if (!source_.authorization.empty() && source_.scheme == "http") {
        LOG4CXX_ERROR(ownLogger_, "the API key is not sent over http: requests go without Authorization");
    }
}

Analog::~Analog() {
    // The task is stopped first so that it starts no new fetch; the join is needed because the
    // thread uses this object, and destroying a joinable std::thread ends the program.
    StopTask();
    if (fetch_.joinable()) fetch_.join();
}

void Analog::StartTask(Gw::TaskIo& tasks) { StartOneShotTask(tasks, TaskName(*this)); }

pt::time_duration Analog::MinimumPricePeriod() const {
    return pt::seconds(SettingOr(kPriceMinPeriodSetting, kDefaultPriceMinPeriodSec));
}

void Analog::SetPeriod(const pt::time_duration& period) {
    // A price object raises a shorter period to the minimum instead of refusing it, so one period
    // can be given to objects of every kind.
    if (GetProfile() == GP_API_JSON_ANALOG_1 && period < MinimumPricePeriod()) {
        StorePeriod(MinimumPricePeriod());
        return;
    }
    StorePeriod(period);
}

float Analog::RandomValue() {
    // Maps a 31-bit rand() to about -1 to 1: 0 gives nearly -1, 1610612735 gives 0.5 and
    // 2147483647 gives 1.
    return static_cast<float>((static_cast<double>(std::rand()) - 1073741823.0) / 1073741824.0);
}

void Analog::GenerateEvent() {
    Run(*this, [this] {
        const boost::shared_ptr<Value::EventInterface> current = GetValue();
        if (!current) return;
        if (GetProfile() == GP_API_JSON_ANALOG_1) {
            // The result comes later from the fetch thread, so nothing is emitted in this run.
            StartFetch();
            return;
        }
        const uint32_t bits = current->GetBits().Word();
        float value = 0.0f;
        // Zero with both marks counts as no value yet, so even a linear object starts from a
        // random number: 0.25, then 1.25, then 2.25. A zero without both marks is a real value,
        // and linear goes on to 1.
        const bool neverSet =
            current->GetDouble() == 0.0 && (bits & (kInvalid | kNotTopical)) == (kInvalid | kNotTopical);
        if (neverSet) {
            value = RandomValue();
        } else {
            const float x = static_cast<float>(current->GetDouble());
            switch (GetProfile()) {
                case GP_LINEAR: value = x + 1.0f; break;
                case GP_RANDOM: value = RandomValue(); break;
                default: value = x; break;
            }
        }
        Emit(*this,
             boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(value), kNormalized, protocol::UtcNow()),
             debugLevel_);
    });
}

void Analog::StartFetch() {
    if (fetching_.load()) {
        LOG4CXX_WARN(ownLogger_, "price fetch still running: this period is skipped");
        return;
    }
    if (fetch_.joinable()) fetch_.join();  // it has ended
    // Set before the thread exists: a quick fetch could otherwise clear the flag first, and
    // setting it afterwards would make every later period be skipped.
    fetching_ = true;
    fetch_ = std::thread([this] { FetchPrice(); });
}

void Analog::FetchPrice() {
    boost::shared_ptr<Value::EventInterface> event;
    try {
        const auto timeout = std::chrono::seconds(SettingOr(kPriceTimeoutSetting, kDefaultPriceTimeoutSec));
        const PriceReply reply =
            FetchPriceReply(source_, BuildPriceRequest(source_, sendAuthorization_), timeout, ownLogger_);
        LOG4CXX_TRACE(ownLogger_, "HTTP resp as string: " << reply.body);
        const float price = ParsePrice(reply.body);
        LOG4CXX_TRACE(ownLogger_, "HTTP price value: " << price);
        // The price has already been parsed, so an unusual end of the connection is only logged
        // and the value is still used.
        if (!IsNormalEndOfBody(reply.finalRead)) {
            LOG4CXX_WARN(ownLogger_, "HTTP reply complete, its connection ended with: " << reply.finalRead.message());
        }
        event = boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(price), 0, protocol::UtcNow());
    } catch (const boost::system::system_error& e) {
        LOG4CXX_ERROR(ownLogger_, "HTTP server response Exception: e: " << e.what() << " c: " << e.code() << "\n");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(ownLogger_, "HTTP server response Exception: " << e.what() << "\n");
    }
    // Either exception leaves the event empty. The 0.0 sent in its place carries both marks, which
    // tells a failure from a genuine price of 0.
    if (!event) {
        event = boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(0.0), kInvalid | kNotTopical,
                                                       protocol::UtcNow());
    }
    Filter::CallObjectChain([&] { Emit(*this, event, debugLevel_); }, *this);
    // Cleared before the task is armed, so that the run it starts does not find the flag set and
    // skip its fetch. The period counts from the end of the fetch, not from its start.
    fetching_ = false;
    if (task_ != nullptr) task_->StartIn(GetPeriod());
}

bool Analog::DoWebApi(const WebRequestPtr& request) {
    const boost::property_tree::ptree& tree = request->GetRequest();
    const std::string topic = tree.get<std::string>("topic", "");
    LOG4CXX_TRACE(ownLogger_, "WebAPI. topic: " << topic);
    if (topic != "mode") return Database::AnalogInputObject::DoWebApi(request);
    const std::string data = tree.get<std::string>("data", "");
    LOG4CXX_TRACE(ownLogger_, "WebAPI. data: " << data);
    boost::property_tree::ptree reply = tree;
    reply.put("type", "oapi");
    if (!request->MayChange()) {
        LOG4CXX_WARN(ownLogger_, "WebAPI. mode refused: the session may not change anything");
        reply.put("error", "not allowed");
        request->Reply(reply);
        return true;
    }
    // A word not in the table leaves the profile as it was. The new profile takes effect at the
    // next GenerateEvent, as nothing is triggered here.
    for (const ModeWord& mode : kModes) {
        if (data == mode.word) StoreProfile(mode.profile);
    }
    request->Reply(reply);
    return true;
}

}  // namespace Gateway::Protocol::EventGenerator
