#pragma once
// The digital input point of the event generator: a toggling test pattern, or one of the
// unit's own status signals (power manager, NTP and GPS flag files, GPIO power inputs).
#include <filesystem>

#include <boost/shared_ptr.hpp>

#include "auxiliary/GeneratorObject.h"
#include "auxiliary/PowerStatusMonitor.h"
#include "database/InputObject.h"

namespace libcpp::Hardware {
class DigitalInput;
}

namespace Gateway::Protocol::EventGenerator {

// Where the flag files of the time sources are.
struct FlagFiles {
    std::filesystem::path ntpEnabled;   // <var>/ntp_is_enabled
    std::filesystem::path ntpInvalid;   // <var>/errors/ntp_invalid
    std::filesystem::path ntpInvalid2;  // the setting "path.ntp-invalid"
    std::filesystem::path gpsEnabled;   // <var>/gps_is_enabled
    std::filesystem::path gpsInvalid;   // <var>/errors/gps_invalid
    // Under the setting "var.lumox.path"; the second NTP flag from "path.ntp-invalid".
    static FlagFiles FromSettings();
};

// Whether the file system knows the path (any file type).
bool FlagFileExists(const std::filesystem::path& path);

class Digital : public Database::DigitalInputObject, public GeneratorObject {
public:
    Digital(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);
    ~Digital() override;

    void StartTask(Gw::TaskIo& tasks) override;
    void GenerateEvent() override;
    // Kept at 1 s for the status profiles.
    void SetPeriod(const boost::posix_time::time_duration& period) override;

    PowerStatusMonitor& GetMonitor() { return monitor_; }

private:
    // The new value and quality bits for the current value.
    void NewState(uint32_t current, uint32_t& value, uint32_t& bits);

    boost::shared_ptr<libcpp::Hardware::DigitalInput> input_;
    PowerStatusMonitor monitor_;
    FlagFiles flags_;
};

}  // namespace Gateway::Protocol::EventGenerator
