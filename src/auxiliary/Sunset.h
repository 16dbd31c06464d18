#pragma once
// Sunrise and sunset at a position on earth, and the time to and from each, for a moment.
//
// A plain value class: it computes on demand on the caller's thread and keeps the events of
// the UTC day of its last update, so further updates on that day cost a few subtractions.
// Not thread-safe: callers that share one hold their own lock around updates and reads.
//
// The durations run from the last sunrise or sunset before the moment to the next one after it,
// whichever UTC dates they fall on. Where the sun does not rise or set on a day (polar day or
// night) both events of the day are 00:00 UTC of that date, and the whole day counts as night. Where an event cannot be determined (the computation does not
// converge, it would fall before 00:00 UTC of its date, or the position is a pole) the event
// is not-a-date-time and all four durations are 0.
#include <array>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

class Sunset {
public:
    static constexpr double kDefaultLatitude = 59.41178;
    static constexpr double kDefaultLongitude = 24.684477;

    // The default installation position; nothing is computed, every time point is
    // not-a-date-time and every duration 0 until the first update.
    Sunset();
    // Stores the position and updates for the present time.
    Sunset(double latitude, double longitude);

    // Stores the position and updates for the present time, recomputing the events even when
    // the last update was on the same UTC date.
    void SetPosition(double latitude, double longitude);
    // Update() with the present UTC time (protocol::UtcNow()) in whole seconds.
    void UpdateNow();
    // Recomputes the events when now lies on another UTC date than the last update, then the
    // durations for now.
    void Update(const boost::posix_time::ptime& now);

    // Sunrise and sunset of the UTC date of t, at the stored position; not-a-date-time for an
    // event that cannot be determined.
    struct DayEvents {
        boost::posix_time::ptime sunrise;
        boost::posix_time::ptime sunset;
    };
    DayEvents ComputeDayEvents(const boost::posix_time::ptime& t) const;

    double GetLatitude() const { return latitude_; }
    double GetLongitude() const { return longitude_; }
    const boost::posix_time::ptime& GetLastUpdate() const { return lastUpdate_; }
    const boost::posix_time::ptime& GetPreviousSunset() const { return previousSunset_; }
    const boost::posix_time::ptime& GetSunrise() const { return sunrise_; }
    const boost::posix_time::ptime& GetSunset() const { return sunset_; }
    const boost::posix_time::ptime& GetNextSunrise() const { return nextSunrise_; }
    const boost::posix_time::time_duration& GetTimeToSunrise() const { return timeToSunrise_; }
    const boost::posix_time::time_duration& GetTimeFromSunrise() const { return timeFromSunrise_; }
    const boost::posix_time::time_duration& GetTimeToSunset() const { return timeToSunset_; }
    const boost::posix_time::time_duration& GetTimeFromSunset() const { return timeFromSunset_; }
    // How often the events were computed (three days each time); for tests of the day cache.
    unsigned GetComputations() const { return computations_; }

private:
    void ClearDurations();

    double latitude_;
    double longitude_;
    boost::posix_time::ptime lastUpdate_;
    boost::posix_time::ptime previousSunset_;
    boost::posix_time::ptime sunrise_;
    boost::posix_time::ptime sunset_;
    boost::posix_time::ptime nextSunrise_;
    boost::posix_time::time_duration timeToSunrise_;
    boost::posix_time::time_duration timeFromSunrise_;
    boost::posix_time::time_duration timeToSunset_;
    boost::posix_time::time_duration timeFromSunset_;
    unsigned computations_ = 0;

    // The rises and sets of the UTC dates before, of and after the last update, in time order.
    struct Event {
        boost::posix_time::ptime at;
        bool rise = false;
    };
    std::array<Event, 6> events_;
    bool eventsDetermined_ = false;
};
