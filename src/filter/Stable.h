#pragma once
// Debounces an input: an event goes on only after no newer event arrived for the stability
// time; each newer event replaces the waiting one and restarts the wait.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace Gw {
class TaskIo;
}
namespace Gateway {
class ErrTaskIo;
}

namespace Gateway::Filter {

class Stable : public FilterBase {
public:
    // The element's "Time" text: the stability time in milliseconds.
    Stable(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskIo, const std::string& id);
    // Cancels the task; a waiting event is dropped.
    ~Stable() override;

    // Holds the event back; nothing goes on from here.
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override {}
    // The task's handler: releases the waiting event once its deadline has passed.
    void Update(const boost::system::error_code& ec);
    void PrintOn(std::ostream& os) const override;

    boost::posix_time::time_duration GetDelay() const { return delay_; }

private:
    struct Shared;

    XmlConfig::XMLNodeExt node_;
    std::shared_ptr<Gw::TaskIo> taskIo_;
    boost::posix_time::time_duration delay_;
    std::shared_ptr<Shared> shared_;
    ErrTaskIo* task_ = nullptr;
};

}  // namespace Gateway::Filter
