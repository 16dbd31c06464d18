#include "runtime/Settings.h"

#include <stdexcept>

namespace Gateway::System {

Settings& Settings::Instance() {
    static Settings* instance = new Settings();  // never destroyed: read by threads ending late
    return *instance;
}

void Settings::Declare(const std::string& key, boost::any defaultValue, const std::string& help) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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

void Settings::Set(const std::string& key, boost::any value, bool defaulted) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto& e = entries_[key];
    e.value = std::move(value);
    e.defaulted = defaulted;
}

void Settings::Erase(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    entries_.erase(key);
}

bool Settings::Has(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && !it->second.value.empty();
}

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

const Settings::Entry& Settings::At(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return entries_.at(key);  // std::out_of_range "map::at" for an undeclared key
}

const boost::any& Settings::GetAny(const std::string& key) const {
    return At(key).value;
}

const std::filesystem::path& Settings::GetPath(const std::string& key) const {
    return boost::any_cast<const std::filesystem::path&>(GetAny(key));
}

const char* Settings::GetPathCStr(const std::string& key) const {
    return GetPath(key).c_str();
}

const std::string& Settings::GetString(const std::string& key) const {
    const boost::any& v = GetAny(key);
    if (auto p = boost::any_cast<std::filesystem::path>(&v)) return p->native();
    return boost::any_cast<const std::string&>(v);
}

const char* Settings::GetCStr(const std::string& key) const {
    return GetString(key).c_str();
}

uint32_t Settings::GetUInt(const std::string& key) const {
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

void Settings::Clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    entries_.clear();
    help_.clear();
}

}  // namespace Gateway::System
