#pragma once
// Process-wide settings: typed values under dotted keys, filled from the command line and
// the options files, plus entries the program inserts at run time.
#include <boost/any.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace log4cxx {
class Logger;
}

namespace Gateway::System {

class Settings {
public:
    // The settings singleton, created on first use and kept until the process exits.
    static Settings& Instance();

    // Declares a key with its default (an empty boost::any: no default).
    void Declare(const std::string& key, boost::any defaultValue = {}, const std::string& help = {});
    bool IsDeclared(const std::string& key) const;

    // Stores a value, replacing an earlier one; the key needs no declaration.
    void Set(const std::string& key, boost::any value, bool defaulted = false);
    void Set(const std::string& key, uint32_t value) { Set(key, boost::any(value)); }
    void Erase(const std::string& key);

    // True when the key holds a value (declared default or given).
    bool Has(const std::string& key) const;
    // True when the key holds a non-empty value (a text or path that is not empty).
    bool HasValue(const std::string& key) const;
    // True when the value is the declared default (given neither in a file nor on the command line).
    bool IsDefaulted(const std::string& key) const;

    // Typed reads. A key never declared nor inserted throws std::out_of_range ("map::at");
    // a declared key without a value, or a value of another type, throws boost::bad_any_cast.
    // GetString and GetCStr also read a path entry as its text.
    const std::filesystem::path& GetPath(const std::string& key) const;
    const char* GetPathCStr(const std::string& key) const;
    const std::string& GetString(const std::string& key) const;
    const char* GetCStr(const std::string& key) const;
    uint32_t GetUInt(const std::string& key) const;
    uint16_t GetUShort(const std::string& key) const;
    int GetInt(const std::string& key) const;
    bool GetBool(const std::string& key) const;
    double GetDouble(const std::string& key) const;
    float GetFloat(const std::string& key) const;

    // Raw access for callers with their own types.
    const boost::any& GetAny(const std::string& key) const;
    template <class T>
    const T& Get(const std::string& key) const {
        return boost::any_cast<const T&>(GetAny(key));
    }

    // Reads what the unit tells about itself and stores what it could read: the texts
    // "product", "software-version", "device-id", "cpu-board" (files of those names in the
    // directory "sysinfo.path"), "uname" and "hostname", and the unsigned "cpu-freq" (MHz, from
    // "path.sys") and "sys.bootcount" (file "bootcount" in "sysinfo.path"); each is logged at
    // INFO. A value it cannot read stays absent; it never throws.
    void ReadSystemInfo(const std::shared_ptr<log4cxx::Logger>& logger);

    // Drops every value and declaration (tests and re-parsing).
    void Clear();

private:
    struct Entry {
        boost::any value;
        bool defaulted = false;
    };
    const Entry& At(const std::string& key) const;

    mutable std::recursive_mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, std::string> help_;
};

}  // namespace Gateway::System
