#pragma once
// The log of mmsprovd: lines on standard output in debug mode, nothing in daemon mode. A line
// starts with the local time as asctime gives it, without the year, and the milliseconds:
// "Tue Mar  5 14:02:07:042 message". The stream is flushed after every line.
#include <cstdio>

namespace Gateway::Provider {

class DaemonLog {
public:
    // out null: logging is off.
    explicit DaemonLog(FILE* out = nullptr) : out_(out) {}
    void SetOutput(FILE* out) { out_ = out; }
    bool On() const { return out_ != nullptr; }

    // A message with the time in front.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A message that continues the line before it, without the time.
    void More(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    FILE* out_;
};

}  // namespace Gateway::Provider
