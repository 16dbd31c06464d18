// Simulation mode: the client protocols that read the field devices are switched off and values
// are fed in from the web pages, one at a time ("simulate" "event") or as recorded snapshots.
// A simulation ends on request or 30 minutes after its last "simulate" message.
#include "database/DbObject.h"
#include "database/Events.h"
#include "database/FilterInterface.h"
#include "protocol/GatewayIface.h"
#include "runtime/ObjectLocator.h"
#include "web/SimulationState.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include <cmath>
#include <limits>

using boost::property_tree::ptree;

namespace Gateway::Web {

namespace {

constexpr std::size_t kValueSuffixLength = 6;  // "_value"

// The lower-level id of a source reference: without its last six characters ("_value").
std::string LowerLevelId(const std::string& reference) {
    return reference.size() < kValueSuffixLength ? reference : reference.substr(0, reference.size() - kValueSuffixLength);
}

// "YYYY-MM-DD hh:mm:ss[.fff]" in the web server's time zone, as UTC; the date-time library's
// error for a text it cannot read or a local time that does not exist or is ambiguous.
boost::posix_time::ptime SimulatedTime(const WebServer& server, const std::string& text) {
    const boost::posix_time::ptime local = boost::posix_time::time_from_string(text);
    if (local.is_special()) throw std::invalid_argument("not a time: " + text);
    return server.LocalTimeToUtc(local.date(), local.time_of_day());
}

// A value as an unsigned 32-bit number: negative and NaN give 0, too large the largest.
uint32_t UnsignedOf(double value) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

boost::shared_ptr<Value::EventInterface> MakeEvent(const std::string& vtype, double value, uint32_t bits,
                                                   const boost::posix_time::ptime& time) {
    if (vtype == "DI") return Value::MakeDigitalInputEvent(UnsignedOf(value), bits, time);
    if (vtype == "AI") return boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(value), bits, time);
    if (vtype == "CI") return boost::make_shared<Value::CounterEvent>(Value::CounterValueImpl(value), bits, time);
    return {};
}

boost::shared_ptr<Value::EventInterface> EventOfMessage(const ptree& tree, const std::string& vtype,
                                                        const boost::posix_time::ptime& time, bool withFlags) {
    if (vtype == "DI") {
        const uint32_t value = tree.get<uint32_t>("v");
        const uint32_t flags = withFlags ? tree.get_optional<uint32_t>("f").value_or(0) : 0;
        return Value::MakeDigitalInputEvent(value, flags, time);
    }
    if (vtype == "AI" || vtype == "CI") return MakeEvent(vtype, tree.get<double>("v"), 0, time);
    return {};
}

// The message's "t" as SimulatedTime reads it; a text it cannot read is refused as a field of
// another kind.
boost::posix_time::ptime EventTime(const WebServer& server, const ptree& tree) {
    const std::string text = tree.get<std::string>("t");
    try {
        return SimulatedTime(server, text);
    } catch (const std::exception&) {
        throw WsRefused(WsRefusal::BadField, "\"t\" is not a time: \"" + text + "\"");
    }
}

Filter::FilterInterface* RegisteredFilter(const std::string& name) {
    return ObjectLocator::GetChecked<Filter::FilterInterface>(name);
}

// The objects of the formula and Python accesses: their values are computed from others.
bool IsComputed(const Database::DbObject& object) {
    const std::string& access = object.GetAccessName();
    return access == "Formula" || access == "Python";
}

// Where a recorded value of the object was taken: the link of its chain that writes its value,
// after the links that scale and shape what the device sent; null when no link writes it.
Filter::FilterInterface* RecordedValueWriter(const Database::DbObject& object) {
    Filter::FilterInterface* chain = object.GetFilter();
    if (chain == nullptr || !object.HasValueHolder()) return nullptr;
    return chain->FindValueWriter(object.GetValueHolder());
}

ptree StatusMessage(bool active) {
    ptree status;
    status.put("type", "config");
    status.put("topic", "simulation_status");
    status.put("data.value", active ? "true" : "false");
    return status;
}

void ConfigSimulation(WsMessage& message) {
    WebServer& server = message.server;
    const bool on = message.Tree().get<bool>("v");
    LOG4CXX_INFO(server.GetLogger(), "Received simulation mode: " << (on ? 1 : 0));
    if (on)
        server.StartSimulation();
    else
        server.EndSimulation(false);
    server.BroadcastJson(StatusMessage(server.IsSimulationActive()), message.connection);
    ptree reply;
    reply.put("type", "config");
    reply.put("topic", "simulation");
    reply.put("result", on ? "true" : "false");
    message.request->Reply(reply);
}

void FetchSimulationStatus(WsMessage& message) {
    ptree reply = FetchReply(message);
    reply.put("type", "config");
    reply.put("data.value", message.server.IsSimulationActive() ? "true" : "false");
    message.request->Reply(reply);
}

// One simulated value, into the object behind the web object or else into its filter.
void SimulateEvent(WsMessage& message) {
    WebServer& server = message.server;
    const ptree& tree = message.Tree();
    const std::string vtype = tree.get<std::string>("vType");
    const std::string id = tree.get<std::string>("id");
    if (!server.IsSimulationActive()) {
        LOG4CXX_INFO(server.GetLogger(), "simulate event for " << id << " ignored: simulation mode is not active");
        throw WsRefused(WsRefusal::NotActive, "simulation mode is not active");
    }
    if (vtype != "DI" && vtype != "AI" && vtype != "CI")
        throw WsRefused(WsRefusal::BadField, "vType \"" + vtype + "\" is none of DI, AI and CI");
    const auto references = SourceReferences(server);
    const auto reference = references.find(id);
    if (reference == references.end()) throw WsRefused(WsRefusal::UnknownObject, "no source reference for " + id);
    const std::string lower = LowerLevelId(reference->second);
    LOG4CXX_INFO(server.GetLogger(), "simulate id: " << id << " lower level object id: " << lower);

    Database::DbObject* object = nullptr;
    if (const auto* objects = server.GetObjectList()) {
        for (Database::DbObject* candidate : *objects) {
            if (candidate != nullptr && candidate->GetId() == lower) {
                object = candidate;
                break;
            }
        }
    }
    if (object != nullptr) {
        const boost::posix_time::ptime time = EventTime(server, tree);
        const auto event = EventOfMessage(tree, vtype, time, false);
        if (!event) return;
        object->Log("simulate", event.get(), "recv");
        try {
            Filter::StopWatch watch;  // a stopped value ends its road here
            if (Filter::FilterInterface* chain = object->GetFilter()) chain->Call(event);
        } catch (const std::exception&) {
        }
        return;
    }
    LOG4CXX_INFO(server.GetLogger(), "lower level object not found for: " << lower);
    const std::string filterName = lower + "_filter";
    Filter::FilterInterface* filter = nullptr;
    try {
        filter = RegisteredFilter(filterName);
    } catch (const std::exception&) {
        LOG4CXX_INFO(server.GetLogger(), "lower level filter not found for: " << filterName);
        throw WsRefused(WsRefusal::UnknownObject, "no object or filter " + lower + " for " + id);
    }
    const boost::posix_time::ptime time = EventTime(server, tree);
    const auto event = EventOfMessage(tree, vtype, time, true);
    try {
        Filter::StopWatch watch;  // a stopped value ends its road here
        if (event) filter->Call(event);
    } catch (const std::exception&) {
    }
}

struct SimulateTopic {
    const char* topic;
    void (*handle)(WsMessage&);
};

const SimulateTopic kSimulateTopics[] = {
    {"event", SimulateEvent},
    {"history_load", HistoryLoad},
    {"history_apply", HistoryApply},
    {"simhist_patch_apply", PatchApply},
    {"simhist_batch_patch_apply", BatchPatchApply},
    {"simhist_run_regression", RunRegression},
    {"simhist_abort_regression", AbortRegression},
};

// The topics whose work reads or writes the history's files run on the history's worker, and so
// do the regression runs' start and abort, which a load ends: they keep the order they came in.
bool ReadsHistory(const std::string& topic) {
    return topic == "history_load" || topic == "history_apply" || topic == "simhist_patch_apply" ||
           topic == "simhist_batch_patch_apply" || topic == "simhist_run_regression" ||
           topic == "simhist_abort_regression";
}

// Runs a handler on the history's worker with a copy of the message; what it throws is answered
// as the websocket thread answers it (a missing or malformed field, a refusal, a failure).
void PostToHistory(WsMessage& message, void (*handle)(WsMessage&)) {
    WebServer& server = message.server;
    const WsRequestPtr request = message.request;
    auto job = [&server, request, handle, connection = message.connection, payload = message.payload,
                binary = message.binary] {
        const auto refuse = [&](WsRefusal code, const std::string& text) {
            request->Send(RefusalLine(request->GetType(), request->GetTopic(), code, text));
        };
        try {
            WsMessage copy{server, request, connection, payload, binary};
            handle(copy);
        } catch (const WsRefused& e) {
            refuse(e.Code(), e.what());
        } catch (const boost::property_tree::ptree_bad_path& e) {
            refuse(WsRefusal::BadField, std::string("a field is missing: ") + e.what());
        } catch (const boost::property_tree::ptree_bad_data& e) {
            refuse(WsRefusal::BadField, "a field does not hold a value of its kind: \"" + e.data<std::string>() + "\"");
        } catch (const std::exception& e) {
            LOG4CXX_INFO(server.GetLogger(), "\"simulate\" \"" << request->GetTopic() << "\" failed: " << e.what());
            refuse(WsRefusal::Failed, e.what());
        }
    };
    if (!server.Simulation().worker.Post(std::move(job)))
        throw WsRefused(WsRefusal::Failed, "the history is busy: " + std::to_string(HistoryWorker::kMaxWaiting) +
                                               " requests wait already");
}

// Every "simulate" message keeps the simulation alive, whatever its topic; an unknown topic is
// refused.
void Simulate(WsMessage& message) {
    message.server.RestartSimulationTimer();
    for (const SimulateTopic& topic : kSimulateTopics) {
        if (message.Topic() != topic.topic) continue;
        if (ReadsHistory(message.Topic())) return PostToHistory(message, topic.handle);
        return topic.handle(message);
    }
    throw WsRefused(WsRefusal::UnknownRequest, "no request \"simulate\" with topic \"" + message.Topic() + "\"");
}

}  // namespace

std::unordered_map<std::string, std::string> SourceReferences(const WebServer& server) {
    std::unordered_map<std::string, std::string> references;
    const XmlConfig::XMLNodeExt objects = server.GetXmlNode().GetChild("Objects");
    int position = 0;
    // emplace keeps the first "Object" of an id, with or without a reference.
    for (XmlConfig::XMLNodeExt object = objects.GetChild("Object", &position); !object.isEmpty();
         object = objects.GetChild("Object", &position))
        references.emplace(object.GetAttribute("id"), object.GetChild("MxValue").GetAttribute("ref"));
    for (auto it = references.begin(); it != references.end();) it = it->second.empty() ? references.erase(it) : std::next(it);
    return references;
}

void ReplyError(WsMessage& message, const std::string& type, const std::string& topic, const std::string& error) {
    ptree reply;
    reply.put("type", type);
    reply.put("topic", topic);
    reply.put("data.ok", "false");
    reply.put("data.error", error);
    message.request->Reply(reply);
}

void AddSimulationFamilies(WsDispatch& dispatch) {
    dispatch.Add({"config", "simulation", ConfigSimulation});
    dispatch.Add({"config", "history_collect", HistoryCollect});
    dispatch.Add({"config", "save_snapshot", SaveSnapshot});
    dispatch.Add({"fetch", "simulation_status", FetchSimulationStatus});
    dispatch.Add({"simulate", "", Simulate});
}

}  // namespace Gateway::Web

namespace Web = Gateway::Web;

void WebServer::RestartSimulationTimer() { simulationTimer_.Restart(); }

void WebServer::StartSimulation() {
    RestartSimulationTimer();
    GatewayIface* gateway = GetGateway();
    std::vector<CProtocol*> off;
    if (gateway != nullptr) {
        for (const std::vector<CProtocol*>& switched :
             {gateway->DisableProtocols(), gateway->DisableModbusClients(), gateway->DisableIec60870Clients()})
            off.insert(off.end(), switched.begin(), switched.end());
    }
    std::lock_guard<std::mutex> lock(simulationLock_);
    simulation_->switchedOff.insert(simulation_->switchedOff.end(), off.begin(), off.end());
    simulationActive_ = true;
}

void WebServer::EndSimulation(bool timedOut) {
    std::vector<CProtocol*> switchedOff;
    {
        // The run ends, and none starts until the simulation is off (a start checks it under
        // the same mutex).
        Web::SimulationState& state = *simulation_;
        std::lock_guard<std::mutex> runs(state.threadMutex);
        StopRegressionLocked();
        std::lock_guard<std::mutex> lock(simulationLock_);
        switchedOff.swap(state.switchedOff);
        simulationActive_ = false;
        ++state.resets;
        Web::PackBackUnpacked(*this, state);
        state.snapshots.clear();
        state.loadedSessionDir.clear();
        state.loadedLabel.clear();
        state.currentIndex = -1;
        state.objectMap.clear();
        state.filterMap.clear();
        state.valueIdMap.clear();
        state.lowerObjectMap.clear();
    }
    if (GatewayIface* gateway = GetGateway(); gateway != nullptr && !switchedOff.empty())
        gateway->EnableClients(switchedOff);
    if (timedOut) {
        ptree reset;
        reset.put("type", "config");
        reset.put("topic", "simulation_reset");
        BroadcastJson(reset);
    }
}

void WebServer::StopRegression() {
    Web::SimulationState& state = *simulation_;
    state.abort = true;
    std::lock_guard<std::mutex> lock(state.threadMutex);
    StopRegressionLocked();
}

void WebServer::StopRegressionLocked() {
    Web::SimulationState& state = *simulation_;
    // Set again under the mutex: a run started meanwhile ends too.
    state.abort = true;
    if (state.thread.joinable()) state.thread.join();
    state.running = false;
}

std::pair<unsigned, unsigned> WebServer::InjectSnapshotValues(const std::vector<simhist::ValueEntry>& entries) {
    const Web::SimulationState& state = *simulation_;
    unsigned injected = 0;
    unsigned skipped = 0;
    for (const simhist::ValueEntry& entry : entries) {
        try {
            if (!entry.apply) {
                ++skipped;
                continue;
            }
            std::string filterName = entry.id + "_filter";
            Gateway::Filter::FilterInterface* target = nullptr;
            if (state.objectMap.count(entry.id) != 0) {
                const auto mapped = state.filterMap.find(entry.id);
                if (mapped == state.filterMap.end()) {
                    ++skipped;
                    continue;
                }
                filterName = mapped->second;
                const auto lower = state.lowerObjectMap.find(entry.id);
                if (lower != state.lowerObjectMap.end()) {
                    // A computed value follows its inputs, which the snapshot replays too.
                    if (Web::IsComputed(*lower->second)) {
                        ++skipped;
                        continue;
                    }
                    target = Web::RecordedValueWriter(*lower->second);
                }
            }
            const boost::posix_time::ptime time =
                boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::microseconds(entry.ts_us);
            const auto event = Web::MakeEvent(entry.vtype, entry.value, entry.bits, time);
            if (!event) {
                ++skipped;
                continue;
            }
            Gateway::Filter::StopWatch watch;
            (target != nullptr ? target : Web::RegisteredFilter(filterName))->Call(event);
            // a value a filter stopped is counted as not injected
            if (watch.Stopped()) {
                ++skipped;
                continue;
            }
            ++injected;
        } catch (...) {
            ++skipped;
        }
    }
    return {injected, skipped};
}
