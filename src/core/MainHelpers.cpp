/*
 * Supports both ends of the program's run: log output about the environment and the loaded setup
 * at the start, and the common last step at the end. The run flag defined here links the two,
 * since it is true from load and cleanup clears it. cleanup also shuts log4cxx down, so nothing
 * that logs may be called after it.
 */
#include "core/MainHelpers.h"

#include "core/Signals.h"
#include "formula/ExpressionBase.h"
#include "runtime/Logging.h"
#include "runtime/TaskIo.h"
#include "setup/SetupIface.h"

#include <log4cxx/logmanager.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

// Atomic because the core holds it by reference and may read it on another thread while cleanup
// clears it.
std::atomic<bool> ApplicationRunning{true};

namespace Gateway::System {

void LogSslKeylogBanner(const log4cxx::LoggerPtr& logger) {
    const char* file = std::getenv("SSLKEYLOGFILE");
    // An empty variable counts as unset. The pointer is tested before it is dereferenced, as
    // getenv returns null for an unset name.
    if (!file || !*file || !logger) return;
    LOG4CXX_WARN(logger, "SSLKEYLOGFILE is set: TLS session secrets will be appended to '"
                             << file << "' for every in-process HTTPS endpoint that registers the keylog callback.");
}

}  // namespace Gateway::System

namespace XmlConfig {

namespace {

// Keeps both parts of a channel's logger name filled, since log4cxx splits names at the dots.
// Channel id "3" without a comment gives "3.not-available".
std::string OrNotAvailable(const std::string& text) {
    return text.empty() ? "not-available" : text;
}

}  // namespace

void Log(SetupIface& setup) {
    const auto logger = log4cxx::Logger::getLogger("Xml.Config");
    LOG4CXX_INFO(logger, "Setup global object count: " << setup.GetGlobalObjectCount());
    LOG4CXX_INFO(logger, "Setup formula object count: " << setup.GetFormulaObjectCount());
    LOG4CXX_INFO(logger, "Setup DI object count: " << setup.GetDiObjectCount());
    LOG4CXX_INFO(logger, "Setup AI object count: " << setup.GetAiObjectCount());
    LOG4CXX_INFO(logger, "Setup CI object count: " << setup.GetCiObjectCount());
    LOG4CXX_INFO(logger, "Setup DO object count: " << setup.GetDoObjectCount());
    LOG4CXX_INFO(logger, "Setup AO object count: " << setup.GetAoObjectCount());
    const unsigned channels = setup.GetSetupChannelCount();
    LOG4CXX_INFO(logger, "Setup channel count: " << channels);
    LOG4CXX_INFO(logger, "Setup QNV version status: " << OrNotAvailable(setup.GetQnvVersionStatus()));
    for (unsigned i = 0; i < channels; ++i) {
        const auto channelLogger = GetChildLogger(
            logger, OrNotAvailable(setup.GetChannelIdText(i)) + "." + OrNotAvailable(setup.GetChannelComment(i)));
        LOG4CXX_INFO(channelLogger, "Protocol count: " << setup.GetProtocolCount(i));
        LOG4CXX_INFO(channelLogger, "Port count: " << setup.GetPortCount(i));
        const unsigned containers = setup.GetObjectContainerCount(i);
        LOG4CXX_INFO(channelLogger, "Object containers count: " << containers);
        for (unsigned j = 0; j < containers; ++j)
            LOG4CXX_INFO(channelLogger, "Object count: " << setup.GetObjectCount(i, j));
    }
}

}  // namespace XmlConfig

void cleanup(log4cxx::LoggerPtr logger, const char* message, std::shared_ptr<Gw::TaskIo> taskIo, const char* error) {
    // Building a std::string from a null pointer is undefined, so null is turned into empty text
    // first. An empty error text then means a normal end.
    const std::string text = message ? message : "";
    const std::string errorText = error ? error : "";
    if (!errorText.empty()) {
        // Standard error comes first and needs no logger, so a failure before logging was set up
        // is still reported.
        std::cerr << text << " error: " << errorText << "\n";
        std::cerr.flush();
    }
    // Cleared before the tasks are cancelled, so that code watching the flag already sees the end
    // when its task is cancelled.
    ApplicationRunning.store(false);
    if (taskIo) {
        taskIo->CancelAll();
        // Taken after the cancelling and before the shutdown of log4cxx below, which has to stay
        // the last step for these lines to be written.
        const auto statistics = taskIo->PrintStatistics();
        if (logger) {
            unsigned number = 1;
            for (const auto& [name, line] : statistics)
                LOG4CXX_INFO(logger, number++ << " " << name << ": " << line);
        }
    }
    Lumox::Signals::SetShellForSignals(nullptr);
    Gateway::Filter::Expression::Statistics::Stop();
    if (logger) {
        if (!errorText.empty())
            LOG4CXX_ERROR(logger, text << " error: " << errorText);
        else
            LOG4CXX_INFO(logger, text);
    }
    StopLogConfigurationWatch();
    log4cxx::LogManager::shutdown();
}
