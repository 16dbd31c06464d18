#pragma once
// The common base of every link of a filter chain: a name (the id of the chain), a logger and
// the owned next link, with the default of each operation of the filter interface.
#include "database/FilterInterface.h"
#include "runtime/Logging.h"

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
    // Logger "Gateway.Filter.<className>.<name>".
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
    const LoggerPtr& GetLogger() const { return logger_; }

protected:
    void SetLogger(const LoggerPtr& logger) { logger_ = logger; }
    // Passes the event to the next link ("next filter not available" without one).
    void CallNext(const boost::shared_ptr<Value::EventInterface>& event) { Next()->Call(event); }

private:
    std::string name_;
    LoggerPtr logger_;
    std::unique_ptr<FilterInterface> next_;
};

// Writes the filter's description (PrintOn).
std::ostream& operator<<(std::ostream& os, const FilterInterface& filter);

// The filter's description as a text.
std::string Describe(const FilterInterface& filter);

}  // namespace Gateway::Filter
