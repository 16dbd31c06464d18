#pragma once
// The routing filter at the end of an input chain: puts each event into its event buffers.
// It holds back what must not be buffered yet: events before the gateway is initialised
// (unless they carry Ingore_init) and the events of a formula's first calculation.
// Diagnostics buffers receive every event without these checks.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/container/small_vector.hpp>

#include <vector>

namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Filter {

class AddToBuffer : public FilterBase {
public:
    // Nearly every chain routes to one buffer: its address is kept in the filter itself.
    using Targets = boost::container::small_vector<Database::DataEventBufferInterface*, 1>;

    // The element's "Target" children name the buffers ("ref"; "for" "Diagnostics").
    AddToBuffer(const XmlConfig::XMLNodeExt& element, const std::string& name);

    void Configure(ObjectLocator& locator) override;
    // Never calls the next filter and never throws.
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override;
    // Its targets (not the diagnostics buffers); it passes nothing on.
    void CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers) const override;

    const Targets& GetTargets() const { return targets_; }
    const Targets& GetDiagnosticsTargets() const { return diagnostics_; }

private:
    Targets targets_;
    Targets diagnostics_;
    XmlConfig::XMLNodeExt element_;
};

}  // namespace Gateway::Filter
