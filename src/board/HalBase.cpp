/*
 * Keeps the registry that lets users of a line share one point. A request is resolved to a number,
 * answered from the registry if that number is known, and otherwise passed to the board class to
 * make the point.
 */
#include "board/HalBase.h"

#include <log4cxx/logger.h>

namespace libcpp::Hardware {

namespace {

log4cxx::LoggerPtr HalLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("HalBase");
    return logger;
}

bool IsOfKind(const IoBase& point, IoType kind) {
    if (kind == DigitalInputType) return dynamic_cast<const DigitalInput*>(&point) != nullptr;
    if (kind == DigitalOutputType) return dynamic_cast<const DigitalOutput*>(&point) != nullptr;
    return false;
}

}  // namespace

HalBase::HalBase() = default;

HalBase::~HalBase() = default;

boost::shared_ptr<IoBase> HalBase::CreateIo(IoType kind, uint32_t index) {
    // Held through creation as well, so two threads cannot both make a point for the same line.
    std::lock_guard<std::mutex> lock(registryMutex_);
    const uint32_t resolved = ResolvePin(index);
    auto it = registry_.find(resolved);
    if (it != registry_.end()) {
        LOG4CXX_WARN(HalLogger(), "Reusing pin " << resolved << "(fn " << index << ")");
        if (!IsOfKind(*it->second, kind)) throw HalException("Failed to cast, check template parameter");
        return it->second;
    }
    boost::shared_ptr<IoBase> point = CreateNew(kind, index);
    // Checked before registering, so a failure leaves no entry, and the static cast in Create()
    // relies on it.
    if (!point || !IsOfKind(*point, kind)) throw HalException("Failed to cast, check template parameter");
    registry_.emplace(resolved, point);
    return point;
}

}  // namespace libcpp::Hardware
