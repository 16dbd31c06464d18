#include "protocol/ProtocolChannel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <nlohmann/json.hpp>

#include "database/Access.h"
#include "port/Port.h"
#include "port/TcpIpPort.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "protocol/Events.h"
#include "protocol/GatewayIface.h"
#include "protocol/Liveness.h"
#include "protocol/ReceiveAnswerer.h"
#include "protocol/Strand.h"
#include "runtime/JsonText.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "setup/SetupIface.h"
#include "setup/SetupProtocol.h"
#include "xmlconfig/Convert.h"

using boost::posix_time::time_duration;

const time_duration ProtocolChannel::kDefaultStep = boost::posix_time::milliseconds(1);
const time_duration ProtocolChannel::kLongestStep = boost::posix_time::seconds(1);
const time_duration ProtocolChannel::kIdleWarning = boost::posix_time::seconds(180);

namespace {

std::string PrintableName(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != 0 && (u < 32 || u > 126)) c = '*';
    }
    return text;
}

// The last part of the channel's logger: the "logger" attribute as written; without one the
// channel's name (its comment), else its id, so that its lines and its protocols' name it.
std::string ChannelLoggerPart(const XmlConfig::XMLNodeExt& node, const std::string& loggerName,
                              const std::string& name) {
    if (!loggerName.empty()) return loggerName;
    if (!name.empty()) return LoggerNamePart(name);
    return LoggerNamePart(node.GetAttribute("id"));
}

bool IsConnectedTcpPort(const ChannelIface::PortSharedPtr& port) {
    auto* tcp = dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port.get());
    return tcp != nullptr && tcp->IsConnected();
}

}  // namespace

std::string LoggerNamePart(std::string text) {
    for (char& c : text)
        if (c == '.') c = '_';
    return text;
}

ProtocolChannel::ProtocolChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)
    : strand_(std::make_unique<Gateway::Strand>(gateway->GetIoContext())),
      gateway_(gateway),
      setupChannel_(setupChannel),
      node_(node),
      liveness_(std::make_shared<Liveness>()) {
    loggerName_ = node_.GetAttribute("logger");
    name_ = PrintableName(node_.GetAttribute("comment"));
    try {
        auto& settings = Gateway::System::Settings::Instance();
        fixedSteps_ = settings.HasValue("protocol.channel.fixed-steps") && settings.GetBool("protocol.channel.fixed-steps");
    } catch (const std::exception&) {
        fixedSteps_ = false;
    }
    logger_ = GetChildLogger(gateway_->GetLogger(), ChannelLoggerPart(node_, loggerName_, name_));

    const std::shared_ptr<Liveness> liveness = liveness_;
    Gateway::Strand* strand = strand_.get();
    task_ = gateway_->GetTaskIo()->AddErrTask(loggerName_, [this, liveness, strand](const boost::system::error_code& ec) {
        Liveness::Entry entry(*liveness);
        if (!entry) return;
        strand->dispatch([this, liveness, ec] {
            Liveness::Entry inner(*liveness);
            // A run that was due when the task was cancelled does not begin after it.
            if (inner && (ec || !task_->IsCancelled())) ChannelMain(ec);
        });
    });
}

void ProtocolChannel::StopCycle() {
    if (task_ != nullptr) task_->CancelAndWait();
    liveness_->Kill();
}

ProtocolChannel::~ProtocolChannel() {
    StopCycle();
    for (const PortSharedPtr& port : ports_) {
        try {
            port->Cleanup();
        } catch (...) {
        }
    }
    callback_ = nullptr;
}

void ProtocolChannel::AddPort(PortSharedPtr port) {
    if (!port) throw std::invalid_argument("Channel. Add port: empty port");
    LOG4CXX_DEBUG(logger_, "Channel. Add port: " << *port);
    const Callback trigger = MakeTrigger();
    const std::shared_ptr<Liveness> liveness = liveness_;
    port->ConnectDataReceived([this, liveness] {
        Liveness::Entry entry(*liveness);
        if (entry) OnDataReceived();
    });
    port->ConnectConnectionClosed(trigger);
    port->ConnectConnectionFailed(trigger);
    port->ConnectPortOpened([this, liveness] {
        Liveness::Entry entry(*liveness);
        if (!entry) return;
        boost::asio::post(*strand_, [this, liveness] {
            Liveness::Entry inner(*liveness);
            if (inner) OnPortOpenCallback();
        });
    });
    ports_.push_back(std::move(port));
}

void ProtocolChannel::AddProtocol(CProtocol* protocol) {
    protocols_.push_back(protocol);
    cursor_ = 0;
}

void ProtocolChannel::CoreConfigured() {
    for (CProtocol* protocol : protocols_) protocol->CoreConfigured();
}

void ProtocolChannel::AddInvalidToBuffers() {
    for (CProtocol* protocol : protocols_) {
        if (!protocol->IsMaster()) continue;
        try {
            if (!protocol->HasObjectsOfBothSides()) {
                protocol->Access()->AddInvalidToBuffers();
                continue;
            }
            // What a station of both sides serves to its peer is served as a slave's objects are:
            // their buffers get the invalid start value from the inputs that feed them, not a
            // second one of their own.
            protocol->Access()->AddInvalidToBuffers([protocol](const Gateway::Database::DbObject& object) {
                return protocol->IsMasterSideObject(&object);
            });
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "CoreConfigured failed for " << protocol->GetComment() << ": " << e.what());
        }
    }
}

void ProtocolChannel::ClearTimeouts() {
    for (CProtocol* protocol : protocols_) protocol->ClearTimeout();
}

void ProtocolChannel::RegisterTcpPorts() {
    for (const PortSharedPtr& port : ports_) {
        if (dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port.get()) == nullptr) continue;
        try {
            port->Configure();
        } catch (const std::exception&) {
        }
    }
}

void ProtocolChannel::Start() {
    if (!protocols_.empty()) TriggerTask();
    for (CProtocol* protocol : protocols_)
        if (protocol->IsPeriodicTimesync()) protocol->BindTimeSyncTask();
    for (CProtocol* protocol : protocols_)
        if (protocol->IsMaster()) protocol->StartPeriodicalGI();
}

ChannelIface::PortSharedPtr ProtocolChannel::GetActivePort() {
    if (ports_.empty()) throw std::runtime_error("port doesn't exist.");
    return ports_.at(currentPort_ < ports_.size() ? currentPort_ : 0);
}

ChannelIface::PortSharedPtr ProtocolChannel::GetPort(std::size_t index) {
    if (ports_.empty()) throw std::runtime_error("port doesn't exist.");
    return ports_.at(index);
}

uint32_t ProtocolChannel::GetId() const {
    // The setup model keeps the ids beside its channels.
    SetupIface* setup = setupChannel_ != nullptr ? gateway_->GetSetup() : nullptr;
    if (setup == nullptr) return 0;
    for (unsigned i = 0; i < setup->GetChannelCount(); ++i)
        if (setup->GetChannel(i) == setupChannel_) return setup->GetChannelId(i);
    return 0;
}

bool ProtocolChannel::isChannelInitialized() {
    bool all = true;
    for (CProtocol* protocol : protocols_) all = all && protocol->IsInitialized();
    if (all) return true;
    if (initTimer_.IsExpired()) {
        // The gateway waits a channel's initialization time for its first values, then starts
        // without the protocols still reading: a device that does not answer is told by its
        // protocol, as at any time.
        initTimeoutLog_.Log(logger_, log4cxx::Level::getInfo(), [this] {
            std::ostringstream text;
            text << "Channel " << name_ << ": the initialization time of " << initSeconds_ << " s has passed and "
                 << "not every protocol has its first values: the gateway starts without waiting for them";
            return text.str();
        });
        return true;
    }
    return false;
}

namespace {
// A week: longer waits for a channel's first values are no setup a unit can use.
constexpr unsigned kMaxInitializationSeconds = 7 * 24 * 3600;
}  // namespace

void ProtocolChannel::ResetInitialization() {
    for (CProtocol* protocol : protocols_) protocol->ResetInitialized();
    initTimeoutLog_.End(logger_, log4cxx::Level::getDebug(), "Channel " + name_ + ": checks after the initialization time");
    // A channel made from its XML element alone has no setup record: the element gives the time.
    const unsigned seconds = setupChannel_ != nullptr
                                 ? setupChannel_->GetInitializationTimeout()
                                 : XmlConfig::ToUnsigned(node_.GetChild("InitializationTimeout").GetText());
    initSeconds_ = std::min(seconds, kMaxInitializationSeconds);
    initTimer_.StartMs(initSeconds_ * 1000u);
}

void ProtocolChannel::ResumeTask() {
    LOG4CXX_INFO(logger_, "Resume task");
    task_->Resume();
}

void ProtocolChannel::TriggerTask() { task_->Trigger(); }

void ProtocolChannel::AllowAnswerOnReceive(bool allowed) {
    ReceiveAnswerer* answerer = nullptr;
    if (allowed && ports_.size() == 1 && protocols_.size() == 1)
        answerer = dynamic_cast<ReceiveAnswerer*>(protocols_.front());
    answerer_.store(answerer, std::memory_order_release);
}

void ProtocolChannel::OnDataReceived() {
    ReceiveAnswerer* answerer = answerer_.load(std::memory_order_acquire);
    if (answerer != nullptr && answerer->AnswerReceived()) return;
    TriggerTask();
}

ChannelIface::Callback ProtocolChannel::MakeTrigger() {
    const std::shared_ptr<Liveness> liveness = liveness_;
    return [this, liveness] {
        Liveness::Entry entry(*liveness);
        if (entry) TriggerTask();
    };
}

void ProtocolChannel::sendGatewayInitializationToProtocols() {
    LOG4CXX_INFO(logger_, "Gateway initialized");
    const protocol::Bytes image = coreToProt::SEventGatewayInitialized().Encode();
    for (CProtocol* protocol : protocols_) {
        protocol->OnGatewayInitialized();
        protocol->PutEvent(coreToProt::GatewayInitialized, image.data(), static_cast<uint32_t>(image.size()));
    }
}

void ProtocolChannel::ForwardTimesync(CProtocol* source) {
    for (CProtocol* protocol : protocols_)
        if (protocol != source && protocol->IsTimesyncForward()) protocol->RequestTimesync();
}

// A cancelled channel (a unit that stands by) answers nothing, neither from its task nor on the
// receiving thread: a slave behaves the same whether or not it has served before. The task's next
// cycle after ResumeTask decides again.
void ProtocolChannel::CancelTask() {
    LOG4CXX_INFO(logger_, "Cancel task");
    task_->Cancel();
    AllowAnswerOnReceive(false);
}

void ProtocolChannel::WaitUntilIdle() {
    if (task_ == nullptr || strand_->running_in_this_thread()) return;
    // Once the task's handler has returned, a run it let through is on the strand or done; what
    // the strand runs after it finds the task cancelled.
    task_->CancelAndWait();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    boost::asio::post(*strand_, [ended] { ended->set_value(); });
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
        LOG4CXX_WARN(logger_, "A cycle still runs 1 s after the task was cancelled: not waited for");
}

void ProtocolChannel::procClearComBuffers() {
    if (ports_.empty()) {
        LOG4CXX_WARN(logger_, "Clear communication buffers: port doesn't exist.");
        return;
    }
    GetActivePort()->ClearComBuffers();
    LOG4CXX_INFO(logger_, "Clear communication buffers.");
}

void ProtocolChannel::SetCallback(Callback callback) { callback_ = std::move(callback); }

nlohmann::json ProtocolChannel::ToJson() const { return nlohmann::json{{"TYPE", "ProtocolChannel"}}; }

std::string ProtocolChannel::ToJsonString() const { return libcpp::JsonText(ToJson()); }

void ProtocolChannel::FromJson(const nlohmann::json& document) {
    if (!document.is_object()) {
        // The library's own error for a member lookup on anything but an object (305).
        (void)document["TYPE"];
        return;
    }
    const auto type = document.find("TYPE");
    if (type == document.end()) {
        (void)nlohmann::json().get<std::string>();  // 302: type must be string, but is null
        return;
    }
    (void)type->get<std::string>();
}

void ProtocolChannel::FromJsonString(const std::string& text) { FromJson(libcpp::ParseJson(text)); }

CProtocol* ProtocolChannel::GetCurrentProtocol() const {
    return protocols_.empty() ? nullptr : protocols_.at(cursor_ < protocols_.size() ? cursor_ : 0);
}

void ProtocolChannel::NextProtocol() {
    if (protocols_.empty()) return;
    if (++cursor_ >= protocols_.size()) cursor_ = 0;
}

time_duration ProtocolChannel::NextDelay(const time_duration& requested, CProtocol* protocol) {
    if (protocols_.size() > 1) {
        NextProtocol();
        return requested;
    }
    if (protocol->HasRequestedDelay()) return protocol->TakeRequestedDelay() - protocol::UtcNow();
    return kDefaultStep;
}

time_duration ProtocolChannel::IdleStep(bool portConnected) const {
    // A channel without a port (a server with sockets of its own) runs at every step.
    if (fixedSteps_ || portConnected || ports_.empty()) return kDefaultStep;
    // With several ports the cycle moves on to the next port, which may be open. While none
    // is, the channel waits as a single port's does: a port that opens, or bytes that come,
    // start its cycle at once.
    for (const PortSharedPtr& port : ports_) {
        if (ports_.size() == 1) break;
        try {
            if (port->IsConnected()) return kDefaultStep;
        } catch (const std::exception&) {
            return kDefaultStep;
        }
    }
    return kLongestStep;
}

void ProtocolChannel::ForceDisconnect() {
    if (ports_.size() != 1 || protocols_.size() != 1) return;
    try {
        PortSharedPtr port = GetActivePort();
        if (!IsConnectedTcpPort(port)) return;
        if (runConnectionNoted_)
            port->CloseConnection(runConnection_, "Force disconnect");
        else
            port->Close("Force disconnect");
    } catch (const std::exception&) {
    }
}

void ProtocolChannel::NoteRunConnection() {
    try {
        runConnection_ = ports_.empty() ? 0 : GetActivePort()->GetConnectionSerial();
        runConnectionNoted_ = !ports_.empty();
    } catch (const std::exception&) {
        runConnectionNoted_ = false;
    }
}

void ProtocolChannel::OnPortOpenCallback() {
    if (ports_.size() == 1) {
        LOG4CXX_INFO(logger_, "Port open!");
        for (CProtocol* protocol : protocols_) protocol->SetTcpCastEnableProtocolStatus();
    }
    TriggerTask();
}

void ProtocolChannel::StartIn(const time_duration& delay) {
    lastDelay_ = delay;
    // A wait that ends sooner stays: re-arming the timer on every exchange costs more than the
    // early run, which finds its time not yet come and asks again.
    task_->StartWithin(delay);
}

time_duration ProtocolChannel::GetLastDelay() const { return lastDelay_; }

void ProtocolChannel::IdleCheck(const time_duration& delay) const {
    // A channel whose protocols have nothing to do for a while (a generator's next point, an
    // exchange polled rarely) is no fault.
    if (delay > kIdleWarning) LOG4CXX_INFO(logger_, "idling for: " << delay << ", nothing to poll before");
}

uint16_t GetRevisionNumber() { return GetProgramBuildNumber(); }
