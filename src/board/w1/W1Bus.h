#pragma once
// The board's 1-Wire bus as the Linux w1 subsystem lists it: one directory per device below
// the bus directory ("path.sys.bus.w1"). The bus keeps one device object per id for its life,
// finds a device for a wanted quantity, names the board's internal temperature sensor and owns
// the strand on which every device read of the program runs, one transaction at a time.
#include "board/w1/W1Sensors.h"

#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio {
class io_context;
}
namespace Gateway {
class Strand;
}

namespace Gateway::Protocol::w1 {

class W1Bus {
public:
    // files: how devices reach their files (the files themselves when null). internalIdFile:
    // the file naming the internal sensor ("w1_internal" in the directory of the setting
    // "etc.lumox.path" when empty). The walk for the internal sensor raises
    // std::filesystem::filesystem_error when the bus directory cannot be read.
    W1Bus(boost::asio::io_context& io, const std::filesystem::path& busPath, std::shared_ptr<DeviceFiles> files = {},
          std::filesystem::path internalIdFile = {});
    ~W1Bus();
    W1Bus(const W1Bus&) = delete;
    W1Bus& operator=(const W1Bus&) = delete;

    Gateway::Strand& GetStrand();
    boost::shared_ptr<Sensor::SensorBase> GetInternalSensor() const { return internal_; }
    // The cached object of the id, made on first use; never null (a dummy for no device id).
    boost::shared_ptr<Sensor::SensorBase> GetSensor(const std::string& id);
    // The class by the id: lower-case hex "ff-..." ids of families 0x22/0x28, 0x26 and 0x01
    // with serial prefix "ea"; a dummy for everything else.
    boost::shared_ptr<Sensor::SensorBase> CreateSensor(const std::string& id);
    // The first device listed that has one of the capability bits and is not the internal
    // sensor; the cached "dummy" when there is none.
    boost::shared_ptr<Sensor::SensorBase> DetectSensor(uint32_t caps);
    // The first word of the internal id file, or "".
    std::string ReadInternalId() const;
    // The first device directory whose name begins with the first three characters of the
    // prefix; "" when none does or the prefix is shorter.
    std::string FindDeviceByPrefix(const std::string& prefix) const;

    const std::filesystem::path& GetPath() const { return busPath_; }
    const std::filesystem::path& GetInternalIdFile() const { return internalIdFile_; }

private:
    void InitInternal();

    std::unique_ptr<Gateway::Strand> strand_;
    std::filesystem::path busPath_;
    std::filesystem::path internalIdFile_;
    std::shared_ptr<DeviceFiles> files_;
    log4cxx::LoggerPtr logger_;
    // Filled while the sensor objects are built and by their steps on the strand.
    std::mutex sensorsMutex_;
    std::map<std::string, boost::shared_ptr<Sensor::SensorBase>> sensors_;
    boost::shared_ptr<Sensor::SensorBase> internal_;
};

}  // namespace Gateway::Protocol::w1
