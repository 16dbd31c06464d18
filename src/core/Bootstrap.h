#pragma once
// Start-up steps of the main program besides option parsing and the log set-up: what the
// process was started with, the nice value, the feature list, the start counters, stopping
// leftover provider daemons and the setup-tool version files. None of them stops the start:
// each logs its own failure (on the bootstrap logger) and returns.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Gateway::System {
class Settings;
}

namespace Lumox::Bootstrap {

// The features this build offers, in file order.
const std::vector<std::string>& FeatureList();
// File name of the feature list in the variable data directory.
constexpr const char* kFeatureListFile = "enabled_features";
// Process name of the provider daemon as the kernel keeps it (15 characters at most).
std::string ProviderProcessName();

// Command line, the file settings and the content of both options files, at INFO.
void LogBasicInfo(const Gateway::System::Settings& settings, int argc, const char* const argv[]);
// nice(increment); a failure is logged at DEBUG.
void SetProcessNiceValue(int increment);
// Rewrites <var.lumox.path>/enabled_features with one word per line.
void WriteFeatureList();
// Adds 1 to the counter in the file of the path setting named by key, stores the new value
// as the unsigned setting key + "-value"; a missing or unreadable file is never created.
void UpdateAppStartCounter(const char* key, Gateway::System::Settings& settings);
// Ends provider daemons left from an earlier run (through the system actions).
void KillAllMmsprovds();
// Keeps the last 1000 lines of the version history and adds "<UTC time> QNV version <n>";
// writes the version alone to versionPath.
void QnvVersionToFile(const char* tmpDirectory, const char* historyPath, const char* versionPath, uint32_t version);

}  // namespace Lumox::Bootstrap
