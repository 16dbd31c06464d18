#pragma once
// What the gateway core and the rest of the program see of the reset component: a reset
// request is handed over with its mode and carried out a moment later by the component.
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
    // Stores the mode and arms the reset task.
    virtual void Reset(EResetMode mode) = 0;
    // The pending mode; RESET_NONE when there is none.
    virtual EResetMode GetResetMode() = 0;
    // Flags the setup for clearing at the next boot and reboots.
    virtual void ClearSetupOnBoot() = 0;
};

}  // namespace Lumox::Reset
