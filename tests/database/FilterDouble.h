/*
 * Stands in for one link of a filter chain in tests. Call stores the event and then runs an
 * optional hook, which a test sets to make the call throw; it does not pass the event on to the
 * link held in next_. Tests read and set the public fields directly.
 */
#pragma once
// Test doubles of a filter chain link.
#include "database/FilterInterface.h"

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumox::test {

// Records every event it receives; can be told to throw.
class RecordingFilter : public Gateway::Filter::FilterInterface {
public:
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> events;
    std::function<void(const boost::shared_ptr<Gateway::Value::EventInterface>&)> onCall;
    int configured = 0;
    bool* destroyed = nullptr;
    // The buffers it says it routes events to.
    std::vector<Gateway::Database::DataEventBufferInterface*> targets;

    // Reports its end through a flag that belongs to the test, so that flag must outlive the
    // filter.
    ~RecordingFilter() override {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }
    void Configure(Gateway::ObjectLocator&) override { ++configured; }
    // Stores the event before running the hook, so an event whose hook throws is still found in
    // events.
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        events.push_back(event);
        if (onCall) {
            onCall(event);
        }
    }
    void Update() override {}
    void AddNext(std::unique_ptr<FilterInterface> next) override { next_ = std::move(next); }
    // Takes ownership of the raw pointer and deletes the link held before, so the argument must
    // come from new.
    void AddNext(FilterInterface* next) override { next_.reset(next); }
    FilterInterface* Next() override {
        if (!next_) {
            throw std::runtime_error("next filter not available");
        }
        return next_.get();
    }
    std::unique_ptr<FilterInterface>& NextRef() override { return next_; }
    const std::unique_ptr<FilterInterface>& NextRef() const override { return next_; }
    void PrintOn(std::ostream& os) const override { os << "Filter: [recording]\n"; }
    std::string ToJson(const Gateway::Value::EventInterface&) override { return "{}"; }
    void SetSyncCallback(SyncCallback) override {}
    void SyncState(const std::string&) override {}
    void FromJson(const nlohmann::json&) override {}
    // Appends, so entries already in the caller's list stay.
    void CollectTargetBuffers(std::vector<Gateway::Database::DataEventBufferInterface*>& buffers,
                              bool = false) const override {
        buffers.insert(buffers.end(), targets.begin(), targets.end());
    }

private:
    std::unique_ptr<FilterInterface> next_;
};

}  // namespace lumox::test
