/*
 * Builds the settings in two stages: the option library's variables map gathers the command line,
 * the user options file and the options file, then Transfer copies the result into Settings, where
 * relative default paths are joined to their directory. The map keeps the first explicit value
 * stored for a key and lets a later store replace only a default, so the order of the store calls
 * is the precedence. Settings are first touched after parsing has succeeded, so a parse error
 * leaves them as they were. The logger set-up keeps its root name under a mutex for later readers.
 */
#include "runtime/ProgramOptions.h"

#include "runtime/Logging.h"
#include "runtime/LogAppenders.h"
#include "runtime/OptionTable.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <log4cxx/helpers/exception.h>
#include <log4cxx/xml/domconfigurator.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace po = boost::program_options;

namespace Gateway::System {

namespace {

std::string Quoted(const std::filesystem::path& path) {
    return "\"" + path.string() + "\"";
}

// A key that is absent or has no value gives an empty path, so callers test for empty instead of
// catching an exception.
std::filesystem::path PathOf(const po::variables_map& vm, const char* key) {
    auto it = vm.find(key);
    if (it == vm.end() || it->second.empty()) return {};
    return it->second.as<std::filesystem::path>();
}

// Copies the parsed values into the settings: every key of the table is declared; a key with
// neither a value nor a default holds no value.
void Transfer(const po::variables_map& vm, Settings& settings) {
    for (const auto& spec : OptionTable()) {
        // Declare keeps a value that was set explicitly, so without the erase a value from an
        // earlier parse would survive this one.
        settings.Erase(spec.key);
        settings.Declare(spec.key, {}, spec.help);
        auto it = vm.find(spec.key);
        if (it != vm.end() && !it->second.empty()) settings.Set(spec.key, it->second.value(), it->second.defaulted());
    }
    // Relative defaults follow the directory settings, which may themselves have been given.
    for (const auto& spec : OptionTable()) {
        // Only a default that is still in force is resolved; a path the user gave is left exactly
        // as written, even if relative.
        if (spec.base == OptionBase::None || !spec.defaultText || !settings.IsDefaulted(spec.key)) continue;
        const char* rootKey = spec.base == OptionBase::VarDir ? kVarDirKey : kConfDirKey;
        // Read from the settings and not from the table, and only after the first loop has filled
        // them: with the var directory given as /data, a default of "log" becomes /data/log.
        std::filesystem::path root = settings.GetPath(rootKey);
        std::string rel = spec.defaultText;
        // An empty default means the directory itself; joining an empty path would add a trailing
        // slash. The value stays marked as a default.
        settings.Set(spec.key, rel.empty() ? root : root / rel, true);
    }
    // The application's time zone starts as the default one.
    settings.Erase("timezone.app");
    // Stored as a default, so a later Declare may still replace it, while a value given through
    // Set as not defaulted would be kept.
    settings.Declare("timezone.app", settings.GetAny("timezone.default"), "Application time zone");
}

// Takes the version from the first blank-delimited word of the version file. A missing file or an
// empty path leaves the text "no-fw-version".
void StoreFirmwareVersion(const po::variables_map& vm, Settings& settings) {
    if (vm.count("fw-version") && !vm["fw-version"].defaulted()) return;  // given on the command line
    std::string version = "no-fw-version";
    std::filesystem::path file = PathOf(vm, "fw-version.path");
    std::error_code ec;
    if (!vm.count("no-fw-version") && !file.empty() && std::filesystem::exists(file, ec)) {
        std::ifstream in(file);
        std::string word;
        in >> word;
        version = word;
    }
    settings.Set("fw-version", version);
}

std::mutex bootstrapMutex;
std::string bootstrapLoggerName = "Gateway";

}  // namespace

std::string AllowedOptionsText() {
    std::ostringstream text;
    text << BuildOptionGroups().Visible();
    return text.str();
}

Settings& ParseProgramOptions(int argc, const char* const argv[], Settings& settings,
                              const ProgramOptionsIo& io) {
    std::ostream& err = io.err ? *io.err : std::cerr;
    std::ostream& out = io.out ? *io.out : std::cout;
    const OptionGroups groups = BuildOptionGroups();
    const po::options_description all = groups.AllOptions();
    const po::options_description files = groups.FileOptions();

    po::variables_map vm;
    // Stored first so that the command line wins over both files. Table defaults enter the map
    // here too, but marked as defaulted, which lets the files replace them.
    po::store(po::parse_command_line(argc, argv, all), vm);

    if (vm.count("help")) {
        err << groups.Visible() << "\n";
        err.flush();
        if (io.exit)
            io.exit(1);
        else
            std::exit(1);
        // The settings are still untouched at this point.
        return settings;  // only an injected exit that returns gets here
    }

    const std::filesystem::path confPath = PathOf(vm, "conf-path");
    std::error_code ec;
    // The error_code overload reports a failed lookup as "not there" and does not throw. This is a
    // message only; parsing goes on without the file.
    if (!std::filesystem::exists(confPath, ec)) err << "File doesn't exist --conf-path: " << Quoted(confPath) << "\n";

    std::ifstream confFile(confPath);
    if (!confFile.is_open()) {
        err << "Can not open config file: " << Quoted(confPath) << "\n";
    } else {
        // First pass: only the name of the user options file.
        po::options_description userPathOnly;
        userPathOnly.add_options()("conf.user.path", po::value<std::filesystem::path>());
        // The last argument lets the other keys of the file pass unrecognised in this pass. A
        // conf.user.path from the command line is already in the map and stays.
        po::store(po::parse_config_file(confFile, userPathOnly, true), vm);
        // Reading to the end left the stream in a failed state, in which seekg would do nothing
        // and the second pass would find no lines.
        confFile.clear();
        confFile.seekg(0);
    }

    // Looked up only after the first pass, since the options file may name the user file.
    const std::filesystem::path userPath = PathOf(vm, "conf.user.path");
    std::ifstream userFile(userPath);
    // A user file that can't be opened is only noted on the output stream. One that opens is
    // parsed strictly: the false argument makes an unknown key throw.
    if (!userFile.is_open())
        out << "Can not open user config file: " << Quoted(userPath) << "\n";
    else
        po::store(po::parse_config_file(userFile, files, false), vm);

    // Stored after the user file, so its values fill only keys that neither the command line nor
    // the user file gave.
    if (confFile.is_open())
        po::store(po::parse_config_file(confFile, files, false), vm);
    else
        err << "Can not open config file: " << Quoted(confPath) << "\n";

    po::notify(vm);
    Transfer(vm, settings);
    // Must follow Transfer, which erases the table's keys and would drop a version stored earlier
    // under one of them.
    StoreFirmwareVersion(vm, settings);
    return settings;
}

}  // namespace Gateway::System

Gateway::System::Settings& ParseProgramOptions(int argc, const char* const argv[]) {
    return Gateway::System::ParseProgramOptions(argc, argv, Gateway::System::Settings::Instance());
}

log4cxx::LoggerPtr InitializeLogger(const char* path, const char* rootName) {
    // Configured once here and re-read by a watch of our own: the library's own watch thread
    // keeps the process from ending.
    RegisterLogClasses();
    try {
        log4cxx::xml::DOMConfigurator::configure(path ? path : "");
    } catch (const log4cxx::helpers::Exception& e) {
        // A broken configuration doesn't stop the start-up: the error goes to standard error and
        // the watch below is still set.
        std::cerr << "DOMConfigurator error: " << e.what() << "\n";
    }
    NoteLogConfigurationRead();
    WatchLogConfiguration(path ? path : "", std::chrono::milliseconds(30000));
    const std::string name = rootName ? rootName : "";
    {
        // The lock covers just the assignment; it is released before the logging calls below.
        std::lock_guard<std::mutex> lock(Gateway::System::bootstrapMutex);
        Gateway::System::bootstrapLoggerName = name;
    }
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(name);
    if (!logger) {
        std::cerr << "Logging initialization failed\n";
        throw std::runtime_error("Logging initialization failed");
    }
    LOG4CXX_INFO(logger, "Logger set up, configuration file: " << (path ? path : ""));
    return logger;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// InitializeLogger.
std::string GetBootstrapLoggerName() {
    std::lock_guard<std::mutex> lock(Gateway::System::bootstrapMutex);
    return Gateway::System::bootstrapLoggerName;
}
