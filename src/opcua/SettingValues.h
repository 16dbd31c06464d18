#pragma once
// The OPC UA server's settings as it reads them: a setting without a value reads as the
// fallback (the options table declares them all with their defaults).
#include "runtime/Settings.h"

#include <cstdint>
#include <string>

namespace Gateway::Protocol::OpcUa {

inline std::string TextSetting(const char* key) {
    auto& settings = System::Settings::Instance();
    return settings.HasValue(key) ? settings.GetString(key) : std::string();
}

inline std::string PathSetting(const char* key) {
    auto& settings = System::Settings::Instance();
    return settings.HasValue(key) ? settings.GetPath(key).string() : std::string();
}

inline uint32_t UIntSetting(const char* key, uint32_t fallback) {
    auto& settings = System::Settings::Instance();
    return settings.HasValue(key) ? settings.GetUInt(key) : fallback;
}

inline bool BoolSetting(const char* key, bool fallback) {
    auto& settings = System::Settings::Instance();
    return settings.HasValue(key) ? settings.GetBool(key) : fallback;
}

}  // namespace Gateway::Protocol::OpcUa
