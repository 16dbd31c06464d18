#pragma once
// Everything that changes the machine itself: the clocks, reboot and power off, killing
// processes and the network and packet filter tools. Every part of the program goes through
// here, so that one setting, "system.actions.record", turns all of them into lines of a file
// (tests, trial runs) instead of real actions.
#include "runtime/SysCall.h"

#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace libcpp {



class SystemActions {
public:
    virtual ~SystemActions() = default;

    // Sets the system clock; false when the system refused.
    virtual bool SetSystemClock(const timeval& time) = 0;
    // Writes the system time to the hardware clock (kept in UTC); the tool's exit code.
    virtual int SyncHardwareClock() = 0;
    // Sets the hardware clock to the given time (UTC); the tool's exit code.
    virtual int SetHardwareClock(const timeval& time) = 0;
    // Reboots or powers off the machine; the reason is for the record only.
    virtual int Reboot(const std::string& reason) = 0;
    virtual int Poweroff(const std::string& reason) = 0;
    // Ends every process of that name; the tool's exit code.
    virtual int KillAll(const std::string& processName) = 0;
    // Runs a network or packet filter tool (ifconfig, route, iptables ...) given as an argument
    // vector, without a shell.
    virtual CommandResult RunNetworkTool(const std::vector<std::string>& argv) = 0;
};

// Does the real thing.
std::shared_ptr<SystemActions> MakeRealSystemActions();
// Appends one line per action to the file and touches nothing else; every action succeeds.
std::shared_ptr<SystemActions> MakeRecordingSystemActions(const std::filesystem::path& file);

// The actions chosen by the setting "system.actions.record": real when the setting is absent or
// empty, else recording into that file.
std::shared_ptr<SystemActions> GetSystemActions();

}  // namespace libcpp
