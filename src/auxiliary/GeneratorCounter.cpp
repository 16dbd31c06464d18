/*
 * Produces the values of a counter point: either the current value plus one or a time quantity
 * computed afresh at each run. The constructor settles profile, minimum and period, in that order,
 * because the minimum depends on the profile and limits the period. StartTask then creates a task
 * whose handler generates an event and arms the next wait through Rearm. SetPeriod only stores a
 * number, which the handler picks up at its next re-arm.
 */
#include "auxiliary/GeneratorCounter.h"

#include <sstream>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/logger.h>

#include "auxiliary/Sunset.h"
#include "database/Events.h"
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::EventGenerator {

namespace pt = boost::posix_time;

namespace {

struct CounterProfile {
    const char* word;
    int32_t code;
};

const CounterProfile kCounterProfiles[] = {
    {"random", GP_RANDOM},
    {"linear", GP_LINEAR},
    {"linear-random", GP_LINEAR_RANDOM},
    {"seconds-since-day-begin-utc", GP_SECONDS_SINCE_DAY_BEGIN_UTC},
    {"seconds-since-day-begin", GP_SECONDS_SINCE_DAY_BEGIN_LOCAL},
    {"seconds-from-sunrise", GP_SECONDS_FROM_SUNRISE},
    {"seconds-to-sunrise", GP_SECONDS_TO_SUNRISE},
    {"seconds-from-sunset", GP_SECONDS_FROM_SUNSET},
    {"seconds-to-sunset", GP_SECONDS_TO_SUNSET},
    {"minutes-from-year-begin", GP_MINUTES_FROM_YEAR_BEGIN},
};

// Whole seconds, with the fraction cut toward zero: 1.9 s gives 1 and -1.9 s gives -1.
int32_t Seconds(const pt::time_duration& d) { return static_cast<int32_t>(d.total_microseconds() / 1000000); }

// 00:00 of now's local date in the zone, as UTC. A midnight the zone skips or repeats is read
// with the zone's standard offset.
pt::ptime LocalMidnightUtc(const pt::ptime& now, const boost::local_time::time_zone_ptr& zone) {
    // Without a zone, midnight of the UTC date stands in.
    if (!zone) return pt::ptime(now.date());
    // The date has to be the local one. At 23:30 UTC in a zone one hour ahead the next day has
    // already begun, so its midnight is 23:00 UTC and the day is 1800 s old.
    const boost::gregorian::date localDate = boost::local_time::local_date_time(now, zone).local_time().date();
    try {
        return boost::local_time::local_date_time(localDate, pt::time_duration(0, 0, 0), zone,
                                                  boost::local_time::local_date_time::EXCEPTION_ON_ERROR)
            .utc_time();
    } catch (const std::exception&) {
        // Local time is UTC plus the offset, so going back to UTC subtracts it: midnight at +2 h
        // is 22:00 UTC of the day before.
        return pt::ptime(localDate) - zone->base_utc_offset();
    }
}

}  // namespace

Counter::Counter(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
    : Database::CounterInputObject(setup, links), sunset_(std::make_shared<Sunset>()), minimum_(pt::microseconds(1)) {
    StoreProfile(GP_OFF);
    InitLogger(*this);
    // This second remains the period if reading the settings below throws.
    StorePeriod(pt::seconds(1));
    std::string word;
    if (HasNode()) word = XmlConfig::ToString(GetNode().GetChild("Profile").GetText());
    for (const CounterProfile& p : kCounterProfiles) {
        if (word == p.word) StoreProfile(p.code);
    }
    if (IsTimeProfile(GetProfile())) minimum_ = pt::seconds(1);
    try {
        const auto& settings = Gateway::System::Settings::Instance();
        sunset_->SetPosition(settings.GetDouble("latitude"), settings.GetDouble("longitude"));
        StorePeriod(PeriodFromSetting());
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetSetupLogger(), "Random Counter Object Constructor. " << GetAddress() << "(" << GetComment()
                                                                              << ") profile: " << e.what());
    }
    // For a time profile, 120 events per minute would mean 500 ms and is raised to 1 s here.
    if (GetPeriod() < minimum_) StorePeriod(minimum_);
    std::ostringstream dump;
    Dump(dump);
    LOG4CXX_TRACE(GetSetupLogger(), "Random Counter Object Constructor. " << GetComment() << " - " << dump.str());
    LOG4CXX_DEBUG(ownLogger_, "Counter profile: " << GeneratorProfileName(GetProfile()) << "(" << GetProfile() << ")"
                                                  << " period: " << GetPeriod());
}

// The handler uses this object's members, so the task must have ended before they are destroyed.
Counter::~Counter() { StopTask(); }

void Counter::StartTask(Gw::TaskIo& tasks) {
    periodic_ = tasks.AddTask(
        TaskName(*this),
        [this](PeriodicErrTask*, const boost::system::error_code& ec) {
            // A cancelled wait must neither generate nor re-arm, or the task would outlive
            // StopTask.
            if (ec == boost::asio::error::operation_aborted) return;
            GenerateEvent();
            Rearm(GetPeriod());
        },
        pt::seconds(0), GetPeriod(), false, false);
    // The base class triggers and stops the task through its own pointer, so both must name the
    // same task.
    task_ = periodic_;
    // A time profile gets its first value within a second, however long its period is.
    Rearm(IsTimeProfile(GetProfile()) ? pt::seconds(1) : GetPeriod());
}

void Counter::Rearm(const pt::time_duration& period) {
    if (!IsTimeProfile(GetProfile())) {
        periodic_->StartIn(period);
        return;
    }
    // The time quantities change at whole seconds: run at the whole second a period from now.
    const pt::ptime now = protocol::UtcNow();
    const pt::ptime next = now + period;
    // Cuts the target down to its whole second: at 12:00:00.3 with a period of 1 s it is 12:00:01,
    // a wait of 0.7 s. A period of at least 1 s keeps the target later than now.
    periodic_->StartIn(pt::ptime(next.date(), pt::seconds(next.time_of_day().total_seconds())) - now);
}

void Counter::SetPeriod(const pt::time_duration& period) {
    if (IsTimeProfile(GetProfile())) return;
    const pt::time_duration p = period < minimum_ ? minimum_ : period;
    StorePeriod(p);
}

// The sunrise and sunset cases refresh the shared Sunset object before reading it and do not use
// the moment passed in; the other cases depend on it.
int32_t Counter::TimeValue(const pt::ptime& now) {
    switch (GetProfile()) {
        case GP_SECONDS_SINCE_DAY_BEGIN_UTC: return Seconds(now - pt::ptime(now.date()));
        // Both moments are UTC, so this is elapsed time: a local day of 25 hours runs up to 89999.
        case GP_SECONDS_SINCE_DAY_BEGIN_LOCAL: return Seconds(now - LocalMidnightUtc(now, GetTimeZone()));
        case GP_SECONDS_FROM_SUNRISE: sunset_->UpdateNow(); return Seconds(sunset_->GetTimeFromSunrise());
        case GP_SECONDS_TO_SUNRISE: sunset_->UpdateNow(); return Seconds(sunset_->GetTimeToSunrise());
        case GP_SECONDS_FROM_SUNSET: sunset_->UpdateNow(); return Seconds(sunset_->GetTimeFromSunset());
        case GP_SECONDS_TO_SUNSET: sunset_->UpdateNow(); return Seconds(sunset_->GetTimeToSunset());
        case GP_MINUTES_FROM_YEAR_BEGIN: {
            const boost::gregorian::date newYear(now.date().year(), 1, 1);
            // On 2 January at 01:05 UTC this gives 1 * 1440 + 65 = 1505.
            return static_cast<int32_t>((now.date() - newYear).days() * 1440 +
                                        now.time_of_day().total_microseconds() / 60000000);
        }
        default: throw std::logic_error("not a time profile");
    }
}

void Counter::GenerateEvent() {
    Run(*this, [this] {
        const pt::ptime now = protocol::UtcNow();
        int32_t value = 0;
        if (IsTimeProfile(GetProfile())) {
            value = TimeValue(now);
        } else {
            const boost::shared_ptr<Value::EventInterface> current = GetValue();
            if (!current) return;
            // Adding as unsigned avoids signed overflow: 2147483647 is followed by -2147483648.
            value = static_cast<int32_t>(static_cast<uint32_t>(current->GetInt()) + 1u);
        }
        Emit(*this, boost::make_shared<Value::CounterEvent>(Value::CounterValueImpl(value), 0, now), debugLevel_);
    });
}

}  // namespace Gateway::Protocol::EventGenerator
