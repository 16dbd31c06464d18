#include "core/LumoxAppMain.h"

#include "board/HalBase.h"
#include "core/CGateway.h"
#include "core/Bootstrap.h"
#include "core/MainHelpers.h"
#include "core/PwrManViaIoBoard.h"
#include "core/Reset.h"
#include "core/Signals.h"
#include "database/Database.h"
#include "protocol/GatewayIface.h"
#include "runtime/DateTime.h"
#include "runtime/LogAppenders.h"
#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "setup/LoadSetup.h"
#include "storage/DatabaseContext.h"
#include "storage/StorageErrors.h"
#include "storage/SyncDatabaseTask.h"
#include "xmlconfig/SetupNode.h"

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

namespace Lumox::App {

namespace {

namespace pt = boost::posix_time;
using Gateway::System::Settings;

void LogCoreLimits(const log4cxx::LoggerPtr& logger, const char* lead) {
    rlimit limits{};
    if (::getrlimit(RLIMIT_CORE, &limits) == 0) {
        LOG4CXX_INFO(logger, lead << static_cast<uint64_t>(limits.rlim_cur)
                                  << ", hard limit= " << static_cast<uint64_t>(limits.rlim_max));
    } else {
        LOG4CXX_ERROR(logger, std::strerror(errno));
    }
}

// A kept core dump is not overwritten; otherwise dumps are unlimited.
void SetCoreLimits(const Settings& settings, const log4cxx::LoggerPtr& logger) {
    LogCoreLimits(logger, "Old limits -> soft limit= ");
    rlimit limits{RLIM_INFINITY, RLIM_INFINITY};
    std::error_code ec;
    if (settings.HasValue("core.dump.path") && std::filesystem::exists(settings.GetPath("core.dump.path"), ec)) {
        LOG4CXX_INFO(logger, "Program will not override existing core dump");
        limits = rlimit{0, 0};
    }
    if (::setrlimit(RLIMIT_CORE, &limits) != 0) LOG4CXX_ERROR(logger, std::strerror(errno));
    LogCoreLimits(logger, "New limits -> soft limit= ");
}

struct Run {
    log4cxx::LoggerPtr logger;
    std::shared_ptr<Gw::TaskIo> taskIo;
    std::function<void()> afterCore;

    [[noreturn]] void End(int code, const char* label, const char* error) {
        // The core is gone here: Start destroyed it, or the unwinding did.
        if (afterCore) afterCore();
        cleanup(logger, label, taskIo, error);
        // No task runs any more; let the workers leave before the process's objects go.
        if (taskIo) {
            taskIo->Stop();
            taskIo->GetWorkerGroup().join_all();
        }
        std::exit(code);
    }

    [[noreturn]] void Start(int argc, const char* const argv[], const AppParts& parts);
};

void Run::Start(int argc, const char* const argv[], const AppParts& parts) {
    auto stage = [&parts](const char* name) {
        if (parts.afterStage) parts.afterStage(name);
    };

    // 1 to 3: locale, digests, crash and signal handlers.
    std::setlocale(LC_ALL, "C");
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    const unsigned crashHandlerErrors = Signals::InstallCrashHandler();
    bool signalsOk = true;
    std::string signalFailures;
    Signals::InstallSignalHandlers(signalsOk, signalFailures);
    Signals::KeepEarlyStopRequests();
    // A stop request during the start ends it in order at the next of these points.
    auto endIfStopRequested = [this] {
        if (Signals::PendingStopSignal() != 0) End(EXIT_NORMAL, "Program end reached", "");
    };

    // 4 and 5: settings and logging.
    Settings& settings = ParseProgramOptions(argc, argv);
    logger = InitializeLogger(settings.GetPathCStr("conf.log.path"), settings.GetCStr("log.root"));
    Gateway::System::LogSslKeylogBanner(logger);

    // 6 and 7.
    if (crashHandlerErrors != 0)
        LOG4CXX_ERROR(logger, "Signals init: " << Signals::CrashHandlerErrorText(crashHandlerErrors));
    if (!signalsOk) LOG4CXX_ERROR(logger, "Singals set: " << signalFailures);
    SetCoreLimits(settings, logger);

    // 8 to 12: what the process runs with, and the files of every start.
    Bootstrap::LogBasicInfo(settings, argc, argv);
    settings.ReadSystemInfo(logger);
    Bootstrap::SetProcessNiceValue(settings.GetInt("nice"));
    Bootstrap::WriteFeatureList();
    Bootstrap::UpdateAppStartCounter("start-count", settings);
    Bootstrap::UpdateAppStartCounter("total-start-count", settings);
    Bootstrap::KillAllMmsprovds();

    endIfStopRequested();
    // 13 and 14: the setup.
    std::unique_ptr<SetupIface> setup =
        LoadSetup(settings.GetCStr("conf.xml.path"), settings.GetCStr("conf.bin.path"),
                  settings.GetPathCStr("hw-conf"), settings.GetBool("force-binary"));
    endIfStopRequested();
    XmlConfig::Log(*setup);
    {
        const std::filesystem::path history = settings.GetPath("log.qnv-version-history.path");
        Bootstrap::QnvVersionToFile(history.parent_path().c_str(), history.c_str(),
                                    settings.GetPathCStr("log.qnv-version.path"), setup->GetQnvVersion());
    }

    // 15: the database context. Only a failure to build it resets the database files.
    std::unique_ptr<Gw::DatabaseContext> database = Gw::DatabaseContext::OpenAtStart(settings);
    stage("database");
    if (Signals::PendingStopSignal() != 0) {
        database.reset();
        setup.reset();
        End(EXIT_NORMAL, "Program end reached", "");
    }

    // 16 and 17: the board and the main task runner.
    boost::shared_ptr<libcpp::Hardware::HalBase> hal = libcpp::Hardware::HalBase::getHal();
    settings.Set("hw.revision", hal->baseboardRev);
    LOG4CXX_INFO(logger, "Hardware: " << hal->name << " rev" << hal->baseboardRev);
    const uint32_t threads = settings.GetUInt("thread.count");
    LOG4CXX_INFO(logger, "IO thread count: " << threads);
    taskIo = std::make_shared<Gw::TaskIo>(threads);

    // 18 to 21: device shell, power manager, reset component.
    auto shell = std::make_unique<Vx3>(hal, taskIo);
    shell->SetCoreFactory(parts.coreFactory);
    auto powerManager = std::make_unique<PwrMan::PwrManViaIoBoard>(taskIo);
    std::error_code ec;
    if (settings.HasValue("ordercode.batterypowered.path") &&
        std::filesystem::exists(settings.GetPath("ordercode.batterypowered.path"), ec)) {
        powerManager->SchedulePowerOff(libcpp::ParseDuration(settings.GetString("protocol.session.connect-timeout")));
    }
    auto reset = std::make_unique<Reset::CReset>(taskIo, powerManager.get());
    shell->SetResetComponent(reset.get());

    // 22 to 25: the gateway core.
    auto hardware = std::make_unique<SetupNode>(ReadHardwareConfiguration(settings.GetPathCStr("hw-conf")));
    auto ports = std::make_unique<SetupNode>(hardware->getChildNode("Ports"));
    shell->SetCore(setup.get(), *ports, ApplicationRunning);
    GatewayIface* core = shell->GetCore();
    Signals::SetShellForSignals(shell.get());
    // However the run ends, the signal handlers forget the shell before it is destroyed.
    struct ForgetShellAtEnd {
        ~ForgetShellAtEnd() { Signals::SetShellForSignals(nullptr); }
    } forgetShellAtEnd;
    taskIo->AddAutoTask("Flush appenders", [] { FlushAppenders(); }, pt::seconds(0), pt::seconds(1), true, true);

    // 26 and 27.
    core->SetDatabaseContext(database.get());
    core->SetPowerManager(powerManager.get());
    core->SetResetComponent(reset.get());
    auto syncTaskIo = std::make_unique<Gw::TaskIo>(1);

    // 28: configuration.
    try {
        core->Configure();
        stage("configured");
        if (!core->IsPriSecPrimary()) core->ConfigureChannels();
        if (!settings.GetBool("db.do-not-backup")) {
            const pt::time_duration interval = libcpp::ParseDuration(settings.GetString("db.sync.interval"));
            Gw::AddSyncDatabaseTask(*syncTaskIo, *database, core->GetDatabase(), interval);
        }
        if (!core->IsPriSecPrimary()) core->ConfigureTasks();
        shell->UpdateErrorLed();
    } catch (const std::exception& e) {
        shell->SetErrorLedOn();
        std::cerr << "Gateway configuration failed: " << e.what() << "\n";
        LOG4CXX_ERROR(core->GetLogger(), "Vx3::Configure " << e.what());
        throw;
    }
    stage("running");
    // The start-up's passing memory (the setup's parse, the first passes over every object) is
    // handed back to the system rather than kept for the run.
    malloc_trim(0);
    LOG4CXX_INFO(logger, "Start-up complete");

    // 29 to 31: run until a reset request stops the event loop. Then the channels stop polling
    // while the periodic sync still runs; the sync runner ends, and one last sync stores every
    // event still buffered in memory before the core and the database go.
    taskIo->GetWorkerGroup().join_all();
    core->StopPolling();
    syncTaskIo->Stop();
    syncTaskIo->GetWorkerGroup().join_all();
    if (!settings.GetBool("db.do-not-backup")) database->FinalSync(core->GetDatabase());
    LOG4CXX_INFO(core->GetLogger(), "Thread finished!");

    // 32: teardown. The signal handlers forget the shell before it goes.
    MakeFileAppendersImmediate();
    shell->SetErrorLedOn();
    syncTaskIo.reset();
    Signals::SetShellForSignals(nullptr);
    ports.reset();
    hardware.reset();
    reset.reset();
    powerManager.reset();
    shell.reset();
    hal.reset();
    database.reset();
    setup.reset();

    // 33.
    End(EXIT_NORMAL, "Program end reached", "");
}

}  // namespace

AppParts DefaultParts() {
    AppParts parts;
    parts.coreFactory = [](SetupIface* setup, boost::shared_ptr<libcpp::Hardware::HalBase> hal,
                           const SetupNode& hardwareConfig, std::shared_ptr<Gw::TaskIo> taskIo,
                           const std::atomic<bool>& running) -> std::shared_ptr<GatewayIface> {
        return std::make_shared<CGateway>(setup, hal, hardwareConfig, taskIo, running);
    };
    return parts;
}

void RunLumoxApp(int argc, const char* const argv[], const AppParts& parts) {
    // Every thread allocates from the one heap. Otherwise each of the two dozen threads that
    // allocates at the same time as another gets an arena of its own, which keeps the free space
    // of its own passes apart from the others' (about 2 MiB more with 10 000 points); most small
    // blocks come from the per-thread caches, which take no lock.
    mallopt(M_ARENA_MAX, 1);
    Run run;
    run.afterCore = parts.afterCore;
    try {
        run.Start(argc, argv, parts);
    } catch (const Gateway::Database::DbInitError& e) {
        run.End(EXIT_DB_INIT, "Database init", e.what());
    } catch (const Gateway::Database::DbCreateError& e) {
        run.End(EXIT_DB_CREATE, "Database create", e.what());
    } catch (const Gateway::Database::DbRuntimeError& e) {
        run.End(EXIT_DB_RUNTIME, "Run cmd in database", e.what());
    } catch (const boost::bad_any_cast& e) {
        run.End(EXIT_TYPE_CAST, "Type cast", e.what());
    } catch (const std::bad_alloc& e) {
        run.End(EXIT_MEMORY, "Memory allocation", e.what());
    } catch (const std::runtime_error& e) {
        run.End(EXIT_RUNTIME, "Runtime", e.what());
    } catch (const std::exception& e) {
        run.End(EXIT_EXCEPTION, "Exception", e.what());
    } catch (...) {
        run.End(EXIT_UNRECOGNIZED, "Unrecognized exception type", "unknown");
    }
}

}  // namespace Lumox::App
