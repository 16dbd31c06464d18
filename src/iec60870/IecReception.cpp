// What the stations do with an ASDU received from the control centre: whose it is (own or
// broadcast common address, a linked station's, the partner link's), its checks, the procedure of
// its type, the answers to test and reset-process commands, and the negative confirmation.
#include <cerrno>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/IecStationLayer.h"
#include "runtime/RepeatedLog.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/Retranslation.h"
#include "runtime/Settings.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace {

// 255 is the broadcast common address of a one-octet address field, 65535 that of a two-octet one.
bool IsBroadcast(uint32_t address) { return address == 255 || address == 65535; }

// Process information a station sends rather than receives; Dispatch drops it without an answer.
// The bitstrings 7, 8 and 33 lie outside the ranges, and so does 70, end of initialisation, which
// has its own case in Dispatch.
bool IsMonitorType(uint32_t t) {
    return (t >= 1 && t <= 6) || (t >= 9 && t <= 16) || (t >= 30 && t <= 32) || (t >= 34 && t <= 37);
}

// Single, double and regulating step commands: 45 to 47 without a time tag, 58 to 60 with one.
// Set-points are tested separately in Dispatch, as they go to another procedure.
bool IsCommandType(uint32_t t) { return (t >= 45 && t <= 47) || (t >= 58 && t <= 60); }

}  // namespace

// Copies the ASDU into rcvData, which every later step reads instead of taking the data as an
// argument. The length is capped at kMaxLength first, so a longer input cannot write past the
// buffer. Init needs the configured field lengths to find the address and the objects.
int32_t CIecStationLayer::ReceiveAsdu(const uint8_t* asdu, uint32_t length) {
    const uint32_t n = length < C101Data::kMaxLength ? length : C101Data::kMaxLength;
    std::memcpy(rcvData.GetBuffer(), asdu, n);
    rcvData.Init(n, header_.originator, header_.asduAddressLength, header_.objectAddressLength);
    return general_procReceivedData();
}

// Sorts the ASDU in rcvData by role and then by common address. Own and broadcast addresses are
// tested before translationTargets, so a linked station registered under 255 or 65535 would never
// be looked up.
int32_t CIecStationLayer::general_procReceivedData() {
    // An ASDU shorter than its objects claim is refused whole, unanswered (logged).
    if (!rcvData.AcceptReceived(GetLogger())) return 0;
    const uint32_t address = rcvData.GetAsduAddress();
    const uint8_t type = rcvData.GetTypeId();
    if (IsControlling()) return ReceiveControlling(type, address == header_.asduAddress || IsBroadcast(address));
    const bool is104 = role_.role == EIecRole::Iec104Controlled;
    if (address == header_.asduAddress || IsBroadcast(address)) {
        return is104 ? ReceiveOwn104(type, IsBroadcast(address)) : ReceiveOwnUnbalanced(type, IsBroadcast(address));
    }
    const auto target = translationTargets.find(address);
    if (target == translationTargets.end()) {
        // The 104 station answers an unknown address negatively with 71. The other stations pass
        // 0, which only logs the refusal and sends nothing.
        RefusePeerRequest("its common address " + std::to_string(address) + " is neither this station's (" +
                              std::to_string(header_.asduAddress) + ") nor a linked one",
                          is104 ? 71 : 0);
        return 0;
    }
    LOG4CXX_TRACE(GetLogger(), "Message for ASDU: " << target->second->GetAsduAddress());
    // Clock synchronisation is handled here even when it names a linked station, with its object
    // address checked in every role.
    if (type == C101Data::C_CS_NA_1) return ReceiveClockSync(true);
    // Outside 104 an interrogation of a linked station is also handled here; on 104 it falls
    // through and is relayed.
    if (!is104 && (type == C101Data::C_IC_NA_1 || type == C101Data::C_CI_NA_1)) {
        return procData_interrogationCommand();
    }
    // Commands and everything else for a linked station are relayed to it, never carried out
    // here on the gateway's own objects.
    RelayReceived(target->second, address);
    return 1;
}

// Handles an ASDU for the 104 station's own or broadcast address. With a partner link, all but
// clock synchronisation and interrogations goes to the partner before any check of its type or
// object address. Interrogations depend on the state of the link, and what is left reaches
// Dispatch.
int32_t CIecStationLayer::ReceiveOwn104(uint8_t type, bool broadcast) {
    const uint8_t raw = rcvData.GetRawTypeId();
    const bool interrogation = raw == C101Data::C_IC_NA_1 || raw == C101Data::C_CI_NA_1;
    if (raw != C101Data::C_CS_NA_1 && !interrogation && HasLinkTarget()) {
        RelayReceived(PartnerLayer(), rcvData.GetAsduAddress());
        return 1;
    }
    if (interrogation && HasLinkTarget()) {
        CIecDataLayer* partner = PartnerLayer();
        // Cause 10 is the termination of an activation. It is not relayed: the partner layer, if
        // there is one, queues an interrogation with the received qualifier instead.
        if (rcvData.GetCot() == 10) {
            LOG4CXX_DEBUG(GetLogger(), "Received GI termination, send local objects.");
            if (partner) {
                partner->QueueInterrogation(static_cast<uint8_t>(rcvData.GetObjectValue(0)), 0,
                                            INTERROGATION_RECEIVED_NO_RESPONSE);
            }
            return 1;
        }
        // While the link works, the partner gets the interrogation. When it is down, control falls
        // through and this station handles the request itself.
        if (GetLinkLayer()->GetLinkTarget()->IsCommunicationOk()) {
            RelayReceived(partner, rcvData.GetAsduAddress());
            return 1;
        }
    }
    if (raw == C101Data::C_CS_NA_1) return ReceiveClockSync(true);
    // These types address the station as a whole, so their object address has to be 0. Clock
    // synchronisation has the same check in ReceiveClockSync.
    if ((interrogation || raw == C101Data::C_RP_NA_1) && rcvData.GetObjectAddress(0) != 0) {
        RefusePeerRequest("its object address " + std::to_string(rcvData.GetObjectAddress(0)) + " is not 0", 71);
        return 0;
    }
    return Dispatch(type, broadcast);
}

// Unlike ReceiveOwn104 this neither relays to a partner nor checks the object address of
// interrogations and clock synchronisation.
int32_t CIecStationLayer::ReceiveOwnUnbalanced(uint8_t type, bool broadcast) {
    if (type == C101Data::C_IC_NA_1 || type == C101Data::C_CI_NA_1) return procData_interrogationCommand();
    if (type == C101Data::C_CS_NA_1) return ReceiveClockSync(false);
    return Dispatch(type, broadcast);
}

// Picks the procedure by type for an ASDU meant for this station. The result is not a success
// flag: a refused broadcast command still returns 1, while a type that a 104 station does not take
// returns 0.
int32_t CIecStationLayer::Dispatch(uint8_t type, bool broadcast) {
    const bool is104 = role_.role == EIecRole::Iec104Controlled;
    const uint8_t cot = rcvData.GetCot();
    if (IsMonitorType(type)) return 1;
    if (IsCommandType(type)) {
        if (is104 && broadcast) {
            RefusePeerRequest("a command is never broadcast", 71);
            return 1;
        }
        procData_digitalOutputCommand();
        return 1;
    }
    // Two ranges, because the types are not contiguous: 48 to 50 without a time tag, 61 to 64 with
    // one. The untimed bitstring command, 51, is in neither and ends in the default branch.
    if ((type >= C101Data::C_SE_NA_1 && type <= C101Data::C_SE_NC_1) ||
        (type >= C101Data::C_SE_TA_1 && type <= C101Data::C_BO_TA_1)) {
        // Set-points with a time tag belong to 104 only; other stations ignore them without an
        // answer.
        if (!is104 && type >= C101Data::C_SE_TA_1) return 1;
        if (is104 && broadcast) {
            RefusePeerRequest("a set-point is never broadcast", 71);
            return 1;
        }
        procData_analogOutputCommand();
        return 1;
    }
    switch (type) {
        case C101Data::M_EI_NA_1: LOG4CXX_INFO(GetLogger(), "Remote device initialized"); return 1;
        case C101Data::C_IC_NA_1:
        case C101Data::C_CI_NA_1: return procData_interrogationCommand();
        case C101Data::C_CS_NA_1: return ReceiveClockSync(is104);
        case C101Data::C_TS_NA_1:
        case C101Data::C_TS_TA_1:
            // Only 104 insists on activation (6); the other stations answer a test command
            // whatever its cause.
            if (is104 && cot != 6) {
                RefusePeerRequest("its cause of transmission is not activation", 71);
                return 0;
            }
            AnswerTest(type);
            return 1;
        case C101Data::C_RP_NA_1: ReceiveResetProcess(); return 1;
        case C101Data::P_ME_NA_1: ReceiveParameters(); return 1;
        case C101Data::TYPE_IO_BOARD: RedirectData(rcvData.GetObjectValue(0) & 0xFFFF); return 1;
        default: break;
    }
    // Outside 104 an unsupported type gets no answer, and only TYPE_UNKNOWN is reported as 0.
    if (!is104) return type == C101Data::TYPE_UNKNOWN ? 0 : 1;
    RefusePeerRequest("this station takes no ASDU of this type", 71);
    return 0;
}

// Confirms a test with cause 7 by returning the first object's value, so the peer can compare it
// with what it sent. The answer carries the station's own common address, even if the request was
// broadcast.
void CIecStationLayer::AnswerTest(uint8_t type) {
    C101Data answer;
    answer.SetHeader(type, false, header_.originator, 7, header_.asduAddress, header_.asduAddressLength,
                     header_.objectAddressLength, 0);
    STimeFields tag;
    // Only the timed test command has a tag to return; for the other the fields keep their
    // defaults.
    if (type == C101Data::C_TS_TA_1) {
        rcvData.GetObjectTimeTag(0, tag.year, tag.month, tag.day, tag.hour, tag.minute, tag.second, tag.millisecond,
                                 tag.invalid);
        tag.summerTime = role_.role == EIecRole::Iec104Controlled && rcvData.GetObjectSummerTime(0) == 1;
    }
    answer.AddObject(0, rcvData.GetObjectValue(0), 0, tag.year, tag.month, tag.day, tag.hour, tag.minute, tag.second,
                     tag.millisecond, tag.invalid, tag.summerTime);
    mResponseQueue.push_back(answer);
}

// Checks the request, queues the confirmation, writes the flag file on 104 and only then hands the
// reset on. Keep that order: a restart may follow the hand-over, and the first two steps should be
// done by then.
void CIecStationLayer::ReceiveResetProcess() {
    const uint32_t qualifier = rcvData.GetObjectValue(0);
    const uint8_t cot = rcvData.GetCot();
    CProtocol& protocol = *GetProtocol();
    const std::string peer = "the peer of " + protocol.GetProtocolIdString();
    const char* refusal = ResetRefusal(qualifier, cot);
    if (refusal != nullptr) {
        LOG4CXX_WARN(GetLogger(), "Reset process " << qualifier << " from " << peer << " refused: " << refusal);
        internal_addNegActConToResponse();
        return;
    }
    LOG4CXX_WARN(GetLogger(), "Reset process " << qualifier << " from " << peer << " accepted");
    C101Data answer;
    answer.SetHeader(C101Data::C_RP_NA_1, false, header_.originator, 7, header_.asduAddress,
                     header_.asduAddressLength, header_.objectAddressLength, 0);
    answer.AddObject(0, qualifier, 0, -1, -1, -1, -1, -1, -1, -1, false, false);
    mResponseQueue.push_back(answer);
    if (role_.role == EIecRole::Iec104Controlled) WriteRemoteFlag();
    try {
        // An exception is logged and stops here. The positive confirmation is already queued and
        // is not withdrawn.
        Retranslate(new Retranslation2::ResetCommand(qualifier));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Reset process " << qualifier << ": " << e.what());
    }
}

// Returns the first reason against the reset, or null if it may go ahead. The reasons are string
// literals, so the caller can keep the pointer without owning it.
const char* CIecStationLayer::ResetRefusal(uint32_t qualifier, uint8_t cot) {
    const XmlConfig::XMLNodeExt& node = GetProtocol()->GetProtocolXmlNode();
    // Remote reset is opt-in: a missing protocol node refuses it just as a setting that is not
    // true does.
    if (node.isEmpty() || !XmlConfig::IsTrue(node.GetChild("RemoteReset").GetText())) return "RemoteReset is not enabled";
    if (cot != 6) return "cause of transmission is not activation";
    // ReceiveOwn104 has already tested this, but ReceiveOwnUnbalanced has not.
    if (rcvData.GetObjectAddress(0) != 0) return "object address is not 0";
    if (IsTranslationTargetGateway()) {
        if (qualifier != 1 && qualifier != 2) return "only a restart (1) or clearing the event buffers (2) is carried out";
        return nullptr;
    }
    // Redirected: the command resets the I/O board behind the target, nothing else.
    const CIecDataLayer* layer = TranslationTargetLayer();
    // The qualifier is not restricted on this path; what counts is that the target layer serves an
    // I/O board.
    if (layer == nullptr || !layer->ServesIoBoard()) return "the redirection target serves no I/O board";
    return nullptr;
}

// Leaves an empty file named "remote" in this protocol's flag directory, so its presence is the
// whole message. A failure is logged and does not stop the reset.
void CIecStationLayer::WriteRemoteFlag() {
    const std::string& flagsRoot = Gateway::System::Settings::Instance().GetString("protocol.iec.flags.path");
    const std::string directory = IecFlagDirectory(flagsRoot, GetProtocol()->GetProtocolIdString());
    MakeOwnerOnlyDirectories(directory);
    const std::string remote = directory + "/remote";
    // O_TRUNC empties a file left from before, O_NOFOLLOW makes the open fail if the name is a
    // symbolic link, and mode 0600 keeps a new file to its owner.
    const int fd = ::open(remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else {
        LOG4CXX_ERROR(GetLogger(), "Unable to create " << remote << ": " << std::strerror(errno));
    }
}

// Null when the link has no target or the target no system interface.
CIecDataLayer* CIecStationLayer::PartnerLayer() {
    CIecLinkLayer* partner = GetLinkLayer()->GetLinkTarget();
    Gateway::LinkLayerToSystemInterface* system = partner ? partner->GetSystemInterface() : nullptr;
    return system ? system->GetDataLayer() : nullptr;
}

// Callers pass true for 104 and for linked addresses, false for the own address of the other
// stations, where any object address is accepted.
int32_t CIecStationLayer::ReceiveClockSync(bool checkAddress) {
    if (checkAddress && rcvData.GetObjectAddress(0) != 0) {
        RefusePeerRequest("its object address " + std::to_string(rcvData.GetObjectAddress(0)) + " is not 0", 71);
        return 0;
    }
    return procData_timeSyncronisation();
}

// 71 is 7 + 64: activation confirmation (7) with the negative bit (0x40) set.
void CIecStationLayer::internal_addNegActConToResponse() { AnswerReceived(71); }

std::string CIecStationLayer::PeerText() const {
    // A balanced station is both: the peer activates and deactivates as a control centre, and
    // reports and answers as an outstation.
    const uint8_t type = rcvData.GetRawTypeId();
    const uint8_t cot = rcvData.GetCot();
    // On a balanced station a type from C_SC_NA_1 up with cause 6 or 8 comes from a control
    // centre; the same type with cause 7 is a confirmation and comes from an outstation.
    const bool fromCentre =
        !IsControlling() || (IsBalanced() && type >= C101Data::C_SC_NA_1 && (cot == 6 || cot == 8));
    return PeerNamed(fromCentre ? "control centre" : "outstation");
}

std::string CIecStationLayer::PeerNamed(const std::string& text) const {
    CProtocol* protocol = GetProtocol();
    if (protocol == nullptr) return text;
    // A connection names the peer; a line, the station that serves it.
    const std::string connection = protocol->DescribeConnection();
    // Gives "control centre (connection)" when there is a connection text, otherwise "control
    // centre of" and the protocol id.
    return text + (connection.empty() ? " of " + protocol->GetProtocolIdString() : " (" + connection + ")");
}

// Describes the ASDU in rcvData for the log: type name, select or execute, object address and
// cause. It has to cope with damaged input, so parts that cannot be read are left out.
std::string CIecStationLayer::RequestText() const {
    const uint8_t type = rcvData.GetRawTypeId();
    std::ostringstream text;
    text << C101Data::TypeName(type);
    // The timed bitstring command is left out of the range, as it has no select bit to report.
    const bool command = IsCommandType(type) || (type >= C101Data::C_SE_NA_1 && type <= C101Data::C_SE_NC_1) ||
                         (type >= C101Data::C_SE_TA_1 && type <= C101Data::C_SE_TC_1);
    if (command && rcvData.GetObjectCount() > 0) text << ((rcvData.GetObjectQuality(0) & 0x80) != 0 ? " select" : " execute");
    if (rcvData.GetObjectCount() > 0 && rcvData.HoldsItsObjects()) text << " of IOA " << rcvData.GetObjectAddress(0);
    // The cause octet is read raw to show its parts: 0x86 gives "cause 6, test", from 0x86 & 0x3F
    // = 6 and the test bit 0x80.
    const uint8_t cot = rcvData.GetLength() > 2 ? rcvData.GetBuffer()[2] : 0;
    text << " (cause " << int(cot & 0x3F);
    if ((cot & 0x80) != 0) text << ", test";
    text << ")";
    return text.str();
}

// Logs the refusal and, unless cot is 0, answers with that cause. It reads rcvData, so call it
// before another ASDU is received.
void CIecStationLayer::RefusePeerRequest(const std::string& why, uint8_t cot) {
    // The peer's mistake, not a fault of the station: one line that tells who asked what.
    refusals_->Log(GetLogger(), log4cxx::Level::getWarn(),
                   "Refused " + RequestText() + " from the " + PeerText() + ": " + why);
    if (cot != 0) AnswerReceived(cot);
}

// A refused deactivation (8) is answered with 73, which is 9 + 64, and anything else with 71,
// which is 7 + 64.
void CIecStationLayer::RefuseReceivedCommand() { AnswerReceived(rcvData.GetCot() == 8 ? 73 : 71); }

// Returns the received ASDU with a new cause. If sndData is free the octets are copied there
// unchanged but for the cause; if it holds an ASDU waiting to go out, the answer is rebuilt and
// queued so that the waiting one is not overwritten.
void CIecStationLayer::AnswerReceived(uint8_t cot) {
    const uint8_t raw = rcvData.GetRawTypeId();
    // Only an ASDU that holds its header is answered: type, VSQ, cause and common address.
    const uint32_t headerLength = 2 + (header_.originator ? 2u : 1u) + header_.asduAddressLength;
    // With an originator octet and a two-octet common address the header takes 2 + 2 + 2 = 6
    // octets; anything shorter has no complete address to answer under.
    if (rcvData.GetLength() < headerLength) {
        LOG4CXX_WARN(GetLogger(), "ASDU of " << rcvData.GetLength() << " octets too short to be answered");
        return;
    }
    if (sndData.IsEmpty()) {
        LOG4CXX_TRACE(GetLogger(), "Answer with cause " << int(cot) << " copied straight to m_sndData");
        std::memcpy(sndData.GetBuffer(), rcvData.GetBuffer(), rcvData.GetLength());
        *sndData.GetLengthRef() = rcvData.GetLength();
        // Octet 2 is the cause, after type and VSQ. An originator octet behind it stays as the
        // peer sent it.
        sndData.GetBuffer()[2] = cot;
        return;
    }
    LOG4CXX_TRACE(GetLogger(), "Answer with cause " << int(cot) << ": m_sndData not empty, using fallback method.");
    C101Data answer;
    // The common address comes from the request, not from this station, so a refusal for an
    // unknown address goes back under the address that was asked.
    answer.SetHeader(raw, false, header_.originator, cot, rcvData.GetAsduAddress(), header_.asduAddressLength,
                     header_.objectAddressLength, 0);
    // Only the first object is carried over. Without readable objects the answer is just a header.
    if (rcvData.GetObjectCount() > 0 && rcvData.HoldsItsObjects()) {
        STimeFields tag;
        rcvData.GetObjectTimeTag(0, tag.year, tag.month, tag.day, tag.hour, tag.minute, tag.second, tag.millisecond,
                                 tag.invalid);
        tag.summerTime = role_.role == EIecRole::Iec104Controlled && rcvData.GetObjectSummerTime(0) == 1;
        answer.AddObject(rcvData.GetObjectAddress(0), rcvData.GetObjectValue(0), rcvData.GetObjectQuality(0),
                         tag.year, tag.month, tag.day, tag.hour, tag.minute, tag.second, tag.millisecond, tag.invalid,
                         tag.summerTime);
    }
    mResponseQueue.push_back(answer);
}

}  // namespace iec60870
