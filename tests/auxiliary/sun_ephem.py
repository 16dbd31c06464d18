#!/usr/bin/python3
# Sunrise and sunset from PyEphem, an independent model. Horizon -0:50, no refraction, the sun's
# centre.
#
# Without arguments: for a table of positions and dates, prints
# "<latitude> <longitude> <yyyy-mm-dd> <rise> <set>", the events as seconds after 00:00 UTC of the
# date (the first rise and the first set after that midnight), or "-" where the sun does not rise
# or set.
#
# With "durations": for places where a UTC date's sunset comes before its sunrise (New York,
# Sydney, Tokyo) in both seasons, every 100 minutes of two days, prints
# "<latitude> <longitude> <yyyy-mm-ddThh:mm:ss> <to rise> <from rise> <to set> <from set>" in
# seconds: from the last rise or set before the moment to the next one after it, the other pair 0.
import datetime
import sys

import ephem

POSITIONS = [
    (0.0, 0.0), (51.4769, 0.0), (40.7128, -74.006), (-33.8688, 151.2093), (59.41178, 24.684477),
    (60.0, -150.0), (-60.0, -70.0), (35.6762, 139.6503), (-23.5505, -46.6333), (19.4326, -99.1332),
    (-45.0, 170.0), (12.0, 179.9),
]
DATES = ["2000-01-01", "2024-03-20", "2024-06-21", "2024-09-22", "2024-12-21", "2025-02-10", "2030-07-15"]

DURATION_POSITIONS = [(40.7128, -74.006), (-33.8688, 151.2093), (35.6762, 139.6503)]
DURATION_DAYS = ["2024-06-20", "2024-12-20"]

sun = ephem.Sun()


def observer(lat, lon, when):
    obs = ephem.Observer()
    obs.lat, obs.lon = str(lat), str(lon)
    obs.elevation = 0
    obs.pressure = 0
    obs.horizon = "-0:50"
    obs.date = ephem.Date(when)
    return obs


def events():
    for lat, lon in POSITIONS:
        for text in DATES:
            day = datetime.datetime.strptime(text, "%Y-%m-%d")
            obs = observer(lat, lon, day)
            out = []
            for fn in (obs.next_rising, obs.next_setting):
                try:
                    when = fn(sun, use_center=True).datetime()
                    out.append("%.0f" % (when - day).total_seconds())
                except (ephem.AlwaysUpError, ephem.NeverUpError):
                    out.append("-")
            print(lat, lon, text, *out)


def durations():
    for lat, lon in DURATION_POSITIONS:
        for text in DURATION_DAYS:
            start = datetime.datetime.strptime(text, "%Y-%m-%d")
            for step in range(0, 48 * 60, 100):
                now = start + datetime.timedelta(minutes=step)
                obs = observer(lat, lon, now)
                seconds = lambda fn: abs((fn(sun, use_center=True).datetime() - now).total_seconds())
                prev_rise, prev_set = seconds(obs.previous_rising), seconds(obs.previous_setting)
                next_rise, next_set = seconds(obs.next_rising), seconds(obs.next_setting)
                if prev_rise < prev_set:  # the sun rose last: day
                    row = (0, prev_rise, next_set, 0)
                else:
                    row = (next_rise, 0, 0, prev_set)
                print(lat, lon, now.strftime("%Y-%m-%dT%H:%M:%S"), *("%.0f" % x for x in row))


if __name__ == "__main__":
    durations() if sys.argv[1:] == ["durations"] else events()
