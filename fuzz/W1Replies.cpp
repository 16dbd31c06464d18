// What the 1-Wire devices answer as the unit reads them: a light and temperature sensor
// (family 01 with the EA suffix), a thermometer (22) and a battery monitor (26) each read
// once per input, in that order, as a 1-Wire object reads its sensor, through the device files
// of the w1 driver. Every read of a device's "rw" file takes as many bytes of the input as it
// asks for, a driver's text file takes a length byte and that many bytes; a read past the end
// fails, as a device that went silent does.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "board/w1/W1DeviceFiles.h"
#include "board/w1/W1Sensors.h"

namespace {

namespace W1 = Gateway::Protocol::w1;

class Input {
public:
    void Set(const uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        at_ = 0;
    }
    bool Take(uint8_t* into, std::size_t n) {
        if (size_ - at_ < n) {
            at_ = size_;
            return false;
        }
        std::memcpy(into, data_ + at_, n);
        at_ += n;
        return true;
    }
    std::optional<std::string> Text() {
        uint8_t n = 0;
        if (!Take(&n, 1)) return std::nullopt;
        const std::size_t length = std::min<std::size_t>(n, size_ - at_);
        std::string text(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return text;
    }

private:
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

class File : public W1::RwFile {
public:
    explicit File(Input& input) : input_(input) {}
    bool Write(const uint8_t*, std::size_t) override { return true; }
    bool Read(uint8_t* data, std::size_t length) override { return input_.Take(data, length); }

private:
    Input& input_;
};

class Files : public W1::DeviceFiles {
public:
    std::unique_ptr<W1::RwFile> OpenRw(const std::filesystem::path&) override { return std::make_unique<File>(input); }
    std::optional<std::string> ReadText(const std::filesystem::path&) override { return input.Text(); }
    void Pause(std::chrono::microseconds) override {}
    Input input;
};

const char* const kDevices[][2] = {
    {"01-ea0000000001", "rw"}, {"22-000000000002", "w1_slave"}, {"26-000000000003", "rw"}};

// The bus directory with a directory and file of each device: a device is read only while its
// file is there. Removed at exit.
std::filesystem::path MadeBus() {
    static lumox::fuzz::ScratchDir dir("w1-bus");
    const std::filesystem::path bus = dir.Fresh();
    for (const auto& device : kDevices) {
        std::filesystem::create_directories(bus / device[0]);
        std::FILE* f = std::fopen((bus / device[0] / device[1]).c_str(), "w");
        if (f != nullptr) std::fclose(f);
    }
    return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size > 1024) return 0;
    static const auto files = std::make_shared<Files>();
    static const std::filesystem::path bus = MadeBus();
    files->input.Set(data, size);
    W1::Sensor::w1Family01EA light(kDevices[0][0], bus, files);
    W1::Sensor::w1Family22 thermometer(kDevices[1][0], bus, files);
    W1::Sensor::w1Family26 battery(kDevices[2][0], bus, files);
    W1::Sensor::SensorBase* sensors[] = {&light, &thermometer, &battery};
    volatile float sink = 0;
    for (W1::Sensor::SensorBase* sensor : sensors) {
        sensor->ReadSensors();
        sink = sink + sensor->GetTemperature() + sensor->GetHumidity() + sensor->GetLight() + sensor->GetVoltage() +
               sensor->GetCurrent();
    }
    (void)sink;
    return 0;
}
