/*
 * Turns the XML description of the board's local inputs and outputs into objects and runs them
 * through a reader and a writer. Register builds the objects, creates both tasks and connects the
 * command signals; CoreConfigured then starts the workers, and Process merely reports their
 * health. The access owns the objects, while the workers and the gateway's object list hold plain
 * pointers to them. A command reaches the writer through the change signal of its output's buffer.
 */
#include "board/jqtio/JqtioController.h"

#include "database/DataEventBufferInterface.h"
#include "database/Database.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTypes.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/Settings.h"
#include "runtime/Watchdog.h"
#include "xmlconfig/Convert.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <sstream>
#include <stdexcept>

namespace Gateway::Protocol::jqtio {

namespace Db = Gateway::Database;

namespace {

// Well above the writer's idle interval: at 5 s a pass, twelve passes fit into one timeout.
constexpr uint32_t kWatchdogTimeoutMs = 60000;

// Dump writes to a stream, so the text is collected here for the log macros, which evaluate their
// argument only when the level is enabled.
std::string DumpText(const Db::DbObject& object) {
    std::ostringstream text;
    object.Dump(text);
    return text.str();
}

bool MemoryBufferPolicy() {
    try {
        auto& settings = System::Settings::Instance();
        return settings.HasValue("db.buffer.policy") && settings.GetString("db.buffer.policy") == "memory";
    } catch (const std::exception&) {
        // Settings that throw count as "not memory", so a configuration problem here does not stop
        // the registration.
        return false;
    }
}

}  // namespace

// ---- access ----

JqtioAccess::~JqtioAccess() {
    // The objects were built with links obtained from this access, so they are destroyed while its
    // base part still exists.
    outputs.clear();
    inputs.clear();
}

std::vector<Db::DbObject*> JqtioAccess::GetObjects() const {
    // Inputs come first, then outputs, each in the order of their XML elements. The pointers are
    // borrowed and end with this access.
    std::vector<Db::DbObject*> objects;
    for (const auto& input : inputs) objects.push_back(input.get());
    for (const auto& output : outputs) objects.push_back(output.get());
    return objects;
}

std::vector<Db::InputObjectBase*> JqtioAccess::GetInputObjects() const {
    std::vector<Db::InputObjectBase*> objects;
    for (const auto& input : inputs) objects.push_back(input.get());
    return objects;
}

// ---- controller ----

Controller::Controller(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node), reader_(*this), writer_(*this) {
    LOG4CXX_DEBUG(GetLogger(), "jqtio::Controller()");
    ProtocolIdString("jqtio");
}

Controller::~Controller() {
    // Disconnecting first keeps a late command from triggering a writer that is being stopped.
    // Both workers then stop before any member is destroyed; access_ is declared before them and
    // so outlives them, which keeps their object pointers valid.
    commandSignals_.clear();
    reader_.Stop();
    writer_.Stop();
}

void Controller::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
}

// Needs access_, so it may run only after Register has created it. Value holder, filter chain and
// buffer are all registered with that access for the given element.
Db::ObjectLinks Controller::LinksFor(const XmlConfig::XMLNodeExt& element, bool master, bool memory) {
    const std::shared_ptr<Gw::TaskIo> tasks = GetGateway()->GetTaskIo();
    Db::ObjectLinks links;
    links.setupLogger = GetSetupLogger();
    links.holder = access_->RegisterValue(element, GetSetupLogger(), master);
    links.chain = access_->RegisterFilter(element, GetSetupLogger(), tasks);
    links.buffer = access_->RegisterBuffer(element, memory, true);
    // The access's own logger wins; the protocol's database logger is the fallback.
    links.dbLogger = access_->GetLogger() ? access_->GetLogger() : GetDbLogger();
    links.eventsLogger = access_->GetEventsLogger();
    links.accessName = access_->GetName();
    links.timeZone = GetTimezone();
    return links;
}

void Controller::AddInput(const XmlConfig::XMLNodeExt& element, const libcpp::Hardware::spHalType& hal, bool master) {
    // Inputs pass false for memory: the configured buffer policy applies to outputs alone.
    const Db::ObjectLinks links = LinksFor(element, master, false);
    auto input = std::make_unique<JqtDi>(Db::ReadObjectSetup(element), links, hal);
    // The index is the position in the inputs vector, so it must be taken before the push. Outputs
    // count separately, and both start at 0.
    input->SetIndex(static_cast<uint32_t>(access_->inputs.size()));
    LOG4CXX_DEBUG(GetSetupLogger(), DumpText(*input));
    reader_.Add(input.get());
    GetGateway()->GetGatewayObjects().push_back(input.get());
    // Moving the unique_ptr does not move the object, so the pointers handed to the reader and the
    // gateway stay valid, also when the vector grows.
    access_->inputs.push_back(std::move(input));
}

void Controller::AddOutput(const XmlConfig::XMLNodeExt& element, const libcpp::Hardware::spHalType& hal, bool master,
                           bool memory) {
    LOG4CXX_INFO(GetSetupLogger(), "Buffering policy memory: " << (memory ? 1 : 0));
    Db::ObjectLinks links = LinksFor(element, master, memory);
    // Outputs have a second filter chain, for responses, which inputs lack.
    links.responseChain = access_->RegisterResponseFilter(element, GetSetupLogger(), GetGateway()->GetTaskIo());
    auto output = std::make_unique<JqtDo>(Db::ReadObjectSetup(element), links, hal);
    output->SetIndex(static_cast<uint32_t>(access_->outputs.size()));
    LOG4CXX_DEBUG(GetSetupLogger(), DumpText(*output));
    writer_.Add(output.get());
    GetGateway()->GetGatewayObjects().push_back(output.get());
    access_->outputs.push_back(std::move(output));
}

void Controller::Register() {
    Db::Database& database = RegistrationDatabase();
    // A second run would replace the access and destroy objects that the workers and the gateway
    // still point to.
    if (access_) throw std::runtime_error("protocol objects registered twice");
    access_ = std::make_unique<JqtioAccess>(database.GetObjectLocator(), database.GetMainLatestValues(),
                                            database.GetOutputsLatestValues());
    ProvideObjectAccess(database, *access_);
    SetAccess(access_.get());

    GatewayIface* gateway = GetGateway();
    const libcpp::Hardware::spHalType hal = gateway->GetHal();
    // A missing abstraction is logged but does not end the registration; the objects are still
    // created, with a null pointer.
    if (!hal) LOG4CXX_ERROR(GetSetupLogger(), "No board hardware abstraction: every object reads Invalid");
    const XmlConfig::XMLNodeExt& node = GetXmlNode();
    const bool master = XmlConfig::IsTrue(node.GetChild("Protocol").GetChild("Type").GetAttribute("isMaster"));
    const bool memory = MemoryBufferPolicy();
    const XmlConfig::XMLNodeExt objects = node.GetChild("Objects");
    // GetChild advances this index through its address, which moves the loop to the next Object
    // element until an empty one comes back.
    int index = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
         element = objects.GetChild("Object", &index)) {
        switch (Object::TypeFromString(Db::Trimmed(element.GetAttribute("type")))) {
        case Object::DI: AddInput(element, hal, master); break;
        case Object::DO: AddOutput(element, hal, master, memory); break;
        // Other types are skipped without a message. A list of DI, AO, DO gives one input and one
        // output, both with index 0.
        default: break;
        }
    }
    LOG4CXX_INFO(GetLogger(), "reader: " << reader_.Objects().size());
    LOG4CXX_INFO(GetLogger(), "writer: " << writer_.Objects().size());
    ConfigureStatusObject();
    reader_.Configure(GetSetupLogger());

    const std::shared_ptr<Gw::TaskIo> tasks = gateway->GetTaskIo();
    if (!tasks) throw std::runtime_error("no task runner");
    // Both tasks get the channel's strand, which runs one handler at a time, so handlers of the
    // reader and the writer posted there do not overlap.
    reader_.CreateTask(*tasks, GetChannel()->GetStrand());
    writer_.CreateTask(*tasks, GetChannel()->GetStrand());
    // A command is applied at once, not at the writer's next idle pass.
    for (JqtDo* output : writer_.Objects()) {
        // An output without a buffer gets no signal connection here.
        if (Db::DataEventBufferInterface* buffer = output->GetBuffer()) {
            // The lambda captures the trigger by value, since this local is gone by the time a
            // command arrives.
            const std::function<void()> trigger = writer_.MakeTrigger();
            // The scoped connection has to be stored: as a temporary it would disconnect at the
            // end of the statement.
            commandSignals_.emplace_back(buffer->mChangeSignal.connect([trigger] { trigger(); }));
        }
    }
}

void Controller::CoreConfigured() {
    GatewayIface* gateway = GetGateway();
    // Without a gateway or a watchdog thread the workers still start, just unwatched. The entries
    // are set before Start, so a worker has its watchdog from its first pass.
    if (const auto watchdogs = gateway != nullptr ? gateway->GetWatchdogThread() : nullptr) {
        if (!reader_.Objects().empty()) reader_.SetWatchdog(watchdogs->Create(kWatchdogTimeoutMs, "JQTIO reader"));
        if (!writer_.Objects().empty()) writer_.SetWatchdog(watchdogs->Create(kWatchdogTimeoutMs, "JQTIO writer"));
    }
    reader_.Start();
    writer_.Start();
}

CProtocol::ProcessReturnValue Controller::Process() {
    // Takes a point in time, not a duration, hence the current UTC time plus the interval.
    SetRequestedDelay(::protocol::UtcNow() + boost::posix_time::seconds(Writer::kIdlePassSeconds));
    // One unhealthy worker is enough to report Failure for the whole protocol.
    return reader_.IsOk() && writer_.IsOk() ? Success : Failure;
}

void RegisterJqtio() {
    // The lambda captures nothing; everything a Controller needs comes in with the factory's
    // arguments.
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_JQTIO, [](const ProtocolFactory::Arguments& a) -> CProtocol* {
        return new Controller(a.channel, a.setupProtocol, a.node);
    });
}

}  // namespace Gateway::Protocol::jqtio
