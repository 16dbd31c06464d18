/*
 * Converts between calendar dates and day counts in integer arithmetic. Both directions let the
 * year begin in March, so that the leap day comes last, and work in eras of 400 years with 146097
 * days each.
 */
#pragma once
// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian), free of time zones.
#include <cstdint>

namespace Gateway::MmsStack {

struct CivilDate {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

inline int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

inline CivilDate CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

inline int DaysInMonth(int64_t year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must be 1 to 12, since it indexes the table directly.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The origin of MMS binary times, 1984-01-01, in days since 1970-01-01.
inline int64_t DaysFrom1970To1984() { return 5113; }

}  // namespace Gateway::MmsStack
