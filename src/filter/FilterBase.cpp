#include "filter/FilterBase.h"

#include <sstream>

namespace Gateway::Filter {

namespace {

LoggerPtr RootLogger() {
    static LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Filter");
    return logger;
}

}  // namespace

FilterBase::FilterBase() : name_("none"), logger_(RootLogger()) {}

FilterBase::FilterBase(const std::string& name, const std::string& className)
    : name_(name), logger_(GetChildLogger(RootLogger(), className + "." + name)) {}

FilterBase::~FilterBase() = default;

void FilterBase::Configure(ObjectLocator& locator) {
    if (next_) {
        Next()->Configure(locator);
    }
}

FilterInterface* FilterBase::Next() {
    if (!next_) {
        throw std::runtime_error("next filter not available");
    }
    return next_.get();
}

void FilterBase::PrintOn(std::ostream& os) const { os << "Filter: [" << name_ << "]\n"; }

std::string FilterBase::ToJson(const Value::EventInterface&) { return "{}"; }

void FilterBase::SetSyncCallback(SyncCallback) {}

void FilterBase::SyncState(const std::string&) {}

void FilterBase::FromJson(const nlohmann::json&) {}

std::ostream& operator<<(std::ostream& os, const FilterInterface& filter) {
    filter.PrintOn(os);
    return os;
}

std::string Describe(const FilterInterface& filter) {
    std::ostringstream out;
    filter.PrintOn(out);
    return out.str();
}

}  // namespace Gateway::Filter
