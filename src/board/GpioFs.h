#pragma once
// The GPIO-filesystem HAL: logical indexes mapped to Linux GPIO lines by a table of
// definitions; sysfs GPIO points for defined indexes, fake points for the others.
#include "board/HalBase.h"
#include "board/HardwareSettings.h"

#include <log4cxx/logger.h>

#include <filesystem>

namespace libcpp::Hardware::GpioFs {

// One definition of a logical line.
struct GpioOptions {
    bool isOutput = false;           // recorded only: any line can be made as either kind
    bool configureOnCreate = false;  // passed to output points
    bool invert = false;             // chooses the inverted point classes
    bool value = false;              // recorded only
    uint32_t pin = 0;                // Linux GPIO line number
    uint32_t index = 0;              // logical index
};

class GpioFsBase : public HalBase {
public:
    // Throws HalFailedToInitialize "GPIO filesystem not enabled" when the sysfs GPIO
    // directory of the settings has no export file.
    GpioFsBase();

    // Adds one definition; an index already defined keeps its first definition.
    void addIO(bool isOutput, bool invert, bool value, uint32_t pin, uint32_t index, bool configureOnCreate);

    // The defined line, or index + 0x10000 for an index without definition.
    uint32_t ResolvePin(uint32_t index) override;
    boost::shared_ptr<IoBase> CreateNew(IoType kind, uint32_t index) override;

    const HalRoots& Roots() const { return roots_; }

protected:
    log4cxx::LoggerPtr logger;
    // Filled while the HAL is built; guarded by definitionsMutex_ all the same, since the
    // HAL's users run on several threads.
    std::map<uint32_t, boost::shared_ptr<GpioOptions>> definitions;

private:
    // The definition of an index, or nothing.
    boost::shared_ptr<const GpioOptions> Definition(uint32_t index) const;

    HalRoots roots_;
    mutable std::mutex definitionsMutex_;
};

// Number under which the point of an undefined index is registered: index + 0x10000.
constexpr uint32_t kUndefinedIndexOffset = 0x10000;

class NewGpioFs : public GpioFsBase {
public:
    // Reads the definition directory of the settings (outputs configured on creation);
    // throws HalFailedToInitialize when it is missing or not a directory.
    NewGpioFs();

    // Reads every definition file of a directory. A file that cannot be read, is
    // malformed or lacks index or pin is logged and skipped.
    void populateIO(const std::filesystem::path& directory, bool configureOnCreate);

    // Warning for a strapping code the board does not know.
    void setUnknownRev(int bits, int rev);
};

}  // namespace libcpp::Hardware::GpioFs
