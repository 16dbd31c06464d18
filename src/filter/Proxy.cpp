/*
 * Keeps an ordered list of owned branches and runs each operation over them in the order AddNext
 * appended them. Call gives each branch its own CallChain and Update its own try block, whereas
 * Configure lets a branch's exception out to its caller.
 */
#include "filter/Proxy.h"

#include <boost/ptr_container/exception.hpp>

namespace Gateway::Filter {

Proxy::Proxy(const std::string& name, ChainErrorLog& errors) : FilterBase(name, "Proxy"), errors_(errors) {}

Proxy::~Proxy() = default;

void Proxy::AddNext(std::unique_ptr<FilterInterface> next) {
    // The other methods dereference branches without a check, so a null must never enter the list.
    if (!next) {
        throw boost::bad_pointer("Null pointer in 'push_back()'");
    }
    if (IsEnabledFor(log4cxx::Level::getDebug())) {
        LUMOX_FILTER_LOG(Debug, "Add filter: " << Describe(*next));
    }
    branches_.push_back(std::move(next));
}

// Ownership passes at once: the caller must not delete the pointer afterwards, even when the call
// throws.
void Proxy::AddNext(FilterInterface* next) { AddNext(std::unique_ptr<FilterInterface>(next)); }

void Proxy::Configure(ObjectLocator& locator) {
    LUMOX_FILTER_LOG(Debug, "Configure");
    for (auto& branch : branches_) {
        branch->Configure(locator);
    }
    FilterBase::Configure(locator);
}

void Proxy::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    for (auto& branch : branches_) {
        // Only the branch's first filter is tested; a CommandIssuer further down its chain still
        // receives the NaN.
        if (event->IsNan() && dynamic_cast<CommandIssuer*>(branch.get()) != nullptr) {
            if (IsEnabledFor(log4cxx::Level::getWarn())) {
                LUMOX_FILTER_LOG(Warn, "NaN filtered out for " << Describe(*branch));
            }
            continue;
        }
        // The branches share one event object, so a change made in place by one is visible to
        // those after it.
        CallChain([&] { branch->Call(event); }, GetLogger(), GetName(), errors_);
    }
}

void Proxy::Update() {
    LUMOX_FILTER_LOG(Debug, "Update");
    for (auto& branch : branches_) {
        try {
            branch->Update();
        } catch (const std::exception& e) {
            LUMOX_FILTER_LOG(Error, "Update caught exception: " << e.what());
        }
    }
}

void Proxy::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Proxy\n";
    for (const auto& branch : branches_) {
        branch->PrintOn(os);
        os << "\n";
    }
}

void Proxy::CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers,
                                 bool throughReferences) const {
    for (const auto& branch : branches_) {
        branch->CollectTargetBuffers(buffers, throughReferences);
    }
}

FilterInterface* Proxy::FindValueWriter(const boost::shared_ptr<Value::EventInterface>* holder) {
    for (const auto& branch : branches_) {
        // The first branch with a match wins, so append order decides.
        if (FilterInterface* writer = branch->FindValueWriter(holder)) {
            return writer;
        }
    }
    return nullptr;
}

}  // namespace Gateway::Filter
