/*
 * Keeps the table from logical index to GPIO line and makes points from it. The base constructor
 * checks for the export file, then the derived one reads the definition directory and adds an
 * entry for each usable file. CreateNew later looks the index up and chooses the point class by
 * kind and inversion, or a fake point when there is no entry. ResolvePin uses the same lookup, so
 * the number a point is registered under matches the line it is made for.
 */
#include "board/GpioFs.h"

#include "board/FakeIo.h"
#include "board/GpioDefinition.h"
#include "board/GpioFsIo.h"

#include <fstream>
#include <ios>

namespace libcpp::Hardware::GpioFs {

namespace fs = std::filesystem;

GpioFsBase::GpioFsBase()
    : logger(log4cxx::Logger::getLogger("Gateway.HAL-gpio-fs")), roots_(HalRoots::FromSettings()) {
    name = "GpioFs";
    baseboardRev = 0;
    if (!fs::exists(roots_.gpio / "export")) {
        LOG4CXX_ERROR(logger, "GPIO filesystem not enabled");
        throw HalFailedToInitialize("GPIO filesystem not enabled");
    }
}

void GpioFsBase::addIO(bool isOutput, bool invert, bool value, uint32_t pin, uint32_t index, bool configureOnCreate) {
    auto options = boost::shared_ptr<GpioOptions>(
        new GpioOptions{isOutput, configureOnCreate, invert, value, pin, index});
    std::lock_guard<std::mutex> lock(definitionsMutex_);
    // emplace leaves an existing entry untouched. Directory iteration has no fixed order, so which
    // of two files with the same index comes first is not defined.
    if (!definitions.emplace(index, options).second) {
        LOG4CXX_WARN(logger, "Index " << index << " already exists");
    }
}

boost::shared_ptr<const GpioOptions> GpioFsBase::Definition(uint32_t index) const {
    std::lock_guard<std::mutex> lock(definitionsMutex_);
    auto it = definitions.find(index);
    if (it == definitions.end()) return {};
    // The shared pointer keeps the entry alive for the caller after the lock is released.
    return it->second;
}

uint32_t GpioFsBase::ResolvePin(uint32_t index) {
    const auto definition = Definition(index);
    return definition ? definition->pin : index + kUndefinedIndexOffset;
}

boost::shared_ptr<IoBase> GpioFsBase::CreateNew(IoType kind, uint32_t index) {
    try {
        const auto definition = Definition(index);
        if (!definition) {
            LOG4CXX_WARN(logger, "Desired pin, " << index << ", is not available. Using fake io.");
            const uint32_t number = index + kUndefinedIndexOffset;
            if (kind == DigitalInputType) return boost::shared_ptr<IoBase>(new FakeIo::FakeDi(number));
            if (kind == DigitalOutputType) return boost::shared_ptr<IoBase>(new FakeIo::FakeDo(number));
            // Thrown inside the try block, so a refused kind is logged below and then reaches the
            // caller unchanged.
            throw IoTypeNotAvailable(kind);
        }
        const GpioOptions& o = *definition;
        if (kind == DigitalInputType) {
            if (o.invert) return boost::shared_ptr<IoBase>(new InvertedGpioFsDigitalInput(roots_.gpio, o.pin));
            return boost::shared_ptr<IoBase>(new GpioFsDigitalInput(roots_.gpio, o.pin));
        }
        if (kind == DigitalOutputType) {
            if (o.invert) {
                return boost::shared_ptr<IoBase>(new InvertedGpioFsDigitalOutput(roots_.gpio, o.pin, o.configureOnCreate));
            }
            return boost::shared_ptr<IoBase>(new GpioFsDigitalOutput(roots_.gpio, o.pin, o.configureOnCreate));
        }
        throw IoTypeNotAvailable(kind);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "pin " << index << " export failed, " << e.what());
        throw;
    }
}

NewGpioFs::NewGpioFs() {
    name = "GpioFs";
    // The base constructor has already set the roots and the logger, which populateIO needs.
    populateIO(Roots().definitions, true);
}

void NewGpioFs::populateIO(const fs::path& directory, bool configureOnCreate) {
    if (!fs::exists(directory)) throw HalFailedToInitialize("gpio dir does not exist");
    if (!fs::is_directory(directory)) throw HalFailedToInitialize("provided path is not a directory");

    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const fs::path& path = entry.path();
        const std::string fileName = path.filename().string();
        std::ifstream file(path);
        if (!file.is_open()) {
            LOG4CXX_ERROR(logger, "failed to open gpio definition: \"" << path.string() << "\"");
            continue;
        }
        // The try block covers a single file, so an exception from one does not stop the rest from
        // loading.
        try {
            const GpioDefinition d = ParseGpioDefinition(file);
            // Tested before index and pin, so a file marked this way may lack both without an
            // error in the log.
            if (d.bash) continue;
            // A missing _INDEX parses as 0, so this catches both an absent and a zero index; the
            // pin test works the same way.
            if (d.index == 0) {
                LOG4CXX_ERROR(logger, "\"" << fileName << "\": invalid index");
                continue;
            }
            if (d.pin == 0) {
                LOG4CXX_ERROR(logger, "\"" << fileName << "\": invalid pin number");
                continue;
            }
            LOG4CXX_DEBUG(logger, "gpio: \"" << fileName << "\" pin: " << d.pin << " index: " << d.index
                                             << " dir: " << d.direction << " inv: " << (d.invert ? 1 : 0)
                                             << " value: " << (d.value ? 1 : 0));
            // Only the exact text "out" counts as an output; "OUT" or "high" is recorded as an
            // input.
            addIO(d.direction == "out", d.invert, d.value, d.pin, d.index, configureOnCreate);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "\"" << fileName << "\": " << e.what());
        }
    }
}

void NewGpioFs::setUnknownRev(int bits, int rev) {
    // std::dec restores decimal for the revision: bits 10 and rev 2 print as 0xa and rev2.
    LOG4CXX_WARN(logger, "Unknown rev bits 0x" << std::hex << bits << std::dec << ", using default " << name
                                               << " rev" << rev);
}

}  // namespace libcpp::Hardware::GpioFs
