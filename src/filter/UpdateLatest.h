#pragma once
// Copies every event passing through into the latest value of another object (the target),
// writes the outputs store at once when the target is an output, and passes the event on.
// It builds and applies the redundancy message that carries such an update to the partner.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <cstdint>

namespace Gateway::Value {
class LatestValues;
}

namespace Gateway::Filter {

class UpdateLatest : public FilterBase {
public:
    // The element: "NoFlags" attribute, "Target" child with "ref"; store: the outputs store.
    UpdateLatest(const XmlConfig::XMLNodeExt& element, const std::string& name, Value::LatestValues* store);
    ~UpdateLatest() override;

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override {}
    void PrintOn(std::ostream& os) const override;
    std::string ToJson(const Value::EventInterface& event) override;
    void SyncState(const std::string& message) override;
    void FromJson(const nlohmann::json& message) override;
    FilterInterface* FindValueWriter(const boost::shared_ptr<Value::EventInterface>* holder) override;

    const std::string& GetTargetId() const { return targetId_; }
    bool IsTargetOutput() const { return targetIsOutput_; }
    bool HasTarget() const { return target_ != nullptr; }

private:
    // What each value reads first.
    boost::shared_ptr<Value::EventInterface>* target_ = nullptr;
    Value::LatestValues* store_;
    bool noFlags_ = false;
    bool targetIsOutput_ = false;
    bool presync_ = true;
    bool configured_ = false;
    int32_t targetType_ = 1000;
    std::string targetId_;
    XmlConfig::XMLNodeExt element_;
};

}  // namespace Gateway::Filter
