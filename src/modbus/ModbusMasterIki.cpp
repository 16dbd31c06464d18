/*
 * Takes over the send step of the master's cycle: a requested time synchronisation goes out as one
 * function code 16 write of the local time, and otherwise the step looks for an output command and
 * then for the next input request.
 */
#include "modbus/ModbusMasterIki.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "port/Buffer.h"

namespace Gateway::Protocol::Modbus {

ModbusMasterIki::ModbusMasterIki(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : ModbusMaster(channel, setup, node) {
    singleAnalogOutputs_ = true;
}

void ModbusMasterIki::SendNextMessage() {
    ClearPortBuffers(true);
    if (IsTimesyncRequested()) {
        LOG4CXX_INFO(GetLogger(), "Syncing IKI time");
        ikiSendTime();
        ClearTimesyncRequest();
        return;
    }
    if (SendPendingOutputCommand(false)) return;
    SendNextInputRequest();
}

void ModbusMasterIki::ikiSendTime() {
    const boost::posix_time::ptime now = GetLocalTime();
    const auto date = now.date();
    const auto time = now.time_of_day();
    // Six fields of two bytes make the 12 bytes, from which SendWriteMultipleRegisters derives a
    // quantity of 6 registers.
    Gateway::Port::BufferTemplate<12> data;
    data.PutUIntBE(static_cast<uint32_t>(date.year()), 2);
    data.PutUIntBE(date.month().as_number(), 2);
    data.PutUIntBE(date.day().as_number(), 2);
    data.PutUIntBE(static_cast<uint32_t>(time.hours()), 2);
    data.PutUIntBE(static_cast<uint32_t>(time.minutes()), 2);
    data.PutUIntBE(static_cast<uint32_t>(time.seconds()), 2);
    SendWriteMultipleRegisters(kIkiClockRegister, data);
}

}  // namespace Gateway::Protocol::Modbus
