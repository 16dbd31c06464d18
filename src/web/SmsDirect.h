#pragma once
// An SMS handed to the system's SMS daemon through its spool: the message cut into pieces of 160
// characters, written as file_0.txt, file_1.txt ... into a staging directory of the recipient's
// number, which is then renamed to "sms_dir_" followed by the milliseconds since 1970, so the
// daemon never sees a half-written message.
#include <log4cxx/logger.h>

#include <filesystem>
#include <string>

namespace Gateway::Protocol {

class SmsDirect {
public:
    static constexpr std::size_t kPieceLength = 160;

    // Makes the spool directory (temp path / number) and the local directory (local path /
    // number); std::filesystem::filesystem_error when they cannot be made.
    SmsDirect(const std::string& number, const std::filesystem::path& tempPath, const std::filesystem::path& localPath,
              log4cxx::LoggerPtr logger);
    // True once the message lies in the spool. A piece file that cannot be written is logged and
    // answers false; a staging directory that cannot be made or renamed throws
    // std::filesystem::filesystem_error.
    bool SendSms(const std::string& message);

private:
    std::filesystem::path spool_;
    std::filesystem::path targetStem_;
    log4cxx::LoggerPtr logger_;
};

}  // namespace Gateway::Protocol
