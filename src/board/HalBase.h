#pragma once
// The board hardware abstraction: digital points by logical index, whatever the board.
#include "board/HalException.h"
#include "board/Io.h"

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

namespace libcpp::Hardware {

class HalBase;
using spHalType = boost::shared_ptr<HalBase>;

class HalBase {
public:
    virtual ~HalBase();
    HalBase(const HalBase&) = delete;
    HalBase& operator=(const HalBase&) = delete;

    // The number under which the point for a logical index is registered.
    virtual uint32_t ResolvePin(uint32_t index) = 0;
    // Makes a new point for a logical index without looking at the registry.
    virtual boost::shared_ptr<IoBase> CreateNew(IoType kind, uint32_t index) = 0;

    // The point for a logical index (DigitalInput or DigitalOutput), made on first use and
    // shared afterwards. Indexes that resolve to the same number share one point; asking for
    // a point of the other kind than the registered one throws HalException. Safe to call
    // from several threads.
    template <class IO_DERIV>
    boost::shared_ptr<IO_DERIV> Create(uint32_t index) {
        static_assert(std::is_same<IO_DERIV, DigitalInput>::value ||
                          std::is_same<IO_DERIV, DigitalOutput>::value,
                      "a HAL makes DigitalInput and DigitalOutput points");
        const IoType kind = std::is_same<IO_DERIV, DigitalInput>::value ? DigitalInputType : DigitalOutputType;
        return boost::static_pointer_cast<IO_DERIV>(CreateIo(kind, index));
    }

    // The HAL of the board the program runs on. It is built on the first call and shared by
    // every later one, so all users share one point registry. Errors of its construction
    // reach the caller, and the next call tries again.
    static spHalType getHal();
    // Builds a new HAL from the device tree, without sharing it (getHal() uses it).
    static spHalType detectHal();
    // Forgets the shared HAL so that the next getHal() builds it anew (tests, re-detection).
    static void resetHal();

    // Board name: "GpioFs" or the board model word.
    std::string name;
    // Baseboard revision; 0 until a board class has probed it.
    uint32_t baseboardRev = 0;

protected:
    HalBase();

private:
    // Registry lookup and creation; the result is a DigitalInput for kind 1 and a
    // DigitalOutput for kind 2.
    boost::shared_ptr<IoBase> CreateIo(IoType kind, uint32_t index);

    std::mutex registryMutex_;
    std::map<uint32_t, boost::shared_ptr<IoBase>> registry_;
};

}  // namespace libcpp::Hardware
