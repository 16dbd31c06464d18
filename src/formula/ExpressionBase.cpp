/*
 * Evaluates the operations of setup expressions: takes events from argument buffers, has a
 * calculation done on them and sends the result down the filter chain. A change signal of a buffer
 * triggers the expression's update task; RunUpdate puts the run off while an expression that feeds
 * this one is still busy, and otherwise runs Update under the run mutex. DrainArguments takes the
 * queued events in time order, and Call converts the last result to the result type and passes it
 * on. OrderCalculations works out who waits for whom from the argument buffers, so it has to come
 * after the arguments are created and the filters linked. The waiting lists of all expressions
 * share one process-wide lock, while a separate tracker counts evaluations and reports them from
 * its own thread.
 */
#include "formula/ExpressionBase.h"

#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "database/ObjectSetupXml.h"
#include "runtime/Metrics.h"
#include "runtime/StatusFile.h"
#include "runtime/TaskIo.h"
#include "runtime/TextPattern.h"
#include "filter/AddToBuffer.h"
#include "xmlconfig/Convert.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include "database/HolderAccess.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

namespace Gateway::Filter::Expression {

using Value::Bitmask;

// Building a std::string from a null pointer is undefined, so an absent attribute or text becomes
// the empty string here.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// The comparison is exact and case-sensitive. Any other sub type gives 0, which sets no bit when
// it is combined with other flags.
uint32_t SubTypeFlags(const std::string& subType) {
    if (subType == "Normalized") return Bitmask::Normalized;
    if (subType == "Float" || subType == "Step Position") return Bitmask::Step_Pos_Transient;
    return 0;
}

namespace {

// The operation name table: texts, kind name and class attribute, compared in this order.
struct OperationRow {
    std::vector<const char*> texts;
    const char* kind;
    const char* className;
};

// Built once, on first use, and not changed afterwards, so the row pointers that FindOperation
// hands out stay valid.
const std::vector<OperationRow>& OperationTable() {
    static const std::vector<OperationRow> table = {
        {{"and", "or", "add", "sub"}, "Many", "ExpressionMany"},
        {{"mul", "div", "pow", "xor", "dbl", "lt", "gt", "le", "ge", "eq", "mod", "bitwand", "bitwor", "bitwxor"},
         "Two",
         "ExpressionTwo"},
        {{"sqr", "not", "assign", "sqrt", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "integral",
          "integral_zrb"},
         "One",
         "ExpressionOne"},
        {{"if", "else"}, "TwoIf", "ExpressionTwoIf"},
    };
    return table;
}

// Returns the first row holding exactly this text, or null for an unknown or empty operation; the
// callers turn null into an empty name. "mul" is not in the first row and is found in the second,
// so its kind is "Two".
const OperationRow* FindOperation(const std::string& operation) {
    for (const auto& row : OperationTable()) {
        for (const char* text : row.texts) {
            if (operation == text) {
                return &row;
            }
        }
    }
    return nullptr;
}

// The evaluation counter and its reporting thread. Started with the first evaluation, stopped
// (with a final report) when the program exits.
class StatsTracker {
public:
    static StatsTracker& Instance() {
        static StatsTracker* tracker = new StatsTracker();  // lives until exit; stopped by atexit
        return *tracker;
    }

    // Called for each evaluation, so the usual path is one relaxed increment: only the sum
    // matters, not its order relative to other memory.
    void Count() {
        count_.fetch_add(1, std::memory_order_relaxed);
        // The thread and the exit handler come into being together, with the first evaluation; a
        // program that calculates nothing has neither.
        std::call_once(started_, [this] {
            thread_ = std::thread([this] { Run(); });
            std::atexit([] { StatsTracker::Instance().Stop(); });
        });
    }

    uint64_t Total() const { return count_.load(); }

    // Total and start time are set back together, so that the next average does not divide a new
    // count by an old time span. Count does not take the lock, so an evaluation made meanwhile may
    // fall on either side of the reset.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        count_.store(0);
        start_ = std::chrono::steady_clock::now();
    }

    // Writes the totals to the log and to two state files. With 5400 evaluations in 1800 seconds,
    // hours is 0.5 and the average 10800.0 per hour. A total of 0 writes nothing and leaves the
    // files as they are.
    void Report(bool final) {
        try {
            const uint64_t total = count_.load();
            if (total == 0) {
                return;
            }
            std::chrono::steady_clock::time_point start;
            {
                // The lock is held only to copy start_, which Reset may be writing; logging and
                // file output happen without it.
                std::lock_guard<std::mutex> lock(mutex_);
                start = start_;
            }
            // Whole seconds only: within the first second hours is 0, and the average is reported
            // as 0 instead of dividing by zero.
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
            const double hours = static_cast<double>(seconds) / 3600.0;
            const double average = hours > 0 ? static_cast<double>(total) / hours : 0.0;
            const char* label = final ? "Final" : "Hourly";
            std::ostringstream line;
            line << label << " expression statistics: total=" << total << ", elapsed_hours=" << std::fixed
                 << std::setprecision(2) << hours << ", avg_per_hour=" << std::setprecision(1) << average;
            LOG4CXX_INFO(logger_, line.str());

            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            std::ofstream history(LocalStatePath("expressions_per_hr"), std::ios::app);
            if (history) {
                history << "[" << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << "] " << label << " - total=" << total
                        << " elapsed_h=" << std::fixed << std::setprecision(2) << hours
                        << " avg_per_h=" << std::setprecision(1) << average << "\n";
            }
            // Truncated at each report, so the file holds just the latest average, with its
            // fraction cut off: 12.9 is written as 12. The history file above is appended to
            // instead.
            std::ofstream rate(LocalStatePath("expressions_per_hr_int"), std::ios::trunc);
            if (rate) {
                rate << static_cast<unsigned long long>(average) << "\n";
            }
        } catch (...) {
            // statistics never disturb the program
        }
    }

    void Stop() {
        {
            // The flag changes under the mutex the thread waits with. Otherwise the notification
            // could fall between the thread's check of stop_ and its going to sleep, and be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            // A second call, such as the exit handler after an explicit Stop, returns here without
            // another join or final report.
            if (stopped_) {
                return;
            }
            stopped_ = true;
            stop_.store(true);
        }
        condition_.notify_all();
        // Without any evaluation there was no thread to start, and nothing to join. The join
        // happens outside the lock because Run needs the mutex to leave its wait.
        if (thread_.joinable()) {
            thread_.join();
        }
        // Comes after the join, so that no periodic report can be writing the same files at this
        // moment.
        Report(true);
    }

private:
    StatsTracker()
        : logger_(log4cxx::Logger::getLogger("Gateway.Filter.Expression")), start_(std::chrono::steady_clock::now()) {}

    void Run() {
        while (true) {
            std::unique_lock<std::mutex> lock(mutex_);
            // A fixed point in time rather than a duration: after a spurious wakeup the wait goes
            // on to the same deadline and does not start over.
            const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
            condition_.wait_until(lock, deadline, [&] { return stop_.load() || std::chrono::system_clock::now() >= deadline; });
            if (stop_.load()) {
                return;
            }
            // Report locks the same mutex, which is not recursive, so it must be released first.
            lock.unlock();
            Report(false);
        }
    }

    LoggerPtr logger_;
    std::atomic<uint64_t> count_{0};
    std::chrono::steady_clock::time_point start_;
    // Guards start_ and stopped_ and belongs to the condition variable; count_ is atomic and does
    // without it.
    std::mutex mutex_;
    std::condition_variable condition_;
    // Tells the thread to end, whereas stopped_ makes Stop take effect only once.
    std::atomic<bool> stop_{false};
    bool stopped_ = false;
    std::once_flag started_;
    std::thread thread_;
};

// The temporary buffers of nested expressions: "AI_f12_t1_buf" in setups, "AI_wf7_t1_buf" in
// formulas of the web editor.
const libcpp::TextPattern& FormulaBufferPattern() {
    // Two capitals, an underscore, an optional "w", "f" with digits, "_t" with digits, then
    // "_buf". "DI_f3_buf" has no "_t" part and does not match.
    static const libcpp::TextPattern pattern(R"(([A-Z][A-Z]_w?f\d+_t\d+)(_buf))");
    return pattern;
}

// Takes the oldest event of the argument's buffer, or, when another argument took it from the
// same buffer in this pass, that same event. The caller holds the buffer's mutex.
void TakeOnce(Argument& argument, std::map<Database::DataEventBufferInterface*, EventSharedPtrType>& taken) {
    Database::DataEventBufferInterface* buffer = argument.GetBuffer();
    if (buffer == nullptr) {
        return;
    }
    auto found = taken.find(buffer);
    // The recorded event may be null, when the buffer was empty at the first look; the argument
    // then keeps the value it has.
    if (found != taken.end()) {
        if (found->second) {
            argument.CalcValue(found->second);
        }
        return;
    }
    // Looked at before the removal, because TakeFromBuffer returns nothing. With 5 and 7 queued
    // and two arguments on the buffer, the first removes 5, the second is handed the same 5, and 7
    // stays for the next pass.
    EventSharedPtrType before = argument.PeekOldest();
    argument.TakeFromBuffer();
    // Recorded even when null, so that a further argument of this buffer does not try to remove an
    // event in the same pass.
    taken[buffer] = before;
}

// An empty component is left out, so that the logger path gets no empty level.
void AppendChildLogger(LoggerPtr& logger, const std::string& component) {
    if (!component.empty()) {
        logger = GetChildLogger(logger, component);
    }
}

// Numbers start at 1 and rise in the order of construction; OrderCalculations sorts by them, since
// the addresses in the set of expressions differ from start to start.
uint64_t NextMadeNumber() {
    static std::atomic<uint64_t> made{0};
    return made.fetch_add(1) + 1;
}

// Every expression of the process, for the order of calculation; the lock also guards the
// predecessor and successor lists of the expressions.
struct Calculations {
    static Calculations& Instance() {
        static Calculations* calculations = new Calculations();  // expressions may outlive statics
        return *calculations;
    }
    // Held shared by RunUpdate while it reads the lists, and exclusively by construction,
    // destruction and OrderCalculations, which change them.
    std::shared_mutex mutex;
    // Plain pointers without ownership: the constructor of Base enters itself and the destructor
    // takes itself out.
    std::set<Base*> all;
};

}  // namespace

namespace Statistics {
uint64_t Count() { return StatsTracker::Instance().Total(); }
void Report(bool final) { StatsTracker::Instance().Report(final); }
void Reset() { StatsTracker::Instance().Reset(); }
void Stop() { StatsTracker::Instance().Stop(); }
}  // namespace Statistics

// ---------------------------------------------------------------------------------------------
// Argument

Argument::Argument(const XmlConfig::XMLNodeExt& element, Object::ObjectTypes, const std::string& objectId,
                   const std::string& address, const std::string& comment, const LoggerPtr& expressionLogger,
                   Database::DataEventBufferInterface* buffer, uint32_t index)
    : element_(element), buffer_(buffer), index_(index) {
    const std::string bufferText = XmlConfig::ToString(element_.isEmpty() ? "" : element_.GetAttribute("buffer"));
    const std::string valueText = XmlConfig::ToString(element_.isEmpty() ? "" : element_.GetAttribute("value"));
    // The logger path grows by "Argument", the index, then address, buffer and value id where
    // these are not empty.
    logger_ = GetChildLogger(expressionLogger, "Argument");
    logger_ = GetChildLogger(logger_, std::to_string(index));
    AppendChildLogger(logger_, address);
    AppendChildLogger(logger_, bufferText);
    AppendChildLogger(logger_, valueText);

    // Only the parts that exist are added. Value id "x1" and address "7" without comment or object
    // id give "[Argument  val:x1 a:7] ", with two spaces before the first part.
    const std::string valueId = GetValueId();
    logIdentification_ = "[Argument ";
    if (!valueId.empty()) logIdentification_ += " val:" + valueId;
    if (!comment.empty()) logIdentification_ += " c:" + comment;
    if (!objectId.empty()) logIdentification_ += " id:" + objectId;
    if (!address.empty()) logIdentification_ += " a:" + address;
    logIdentification_ += "] ";
}

std::string Argument::GetValueId() const { return element_.isEmpty() ? "" : Text(element_.GetAttribute("value")); }

// Gives the argument a start value: a copy of the event its value id names, or else the constant
// from the setup. Without either, the value stays as it was.
void Argument::InitializeValue(ObjectLocator& locator, bool zero) {
    const std::string id = GetValueId();
    try {
        using Holder = boost::shared_ptr<Value::EventInterface>;
        IdBase* entry = locator.Get(id);
        auto* holder = dynamic_cast<TemplateId<Holder>*>(entry);
        if (holder == nullptr || holder->Get() == nullptr) {
            throw std::runtime_error("'" + id + "' is not a value");
        }
        const Holder current = Gateway::Database::LoadHolder(holder->Get());
        if (current) {
            // The holder's event is shared with others, so the argument works on a clone; setting
            // it to 0 below leaves the original untouched.
            EventSharedPtrType copy(current->Clone());
            LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Value found by locator: " << *copy);
            if (zero) {
                copy->SetInt(0);
            }
            CalcValue(copy);
            return;
        }
        // a holder without an event yet: the setup's constant, when there is one, stands in
        LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Value id: " << id << " holds no value yet");
    } catch (const std::exception& e) {
        // An empty id simply means that the argument names no value, which is normal for a
        // constant, so only a failed lookup of a real id is logged as an error.
        if (!id.empty()) {
            LOG4CXX_ERROR(logger_, logIdentification_ << "InitializeValue. Value id: " << id << ", " << e.what());
        }
    }
    // Reached when the holder has no event yet and after any caught error; the successful lookup
    // has returned above.
    UseConstant();
}

void Argument::UseConstant() {
    XmlConfig::XMLNodeExt constant = element_.isEmpty() ? XmlConfig::XMLNodeExt() : element_.GetChild("MxValue");
    if (constant.isEmpty()) {
        return;
    }
    LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Found MxValue node");
    LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Type set to CN by default");
    // A known type attribute decides. Otherwise the type is guessed from the text of the value:
    // "2.5" and "2,5" become AI, "12" becomes CN, and exactly "1" or "0" becomes AI.
    const std::string typeText = Database::Trimmed(constant.GetAttribute("type"));
    Object::ObjectTypes type = Object::TypeFromString(typeText);
    if (type == Object::Unknown) {
        const XmlConfig::XMLNodeExt valueNode = constant.GetChild("Value");
        const std::string text = XmlConfig::ToString(valueNode.isEmpty() ? "" : valueNode.GetText());
        if (text.find('.') != std::string::npos) {
            type = Object::AI;
            LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Type set to AI, because found '.' in value");
        } else if (text.find(',') != std::string::npos) {
            type = Object::AI;
            LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Type set to AI, because found ',' in value");
        } else {
            type = Object::CN;
        }
        // Runs after the search for a separator and overrides its CN for these two texts.
        if (text == "1" || text == "0") {
            type = Object::AI;
            LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Type set to AI, because value is " << text);
        }
    } else {
        LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Type set to " << typeText);
    }
    EventSharedPtrType event(Value::CreateValue(type));
    // A constant without a Bitmask node gets one, because the Setup bit added below needs a
    // parent.
    XmlConfig::XMLNodeExt bits = constant.GetChild("Bitmask");
    if (bits.isEmpty()) {
        bits = constant.AddChild("Bitmask");
    }
    // the setup tree is changed in memory: the constant carries the Setup flag from now on
    bool hasSetup = false;
    // GetChild moves this index on with each call, which is what steps the loop through the Bit
    // nodes; an empty node ends it.
    int index = 0;
    for (XmlConfig::XMLNodeExt bit = bits.GetChild("Bit", &index); !bit.isEmpty(); bit = bits.GetChild("Bit", &index)) {
        hasSetup = hasSetup || Database::Trimmed(bit.GetText()) == "Setup";
    }
    // The tree keeps the added bit, so without this test each further initialisation from the same
    // node would add another one.
    if (!hasSetup) {
        bits.AddChild("Bit").SetText("Setup");
    }
    LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Add Setup flag to value");
    // Read only after the Bitmask node is complete; read earlier, the event would miss a Setup bit
    // that was just added.
    Value::ReadEventFromXml(*event, constant);
    constant_ = true;
    LOG4CXX_TRACE(logger_, logIdentification_ << "InitializeValue. Using value from setup: " << *event);
    CalcValue(event);
}

// Stores the pointer, not a copy, so arguments that are handed the same event share one object.
void Argument::CalcValue(const EventSharedPtrType& event) {
    value_ = event;
    if (logger_->isTraceEnabled() && event) {
        LOG4CXX_TRACE(logger_, logIdentification_ << "using value: " << event->ValueText() << BufferToString());
    }
}

// Removes the oldest entry and makes its event the value. With no buffer or an empty one the
// previous value stands. It does not lock, so the caller must hold the buffer's mutex.
void Argument::TakeFromBuffer() {
    if (buffer_ == nullptr || buffer_->IsEmpty()) {
        return;
    }
    Database::DataEventBufferInterface::EntryPtr entry = buffer_->PopFront();
    if (!entry) {
        return;
    }
    // the entry wraps the stored event; the event itself becomes the value
    EventSharedPtrType event = entry->GetEvent() ? entry->GetEvent() : EventSharedPtrType(entry->Clone());
    CalcValue(event);
}

// Unwraps the entry in the same way as TakeFromBuffer but leaves it queued. Null means that there
// is no buffer or nothing in it.
EventSharedPtrType Argument::PeekOldest() const {
    if (buffer_ == nullptr || buffer_->IsEmpty()) {
        return {};
    }
    Database::DataEventBufferInterface::EntryPtr entry = buffer_->Front();
    if (!entry) {
        return {};
    }
    return entry->GetEvent() ? entry->GetEvent() : EventSharedPtrType(entry->Clone());
}

// Walks the live buffer without locking it. The calculations get here through CalcValue while
// BufferLocks holds the mutex.
std::string Argument::BufferToString() const {
    if (buffer_ == nullptr) {
        return "";
    }
    std::ostringstream out;
    out << " buffer-size: " << buffer_->GetQueueSize() << " ";
    for (auto it = buffer_->Begin(); it != buffer_->End(); ++it) {
        out << "[ " << **it << "] ";
    }
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// BufferLocks

BufferLocks::BufferLocks(const std::vector<Database::DataEventBufferInterface*>& buffers) {
    // Arguments without a buffer arrive as null and have nothing to lock.
    for (auto* buffer : buffers) {
        if (buffer != nullptr) {
            mutexes_.push_back(&buffer->GetMutex());
        }
    }
    // Locking in address order gives all threads the same order, so two expressions that share
    // buffers A and B cannot each hold one and wait for the other. std::less also orders unrelated
    // pointers, which a plain < need not do.
    std::sort(mutexes_.begin(), mutexes_.end(), std::less<std::mutex*>());
    // Arguments may share a buffer; locking a std::mutex twice from the same thread would be
    // undefined behaviour. The sorting above puts equal pointers side by side, as std::unique
    // needs.
    mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
    for (std::size_t i = 0; i < mutexes_.size(); ++i) {
        try {
            mutexes_[i]->lock();
        } catch (...) {
            // The destructor does not run when a constructor throws, so the mutexes already taken
            // are released here, last one first.
            for (std::size_t j = 0; j < i; ++j) {
                mutexes_[i - 1 - j]->unlock();
            }
            throw;
        }
    }
    locked_ = true;
}

BufferLocks::~BufferLocks() { Unlock(); }

// May be called before the destructor to let go early; the flag turns the second call into
// nothing.
void BufferLocks::Unlock() {
    if (!locked_) {
        return;
    }
    for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) {
        (*it)->unlock();
    }
    locked_ = false;
}

// ---------------------------------------------------------------------------------------------
// Base

Base::Base(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
           std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
           uint32_t index)
    : taskRunner_(std::move(taskRunner)),
      element_(element),
      objectId_(std::move(objectId)),
      address_(std::move(address)),
      comment_(std::move(comment)),
      objectFilter_(objectFilter),
      index_(index),
      made_(NextMadeNumber()) {
    const std::string id = element_.isEmpty() ? "" : Text(element_.GetAttribute("id"));
    if (!parentLogger) {
        parentLogger = log4cxx::Logger::getLogger("Gateway.Formula");
    }
    logger_ = GetChildLogger(parentLogger, "Expression");
    AppendChildLogger(logger_, objectId_);
    AppendChildLogger(logger_, address_);
    logger_ = GetChildLogger(logger_, std::to_string(index_));
    logger_ = GetChildLogger(logger_, ExpressionKindOf(element_));

    // With object id "x", address "7", index 2 and element id "e" this becomes "[Expression
    // _x_7_2] e ".
    LogIdentification = "[Expression ";
    if (!objectId_.empty()) LogIdentification += "_" + objectId_;
    if (!address_.empty()) LogIdentification += "_" + address_;
    LogIdentification += "_" + std::to_string(index_) + "] " + id + " ";

    // Without a task runner there is no update task: CreateArgument then connects no change
    // signals, and Enable has nothing to trigger.
    if (taskRunner_) {
        updateTask_ = taskRunner_->AddErrTask(id + " Expression", [this](const boost::system::error_code& ec) {
            if (ec) {
                return;  // cancelled
            }
            RunUpdate();
        });
    }
    // The waiting lists are still empty at this point, so a new expression waits for nobody until
    // OrderCalculations has run.
    Calculations& calculations = Calculations::Instance();
    std::unique_lock<std::shared_mutex> lock(calculations.mutex);
    calculations.all.insert(this);
}

Base::~Base() {
    // Must come before the lock is taken: a running update takes the same mutex shared, so waiting
    // for it while holding the mutex exclusively would block both.
    StopTasks();
    Calculations& calculations = Calculations::Instance();
    std::unique_lock<std::shared_mutex> lock(calculations.mutex);
    calculations.all.erase(this);
    // The lists are kept in pairs, so each neighbour has to drop its pointer to this one;
    // otherwise its next RunUpdate could ask a deleted expression.
    for (Base* other : predecessors_) {
        other->successors_.erase(std::remove(other->successors_.begin(), other->successors_.end(), this),
                                 other->successors_.end());
    }
    for (Base* other : successors_) {
        other->predecessors_.erase(std::remove(other->predecessors_.begin(), other->predecessors_.end(), this),
                                   other->predecessors_.end());
    }
    for (Base* other : earlier_) {
        other->later_.erase(std::remove(other->later_.begin(), other->later_.end(), this), other->later_.end());
    }
    for (Base* other : later_) {
        other->earlier_.erase(std::remove(other->earlier_.begin(), other->earlier_.end(), this), other->earlier_.end());
    }
}

// Asked by the expressions that come later in the order. True while a run is under way or while an
// argument buffer has events queued or still coming in.
bool Base::IsPending() {
    if (running_.load() != 0) return true;
    for (Database::DataEventBufferInterface* buffer : argumentBuffers_) {
        if (buffer->HasIncoming()) return true;
        // Only the look into the queue needs the buffer's mutex; it is released before the next
        // buffer is examined, so that no two are held at once.
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        if (!buffer->IsEmpty()) return true;
    }
    return false;
}

void Base::RunUpdate() {
    // One part of a change is here, the rest on its way: calculated once all of it is in (the
    // buffer that waits for the rest tells again).
    for (Database::DataEventBufferInterface* buffer : argumentBuffers_) {
        if (buffer->AwaitIncoming()) return;
    }
    Calculations& calculations = Calculations::Instance();
    {
        std::shared_lock<std::shared_mutex> lock(calculations.mutex);
        if (!earlier_.empty()) {
            // Marked before the earlier ones are asked: one whose run ends meanwhile sees the
            // mark and runs this one again. They are asked in the order of calculation, the
            // order in which a change moves on from one to the next, so that a change on its
            // way between two of them is seen in the later one.
            deferred_.store(true);
            // The list holds indirect predecessors too. In a chain A, B, C the last one asks A and
            // then B, so a change still waiting at A holds C back even though B is idle.
            for (Base* earlier : earlier_) {
                if (earlier->IsPending()) {
                    LOG4CXX_TRACE(logger_, LogIdentification << "waits for " << earlier->GetLogIdentification());
                    // Returns with the mark left set: the earlier expression finds it at the end
                    // of its own run and triggers this one again.
                    return;
                }
            }
            deferred_.store(false);
        }
    }
    // Raised before Update empties the buffers, since from then on only this counter shows later
    // expressions that a result is still on its way. The calculation lock is free during the run.
    running_.fetch_add(1);
    RunExclusive([this] { Update(); });
    running_.fetch_sub(1);
    // The counter is already down again here; triggered sooner, a later expression could find this
    // one still pending and put itself off once more.
    std::shared_lock<std::shared_mutex> lock(calculations.mutex);
    for (Base* later : later_) {
        // The exchange lets just one of several finishing expressions trigger the waiting one. If
        // another predecessor is still pending, that run sets the mark anew. A disabled expression
        // does no calculation but still reaches this point and wakes those waiting.
        if (later->deferred_.exchange(false) && later->updateTask_ != nullptr) {
            later->updateTask_->Trigger();
        }
    }
}

// Rebuilds the waiting lists of all expressions in steps: who reads which buffer, who feeds whom,
// a rank for each, the direct and then the indirect predecessors, and last the order in which
// AddToBuffer filters serve their targets. Returns how many expressions have at least one
// predecessor.
std::size_t Base::OrderCalculations() {
    Calculations& calculations = Calculations::Instance();
    std::unique_lock<std::shared_mutex> lock(calculations.mutex);
    // The expressions in the order they were made (the setup's order), so that the order of
    // calculation is the same at every start.
    std::vector<Base*> expressions(calculations.all.begin(), calculations.all.end());
    std::sort(expressions.begin(), expressions.end(), [](const Base* a, const Base* b) { return a->made_ < b->made_; });
    std::map<Database::DataEventBufferInterface*, std::vector<Base*>> readers;
    for (Base* expression : expressions) {
        expression->predecessors_.clear();
        expression->successors_.clear();
        expression->earlier_.clear();
        expression->later_.clear();
        // A disabled expression is neither a reader nor a feeder, so nobody waits for it. It still
        // gets a rank below, which keeps the ranks without gaps.
        if (expression->IsDisabled()) continue;
        for (Database::DataEventBufferInterface* buffer : expression->argumentBuffers_) {
            std::vector<Base*>& list = readers[buffer];
            if (std::find(list.begin(), list.end(), expression) == list.end()) list.push_back(expression);
        }
    }
    // Who reads the results of whom: the buffers the links behind an expression route to.
    std::map<Base*, std::vector<Base*>> feeds;
    // Counts, for each expression, the feeders that have no rank yet; at 0 it is free to be
    // ranked.
    std::map<Base*, std::size_t> incoming;
    for (Base* expression : expressions) {
        if (expression->IsDisabled() || !expression->NextRef()) continue;
        std::vector<Database::DataEventBufferInterface*> targets;
        expression->NextRef()->CollectTargetBuffers(targets, true);
        for (Database::DataEventBufferInterface* target : targets) {
            const auto found = readers.find(target);
            if (found == readers.end()) continue;
            for (Base* reader : found->second) {
                std::vector<Base*>& list = feeds[expression];
                // An expression that reads its own result must not wait for itself, and a reader
                // reached through two buffers counts once.
                if (reader == expression || std::find(list.begin(), list.end(), reader) != list.end()) continue;
                list.push_back(reader);
                ++incoming[reader];
            }
        }
    }
    // The order: each expression after those that feed it; where a cycle leaves none free,
    // the first one left in the setup's order goes next.
    std::map<Base*, std::size_t> rank;
    // If A feeds B and C, and B feeds C, the counts are 0, 1 and 2. A gets rank 0, which lowers B
    // to 0 and C to 1; B gets rank 1, which frees C for rank 2.
    std::vector<Base*> left = expressions;
    while (!left.empty()) {
        auto next = std::find_if(left.begin(), left.end(), [&](Base* e) { return incoming[e] == 0; });
        // If A and B feed each other and A was made first, neither is free, so A gets rank 0 and B
        // rank 1. Below, only the edge from A to B is kept, so B waits for A but not the reverse.
        if (next == left.end()) next = left.begin();
        Base* chosen = *next;
        left.erase(next);
        // Since C++17 the right side is evaluated first, so the size is that from before the new
        // entry: the ranks run from 0 without gaps, as the filling of byRank relies on.
        rank[chosen] = rank.size();
        for (Base* reader : feeds[chosen]) {
            if (incoming[reader] > 0) --incoming[reader];
        }
    }
    std::size_t waiting = 0;
    for (auto& [expression, readerList] : feeds) {
        for (Base* reader : readerList) {
            if (rank[expression] >= rank[reader]) continue;  // a cycle, cut here
            expression->successors_.push_back(reader);
            // Counted on the first predecessor only, so a reader with three feeders adds 1.
            if (reader->predecessors_.empty()) ++waiting;
            reader->predecessors_.push_back(expression);
        }
    }
    // Everything that leads to an expression through its predecessors, in the order of
    // calculation, and the other way round.
    std::vector<Base*> byRank(expressions.size());
    for (auto& [expression, position] : rank) byRank[position] = expression;
    for (Base* expression : byRank) {
        std::set<Base*> reached;
        std::vector<Base*> open(expression->predecessors_.begin(), expression->predecessors_.end());
        while (!open.empty()) {
            Base* next = open.back();
            open.pop_back();
            // An expression reachable by several paths is followed once. The kept edges lead only
            // from lower to higher rank, so there is no cycle to run into.
            if (!reached.insert(next).second) continue;
            open.insert(open.end(), next->predecessors_.begin(), next->predecessors_.end());
        }
        // Going through byRank, and not through the set with its pointer order, fills earlier_ in
        // the order of calculation, as RunUpdate needs it. The outer loop does the same for
        // later_.
        for (Base* earlier : byRank) {
            if (reached.count(earlier) == 0) continue;
            expression->earlier_.push_back(earlier);
            earlier->later_.push_back(expression);
        }
    }
    // A change reaches the argument buffers in the order of calculation, so that an expression
    // that waits for another finds that one's buffer filled already.
    std::map<Database::DataEventBufferInterface*, std::size_t> bufferRank;
    for (auto& [buffer, list] : readers) {
        // The first reader in the order decides. For a buffer read at ranks 3 and 1 this is 1,
        // which makes its sort key 2; a buffer nobody reads has key 0.
        std::size_t lowest = std::numeric_limits<std::size_t>::max();
        for (Base* reader : list) lowest = std::min(lowest, rank[reader]);
        bufferRank[buffer] = lowest;
    }
    Filter::AddToBuffer::ForEachFilter([&bufferRank](Filter::AddToBuffer& filter) {
        filter.OrderTargets([&bufferRank](Database::DataEventBufferInterface* buffer) {
            const auto found = bufferRank.find(buffer);
            // Buffers of no calculation first: they wait for nobody.
            return found == bufferRank.end() ? std::size_t{0} : found->second + 1;
        });
    });
    return waiting;
}

void Base::StopTasks() {
    if (recalculationTask_ != nullptr) {
        recalculationTask_->CancelAndWait();
    }
    if (updateTask_ != nullptr) {
        updateTask_->CancelAndWait();
    }
    connections_.clear();
}

// The mutex keeps the update and the recalculation task of one expression from running at the same
// time. After Disable both tasks may still fire, but the body is skipped.
void Base::RunExclusive(const std::function<void()>& body) {
    if (IsDisabled()) {
        return;
    }
    std::lock_guard<std::mutex> lock(runMutex_);
    body();
}

void Base::CreateRecalculationTask(const std::string& name, std::function<void()> body,
                                   const boost::posix_time::time_duration& delay,
                                   const boost::posix_time::time_duration& period) {
    if (!taskRunner_) {
        return;
    }
    // The old task must have ended before the pointer is replaced, or it would go on running with
    // nothing left here to stop it.
    if (recalculationTask_ != nullptr) {
        recalculationTask_->CancelAndWait();
    }
    recalculationTask_ = taskRunner_->AddAutoTask(
        name, [this, body = std::move(body)] { RunExclusive(body); }, delay, period, true, true);
}

// An empty string stands for a missing element or operation; it matches no row of the table, so
// the kind and class names come out empty too.
std::string Base::OperationOf(const XmlConfig::XMLNodeExt& element) {
    if (element.isEmpty()) {
        return "";
    }
    const XmlConfig::XMLNodeExt operation = element.GetChild("Operation");
    return operation.isEmpty() ? "" : Text(operation.GetText());
}

std::string Base::ExpressionKindOf(const XmlConfig::XMLNodeExt& element) {
    const OperationRow* row = FindOperation(OperationOf(element));
    return row != nullptr ? row->kind : "";
}

std::string Base::ExpressionClassOf(const std::string& operation) {
    const OperationRow* row = FindOperation(operation);
    return row != nullptr ? row->className : "";
}

// Makes the argument and ties its buffer to this expression. An empty buffer attribute is allowed
// and gives an argument that lives on its start value. A wrong id raises IdNotFound, which
// ConfigureGuarded turns into a disabled expression.
std::unique_ptr<Argument> Base::CreateArgument(const XmlConfig::XMLNodeExt& argumentNode, ObjectLocator& locator,
                                               uint32_t index, Object::ObjectTypes resultType) {
    Database::DataEventBufferInterface* buffer = nullptr;
    const std::string bufferId = argumentNode.isEmpty() ? "" : Text(argumentNode.GetAttribute("buffer"));
    if (!bufferId.empty()) {
        IdBase* entry = locator.Get(bufferId);
        auto* located = dynamic_cast<TemplateId<Database::DataEventBufferInterface>*>(entry);
        if (located == nullptr || located->Get() == nullptr) {
            // names something that is not an event buffer: as good as missing
            throw IdNotFound(bufferId);
        }
        buffer = located->Get();
    }
    auto argument = std::make_unique<Argument>(argumentNode, resultType, objectId_, address_, comment_, logger_, buffer,
                                               index);
    // Each buffer is listed once, however many arguments read it. RunUpdate, IsPending and
    // OrderCalculations work from this list.
    if (buffer != nullptr &&
        std::find(argumentBuffers_.begin(), argumentBuffers_.end(), buffer) == argumentBuffers_.end()) {
        argumentBuffers_.push_back(buffer);
    }
    if (buffer != nullptr && updateTask_ != nullptr) {
        ErrTaskIo* task = updateTask_;  // owned by the runner: safe to trigger even after we are gone
        connections_.emplace_back(buffer->mChangeSignal.connect([task] { task->Trigger(); }));
    }
    return argument;
}

// Sets ignoreInit only when the result goes through an AddToBuffer filter into the temporary
// buffer of a nested expression, such as "AI_f12_t1_buf". In other cases the flag is left as it
// is, not cleared.
void Base::ApplyIgnoreInitRule() {
    const XmlConfig::XMLNodeExt filter = element_.GetChild("Filter");
    if (filter.isEmpty() || Text(filter.GetAttribute("class")) != "AddToBuffer") {
        return;
    }
    const XmlConfig::XMLNodeExt target = filter.GetChild("Target");
    const std::string ref = target.isEmpty() ? "" : Text(target.GetAttribute("ref"));
    if (FormulaBufferPattern().Matches(ref)) {
        ignoreInit = true;
    }
}

// Sends a result on its way: converts it to the result type, settles its first-calculation flag
// and time, and calls the next filter. A null event is dropped before it is counted.
void Base::Call(const EventSharedPtrType& event) {
    if (!event) {
        return;
    }
    IncrementMetricCounter("expression_evaluations");
    StatsTracker::Instance().Count();
    LOG4CXX_TRACE(logger_, LogIdentification << "Base Expression Call, " << *event);

    // When the type already fits, this is the same object, so the flag and time set below show in
    // the caller's event too.
    EventSharedPtrType result = event;
    if (event->GetObjectType() != mResultType) {
        result.reset(Value::ConvertValue(mResultType, *event));
    }
    try {
        FilterInterface* next = Next();
        // When the object's own filter comes right after the next one, the result goes straight to
        // the object, and the expression counts as initialised at once.
        if (objectFilter_ != nullptr && next->Next() == objectFilter_) {
            LOG4CXX_TRACE(logger_, "value: " << *result << ", calculated");
            Initialize();
        }
    } catch (const std::exception&) {
        // no filter behind: nothing to learn here
    }
    // A stop behind the formula ends the road of its result here.
    StopWatch watch;
    try {
        // The exchange marks just one result with the flag, even when two calls come together.
        if (firstCalculation_.exchange(false)) {
            result->GetBits() |= Bitmask::FFCalc;
        }
        // A DI result goes out with a time, the current one if need be, while AI and CN results
        // lose theirs below.
        if (!result->HasTime() && mResultType == Object::DI) {
            LOG4CXX_TRACE(logger_, LogIdentification << "No timetag, " << *event);
            result->SetTime(Now());
        }
        if (result->HasTime() && (mResultType == Object::AI || mResultType == Object::CN)) {
            LOG4CXX_TRACE(logger_, LogIdentification << "AI/CN has timetag: " << *event << ", remove");
            result->SetTime(boost::posix_time::not_a_date_time);
        }
        if (NextRef()) {
            NextRef()->Call(result);
        }
    } catch (const NoChange&) {
        // a filter stopped the value: the normal end of its road
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger_, LogIdentification << "following filter failed: " << e.what());
    }
}

void Base::Initialize() {
    if (initialized_.load()) {
        return;
    }
    LOG4CXX_TRACE(logger_, LogIdentification << "Initialized NOOP");
    initialized_.store(true);
}

// Does nothing after Disable. The trigger starts a run for events that were queued before, for
// which no new change signal would come.
void Base::Enable() {
    if (IsDisabled()) {
        return;
    }
    enabled_.store(true);
    if (updateTask_ != nullptr) {
        updateTask_->Trigger();
    }
}

// Only a missing id disables the expression; other exceptions go on to the caller.
void Base::ConfigureGuarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const IdNotFound& e) {
        Disable(std::string("names a missing object, ") + e.what());
    }
}

// Only the first reason is logged; repeated calls return at the exchange.
void Base::Disable(const std::string& reason) {
    if (disabled_.exchange(true)) {
        return;
    }
    enabled_.store(false);
    LOG4CXX_ERROR(logger_, LogIdentification << "disabled: " << reason);
}

void Base::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "ExpressionBase: " << LogIdentification << "\n";
    os << "firstCalculation_: " << (firstCalculation_.load() ? 1 : 0) << "\n";
    os << "mResultType: " << static_cast<int>(mResultType) << "\n";
    os << "mIsEnabled: " << (enabled_.load() ? 1 : 0) << "\n";
    os << "mIsInitialized: " << (initialized_.load() ? 1 : 0) << "\n";
    os << "zeroOnInit: " << (zeroOnInit ? 1 : 0) << "\n";
    os << "ignoreInit: " << (ignoreInit ? 1 : 0) << "\n";
    if (disabled_.load()) {
        os << "disabled: 1\n";
    }
}

boost::posix_time::ptime Base::Now() { return boost::posix_time::microsec_clock::universal_time(); }

// Returns false when the arguments are not ready yet. True means that the calculation was called,
// even if it gave no result; in that case resultOut receives null and nothing is sent on.
bool Base::FirstCalculateArguments(ObjectLocator& locator, const std::vector<Argument*>& arguments,
                                   const Readiness& ready, const Calculator& calculate, EventSharedPtrType* resultOut) {
    std::vector<Database::DataEventBufferInterface*> buffers;
    for (Argument* argument : arguments) {
        buffers.push_back(argument->GetBuffer());
    }
    {
        // All buffers stay locked until every argument has its value, so no producer can change
        // one of them halfway. The lock ends before the calculation.
        BufferLocks locks(buffers);
        std::map<Database::DataEventBufferInterface*, EventSharedPtrType> taken;
        for (Argument* argument : arguments) {
            // The start value comes first so that an event waiting in the buffer, being a change
            // still to be calculated, replaces it.
            argument->InitializeValue(locator, false);
            TakeOnce(*argument, taken);
        }
    }
    if (!ready()) {
        return false;
    }
    EventSharedPtrType result = calculate(Now(), false);
    if (resultOut != nullptr) {
        *resultOut = result;
    }
    if (result) {
        Call(result);
    }
    return true;
}

// Works through the queued events pass by pass, each pass taking the earliest one. With events at
// 10 and 20 in one buffer and 10 and 15 in another there are three passes, at 10, 15 and 20, and
// only the last result is sent on.
void Base::DrainArguments(const std::vector<Argument*>& arguments, const Readiness& ready, const Calculator& calculate,
                          const char* errorText) {
    std::vector<Database::DataEventBufferInterface*> buffers;
    for (Argument* argument : arguments) {
        buffers.push_back(argument->GetBuffer());
    }
    EventSharedPtrType result;
    try {
        while (true) {
            Argument* chosen = nullptr;
            {
                BufferLocks locks(buffers);
                // ticks: an event without a time counts as later than every event with one
                auto ticks = [](const EventSharedPtrType& event) {
                    // Times are compared as microseconds since 1970. An event without a time gets
                    // the largest value, so dated events in other buffers go before it.
                    const boost::posix_time::ptime time = event->GetTime();
                    return time.is_special() ? std::numeric_limits<int64_t>::max()
                                             : (time - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                                                   .total_microseconds();
                };
                int64_t earliest = 0;
                for (Argument* argument : arguments) {
                    EventSharedPtrType oldest = argument->PeekOldest();
                    if (!oldest) {
                        continue;
                    }
                    LOG4CXX_TRACE(logger_, LogIdentification << argument->GetLogIdentification() << ")) Update");
                    const int64_t t = ticks(oldest);
                    // The strict comparison lets the argument listed first win when times are
                    // equal.
                    if (chosen == nullptr || t < earliest) {
                        chosen = argument;
                        earliest = t;
                    }
                }
                if (chosen == nullptr) {
                    // Leaves the while loop: no argument has an event left.
                    break;
                }
                // arguments that share a buffer share its event
                std::map<Database::DataEventBufferInterface*, EventSharedPtrType> taken;
                for (Argument* argument : arguments) {
                    if (argument == chosen || argument->GetBuffer() == chosen->GetBuffer()) {
                        continue;
                    }
                    EventSharedPtrType oldest = argument->PeekOldest();
                    // Changes with exactly the time of the chosen event belong together and go
                    // into the same calculation, instead of one being calculated with the other's
                    // old value.
                    if (oldest && ticks(oldest) == earliest) {
                        TakeOnce(*argument, taken);
                    }
                }
                TakeOnce(*chosen, taken);
                // The chosen argument has just recorded its event in the map, so those sharing its
                // buffer receive that event and nothing more is removed.
                for (Argument* argument : arguments) {
                    if (argument != chosen && argument->GetBuffer() == chosen->GetBuffer()) {
                        TakeOnce(*argument, taken);
                    }
                }
            }
            // the buffers are free again: producers are never held up by a calculation
            LOG4CXX_TRACE(logger_, LogIdentification << "Using timetag from event: " << *chosen->GetValue());
            // The events are used up all the same; the arguments keep their values, and a later
            // pass may complete the set.
            if (!ready()) {
                continue;
            }
            const EventSharedPtrType& value = chosen->GetValue();
            // A pass without a result (a function that failed or is suspended, nothing to take)
            // leaves the last one standing: the value of an earlier pass, or the mark that the
            // value is no longer calculated, still goes out.
            if (EventSharedPtrType calculated = calculate(value->GetTime(), value->GetBits().Test(Bitmask::GwTime))) {
                result = std::move(calculated);
            }
        }
    } catch (...) {
        // An exception ends the draining, but a result from an earlier pass is still sent below.
        // Events not yet taken stay in their buffers.
        LOG4CXX_ERROR(logger_, errorText);
    }
    if (result) {
        Call(result);
    }
    // Reached with or without a result, so an expression counts as initialised after its first
    // drain even if there was nothing to calculate.
    Initialize();
}

}  // namespace Gateway::Filter::Expression
