#pragma once
// The other inputs of a setup load and what the program does with a loaded setup.
#include "setup/SetupIface.h"

#include <memory>
#include <sstream>

namespace lumox::fuzz {

inline const char kHardware[] = R"(<Hardware device="Vx3">
  <Ports defaultcount="2">
    <Port index="1" type="SerialPort" name="/dev/ttyLUMOX1" portfinder="FixedSerialPortFinder" timeSyncCorrectionMs="0"/>
    <Port index="2" type="VirtualPort" timeSyncCorrectionMs="5"/>
  </Ports>
  <Channels enableSystemChannel="true"/>
</Hardware>)";

// What the gateway core reads of a setup at start and prints to its log.
inline void PrintSetup(const std::unique_ptr<SetupIface>& setup) {
    if (!setup) return;
    std::ostringstream os;
    setup->Print(os);
    os << setup->GetSetupText();
    for (unsigned i = 0; i < setup->GetChannelCount(); ++i) setup->GetChannel(i);
}

}  // namespace lumox::fuzz
