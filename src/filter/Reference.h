#pragma once
// The reference hands every event to a chain registered elsewhere under an id, so that several
// objects can feed one chain. It does not own that chain.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Filter {

class Reference : public FilterBase {
public:
    // The element's "ref" attribute names the chain, resolved in Configure.
    Reference(const XmlConfig::XMLNodeExt& element, const std::string& name = "none");

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    // The referenced chain; "next filter not available" while unresolved.
    FilterInterface* Next() override;
    FilterInterface* NextIfAny() override { return referenced_; }
    // With throughReferences, the buffers of the referenced chain (a chain that reaches itself
    // through references is followed kMaxDepth deep).
    void CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers,
                              bool throughReferences = false) const override;
    void PrintOn(std::ostream& os) const override;

    bool IsResolved() const { return referenced_ != nullptr; }

    // References followed within one call before the event is given up as caught in a loop.
    static constexpr unsigned kMaxDepth = 32;

private:
    XmlConfig::XMLNodeExt element_;
    FilterInterface* referenced_ = nullptr;
};

}  // namespace Gateway::Filter
