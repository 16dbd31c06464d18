#pragma once
// Helpers the main program calls at fixed points of its run.
#include <log4cxx/logger.h>

#include <atomic>
#include <memory>

class SetupIface;
namespace Gw {
class TaskIo;
}

// True from program load until cleanup; the device shell and the gateway core get it as their
// run flag.
extern std::atomic<bool> ApplicationRunning;

namespace Gateway::System {
// WARN when the environment variable SSLKEYLOGFILE names a file; nothing otherwise.
void LogSslKeylogBanner(const log4cxx::LoggerPtr& logger);
}  // namespace Gateway::System

namespace XmlConfig {
// A summary of the loaded setup on the logger "Xml.Config" and one child logger per channel.
void Log(SetupIface& setup);
}  // namespace XmlConfig

// The last step of the program: the error line on standard error (when error is not empty),
// the run flag cleared, every task cancelled and its statistics logged, the shell forgotten by
// the signal handlers, the final log line and log4cxx shut down. It does not end the process.
void cleanup(log4cxx::LoggerPtr logger, const char* message, std::shared_ptr<Gw::TaskIo> taskIo, const char* error);
