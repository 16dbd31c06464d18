/*
 * Runs the timer cycle the generator points share: wait, generate, wait again. The one-shot task
 * is re-armed only after GenerateEvent returns, so the period counts from the end of a run.
 */
#include "auxiliary/GeneratorObject.h"

#include <boost/asio/error.hpp>

#include "database/ChainErrorLog.h"
#include "runtime/TaskIo.h"

namespace Gateway::Protocol::EventGenerator {

void GeneratorObject::TriggerTask() {
    if (task_ != nullptr) task_->Trigger();
}

void GeneratorObject::StopTask() {
    if (task_ != nullptr) task_->CancelAndWait();
}

void GeneratorObject::InitLogger(const Database::DbObject& object) {
    std::string name = object.GetId();
    const std::string comment = object.GetComment();
    // Id 17 with the comment Door gives the logger name 17_Door.
    if (!comment.empty()) name += "_" + comment;
    GetChildLogger(ownLogger_, object.GetLogger(), name);
}

std::string GeneratorObject::TaskName(const Database::DbObject& object) { return object.GetComment() + " EvGen"; }

void GeneratorObject::StartOneShotTask(Gw::TaskIo& tasks, const std::string& name) {
    task_ = tasks.AddErrTask(name, [this](const boost::system::error_code& ec) { OnTimer(ec); });
    task_->StartIn(GetPeriod());
}

void GeneratorObject::OnTimer(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    GenerateEvent();
    // Reads the period afresh, so a changed one applies from the next wait. When RearmsAfterRun
    // returns false, the derived class must arm the task itself.
    if (RearmsAfterRun()) task_->StartIn(GetPeriod());
}

void GeneratorObject::Run(const Database::DbObject& object, const std::function<void()>& step) {
    if (!object.HasValueHolder()) return;
    Filter::CallObjectChain(step, object);
}

}  // namespace Gateway::Protocol::EventGenerator
