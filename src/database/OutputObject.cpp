#include "database/OutputObject.h"
#include "database/HolderAccess.h"

#include "database/ControlResponse.h"
#include "database/FilterInterface.h"
#include "runtime/Metrics.h"

#include <log4cxx/logger.h>

namespace Gateway::Database {

OutputObjectBase::OutputObjectBase(const ObjectSetup& setup, const ObjectLinks& links) : DbObject(setup, links) {
    Initialize();
}

boost::shared_ptr<Value::EventInterface> OutputObjectBase::GetCurrentCommand() const {
    return Gateway::Database::LoadHolder(&currentCommand_);
}

void OutputObjectBase::SetCurrentCommand(const boost::shared_ptr<Value::EventInterface>& command) {
    Gateway::Database::StoreHolder(&currentCommand_, command);
}

std::string OutputObjectBase::GetTimeMode() const {
    if (!HasSubType()) {
        return "any";
    }
    return GetSubTypeTime().empty() ? "no" : GetSubTypeTime();
}

std::string OutputObjectBase::GetExecMode() const {
    if (!HasSubType() || GetTimeMode() == "any" || GetSubTypeExec().empty()) {
        return "any";
    }
    return GetSubTypeExec();
}

std::string OutputObjectBase::GetAsduType() const {
    if (!HasSubType() || GetTimeMode() == "any") {
        return "any";
    }
    return GetSubTypeText();
}

std::string OutputObjectBase::GetPulse() const {
    return GetSubTypePulse().empty() ? "Inherited-default" : GetSubTypePulse();
}

uint32_t OutputObjectBase::GetFunctionParam() const {
    return GetSubTypeParam() + (GetSubTypeText() == "GI" ? 20u : 0u);
}

void OutputObjectBase::SendCommand(const boost::shared_ptr<Value::EventInterface>& command, const char* source,
                                   const char* text, const char* warnPrefix) {
    try {
        LUMOX_COUNT("control_commands_total");
        Filter::FilterInterface* chain = GetFilter();
        if (chain == nullptr) {
            Log(source ? source : "", command.get(), "Geneal Control error. Check address in configuration");
            return;
        }
        Log(source ? source : "", command.get(), text ? text : "");
        Filter::CallOrThrow(*chain, command);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), warnPrefix << e.what());
    }
}

bool OutputObjectBase::DoResponse(const Value::EventInterface& command, bool success, bool termination) {
    Filter::FilterInterface* responseChain = GetResponseFilter();
    const uint32_t commandBits = command.GetBits().Word();
    try {
        boost::shared_ptr<Value::EventInterface> response = MakeResponse(command);
        response->GetBits() = commandBits | ResponseBits(success, termination);
        response->SetTime(Value::UtcNow());
        CountControlResponse(commandBits, success, termination);
        if (responseChain == nullptr) {
            Log(log4cxx::Level::getInfo(), "response", response.get(), "no response chain");
            return false;
        }
        Log(log4cxx::Level::getInfo(), "response", response.get(), "sent");
        Filter::CallOrThrow(*responseChain, response);
        return true;
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "Response exception e: " << e.what());
        return false;
    }
}

}  // namespace Gateway::Database
