// The core's side of a redundant pair: the link's set-up, the secondary's stand-by and take-over,
// the primary's wait for the secondary's buffered events and go-ahead, and the latest-values
// snapshots that travel to the secondary.
#include "core/CGateway.h"

#include "core/RedundancyClient.h"
#include "core/RedundancyHandOver.h"
#include "core/RedundancyServer.h"
#include "core/RedundancyState.h"
#include "database/Access.h"
#include "database/Bitmask.h"
#include "database/DataEventBufferInterface.h"
#include "database/EventInterface.h"
#include "database/Database.h"
#include "database/LatestValuesInterface.h"
#include "port/Buffer.h"
#include "port/Port.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/NamedFlags.h"
#include "storage/DatabaseContext.h"
#include "storage/EventBufferBase.h"
#include "storage/EventIds.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <list>
#include <vector>

using Gateway::PriSec::State;
using Gateway::System::NamedFlags;

namespace {

// The primary dials its partner again this soon after a failed or ended link: with the short
// connection time-out, the pair finds itself again within a second of the network's return.
constexpr unsigned kRedialMs = 500;

using Entry = Gateway::Database::DataEventBufferInterface::EntryPtr;

// The events of the buffer that the unit's stations sent and their peers have not acknowledged,
// oldest first; `take` removes them from the stations' lists. The caller holds the buffer's lock.
std::vector<Entry> UnacknowledgedOf(const std::vector<ChannelIface*>& channels,
                                    const Gateway::Database::DataEventBufferInterface* buffer, bool take) {
    std::vector<Entry> found;
    for (ChannelIface* channel : channels) {
        if (channel == nullptr) continue;
        for (CProtocol* protocol : channel->GetProtocols()) {
            if (protocol == nullptr) continue;
            auto& waiting = protocol->Unconfirmed();
            for (Entry& entry : take ? waiting.Take(buffer) : waiting.Of(buffer)) found.push_back(std::move(entry));
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a->GetSeq() < b->GetSeq(); });
    return found;
}

}  // namespace

void CGateway::ConfigureRedundancyLink() {
    using Gateway::Protocol::PriSec::PartnerPolicy;
    using Gateway::Protocol::PriSec::RtuWsClientLogic;
    using Gateway::Protocol::PriSec::detail::ServerWebsocketEndpoint;

    if ((priSecState_->IsPrimary() || priSecState_->IsSecondary()) && PartnerPolicy::FromSettings().keyPath.empty()) {
        LOG4CXX_WARN(priSecLogger_, "no prisec.shared-key.path: any process at the partner's address can take the "
                                    "redundancy link; set a shared key file on both units");
    }
    // The units of a pair never give one EventId to two events, nor a unit's process one that an
    // earlier process of it gave: it draws its terms above those its term file keeps.
    using Gateway::Database::EventIds::Unit;
    if (priSecState_->IsPrimary() || priSecState_->IsSecondary()) {
        const Gateway::System::Settings& settings = Gateway::System::Settings::Instance();
        if (settings.HasValue("prisec.term.path"))
            Gateway::Database::EventIds::SetTermFile(settings.GetPath("prisec.term.path").string());
    }
    Gateway::Database::EventIds::SetUnit(priSecState_->IsPrimary()     ? Unit::Primary
                                         : priSecState_->IsSecondary() ? Unit::Secondary
                                                                       : Unit::Single);
    if (priSecState_->IsPrimary()) {
        // The tasks the partner's messages trigger exist before the link can bring one.
        priSecInitialWaitTask_ = tasks_->AddErrTask("PRISEC initial wait timer for Pri",
                                                    [this](const boost::system::error_code& ec) { PriInitialWaitTask(ec); });
        priSecHandOverTask_ = tasks_->AddErrTask("PRISEC hand-over for Pri",
                                                 [this](const boost::system::error_code& ec) { PriHandOverTask(ec); });
        priSecMirrorTask_ = tasks_->AddErrTask("PRISEC mirror stored events for Pri",
                                               [this](const boost::system::error_code& ec) { PriMirrorStoredTask(ec); });
        try {
            XmlConfig::XMLNodeExt node = setupNode_.GetRequiredChild("PriSec");
            const std::string uri = "ws://" + node.GetAttributeAs<std::string>("wsip") + ":" +
                                    node.GetAttributeAs<std::string>("wsport");
            LOG4CXX_INFO(priSecLogger_, "uri: " << uri);
            priSecClient_.reset();
            // The message handler is subscribed once, whatever the number of redundancy
            // channels, before the first connection attempt (the secondary hands over as soon as
            // the link opens).
            priHandOver_ = std::make_unique<Gateway::PriSec::PrimaryHandOver>(priSecLogger_);
            priSecClient_ = std::make_unique<RtuWsClientLogic>(
                [this] { PriLinkOpened(); }, uri.c_str(), kRedialMs, PartnerPolicy::FromSettings().keyPath,
                [this](RtuWsClientLogic& client) {
                    priSecMessageConnection_ =
                        client.ConnectOnMessage([this](const std::string& text) { PriMessageHandler(text); });
                });
        } catch (const std::exception& e) {
            LOG4CXX_FATAL(priSecLogger_, "PRI setup error: " << e.what());
            return;
        }
        RtuWsClientLogic* client = priSecClient_.get();
        priSecConnections_.push_back(priSecState_->Connect([client](const std::string& text) { client->Send(text); }));
        if (priSecChannels_.empty()) {
            LOG4CXX_FATAL(priSecLogger_, "PRI cannot find 104S RG Channel");
            return;
        }
        State* state = priSecState_.get();
        for (auto& entry : priSecChannels_) {
            const auto& protocols = entry.second->GetProtocols();
            LOG4CXX_INFO(priSecLogger_, "PRI setup channel to PriSec state "
                                            << (protocols.empty() ? std::string() : protocols.front()->GetComment()));
        }
        for (Gateway::Database::DataEventBufferInterface* buffer : PriSecBuffers()) {
            LOG4CXX_TRACE(priSecLogger_, "PRI connect buffer " << buffer->GetId());
            buffer->SetSyncCallback([state](const std::string& text) { state->Dispatch(text); });
        }
    } else if (priSecState_->IsSecondary()) {
        unsigned long number = 0;
        // The address the primary dials, when the setup names it: the link listens there only.
        std::string address;
        try {
            XmlConfig::XMLNodeExt node = setupNode_.GetRequiredChild("PriSec");
            const std::string port = node.GetAttributeAs<std::string>("wsport");
            address = node.GetAttribute("wsip");
            LOG4CXX_INFO(priSecLogger_, "SEC port: " << port);
            number = std::stoul(port);
            if (number > 65535) throw std::out_of_range("wsport " + port);
        } catch (const std::exception& e) {
            LOG4CXX_FATAL(priSecLogger_, "SEC setup error: " << e.what());
            return;
        }
        if (priSecChannels_.empty()) {
            LOG4CXX_FATAL(priSecLogger_, "SEC cannot find 104S channel");
            return;
        }
        // The unit stands by, and handles the primary's connection and messages, before it
        // listens: a primary that redials finds it as soon as the port opens.
        secHandOver_ = std::make_unique<Gateway::PriSec::SecondaryHandOver>(
            priSecLogger_, [this](const std::string& cause) { RunSnapshots(cause); });
        // What the unit's buffers erase while it serves of the events it held before (the
        // partner may hold them too) goes to the partner at the next hand-over.
        Gateway::PriSec::SecondaryHandOver* handOver = secHandOver_.get();
        for (Gateway::Database::DataEventBufferInterface* buffer : PriSecBuffers())
            buffer->SetSyncCallback([handOver](const std::string& text) { handOver->NoteBufferText(text); });
        priSecState_->SetPsModeCallback([this](State::psmode mode) { RedundancyModeHandler(mode); });
        NamedFlags::Set(kGatewayStandingByKey, true);
        DisableModbusClients();
        DisableIec61850Clients();
        DisableIec60870Clients();
        for (ChannelIface* channel : channels_) channel->CancelTask();
        PortSwitch(1);
        priSecConnections_.push_back(priSecState_->Connect([this](const std::string& text) { SecMessageHandler(text); }));
        priSecInitialWaitTask_ = tasks_->AddErrTask("PRISEC initial wait timer for Sec",
                                                    [this](const boost::system::error_code& ec) { SecInitialWaitTask(ec); });
        try {
            State* state = priSecState_.get();
            // A mode change waits for the server to be in place (RedundancyModeHandler).
            std::lock_guard<std::mutex> lock(priSecMutex_);
            priSecServer_.reset();
            priSecServer_ = std::make_unique<ServerWebsocketEndpoint>(
                [state] { state->EnterMode1(); }, [state] { state->EnterMode2(); },
                [state](std::string text) { state->Dispatch(text); }, static_cast<unsigned short>(number),
                PartnerPolicy::FromSettings(), address);
        } catch (const std::exception& e) {
            LOG4CXX_FATAL(priSecLogger_, "SEC setup error: " << e.what());
            return;
        }
    } else {
        return;
    }
    priSecState_->Restart();
    priSecInitialWaitTask_->Trigger();
}

void CGateway::PortSwitch(int mode) {
    if (priSecChannels_.empty()) LOG4CXX_ERROR(priSecLogger_, "no 104S Ports");
    if (priSecRxPorts_.empty()) LOG4CXX_ERROR(priSecLogger_, "no transparent Ports");
    for (auto& entry : priSecChannels_) {
        try {
            entry.second->GetActivePort()->SetManualOverride(mode == 1);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(priSecLogger_, "PortSwitch " << entry.second->GetName() << ": " << e.what());
        }
    }
    for (auto& entry : priSecRxPorts_) entry.second->SetManualOverride(mode != 1);
}

void CGateway::RedundancyModeHandler(int mode) {
    // A partner that connects the moment the server listens finds the server in place.
    { std::lock_guard<std::mutex> ready(priSecMutex_); }
    if (mode == State::Mode1) {
        LOG4CXX_INFO(priSecLogger_, "Sec Mode 1. Begin");
        NamedFlags::Set(kGatewayStandingByKey, true);
        for (auto& entry : priSecTxPorts_) entry.second->SetManualOverride(false);
        DisableModbusClients();
        DisableIec61850Clients();
        DisableIec60870Clients();
        for (ChannelIface* channel : channels_) channel->CancelTask();
        PortSwitch(1);
        // A cycle still under way (a station taking its centre's acknowledgement) ends before the
        // hand-over is composed: what it erased is told with it, and nothing acknowledged is handed
        // over as unacknowledged.
        for (ChannelIface* channel : channels_) channel->WaitUntilIdle();
        HandOverBuffers();
    } else if (mode == State::Mode2) {
        TakeOver();
    } else {
        LOG4CXX_INFO(priSecLogger_, "Mode off");
    }
}

// Every buffered event goes to the primary, then the go-ahead; the events stay in the buffers
// (put back with their EventId) for a later take-over.
void CGateway::HandOverBuffers() {
    if (webServerProtocol_ != nullptr && webServerProtocol_->Access() != nullptr) {
        for (auto* buffer : webServerProtocol_->Access()->GetOwnedBuffers()) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            buffer->Clear();
        }
    }
    Gateway::PriSec::SendText send;
    if (priSecServer_) send = [this](const std::string& text) { priSecServer_->Send(text); };
    const std::size_t total = secHandOver_->HandOver(
        Gateway::PriSec::BufferGroupsOf(*database_),
        [this](const Gateway::Database::DataEventBufferInterface* buffer, bool take) {
            return UnacknowledgedOf(channels_, buffer, take);
        },
        send);
    if (priSecServer_) priSecServer_->StartPing();
    LOG4CXX_INFO(priSecLogger_, "Sec Mode 1. Sent " << total << " events to sync");
}

void CGateway::TakeOver() {
    // What the unit holds was polled before it stood by or came from the partner: it is served
    // as not topical until the unit's own polling brings it again.
    try {
        database_->GetMainLatestValues().MarkNotTopical();
        const std::size_t marked = Gateway::PriSec::MarkBufferedNotTopical(Gateway::PriSec::BufferGroupsOf(*database_));
        if (marked > 0) LOG4CXX_INFO(priSecLogger_, "Sec " << marked << " buffered measured values not topical");
    } catch (const std::exception& e) {
        LOG4CXX_WARN(priSecLogger_, "Sec not topical marking failed: " << e.what());
    }
    // The unit serves in its partner's place: its new events are numbered in a new term.
    const uint64_t term = Gateway::Database::EventIds::NewTerm();
    if (secHandOver_) secHandOver_->ServeBegins(term);
    NamedFlags::Set(kGatewayTakenOverKey, true);
    NamedFlags::Set(kGatewayStandingByKey, false);
    for (auto& entry : priSecTxPorts_) entry.second->SetManualOverride(true);
    for (auto& entry : mPortMap) {
        Gateway::Port::IoBuffer* buffers = entry.second ? entry.second->GetIoBuffer() : nullptr;
        if (buffers == nullptr) continue;
        buffers->GetIn()->Clear();
        buffers->GetOut()->Clear();
    }
    StartClientsAfresh();
    TriggerGiOn60870Clients();
    // The unit reports itself not initialised until its channels are initialised again; the
    // status files follow the flag. No protocol's notice starts a check before every channel is
    // reset: the check would find the channels' states of before.
    SetInitializationCheckTarget(nullptr);
    NamedFlags::Set(kGatewayInitializedKey, false);
    initializedFile_->Clear();
    notInitializedFile_->Set();
    for (ChannelIface* channel : channels_) {
        channel->ResetInitialization();
        channel->ClearTimeouts();
        try {
            channel->procClearComBuffers();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(priSecLogger_, "Sec procClearComBuffers exception " << e.what());
        }
        channel->ResumeTask();
        channel->TriggerTask();
    }
    if (priSecCheckTask_ == nullptr) {
        priSecCheckTask_ = tasks_->AddTask(
            "Check gateway initialization (Pri Sec)",
            [this](Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) {
                CheckGatewayInitializationTask(task, ec);
            },
            boost::posix_time::time_duration(), boost::posix_time::milliseconds(kTakeOverCheckMs), true, false);
    } else {
        priSecCheckTask_->Resume();
        priSecCheckTask_->StartIn(boost::posix_time::time_duration());
    }
    SetInitializationCheckTarget(priSecCheckTask_);
    PortSwitch(2);
    LOG4CXX_INFO(priSecLogger_, "Mode 2");
}

// A connection of the link opened: its hand-over starts afresh, and the latest values go over.
void CGateway::PriLinkOpened() {
    if (priHandOver_) priHandOver_->LinkOpened();
    RunSnapshots("PRI before send LATESTVALUES_SNAPSHOT");
}

// The secondary's buffered events are kept until its go-ahead; each go-ahead, the first and every
// later one (a secondary that came back, a cut link that healed), has its hand-over applied.
void CGateway::PriMessageHandler(const std::string& text) {
    if (!priHandOver_ || priHandOver_->Take(text) != Gateway::PriSec::PrimaryHandOver::Seen::Go) return;
    {
        std::lock_guard<std::mutex> lock(priSecMutex_);
        if (priSecChannelsConfigured_) {
            const char* warning =
                priSecGoSeen_ ? "Pri recv more than one go from Sec" : "Pri recv go from Sec after timer expired";
            LOG4CXX_WARN(priSecLogger_, warning << ": its hand-over is taken");
        } else {
            LOG4CXX_INFO(priSecLogger_, "PRI recv go from Sec");
            if (priSecInitialWaitTask_ != nullptr) priSecInitialWaitTask_->Cancel();
            priSecChannelsConfigured_ = true;
            priSecStartPending_ = true;
        }
        priSecGoSeen_ = true;
    }
    // The events are applied (and the channels started) on a worker of the task runner: the link
    // answers the secondary's pings meanwhile (one left unanswered for a second makes the
    // secondary take over), however long a large hand-over takes.
    priSecHandOverTask_->Trigger();
}

void CGateway::PriHandOverTask(const boost::system::error_code& ec) {
    if (ec) return;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(priSecMutex_);
        std::swap(start, priSecStartPending_);
    }
    const std::vector<std::string> texts = priHandOver_->TakeEnded();
    configureStart_ = std::clock();
    const Gateway::PriSec::PrimaryHandOver::Applied applied = Gateway::PriSec::PrimaryHandOver::Apply(
        texts,
        [this](const Gateway::Database::DataEventBufferInterface* buffer, bool take) {
            return UnacknowledgedOf(channels_, buffer, take);
        },
        priSecLogger_, !start,
        [this](const Gateway::Database::DataEventBufferInterface* buffer, uint64_t id) {
            bool waited = false;
            for (ChannelIface* channel : channels_) {
                if (channel == nullptr) continue;
                for (CProtocol* protocol : channel->GetProtocols())
                    if (protocol != nullptr && protocol->Unconfirmed().MarkErased(buffer, id)) waited = true;
            }
            return waited;
        });
    const double seconds = static_cast<double>(std::clock() - configureStart_) / CLOCKS_PER_SEC;
    LOG4CXX_INFO(priSecLogger_, "PRI buffer sync count: " << applied.count << ", time: " << seconds << " seconds");
    // The unit serves from here on, after its partner: its new events are numbered in a new term.
    Gateway::Database::EventIds::NewTerm();
    if (priSecClient_) {
        // Events of this unit's that the centre acknowledged while the link was cut: the
        // secondary forgets its copies.
        if (!applied.erases.empty()) {
            LOG4CXX_INFO(priSecLogger_, "PRI " << applied.erases.size()
                                               << " handed-over events were acknowledged here: the secondary forgets them");
        }
        if (applied.erasedHere > 0) {
            LOG4CXX_INFO(priSecLogger_, "PRI " << applied.erasedHere
                                               << " events left the secondary while it served: erased here");
        }
        if (applied.superseded > 0) {
            LOG4CXX_INFO(priSecLogger_, "PRI took none of " << applied.superseded
                                               << " handed-over measured values without time tag: it read its own");
        }
        for (const std::string& erase : applied.erases) priSecClient_->Send(erase);
        priSecClient_->Send(libcpp::JsonText(nlohmann::json{{"TYPE", "PRI_BUFFER_SYNC"}, {"count", applied.count}}));
    }
    if (!start) {
        // A secondary that came (back) later knows none of the events stored meanwhile.
        if (priSecMirrorTask_ != nullptr) priSecMirrorTask_->Trigger();
        return;
    }
    // The secondary stopped polling with its go-ahead: the primary takes the service over.
    NamedFlags::Set(kGatewayTakenOverKey, true);
    ConfigureChannels();
    ConfigureTasks();
}

bool CGateway::TookOverFromPartner() {
    if (!priSecState_ || !priSecState_->IsPrimary()) return false;
    std::lock_guard<std::mutex> lock(priSecMutex_);
    return priSecGoSeen_;
}

std::vector<Gateway::Database::DataEventBufferInterface*> CGateway::PriSecBuffers() const {
    std::vector<Gateway::Database::DataEventBufferInterface*> buffers;
    for (const auto& entry : priSecChannels_) {
        const auto& protocols = entry.second->GetProtocols();
        if (protocols.empty() || protocols.front()->Access() == nullptr) continue;
        for (Gateway::Database::DataEventBufferInterface* buffer : protocols.front()->Access()->GetOwnedBuffers())
            buffers.push_back(buffer);
    }
    return buffers;
}

void CGateway::PriMirrorStoredTask(const boost::system::error_code& ec) {
    if (ec) return;
    std::size_t count = 0;
    for (Gateway::Database::DataEventBufferInterface* buffer : PriSecBuffers()) {
        auto* base = dynamic_cast<Gateway::Database::EventBufferBase*>(buffer);
        if (base == nullptr || !base->IsSynced()) continue;
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        // Sent, and not acknowledged by the control centre yet: the partner keeps them too.
        for (const Entry& entry : UnacknowledgedOf(channels_, buffer, false)) {
            base->SendSyncMessage(entry.get(), entry->GetSeq(), 0);
            ++count;
        }
        for (auto it = buffer->Begin(); it != buffer->End(); ++it) {
            if (!*it || (*it)->IsAcknowledged()) continue;
            base->SendSyncMessage((*it).get(), (*it)->GetSeq(), 0);
            ++count;
        }
    }
    LOG4CXX_INFO(priSecLogger_, "PRI mirrored " << count << " stored events to Sec");
}

void CGateway::PriInitialWaitTask(const boost::system::error_code& ec) {
    if (ec) return;
    {
        std::lock_guard<std::mutex> lock(priSecMutex_);
        if (priSecChannelsConfigured_) return;
        if (!priSecState_->IsTimerExpired()) {
            // The wait ends at its time, whatever the secondary sends meanwhile.
            const uint32_t remaining = std::max<uint32_t>(1, std::min<uint32_t>(priSecState_->RemainingMs(), 1000));
            priSecInitialWaitTask_->StartIn(boost::posix_time::milliseconds(remaining));
            return;
        }
        LOG4CXX_INFO(priSecLogger_, "PRI initialWait timer expired");
        priSecChannelsConfigured_ = true;
    }
    // A hand-over still on its way is applied at its go-ahead, as a late one.
    Gateway::Database::EventIds::NewTerm();
    ConfigureChannels();
    ConfigureTasks();
}

void CGateway::SecMessageHandler(const std::string& text) {
    if (secHandOver_) secHandOver_->Take(text, &database_->GetMainLatestValues());
}

void CGateway::SecInitialWaitTask(const boost::system::error_code& ec) {
    if (ec) return;
    std::unique_lock<std::mutex> lock(priSecMutex_);
    if (!priSecState_->IsTimerExpired()) {
        priSecInitialWaitTask_->StartIn(boost::posix_time::seconds(5));
        return;
    }
    if (priSecServer_ && priSecServer_->IsConnected()) return;
    lock.unlock();
    priSecState_->SetMode(State::Mode2);
}

void CGateway::RunSnapshots(const std::string& cause) {
    if (!snapshotInit_) return;
    try {
        Gateway::Value::LatestValues& values = database_->GetMainLatestValues();
        if (databaseContext_ != nullptr) {
            std::lock_guard<std::mutex> lock(databaseContext_->GetMutex());
            values.Serialize(true);
        }
        values.DoSnapshot(cause);
        DoSnapshotAllBuffers(cause);
        LogSecFormConfStart(cause);
        if (priSecClient_) {
            Gateway::ErrTaskIo*& task = latestValuesTasks_[cause];
            if (task == nullptr) {
                auto self = std::make_shared<Gateway::ErrTaskIo*>(nullptr);
                task = tasks_->AddErrTask("PRISEC latestValuesTask: " + cause,
                                          [this, self](const boost::system::error_code& ec) { LatestValuesSendTask(*self, ec); });
                *self = task;
            }
            task->Trigger();
        }
    } catch (const std::exception& e) {
        LOG4CXX_WARN(snapshotsLogger_, "Send LATESTVALUES_SNAPSHOT failed e: " << e.what());
    }
}

// One chunk of the latest values to the secondary; the task runs again while more follow.
void CGateway::LatestValuesSendTask(Gateway::ErrTaskIo* task, const boost::system::error_code& ec) {
    if (ec || !priSecClient_) return;
    try {
        const nlohmann::json message = database_->GetMainLatestValues().ToJson();
        priSecClient_->Send(libcpp::JsonText(message));
        if (message.value("more", false)) task->StartIn(boost::posix_time::microseconds(5));
    } catch (const std::exception& e) {
        LOG4CXX_WARN(snapshotsLogger_, "Send LATESTVALUES_SNAPSHOT failed e: " << e.what());
    }
}

void CGateway::DoSnapshotAllBuffers(const std::string& cause) {
    LOG4CXX_INFO(snapshotsBuffersLogger_, "Snapshot cause: " << cause);
    for (Gateway::Database::AccessBase* access : database_->GetAccesses()) {
        LOG4CXX_INFO(snapshotsBuffersLogger_, "Access: " << access->GetName());
        for (Gateway::Database::DataEventBufferInterface* buffer : access->GetOwnedBuffers()) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            LOG4CXX_INFO(snapshotsBuffersLogger_, "id: " << buffer->GetId() << " seq: " << buffer->GetLastEventId());
        }
    }
}

// The link goes before the channels and protocols its handlers reach: no mode change and no
// message is handled from here on.
void CGateway::StopRedundancyLink() {
    if (priSecState_) priSecState_->SetModeHandler([](State::psmode) {});
    priSecMessageConnection_.disconnect();
    for (auto& connection : priSecConnections_) connection.disconnect();
    priSecConnections_.clear();
    if (priSecClient_) {
        const std::string report = priSecClient_->ConnectionReport();
        if (!report.empty() && CanLog()) LOG4CXX_INFO(priSecLogger_, "PRI link:\n" << report);
    }
    priSecClient_.reset();
    priSecServer_.reset();
}
