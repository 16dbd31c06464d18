#include "iec60870/IecStationLayer.h"

#include "runtime/RepeatedLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DbObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "protocol/Retranslation.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"

namespace iec60870 {

std::string IecFlagDirectory(const std::string& root, const std::string& protocolId) {
    std::string name = protocolId.empty() ? std::string("_") : protocolId;
    for (char& c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) c = '_';
    }
    if (name[0] == '.') name[0] = '_';
    return root + "/" + name;
}

CIecStationLayer::CIecStationLayer(EIecRole role, const SStackParams& params, const SLayerParts& parts)
    : CIecDataLayer(parts.link, parts.inputEvents, parts.outputEvents, parts.masterObjects, parts.slaveObjects,
                    params.protocol),
      role_(RoleTraits(role)),
      refusals_(std::make_unique<Gw::RepeatedLines>()) {
    const protocol::iec::ParameterBlock& b = params.block;
    header_.originator = params.hasOriginatorAddress;
    header_.asduAddress = b.asduAddress;
    header_.asduAddressLength = b.asduAddressLength;
    header_.objectAddressLength = b.objectAddressLength;
    SetAsduAddress(static_cast<int32_t>(b.asduAddress));
    // The 104 station always sends long time tags and forwards no clock synchronisation.
    timeTypeUp = role_.shortTimeTags && b.timeTypeUp;
    timeSyncForwarding = IsControlling() && b.timeSyncForwarding;
    // The first send steps answer a refresh of every value (a controlling station: interrogate).
    if (GetInputEvents()) GetInputEvents()->PushRecord(coreToProt::SEventRefreshAllValues{});
    // A controlling station reports itself initialised when its outstation has answered.
    if (!IsControlling() || !IsSetupMaster()) ReportProtocolInitialized();
    retranslationTimer_.Start(boost::posix_time::milliseconds(5000));
    // The 104 station reports an event sent once the control centre acknowledged its frame.
    if (role_.role == EIecRole::Iec104Controlled && GetLinkLayer() != nullptr &&
        GetLinkLayer()->ReportsAcknowledgements() && GetProtocol() != nullptr) {
        acknowledgesOnPeer_ = true;
        GetProtocol()->SetConfirmsInputEvents(true);
    }
    // What the station sends again on a new connection says that it is not current.
    if (GetLinkLayer() != nullptr && role_.role != EIecRole::Iec104Controlling &&
        role_.role != EIecRole::Ub101Controlling) {
        const uint32_t causeLength = header_.originator ? 2 : 1;
        const uint32_t commonLength = header_.asduAddressLength;
        const uint32_t objectLength = header_.objectAddressLength;
        GetLinkLayer()->SetResendRule([=](uint8_t* asdu, uint32_t length) {
            return MarkResentValuesNotTopical(asdu, length, causeLength, commonLength, objectLength);
        });
    }
    ReadSetup();
}

CIecStationLayer::~CIecStationLayer() {
    // No "LinkTranslation" target keeps a handle of this layer.
    for (const auto& [address, layer] : translationTargets) {
        if (layer != nullptr && layer != this) layer->ForgetLinkedLayer(this);
    }
}

void CIecStationLayer::ForgetLinkedLayer(CIecDataLayer* other) {
    CIecDataLayer::ForgetLinkedLayer(other);
    std::lock_guard<std::recursive_mutex> lock(GetDataQueueMutex());
    for (auto it = translationTargets.begin(); it != translationTargets.end();) {
        it = it->second == other ? translationTargets.erase(it) : std::next(it);
    }
}

void CIecStationLayer::ReportProtocolInitialized() {
    if (currentProtocolInitialized || !GetOutputEvents()) return;
    GetOutputEvents()->PushRecord(protToCore::SEventProtocolInitialized{});
    currentProtocolInitialized = true;
}

void CIecStationLayer::FlushUnAckedEvents() {
    for (const auto& [kind, id] : unAckedEvents) {
        protToCore::SEventAcknowledge ack;
        ack.objectId = id;
        ack.objectKind = kind;
        GetOutputEvents()->PushRecord(ack);
    }
    unAckedEvents.clear();
}

void CIecStationLayer::TakeFrameOutcomes(uint64_t offerTag) {
    // Far more than a link keeps unacknowledged (k): frames the link lost track of go.
    static constexpr std::size_t kMaxFramesSent = 1024;
    CIecLinkLayer* link = GetLinkLayer();
    if (offerTag != 0 && link->TookOffer()) {
        if (framesSent_.size() >= kMaxFramesSent) framesSent_.pop_front();
        framesSent_.emplace_back(offerTag, std::vector<std::pair<uint32_t, uint32_t>>(unAckedEvents.begin(),
                                                                                        unAckedEvents.end()));
        unAckedEvents.clear();
    }
    link->TakeFrameOutcomes(framesAcknowledged_, framesDropped_);
    const auto settle = [this](uint64_t tag, bool acknowledged) {
        auto frame = std::find_if(framesSent_.begin(), framesSent_.end(),
                                  [tag](const auto& sent) { return sent.first == tag; });
        if (frame == framesSent_.end()) return;
        for (const auto& [kind, id] : frame->second) {
            if (!acknowledged) break;
            protToCore::SEventAcknowledge ack;
            ack.objectId = id;
            ack.objectKind = kind;
            GetOutputEvents()->PushRecord(ack);
        }
        framesSent_.erase(frame);
    };
    for (uint64_t tag : framesAcknowledged_) settle(tag, true);
    for (uint64_t tag : framesDropped_) settle(tag, false);
}

namespace {

// Takes the object at the position out of an ASDU of the count's objects, each of its own address
// (SQ=0), of the header's lengths; 0 when it was the only one; the length as it was when the ASDU
// is not of that form.
uint32_t WithoutObject(uint8_t* asdu, uint32_t length, std::size_t position, std::size_t count,
                       const SAsduHeader& header) {
    const uint32_t head = 2 + (header.originator ? 2u : 1u) + header.asduAddressLength;
    if (length <= head || (asdu[1] & 0x80) != 0 || (asdu[1] & 0x7F) != count || position >= count) return length;
    if (count == 1) return 0;
    if ((length - head) % count != 0) return length;
    const uint32_t size = (length - head) / static_cast<uint32_t>(count);
    uint8_t* at = asdu + head + position * size;
    std::memmove(at, at + size, length - (head + (position + 1) * size));
    asdu[1] = static_cast<uint8_t>((asdu[1] & 0x80) | (count - 1));
    return length - size;
}

}  // namespace

void CIecStationLayer::WithdrawErasedEvents(Gateway::Protocol::UnconfirmedEvents& unconfirmed) {
    // Looked at again when the core erased more, else once a second (the link may keep the
    // frames for a next connection only later).
    const uint64_t erasures = unconfirmed.Erasures();
    const auto now = std::chrono::steady_clock::now();
    if (erasures == erasuresSeen_ && now - erasuresLookedAt_ < std::chrono::seconds(1)) return;
    erasuresSeen_ = erasures;
    erasuresLookedAt_ = now;
    CIecLinkLayer* link = GetLinkLayer();
    const std::vector<Gateway::Protocol::UnconfirmedEvents::ErasedAt> erased = unconfirmed.Erased();
    std::size_t withdrawn = 0;
    // The newest first: taking one out leaves the places of the older ones as they are.
    for (auto at = erased.rbegin(); at != erased.rend(); ++at) {
        const std::pair<uint32_t, uint32_t> object{at->kind, at->index};
        std::size_t seen = 0;
        // The frame and the place in it of the object's event at the position.
        auto frame = framesSent_.begin();
        std::size_t place = 0;
        for (bool found = false; frame != framesSent_.end(); ++frame) {
            const auto& objects = frame->second;
            for (place = 0; place < objects.size(); ++place)
                if (objects[place] == object && seen++ == at->position) {
                    found = true;
                    break;
                }
            if (found) break;
        }
        if (frame == framesSent_.end()) continue;
        auto& objects = frame->second;
        bool taken = false;
        const std::size_t count = objects.size();
        const bool held = link->RewriteHeldFrame(frame->first, [&](uint8_t* asdu, uint32_t length) {
            const uint32_t rest = WithoutObject(asdu, length, place, count, header_);
            taken = rest != length;
            return rest;
        });
        if (!held || !taken) continue;
        objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(place));
        if (objects.empty()) framesSent_.erase(frame);
        unconfirmed.Withdrawn(*at);
        ++withdrawn;
    }
    if (withdrawn != 0) {
        LOG4CXX_INFO(GetLogger(), withdrawn << " events kept for the next connection are not sent again:"
                                            << " the partner unit's centre acknowledged them");
    }
}

void CIecStationLayer::PollEvents(uint32_t kind, uint32_t count) {
    protToCore::SEventPollEvents poll;
    poll.eventKind = kind;
    poll.maxEvents = count;
    GetOutputEvents()->PushRecord(poll);
}

void CIecStationLayer::PollInputEvents() {
    polledInputs_ = true;
    PollEvents(protToCore::DigitalInputKind, role_.pollSize);
    PollEvents(protToCore::AnalogInputKind, role_.pollSize);
    PollEvents(protToCore::CounterInputKind, role_.pollSize);
}

void CIecStationLayer::TakeConnectionLoss() {
    CIecLinkLayer* link = GetLinkLayer();
    const bool stoodDown = link->TakeStoodDown();
    const bool lost = link->TakeActiveConnectionLost();
    if (lost || stoodDown) {
        // The counts of the lost peer's mistakes are told; the next peer's are its own.
        refusals_->EndAll(GetLogger(), log4cxx::Level::getWarn());
        DropAnswersOfLostConnection(stoodDown);
    }
}

void CIecStationLayer::DropAnswersOfLostConnection(bool stoodDown) {
    // The answers to the lost connection's requests: nothing of them reaches the next one. (A
    // controlling station's own commands keep their way and their time-outs.)
    if (role_.role != EIecRole::Iec104Controlled) return;
    const std::size_t queued = mResponseQueue.size();
    mResponseQueue.clear();
    std::size_t interrogations = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
        interrogations = InterrogationQueue().size();
        InterrogationQueue().clear();
    }
    bool prepared = false;
    if (!sndData.IsEmpty()) {
        const uint8_t cause = sndData.GetBuffer()[2] & 0x3F;
        prepared = stoodDown || cause < 1 || cause > 4;
        if (prepared) sndData.Clear();
    }
    if (stoodDown) {
        // The events of the dropped ASDU were not sent: the core keeps them unacknowledged, and
        // they went over with the others. The next time-tagged value starts with a clock message.
        if (prepared) unAckedEvents.clear();
        sndDateTime = STimeFields{};
    }
    for (auto& entry : centreCommands_) entry.second.closed = true;
    for (auto& entry : centreSetPoints_) entry.second.closed = true;
    SlaveCommandStates().DeselectAll();
    SlaveSetPointStates().DeselectAll();
    if (stoodDown && GetLinkLayer()->StoodDownTakingOver()) {
        LOG4CXX_INFO(GetLogger(), "Took over: " << queued << " queued answers, " << interrogations
                                                << " interrogations" << (prepared ? " and the prepared ASDU" : "")
                                                << " of before dropped");
    } else if (stoodDown) {
        LOG4CXX_INFO(GetLogger(), "Stood down: " << queued << " queued answers, " << interrogations
                                                 << " interrogations" << (prepared ? " and the prepared ASDU" : "")
                                                 << " dropped");
    } else if (queued != 0 || interrogations != 0 || prepared) {
        LOG4CXX_INFO(GetLogger(), "Connection lost: " << queued << " queued answers, " << interrogations
                                                      << " interrogations" << (prepared ? " and the prepared answer" : "")
                                                      << " dropped");
    }
}

int32_t CIecStationLayer::main() {
    CIecLinkLayer* link = GetLinkLayer();
    TakeConnectionLoss();
    polledInputs_ = false;
    heldForLink_ = false;
    interrogationStepped_ = false;
    const std::size_t inputBefore = GetInputEvents()->Size();
    const bool sendBufferWasEmpty = sndData.IsEmpty();
    // A clock synchronisation takes the time of its sending: it is built only in a cycle in which
    // the link sends it, never while the line is down.
    bool synchronised = false;
    if (sendTimesyncCommand && sndData.IsEmpty() && link->SendsOfferedDataNow()) {
        try {
            sendData_TimesyncCommand();
            sendTimesyncCommand = false;
            timesyncFailureLogged_ = false;
            synchronised = true;
            clockSyncInSendBuffer_ = true;
            // Requests still waiting (made while the link was down) are answered by this one.
            GetInputEvents()->RemoveCode(static_cast<int32_t>(coreToProt::SendTimesync));
        } catch (const std::exception& e) {
            // The clock cannot be read or converted now: the synchronisation stays pending and
            // the rest of the traffic goes on.
            sndData.Clear();
            clockSyncInSendBuffer_ = false;
            if (!timesyncFailureLogged_) LOG4CXX_ERROR(GetLogger(), "Clock synchronisation not sent: " << e.what());
            timesyncFailureLogged_ = true;
        }
    }
    if (!synchronised) general_procSendData();
    if (cyclicEnabled_) CyclicStep();
    PartnerLinkStep();
    uint32_t offered = 0;
    if (!sndData.IsEmpty() && !link->IsBusy()) {
        offered = sndData.GetLength();
        class1Requested = false;
        class2Requested = false;
    }
    CProtocol* protocol = GetProtocol();
    if (!linkLoggerSet && protocol) {
        link->SetLogger(GetChildLogger(protocol->GetLogger(), "link"));
        linkLoggerSet = true;
    }
    int32_t reset = 0;
    if (protocol && protocol->IsResetCommunicationRequested()) {
        protocol->ResetCommunicationDone();
        reset = 1;
    }
    // The connections connected as the cycle begins: those it drops are told apart from those
    // gone before. (A disconnect of the cycle closes the connection its buffer serves, no later
    // one: CPortBuffer::ClosePort.)
    uint64_t connectedBefore = 0;
    for (std::size_t i = 0; i < link->GetPortBufferCount(); ++i) {
        if (i < 64 && link->GetPortBuffer(i)->IsConnected()) connectedBefore |= uint64_t{1} << i;
    }
    if (acknowledgesOnPeer_ && protocol != nullptr && protocol->Unconfirmed().HasErased())
        WithdrawErasedEvents(protocol->Unconfirmed());
    uint64_t offerTag = 0;
    if (acknowledgesOnPeer_ && offered != 0 && !unAckedEvents.empty()) {
        offerTag = ++lastFrameTag_;
        link->TagOffer(offerTag);
    }
    uint32_t received = 0;
    const auto result = link->main(reset, rcvData.GetBuffer(), &received, C101Data::kMaxLength, sndData.GetBuffer(),
                                   offered, sndData.IsOutsideInterrogation());
    if (acknowledgesOnPeer_) TakeFrameOutcomes(offerTag);
    TakeConnectionLoss();
    if (result == CIecLinkLayer::LINK_DATA_RECEIVED)
        rcvData.Init(received, header_.originator, header_.asduAddressLength, header_.objectAddressLength);
    const int32_t outcome = OnLinkResult(result, connectedBefore);
    DropOutOfDateClockSync(result);
    PaceNextCycle(result, inputBefore, sendBufferWasEmpty);
    return outcome;
}

// A clock synchronisation that could not go out is not kept for later: its time would be past
// when it went. The request stays, and the one sent once the link is up again takes its time then.
void CIecStationLayer::DropOutOfDateClockSync(CIecLinkLayer::ELinkLayerMessage result) {
    const bool held = clockSyncInSendBuffer_;
    if (ClockSyncToDrop(sndData.IsEmpty(), clockSyncInSendBuffer_)) {
        sndData.Clear();
        sendTimesyncCommand = true;
        return;
    }
    // The link dropped it (a session that ended before it went out).
    if (held && !clockSyncInSendBuffer_ && result == CIecLinkLayer::LINK_DROP_PENDING) sendTimesyncCommand = true;
}

int32_t CIecStationLayer::OnLinkResult(CIecLinkLayer::ELinkLayerMessage result, uint64_t connectedBefore) {
    CIecLinkLayer* link = GetLinkLayer();
    switch (result) {
        case CIecLinkLayer::LINK_NOTHING:
            OnLinkQuiet();
            return 0;
        case CIecLinkLayer::LINK_ERROR: return -1;
        case CIecLinkLayer::LINK_DATA_RECEIVED:
            link->ReceivedDataProcessed(general_procReceivedData() != 0);
            return 1;
        case CIecLinkLayer::LINK_DATA_SENT:
        case CIecLinkLayer::LINK_DATA_NACK:
            if (!acknowledgesOnPeer_) FlushUnAckedEvents();
            if (!link->IsBusy()) sndData.Clear();
            return 1;
        case CIecLinkLayer::LINK_PEER_RESET:
            // The next time-tagged value with a short tag is preceded by a new clock message.
            sndDateTime = STimeFields{};
            return 1;
        case CIecLinkLayer::LINK_DROP_PENDING:
            if (!link->IsBusy()) {
                sndData.Clear();
                // Its events were not sent: they wait where they were kept.
                if (acknowledgesOnPeer_) unAckedEvents.clear();
            }
            return 1;
        default: OnDisconnected(connectedBefore); return -1;
    }
}

void CIecStationLayer::PaceNextCycle(CIecLinkLayer::ELinkLayerMessage result, std::size_t inputBefore,
                                     bool sendBufferWasEmpty) {
    CIecLinkLayer* link = GetLinkLayer();
    Gateway::LinkLayerToSystemInterface* system = link->GetSystemInterface();
    if (system == nullptr) return;
    const bool sent = result == CIecLinkLayer::LINK_DATA_SENT || result == CIecLinkLayer::LINK_DATA_NACK;
    // Progress of the send step: an ASDU went out or was prepared, input records were taken, or
    // an interrogation asked the core for its next values.
    const bool progressed = sent || (sendBufferWasEmpty && !sndData.IsEmpty()) ||
                            GetInputEvents()->Size() != inputBefore || interrogationStepped_;
    // Input events asked for right after a cycle of progress are likely there: their answer is
    // taken at once. Asked for by an idle layer, they wait for the next cycle of the link.
    const bool moreToSend = progressed || (polledInputs_ && lastCycleProgressed_) || heldForLink_;
    lastCycleProgressed_ = progressed;
    // The unbalanced 101 station sends only on its controlling station's polls, which come as
    // received frames.
    const bool linkTakesData = !role_.dataClasses && !link->IsBusy() && link->IsTransferActive() &&
                               link->IsCommunicationOk() && link->HasRoomForData(0);
    if (result == CIecLinkLayer::LINK_DATA_RECEIVED || (moreToSend && linkTakesData)) {
        system->RequestNextCycle(boost::posix_time::milliseconds(0));
    } else if (IsBalanced() && GetProtocol() != nullptr) {
        // The balanced link wakes for its own times and its bytes, the channel for events and
        // commands of the core; the station's own times (interrogation retries and time-outs,
        // requests of other threads) are looked at this often while the line is quiet.
        GetProtocol()->RequestDelayAtMost(protocol::UtcNow() + boost::posix_time::milliseconds(kQuietCheckMs));
    }
}

void CIecStationLayer::OnDisconnected(uint64_t connectedBefore) {
    CIecLinkLayer* link = GetLinkLayer();
    // The interrogation sent over the lost connection is not answered any more.
    giRunning_ = false;
    for (std::size_t i = 0; i < link->GetPortBufferCount(); ++i) {
        if (link->GetPortBuffer(i)->IsConnected()) continue;
        // A connection that was gone before this cycle was reported then: its port may hold a
        // later one by now.
        if (i < 64 && (connectedBefore & (uint64_t{1} << i)) == 0) continue;
        protToCore::SEventPortDisconnect record;
        record.portIndex = static_cast<uint32_t>(i);
        GetOutputEvents()->PushRecord(record);
    }
    CIecLinkLayer* partner = link->GetLinkTarget();
    if (!partner) return;
    try {
        Gateway::LinkLayerToSystemInterface* system = partner->GetSystemInterface();
        if (CIecDataLayer* other = system ? system->GetDataLayer() : nullptr) {
            std::lock_guard<std::recursive_mutex> lock(other->GetDataQueueMutex());
            other->GetDataQueue(0).clear();
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

void CIecStationLayer::IndexObjects() {
    objectsIndexed_ = true;
    CProtocol* protocol = GetProtocol();
    if (!protocol || !protocol->GetProtocolAccess()) return;
    for (auto* object : protocol->GetProtocolAccess()->GetDigitalInputs()) {
        digitalObjects_.emplace(object->GetIndex(), object);
    }
    for (auto* object : protocol->GetProtocolAccess()->GetAnalogInputs()) {
        analogObjects_.emplace(object->GetIndex(), object);
    }
    for (auto* object : protocol->GetProtocolAccess()->GetCounters()) {
        counterObjects_.emplace(object->GetIndex(), object);
    }
}

const Gateway::Database::DbObject* CIecStationLayer::InputObject(uint32_t kind, uint32_t id) {
    if (kind == protToCore::DigitalInputKind) return DigitalObject(id);
    if (kind == protToCore::AnalogInputKind) return AnalogObject(id);
    if (!objectsIndexed_) IndexObjects();
    const auto it = counterObjects_.find(id);
    return it == counterObjects_.end() ? nullptr : it->second;
}

Gateway::Database::DbObject* CIecStationLayer::DigitalObject(uint32_t index) {
    if (!objectsIndexed_) IndexObjects();
    const auto it = digitalObjects_.find(index);
    return it == digitalObjects_.end() ? nullptr : it->second;
}

Gateway::Database::DbObject* CIecStationLayer::AnalogObject(uint32_t index) {
    if (!objectsIndexed_) IndexObjects();
    const auto it = analogObjects_.find(index);
    return it == analogObjects_.end() ? nullptr : it->second;
}

uint8_t CIecStationLayer::InitialisationCause() {
    if (role_.role != EIecRole::Iec104Controlled || !GetProtocol()) return 0;
    const std::string& flagsRoot = Gateway::System::Settings::Instance().GetString("protocol.iec.flags.path");
    const std::string directory = IecFlagDirectory(flagsRoot, GetProtocol()->GetProtocolIdString());
    const std::string powerOn = directory + "/power_on";
    const std::string remote = directory + "/remote";
    struct stat st {};
    if (::lstat(powerOn.c_str(), &st) == 0) {
        if (::lstat(remote.c_str(), &st) == 0) {
            ::unlink(remote.c_str());
            return 2;
        }
        return 1;
    }
    MakeOwnerOnlyDirectories(directory);
    const int fd = ::open(powerOn.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else {
        LOG4CXX_ERROR(GetLogger(), "Unable to create " << powerOn << ": " << std::strerror(errno));
    }
    return 0;
}

void CIecStationLayer::MakeOwnerOnlyDirectories(const std::string& directory) {
    // The root with its parents, then the protocol's directory, each made owner only.
    std::string made;
    for (std::size_t at = 1; at != std::string::npos;) {
        at = directory.find('/', at + 1);
        made = directory.substr(0, at);
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            LOG4CXX_ERROR(GetLogger(), "Unable to create dir : " << made << ": " << std::strerror(errno));
            break;
        }
    }
}

void CIecStationLayer::sendData_redirection() {
    LOG4CXX_INFO(GetLogger(), "Redirection target: " << redirectTarget);
    sndData.SetHeader(C101Data::TYPE_IO_BOARD, false, header_.originator, 7, header_.asduAddress,
                      header_.asduAddressLength, header_.objectAddressLength, 0);
    sndData.AddObject(0, redirectTarget, 0, -1, -1, -1, -1, -1, -1, -1, false, false);
    redirectRequested = false;
}

}  // namespace iec60870
