/*
 * Makes the loggers of filters on demand and supplies the default behaviour of a chain link. A
 * filter built with a class name goes by its class logger's level until a line is written or the
 * log configuration names its own logger; GetLogger then makes that one under a mutex and
 * publishes it through made_. Configure travels down the chain, each link passing it to the next
 * one it owns.
 */
#include "filter/FilterBase.h"

#include <log4cxx/logmanager.h>

#include <map>
#include <mutex>
#include <sstream>

namespace Gateway::Filter {

namespace {

LoggerPtr RootLogger() {
    static LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Filter");
    return logger;
}

std::mutex& LoggerMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

const FilterBase::ClassLogger& FilterBase::ClassLoggerOf(const std::string& className) {
    // Never destroyed: a filter still alive at exit logs through its class's entry.
    static auto* classes = new std::map<std::string, std::unique_ptr<ClassLogger>, std::less<>>();
    std::lock_guard<std::mutex> lock(LoggerMutex());
    // Entries sit behind unique_ptr in a table that never drops them, so the address a filter
    // keeps in class_ stays valid.
    auto& entry = (*classes)[className];
    if (!entry) {
        entry = std::make_unique<ClassLogger>();
        entry->logger = GetChildLogger(RootLogger(), className);
        entry->prefix = entry->logger->getName() + ".";
    }
    return *entry;
}

// made_ starts true because class_ is null here: that keeps GetLogger and IsEnabledFor from
// reaching through class_.
FilterBase::FilterBase() : made_(true), logger_(RootLogger()), name_("none") {}

FilterBase::FilterBase(const std::string& name, const std::string& className)
    : class_(&ClassLoggerOf(className)), checked_(LogConfigurationGeneration()), name_(name) {
    // A name with dots lies below loggers of its own that the configuration may name.
    if (name_.find('.') != std::string::npos || log4cxx::LogManager::exists(FullName())) {
        GetLogger();
    }
}

std::string FilterBase::FullName() const { return class_->prefix + name_; }

const LoggerPtr& FilterBase::GetLogger() const {
    if (!made_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(LoggerMutex());
        // Checked again because another thread may have made the logger while this one waited; the
        // mutex already gives the ordering, so a relaxed load is enough.
        if (!made_.load(std::memory_order_relaxed)) {
            logger_ = GetChildLogger(class_->logger, name_);
            made_.store(true, std::memory_order_release);
        }
    }
    return logger_;
}

void FilterBase::SetLogger(const LoggerPtr& logger) {
    logger_ = logger;
    made_.store(true, std::memory_order_release);
}

void FilterBase::MakeLoggerWhenConfigured() const {
    const unsigned generation = LogConfigurationGeneration();
    if (checked_.load(std::memory_order_relaxed) == generation) {
        return;
    }
    // Of several threads that notice a new generation, one does the lookup: if two saw 4 and the
    // generation is 5, the first exchange returns 4 and searches, the second returns 5 and leaves.
    if (checked_.exchange(generation, std::memory_order_acq_rel) != generation &&
        log4cxx::LogManager::exists(FullName())) {
        GetLogger();
    }
}

FilterBase::~FilterBase() = default;

void FilterBase::Configure(ObjectLocator& locator) {
    if (next_) {
        Next()->Configure(locator);
    }
}

// Throws at the end of the chain, where CallNext simply ends; ControlResponse relies on the throw
// to refuse a command that has no next link.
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
