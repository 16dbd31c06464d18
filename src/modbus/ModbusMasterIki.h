#pragma once
// The Modbus master for IKI devices, whose clock the gateway sets: a pending time
// synchronisation goes before outputs and polls and is written to the clock registers.
#include "modbus/ModbusMaster.h"

namespace Gateway::Protocol::Modbus {

// First register of the IKI clock: year, month, day, hour, minute, second.
constexpr uint32_t kIkiClockRegister = 0x0FBC;

class ModbusMasterIki : public ModbusMaster {
public:
    ModbusMasterIki(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);

protected:
    void SendNextMessage() override;
    void ikiSendTime();
};

}  // namespace Gateway::Protocol::Modbus
