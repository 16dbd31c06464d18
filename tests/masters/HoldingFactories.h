#pragma once
// The recording filter and buffer factories of the masters' tests, with sinks that also keep
// the last event as the object's current value (what the update filter does in a real chain):
// a status input then reads as set, and "not topical" has a value to mark.
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "database/HolderAccess.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/ObjectLocator.h"

namespace lumox::test {

// A sink that keeps the last event as its object's current value.
class HoldingSink : public SinkFilter {
public:
    HoldingSink(const std::string& id, Gateway::Database::ValueHolder* holder) : SinkFilter(id), holder_(holder) {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        SinkFilter::Call(event);
        if (holder_ != nullptr) Gateway::Database::StoreHolder(holder_, event);
    }

private:
    Gateway::Database::ValueHolder* holder_;
};

inline void InstallHoldingFactories(std::map<std::string, SinkFilter*>& sinks,
                                    std::map<std::string, BufferDouble*>& buffers) {
    namespace Db = Gateway::Database;
    InstallRecordingFactories(sinks, buffers);
    Db::SetFilterChainFactory([&sinks](const XmlConfig::XMLNodeExt&, const std::string& id,
                                       Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
        // The object's value holder, registered under the value's id before its chain is made.
        const std::string value = id.substr(0, id.rfind("_filter")) + "_value";
        Db::ValueHolder* holder = nullptr;
        if (Gateway::ObjectLocator::Contains(value))
            if (auto* typed = dynamic_cast<Gateway::TemplateId<Db::ValueHolder>*>(Gateway::ObjectLocator::Get(value)))
                holder = typed->Get();
        auto sink = std::make_unique<HoldingSink>(id, holder);
        sinks[id] = sink.get();
        return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
    });
}

}  // namespace lumox::test
