/*
 * Reads 1-Wire devices of several families and turns their answers into values. ReadValue calls
 * the family's ReadSensors, normally at most once a second, and serves the cached field of the
 * requested quantity, so several sensor objects can share one device. ReadSensors clears the valid
 * bits first and sets each one as its quantity is decoded, so an early return leaves the rest
 * marked as unread. TryGetValue asks for that mark after the read.
 */
#include "board/w1/W1Sensors.h"

#include "protocol/Clock.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace Gateway::Protocol::w1 {
namespace Sensor {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::microseconds kCommandPause{20};
const boost::posix_time::ptime kUnixEpoch(boost::gregorian::date(1970, 1, 1));

// The low byte comes first: FE FF gives 0xFFFE, which the last cast turns into -2.
int16_t Int16At(const uint8_t (&a)[9], int low) {
    return static_cast<int16_t>(static_cast<uint16_t>(a[low] | (a[low + 1] << 8)));
}

std::string CrcText(uint8_t computed, uint8_t received) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x != %x", computed, received);
    return text;
}

}  // namespace

// CRC-8 of the 1-Wire bus, lowest bit first, starting from 0, with 0x8C as the reflected
// polynomial. The single byte 0x01 gives 0x5E.
uint8_t Crc8(const uint8_t* data, std::size_t length) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ byte) & 0x01) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    }
    return crc;
}

void LightWindow::Add(int16_t sample) {
    // One sample more than the window is kept, so the one that leaves is still at the front when
    // it is subtracted. With size_ 2, the samples 10, 20, 30 give means of 10, 15 and then 15 +
    // (30 - 10) / 2 = 25. size_ must not be 0, since it is a divisor.
    const std::size_t capacity = static_cast<std::size_t>(size_) + 1;
    if (samples_.size() >= capacity) samples_.pop_front();
    samples_.push_back(sample);
    if (samples_.size() == capacity) {
        mean_ += (static_cast<double>(sample) - samples_.front()) / static_cast<double>(size_);
    } else {
        mean_ += (static_cast<double>(sample) - mean_) / static_cast<double>(samples_.size());
    }
}

// ---- base ----

SensorBase::SensorBase(std::string id_, const fs::path& busPath, uint32_t capabilities_,
                       std::shared_ptr<DeviceFiles> files)
    : id(std::move(id_)),
      capabilities(capabilities_),
      path(busPath / id),
      nextRead(kUnixEpoch),
      logger(log4cxx::Logger::getLogger("W1Bus." + id)),
      files_(files ? std::move(files) : std::make_shared<SysfsDeviceFiles>()) {}

SensorBase::~SensorBase() = default;

capDefault SensorBase::GetTemperatureDefaults() const { return {-55, 125, 0.1, 10, 30}; }
capDefault SensorBase::GetHumidityDefaults() const { return {0, 100, 2, 10, 30}; }
capDefault SensorBase::GetLightDefaults() const { return {0, 20000, 100, 10, 7}; }
capDefault SensorBase::GetVoltageDefaults() const { return {-1023, 1023, 1023, 10, 7}; }
capDefault SensorBase::GetCurrentDefaults() const { return {-1023, 1023, 1023, 10, 7}; }

bool SensorBase::IsAvailable() const {
    if (IsDummy() || path.empty()) return false;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before error, because a missing file can set the error code too, and absence is an
    // answer here rather than an exception.
    if (status.type() == fs::file_type::not_found) return false;
    if (error) throw fs::filesystem_error("device status", path, error);
    return true;
}

float SensorBase::ReadValue(SensorCap cap) {
    const boost::posix_time::ptime now = ::protocol::UtcNow();
    // nextRead starts at 1970, so the first call reads. A failed read also moves it on, and its
    // result stands for that second; an exception skips the update, so the next call tries again.
    if (nextRead < now) {
        ++readCount_;
        ReadSensors();
        nextRead = now + boost::posix_time::seconds(1);
    }
    switch (cap) {
    case Temperature: return GetTemperature();
    case Humidity: return GetHumidity();
    case Light: return GetLight();
    case Sens1WVoltage: return GetVoltage();
    case Sens1WCurrent: return GetCurrent();
    }
    return 0.0f;
}

bool SensorBase::TryGetValue(SensorCap cap, float& value) {
    value = ReadValue(cap);
    return IsValid(cap);
}

capDefault SensorBase::GetDefaults(SensorCap cap) const {
    switch (cap) {
    case Temperature: return GetTemperatureDefaults();
    case Humidity: return GetHumidityDefaults();
    case Light: return GetLightDefaults();
    case Sens1WVoltage: return GetVoltageDefaults();
    case Sens1WCurrent: return GetCurrentDefaults();
    }
    return {-250, 99999, 999, 10, 30};
}

bool SensorBase::WriteBytes(RwFile& file, std::initializer_list<uint8_t> bytes, const char* label) const {
    if (file.Write(bytes.begin(), bytes.size())) return true;
    LOG4CXX_DEBUG(logger, label << ": Failed");
    return false;
}

bool SensorBase::ReadAnswer(RwFile& file, uint8_t (&answer)[9], const char* label) const {
    if (!file.Read(answer, sizeof answer)) {
        LOG4CXX_DEBUG(logger, label << ": Failed");
        return false;
    }
    LOG4CXX_DEBUG(logger, label << ": " << HexDump(answer, sizeof answer));
    // The ninth byte is the checksum of the first eight. After a false return the contents of
    // answer must not be used.
    const uint8_t crc = Crc8(answer, 8);
    if (crc != answer[8]) {
        LOG4CXX_DEBUG(logger, label << ": CRC8 failed (" << CrcText(crc, answer[8]) << ")");
        return false;
    }
    return true;
}

// ---- dummy ----

w1Dummy::w1Dummy(std::string id_, const fs::path& busPath, std::shared_ptr<DeviceFiles> files)
    : SensorBase(std::move(id_), busPath, 0, std::move(files)) {}

// ---- family 0x01, "ea" ----

w1Family01EA::w1Family01EA(std::string id_, const fs::path& busPath, std::shared_ptr<DeviceFiles> files)
    : SensorBase(std::move(id_), busPath, Temperature, std::move(files)) {
    path /= "rw";
}

capDefault w1Family01EA::GetTemperatureDefaults() const { return {-200, 850, 10, 10, 11}; }

void w1Family01EA::ReadSensors() {
    valid = 0;
    if (!IsAvailable()) return;
    std::unique_ptr<RwFile> file = Files().OpenRw(path);
    if (!file) {
        LOG4CXX_DEBUG(logger, "file open failed: \"" << path.string() << "\"");
        return;
    }
    if (!WriteBytes(*file, {0x44}, "Write")) return;
    Files().Pause(kCommandPause);
    if (!WriteBytes(*file, {0xBE}, "Write")) return;
    uint8_t answer[9];
    if (!ReadAnswer(*file, answer, "Read")) return;
    // A 32-bit value, low byte first, in steps of 1/1024: 00 64 00 00 is 25600 and gives 25.0. The
    // bytes are joined as unsigned and cast at the end, so the top bit becomes the sign.
    const int32_t raw = static_cast<int32_t>(static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8) |
                                             (static_cast<uint32_t>(answer[2]) << 16) |
                                             (static_cast<uint32_t>(answer[3]) << 24));
    temperature_ = static_cast<float>(raw / 1024.0);
    valid |= Temperature;
}

// ---- families 0x22 and 0x28 ----

w1Family22::w1Family22(std::string id_, const fs::path& busPath, std::shared_ptr<DeviceFiles> files)
    : SensorBase(std::move(id_), busPath, Temperature, std::move(files)) {
    path /= "w1_slave";
}

std::optional<float> w1Family22::ParseSlaveText(const std::string& text) {
    // "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n72 01 4b 46 7f ff 0e 10 57 t=23125\n"
    constexpr std::size_t kVerdict = 36;
    // Nine bytes of "72 " take 27 characters and ": crc=57 " takes 9, which makes 36. After YES
    // come a line break and another 27 characters, so "t=" stands at 36 + 3 + 28 = 67.
    constexpr std::size_t kValue = kVerdict + 3 + 28;
    // The length test comes first, since compare throws when its start lies past the end.
    if (text.size() < kValue + 2 || text.compare(kVerdict, 3, "YES") != 0) return std::nullopt;
    if (text.compare(kValue, 2, "t=") != 0) return std::nullopt;
    const std::size_t begin = kValue + 2;
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    long milli = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, milli);
    // The whole rest of the line must be a number: "23125" gives 23.125, "23125x" nothing.
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    return static_cast<float>(milli) / 1000.0f;
}

void w1Family22::ReadSensors() {
    valid = 0;
    if (!IsAvailable()) return;
    const std::optional<std::string> text = Files().ReadText(path);
    if (!text) return;
    const std::optional<float> value = ParseSlaveText(*text);
    if (!value) return;
    temperature_ = *value;
    valid |= Temperature;
}

// ---- family 0x26 ----

w1Family26::w1Family26(std::string id_, const fs::path& busPath, std::shared_ptr<DeviceFiles> files)
    : SensorBase(std::move(id_), busPath, Temperature | Humidity | Light | Sens1WVoltage | Sens1WCurrent,
                 std::move(files)) {
    path /= "rw";
    auto& settings = System::Settings::Instance();
    try {
        lightMultiplier_ = settings.GetFloat(kLightMultiplierKey);
        windowSize_ = settings.GetUInt(kLightWindowSizeKey);
    } catch (const std::exception&) {
        // an absent key, or one of another type, leaves the values in use
    }
    // LightWindow divides by this size, so 0 must not reach it.
    if (windowSize_ == 0) {
        LOG4CXX_ERROR(logger, kLightWindowSizeKey << " 0 refused, using " << kDefaultLightWindowSize);
        windowSize_ = kDefaultLightWindowSize;
    }
    LOG4CXX_DEBUG(logger, kLightMultiplierKey << ": " << lightMultiplier_);
    LOG4CXX_DEBUG(logger, kLightWindowSizeKey << ": " << windowSize_);
}

void w1Family26::AddLightSample(int16_t current) {
    // A negative reading is left out of the mean.
    if (current < 0) return;
    window_->Add(current);
    light_ = static_cast<float>(static_cast<double>(lightMultiplier_) * window_->Mean());
    valid |= Light;
}

void w1Family26::ReadSensors() {
    valid = 0;
    if (!IsAvailable()) return;
    // Made once and kept, so the mean runs over successive reads, each of which adds up to two
    // samples.
    if (!window_) window_ = std::make_unique<LightWindow>(windowSize_);
    std::unique_ptr<RwFile> file = Files().OpenRw(path);
    if (!file) {
        LOG4CXX_DEBUG(logger, "file open failed: " << path.string());
        return;
    }
    // Phase 1: page 0 with configuration 0x00 (A/D input VAD).
    if (!WriteBytes(*file, {0x4E, 0x00, 0x00}, "Write1") || !WriteBytes(*file, {0xB4}, "Write1")) return;
    Files().Pause(kCommandPause);
    if (!WriteBytes(*file, {0x44}, "Write1")) return;
    Files().Pause(kCommandPause);
    // Each operand byte shares a write with its command, because the w1 core resets the bus before
    // every write. A failure returns at once, and quantities already marked valid stay usable.
    if (!WriteBytes(*file, {0xB8, 0x00}, "Write1") || !WriteBytes(*file, {0xBE, 0x00}, "Write1")) return;
    uint8_t answer[9];
    if (!ReadAnswer(*file, answer, "Read1")) return;
    // Kept until phase 2, where answer is overwritten and the humidity needs both readings.
    const int16_t vad = Int16At(answer, 3);
    voltage_ = vad;
    current_ = Int16At(answer, 5);
    valid |= Sens1WVoltage | Sens1WCurrent;
    AddLightSample(Int16At(answer, 5));
    // The lowest three bits are dropped and the rest counts in steps of 0.03125: 0x1900 is 6400,
    // shifted 800, which gives 25.0.
    temperature_ = static_cast<float>((Int16At(answer, 1) >> 3) * 0.03125);
    valid |= Temperature;

    // Phase 2: configuration 0x0F (A/D input VDD) for the supply voltage.
    if (!WriteBytes(*file, {0x4E, 0x00, 0x0F}, "Write2") || !WriteBytes(*file, {0xB4}, "Write2")) return;
    Files().Pause(kCommandPause);
    if (!WriteBytes(*file, {0xB8, 0x00}, "Write2") || !WriteBytes(*file, {0xBE, 0x00}, "Write2")) return;
    if (!ReadAnswer(*file, answer, "Read2")) return;
    const int16_t vdd = Int16At(answer, 3);
    AddLightSample(Int16At(answer, 5));
    // Avoids the division by zero below; what phase 1 marked valid stays valid.
    if (vdd == 0) {
        LOG4CXX_DEBUG(logger, "Read2: supply reading 0, no humidity");
        return;
    }
    // The factors of 0.01 cancel. With vad 250 and vdd 500 the ratio is 0.5, sensor about 54.84
    // and, at 25 degrees, humidity about 54.8. temperature_ comes from phase 1 of this same read.
    // Results outside 0 to 100 are possible here; SensorNodeBase::Clamp later applies the
    // configured limits.
    const float ratio = static_cast<float>(vad * 0.01) / static_cast<float>(vdd * 0.01);
    const float sensor = static_cast<float>((ratio - 0.16) / 0.0062);
    const float humidity = static_cast<float>(sensor / (1.0546 - temperature_ * 0.00216));
    if (!std::isfinite(humidity)) return;
    humidity_ = humidity;
    valid |= Humidity;
}

}  // namespace Sensor
}  // namespace Gateway::Protocol::w1
