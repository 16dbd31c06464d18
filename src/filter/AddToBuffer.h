#pragma once
// The routing filter at the end of an input chain: puts each event into its event buffers.
// It holds back what must not be buffered yet: events before the gateway is initialised
// (unless they carry Ingore_init) and the events of a formula's first calculation.
// Diagnostics buffers receive every event without these checks.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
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
    ~AddToBuffer() override;

    void Configure(ObjectLocator& locator) override;
    // Never calls the next filter and never throws.
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override;
    // Its targets (not the diagnostics buffers); it passes nothing on.
    void CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers,
                              bool throughReferences = false) const override;

    const Targets& GetTargets() const { return targets_; }
    const Targets& GetDiagnosticsTargets() const { return diagnostics_; }

    // The last value held back before the gateway was initialised is the object's value all the
    // same: once the gateway is initialised it goes into the targets, in place of their start
    // placeholders still waiting there, unless a newer value went in first. Delivers what this
    // filter holds; false when it held nothing.
    bool DeliverHeldBack();
    // The same for every filter of the process that holds a value back, in the order they
    // first held one; the gateway core calls it once it is initialised. Returns how many
    // delivered one.
    static std::size_t DeliverAllHeldBack();
    bool HoldsBack() const { return holding_.load(std::memory_order_acquire); }
    // Calls the function for every filter of this class that exists (under the lock that their
    // making and destruction take).
    static void ForEachFilter(const std::function<void(AddToBuffer&)>& visit);
    // Reorders the targets (the order in which each event goes into them) by the rank given,
    // lower first, otherwise keeping their order; for the calculations, whose argument buffers
    // a change reaches in their order of calculation.
    template <class Rank>
    void OrderTargets(Rank rank) {
        std::stable_sort(targets_.begin(), targets_.end(),
                         [&rank](Database::DataEventBufferInterface* a, Database::DataEventBufferInterface* b) {
                             return rank(a) < rank(b);
                         });
    }

private:
    // Puts the event into every regular target; whether one took it.
    bool PushToTargets(const boost::shared_ptr<Value::EventInterface>& event);
    void HoldBack(const boost::shared_ptr<Value::EventInterface>& event);

    Targets targets_;
    Targets diagnostics_;
    XmlConfig::XMLNodeExt element_;
    // The value held back, under heldMutex_; holding_ says that there is one (read per value).
    std::mutex heldMutex_;
    boost::shared_ptr<Value::EventInterface> held_;
    std::atomic<bool> holding_{false};
    bool listed_ = false;  // in the process's list of holding filters (under that list's lock)
};

}  // namespace Gateway::Filter
