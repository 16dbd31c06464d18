#!/usr/bin/python3
# Sunrise and sunset from PyEphem, an independent model, for a table of positions and dates.
# Prints "<latitude> <longitude> <yyyy-mm-dd> <rise> <set>", the events as seconds after
# 00:00 UTC of the date (the first rise and the first set after that midnight), or "-" where
# the sun does not rise or set. Horizon -0:50, no refraction, the sun's centre.
import datetime

import ephem

POSITIONS = [
    (0.0, 0.0), (51.4769, 0.0), (40.7128, -74.006), (-33.8688, 151.2093), (59.41178, 24.684477),
    (60.0, -150.0), (-60.0, -70.0), (35.6762, 139.6503), (-23.5505, -46.6333), (19.4326, -99.1332),
    (-45.0, 170.0), (12.0, 179.9),
]
DATES = ["2000-01-01", "2024-03-20", "2024-06-21", "2024-09-22", "2024-12-21", "2025-02-10", "2030-07-15"]

sun = ephem.Sun()
for lat, lon in POSITIONS:
    for text in DATES:
        day = datetime.datetime.strptime(text, "%Y-%m-%d")
        obs = ephem.Observer()
        obs.lat, obs.lon = str(lat), str(lon)
        obs.elevation = 0
        obs.pressure = 0
        obs.horizon = "-0:50"
        obs.date = ephem.Date(day)
        out = []
        for fn in (obs.next_rising, obs.next_setting):
            try:
                when = fn(sun, use_center=True).datetime()
                out.append("%.0f" % (when - day).total_seconds())
            except (ephem.AlwaysUpError, ephem.NeverUpError):
                out.append("-")
        print(lat, lon, text, *out)
