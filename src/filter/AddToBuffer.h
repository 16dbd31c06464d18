#pragma once
// The routing filter at the end of an input chain: puts each event into its event buffers.
// It holds back what must not be buffered yet: events before the gateway is initialised
// (unless they carry Ingore_init) and the events of a formula's first calculation.
// Diagnostics buffers receive every event without these checks.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <vector>

namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Filter {

class AddToBuffer : public FilterBase {
public:
    // The element's "Target" children name the buffers ("ref"; "for" "Diagnostics").
    AddToBuffer(const XmlConfig::XMLNodeExt& element, const std::string& name);

    void Configure(ObjectLocator& locator) override;
    // Never calls the next filter and never throws.
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override;
    // Its targets (not the diagnostics buffers); it passes nothing on.
    void CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers) const override;

    const std::vector<Database::DataEventBufferInterface*>& GetTargets() const { return targets_; }
    const std::vector<Database::DataEventBufferInterface*>& GetDiagnosticsTargets() const { return diagnostics_; }

private:
    XmlConfig::XMLNodeExt element_;
    std::vector<Database::DataEventBufferInterface*> targets_;
    std::vector<Database::DataEventBufferInterface*> diagnostics_;
};

}  // namespace Gateway::Filter
