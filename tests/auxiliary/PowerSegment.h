#pragma once
// The power manager's status segment for one test: a managed shared-memory segment of its own
// name with both instances, written the way the power manager writes them.
#include <string>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <unistd.h>

#include "auxiliary/PowerStatusShm.h"

namespace lumox::test {

class PowerSegment {
public:
    explicit PowerSegment(const std::string& tag)
        : name_("lumox-test-pwr-" + tag + "-" + std::to_string(::getpid())) {
        boost::interprocess::shared_memory_object::remove(name_.c_str());
        segment_ = boost::interprocess::managed_shared_memory(boost::interprocess::create_only, name_.c_str(), 65536);
        status_ = segment_.construct<LumoxPowerStatus_struct>(boost::interprocess::unique_instance)();
        segment_.construct<LumoxPowerRequest_struct>(boost::interprocess::unique_instance)();
        *status_ = LumoxPowerStatus_struct{};
    }
    ~PowerSegment() { boost::interprocess::shared_memory_object::remove(name_.c_str()); }
    PowerSegment(const PowerSegment&) = delete;
    PowerSegment& operator=(const PowerSegment&) = delete;

    const std::string& Name() const { return name_; }
    LumoxPowerStatus_struct& Status() { return *status_; }
    void Beat() { ++status_->heartbeat; }

private:
    std::string name_;
    boost::interprocess::managed_shared_memory segment_;
    LumoxPowerStatus_struct* status_ = nullptr;
};

}  // namespace lumox::test
