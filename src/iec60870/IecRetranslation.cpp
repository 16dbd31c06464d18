// The I/O-board payloads between two protocols of the gateway: what a station sends for a
// payload addressed to its protocol (reset, read requests, setup data, setup writes), what it
// makes of the parameter ASDUs (type 110) of its peer, the read-back lock, and the read-out of
// groups 14 to 16 that asks the translation target block by block.
#include <sstream>

#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "protocol/Retranslation.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace {

// Goes on the objects of the setup payloads, types 4 to 8; a type 10 payload carries 34 in its
// place.
constexpr uint8_t kSetupQualifier = 96;
// Handed to the read requests together with setupReadPosition, which counts bytes and not objects.
constexpr uint32_t kReadBlock = 128;

// Objects i of the ASDU as (address, low 16 bits of the value), the first of an address kept.
template <class Payload>
void FillValues(Payload& payload, const C101Data& asdu, const log4cxx::LoggerPtr& logger) {
    for (uint32_t i = 0; i < asdu.GetObjectCount(); ++i) {
        const uint32_t address = asdu.GetObjectAddress(i);
        LOG4CXX_DEBUG(logger, "index: " << i << " address: " << address);
        // Of two objects at address 5 with the values 1 and 2 the 1 stays, and a value of 0x12345
        // is stored as 0x2345.
        if (payload.Values().count(address) == 0) payload.Set(address, static_cast<uint16_t>(asdu.GetObjectValue(i)));
    }
}

// The values of a sequence as bytes from twice the first address, low octet first.
template <uint32_t N>
std::unique_ptr<Retranslation2::SetupDataTemplate<N>> SequenceBytes(const C101Data& asdu) {
    // An object carries two octets, so object address 10 is byte 20: the values 0x0102 and 0x0304
    // from there become index 20 with the bytes 02 01 04 03. Just the first address is read, so
    // the ASDU must be a sequence and hold at least one object. AddSetupBytes does the reverse.
    auto payload = std::make_unique<Retranslation2::SetupDataTemplate<N>>(2 * asdu.GetObjectAddress(0));
    for (uint32_t i = 0; i < asdu.GetObjectCount(); ++i) {
        const uint32_t value = asdu.GetObjectValue(i);
        payload->AppendByte(static_cast<uint8_t>(value & 0xFF));
        payload->AppendByte(static_cast<uint8_t>((value >> 8) & 0xFF));
    }
    return payload;
}

// An empty node counts as not enabled.
bool RetranslationChildIsTrue(const XmlConfig::XMLNodeExt& node, const char* name) {
    return !node.isEmpty() && XmlConfig::IsTrue(node.GetChild(name).GetText());
}

}  // namespace

// Not a plain getter: once the timer has run out it also clears the flag, so a board that stopped
// answering does not block later read requests. procData_setupData restarts the timer with every
// parameter ASDU it handles.
bool CIecStationLayer::IsRetranslationPending() {
    if (retranslationTimer_.IsExpired()) {
        retranslationPending = false;
        return false;
    }
    return retranslationPending;
}

bool CIecStationLayer::sendData_retranslation() {
    try {
        // The casts in TakeRetranslation are to references, so a payload of the wrong class throws
        // std::bad_cast and ends up in the handler below.
        return TakeRetranslation();
    } catch (const std::exception& e) {
        // A payload whose class does not match its kind is lost.
        LOG4CXX_ERROR(GetLogger(), "sendData_retranslation: " << e.what());
        // The header may already be written when the exception comes; a half-built ASDU must not
        // be left for sending.
        sndData.Clear();
        return false;
    }
}

// Handles at most one payload a call. True means that the payload was dealt with, not that sndData
// is filled: a read request that is dropped also returns true. The payload is destroyed on return,
// so what is needed from it must be copied into sndData here.
bool CIecStationLayer::TakeRetranslation() {
    GatewayIface* gateway = GetProtocol()->GetGateway();
    if (gateway == nullptr) return false;
    std::unique_ptr<Retranslation2::Data> payload = gateway->GetRetranslation().Take(GetProtocol());
    if (!payload) return false;
    std::ostringstream text;
    payload->Print(text);
    LOG4CXX_DEBUG(GetLogger(), text.str());
    const bool is104Station = role_.role == EIecRole::Iec104Controlled;
    // The receiving side sorts by these causes in ReceiveParameters: 6 is taken as a write, while
    // 36 and 96 both go to procData_setupData, which treats them alike. A 104 controlled station
    // uses 36 even as setup master.
    const uint8_t masterCause = IsSetupMaster() && !is104Station ? 6 : 36;
    const uint8_t setupCause = IsSetupMaster() && !is104Station ? 96 : 36;
    auto start = [this](uint8_t type, bool sequence, uint8_t cot) {
        sndData.SetHeader(type, sequence, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                          header_.objectAddressLength, 0);
    };
    switch (payload->GetType()) {
        case 1: {
            const auto& reset = dynamic_cast<const Retranslation2::ResetCommand&>(*payload);
            // Only the I/O board behind a controlling station is reset by a peer of another protocol.
            if (!ServesIoBoard()) {
                LOG4CXX_WARN(GetLogger(), "Dropped " << text.str() << ": this protocol serves no I/O board");
                return false;
            }
            // The command travels as the value of one object at address 0.
            start(C101Data::C_RP_NA_1, false, 6);
            sndData.AddObject(0, reset.GetCommand(), 0, -1, -1, -1, -1, -1, -1, -1, false, false);
            return true;
        }
        case 2:
        case 3: {
            // The board sends its whole setup for one interrogation: a request for a later
            // block (index above 0) follows the first one of the same read-back and is dropped,
            // as is any request while the board is still answering.
            const uint32_t index = payload->GetType() == 2
                                       ? dynamic_cast<const Retranslation2::ReadSetup<2>&>(*payload).GetIndex()
                                       : dynamic_cast<const Retranslation2::ReadSetup<3>&>(*payload).GetIndex();
            // The pending check runs first and may itself end an overdue read-back, after which a
            // request with index 0 passes. For a dropped request sndData stays empty.
            if (IsRetranslationPending() || index != 0) return true;
            LOG4CXX_DEBUG(GetLogger(), text.str());
            // The requester becomes the translation target before the interrogation goes out,
            // because the blocks the board answers with are handed on through Retranslate.
            TranslationTarget(payload->GetSource());
            // Payload type 2 asks with qualifier 35 and type 3 with 36. The answers come back with
            // the matching cause and become payloads of type 5 and type 4.
            sendData_GiCommand(payload->GetType() == 2 ? 35 : 36, 6);
            retranslationPending = true;
            return true;
        }
        // The cause may be 96 or 36, but the interrogation moved on by this block is the one of
        // type 36 in both cases.
        case 4: sendData_setupDataTemplate<4>(*payload, setupCause, 36, C101Data::P_ME_NA_1, kSetupQualifier); return true;
        case 5: sendData_setupDataTemplate<5>(*payload, 35, 35, C101Data::P_ME_NA_1, kSetupQualifier); return true;
        case 6: {
            const auto& data = dynamic_cast<const Retranslation2::SetupDataTemplate<6>&>(*payload);
            // Counts towards the read position like the other blocks, but no interrogation status
            // changes: cause 7 answers a transfer and is not part of a read-out.
            setupReadPosition += static_cast<uint32_t>(data.Bytes().size());
            start(C101Data::P_ME_NA_1, true, 7);
            AddSetupBytes(data.GetIndex(), data.Bytes(), kSetupQualifier);
            return true;
        }
        case 7: {
            const auto& data = dynamic_cast<const Retranslation2::IoModuleSetupDataTemplate<7>&>(*payload);
            // Points the target at the writer, so that the answer with cause 7, which
            // procData_setupData turns into a type 8 payload, has somewhere to return to.
            TranslationTarget(payload->GetSource());
            // No sequence here: the values are keyed by address and may have gaps, so each object
            // needs its own address.
            start(C101Data::P_ME_NA_1, false, masterCause);
            AddSetupValues(data.Values());
            return true;
        }
        case 8: {
            const auto& data = dynamic_cast<const Retranslation2::IoModuleSetupDataTemplate<8>&>(*payload);
            start(C101Data::P_ME_NA_1, false, 7);
            AddSetupValues(data.Values());
            return true;
        }
        // Log data use 34 three times: as cause, as the interrogation to move on and as the
        // qualifier of the objects.
        case 10: sendData_setupDataTemplate<10>(*payload, 34, 34, C101Data::P_ME_NA_1, 34); return true;
        default: return false;
    }
}

// Sends one block of a read-out and moves the interrogation on. The position grows by the bytes
// received, so the next request starts behind them: with blocks of 128, 128 and 44 bytes the
// requests start at 0, 128, 256 and 300, and an empty block in answer to the last one ends the
// read-out.
template <uint32_t N>
void CIecStationLayer::sendData_setupDataTemplate(Retranslation2::Data& payload, uint8_t cot, uint8_t statusType,
                                                  uint8_t type, uint8_t qualifier) {
    const auto& data = dynamic_cast<const Retranslation2::SetupDataTemplate<N>&>(payload);
    const std::size_t n = data.Bytes().size();
    setupReadPosition += static_cast<uint32_t>(n);
    sndData.SetHeader(type, true, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                      header_.objectAddressLength, 0);
    AddSetupBytes(data.GetIndex(), data.Bytes(), qualifier);
    // More blocks may follow; an empty one was the last.
    if (statusType != 0) internal_setDataInterrogationStatus(statusType, n > 0 ? 0 : -1);
}

// Packs two bytes into an object, low octet first, at half the byte index. Index 20 with the bytes
// 02 01 04 gives 0x0102 at address 10 and 0x0004 at address 11, the odd last byte being filled up
// with 0.
void CIecStationLayer::AddSetupBytes(uint32_t index, const std::deque<uint8_t>& bytes, uint8_t qualifier) {
    if (bytes.empty()) {
        // An empty block still needs an object, or the ASDU would carry no address: index 300 goes
        // out as value 0 at address 150.
        sndData.AddObject(index / 2, 0, qualifier, -1, -1, -1, -1, -1, -1, -1, false, false);
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const uint32_t value = bytes[i] + 256u * (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
        if (!sndData.HasRoomForObject() ||
            !sndData.AddObject(index / 2 + static_cast<uint32_t>(i / 2), value, qualifier, -1, -1, -1, -1, -1, -1,
                               -1, false, false)) {
            // The objects added before this one stay in sndData and are sent.
            LOG4CXX_WARN(GetLogger(), "Setup data from byte " << index + i << " do not fit the ASDU: dropped");
            return;
        }
    }
}

void CIecStationLayer::AddSetupValues(const std::map<uint32_t, uint16_t>& values) {
    // The map yields the addresses in ascending order, so when the room runs out the highest ones
    // are left out.
    for (const auto& [address, value] : values) {
        if (!sndData.HasRoomForObject() ||
            !sndData.AddObject(address, value, kSetupQualifier, -1, -1, -1, -1, -1, -1, -1, false, false)) {
            LOG4CXX_WARN(GetLogger(), "Setup values from address " << address << " do not fit the ASDU: dropped");
            return;
        }
    }
}

// Sorts parameter ASDUs by cause: 6 is a write to the chosen board, 7, 35, 36 and 96 are setup
// data or answers. An ASDU with another cause is ignored.
void CIecStationLayer::ReceiveParameters() {
    const uint8_t cot = rcvData.GetCot();
    if (cot == 6) {
        procData_ioModuleSetupData();
    } else if (cot == 7 || cot == 35 || cot == 36 || cot == 96) {
        procData_setupData();
    }
}

void CIecStationLayer::procData_ioModuleSetupData() {
    // A write reaches only an I/O board's protocol or this station's partner.
    const CIecDataLayer* target = TranslationTargetLayer();
    if (target == nullptr || !IsPayloadTarget(target->GetProtocol())) {
        LOG4CXX_WARN(GetLogger(), "Setup write refused: no I/O board chosen by a redirection");
        // Only a station that is not controlling answers the refusal, with a negative
        // confirmation.
        if (!IsControlling()) internal_addNegActConToResponse();
        return;
    }
    auto payload = std::make_unique<Retranslation2::IoModuleSetupDataTemplate<7>>();
    FillValues(*payload, rcvData, GetLogger());
    // Ownership passes to Retranslate, here and in the other calls.
    Retranslate(payload.release());
}

void CIecStationLayer::procData_setupData() {
    // Restarted before the count is looked at, so an ASDU without objects also keeps the read-back
    // lock alive.
    retranslationTimer_.Restart();
    const uint8_t cot = rcvData.GetCot();
    const uint32_t n = rcvData.GetObjectCount();
    const bool sequence = rcvData.IsSequence();
    if (cot != 7) LOG4CXX_DEBUG(GetLogger(), "recv index: " << 2 * rcvData.GetObjectAddress(0) << " count: " << n);
    if (n == 0) return;
    std::unique_ptr<Retranslation2::Data> payload;
    uint32_t end = 0;
    if (sequence) {
        // The cause picks the payload type: 7 gives 6, 35 gives 5, and 36 or 96 give 4. The end is
        // the byte index behind the last value: address 10 with three objects starts at 20 and
        // ends at 26.
        if (cot == 7) {
            auto data = SequenceBytes<6>(rcvData);
            end = data->GetIndex() + static_cast<uint32_t>(data->Bytes().size());
            payload = std::move(data);
        } else if (cot == 35) {
            auto data = SequenceBytes<5>(rcvData);
            end = data->GetIndex() + static_cast<uint32_t>(data->Bytes().size());
            payload = std::move(data);
        } else {
            auto data = SequenceBytes<4>(rcvData);
            end = data->GetIndex() + static_cast<uint32_t>(data->Bytes().size());
            payload = std::move(data);
        }
        if (cot != 7) LOG4CXX_DEBUG(GetLogger(), "setupData: " << rcvData.ToHexString());
        // EndSetupTransfer uses this as the index of its closing block, so it must follow the last
        // block received.
        if (role_.role != EIecRole::Iec104Controlled) setupDataEnd = end;
    } else if (cot == 7) {
        auto data = std::make_unique<Retranslation2::IoModuleSetupDataTemplate<8>>();
        FillValues(*data, rcvData, GetLogger());
        payload = std::move(data);
    } else if (cot == 35) {
        // Payload type 5 holds one run of bytes from a start index, which scattered addresses
        // cannot fill.
        LOG4CXX_ERROR(GetLogger(), "setupData, not subsequent addressing");
        return;
    } else {
        // Single addresses with cause 36 or 96 are a write of separate values, as with cause 6,
        // but without the check of the target made there.
        auto data = std::make_unique<Retranslation2::IoModuleSetupDataTemplate<7>>();
        FillValues(*data, rcvData, GetLogger());
        payload = std::move(data);
    }
    Retranslate(payload.release());
}

// Closes a read-out with an empty block. The station that takes it finds no bytes in
// sendData_setupDataTemplate and sets its interrogation to -1. Clearing the flag lets the next
// read request through.
void CIecStationLayer::EndSetupTransfer(uint8_t qualifier) {
    if (qualifier == 35) {
        Retranslate(new Retranslation2::SetupDataTemplate<5>(setupDataEnd));
    } else {
        Retranslate(new Retranslation2::SetupDataTemplate<4>(setupDataEnd));
    }
    retranslationPending = false;
}

// One step of the read-out for groups 14 to 16. Progress 0 means ask for the next block, above 0
// wait for the one asked for, below 0 finished. Returns 1 when a request has gone out, -1 while
// waiting and 0 at the end, which is also the result of a refusal.
int32_t CIecStationLayer::internal_checkSetupInterrogationData(SInterrogationStatus& entry, bool start) {
    if (start) {
        entry.progress = 0;
        setupReadPosition = 0;
    }
    if (entry.progress < 0) return 0;
    if (entry.progress > 0) return -1;
    // Group 14 reads the gateway's error log, groups 15 and 16 the setup of the I/O board a
    // redirection chose: what nobody would answer ends at once, empty.
    const uint8_t type = entry.qualifier;
    const char* refusal = nullptr;
    // The two kinds need opposite targets: the log needs the gateway itself, the setup something
    // other than the gateway.
    if (type == 34) {
        if (!IsTranslationTargetGateway()) {
            refusal = "the log is read from the gateway only (redirection to device 0)";
        } else if (!RetranslationChildIsTrue(GetProtocol()->GetProtocolXmlNode(), "RemoteLogRead")) {
            refusal = "RemoteLogRead is not enabled";
        }
    } else if (IsTranslationTargetGateway()) {
        refusal = "no I/O board chosen by a redirection";
    }
    bool sent = false;
    if (refusal == nullptr) {
        Retranslation2::Data* request = nullptr;
        if (type == 34) {
            request = new Retranslation2::ReadSetup<9>(setupReadPosition, kReadBlock);
        } else if (type == 35) {
            request = new Retranslation2::ReadSetup<2>(setupReadPosition, kReadBlock);
        } else {
            request = new Retranslation2::ReadSetup<3>(setupReadPosition, kReadBlock);
        }
        // A false result is treated like a refusal, so that the interrogation does not wait for a
        // block that nobody will send.
        sent = Retranslate(request);
        if (!sent) refusal = "its target takes no payloads";
    }
    if (!sent) {
        LOG4CXX_WARN(GetLogger(), "Interrogation type " << int(type) << " ends without data: " << refusal);
        // Keeps later calls from asking again; only a new start resets it.
        entry.progress = -1;
        return 0;
    }
    // Stays above 0 until sendData_setupDataTemplate sets the status for the block that arrives,
    // so one request at a time is open.
    entry.progress = 1;
    return 1;
}

}  // namespace iec60870
