/*
 * Picks the board model from a word in the device tree and works out which baseboard revision it
 * runs on. getHal() holds one shared object behind a mutex and has detectHal() create it on first
 * use; resetHal() drops it, so the next getHal() detects again. Constructing a model already
 * probes the hardware: its constructor looks for an I/O expander by the label of a GPIO chip,
 * reads strapping inputs and turns them into a revision. Where the probe gives no known answer,
 * the models fall back to a fixed or configured revision.
 */
#include "board/Boards.h"

#include <fstream>
#include <mutex>
#include <system_error>

namespace libcpp::Hardware {

namespace fs = std::filesystem;

namespace GpioFs {

namespace {

// Strapping inputs of the revision probes.
constexpr uint32_t kStrap0 = 37;
constexpr uint32_t kStrap1 = 101;
constexpr uint32_t kStrap2 = 252;
constexpr uint32_t kStrap3 = 253;

// A strapping input as 0 or 1; an undefined index or a failed read counts as 0.
uint32_t Strap(HalBase& hal, uint32_t index) {
    return hal.Create<DigitalInput>(index)->IsSet() ? 1 : 0;
}

// in253·8 + in252·4 + in101·2 + in37, made in that order: 37, 101, 252, 253.
uint32_t FourStrapCode(HalBase& hal) {
    // Separate statements fix the order of the reads; within one expression C++ would leave the
    // order of the operands open.
    const uint32_t b0 = Strap(hal, kStrap0);
    const uint32_t b1 = Strap(hal, kStrap1);
    const uint32_t b2 = Strap(hal, kStrap2);
    const uint32_t b3 = Strap(hal, kStrap3);
    // With 253, 252 and 37 set and 101 clear this is 8 + 4 + 0 + 1 = 13, which HBX maps to
    // revision 5.
    return b3 * 8 + b2 * 4 + b1 * 2 + b0;
}

// The unsigned decimal number at the start of a file; fallback when there is none.
uint32_t LeadingNumber(const fs::path& path, uint32_t fallback) {
    std::ifstream file(path);
    if (!file.is_open()) return fallback;
    // 64 bits leave room for one more digit after the largest accepted value, so the range check
    // below sees the true number before it is narrowed.
    uint64_t number = 0;
    bool any = false;
    char c;
    // Reading stops at the first character that is not a digit: "3" followed by a newline gives 3,
    // while an empty file or a leading letter gives the fallback.
    while (file.get(c) && c >= '0' && c <= '9') {
        number = number * 10 + static_cast<uint32_t>(c - '0');
        if (number > 0xFFFFFFFFull) return fallback;
        any = true;
    }
    return any ? static_cast<uint32_t>(number) : fallback;
}

log4cxx::LoggerPtr GpioFsLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.HAL-gpio-fs");
    return logger;
}

}  // namespace

bool hasGPIOExpander(const fs::path& gpioRoot, const std::string& chip, const std::string& label) {
    const fs::path path = gpioRoot / chip / "label";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream file(path);
    if (!file.is_open()) {
        LOG4CXX_DEBUG(GpioFsLogger(), "Can't open \"" << path.filename().string() << "\"");
        return false;
    }
    std::string word;
    // Extraction by word drops the newline after the label, so the comparison below can be exact.
    if (!(file >> word)) {
        LOG4CXX_DEBUG(GpioFsLogger(), "Can't read \"" << path.filename().string() << "\"");
        return false;
    }
    return word == label;
}

bool hasGPIOExpander(std::string chip, std::string label) {
    return hasGPIOExpander(HalRoots::FromSettings().gpio, chip, label);
}

HBX::HBX() {
    name = "HBX";
    baseboardRev = getBaseboardRev();
}

uint32_t HBX::getBaseboardRev() {
    // Without the expander the strapping inputs are not read at all, and the revision is the fixed
    // one.
    if (!hasGPIOExpander(Roots().gpio, "gpiochip508", "pca9536")) {
        LOG4CXX_ERROR(logger, "Can not detect baseboard revision: using HBX rev1");
        return 1;
    }
    const uint32_t v = FourStrapCode(*this);
    // The four known codes all have inputs 253 and 252 set and differ only in 101 and 37. A failed
    // read counts as 0, so it can turn one code into another.
    switch (v) {
        case 12: return 6;
        case 13: return 5;
        case 14: return 2;
        case 15: return 1;
        default: setUnknownRev(static_cast<int>(v), 5); return 5;
    }
}

WNZ::WNZ() {
    name = "WNZ";
    baseboardRev = getBaseboardRev();
}

uint32_t WNZ::getBaseboardRev() {
    if (!hasGPIOExpander(Roots().gpio, "gpiochip500", "pca9536")) {
        LOG4CXX_ERROR(logger, "Can not detect baseboard revision: using WNZ rev2");
        return 2;
    }
    const uint32_t v = FourStrapCode(*this);
    // Code 10 means 253 and 101 set, 252 and 37 clear (8 + 2). Revision 2 is both the meaning of
    // code 12 and the fallback.
    switch (v) {
        case 10: return 4;
        case 11: return 3;
        case 12: return 2;
        default: setUnknownRev(static_cast<int>(v), 2); return 2;
    }
}

JQT::JQT() {
    name = "JQT";
    baseboardRev = getBaseboardRev();
    for (const char* sub : {"IO-0", "IO-1", "IO-2"}) populateIO(Roots().definitions / sub, false);
}

uint32_t JQT::getBaseboardRev() {
    // This number has three uses: the result when the expander is absent, the choice whether the
    // fourth input is read, and the fallback for an unknown code. It is 1 when the file gives no
    // number.
    const uint32_t minRev = LeadingNumber(Roots().firmwareDeviceTree / "info" / "rev-min", 1);
    if (!hasGPIOExpander(Roots().gpio, "gpiochip504", "pca9554")) {
        LOG4CXX_ERROR(logger, "Can not detect baseboard revision: using JQT rev" << minRev);
        return minRev;
    }
    const uint32_t b0 = Strap(*this, kStrap0);
    const uint32_t b1 = Strap(*this, kStrap1);
    const uint32_t b2 = Strap(*this, kStrap2);
    uint32_t v = b2 * 4 + b1 * 2 + b0;
    if (minRev == 3) {
        // The offset keeps codes of three inputs apart from those of four, which end at 15. All
        // three set gives 7 + 0x80 = 0x87, revision 3; other combinations reach the default, which
        // also returns 3 but goes through setUnknownRev.
        v += 0x80;  // the fourth strapping input is not fitted on these baseboards
    } else {
        v += Strap(*this, kStrap3) * 8;
    }
    switch (v) {
        case 0x0F: return 1;
        case 0x0E: return 2;
        case 0x0D: return 5;
        case 0x0C: return 8;
        case 0x0B: return 9;
        case 0x87: return 3;
        default: setUnknownRev(static_cast<int>(v), static_cast<int>(minRev)); return minRev;
    }
}

VXQ::VXQ() {
    name = "VXQ";
    baseboardRev = getBaseboardRev();
}

uint32_t VXQ::getBaseboardRev() {
    const uint32_t b = Strap(*this, kStrap1) * 2 + Strap(*this, kStrap0);
    if (hasGPIOExpander(Roots().gpio, "gpiochip248", "pca9554")) {
        const uint32_t in252 = Strap(*this, kStrap2);
        // With the expander present, revision 9 needs 101 and 37 clear and 252 set; every other
        // combination is 4.
        return (b == 0 && in252 == 1) ? 9 : 4;
    }
    // Without the expander one set input of the two is enough for 4, and input 252 plays no part.
    return b != 0 ? 4 : 1;
}

VX3::VX3() {
    name = "VX3";
    baseboardRev = getBaseboardRev();
}

uint32_t VX3::getBaseboardRev() {
    // The expander alone decides for 14; input 101 is read only when it is absent.
    if (hasGPIOExpander(Roots().gpio, "gpiochip248", "pca9554")) return 14;
    return Strap(*this, kStrap1) ? 11 : 8;
}

}  // namespace GpioFs

// ---- board selection ----

namespace {

log4cxx::LoggerPtr BoardSelectionLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("HalBase");
    return logger;
}

// The base-board word without its terminating NUL, or empty when the device tree does not
// give one.
std::string BaseBoardWord(const fs::path& deviceTree) {
    std::error_code ec;
    // Both the model entry and the base-board file must exist. If either is missing the word is
    // empty and detectHal() uses its default.
    if (!fs::exists(deviceTree / "model", ec)) return {};
    const fs::path baseBoard = deviceTree / "info" / "base-board";
    if (!fs::is_regular_file(baseBoard, ec)) return {};
    const std::string fileName = baseBoard.filename().string();
    std::ifstream file(baseBoard);
    if (!file.is_open()) {
        LOG4CXX_ERROR(BoardSelectionLogger(), "Can't open \"" << fileName << "\"");
        return {};
    }
    std::string word;
    if (!(file >> word)) {
        LOG4CXX_ERROR(BoardSelectionLogger(), "Can't read \"" << fileName << "\"");
        return {};
    }
    // NUL is not white space, so extraction keeps it: the bytes H, B, X, NUL arrive as four
    // characters, and the comparisons in detectHal() would fail with it. A successful extraction
    // yields at least one character, so there is one to remove.
    word.pop_back();  // the device-tree string property ends in NUL
    return word;
}

std::mutex& SharedHalMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference so that getHal() can fill the pointer and resetHal() can empty it; both hold
// SharedHalMutex() while they use it.
spHalType& SharedHal() {
    static spHalType hal;
    return hal;
}

}  // namespace

spHalType HalBase::detectHal() {
    const std::string word = BaseBoardWord(HalRoots::FromSettings().deviceTree);
    if (word == "HBX") return spHalType(new GpioFs::HBX());
    if (word == "JQT") return spHalType(new GpioFs::JQT());
    if (word == "WNZ") return spHalType(new GpioFs::WNZ());
    if (word == "VXQ") return spHalType(new GpioFs::VXQ());
    if (word == "VX3") return spHalType(new GpioFs::VX3());
    // An empty word and an unknown one both end here and give the same model as "VXQ", with a
    // warning.
    LOG4CXX_WARN(BoardSelectionLogger(), "Using default hal");
    return spHalType(new GpioFs::VXQ());
}

spHalType HalBase::getHal() {
    // The lock also covers the detection, so threads arriving together get one object and the
    // hardware is probed once. If detection throws, the pointer stays empty and the next call
    // tries again.
    std::lock_guard<std::mutex> lock(SharedHalMutex());
    spHalType& hal = SharedHal();
    if (!hal) hal = detectHal();
    return hal;
}

void HalBase::resetHal() {
    std::lock_guard<std::mutex> lock(SharedHalMutex());
    SharedHal().reset();
}

}  // namespace libcpp::Hardware
