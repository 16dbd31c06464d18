/*
 * Writes printf-style messages to the stream it was given and returns at once when there is none.
 * Line puts the local time in front and More adds to the text before it, so the caller's format
 * supplies the newline.
 */
#include "iec61850/DaemonLog.h"

#include <cstdarg>
#include <ctime>

namespace Gateway::Provider {

void DaemonLog::Line(const char* format, ...) {
    if (out_ == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char when[32];
    asctime_r(&local, when);  // "Tue Mar  5 14:02:07 2024\n": the first 19 characters
    // Rounds to the nearest millisecond: 41,500,000 ns gives 42.
    long ms = (now.tv_nsec + 500000) / 1000000;
    if (ms == 1000) ms = 0;
    std::fprintf(out_, "%.19s:%03ld ", when, ms);
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fflush(out_);
}

void DaemonLog::More(const char* format, ...) {
    if (out_ == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fflush(out_);
}

}  // namespace Gateway::Provider
