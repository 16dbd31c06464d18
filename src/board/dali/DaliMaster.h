#pragma once
// DALI master protocols (type 37) on a DALI channel: each addresses one device (short address
// 0-63), group (0-15) or all devices (broadcast) on the channel's bus. Inputs follow the
// queries the bus master repeats; each cycle turns finished or changed answers into events and
// the newest command of each output into one DALI command, confirmed when it is handed to the
// bus and terminated once its frame went out.
//
//   <Channel id="dali0" comment="DALI bus 0"><Port><BusNr>0</BusNr></Port>
//     <Device id="lamp5"><Protocol id="lamp5_p"><Type>DALI</Type>
//       <Address type="short">5</Address></Protocol>
//       <Objects><Object type="DI" id="lamp5_fail"><Address>146</Address>...</Object>
//                <Object type="DO" id="lamp5_sw"><Address>5/0</Address>...</Object>
//                <Object type="AO" id="lamp5_level"><Address>0</Address>...</Object></Objects>
//     </Device></Channel>
#include "board/dali/DaliAccess.h"
#include "protocol/CProtocol.h"
#include "protocol/ProtocolChannel.h"

#include <memory>

namespace Gateway::Protocol::Dali {

// The channel of one DALI bus ("Port"/"BusNr"; above 1 disables it): no ports; it runs its
// protocols one after the other, 10 ms apart and 200 ms after the last.
class DaliChannel : public ProtocolChannel {
public:
    static constexpr uint16_t kDisabledBus = 0xFFFF;

    DaliChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    ~DaliChannel() override;
    void ChannelMain(const boost::system::error_code& ec) override;
    uint16_t GetBusNumber() const { return busNumber_; }

private:
    uint16_t busNumber_ = 0;
};

class DaliMaster : public Channel2Protocol {
public:
    enum AddressType { NoAddress = 0, Short = 1, Group = 2, Broadcast = 3 };

    // Reads the protocol's "Address" and binds the bus master of its channel's bus. An address
    // out of range, or a channel that is no DaliChannel, disables the protocol (ERROR).
    DaliMaster(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~DaliMaster() override;

    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    void Register() override;
    // One cycle; asks for the next in 100 ms; always 1.
    ProcessReturnValue Process() override;

    static bool CheckAddress(AddressType type, unsigned number);

    uint8_t GetAddressByte() const { return addressByte_; }
    AddressType GetAddressType() const { return addressType_; }
    uint16_t GetBusNumber() const { return busNumber_; }
    bool IsDisabled() const { return disabled_; }
    const DaliBusMasterPtr& GetBusMaster() const { return busMaster_; }
    DaliAccess* GetDaliAccess() const { return access_.get(); }

private:
    void ReadInputs();
    void RunDigitalOutput(DaliDigitalOutput& output);
    void RunAnalogOutput(DaliAnalogOutput& output);
    // Answers every queued command of the outputs negatively (a disabled protocol, or a bus
    // master that is not available: a command must not wait for the bus to come back).
    void RefuseQueuedCommands();
    // Answers negatively what reached the outputs refused at registration.
    void RefuseCommandsOfRefusedOutputs();

    uint8_t addressByte_ = 0;
    AddressType addressType_ = NoAddress;
    uint16_t busNumber_ = 0;
    bool disabled_ = false;
    DaliBusMasterPtr busMaster_;
    std::unique_ptr<DaliAccess> access_;
};

// Registers the protocol class for type 37 with the protocol factory.
void RegisterDali();

}  // namespace Gateway::Protocol::Dali
