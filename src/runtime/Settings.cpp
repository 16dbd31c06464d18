/*
 * Stores settings by key as boost::any values, each with a mark telling a default from a given
 * value, and their help texts beside them. The typed getters go through At, which throws for an
 * undeclared key, and then cast to the exact stored type. A recursive mutex guards the maps.
 * ReadSystemInfo adds facts about the machine under fixed keys, using stored paths where they are
 * set.
 */
#include "runtime/Settings.h"

#include <log4cxx/logger.h>

#include <fstream>
#include <stdexcept>
#include <sys/utsname.h>
#include <unistd.h>

namespace Gateway::System {

Settings& Settings::Instance() {
    static Settings* instance = new Settings();  // never destroyed: read by threads ending late
    return *instance;
}

void Settings::Declare(const std::string& key, boost::any defaultValue, const std::string& help) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Creates the entry if needed. An empty or defaulted value takes the new default, while a
    // given one is kept, so declaring after setting loses nothing. With an empty default the key
    // is declared, yet Has answers false.
    auto& e = entries_[key];
    if (e.value.empty() || e.defaulted) {
        e.value = std::move(defaultValue);
        e.defaulted = true;
    }
    help_[key] = help;
}

bool Settings::IsDeclared(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return entries_.count(key) != 0;
}

// Needs no earlier Declare: an unknown key is created and counts as declared from then on.
void Settings::Set(const std::string& key, boost::any value, bool defaulted) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto& e = entries_[key];
    e.value = std::move(value);
    e.defaulted = defaulted;
}

void Settings::Erase(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The key's help text stays in help_; only Clear removes it.
    entries_.erase(key);
}

bool Settings::Has(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && !it->second.value.empty();
}

// Stricter than Has: an empty string or empty path counts as no value. Other types count whatever
// they hold, so 0 and false are values.
bool Settings::HasValue(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.value.empty()) return false;
    const boost::any& v = it->second.value;
    if (auto s = boost::any_cast<std::string>(&v)) return !s->empty();
    if (auto p = boost::any_cast<std::filesystem::path>(&v)) return !p->empty();
    return true;
}

bool Settings::IsDefaulted(const std::string& key) const {
    return At(key).defaulted;
}

// The reference points into the stored entry and lasts only as long as it: Erase and Clear end it,
// and Set replaces the value behind it. The same holds for what the reference and C-string getters
// return.
const Settings::Entry& Settings::At(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return entries_.at(key);  // std::out_of_range "map::at" for an undeclared key
}

const boost::any& Settings::GetAny(const std::string& key) const {
    return At(key).value;
}

const std::filesystem::path& Settings::GetPath(const std::string& key) const {
    // Throws boost::bad_any_cast when the key is declared without a value or holds another type,
    // such as a plain string.
    return boost::any_cast<const std::filesystem::path&>(GetAny(key));
}

const char* Settings::GetPathCStr(const std::string& key) const {
    return GetPath(key).c_str();
}

const std::string& Settings::GetString(const std::string& key) const {
    const boost::any& v = GetAny(key);
    // A path setting can be read as text as well. The result refers to the path's own string, so
    // no temporary is involved.
    if (auto p = boost::any_cast<std::filesystem::path>(&v)) return p->native();
    return boost::any_cast<const std::string&>(v);
}

const char* Settings::GetCStr(const std::string& key) const {
    return GetString(key).c_str();
}

uint32_t Settings::GetUInt(const std::string& key) const {
    // The cast converts nothing: a value stored as int or uint16_t throws here, so whoever sets
    // the key must store exactly uint32_t. The other numeric getters follow the same rule.
    return boost::any_cast<uint32_t>(GetAny(key));
}

uint16_t Settings::GetUShort(const std::string& key) const {
    return boost::any_cast<uint16_t>(GetAny(key));
}

int Settings::GetInt(const std::string& key) const {
    return boost::any_cast<int>(GetAny(key));
}

bool Settings::GetBool(const std::string& key) const {
    return boost::any_cast<bool>(GetAny(key));
}

double Settings::GetDouble(const std::string& key) const {
    return boost::any_cast<double>(GetAny(key));
}

float Settings::GetFloat(const std::string& key) const {
    return boost::any_cast<float>(GetAny(key));
}

namespace {

// True only when the first line has text left after trailing blanks and a carriage return are cut.
// A missing file and a blank first line both give false, even if later lines have text.
bool ReadFirstLine(const std::filesystem::path& file, std::string& line) {
    std::ifstream in(file);
    if (!in || !std::getline(in, line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return !line.empty();
}

bool ReadUnsigned(const std::filesystem::path& file, uint32_t& value) {
    std::string line;
    if (!ReadFirstLine(file, line)) return false;
    try {
        size_t used = 0;
        unsigned long v = std::stoul(line, &used);
        // The whole line must be the number: "12 3" stops after 2 of 4 characters and is refused.
        // The upper limit matters where unsigned long has 64 bits and the cast would cut the
        // value.
        if (used != line.size() || v > 0xFFFFFFFFul) return false;
        value = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        // stoul throws when the line has no leading number or one too large for unsigned long;
        // value is then left as it was.
        return false;
    }
}

}  // namespace

// Gathers each fact independently: one that can't be read leaves its key unchanged and the next is
// still tried. No exception leaves the method, so it can't stop the caller, but a throw outside
// pathOr skips the remaining facts.
void Settings::ReadSystemInfo(const std::shared_ptr<log4cxx::Logger>& logger) {
    try {
        // Falls back when the key is undeclared, empty, or holds a type that GetString can't
        // return as text.
        auto pathOr = [this](const char* key, const char* fallback) {
            try {
                if (HasValue(key)) return std::filesystem::path(GetString(key));
            } catch (const std::exception&) {
            }
            return std::filesystem::path(fallback);
        };
        const auto infoDir = pathOr("sysinfo.path", "/usr/local/etc/lumox/sysinfo");
        const auto sysDir = pathOr("path.sys", "/sys");
        auto storeText = [&](const char* key, const std::string& value) {
            Set(key, value);
            if (logger) LOG4CXX_INFO(logger, key << ": " << value);
        };
        auto storeUnsigned = [&](const char* key, uint32_t value) {
            // Wrapped as uint32_t so that GetUInt can read it back.
            Set(key, boost::any(value));
            if (logger) LOG4CXX_INFO(logger, key << ": " << value);
        };
        // The names serve both as file names in the information directory and as setting keys.
        for (const char* key : {"product", "software-version", "device-id", "cpu-board"}) {
            std::string value;
            if (ReadFirstLine(infoDir / key, value)) storeText(key, value);
        }
        struct utsname u {};
        if (::uname(&u) == 0)
            storeText("uname", std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine);
        char host[256] = {};
        // The buffer starts zeroed and its last byte is not offered to gethostname, so the text is
        // terminated even if the name was cut.
        if (::gethostname(host, sizeof host - 1) == 0 && host[0]) storeText("hostname", host);
        uint32_t khz = 0;
        // The kernel gives this frequency in kHz; the integer division stores whole MHz, so
        // 1500000 becomes 1500.
        if (ReadUnsigned(sysDir / "devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", khz)) storeUnsigned("cpu-freq", khz / 1000);
        uint32_t boots = 0;
        if (ReadUnsigned(infoDir / "bootcount", boots)) storeUnsigned("sys.bootcount", boots);
    } catch (...) {
    }
}

// Drops declarations along with values, so the getters throw for a key until it is declared or set
// again.
void Settings::Clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    entries_.clear();
    help_.clear();
}

}  // namespace Gateway::System
