// The controlling stations (the 104 and the unbalanced 101 master): what they read when they are
// built, their send step, and the station and counter interrogations of the outstation, with
// the retry of a refused one and the time-out of one that is never ended.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/DoCommandAddress.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace bpt = boost::posix_time;

// Works out what a controlling station sends next, one ASDU at a time. ReadControllingSetup fills
// the timers, the battery state and the output addresses; after that SendControlling tries its
// sources in a fixed order and stops at the first that has something to do, so events of the core
// come last. A GI request only sets flags: the send step turns them into an ASDU and starts a
// deadline, and the received answer or the expiry then ends the run, sends it again or arms a
// retry. The wake-up state declared here is shared with a power-event callback, which may outlive
// the layer.
struct CIecStationLayer::SWakeUp {
    std::mutex mutex;
    bpt::ptime time;
    bool pending = false;
    // Time and flag change under one lock, so the send step never finds the flag with an older
    // time. A second call before the send step replaces the first: only the latest time goes out.
    void Set(const bpt::ptime& at) {
        std::lock_guard<std::mutex> lock(mutex);
        time = at;
        pending = true;
    }
};

namespace {

// Counts the sends of one request, the first included, not the repeats after it.
constexpr uint32_t kGiTries = 3;
// Applies after a refusal only; an interrogation that timed out is sent again without this pause.
const bpt::seconds kGiRetryDelay(5);
const bpt::seconds kIoBoardStartupDelay(10);

// An empty node, a missing child and a child without text all read as false, so callers need no
// check of their own.
bool ChildIsTrue(const XmlConfig::XMLNodeExt& node, const char* name) {
    if (node.isEmpty()) return false;
    const XmlConfig::XMLNodeExt child = node.GetChild(name);
    const char* text = child.isEmpty() ? nullptr : child.GetText();
    return text != nullptr && XmlConfig::IsTrue(text);
}

}  // namespace

// The setup record decides when there is one; the protocol's own flag is only the fallback.
bool CIecStationLayer::IsSetupMaster() const {
    const CProtocol* protocol = GetProtocol();
    const CSetupProtocol* setup = protocol->GetSetupProtocol();
    return setup != nullptr ? setup->IsMaster() : protocol->IsMaster();
}

bool CIecStationLayer::IsLinkBroadcast() const { return GetLinkLayer()->IsBroadcastAddress(0); }

// Only the unbalanced 101 master starts this timer, so for the other roles the answer must not
// depend on it.
bool CIecStationLayer::IsIoBoardStartupDelayOver() {
    return role_.role != EIecRole::Ub101Controlling || ioBoardStartupDelay_.IsExpired();
}

// Before ReadControllingSetup has created the shared state, the caller gets a default ptime, which
// is not-a-date-time. It is static because a reference is returned.
const bpt::ptime& CIecStationLayer::GetWakeUpTime() const {
    static const bpt::ptime none;
    return wakeUp_ ? wakeUp_->time : none;
}

// Creates the shared wake-up state first, since both the battery branch and the power callback
// below use it.
void CIecStationLayer::ReadControllingSetup() {
    CProtocol& protocol = *GetProtocol();
    auto& settings = Gateway::System::Settings::Instance();
    wakeUp_ = std::make_shared<SWakeUp>();
    giTimeout_ = bpt::seconds(settings.HasValue("protocol.iec.gi-timeout")
                                  ? static_cast<long>(settings.GetUInt("protocol.iec.gi-timeout"))
                                  : 30L);
    if (role_.role == EIecRole::Ub101Controlling) ioBoardStartupDelay_.Start(kIoBoardStartupDelay);

    // Battery mode: the unit wakes up for a session of "protocol.session.max-length" (the
    // balanced station only when it is not the master of its pair).
    const bool batterySession = !IsBalanced() || !IsSetupMaster();
    if (batterySession && settings.HasValue("ordercode.batterypowered.path")) {
        // With an error code, a file that does not exist simply gives false. Any other failure is
        // thrown, so an unreadable path is not mistaken for a unit without a battery.
        std::error_code error;
        const bool battery = std::filesystem::exists(settings.GetPath("ordercode.batterypowered.path"), error);
        if (error) throw std::filesystem::filesystem_error("battery-powered flag file", error);
        if (battery) {
            batteryPowered = true;
            batteryWakeUpSetup = true;
            // The setting is a duration as text: "00:10:00" puts the first wake-up ten minutes
            // from now.
            const bpt::time_duration session =
                bpt::duration_from_string(settings.GetString("protocol.session.max-length"));
            // Set also marks the time as pending, so SendIoBoardPower announces it to the I/O
            // board without waiting for a power event. firstWakeUp keeps that announcement from
            // being followed by a power-off.
            wakeUp_->Set(protocol::UtcNow() + session);
            firstWakeUp = true;
        }
    }

    // An I/O board behind the protocol, and the wake-up times its power manager announces.
    const XmlConfig::XMLNodeExt& node = protocol.GetProtocolXmlNode();
    const XmlConfig::XMLNodeExt ioBoard = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.FindByAttribute("n", "ioboard", -1);
    const char* on = ioBoard.isEmpty() ? nullptr : ioBoard.GetAttribute("v");
    if (on != nullptr) {
        ioBoardStartup = XmlConfig::IsTrue(on);
        if (GatewayIface* gateway = protocol.GetGateway()) {
            // The callback holds the shared state, never the layer.
            gateway->ConnectPowerEvent([state = wakeUp_](const bpt::ptime& at) { state->Set(at); });
        }
    }

    // The "on" and "off" addresses of each digital output, from its own link record.
    const CSetupMasterObjects* objects = protocol.GetMasterObjectsConf();
    // The null test sits in the loop condition, so without master objects both loops here run zero
    // times.
    for (unsigned i = 0; objects != nullptr && i < objects->getDigitalOutputCount(); ++i) {
        const CSetupMasterObjects::SDigitalOutputLink link = objects->getDigitalOutput(static_cast<int>(i));
        if (link.object == nullptr) continue;
        const DoCommandAddress address = ParseDoCommandAddress(link.mAddressString);
        // Outputs whose address text is not a pair get no entry, so a lookup by object id must
        // allow for a miss.
        if (address.kind == DoCommandAddress::Pair) {
            doOnOffAddresses[link.object->getSetupObjectId()] = {address.on, address.off};
        }
    }
    // A set-point's format code names its ASDU type; any other code is a fault of the setup that
    // only the output's SubType ("Normalized", "Scaled", "Float") can mend.
    for (unsigned i = 0; objects != nullptr && i < objects->getAnalogOutputCount(); ++i) {
        const CSetupMasterObjects::SAnalogOutputLink link = objects->getAnalogOutput(static_cast<int>(i));
        // Codes 0 to 2 pass. A code such as 3 or -1 is logged and the loop goes on, so one bad
        // set-point does not stop the station from being built.
        if (link.object == nullptr || (link.subType >= 0 && link.subType <= 2)) continue;
        LOG4CXX_ERROR(GetLogger(), "Set-point " << link.object->getSetupObjectId() << " at IOA " << link.address
                                                << ": format code " << link.subType
                                                << " is none of 0 (normalised), 1 (scaled), 2 (float); its"
                                                   " set-points are refused unless its SubType names one");
    }
}

// ---------------------------------------------------------------------------------------------
// The send step

void CIecStationLayer::SendControlling() {
    // Held for the whole step, so the interrogation queue cannot change between the checks below.
    // Functions that take the same mutex themselves, such as IsGiInProgress, rely on its being
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
    // A filled buffer is an ASDU that has not left yet, and writing now would overwrite it. The
    // timers below are not looked at either until it is gone.
    if (!sndData.IsEmpty()) return;
    // Runs ahead of SendInterrogationRequest so that a retry falling due, or a deadline running
    // out, can be sent in this same step.
    CheckInterrogationProgress();
    CheckFunctionCommand();
    if (TakeResponse()) return;
    if (SendIoBoardPower()) return;
    if (SendOwnAnswers()) return;
    if (SendInterrogationRequest()) return;
    if (!sndData.IsEmpty()) return;
    // Relays wait until the generated I/O-board setup has left, as the interrogation requests do.
    if (ioBoardSetupQueue.empty() && SendPartnerRelay()) return;
    if (redirectRequested) {
        sendData_redirection();
        return;
    }
    if (sendData_retranslation()) return;
    if (sendData_setPoint() || !sndData.IsEmpty()) return;
    // The core's answer to a set-point of the outstation.
    if (sendData_analogOutputResponse()) return;
    PollCore();
    CEventQueue::CEvent front;
    // Only the front event is considered. If it has to wait for the link, those behind it wait
    // too, which keeps their order.
    if (!GetInputEvents()->Front(front)) return;
    if (WaitsForTheLink(front, EColumn::Controlling)) {
        heldForLink_ = true;
        return;
    }
    HandleFront(front, EColumn::Controlling);
}

// Input events are fetched only when none are left in the queue and the link is up. Digital-output
// events are asked for on every call, whatever the link's state.
void CIecStationLayer::PollCore() {
    if (!IsLinkBroadcast() && GetInputEvents()->Empty() && GetLinkLayer()->IsCommunicationOk()) PollInputEvents();
    PollEvents(protToCore::DigitalOutputKind, 1);
}

// Returns true once it has filled sndData. Each stage returns on its own, which gives the order
// over several calls: all setup ASDUs, then the wake-up time, then the power-off. The board
// therefore has its wake-up time before it is told to switch off.
bool CIecStationLayer::SendIoBoardPower() {
    if (!ioBoardStartup) return false;
    if (!ioBoardSetupGenerated) GenerateIoBoardSetup();
    if (!ioBoardSetupQueue.empty()) {
        sndData = ioBoardSetupQueue.front();
        ioBoardSetupQueue.pop_front();
        return true;
    }
    bpt::ptime wake;
    bool pending = false;
    if (wakeUp_) {
        // Time and flag are copied and cleared together, and the lock is dropped before the ASDU
        // is built. An announcement that arrives later sets the flag again and is sent by a later
        // call.
        std::lock_guard<std::mutex> lock(wakeUp_->mutex);
        pending = wakeUp_->pending;
        wake = wakeUp_->time;
        wakeUp_->pending = false;
    }
    if (pending) {
        const long seconds = (wake - protocol::UtcNow()).total_seconds();
        // Rounds to the nearest minute, because integer division drops the fraction: 89 s gives
        // 119 / 60 = 1, and 90 s gives 120 / 60 = 2. For a negative value the 30 is subtracted, so
        // -90 s gives -2, which the next test turns into 0.
        long minutes = (seconds >= 0 ? seconds + 30 : seconds - 30) / 60;
        // A wake-up time already past wakes the board at once, never a negative delay.
        if (minutes < 0) minutes = 0;
        LOG4CXX_WARN(GetLogger(), "Wake up IO-board in " << minutes << " minutes (" << seconds << ")");
        sndData.SetHeader(C101Data::C_SE_NA_1, false, header_.originator, 6, header_.asduAddress,
                          header_.asduAddressLength, header_.objectAddressLength, 0);
        // The delay is capped at 32767, the largest value a signed 16-bit set-point can carry.
        sndData.AddObject(3002, static_cast<uint32_t>(std::min(minutes, 32767L)), 0, -1, -1, -1, -1, -1, -1, -1,
                          false, false);
        // The wake-up time set while the setup was read is only announced. Each later one also
        // arms the power-off, which goes out in a later call.
        if (firstWakeUp) {
            firstWakeUp = false;
        } else {
            powerOffPending = true;
        }
        return true;
    }
    if (powerOffPending) {
        LOG4CXX_WARN(GetLogger(), "Power OFF system");
        sndData.SetHeader(C101Data::C_SC_NA_1, false, header_.originator, 6, header_.asduAddress,
                          header_.asduAddressLength, header_.objectAddressLength, 0);
        sndData.AddObject(3001, 1, 1, -1, -1, -1, -1, -1, -1, -1, false, false);
        // Cleared so that the command goes once; only another wake-up time arms it again.
        powerOffPending = false;
        if (GatewayIface* gateway = GetProtocol()->GetGateway()) {
            gateway->Reset(static_cast<Lumox::Reset::EResetMode>(101));
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Interrogations of the outstation

bool CIecStationLayer::IsGiInProgress() {
    std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
    const auto& queue = InterrogationQueue();
    return !queue.empty() && queue.front().qualifier == INTERROGATIONTYPE_GI &&
           queue.front().state != INTERROGATION_FINISHED;
}

// Sends nothing itself: it leaves a request for the send step, or drops it when a GI is being
// answered, is running or is waiting for its retry.
void CIecStationLayer::RequestGI() {
    if (!IsControlling() || !IsSetupMaster()) return;
    if (IsGiInProgress()) {
        LOG4CXX_WARN(GetLogger(), "GI already in progress");
        return;
    }
    // The outstation's answer to the interrogation already sent serves this request too; a
    // second one while it runs is refused by many outstations.
    if (giRunning_) {
        LOG4CXX_DEBUG(GetLogger(), "GI sent and not ended yet: the request waits for its answer");
        return;
    }
    // A refused or unanswered interrogation is sent again when its retry falls due; a request
    // meanwhile waits for that instead of sending a second one at once.
    if (giRetryArmed_) {
        LOG4CXX_DEBUG(GetLogger(), "GI retry pending: the request waits for it");
        return;
    }
    // Set before mSendGi, so that a send step which sees the request also finds the mark that
    // resets the try count.
    giNewRequest_ = true;
    mSendGi = true;
}

// Without master objects there is nothing to interrogate, so initialisation is reported at once.
// Otherwise it is reported when the outstation terminates the interrogation.
void CIecStationLayer::procEvent_refreshAllValues() {
    if (GetMasterObjects() != nullptr && GetMasterObjects()->getObjectCount() > 0) {
        RequestGI();
    } else {
        ReportProtocolInitialized();
    }
}

// Repeated calls before the send step collapse into one interrogation. Unlike the GI, it has no
// deadline and no retry.
void CIecStationLayer::procEvent_refreshCounterValues() {
    if (GetMasterObjects() != nullptr && GetMasterObjects()->getObjectCount() > 0 && IsSetupMaster()) {
        mSendCounterGi = true;
    }
}

bool CIecStationLayer::SendInterrogationRequest() {
    const bool broadcastAddress = header_.asduAddress == 255 || header_.asduAddress == 65535;
    const bool ready = IsSetupMaster() && GetProtocol()->IsStatusConnected() && !broadcastAddress;
    // The request flags are left as they are, so a request made while disconnected is sent once
    // the connection is up.
    if (!ready) return false;
    if (mSendGi) {
        // Generated I/O-board setup goes first; the request waits, and so does every relay.
        if (!ioBoardSetupQueue.empty()) return false;
        mSendGi = false;
        // The request is used up here without an ASDU; returning true still ends the send step.
        if (ChildIsTrue(GetProtocol()->GetProtocolXmlNode(), "DontGi")) {
            LOG4CXX_INFO(GetLogger(), "[Master] Do not send GI");
            return true;
        }
        LOG4CXX_INFO(GetLogger(), "[Master] Send GI");
        sendData_GiCommand(INTERROGATIONTYPE_GI, 6);
        // Retries set mSendGi alone, so they find false here and the count goes on. A new request
        // starts again at try 1.
        if (giNewRequest_.exchange(false)) giTries_ = 0;
        ++giTries_;
        giRunning_ = true;
        // Each try gets the full time-out, counted from when its ASDU is built.
        giDeadline_.Start(giTimeout_);
        giRetryArmed_ = false;
        return true;
    }
    if (role_.role == EIecRole::Iec104Controlling && mSendCounterGi && ioBoardSetupQueue.empty()) {
        LOG4CXX_INFO(GetLogger(), "[Master] Send Counter GI");
        sendData_CounterGiCommand(5, 6);
        mSendCounterGi = false;
        return true;
    }
    return false;
}

void CIecStationLayer::CheckInterrogationProgress() {
    if (giRetryArmed_ && giRetry_.IsExpired()) {
        giRetryArmed_ = false;
        mSendGi = true;
    }
    if (giRunning_ && giDeadline_.IsExpired()) {
        giRunning_ = false;
        // The outstation has already been silent for the whole time-out, so no further pause is
        // added.
        InterrogationFailed(("not ended within " + std::to_string(giTimeout_.total_seconds()) + " s").c_str(), false);
    }
}

// The count already includes the try that failed. After the first send giTries_ is 1 and the log
// says "try 2 of 3"; when the third fails it is 3, nothing more is scheduled, and the count
// returns to 0 for the next request.
void CIecStationLayer::InterrogationFailed(const char* why, bool retryLater) {
    giRunning_ = false;
    if (giTries_ >= kGiTries) {
        LOG4CXX_ERROR(GetLogger(), "GI " << why << ": not ended after " << kGiTries
                                         << " tries: the next GI waits for a request or a reconnection");
        giTries_ = 0;
        giRetryArmed_ = false;
        return;
    }
    LOG4CXX_WARN(GetLogger(), "GI " << why << ": sent again" << (retryLater ? " in 5 s" : "") << " (try "
                                    << giTries_ + 1 << " of " << kGiTries << ")");
    // A time-out requests the next send directly. After a refusal the retry timer is armed only if
    // no request is waiting already, since that one serves as the retry.
    if (!retryLater) {
        mSendGi = true;
    } else if (!mSendGi) {
        giRetry_.Start(kGiRetryDelay);
        giRetryArmed_ = true;
    }
}

// Station and counter interrogation share one layout, a single object at address 0 whose value is
// the qualifier; only the type differs.
void CIecStationLayer::BuildInterrogationAsdu(C101Data& asdu, uint8_t typeId, uint8_t qualifier, uint8_t cot) const {
    asdu.SetHeader(typeId, false, header_.originator, cot, header_.asduAddress, header_.asduAddressLength,
                   header_.objectAddressLength, 0);
    asdu.AddObject(0, qualifier, 0, -1, -1, -1, -1, -1, -1, -1, false, false);
}

void CIecStationLayer::sendData_GiCommand(uint8_t qualifier, uint8_t cot) {
    BuildInterrogationAsdu(sndData, C101Data::C_IC_NA_1, qualifier, cot);
}

void CIecStationLayer::sendData_CounterGiCommand(uint8_t qualifier, uint8_t cot) {
    BuildInterrogationAsdu(sndData, C101Data::C_CI_NA_1, qualifier, cot);
}

// Reads the cause octet straight from the buffer, after type and structure qualifier, so that its
// test and negative bits are kept. An ASDU too short to have one gives 0, which matches none of
// the causes tested.
uint8_t CIecStationLayer::RawCause() const { return rcvData.GetLength() >= 3 ? rcvData.GetBuffer()[2] : 0; }

int32_t CIecStationLayer::procData_interrogationAnswer() {
    const uint8_t qualifier = static_cast<uint8_t>(rcvData.GetObjectValue(0));
    const uint8_t raw = RawCause();
    // The low six bits are the cause, 0x40 marks a negative answer and 0x80 a test. A refusal
    // arrives as 71, which is 0x47: cause 7 with the negative bit.
    const uint8_t cause = raw & 0x3F;
    const bool negative = (raw & 0x40) != 0;
    const bool test = (raw & 0x80) != 0;
    // Cause 6 is an activation, so here the other side is asking this station. It takes the path
    // of a received command, not that of an answer.
    if (!test && !negative && cause == 6) return procData_interrogationCommand();
    FunctionCommandAnswered(C101Data::C_IC_NA_1, qualifier);
    if (!test && negative && cause == 7) {
        LOG4CXX_DEBUG(GetLogger(), "Negative interrogation confirmation ... " << int(qualifier));
        if (qualifier == INTERROGATIONTYPE_GI) InterrogationFailed("refused by the outstation", true);
        return 1;
    }
    // The outstation does not know the type, cause or address. This counts as a refusal even
    // without the negative bit, and a GI is retried as after a negative confirmation.
    if (!test && cause >= 44 && cause <= 47) {
        LOG4CXX_WARN(GetLogger(), "Interrogation " << int(qualifier) << " refused by the outstation (cause "
                                                   << int(cause) << ")");
        if (qualifier == INTERROGATIONTYPE_GI) InterrogationFailed("refused by the outstation", true);
        return 1;
    }
    if (!test && !negative && cause == 10) {
        LOG4CXX_DEBUG(GetLogger(), "Terminate interrogation ... " << int(qualifier));
        // These two qualifiers end a setup transfer, which says nothing about process values, so
        // initialisation is not reported.
        if (qualifier == 35 || qualifier == 36) {
            EndSetupTransfer(qualifier);
            return 1;
        }
        if (qualifier == INTERROGATIONTYPE_GI) {
            // Stops the deadline from sending the GI again, and drops a retry armed by an earlier
            // refusal.
            giRunning_ = false;
            giTries_ = 0;
            giRetryArmed_ = false;
        }
        ReportProtocolInitialized();
        return 1;
    }
    // A positive confirmation leaves giRunning_ and its deadline alone: only the termination shows
    // that the values have been sent.
    LOG4CXX_DEBUG(GetLogger(), "Interrogation " << int(qualifier) << " activation confirmation... ");
    return 1;
}

}  // namespace iec60870
