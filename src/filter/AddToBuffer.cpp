#include "filter/AddToBuffer.h"

#include "database/DataEventBufferInterface.h"
#include "database/ObjectTypes.h"
#include "filter/ControlResponse.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"
#include "runtime/RepeatedLog.h"
#include "runtime/ValueStore.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

namespace Gateway::Filter {

using Value::Bitmask;

namespace {

// The buffer's setup id for log lines; the buffer's own id when it has no setup element.
std::string TargetName(Database::DataEventBufferInterface& target) {
    try {
        const char* id = target.GetNode().GetAttribute("id");
        if (id != nullptr && *id != '\0') {
            return id;
        }
    } catch (const std::exception&) {
    }
    return target.GetId();
}

// A command (an event that carries its way back and is not itself an answer) that is held back
// is refused through its response filter, so that its sender is not left waiting for an answer
// that never comes. The refusal carries Ingore_init, so that it reaches the sender's buffer.
void RefuseCommand(const Value::EventInterface& event, const FilterBase& filter) {
    const uint32_t answerBits = Bitmask::Response | Bitmask::Negative_Response | Bitmask::Execution_Finished;
    if (!event.HasResponseFilter() || (event.GetBits().Word() & answerBits) != 0) {
        return;
    }
    boost::shared_ptr<Value::EventInterface> answer(event.Clone());
    answer->GetBits() |= AnswerBits(false, false);
    const LoggerPtr& logger = filter.GetLogger();
    LOG4CXX_WARN(logger, "Command refused, GW not initialized: " << event);
    try {
        StopWatch watch;
        answer->GetResponseFilter()->Call(answer);
    } catch (const NoChange&) {
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "Refusal not delivered: " << e.what());
    }
}

// Before the gateway is initialised every polled value is refused: one line per object kind
// (DI, AI, ...), then a count, told once a minute and when the gateway is initialised.
class NotInitializedLog {
public:
    static NotInitializedLog& Instance() {
        static NotInitializedLog log;
        return log;
    }

    void Refused(const Value::EventInterface& event, const std::string& filter) {
        const int kind = event.GetObjectType();
        Gw::RepeatedLog* log = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::unique_ptr<Gw::RepeatedLog>& slot = byKind_[kind];
            if (!slot) slot = std::make_unique<Gw::RepeatedLog>();
            log = slot.get();
        }
        active_.store(true, std::memory_order_relaxed);
        log->Log(Logger(), log4cxx::Level::getWarn(), [&] {
            std::ostringstream line;
            line << "Abort buffering. GW not initialized and ignore init flag not set, " << event << " (" << filter
                 << "; later values of " << Object::TypeToString(kind)
                 << " objects are counted until the gateway is initialized)";
            return line.str();
        });
    }

    // The gateway is initialised: the counts not yet told are told. Asked per value: only a
    // load while nothing was refused.
    void Initialized() {
        if (!active_.load(std::memory_order_relaxed) || !active_.exchange(false, std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [kind, log] : byKind_) {
            log->End(Logger(), log4cxx::Level::getWarn(),
                     std::string("Abort buffering. GW not initialized: values of ") + Object::TypeToString(kind) +
                         " objects not buffered");
        }
    }

private:
    static const LoggerPtr& Logger() {
        static const LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Filter.AddToBuffer");
        return logger;
    }

    std::mutex mutex_;
    std::map<int, std::unique_ptr<Gw::RepeatedLog>> byKind_;
    std::atomic<bool> active_{false};
};

// Every filter of the process, and those that hold a value back, in the order they first held
// one.
struct HoldingList {
    static HoldingList& Instance() {
        static HoldingList* list = new HoldingList();  // filters may go after static destruction began
        return *list;
    }
    std::mutex mutex;
    std::vector<AddToBuffer*> filters;
    std::unordered_set<AddToBuffer*> all;
};

System::CachedBool& InitialisedFlag() {
    static System::CachedBool flag("isGatewayInitialized");
    return flag;
}

}  // namespace

AddToBuffer::AddToBuffer(const XmlConfig::XMLNodeExt& element, const std::string& name)
    : FilterBase(name, "AddToBuffer"), element_(element) {
    HoldingList& list = HoldingList::Instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.all.insert(this);
}

AddToBuffer::~AddToBuffer() {
    HoldingList& list = HoldingList::Instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.all.erase(this);
    if (listed_) list.filters.erase(std::remove(list.filters.begin(), list.filters.end(), this), list.filters.end());
}

void AddToBuffer::ForEachFilter(const std::function<void(AddToBuffer&)>& visit) {
    HoldingList& list = HoldingList::Instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (AddToBuffer* filter : list.all) visit(*filter);
}

bool AddToBuffer::PushToTargets(const boost::shared_ptr<Value::EventInterface>& event) {
    bool buffered = false;
    // One event into several buffers: each is marked until it has the event, so that a
    // calculation that reads two of them never takes the event from one without the other.
    const bool several = targets_.size() > 1;
    if (several) {
        for (Database::DataEventBufferInterface* target : targets_) target->BeginIncoming();
    }
    for (Database::DataEventBufferInterface* target : targets_) {
        struct Unmark {
            Database::DataEventBufferInterface* buffer;
            bool marked;
            ~Unmark() {
                if (marked) buffer->EndIncoming();
            }
        } unmark{target, several};
        try {
            // A value not known yet that still waits gives its place to this one (and an
            // invalid one before the target's first valid value is one).
            LUMOX_FILTER_LOG(Trace, "Buffering " << TargetName(*target) << " << " << *event);
            if (target->PushValue(event)) {
                LUMOX_FILTER_LOG(Debug, "Start placeholder of " << TargetName(*target)
                                                                << " taken out: a value came before it was sent");
            }
            buffered = true;
        } catch (const std::exception& e) {
            LUMOX_COUNT("input_events_buffer_push_error_total");
            LUMOX_FILTER_LOG(Error, "Abort buffering. Call error: " << e.what());
        }
    }
    if (buffered) {
        LUMOX_COUNT("input_events_buffered_total");
    }
    return buffered;
}

void AddToBuffer::HoldBack(const boost::shared_ptr<Value::EventInterface>& event) {
    if (targets_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        held_ = event;
        holding_.store(true, std::memory_order_release);
    }
    {
        HoldingList& list = HoldingList::Instance();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (!listed_) {
            listed_ = true;
            list.filters.push_back(this);
        }
    }
    // The gateway became initialised meanwhile: its delivery may have passed this filter.
    if (InitialisedFlag().Get()) DeliverHeldBack();
}

bool AddToBuffer::DeliverHeldBack() {
    std::lock_guard<std::mutex> lock(heldMutex_);
    if (!held_) return false;
    // The value as it was, without the mark of a calculation's first result: it is the
    // object's value now.
    boost::shared_ptr<Value::EventInterface> event(held_->Clone());
    event->GetBits().Clear(Bitmask::FFCalc);
    held_.reset();
    LUMOX_FILTER_LOG(Debug, "Buffering the value held back until the gateway was initialized: " << *event);
    LUMOX_COUNT("input_events_held_back_buffered_total");
    const bool buffered = PushToTargets(event);
    // Cleared once it is in: a newer value that comes meanwhile waits for the lock and goes after it.
    holding_.store(false, std::memory_order_release);
    return buffered;
}

std::size_t AddToBuffer::DeliverAllHeldBack() {
    HoldingList& list = HoldingList::Instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    std::size_t delivered = 0;
    for (AddToBuffer* filter : list.filters) {
        filter->listed_ = false;
        if (filter->DeliverHeldBack()) ++delivered;
    }
    list.filters.clear();
    return delivered;
}

void AddToBuffer::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    targets_.clear();
    diagnostics_.clear();
    int index = 0;
    for (XmlConfig::XMLNodeExt target = element_.GetChild("Target", &index); !target.isEmpty();
         target = element_.GetChild("Target", &index)) {
        const std::string ref = target.GetAttribute("ref");
        if (ref.empty()) {
            continue;
        }
        const std::string use = target.GetAttribute("for");
        Targets* list = nullptr;
        if (use.empty()) {
            list = &targets_;
        } else if (use == "Diagnostics") {
            list = &diagnostics_;
        } else {
            continue;
        }
        try {
            auto* entry = dynamic_cast<TemplateId<Database::DataEventBufferInterface>*>(locator.Get(ref));
            if (entry == nullptr || entry->Get() == nullptr) {
                // Objects, chains and values share the locator's names: only a buffer will do.
                LUMOX_FILTER_LOG(Error, "'" << ref << "' is not an event buffer");
                continue;
            }
            list->push_back(entry->Get());
        } catch (const IdNotFound& e) {
            LUMOX_FILTER_LOG(Error, e.what());
        }
    }
}

void AddToBuffer::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    for (Database::DataEventBufferInterface* target : diagnostics_) {
        try {
            LUMOX_FILTER_LOG(Trace, TargetName(*target) << " << " << *event);
            target->Push(event);
        } catch (const std::exception& e) {
            LUMOX_FILTER_LOG(Error, "Call error: " << e.what());
        }
    }
    // Asked once per value: read again only when the store changed.
    System::CachedBool& initialisedFlag = InitialisedFlag();
    static System::CachedBool standingByFlag("isGatewayStandingBy");
    static System::CachedBool takenOverFlag("isGatewayTakenOver");
    // A unit of a redundant pair that stands by buffers nothing it reads itself: a value still
    // on its way when the unit stood down would wait in the buffer for the next take-over and go
    // out then as current. What the partner mirrors does not come this way.
    if (standingByFlag.Get()) {
        LUMOX_COUNT("input_events_drop_standing_by_total");
        LUMOX_FILTER_LOG(Debug, "Not buffered, the unit stands by: " << *event);
        RefuseCommand(*event, *this);
        return;
    }
    // A unit that took over from its partner was initialised before: what it reads while its
    // channels initialise again is an event all the same.
    const bool initialised = initialisedFlag.Get() || takenOverFlag.Get();
    const uint32_t bits = event->GetBits().Word();
    if (initialised) {
        NotInitializedLog::Instance().Initialized();
        if ((bits & Bitmask::FFCalc) != 0 && (bits & (Bitmask::FFControl | Bitmask::Ingore_init)) == 0) {
            LUMOX_COUNT("input_events_drop_first_calc_total");
            LUMOX_FILTER_LOG(Warn, "Abort buffering. GW initialized and BIT_FORMULA_FIRST_CALC set, " << *event);
            return;
        }
    } else if ((bits & Bitmask::Ingore_init) == 0) {
        LUMOX_COUNT("input_events_drop_not_initialized_total");
        NotInitializedLog::Instance().Refused(*event, GetName());
        if (event->HasResponseFilter()) {
            RefuseCommand(*event, *this);
        } else {
            HoldBack(event);
        }
        return;
    }
    if (holding_.load(std::memory_order_acquire)) {
        // A newer value than the one held back: that one is no longer the last word (and one
        // being delivered goes in first: the lock waits for it).
        std::lock_guard<std::mutex> lock(heldMutex_);
        held_.reset();
        holding_.store(false, std::memory_order_release);
    }
    PushToTargets(event);
}

void AddToBuffer::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "AddToBuffer: \n" << "mTargets: " << targets_.size() << "\n";
    for (Database::DataEventBufferInterface* target : targets_) {
        os << "DataEventBuffer id: " << target->GetId() << "\n\n";
    }
}

void AddToBuffer::CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers, bool) const {
    buffers.insert(buffers.end(), targets_.begin(), targets_.end());
}

}  // namespace Gateway::Filter
