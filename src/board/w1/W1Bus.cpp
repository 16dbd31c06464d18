/*
 * Turns the device directories of a 1-Wire bus into sensor objects, one per id. GetSensor is the
 * way to an object: it looks in the cache and lets CreateSensor choose the class from the id.
 * DetectSensor and the constructor's search for the internal sensor walk the bus directory for a
 * name and then go through GetSensor as well, so callers asking for the same id share one object.
 * The cache is guarded by a mutex, and its entries are not removed while the bus lives.
 */
#include "board/w1/W1Bus.h"

#include "protocol/Strand.h"
#include "runtime/Settings.h"
#include "runtime/TextPattern.h"

#include <cctype>
#include <fstream>
#include <system_error>

namespace Gateway::Protocol::w1 {

namespace fs = std::filesystem;
using Sensor::SensorBase;

namespace {

constexpr const char* kInternalIdFileName = "w1_internal";
constexpr const char* kDefaultConfigDirectory = "/usr/local/etc/lumox";

fs::path DefaultInternalIdFile() {
    try {
        // An absent setting and a failure of the settings both end in the default directory, so
        // the bus can be built without a configuration.
        auto& settings = System::Settings::Instance();
        if (settings.HasValue("etc.lumox.path")) return settings.GetPath("etc.lumox.path") / kInternalIdFileName;
    } catch (const std::exception&) {
    }
    return fs::path(kDefaultConfigDirectory) / kInternalIdFileName;
}

bool IsDirectory(const fs::directory_entry& entry) {
    std::error_code error;
    // The status follows symbolic links, so a link to a device directory counts as one. An entry
    // that vanished during the walk yields an error and false instead of an exception.
    return fs::is_directory(entry.status(error));
}

// "hh-...": two hex digits of either case and a dash.
bool LooksLikeDevice(const std::string& name) {
    // The cast matters: passing a negative char to isxdigit is undefined. A name with upper-case
    // digits passes here but not the pattern in CreateSensor, so it ends as a dummy.
    return name.size() > 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
           std::isxdigit(static_cast<unsigned char>(name[1])) && name[2] == '-';
}

}  // namespace

W1Bus::W1Bus(boost::asio::io_context& io, const fs::path& busPath, std::shared_ptr<DeviceFiles> files,
             fs::path internalIdFile)
    : strand_(std::make_unique<Gateway::Strand>(io)),
      busPath_(busPath),
      internalIdFile_(internalIdFile.empty() ? DefaultInternalIdFile() : std::move(internalIdFile)),
      files_(files ? std::move(files) : std::make_shared<SysfsDeviceFiles>()),
      logger_(log4cxx::Logger::getLogger("W1Bus")) {
    // Runs in the body because it needs the paths, the files and the logger to be set.
    InitInternal();
}

W1Bus::~W1Bus() = default;

Gateway::Strand& W1Bus::GetStrand() {
    return *strand_;
}

boost::shared_ptr<SensorBase> W1Bus::GetSensor(const std::string& id) {
    // Held while the object is created, so two threads asking for a new id get the same one.
    // CreateSensor must therefore not call back into GetSensor, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(sensorsMutex_);
    auto found = sensors_.find(id);
    if (found != sensors_.end()) return found->second;
    boost::shared_ptr<SensorBase> sensor = CreateSensor(id);
    sensors_.emplace(id, sensor);
    return sensor;
}

boost::shared_ptr<SensorBase> W1Bus::CreateSensor(const std::string& id) {
    static const libcpp::TextPattern deviceId("^[0-9a-f][0-9a-f]-[0-9a-f][0-9a-f]+$");
    // The match guarantees two hex digits on each side of the dash, so neither stoul below can
    // throw. "28-00ab" has family 0x28 and gives a w1Family22; "01-12ab" fails the second test and
    // falls through to the dummy, as do plain words such as "internal".
    if (deviceId.Matches(id)) {
        const unsigned family = static_cast<unsigned>(std::stoul(id.substr(0, 2), nullptr, 16));
        switch (family) {
        case 0x01:
            if (std::stoul(id.substr(3, 2), nullptr, 16) == 0xEA)
                return boost::shared_ptr<SensorBase>(new Sensor::w1Family01EA(id, busPath_, files_));
            break;
        case 0x22:
        case 0x28: return boost::shared_ptr<SensorBase>(new Sensor::w1Family22(id, busPath_, files_));
        case 0x26: return boost::shared_ptr<SensorBase>(new Sensor::w1Family26(id, busPath_, files_));
        default: break;
        }
    }
    return boost::shared_ptr<SensorBase>(new Sensor::w1Dummy(id, busPath_, files_));
}

boost::shared_ptr<SensorBase> W1Bus::DetectSensor(uint32_t caps) {
    LOG4CXX_INFO(logger_, "Searching for sensors in: \"" << busPath_.string() << "\"");
    // The iteration order is unspecified, so with several matching devices the choice is not
    // fixed. Candidates that do not match stay in the cache, and an unreadable directory raises an
    // exception to the caller.
    for (const fs::directory_entry& entry : fs::directory_iterator(busPath_)) {
        const std::string name = entry.path().filename().string();
        if (!IsDirectory(entry) || !LooksLikeDevice(name)) continue;
        boost::shared_ptr<SensorBase> sensor = GetSensor(name);
        if ((sensor->GetCapabilities() & caps) != 0 && sensor != internal_) {
            LOG4CXX_INFO(logger_, "Found sensor: " << sensor->GetId());
            return sensor;
        }
    }
    return GetSensor("dummy");
}

std::string W1Bus::FindDeviceByPrefix(const std::string& prefix) const {
    if (prefix.size() < 3) return {};
    for (const fs::directory_entry& entry : fs::directory_iterator(busPath_)) {
        const std::string name = entry.path().filename().string();
        // Only three characters count: "22-00" finds the same device as "22-". A shorter name
        // compares unequal.
        if (IsDirectory(entry) && name.compare(0, 3, prefix, 0, 3) == 0) return name;
    }
    return {};
}

std::string W1Bus::ReadInternalId() const {
    std::error_code error;
    const fs::file_status status = fs::status(internalIdFile_, error);
    if (error || !fs::is_regular_file(status)) return {};
    std::ifstream in(internalIdFile_);
    std::string word;
    // Reading a word drops surrounding blanks and the line end; an empty file gives "" like a
    // missing one.
    if (!(in >> word)) return {};
    return word;
}

void W1Bus::InitInternal() {
    // The id file wins over the bus, and its id is used without checking that the device is
    // present. Otherwise the first "22-" directory is taken.
    std::string id = ReadInternalId();
    if (id.empty()) {
        // A board without a 1-Wire bus (no w1 driver loaded) still runs: it has no devices.
        try {
            id = FindDeviceByPrefix("22-");
        } catch (const fs::filesystem_error& e) {
            LOG4CXX_WARN(logger_, "No 1-Wire bus: " << e.what());
        }
    }
    if (!id.empty()) {
        internal_ = GetSensor(id);
        LOG4CXX_DEBUG(logger_, "Internal sensor: " << internal_->GetId());
        return;
    }
    // Not a device id, so this gives a dummy, and internal_ is not null once the constructor is
    // done.
    internal_ = GetSensor("internal");
}

}  // namespace Gateway::Protocol::w1
