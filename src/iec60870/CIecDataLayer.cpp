/*
 * Holds the state and plumbing shared by the IEC 60870-5 data layers: option parsing,
 * interrogation and relay queues, the hand-over of retranslation payloads, and saving or restoring
 * the event queues. A process-wide registry maps each protocol pointer to its layer. The
 * constructor enters the layer there and the destructor removes it, so an untyped translation
 * target can be resolved to a layer before a payload is queued for it. Three kinds of lock are
 * involved: one for the registry, and per layer one for relay queues and one for interrogations.
 */
#include "iec60870/CIecDataLayer.h"

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "iec60870/C101Data.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/DoCommandAddress.h"
#include "iec60870/EventQueue.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "protocol/Retranslation.h"
#include "setup/SetupObjects.h"
#include "xmlconfig/Convert.h"

namespace {

// Runs inside the initializer list. Because protocol_ is declared before logger_ and
// translationTarget_, a null protocol throws here before their initializers dereference it.
CProtocol* Checked(CProtocol* protocol) {
    if (protocol == nullptr) throw std::invalid_argument("IEC data layer without protocol");
    return protocol;
}

// "<gateway logger>.<channel comment><suffix>".
log4cxx::LoggerPtr ContainerLogger(CProtocol& protocol, const char* suffix) {
    // The name falls back to "Gateway" when there is no gateway or it has no logger; without a
    // channel the suffix follows directly.
    std::string name = "Gateway";
    if (GatewayIface* gateway = protocol.GetGateway()) {
        const log4cxx::LoggerPtr& logger = gateway->GetLogger();
        if (logger) name = logger->getName();
    }
    if (ChannelIface* channel = protocol.GetChannel()) name += "." + channel->GetName();
    return log4cxx::Logger::getLogger(name + suffix);
}

// The live data layers by their protocol: a translation target is an untyped handle, looked up
// here before it is used as a protocol. Both are never destroyed: a layer still alive at exit
// (a station of a static object, or one the exit handlers end) erases itself from them after
// every function-local static is gone.
std::mutex& LayersMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
std::map<const void*, CIecDataLayer*>& Layers() {
    static auto* layers = new std::map<const void*, CIecDataLayer*>();
    return *layers;
}

// The role in the setup record takes precedence; the protocol's own flag counts only when there is
// no setup record.
bool IsSetupMaster(const CProtocol& protocol) {
    const CSetupProtocol* setup = protocol.GetSetupProtocol();
    return setup != nullptr ? setup->IsMaster() : protocol.IsMaster();
}

}  // namespace

CIecDataLayer::CIecDataLayer(CIecLinkLayer* link, CEventQueue* inputEvents, CEventQueue* outputEvents,
                             CConfigurationEngine* masterObjects, CConfigurationEngine* slaveObjects,
                             CProtocol* protocol)
    : link_(link),
      inputEvents_(inputEvents),
      outputEvents_(outputEvents),
      masterObjects_(masterObjects),
      slaveObjects_(slaveObjects),
      protocol_(Checked(protocol)),
      logger_(protocol->GetLogger()),
      translationTarget_(protocol->GetGateway()),
      masterStates_(ContainerLogger(*protocol, ".MasterControlStateLogger")),
      slaveDoStates_(ContainerLogger(*protocol, ".SlaveControlStateLogger")),
      slaveAoStates_(ContainerLogger(*protocol, ".SlaveControlStateLogger")),
      slaveCounterStates_(ContainerLogger(*protocol, ".SlaveCounterStateContainer")),
      system_(*this) {
    RegisterMasterCommands();
    ReadOptions();
    std::lock_guard<std::mutex> lock(LayersMutex());
    Layers()[protocol_] = this;
}

// The registry lock is released before the partner is told, so the partner's relay queue mutex is
// not taken while the registry is held. Exceptions are caught because one leaving a destructor
// would end the process.
CIecDataLayer::~CIecDataLayer() {
    {
        std::lock_guard<std::mutex> lock(LayersMutex());
        const auto it = Layers().find(protocol_);
        // A later layer of the same protocol overwrites the entry, so it is erased only while it
        // still points to this layer.
        if (it != Layers().end() && it->second == this) Layers().erase(it);
    }
    // The partner layer keeps no handle of this one.
    try {
        CIecLinkLayer* partner = link_ != nullptr ? link_->GetLinkTarget() : nullptr;
        Gateway::LinkLayerToSystemInterface* system = partner != nullptr ? partner->GetSystemInterface() : nullptr;
        CIecDataLayer* other = system != nullptr ? system->GetDataLayer() : nullptr;
        if (other != nullptr && other != this) other->ForgetLinkedLayer(this);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "Unlinking from the partner layer: " << e.what());
    }
}

void CIecDataLayer::ForgetLinkedLayer(CIecDataLayer* other) {
    if (other == nullptr || link_ == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(dataQueueMutex_);
    // The link target is cleared only if it is still the dying layer's link; a target set to some
    // other link stays. The null test keeps two missing links from counting as a match.
    if (link_->GetLinkTarget() != nullptr && link_->GetLinkTarget() == other->GetLinkLayer()) link_->SetLinkTarget(nullptr);
}

void CIecDataLayer::RegisterMasterCommands() {
    if (!IsSetupMaster(*protocol_)) return;
    const CSetupMasterObjects* objects = protocol_->GetMasterObjectsConf();
    if (objects == nullptr) return;
    // Each output's key and address come from its own link record.
    for (const iec60870::DoCommand& command : iec60870::ReadDoCommands(*objects, logger_)) {
        const auto key = static_cast<int32_t>(command.key);
        // A Single output has one command address for both states, while any other kind registers
        // separate addresses for on and off under the same key.
        if (command.address.kind == iec60870::DoCommandAddress::Single)
            masterStates_.AddCommand(key, command.address.address);
        else
            masterStates_.AddCommandAddresses(key, {command.address.on, command.address.off});
    }
}

void CIecDataLayer::ReadOptions() {
    const std::string& comment = protocol_->GetComment();
    const XmlConfig::XMLNodeExt& node = protocol_->GetProtocolXmlNode();
    // The key is searched as a substring anywhere in the comment, and without it the option keeps
    // its default whatever the XML says. With "abb-null-resp" in the comment, a missing
    // AbbNullResp element gives on, and an element with the text "0" gives off.
    auto read = [&](const char* key, const char* element, bool& option) {
        if (comment.find(key) == std::string::npos) return;
        const XmlConfig::XMLNodeExt child = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild(element);
        option = child.isEmpty() || XmlConfig::IsTrue(child.GetText());
        LOG4CXX_INFO(logger_, "Option " << key << " in the comment: " << (option ? "on" : "off by " + std::string(element)));
    };
    if (!IsSetupMaster(*protocol_)) read("force-no-time", "ForceNoTime", options_.forceNoTime);
    read("srv-drop-act-term-resp", "srvDropActTermResp", options_.srvDropActTermResp);
    read("cli-add-act-term-resp", "CliAddActTermResp", options_.cliAddActTermResp);
    read("srv-ao-raw-orig-value", "SrvAoRawOrigValue", options_.srvAoRawOrigValue);
    read("abb-null-resp", "AbbNullResp", options_.abbNullResp);
}

uint8_t CIecDataLayer::GetInterrogationCot() {
    std::lock_guard<std::recursive_mutex> lock(interrogationMutex_);
    // The front entry is read under the lock because linked stacks may queue requests from their
    // own channels.
    return interrogations_.empty() ? uint8_t{INTERROGATIONTYPE_GI} : interrogations_.front().qualifier;
}

void CIecDataLayer::QueueInterrogation(uint8_t qualifier, int32_t progress, int32_t state) {
    QueueInterrogation(SInterrogationStatus{qualifier, progress, state});
}

void CIecDataLayer::QueueInterrogation(const SInterrogationStatus& status) {
    std::lock_guard<std::recursive_mutex> lock(interrogationMutex_);
    interrogations_.push_back(status);
}

std::size_t CIecDataLayer::GetInterrogationCount() {
    std::lock_guard<std::recursive_mutex> lock(interrogationMutex_);
    return interrogations_.size();
}

// Takes no lock itself and returns a reference into shared containers, so the caller must hold the
// data queue mutex for as long as it uses the queue. An unknown address does not create a queue:
// it shares the default one.
CIecDataLayer::DataQueue& CIecDataLayer::GetDataQueue(uint32_t asduAddress) {
    if (asduAddress == 0) return defaultDataQueue_;
    const auto it = dataQueues_.find(asduAddress);
    return it != dataQueues_.end() ? it->second : defaultDataQueue_;
}

uint32_t CIecDataLayer::GetDataQueueLength(uint32_t asduAddress) {
    // The mutex is recursive, so a caller that already holds it can ask for the length.
    std::lock_guard<std::recursive_mutex> lock(dataQueueMutex_);
    return static_cast<uint32_t>(GetDataQueue(asduAddress).size());
}

void CIecDataLayer::TranslationTarget(void* target) {
    translationTarget_ = target;
    LOG4CXX_DEBUG(logger_, "Translation target set to " << target);
}

bool CIecDataLayer::IsTranslationTargetGateway() const {
    // Compares addresses as void pointers, so the target must have been converted from the same
    // GatewayIface pointer; a pointer to another base of the same object could differ.
    return translationTarget_ != nullptr && translationTarget_ == static_cast<void*>(protocol_->GetGateway());
}

CIecDataLayer* CIecDataLayer::TranslationTargetLayer() const {
    if (IsTranslationTargetGateway()) return nullptr;
    std::lock_guard<std::mutex> lock(LayersMutex());
    // The keys are CProtocol pointers turned into untyped ones. The target is only compared here,
    // not dereferenced, so a null or unknown handle simply finds nothing.
    const auto it = Layers().find(translationTarget_);
    return it != Layers().end() ? it->second : nullptr;
}

bool CIecDataLayer::Retranslate(Retranslation2::Data* payload) {
    // Ownership is taken before any check, so the payload is freed on each early return and on the
    // throw below.
    std::unique_ptr<Retranslation2::Data> owned(payload);
    if (!owned) return false;
    std::ostringstream text;
    owned->Print(text);
    LOG4CXX_DEBUG(logger_, "To: " << translationTarget_ << " data: " << text.str());
    owned->SetSource(protocol_);
    GatewayIface* gateway = protocol_->GetGateway();
    if (gateway == nullptr) throw std::logic_error("IEC data layer without gateway: payload dropped");
    // The target is the gateway or a protocol (a redirection's, or the source of a payload this
    // layer took); a protocol whose layer takes no payloads would keep it for ever.
    if (!IsTranslationTargetGateway()) {
        // A null target also ends here: it is not the gateway and no layer is registered under it,
        // so the payload is dropped with the warning.
        const CIecDataLayer* layer = TranslationTargetLayer();
        if (layer == nullptr || !layer->TakesRetranslation()) {
            LOG4CXX_WARN(logger_, "Dropped " << text.str() << ": "
                                             << (layer != nullptr ? layer->GetProtocol()->GetProtocolIdString()
                                                                  : std::string("the target"))
                                             << " takes no I/O-board payloads");
            return false;
        }
    }
    // The payload is released only after Put has returned; if Put throws, it is still freed here.
    gateway->GetRetranslation().Put(translationTarget_, owned.get());
    owned.release();
    return true;
}

nlohmann::json CIecDataLayer::EventsToJson() const {
    return nlohmann::json{{"InputEvents", inputEvents_ ? inputEvents_->ToJson() : nlohmann::json()},
                          {"OutputEvents", outputEvents_ ? outputEvents_->ToJson() : nlohmann::json()}};
}

void CIecDataLayer::EventsFromJson(const nlohmann::json& state) {
    // Gives null for a state that is no object, and for a member that is missing or not an object.
    // The null that EventsToJson writes for an absent queue therefore leaves the current queue
    // unchanged on restore.
    auto member = [&state](const char* name) -> const nlohmann::json* {
        if (!state.is_object()) return nullptr;
        const auto it = state.find(name);
        return it != state.end() && it->is_object() ? &*it : nullptr;
    };
    const nlohmann::json* input = inputEvents_ ? member("InputEvents") : nullptr;
    const nlohmann::json* output = outputEvents_ ? member("OutputEvents") : nullptr;
    CEventQueue::Events inputs;
    CEventQueue::Events outputs;
    // Both queues are parsed into locals first, since ParseJson may throw; only then are the live
    // queues assigned.
    if (input) inputs = CEventQueue::ParseJson(*input);
    if (output) outputs = CEventQueue::ParseJson(*output);
    if (input) inputEvents_->Assign(std::move(inputs));
    if (output) outputEvents_->Assign(std::move(outputs));
}

bool CIecDataLayer::ClockSyncToDrop(bool sendBufferEmpty, bool& inSendBuffer) const {
    if (!inSendBuffer) return false;
    // An empty buffer means the command has already left it, so there is nothing to drop and only
    // the flag is reset.
    if (sendBufferEmpty) {
        inSendBuffer = false;
        return false;
    }
    // The command stays while the link is busy or communication is up. For example, with the
    // command still buffered, the link not busy and communication down, the flag is cleared and
    // true is returned; if the link is busy, the result is false and the flag stays set for the
    // next cycle.
    if (link_->IsBusy() || link_->IsCommunicationOk()) return false;
    LOG4CXX_DEBUG(logger_, "Clock synchronisation not sent: the link is down; the next one takes the time then");
    inSendBuffer = false;
    return true;
}
