/*
 * Holds back the latest event until its deadline has passed, then sends it down the chain. Call
 * stores the event and starts the task; the task's handler locks the shared state, checks that the
 * filter still exists and runs Update, which either releases the event or starts the task again.
 * Events arrive and are released under one mutex, so the two cannot interleave.
 */
#include "filter/Stable.h"

#include "database/ChainErrorLog.h"
#include "runtime/Metrics.h"
#include "runtime/TaskIo.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <mutex>

namespace Gateway::Filter {

// The state the task's handler reaches; it outlives the filter, so a handler that runs after
// the filter is gone finds no owner and does nothing.
struct Stable::Shared {
    // Recursive because the handler already holds it when it calls Update, which locks it again.
    std::recursive_mutex mutex;
    // Read and cleared only under the mutex; null once the filter is being destroyed.
    Stable* owner = nullptr;
    boost::shared_ptr<Value::EventInterface> pending;
    boost::posix_time::ptime deadline{boost::posix_time::not_a_date_time};
    // Tells whether an event is due. The pending pointer cannot, since it stays set after a
    // release.
    bool waiting = false;
};

Stable::Stable(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskIo, const std::string& id)
    : FilterBase(id, "Stable"),
      node_(element),
      taskIo_(std::move(taskIo)),
      delay_(boost::posix_time::milliseconds(XmlConfig::ToUnsigned(element.GetChild("Time").GetText()))),
      shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
    // Without a task io there is no task, and a held event moves only when Update is called with
    // an error code after the deadline.
    if (taskIo_) {
        // The handler captures neither the filter nor a strong pointer, so it cannot keep the
        // state alive or touch a destroyed filter.
        std::weak_ptr<Shared> weak = shared_;
        task_ = taskIo_->AddErrTask("Stable " + id, [weak](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) {
                return;
            }
            std::shared_ptr<Shared> shared = weak.lock();
            if (!shared) {
                return;
            }
            std::lock_guard<std::recursive_mutex> lock(shared->mutex);
            if (shared->owner != nullptr) {
                shared->owner->Update(ec);
            }
        });
    }
}

Stable::~Stable() {
    {
        // Waits for a handler running on another thread to finish. One that gets the mutex
        // afterwards finds no owner.
        std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
        shared_->owner = nullptr;
        shared_->waiting = false;
        shared_->pending.reset();
    }
    if (task_ != nullptr) {
        task_->Cancel();
    }
}

void Stable::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
    if (shared_->waiting) {
        if (IsEnabledFor(log4cxx::Level::getTrace()) && shared_->pending) {
            LUMOX_FILTER_LOG(Trace, "Dropping event: " << *shared_->pending);
        }
        LUMOX_COUNT("input_stable_overwritten_while_waiting_total");
    }
    shared_->waiting = true;
    shared_->pending = event;
    // Counted from the newest event: with a Time of 500, events at 0 ms and 300 ms lead to one
    // release, of the second, after 800 ms.
    shared_->deadline = boost::posix_time::microsec_clock::universal_time() + delay_;
    LUMOX_FILTER_LOG(Debug, "Delaying event (" << *event << ") by " << delay_);
    LUMOX_COUNT("input_stable_delayed_total");
    if (task_ != nullptr) {
        task_->StartAt(shared_->deadline);
    }
}

void Stable::Update(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    LUMOX_FILTER_LOG(Trace, "Update");
    std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
    if (!shared_->waiting) {
        return;
    }
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    // The comparison is strict, so a wake-up early or exactly on the deadline restarts the task
    // instead of releasing.
    if (shared_->deadline < now) {
        if (IsEnabledFor(log4cxx::Level::getTrace())) {
            LUMOX_FILTER_LOG(Trace, "Delayed event (" << *shared_->pending << ") by " << delay_);
        }
        LUMOX_COUNT("input_stable_released_total");
        // A stopped or failing chain leaves the event waiting; failures are reported here, since
        // no object is on the stack of the task's thread.
        const boost::shared_ptr<Value::EventInterface> pending = shared_->pending;
        // The chain runs with the mutex held: a Call from another thread blocks until it returns
        // and cannot swap the event during the release.
        if (CallChain([&] { Next()->Call(pending); }, GetLogger(), GetName())) {
            shared_->waiting = false;
        }
    } else if (task_ != nullptr) {
        task_->StartAt(shared_->deadline);
    }
}

void Stable::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Stable\n" << "mDelay: " << boost::posix_time::to_simple_string(delay_) << "\n";
}

}  // namespace Gateway::Filter
