#pragma once
// The common base of every link of a filter chain: a name (the id of the chain), a logger and
// the owned next link, with the default of each operation of the filter interface.
#include "database/FilterInterface.h"
#include "runtime/Logging.h"

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace Gateway::Filter {

// Raised by the assert filter with its own text.
class AssertException : public Exception {
public:
    using Exception::Exception;
};

// Raised by the factories for a class text they do not know.
class UnknownFilterException : public std::runtime_error {
public:
    explicit UnknownFilterException(const std::string& className)
        : std::runtime_error("Unknown filter: " + className), className_(className) {}
    const std::string& GetClassName() const { return className_; }

private:
    std::string className_;
};

class FilterBase : public FilterInterface {
public:
    // Name "none", logger "Gateway.Filter".
    FilterBase();
    // Logger "Gateway.Filter.<className>.<name>", made when a line is first written through it
    // (or at once when the log configuration names it): a setup of many points holds one filter
    // chain per point, and most of their loggers never write a line.
    FilterBase(const std::string& name, const std::string& className);
    ~FilterBase() override;

    void Configure(ObjectLocator& locator) override;
    void Update() override {}
    void AddNext(std::unique_ptr<FilterInterface> next) override { next_ = std::move(next); }
    void AddNext(FilterInterface* next) override { next_.reset(next); }
    FilterInterface* Next() override;
    std::unique_ptr<FilterInterface>& NextRef() override { return next_; }
    const std::unique_ptr<FilterInterface>& NextRef() const override { return next_; }
    void PrintOn(std::ostream& os) const override;
    std::string ToJson(const Value::EventInterface& event) override;
    void SetSyncCallback(SyncCallback callback) override;
    void SyncState(const std::string& message) override;
    void FromJson(const nlohmann::json& message) override;

    const std::string& GetName() const { return name_; }
    // The filter's own logger; made here when it does not exist yet.
    const LoggerPtr& GetLogger() const;
    // Whether a line at that level would be written through GetLogger(), answered without
    // making the logger: until it exists it has the level of its class logger. Asked per value
    // and link: inline.
    bool IsEnabledFor(const log4cxx::LevelPtr& level) const {
        if (!made_.load(std::memory_order_acquire)) {
            if (checked_.load(std::memory_order_relaxed) != LogConfigurationGeneration()) MakeLoggerWhenConfigured();
            if (!made_.load(std::memory_order_acquire)) return LoggerTakes(class_->logger, level);
        }
        return LoggerTakes(logger_, level);
    }

protected:
    // Only while the filter is being built.
    void SetLogger(const LoggerPtr& logger);
    // Passes the event to the next link. A chain that ends here ends normally: the event has
    // been through every link there is, and nothing is thrown.
    void CallNext(const boost::shared_ptr<Value::EventInterface>& event) {
        if (FilterInterface* next = NextIfAny()) next->Call(event);
    }
    // Passes a request to recalculate on, when there is a next link.
    void UpdateNext() {
        if (FilterInterface* next = NextIfAny()) next->Update();
    }
    // The next link; null at the end of the chain.
    virtual FilterInterface* NextIfAny() { return next_.get(); }

private:
    struct ClassLogger {
        std::string prefix;  // "Gateway.Filter.<className>."
        LoggerPtr logger;    // "Gateway.Filter.<className>"
    };
    static const ClassLogger& ClassLoggerOf(const std::string& className);
    std::string FullName() const;
    void MakeLoggerWhenConfigured() const;

    // What a value passing through reads comes first, next to the object's virtual table: a
    // setup holds thousands of chains, and a poll walks them all.
    const ClassLogger* class_ = nullptr;  // shared by every filter of the class
    mutable std::atomic<bool> made_{false};
    mutable std::atomic<unsigned> checked_{0};  // the log configuration last looked at
    std::unique_ptr<FilterInterface> next_;
    mutable LoggerPtr logger_;  // set once, before made_ turns true
    std::string name_;
};

// A line on the filter's own logger (inside a member of a filter): the same line as
// LOG4CXX_<LEVEL>(GetLogger(), message), but the logger is made only when the line is written.
// The level is fetched once per line of the code: the filters ask per value, and fetching it
// copies a shared pointer each time.
#define LUMOX_FILTER_LOG(LEVEL, message)                                                                 \
    do {                                                                                                 \
        static const ::log4cxx::LevelPtr lumoxLineLevel_ = ::log4cxx::Level::get##LEVEL();               \
        if (IsEnabledFor(lumoxLineLevel_)) {                                                             \
            ::log4cxx::helpers::MessageBuffer oss_;                                                      \
            GetLogger()->forcedLog(lumoxLineLevel_, oss_.str(oss_ << message), LOG4CXX_LOCATION);        \
        }                                                                                                \
    } while (0)

// Writes the filter's description (PrintOn).
std::ostream& operator<<(std::ostream& os, const FilterInterface& filter);

// The filter's description as a text.
std::string Describe(const FilterInterface& filter);

}  // namespace Gateway::Filter
