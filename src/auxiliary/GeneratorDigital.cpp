/*
 * Generates the two-state values of a digital point, either by toggling or by reading a status
 * source. The constructor looks up the profile word and prepares what that profile reads, such as
 * the monitor's index or a board input. At each run GenerateEvent passes the current value to
 * NewState, which returns the new value and quality bits, and emits an event even if nothing
 * changed. A source that gives no answer keeps the old value and marks it not topical.
 */
#include "auxiliary/GeneratorDigital.h"

#include "auxiliary/GeneratorProfile.h"

#include <optional>
#include <sstream>
#include <system_error>

#include <log4cxx/logger.h>

#include "board/HalBase.h"
#include "database/Events.h"
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "runtime/StatusFile.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::EventGenerator {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;

namespace {

constexpr uint32_t kOff = 1;
constexpr uint32_t kOn = 2;

// Ties a configured word to its profile code and to the source it reads: an index for the power
// monitor or the number of a board input.
struct DigitalProfile {
    const char* word;
    int32_t code;
    int32_t statusIndex;
    int32_t boardInput;  // 0: none
};

// The first two words are synonyms for one code. The words must stay unique, as the search stops
// at the first match.
const DigitalProfile kDigitalProfiles[] = {
    {"battery-tester-status", GP_DI_BAT_TESTER_STATUS, 0, 0},
    {"power-tester-status", GP_DI_BAT_TESTER_STATUS, 0, 0},
    {"missing-power", GP_DI_BAT_MISSING_POWER, 0, 0},
    {"battery-testing", GP_DI_BAT_TESTING, 3, 0},
    {"battery-bad", GP_DI_BAT_BAD, 2, 0},
    {"battery-empty", GP_DI_BAT_EMPTY, 1, 0},
    {"ntp-invalid", GP_FILE_NTP_INVALID, 0, 0},
    {"gps-invalid", GP_FILE_GPS_INVALID, 0, 0},
    {"power1", GP_DI_GPIO_PWR_M, 0, 30},
    {"power2", GP_DI_GPIO_PWR_R, 0, 31},
};

}  // namespace

FlagFiles FlagFiles::FromSettings() {
    FlagFiles files;
    files.ntpEnabled = LocalStatePath("ntp_is_enabled");
    files.ntpInvalid = LocalStatePath("errors") / "ntp_invalid";
    files.gpsEnabled = LocalStatePath("gps_is_enabled");
    files.gpsInvalid = LocalStatePath("errors") / "gps_invalid";
    const auto& settings = Gateway::System::Settings::Instance();
    // The second NTP path is optional: a missing setting and one that cannot be read both end in
    // the same default.
    try {
        files.ntpInvalid2 = settings.HasValue("path.ntp-invalid") ? settings.GetPath("path.ntp-invalid")
                                                                  : fs::path("/tmp/lumox/ntp_invalid");
    } catch (const std::exception&) {
        files.ntpInvalid2 = "/tmp/lumox/ntp_invalid";
    }
    return files;
}

bool FlagFileExists(const fs::path& path) {
    // With an error code the query does not throw. A failed query counts as no file, and so does a
    // link whose target is gone.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

Digital::Digital(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
    : Database::DigitalInputObject(setup, links), flags_(FlagFiles::FromSettings()) {
    InitLogger(*this);
    {
        std::ostringstream dump;
        Dump(dump);
        LOG4CXX_TRACE(GetSetupLogger(), "Random Digital Object Constructor. " << GetComment() << " - " << dump.str());
    }
    StorePeriod(PeriodFromSetting());
    std::string word;
    if (HasNode()) word = XmlConfig::ToString(GetNode().GetChild("Profile").GetText());
    // Without a matching word the point keeps the base class's initial profile and the period from
    // the setting.
    for (const DigitalProfile& p : kDigitalProfiles) {
        if (word != p.word) continue;
        StoreProfile(p.code);
        monitor_.SetStatusIndex(p.statusIndex);
        // Replaces the period from the setting; SetPeriod later leaves it alone for the status
        // profiles.
        StorePeriod(pt::seconds(1));
        if (p.boardInput != 0) {
            input_ = libcpp::Hardware::HalBase::getHal()->Create<libcpp::Hardware::DigitalInput>(
                static_cast<uint32_t>(p.boardInput));
        }
        break;
    }
}

// Stops the task while the monitor, the input and the paths its handler reads still exist.
Digital::~Digital() { StopTask(); }

void Digital::StartTask(Gw::TaskIo& tasks) { StartOneShotTask(tasks, TaskName(*this)); }

void Digital::SetPeriod(const pt::time_duration& period) {
    if (!IsStatusProfile(GetProfile())) StorePeriod(period);
}

void Digital::NewState(uint32_t current, uint32_t& value, uint32_t& bits) {
    // Starting from the current value lets the branches below set only the quality bits and so
    // keep the last known state.
    value = current;
    bits = 0;
    const int32_t profile = GetProfile();
    switch (profile) {
        // Here the monitor being alive is itself the answer, so a dead one gives a topical off,
        // while the battery profiles below become not topical.
        case GP_DI_BAT_TESTER_STATUS: value = monitor_.IsAlive() ? kOn : kOff; return;
        case GP_DI_BAT_MISSING_POWER:
        case GP_DI_BAT_TESTING:
        case GP_DI_BAT_BAD:
        case GP_DI_BAT_EMPTY: {
            if (!monitor_.IsAlive()) {
                bits = kNotTopical;
                return;
            }
            // Status 1 is on, 0 is off and 255 is not topical. Another number, such as 7, keeps
            // the value and sets no bits.
            const uint8_t status = monitor_.StatusOf();
            if (status == 1) value = kOn;
            else if (status == 0) value = kOff;
            else if (status == 255) bits = kNotTopical;
            return;
        }
        case GP_FILE_NTP_INVALID:
            // While NTP is not enabled its error flags say nothing, so they are not looked at.
            if (!FlagFileExists(flags_.ntpEnabled)) {
                bits = kNotTopical;
                return;
            }
            // Either of the two files is enough to report the fault.
            value = FlagFileExists(flags_.ntpInvalid) || FlagFileExists(flags_.ntpInvalid2) ? kOn : kOff;
            return;
        case GP_FILE_GPS_INVALID:
            if (!FlagFileExists(flags_.gpsEnabled)) {
                bits = kNotTopical;
                return;
            }
            value = FlagFileExists(flags_.gpsInvalid) ? kOn : kOff;
            return;
        case GP_DI_GPIO_PWR_M:
        case GP_DI_GPIO_PWR_R:
            if (!input_ || !input_->IsAvailable()) {
                bits = kNotTopical;
                return;
            }
            // A line that cannot be read is no line that is off: the value stays, not topical.
            if (const std::optional<bool> set = input_->Read()) {
                value = *set ? kOn : kOff;
            } else {
                bits = kNotTopical;
            }
            return;
        // The test pattern: 2 becomes 1, and any other value, 0 included, becomes 2.
        default: value = current == kOn ? kOff : kOn; return;
    }
}

void Digital::GenerateEvent() {
    Run(*this, [this] {
        const boost::shared_ptr<Value::EventInterface> current = GetValue();
        if (!current) return;
        const uint32_t old = current->GetUnsigned();
        uint32_t value = old;
        uint32_t bits = 0;
        NewState(old, value, bits);
        // A status change is logged at info level. The test pattern changes at each run and would
        // flood the log, so it stays at the debug level.
        const log4cxx::LevelPtr level = value != old && IsStatusProfile(GetProfile())
                                            ? log4cxx::Level::getInfo()
                                            : debugLevel_;
        Emit(*this, boost::make_shared<Value::DigitalInputEvent>(value, bits, protocol::UtcNow()), level);
    });
}

}  // namespace Gateway::Protocol::EventGenerator
