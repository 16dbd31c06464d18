/*
 * Runs separate start-up jobs that keep no state between them; what they share is the bootstrap
 * logger, looked up by name at each use. Settings are read through calls that may throw, and each
 * reader turns the exception into an empty path, a default or an early return, so the start goes
 * on. The file jobs differ in how they write: the feature list is rewritten whole, the start
 * counter is overwritten in place, and the version history is built in a temporary file that then
 * takes the old one's place.
 */
#include "core/Bootstrap.h"

#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "runtime/StatusFile.h"
#include "runtime/SystemActions.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Lumox::Bootstrap {

namespace {

log4cxx::LoggerPtr BootstrapLogger() {
    return log4cxx::Logger::getLogger(GetBootstrapLoggerName());
}

// A key that is not set and a getter that throws both give an empty string, so callers log an
// empty path instead of failing.
std::string PathText(const Gateway::System::Settings& settings, const char* key) {
    try {
        if (settings.HasValue(key)) return settings.GetString(key);
    } catch (const std::exception&) {
    }
    return {};
}

// A path that cannot be opened still logs the head and tail lines with nothing between them, which
// looks the same in the log as an empty file.
void LogFileContent(const log4cxx::LoggerPtr& logger, const std::string& path, const char* head, const char* tail) {
    LOG4CXX_INFO(logger, head);
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) LOG4CXX_INFO(logger, line);
    LOG4CXX_INFO(logger, tail);
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The order here is the order of the lines WriteFeatureList writes.
const std::vector<std::string>& FeatureList() {
    static const std::vector<std::string> features = {
        "DO_FN", "MODBUS_AI_BIT", "DO_P139", "GI_SWITCH", "2_ADDR_DO", "SPAC330C", "VXQ_IO_IFR",
        "FORMULA_EXPRESSION_INTEGRAL", "PCAP", "SENS_HL", "OBJ_DIAG", "OPCUA", "FORMULA_MODULO", "FORMULA_IF",
        "DALI", "CLS_JSON", "VHPREADY_SCHEDULE_TX", "DNP3", "IEC_61850_NO_IED_CHECK",
        "FORMULA_EXPRESSION_INTEGRAL_ZRB", "FORMULA_EQUAL", "MODBUS_CLIENT_INT32", "MODBUS_CLIENT_AO_EXTENDED",
        "FORMULA_BITWISE_AND_OR", "PYTHON_FUNCTIONS", "DWT_API_AI", "FORMULA_BITWISE_XOR",
    };
    return features;
}

std::string ProviderProcessName() {
    // The kernel cuts a process name to 15 characters, so a kill by name must use the cut form.
    // "mmsprovd" has 8 and passes whole; the cut matters once the name grows past 15.
    return std::string("mmsprovd").substr(0, 15);
}

void LogBasicInfo(const Gateway::System::Settings& settings, int argc, const char* const argv[]) {
    const auto logger = BootstrapLogger();
    std::string line;
    // A null argument becomes an empty string, since building a std::string from null is
    // undefined. Each argument is followed by one space, so the logged line ends in a space.
    for (int i = 0; i < argc; ++i) line += std::string(argv[i] ? argv[i] : "") + " ";
    LOG4CXX_INFO(logger, "Command line: " << line);
    const std::string conf = PathText(settings, "conf-path");
    const std::string user = PathText(settings, "conf.user.path");
    LOG4CXX_INFO(logger, "Config file: \"" << conf << "\"");
    LOG4CXX_INFO(logger, "HW config: \"" << PathText(settings, "hw-conf") << "\"");
    LOG4CXX_INFO(logger, "XML setup: " << PathText(settings, "conf.xml.path"));
    LOG4CXX_INFO(logger, "Binary setup: " << PathText(settings, "conf.bin.path"));
    LogFileContent(logger, conf, "Config file content:", "Config file content end");
    LogFileContent(logger, user, "User Config file content:", "User Config file content end");
}

void SetProcessNiceValue(int increment) {
    // nice returns the new nice value, and -1 is a valid one: from 0 with increment -1 it returns
    // -1 on success. Only errno tells this from a failure, so it must be zero before the call.
    errno = 0;
    if (::nice(increment) == -1 && errno != 0) {
        LOG4CXX_DEBUG(BootstrapLogger(), "Failed to set nice to " << increment);
    }
}

void WriteFeatureList() {
    std::ofstream out(LocalStatePath(kFeatureListFile), std::ios::out | std::ios::trunc);
    for (const auto& word : FeatureList()) out << word << "\n";
}

void UpdateAppStartCounter(const char* key, Gateway::System::Settings& settings) {
    const auto logger = BootstrapLogger();
    std::string path;
    try {
        path = settings.GetString(key);
    } catch (const std::exception&) {
    }
    // An empty path, left by a setting that cannot be read, fails to open here and ends in the
    // "Cannot read counter" branch below.
    std::fstream file(path, std::ios::in | std::ios::out);  // neither created nor truncated
    std::string word;
    uint32_t value = 0;
    bool readable = false;
    if (file.is_open() && (file >> word)) {
        try {
            std::size_t used = 0;
            const unsigned long parsed = std::stoul(word, &used);
            // The whole word must be a number that fits 32 bits. "12a" stops after 2 of 3
            // characters and is refused; "-1" is refused by its sign, because stoul would accept
            // it and wrap it round.
            readable = used == word.size() && parsed <= 0xFFFFFFFFul && word[0] != '-';
            value = static_cast<uint32_t>(parsed);
        } catch (const std::exception&) {
        }
    }
    if (!readable) {
        LOG4CXX_INFO(logger, "Cannot read counter: " << key);
        return;
    }
    ++value;
    LOG4CXX_INFO(logger, "Application " << key << ": " << value);
    settings.Set(std::string(key) + "-value", value);
    // Reading a word that runs to the end of the file sets the eof flag, and output is refused
    // while it is set. Clearing it and going back to position 0 lets the new number replace the
    // old one: "41" becomes "42".
    file.clear();
    file.seekp(0);
    file << value;
    // Flushing here brings a write error out while it can still be logged; the destructor would
    // drop it silently.
    file.flush();
    if (!file) LOG4CXX_ERROR(logger, "Cannot update counter: " << key);
}

void KillAllMmsprovds() {
    // An outside supervisor owns the daemons then: they stay.
    bool external = false;
    // If the setting cannot be read, external stays false and the providers are killed.
    try {
        external = Gateway::System::Settings::Instance().GetBool("iec61850.external-provider");
    } catch (const std::exception&) {
    }
    if (external) {
        LOG4CXX_INFO(BootstrapLogger(), "IEC61850 providers are managed externally: none killed");
        return;
    }
    LOG4CXX_INFO(BootstrapLogger(), "Kill all IEC61850 providers");
    libcpp::GetSystemActions()->KillAll(ProviderProcessName());
}

void QnvVersionToFile(const char* tmpDirectory, const char* historyPath, const char* versionPath, uint32_t version) {
    const auto logger = BootstrapLogger();
    try {
        LOG4CXX_INFO(logger, "QNV file location: " << historyPath);
        std::deque<std::string> lines;
        {
            std::ifstream in(historyPath);
            std::string line;
            while (in && std::getline(in, line)) {
                lines.push_back(line);
                // Dropping the oldest line while reading bounds the memory used, however long the
                // history is. With the new line the file can reach 1001 lines; the next run then
                // drops the first of them.
                if (lines.size() > 1000) lines.pop_front();
            }
        }
        const auto now = boost::posix_time::microsec_clock::universal_time();
        const std::string newLine =
            boost::posix_time::to_iso_extended_string(now) + " QNV version " + std::to_string(version) + "\n";
        const std::filesystem::path tmp = std::filesystem::path(tmpDirectory) / "qnvv.tmp";
        {
            // The inner block closes the stream, and so flushes it, before the file is moved into
            // place.
            std::ofstream out(tmp, std::ios::out | std::ios::trunc);
            for (const auto& line : lines) out << line << "\n";
            out << newLine;
        }
        std::error_code ec;
        std::filesystem::remove(historyPath, ec);
        // rename sets ec afresh, so the message below tells of the move alone and not of the
        // removal before it.
        std::filesystem::rename(tmp, historyPath, ec);
        if (ec) LOG4CXX_ERROR(logger, "QNV tmp file move errno: " << ec.message());
        // The version file is written even when the move above failed; the two files do not depend
        // on each other.
        std::ofstream version_out(versionPath, std::ios::out | std::ios::trunc);
        version_out << version;
    } catch (const std::exception&) {
        LOG4CXX_ERROR(logger, "QNV version to file failed");
    }
}

}  // namespace Lumox::Bootstrap
