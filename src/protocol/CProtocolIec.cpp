/*
 * Connects a channel's ports and setup objects to an IEC 60870-5 protocol stack driven through the
 * iec_ functions. The constructor gathers settings into block_, encodes them for iec_create, hands
 * the object links over as small little-endian records and then attaches the ports. At run time
 * received bytes go through ProcessPortData into the stack, whose result becomes the return value
 * and, for some types, also a status or a general interrogation. A null stack_ marks a protocol
 * that could not be started, and the methods that reach the stack from outside check for it first.
 */
#include "protocol/CProtocolIec.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "database/Access.h"
#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/ByteImage.h"
#include "protocol/ChannelIface.h"
#include "protocol/ProtocolHandles.h"
#include "protocol/Strand.h"
#include "runtime/Logging.h"
#include "setup/SetupObjects.h"
#include "xmlconfig/Convert.h"

using protocol::PutFloatLe;
using protocol::PutLe32;

namespace {

// The text of a child as an unsigned number; false when it is missing or not a number.
bool ChildNumber(const XmlConfig::XMLNodeExt& node, const char* name, uint32_t& value) {
    // On each false return value keeps what it held, so callers preload it with a default or with
    // a setting from another source.
    const XmlConfig::XMLNodeExt child = node.GetChild(name);
    if (child.isEmpty()) return false;
    const std::string text = child.GetText();
    if (text.empty()) return false;
    try {
        // stoul stops quietly at the first character that is not a digit, so the count of used
        // characters is compared with the length: "12a" uses 2 of 3 and is refused. Text without
        // digits and numbers out of range throw and end up in the catch.
        std::size_t used = 0;
        const unsigned long v = std::stoul(text, &used, 10);
        if (used != text.size()) return false;
        value = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A null parent gives a null logger, so GetChildLogger is only called with a real one.
log4cxx::LoggerPtr LinkLogger(const log4cxx::LoggerPtr& parent) {
    return parent ? GetChildLogger(parent, "link") : log4cxx::LoggerPtr();
}

}  // namespace

// One port of the channel as the stack's link layer sees it. The port's event handlers hold
// the shared state and do nothing once the protocol is gone.
struct CProtocolIec::PortLink {
    struct State {
        // Held by a handler for its whole run and by Kill while it clears alive, so Kill returns
        // only when no handler is still using the pointers below. The mutex is not recursive: Kill
        // must not be called from inside such a handler.
        std::mutex mutex;
        bool alive = true;
        // Borrowed from the stack, like the stack pointer itself; both may be used only under the
        // mutex and while alive is true.
        protocol::iec::PortBufferIface* buffer = nullptr;
        IecStack* stack = nullptr;
        bool master = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void Kill() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->alive = false;
    }
};

// Maps the setup type to the numbers the stack is created with, the prefix of the id string and
// two flags that choose which object tables the constructor configures. Only the balanced 101 type
// sets both flags, so it gets master and slave links. For an unknown type kinds is left untouched.
bool CProtocolIec::KindsOf(CSetupProtocol::EProtocol type, Kinds& kinds) {
    switch (type) {
        case CSetupProtocol::PROTOCOL_IEC101_UB_SLAVE: kinds = {0, 1, "101Ub S ", false, true}; return true;
        case CSetupProtocol::PROTOCOL_IEC101_UB_MASTER: kinds = {1, 0, "101Ub M ", true, false}; return true;
        case CSetupProtocol::PROTOCOL_IEC101_B: kinds = {10, 5, "101 B ", true, true}; return true;
        case CSetupProtocol::PROTOCOL_IEC103_MASTER: kinds = {1, 2, "103Ub M ", true, false}; return true;
        case CSetupProtocol::PROTOCOL_IEC104_SLAVE: kinds = {20, 4, "104 S ", false, true}; return true;
        case CSetupProtocol::PROTOCOL_IEC104_MASTER: kinds = {21, 3, "104 M ", true, false}; return true;
        case CSetupProtocol::PROTOCOL_IEC103_SLAVE: kinds = {1000, 1000, "103Ub S ", false, true}; return true;
        default: return false;
    }
}

CProtocolIec::CProtocolIec(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : CProtocol(channel, setup, node) {
    // From here on the handle is registered, so it has to be removed again in the destructor and
    // also in the constructor's catch block.
    handle_ = protocol::ProtocolHandles::Add(this);
    if (setup == nullptr) {
        // The type and the role come from the setup protocol; the base already joined the
        // channel, so the protocol stays there, inert.
        LOG4CXX_ERROR(GetLogger(), "IEC protocol without a setup protocol: not started");
        return;
    }
    block_.protocolHandle = handle_;

    // A missing general conf is logged but does not stop construction: block_ keeps its initial
    // values, and the object link methods fall back to an address length of 2.
    if (CSetupGeneralConf* general = GetGeneralConf()) {
        block_.linkAddress = general->GetLinkAddress();
        block_.asduAddress = general->GetAsduAddress();
        block_.asduAddressLength = general->GetAsduAddressLength();
        block_.objectAddressLength = general->GetObjectAddressLength();
        block_.pollingTimeoutMs = general->GetPollingTimeoutMsec();
        block_.commDelayMs = general->GetCommDelayMsec();
        block_.timeTypeUp = general->GetTimeTypeUp();
        block_.timeSyncForwarding = general->IsTimeSyncForwarding();
        block_.timeSyncReceivingDisabled = general->IsTimeSyncReceivingDisabled();
        block_.t0 = general->GetT0Sec();
        block_.t1 = general->GetT1Sec();
        block_.t2 = general->GetT2Sec();
        block_.t3 = general->GetT3Sec();
        block_.w = general->GetW();
        block_.k = general->GetK();
        block_.explicitIec104Timers = general->HasExplicitIec104Timers();
    } else {
        LOG4CXX_ERROR(GetLogger(), "General conf not found");
    }
    if (CSetupChannel* setupChannel = channel->GetSetupChannel()) {
        block_.timeoutRemoveTime = static_cast<uint16_t>(setupChannel->GetTimeoutRemoveTime());
        block_.timeoutRemoveCount = static_cast<uint8_t>(setupChannel->GetTimeoutRemoveCount());
    }

    const XmlConfig::XMLNodeExt protocolNode = GetProtocolXmlNode();
    const XmlConfig::XMLNodeExt address = protocolNode.GetChild("Address");
    // The XML value, when present and numeric, replaces the link address taken from the general
    // conf. This has to come after that block, or the general conf would win.
    ChildNumber(address, "LinkAddress", block_.linkAddress);
    LOG4CXX_INFO(GetSetupLogger(), "Link address: " << block_.linkAddress);

    const XmlConfig::XMLNodeExt testFrame = protocolNode.GetChild("SendTestFrame");
    // Test frames are on unless the element exists and says otherwise.
    block_.sendTestFrames = testFrame.isEmpty() ? true : XmlConfig::IsTrue(testFrame.GetText());
    // The marker text in either comment switches test frames off even when the XML asks for them,
    // which is why this check follows the XML one.
    if (GetComment().find("fww_dib_s2663") != std::string::npos ||
        setup->GetComment().find("fww_dib_s2663") != std::string::npos)
        block_.sendTestFrames = false;
    LOG4CXX_INFO(GetSetupLogger(), "SendTestFrame: " << (block_.sendTestFrames ? 1 : 0));

    block_.master = setup->IsMaster();
    ChildNumber(address, "LinkAddressLength", block_.linkAddressLength);

    const CSetupProtocol::EProtocol type = setup->GetType();
    Kinds kinds{};
    // Returning here leaves the protocol without a stack: it still exists in the channel, but its
    // processing and event calls do nothing.
    if (!KindsOf(type, kinds)) {
        LOG4CXX_ERROR(GetLogger(), "unknown protocol version: " << static_cast<int32_t>(type));
        return;
    }
    block_.linkKind = kinds.linkKind;
    block_.dataLayerKind = kinds.dataLayerKind;
    if (type == CSetupProtocol::PROTOCOL_IEC101_B) {
        // A balanced link keeps its peer in polling: the removal time of the status machine is
        // left at its default.
        XmlConfig::XMLNodeExt removeTime = protocolNode.GetChild("TimeoutRemoveTime");
        if (removeTime.isEmpty() && !protocolNode.isEmpty()) {
            XmlConfig::XMLNodeExt writable = protocolNode;
            removeTime = writable.AddChild("TimeoutRemoveTime");
        }
        if (!removeTime.isEmpty()) removeTime.SetText(0);
    }
    // Stored for this type alone. Register and ProcessPortData compare protocolType_ with it to
    // decide whether the protocol drives its own status.
    if (type == CSetupProtocol::PROTOCOL_IEC104_SLAVE) protocolType_ = type;
    balanced_ = type == CSetupProtocol::PROTOCOL_IEC101_B;
    carriesDeactivation_ =
        type != CSetupProtocol::PROTOCOL_IEC103_MASTER && type != CSetupProtocol::PROTOCOL_IEC103_SLAVE;

    // The stack receives its settings as this one image, so every field of block_ must be filled
    // in before this point; a later change to block_ does not alter the image.
    const auto image = block_.Encode();
    stack_ = iec_create(image.data(), static_cast<uint32_t>(image.size()));
    if (stack_ == nullptr) {
        LOG4CXX_ERROR(GetLogger(), "IEC stack not created");
        return;
    }
    SetIecDataLayer(stack_);
    try {
        // The prefix ends in a blank, so link address 7 on a 104 slave gives "104 S 7".
        ProtocolIdString(kinds.prefix + std::to_string(block_.linkAddress));
        LOG4CXX_TRACE(GetLogger(), setup->GetComment() << " " << ProtocolTypeName(type));
        if (kinds.masterLinks) configureMasterObjectLinks(GetMasterObjectsConf(), GetGeneralConf());
        if (kinds.slaveLinks) {
            // If the conf is of another class the cast yields null, and configureSlaveObjectLinks
            // returns without configuring anything.
            CSetupSlaveObjects* slaves = dynamic_cast<CSetupSlaveObjects*>(setup->GetConf(2));
            configureSlaveObjectLinks(slaves, GetGeneralConf());
        }
        // Ports come last, so the object links are already configured when the first port event is
        // handled.
        AttachPorts();
    } catch (...) {
        // A destructor does not run for an object whose constructor throws, so the same teardown
        // is repeated here in the same order before the exception goes on.
        DetachPorts();
        iec_destroy(stack_);
        stack_ = nullptr;
        SetIecDataLayer(nullptr);
        protocol::ProtocolHandles::Remove(handle_);
        throw;
    }
}

CProtocolIec::~CProtocolIec() {
    // Ports are detached before the stack is destroyed, because the queued handlers hold raw
    // pointers to the stack and its buffers. The data layer pointer given to the base is cleared
    // as well, so that it does not outlive the stack.
    DetachPorts();
    iec_destroy(stack_);
    stack_ = nullptr;
    SetIecDataLayer(nullptr);
    protocol::ProtocolHandles::Remove(handle_);
}

void CProtocolIec::AttachPorts() {
    if (!stack_->HasLinkLayer()) return;
    ChannelIface* channel = GetChannel();
    const Gateway::Strand strand = channel->GetStrand();
    for (std::size_t i = 0; i < channel->GetPortCount(); ++i) {
        protocol::iec::PortBufferIface* buffer = stack_->GetPortBuffer(i);
        // A port for which the stack has no buffer is skipped and gets no handlers.
        if (buffer == nullptr) continue;
        ChannelIface::PortSharedPtr port = channel->GetPort(i);
        auto link = std::make_unique<PortLink>();
        link->state->buffer = buffer;
        link->state->stack = stack_;
        link->state->master = block_.master;
        // The cast only tells the buffer whether the port is a TCP/IP port.
        buffer->SetPort(port, dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port.get()) != nullptr);
        buffer->SetLoggers(LinkLogger(port->GetLogger()), LinkLogger(port->GetReceiveDataLogger()),
                           LinkLogger(port->GetTransmitDataLogger()));
        const std::shared_ptr<PortLink::State> state = link->state;
        // The handler captures the shared state instead of this, so it may outlive the protocol.
        // The work is posted to the channel's strand, and alive is tested when the posted part
        // runs, not when the event arrives, since the protocol may go away in between.
        port->ConnectPortOpened([state, strand]() mutable {
            boost::asio::post(strand, [state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (!state->alive) return;
                state->buffer->PortConnectedT1T3Reset();
                // The stop follows the reset, so that on a master T3 is stopped whatever the reset
                // did to it.
                if (state->master) state->buffer->StopT3Timer();
            });
        });
        port->ConnectConnectionClosed([state, strand]() mutable {
            boost::asio::post(strand, [state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                // The loss is reported to the stack as a whole, not to the buffer of the port that
                // closed.
                if (state->alive) state->stack->CommunicationBad();
            });
        });
        portLinks_.push_back(std::move(link));
    }
}

void CProtocolIec::DetachPorts() {
    // Clearing the list alone would not be enough: the handlers share ownership of the state and
    // would still find alive set. A second call finds an empty list and does nothing.
    for (auto& link : portLinks_) link->Kill();
    portLinks_.clear();
}

int32_t CProtocolIec::GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) {
    if (stack_ == nullptr) {
        *length = 0;
        return 0;
    }
    return iec_get_event(stack_, buffer, length, maxLength);
}

void CProtocolIec::PutEvent(int32_t code, const uint8_t* data, uint32_t size) {
    if (stack_ != nullptr) iec_put_event(stack_, code, data, size);
}

CProtocol::ProcessReturnValue CProtocolIec::ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx,
                                                        uint32_t* txLength, uint32_t txMax) {
    // The form without a port is handled as port index 0 with port state 1.
    return ProcessPortData(rx, rxLength, tx, txLength, txMax, 0, 1);
}

void CProtocolIec::Configure(const XmlConfig::XMLNodeExt& protocolNode) { CProtocol::Configure(protocolNode); }

void CProtocolIec::Register() {
    CProtocol::Register();
    if (protocolType_ != CSetupProtocol::PROTOCOL_IEC104_SLAVE) return;
    LOG4CXX_INFO(GetLogger(), "IEC 104 status di setup");
    // The order matters: the object and its inversion are copied from the base status before that
    // status is bound to an empty reference, otherwise there would be nothing left to take over.
    // ProcessPortData then sets ownStatus_ from the stack's results.
    ownStatus_.Bind(GetStatus().GetObject());
    ownStatus_.SetInversion(GetStatus().GetInversion());
    GetStatus().Bind(StatusObjectRef{});
    ownStatusBound_ = true;
}

bool CProtocolIec::CarriesDigitalDeactivation() const { return carriesDeactivation_; }

// Both tests are needed, because balanced_ is set before the stack is created and stays true if
// creation fails.
bool CProtocolIec::PeerSendsUnasked() const { return balanced_ && stack_ != nullptr; }

void CProtocolIec::ClockSettingRefused() {
    if (stack_ != nullptr) stack_->ClockSettingRefused();
}

void CProtocolIec::NotePortConnection(std::size_t portIndex, uint64_t serial) {
    // The serial is dropped without a message when there is no stack, no link layer or no buffer
    // for this port.
    if (stack_ == nullptr || !stack_->HasLinkLayer()) return;
    if (protocol::iec::PortBufferIface* buffer = stack_->GetPortBuffer(portIndex)) buffer->NoteConnection(serial);
}

CProtocol::ProcessReturnValue CProtocolIec::ProcessPortData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx,
                                                            uint32_t* txLength, uint32_t txMax, std::size_t portIndex,
                                                            int portState) {
    if (stack_ == nullptr) {
        if (txLength != nullptr) *txLength = 0;
        return Nothing;
    }
    const int32_t result = iec_process(stack_, rx, rxLength, tx, txLength, txMax, static_cast<uint32_t>(portIndex),
                                       portState);

    // Only the results 1 and -1 can touch the status; any other result leaves it as it was.
    if (protocolType_ == CSetupProtocol::PROTOCOL_IEC104_SLAVE) {
        if (result == -1 && ownStatus_.IsStatusValueOff())
            ownStatus_.SetStatusDi(false);
        else if (result == 1 && !ownStatus_.IsStatusValueOff())
            ownStatus_.SetStatusDi(true);
    }

    // With several port buffers a master acts on the links as a group. allLinksDown_ remembers the
    // last state, so each change acts once: of two connected links, losing the first does nothing,
    // losing the second marks the inputs, and the first one to return triggers a single general
    // interrogation.
    if (block_.master && stack_->HasLinkLayer() && stack_->GetPortBufferCount() > 1) {
        bool anyConnected = false;
        for (std::size_t i = 0; i < stack_->GetPortBufferCount(); ++i) {
            protocol::iec::PortBufferIface* buffer = stack_->GetPortBuffer(i);
            if (buffer != nullptr && buffer->IsConnected()) anyConnected = true;
        }
        if (anyConnected && allLinksDown_) {
            stack_->RequestGI();
            allLinksDown_ = false;
        } else if (!anyConnected && !allLinksDown_) {
            // Set before the try, so a failure in Access is logged once and not repeated on every
            // later call while the links stay down.
            allLinksDown_ = true;
            try {
                Access()->SetInputsNotTopical(true);
                Access()->SetInputsInvalid(true);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(GetLogger(), "All links down, inputs not marked: " << e.what());
            }
        }
    }
    if (result == 1) return Success;
    if (result == -1) return Failure;
    return Nothing;
}

// Sends each link to the stack as a record with the setup object id at byte 0 and the address at
// byte 4, both little-endian. The kinds 0 to 3 stand for digital inputs, analog inputs, counter
// inputs and digital outputs. A link without an object is sent with id 0.
void CProtocolIec::configureMasterObjectLinks(CSetupMasterObjects* objects, CSetupGeneralConf* general) {
    if (objects == nullptr) return;
    const log4cxx::LoggerPtr logger = GetChildLogger(GetLogger(), "configureMasterObjectLinks");
    // The shift is done in 64 bits, so an address length of 4 gives 4294967296 instead of
    // overflowing a 32-bit value. A length of 2 gives 65536.
    const uint64_t limit = 1ull << (8 * (general != nullptr ? general->GetObjectAddressLength() : 2));
    for (unsigned i = 0; i < objects->getDigitalInputCount(); ++i) {
        const auto link = objects->getDigitalInput(static_cast<int>(i));
        if (link.address > limit) continue;
        const uint32_t id = link.object != nullptr ? link.object->getSetupObjectId() : 0;
        LOG4CXX_DEBUG(logger, "di setup object id: " << id << " address: " << link.address);
        uint8_t r[8];
        PutLe32(r, id);
        PutLe32(r + 4, link.address);
        iec_configure_object(stack_, 0, r, sizeof r);
    }
    for (unsigned i = 0; i < objects->getAnalogInputCount(); ++i) {
        const auto link = objects->getAnalogInput(static_cast<int>(i));
        if (link.address > limit) continue;
        const uint32_t id = link.object != nullptr ? link.object->getSetupObjectId() : 0;
        // The address index goes into the top byte, above a three-byte address: address 100 with
        // index 2 becomes 100 + 33554432 = 33554532. The limit is checked against the plain
        // address, before the index is added.
        const uint32_t calculated = link.address + (link.addressIndex << 24);
        LOG4CXX_DEBUG(logger, "ai setup object id: " << id << " setup address index: " << link.addressIndex
                                                      << " setup address: " << link.address
                                                      << " calculated address: " << calculated
                                                      << " rawMin: " << link.rawMin << " rawMax: " << link.rawMax);
        uint8_t r[16];
        PutLe32(r, id);
        PutLe32(r + 4, calculated);
        PutFloatLe(r + 8, link.rawMin);
        PutFloatLe(r + 12, link.rawMax);
        iec_configure_object(stack_, 1, r, sizeof r);
    }
    for (unsigned i = 0; i < objects->getCounterInputCount(); ++i) {
        const auto link = objects->getCounterInput(static_cast<int>(i));
        if (link.address > limit) continue;
        const uint32_t id = link.object != nullptr ? link.object->getSetupObjectId() : 0;
        LOG4CXX_DEBUG(logger, "ci setup object id: " << id << " address: " << link.address);
        uint8_t r[8];
        PutLe32(r, id);
        PutLe32(r + 4, link.address + (link.addressIndex << 24));
        iec_configure_object(stack_, 2, r, sizeof r);
    }
    for (unsigned i = 0; i < objects->getDigitalOutputCount(); ++i) {
        const auto link = objects->getDigitalOutput(static_cast<int>(i));
        const uint32_t id = link.object != nullptr ? link.object->getSetupObjectId() : 0;
        uint8_t r[12] = {};
        PutLe32(r, id);
        PutLe32(r + 4, link.address);
        // Bit 0 marks a double command and bit 1 an enabled select command, so a link with both
        // sends 3. The bytes after it stay zero from the initializer.
        r[8] = static_cast<uint8_t>((link.isDoubleCommand ? 1 : 0) | (link.isSelectCommandEnabled ? 2 : 0));
        iec_configure_object(stack_, 3, r, sizeof r);
    }
}

// Works like the master variant but with kinds 10 to 14, so a balanced protocol can send both sets
// to one stack without the kinds colliding. Slave addresses are sent as they are, with no index in
// the top byte.
void CProtocolIec::configureSlaveObjectLinks(CSetupSlaveObjects* objects, CSetupGeneralConf* general) {
    if (objects == nullptr) return;
    const log4cxx::LoggerPtr logger = GetChildLogger(GetLogger(), "configureSlaveObjectLinks");
    const uint64_t limit = 1ull << (8 * (general != nullptr ? general->GetObjectAddressLength() : 2));
    auto idOf = [](CSetupObjectBase* object) -> uint32_t { return object != nullptr ? object->getSetupObjectId() : 0; };
    for (unsigned i = 0; i < objects->getDigitalInputCount(); ++i) {
        const auto* link = objects->getDigitalInput(static_cast<int>(i));
        if (link->address > limit) continue;
        LOG4CXX_DEBUG(logger, "di setup object id: " << idOf(link->object) << " address: " << link->address);
        uint8_t r[12] = {};
        PutLe32(r, idOf(link->object));
        PutLe32(r + 4, link->address);
        // Subtypes other than 1 and 2 are sent as 0, so the stack never sees an unexpected number
        // here.
        r[8] = static_cast<uint8_t>(link->subType == 1 || link->subType == 2 ? link->subType : 0);
        iec_configure_object(stack_, 10, r, sizeof r);
    }
    for (unsigned i = 0; i < objects->getAnalogInputCount(); ++i) {
        const auto* link = objects->getAnalogInput(static_cast<int>(i));
        if (link->address > limit) continue;
        LOG4CXX_DEBUG(logger, "ai setup object id: " << idOf(link->object) << " address: " << link->address);
        uint8_t r[20] = {};
        PutLe32(r, idOf(link->object));
        PutLe32(r + 4, link->address);
        // Here 1 to 3 are passed on and the rest become 0. Bytes 9 to 11 are zero filler, which
        // puts the two scale floats at offsets 12 and 16.
        r[8] = static_cast<uint8_t>(link->subType >= 1 && link->subType <= 3 ? link->subType : 0);
        PutFloatLe(r + 12, link->scaleMin);
        PutFloatLe(r + 16, link->scaleMax);
        iec_configure_object(stack_, 11, r, sizeof r);
    }
    // Counter inputs, digital outputs and analog outputs need only id and address, so they share
    // this 8-byte record and differ in the kind. Both fields together fill it completely, which is
    // why it needs no initializer.
    auto plain = [&](uint32_t kind, const char* what, CSetupObjectBase* object, unsigned address) {
        if (address > limit) return;
        LOG4CXX_DEBUG(logger, what << " setup object id: " << idOf(object) << " address: " << address);
        uint8_t r[8];
        PutLe32(r, idOf(object));
        PutLe32(r + 4, address);
        iec_configure_object(stack_, kind, r, sizeof r);
    };
    for (unsigned i = 0; i < objects->getCounterInputCount(); ++i) {
        const auto* link = objects->getCounterInput(static_cast<int>(i));
        plain(12, "ci", link->object, link->address);
    }
    for (unsigned i = 0; i < objects->getDigitalOutputCount(); ++i) {
        const auto* link = objects->getDigitalOutput(static_cast<int>(i));
        plain(13, "do", link->object, link->address);
    }
    for (unsigned i = 0; i < objects->getAnalogOutputCount(); ++i) {
        const auto* link = objects->getAnalogOutput(static_cast<int>(i));
        plain(14, "ao", link->object, link->address);
    }
}
