/*
 * Looks up a chain by id in Configure and forwards events to it through a plain pointer, so that
 * chain must outlive its use here. While nothing is resolved, Call logs and drops the event, but
 * Next throws.
 */
#include "filter/Reference.h"

#include "runtime/ObjectLocator.h"

namespace Gateway::Filter {

Reference::Reference(const XmlConfig::XMLNodeExt& element, const std::string& name)
    : FilterBase(name, "Reference"), element_(element) {}

void Reference::Configure(ObjectLocator& locator) {
    const std::string id = element_.GetAttribute("ref");
    try {
        // The pointer cast yields null for an entry of another kind, which the check below
        // reports; an unknown id arrives as IdNotFound instead.
        auto* entry = dynamic_cast<TemplateId<FilterInterface>*>(locator.Get(id));
        if (entry == nullptr || entry->Get() == nullptr) {
            // Objects, buffers and values share the locator's names: only a chain will do.
            LUMOX_FILTER_LOG(Error, "Configure error: '" << id << "' is not a filter chain");
            referenced_ = nullptr;
            return;
        }
        referenced_ = entry->Get();
    } catch (const IdNotFound& e) {
        LUMOX_FILTER_LOG(Error, "Configure error: " << e.what());
    }
}

void Reference::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    LUMOX_FILTER_LOG(Debug, "Call " << *event);
    if (referenced_ == nullptr) {
        LUMOX_FILTER_LOG(Warn, "Call " << *event << " but not ref. noop");
        return;
    }
    // A chain that reaches itself through references would never return.
    static thread_local unsigned depth = 0;
    // The counter is per thread and shared by all Reference objects, so it measures nesting, not
    // calls: A to B and back to A counts three. Depths 0 to 31 go through and the 33rd nested call
    // throws.
    if (depth >= kMaxDepth) {
        throw std::runtime_error("reference loop through '" + std::string(element_.GetAttribute("ref")) + "'");
    }
    ++depth;
    try {
        referenced_->Call(event);
    } catch (...) {
        // Without this step each failed call would leave the counter raised, and the thread would
        // in time refuse events that are in no loop.
        --depth;
        throw;
    }
    --depth;
}

void Reference::CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers,
                                     bool throughReferences) const {
    FilterBase::CollectTargetBuffers(buffers, throughReferences);
    if (!throughReferences || referenced_ == nullptr) {
        return;
    }
    static thread_local unsigned depth = 0;
    // Unlike Call, reaching the limit here just ends the search, keeping the buffers found so far.
    if (depth >= kMaxDepth) {
        return;
    }
    ++depth;
    referenced_->CollectTargetBuffers(buffers, true);
    --depth;
}

FilterInterface* Reference::Next() {
    if (referenced_ == nullptr) {
        throw std::runtime_error("next filter not available");
    }
    return referenced_;
}

void Reference::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Reference\n";
    if (referenced_ != nullptr) {
        referenced_->PrintOn(os);
        os << "\n";
    }
}

}  // namespace Gateway::Filter
