// The SMS protocol's exchange files and its daily counter.
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "auxiliary/Sms.h"
#include "runtime/DateTime.h"
#include "runtime/TextPattern.h"

namespace Gateway::Protocol::Sms {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;

// The conversion uses the time zone of the C library, so the counting day turns over at local
// midnight and not at 00:00 UTC.
pt::ptime Sms::LocalNow() {
    return boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(protocol::UtcNow());
}

// Leaves an empty file behind: a missing one is created and an existing one is cut to zero length.
void Sms::Touch(const fs::path& path) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
}

// The error_code form reports file-system errors without throwing, and the code is dropped here,
// so a missing file and a failed delete look the same to the caller.
void Sms::Remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// A failed status query counts as absent, which makes InitSmsCounter take its path for a new file.
bool Sms::Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void Sms::WriteOutput(const std::string& text) const {
    std::ofstream out(outputFile_, std::ios::trunc);
    out << text;
}

std::string Sms::ReadOutput() const {
    std::ifstream in(outputFile_);
    if (!in) {
        LOG4CXX_ERROR(GetLogger(), "SMS: Output message empty!" << number_);
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the count and then the start of the day, the order in which InitSmsCounter reads them
// back. The callers hold counterMutex_, so both lines belong to the same state.
void Sms::WriteCounterFile() const {
    std::ofstream out(counterFile_, std::ios::trunc);
    out << count_ << "\n" << pt::to_simple_string(counterDay_) << "\n";
    if (!out) throw std::runtime_error("cannot write " + counterFile_.string());
}

void Sms::InitSmsCounter() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    const pt::ptime now = LocalNow();
    if (Exists(counterFile_)) {
        std::ifstream in(counterFile_);
        std::string countLine;
        std::string timeLine;
        std::getline(in, countLine);
        std::getline(in, timeLine);
        // With these defaults, text rejected below leaves no valid day, and CheckDateLocked then
        // starts a fresh count.
        count_ = 0;
        counterDay_ = pt::ptime();
        try {
            std::size_t used = 0;
            const unsigned long n = std::stoul(countLine, &used);
            // The time as WriteCounterFile writes it; any other text is not handed to the date
            // parser, whose number conversions overflow on long digit runs.
            static const libcpp::TextPattern written(
                R"([0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?)");
            // stoul is content with leading digits: "12x" gives 12 with used at 2 against a size
            // of 3, so the line is rejected. An empty line throws instead.
            if (used == countLine.size() && written.Matches(timeLine)) {
                count_ = static_cast<uint32_t>(n);
                counterDay_ = pt::time_from_string(timeLine);
            }
        } catch (const std::exception&) {
            // A time such as day 99 fits the pattern but fails in the parser, after count_ was
            // already set. The invalid day makes CheckDateLocked put the count back to 0.
            counterDay_ = pt::ptime();
        }
        LOG4CXX_INFO(GetLogger(), "SMS counter read: " << count_ << " time of file creation is "
                                                       << libcpp::StreamText(counterDay_));
        // The lock is already held and the mutex is not recursive, so CheckSmsCounterFileDate()
        // must not be called here.
        CheckDateLocked();
        return;
    }
    count_ = 0;
    counterDay_ = now;
    WriteCounterFile();
    LOG4CXX_INFO(GetLogger(), "SMS counter file created for number: " << number_);
}

void Sms::CheckSmsCounterFileDate() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    CheckDateLocked();
}

void Sms::CheckDateLocked() {
    const pt::ptime now = LocalNow();
    const std::string stored = counterDay_.is_special() ? std::string("not-a-date-time")
                                                        : boost::gregorian::to_simple_string(counterDay_.date());
    LOG4CXX_DEBUG(GetLogger(), "CheckSmsCounterFileDate(): current_time: " << boost::gregorian::to_simple_string(now.date())
                                                                            << ", mTimeFromSmsCounterFile: " << stored);
    // Only the dates are compared: a count begun at 09:00 survives a restart at 18:00. An earlier
    // date, as after a clock change, resets it just like a later one.
    if (!counterDay_.is_special() && counterDay_.date() == now.date()) return;
    LOG4CXX_WARN(GetLogger(), "SMS counter file error: File too old or ivalid date, current time: "
                                  << boost::gregorian::to_simple_string(now.date())
                                  << ", time from sms counter file: " << stored);
    counterDay_ = now;
    count_ = 0;
    WriteCounterFile();
}

uint32_t Sms::GetSmsCount() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    CheckDateLocked();
    return count_;
}

void Sms::IncrementSmsCounter() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    ++count_;
    LOG4CXX_INFO(GetLogger(), "Sms counter now: " << count_);
    WriteCounterFile();
}

// The counting day stays as it is, so clearing at 14:00 does not move the next reset away from the
// change of local date.
void Sms::ClearSmsCounter() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    count_ = 0;
    WriteCounterFile();
    LOG4CXX_INFO(GetLogger(), "Reset SMS counter for " << number_);
}

}  // namespace Gateway::Protocol::Sms
