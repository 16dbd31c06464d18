/*
 * Turns an object's Address into the index that Dnp3Object's constructor stores as a constant, so
 * a bad Address is reported at setup.
 */
#include "masters/dnp3/Dnp3Objects.h"

#include <log4cxx/logger.h>

#include "xmlconfig/Convert.h"

namespace Gateway::Protocol::Dnp3 {

int32_t ReadPointIndex(const Gateway::Database::ObjectSetup& setup, const LoggerPtr& logger) {
    const unsigned index = XmlConfig::ToUnsigned(setup.address.c_str());
    // Checked before the cast, so 65535 passes, 65536 does not, and no accepted index can equal
    // kNoPointIndex (-1).
    if (index <= 0xFFFF) return static_cast<int32_t>(index);
    if (logger)
        LOG4CXX_ERROR(logger, setup.id << ": Address " << setup.address
                                       << " is no DNP3 point index (0 to 65535); the object takes no points and "
                                          "its commands are refused");
    return kNoPointIndex;
}

}  // namespace Gateway::Protocol::Dnp3
