// The text of a 1-Wire thermometer's "w1_slave" file as the kernel driver writes it, read as
// the 1-Wire bus reads it at every step of a temperature object.
#include "FuzzSupport.h"

#include "board/w1/W1Sensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    Gateway::Protocol::w1::Sensor::w1Family22::ParseSlaveText(lumox::fuzz::Text(data, size));
    return 0;
}
