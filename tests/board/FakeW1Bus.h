#pragma once
// A fake 1-Wire bus: a bus directory in a temp dir (w1_bus_master1 and one directory per
// device, "w1_slave" texts written as the kernel's thermometer driver writes them) and fake
// battery monitors behind the devices' "rw" files. The battery monitor plays the device's
// published command set: write scratchpad (0x4E page data...), convert voltage (0xB4), convert
// temperature (0x44), recall memory (0xB8 page) and read scratchpad (0xBE page), which answers
// the page's eight bytes and their CRC.
#include "board/w1/W1DeviceFiles.h"
#include "support/TempDir.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test {

// The 1-Wire CRC-8, written here from its definition (x^8 + x^5 + x^4 + 1, reflected).
inline uint8_t DallasCrc(const uint8_t* data, std::size_t length) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

class FakeBatteryMonitor {
public:
    // What the device measures: degrees, supply (VDD) and input (VAD) in 10 mV counts, and the
    // current register. A negative current reads as such.
    double temperature = 25.0;
    int16_t vdd = 500;
    int16_t vad = 235;
    int16_t current = 100;
    bool corruptCrc = false;  // the next answers carry a wrong CRC

    // One write: the w1 core selects the device before it.
    bool Command(const uint8_t* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (length == 0) return false;
        ++writes;
        switch (data[0]) {
        case 0x4E:  // write scratchpad: page, data from byte 0
            if (length < 2 || data[1] > 7) return true;
            for (std::size_t i = 2; i < length && i - 2 < 8; ++i) scratchpad_[data[1]][i - 2] = data[i];
            if (data[1] == 0 && length > 2) config_ = data[2];
            break;
        case 0xB4: {  // convert voltage: AD bit (3) set measures VDD, clear VAD
            const int16_t volts = (config_ & 0x08) ? vdd : vad;
            memory_[0][3] = static_cast<uint8_t>(volts & 0xFF);
            memory_[0][4] = static_cast<uint8_t>((volts >> 8) & 0xFF);
            break;
        }
        case 0x44: {  // convert temperature: 13 bits, 1/32 degree, left-justified
            const int16_t raw = static_cast<int16_t>(std::lround(temperature * 32.0) * 8);
            memory_[0][1] = static_cast<uint8_t>(raw & 0xFF);
            memory_[0][2] = static_cast<uint8_t>((raw >> 8) & 0xFF);
            break;
        }
        case 0xB8:  // recall memory page into the scratchpad
            if (length >= 2 && data[1] <= 7) {
                memory_[0][0] = config_;
                memory_[0][5] = static_cast<uint8_t>(current & 0xFF);
                memory_[0][6] = static_cast<uint8_t>((current >> 8) & 0xFF);
                scratchpad_[data[1]] = memory_[data[1]];
            }
            break;
        case 0xBE:  // read scratchpad page: the next read answers it
            if (length >= 2 && data[1] <= 7) {
                const auto& page = scratchpad_[data[1]];
                std::copy(page.begin(), page.end(), answer_.begin());
                answer_[8] = static_cast<uint8_t>(DallasCrc(answer_.data(), 8) ^ (corruptCrc ? 0x5A : 0));
                answerReady_ = true;
            }
            break;
        default: break;
        }
        return true;
    }
    bool Answer(uint8_t* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!answerReady_ || length != answer_.size()) return false;
        std::copy(answer_.begin(), answer_.end(), data);
        answerReady_ = false;
        ++reads;
        return true;
    }

    std::atomic<int> writes{0};
    std::atomic<int> reads{0};

private:
    std::mutex mutex_;
    uint8_t config_ = 0;
    std::array<std::array<uint8_t, 8>, 8> memory_{};
    std::array<std::array<uint8_t, 8>, 8> scratchpad_{};
    std::array<uint8_t, 9> answer_{};
    bool answerReady_ = false;
};

// The device files of the fake bus: "rw" files of the fake battery monitors by path, texts
// from the files themselves (optionally after a delay, as the thermometer driver converts
// inside its read).
class FakeDeviceFiles : public Gateway::Protocol::w1::DeviceFiles {
public:
    std::unique_ptr<Gateway::Protocol::w1::RwFile> OpenRw(const std::filesystem::path& file) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opens;
        auto found = devices_.find(file.string());
        if (found == devices_.end() || !std::filesystem::exists(file)) return nullptr;
        return std::make_unique<Rw>(found->second);
    }
    std::optional<std::string> ReadText(const std::filesystem::path& file) override {
        if (textDelay.count() > 0) std::this_thread::sleep_for(textDelay);
        ++textReads;
        return real_.ReadText(file);
    }
    void Pause(std::chrono::microseconds) override {}

    void Attach(const std::filesystem::path& rwFile, std::shared_ptr<FakeBatteryMonitor> device) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_[rwFile.string()] = std::move(device);
    }

    std::chrono::milliseconds textDelay{0};
    std::atomic<int> opens{0};
    std::atomic<int> textReads{0};

private:
    class Rw : public Gateway::Protocol::w1::RwFile {
    public:
        explicit Rw(std::shared_ptr<FakeBatteryMonitor> device) : device_(std::move(device)) {}
        bool Write(const uint8_t* data, std::size_t length) override { return device_->Command(data, length); }
        bool Read(uint8_t* data, std::size_t length) override { return device_->Answer(data, length); }

    private:
        std::shared_ptr<FakeBatteryMonitor> device_;
    };

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeBatteryMonitor>> devices_;
    Gateway::Protocol::w1::SysfsDeviceFiles real_;
};

// The bus directory with its master entry.
class FakeW1Bus {
public:
    FakeW1Bus() { std::filesystem::create_directories(Path() / "w1_bus_master1"); }

    std::filesystem::path Path() const { return dir_ / "sys/bus/w1/devices"; }
    std::filesystem::path InternalIdFile() const { return dir_ / "etc/w1_internal"; }

    // A thermometer whose driver file reads t=<milli>; YES unless told otherwise.
    void AddThermometer(const std::string& id, long milli, const char* verdict = "YES") {
        std::filesystem::create_directories(Path() / id);
        SetThermometer(id, milli, verdict);
    }
    void SetThermometer(const std::string& id, long milli, const char* verdict = "YES") {
        dir_.Write("sys/bus/w1/devices/" + id + "/w1_slave",
                   std::string("72 01 4b 46 7f ff 0e 10 57 : crc=57 ") + verdict +
                       "\n72 01 4b 46 7f ff 0e 10 57 t=" + std::to_string(milli) + "\n");
    }
    std::shared_ptr<FakeBatteryMonitor> AddBatteryMonitor(const std::string& id) {
        dir_.Write("sys/bus/w1/devices/" + id + "/rw", "");  // as the w1 core shows it
        auto device = std::make_shared<FakeBatteryMonitor>();
        files->Attach(Path() / id / "rw", device);
        return device;
    }
    void Remove(const std::string& id) { std::filesystem::remove_all(Path() / id); }
    void SetInternalId(const std::string& text) { dir_.Write("etc/w1_internal", text); }

    std::shared_ptr<FakeDeviceFiles> files = std::make_shared<FakeDeviceFiles>();

private:
    TempDir dir_;
};

}  // namespace lumox::test
