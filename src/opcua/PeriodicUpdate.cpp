/*
 * Passes a repeated server callback on to the periodicalUpdateContext given as data, whose
 * EmitPeriodicValues does the work; with null data only the trace line is written.
 */
#include "opcua/Callbacks.h"
#include "opcua/CallbackGuard.h"
#include "opcua/Contexts.h"
#include "opcua/OpcUaServer.h"

namespace Gateway::Protocol::OpcUa {

void PeriodicalUpdateThread(UA_Server*, void* data) {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.OpcUa.Periodic");
    GuardedVoid(logger, "PeriodicalUpdateThread", [&] {
        LOG4CXX_TRACE(logger, "Do Periodic");
        if (auto* context = static_cast<ServerDetail::periodicalUpdateContext*>(data)) context->EmitPeriodicValues();
    });
}

}  // namespace Gateway::Protocol::OpcUa
