#pragma once
// The protocol class of the IEC 60870-5 family (101 unbalanced controlling and controlled
// station, 101 balanced, 103 controlling and controlled station, 104 controlling and
// controlled station). It drives one stack through the iec_* functions only: it fills the
// stack's parameter block from the setup, registers the setup's object links, attaches the
// stack's port buffers to the channel's ports, runs the stack once per channel cycle and passes
// event records both ways. It always lives in a CChannel.
#include <cstdint>
#include <deque>
#include <memory>

#include "protocol/CProtocol.h"
#include "protocol/IecParameterBlock.h"
#include "protocol/IecStack.h"
#include "setup/SetupProtocol.h"

class CProtocolIec : public CProtocol {
public:
    // Needs a setup protocol (type and role); without one it logs an error and stays inert.
    CProtocolIec(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~CProtocolIec() override;

    int32_t GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) override;
    void PutEvent(int32_t code, const uint8_t* data, uint32_t size) override;
    ProcessReturnValue ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                                   uint32_t txMax) override;
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    void Register() override;
    ProcessReturnValue ProcessPortData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                                       uint32_t txMax, std::size_t portIndex, int portState) override;
    // Handed to the stack's port buffer of that index.
    void NotePortConnection(std::size_t portIndex, uint64_t serial) override;
    // A 101 or 104 controlling station sends a deactivation as such (cause 8); a 103 command
    // has no deactivation.
    bool CarriesDigitalDeactivation() const override;
    // The balanced 101 link: its peer is primary too.
    bool PeerSendsUnasked() const override;
    void ClockSettingRefused() override;

    IecStack* GetStack() const { return stack_; }
    // The block handed to iec_create, as filled from the setup.
    const protocol::iec::ParameterBlock& GetParameterBlock() const { return block_; }
    uint32_t GetHandle() const { return handle_; }
    bool IsAllLinksDown() const { return allLinksDown_; }
    std::size_t GetPortLinkCount() const { return portLinks_.size(); }

    // The kinds and id-string prefix of a type; false for a type this class does not build.
    struct Kinds {
        uint32_t linkKind;
        uint32_t dataLayerKind;
        const char* prefix;
        bool masterLinks;
        bool slaveLinks;
    };
    static bool KindsOf(CSetupProtocol::EProtocol type, Kinds& kinds);

protected:
    void configureMasterObjectLinks(CSetupMasterObjects* objects, CSetupGeneralConf* general);
    void configureSlaveObjectLinks(CSetupSlaveObjects* objects, CSetupGeneralConf* general);

private:
    struct PortLink;
    void AttachPorts();
    void DetachPorts();

    std::deque<std::unique_ptr<PortLink>> portLinks_;
    ProtocolStatus ownStatus_;
    bool ownStatusBound_ = false;
    CSetupProtocol::EProtocol protocolType_ = CSetupProtocol::PROTOCOL_NONE;
    bool allLinksDown_ = false;
    bool carriesDeactivation_ = false;
    bool balanced_ = false;
    IecStack* stack_ = nullptr;
    uint32_t handle_ = 0;
    protocol::iec::ParameterBlock block_;
};
