#pragma once
// The proxy hands every event to each of its branch chains in turn; a branch that stops or
// fails does not keep the event from the branches after it.
#include "database/ChainErrorLog.h"
#include "filter/FilterBase.h"

#include <memory>
#include <vector>

namespace Gateway::Filter {

// Marks filters that turn events into output commands: the proxy keeps values that are not a
// number away from them.
class CommandIssuer {
public:
    virtual ~CommandIssuer() = default;
};

class Proxy : public FilterBase {
public:
    explicit Proxy(const std::string& name = "none", ChainErrorLog& errors = ChainErrorLog::Shared());
    ~Proxy() override;

    // Appends a branch; an empty filter is refused with boost::bad_pointer.
    void AddNext(std::unique_ptr<FilterInterface> next) override;
    void AddNext(FilterInterface* next) override;
    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;
    // Over every branch.
    void CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers,
                              bool throughReferences = false) const override;
    FilterInterface* FindValueWriter(const boost::shared_ptr<Value::EventInterface>* holder) override;

    std::size_t BranchCount() const { return branches_.size(); }

private:
    std::vector<std::unique_ptr<FilterInterface>> branches_;
    ChainErrorLog& errors_;
};

}  // namespace Gateway::Filter
