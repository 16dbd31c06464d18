/*
 * Cuts a message into numbered piece files and publishes them to a spool directory in one step.
 * The constructor prepares the directories; each send fills a staging directory and renames it to
 * a name built from the current time. The staging path is the same for each send to a number, so
 * such sends must run one after another.
 */
#include "web/SmsDirect.h"

#include "protocol/Clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <fstream>

namespace fs = std::filesystem;

namespace Gateway::Protocol {

SmsDirect::SmsDirect(const std::string& number, const fs::path& tempPath, const fs::path& localPath,
                     log4cxx::LoggerPtr logger)
    : spool_(tempPath / number), targetStem_(spool_ / "sms_dir_"), logger_(std::move(logger)) {
    if (!fs::exists(spool_)) fs::create_directories(spool_);
    fs::create_directories(localPath / number);
}

bool SmsDirect::SendSms(const std::string& message) {
    const fs::path staging = spool_ / "tmpsmsdir";
    // Pieces a failed send left behind must not travel with this message.
    fs::remove_all(staging);
    fs::create_directories(staging);
    std::size_t files = 0;
    // A message of 400 bytes gives pieces at 0, 160 and 320, the last 80 bytes long, in file_0 to
    // file_2.
    for (std::size_t at = 0; at < message.size(); at += kPieceLength) {
        const std::string name = staging.string() + "/file_" + std::to_string(files) + ".txt";
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        if (!out) {
            LOG4CXX_ERROR(logger_, "Unable to open file: " << name);
            return false;
        }
        out << message.substr(at, kPieceLength);
        // Closing flushes the buffer, so a full disk may show only in the check after it.
        out.close();
        if (!out) {
            LOG4CXX_ERROR(logger_, "Unable to write file: " << name);
            return false;
        }
        ++files;
    }
    // Two messages within one millisecond: the later takes the next free millisecond.
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    long long milliseconds = (protocol::UtcNow() - epoch).total_milliseconds();
    fs::path target;
    do {
        target = targetStem_.string() + std::to_string(milliseconds++);
    } while (fs::exists(target));
    LOG4CXX_INFO(logger_, "SMS: Creating " << target.string() << " with " << files << " files");
    fs::rename(staging, target);
    return true;
}

}  // namespace Gateway::Protocol
