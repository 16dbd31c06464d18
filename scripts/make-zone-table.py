#!/usr/bin/env python3
"""Writes the time-zone table of the rules (data/time-zones.csv) from the system's IANA
time-zone database: one line per region with its standard and daylight-saving abbreviations,
UTC offset, daylight-saving shift and the rules of the two changes as they stand in the given
year ("n;weekday;month", n = 1..4 or -1 for the last, weekday 0 = Sunday, each change at the wall
clock time before it).

    scripts/make-zone-table.py [year] > data/time-zones.csv
"""
import calendar
import datetime as dt
import sys
import zoneinfo

REGIONS = ("Africa", "America", "Antarctica", "Arctic", "Asia", "Atlantic", "Australia", "Europe", "Indian", "Pacific")
HEADER = ('"ID","STD ABBR","STD NAME","DST ABBR","DST NAME","GMT offset","DST adjustment",'
          '"DST Start Date rule","Start time","DST End date rule","End time"')


def duration(delta):
    seconds = int(delta.total_seconds())
    sign = "-" if seconds < 0 else "+"
    seconds = abs(seconds)
    return "%s%02d:%02d:%02d" % (sign, seconds // 3600, seconds // 60 % 60, seconds % 60)


def changes(zone, year):
    """The UTC moments in the year at which the offset from UTC changes, with the offset before
    and after."""
    found = []
    t = dt.datetime(year, 1, 1, tzinfo=dt.timezone.utc)
    end = dt.datetime(year + 1, 1, 1, tzinfo=dt.timezone.utc)
    step = dt.timedelta(hours=1)
    before = t.astimezone(zone).utcoffset()
    while t < end:
        after = (t + step).astimezone(zone).utcoffset()
        if after != before:
            lo, hi = t, t + step
            while hi - lo > dt.timedelta(minutes=1):
                mid = lo + (hi - lo) / 2
                if mid.astimezone(zone).utcoffset() == before:
                    lo = mid
                else:
                    hi = mid
            found.append((hi.replace(second=0, microsecond=0), before, after))
            before = after
        t += step
    return found


def rule(wall):
    days = calendar.monthrange(wall.year, wall.month)[1]
    week = -1 if wall.day + 7 > days else (wall.day - 1) // 7 + 1
    weekday = (wall.weekday() + 1) % 7   # Sunday 0
    return "%d;%d;%d" % (week, weekday, wall.month)


def line(name, year):
    zone = zoneinfo.ZoneInfo(name)
    moves = changes(zone, year)
    ups = [c for c in moves if c[2] > c[1]]
    downs = [c for c in moves if c[2] < c[1]]
    if len(ups) != 1 or len(downs) != 1 or ups[0][1] != downs[0][2] or ups[0][2] != downs[0][1]:
        # No daylight saving this year (or a rule that the table cannot say): the offset of the
        # year's end holds.
        last = dt.datetime(year, 12, 31, 12, tzinfo=dt.timezone.utc).astimezone(zone)
        abbr = last.tzname()
        return '"%s","%s","%s","","","%s","+00:00:00","","","",""' % (name, abbr, abbr, duration(last.utcoffset()))
    start, stop = ups[0], downs[0]
    std_offset, shift = start[1], start[2] - start[1]
    minute = dt.timedelta(minutes=1)
    std_abbr = (start[0] - minute).astimezone(zone).tzname()
    dst_abbr = (start[0] + minute).astimezone(zone).tzname()
    start_wall = start[0] + std_offset
    stop_wall = stop[0] + std_offset + shift
    return '"%s","%s","%s","%s","%s","%s","%s","%s","%s","%s","%s"' % (
        name, std_abbr, std_abbr, dst_abbr, dst_abbr, duration(std_offset), duration(shift), rule(start_wall),
        duration(dt.timedelta(hours=start_wall.hour, minutes=start_wall.minute)), rule(stop_wall),
        duration(dt.timedelta(hours=stop_wall.hour, minutes=stop_wall.minute)))


def main():
    year = int(sys.argv[1]) if len(sys.argv) > 1 else dt.date.today().year
    names = sorted(n for n in zoneinfo.available_timezones() if n.split("/")[0] in REGIONS and "/" in n)
    print(HEADER)
    for name in names:
        print(line(name, year))


if __name__ == "__main__":
    main()
