#pragma once
// The object container of one DALI protocol (one device, group or broadcast address on one
// bus): its objects from the setup, and the DALI forward frames (address byte, data byte) of
// their address numbers, handed as transactions to the bus master. Every input object gets one
// query when it is made, which the bus master repeats for as long as it runs.
#include "board/dali/DaliBusMaster.h"
#include "database/ProtocolAccess.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::Protocol::Dali {

// A database object of a DALI protocol with its current transaction: the query of an input,
// the last command of an output.
template <class T>
class DaliObject : public T {
public:
    DaliObject(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);
    DaliObjPtr transaction;
};

using DaliDigitalInput = DaliObject<Database::DigitalInputObject>;
using DaliDigitalOutput = DaliObject<Database::DigitalOutputObject>;
using DaliAnalogInput = DaliObject<Database::AnalogInputObject>;
using DaliAnalogOutput = DaliObject<Database::AnalogOutputObject>;
using DaliCounter = DaliObject<Database::CounterInputObject>;

class DaliAccess : public Database::ProtocolAccess<DaliDigitalInput, DaliDigitalOutput, DaliAnalogInput,
                                                     DaliAnalogOutput, DaliCounter> {
public:
    static constexpr uint8_t kCommandControl = 0x10;  // priority 2
    static constexpr uint8_t kQueryControl = 0x40;    // priority 5

    // addressByte: the protocol's address byte with the S bit clear (0: no address). A master
    // priority p other than 0 makes both control bytes ((p - 1) << 4) & 0x70.
    DaliAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues,
               uint8_t addressByte, DaliBusMasterPtr busMaster);
    ~DaliAccess() override;

    // The objects of the node's "Objects": DI, AI, CN with their query (unless queries is
    // false), DO and AO; TX/ST get their registrations only; an unknown type raises
    // std::runtime_error "unknown object type". Without a protocol address an object whose
    // first number is below 256 is refused (ERROR), so that nothing reaches short address 0 by
    // mistake; an input without a number gets no query (ERROR). Without queries (a disabled
    // protocol) every object is made and nothing reaches the bus.
    void RegisterAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger, const LoggerPtr& dbLogger,
                        const boost::local_time::time_zone_ptr& timeZone, std::vector<Database::DbObject*>& all,
                        const std::shared_ptr<Gw::TaskIo>& tasks, bool ioaBufferInRam, bool aiCnToMemory,
                        bool queries = true);

    DaliObjPtr AddQuery(uint16_t code);
    DaliObjPtr SendCommand(uint16_t code);
    DaliObjPtr SendLevel(uint16_t code, uint8_t level);

    // The request words (control byte, address byte << 8, data byte << 16).
    static uint32_t FrameRequest(uint8_t control, uint8_t addressByte, uint16_t code);
    static uint32_t LevelRequest(uint8_t control, uint8_t addressByte, uint16_t code, uint8_t level);
    // The control byte a master priority gives (0: the default).
    static uint8_t ControlFor(uint8_t priority, uint8_t defaultControl);

    // The buffers of outputs refused at registration: commands that reach them are answered
    // negatively, never carried out.
    const std::vector<Database::DataEventBufferInterface*>& RefusedOutputBuffers() const { return refusedOutputBuffers_; }

    uint8_t AddressByte() const { return addressByte_; }
    uint8_t CommandControl() const { return commandControl_; }
    uint8_t QueryControl() const { return queryControl_; }

private:
    uint8_t addressByte_;
    uint8_t commandControl_ = kCommandControl;
    uint8_t queryControl_ = kQueryControl;
    DaliBusMasterPtr busMaster_;
    std::vector<Database::DataEventBufferInterface*> refusedOutputBuffers_;
};

}  // namespace Gateway::Protocol::Dali
