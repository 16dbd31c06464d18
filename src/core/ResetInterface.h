#pragma once
// Requests to restart the application, clear its buffers or setup, reboot or power off.
#include <cstdint>

namespace Lumox::Reset {

enum EResetMode : int {
    RESET_NONE = 0,
    RESET_APP_RESTART = 1,
    RESET_CLEAR_BUFFERS = 2,
    RESET_CLEAR_SETUP = 3,
    RESET_REBOOT = 100,
    RESET_POWEROFF = 101,
    RESET_IO_BOARD_POWEROFF = 202,
};

class ResetInterface {
public:
    virtual ~ResetInterface() = default;
    // Stores the mode and carries it out a moment later from a task.
    virtual void Reset(EResetMode mode) = 0;
    // The pending mode (0 when none).
    virtual EResetMode GetResetMode() = 0;
    // Flags the setup for clearing at the next boot and reboots the unit.
    virtual void ClearSetupOnBoot() = 0;
};

}  // namespace Lumox::Reset
