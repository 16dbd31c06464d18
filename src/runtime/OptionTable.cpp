/*
 * Describes the program's options once, in a table of rows, and turns the rows into
 * Boost.Program_options descriptions. BuildOptionGroups walks the table and puts each row into the
 * group it names, with a parser that Semantic picks by the row's kind and a default that
 * DefaultValue converts from the row's text. FindOption and DefaultValue also answer from the
 * table without any parsing. The value type of a kind is written down in both Semantic and
 * DefaultValue, and the two must agree. The member functions at the end join the groups into the
 * sets to parse or to print.
 */
#include "runtime/OptionTable.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <cstdint>

namespace boost {
// Lets an option hold a std::filesystem::path taken from the text as a whole. The library's
// general conversion reads through a stream, where an unquoted path ends at the first blank, so a
// value like "/opt/my files" would not get through. It stands in namespace boost because the
// library finds it there through the boost::any argument, and the int at the end makes it
// preferred to the general template, which takes a long.
void validate(boost::any& v, const std::vector<std::string>& values, std::filesystem::path*, int) {
    // Throws when the option already has a value from the same source, so a path given twice is an
    // error and the second does not silently win.
    program_options::validators::check_first_occurrence(v);
    // Throws unless there is exactly one value. The any must hold a std::filesystem::path itself,
    // since readers cast to exactly that type.
    v = boost::any(std::filesystem::path(program_options::validators::get_single_string(values)));
}
}  // namespace boost

namespace Gateway::System {

namespace po = boost::program_options;
using K = OptionKind;
using G = OptionGroup;
using B = OptionBase;

// The table is built on the first call and stays constant after it, so references and pointers to
// its rows can be kept. A new option needs just a row here. Its default text must convert to the
// type of its kind, because BuildOptionGroups converts the defaults of all rows and a bad number
// makes it throw. Keys should be unique, as FindOption stops at the first match.
const std::vector<OptionSpec>& OptionTable() {
    // A null default and an empty one differ. With null, as for "svg.screens.path", the option is
    // missing from the parsed values until somebody gives it; with "", as for "core.dump.path", it
    // is present and empty. A path with a base is relative to that directory: "stats/qnv-version"
    // lies below the variable data directory, and the empty text of "cmd.path" means that
    // directory itself. Within a group the help lists options in the order of the rows.
    static const std::vector<OptionSpec> table = {
        // Generic
        {"help", K::Flag, nullptr, "Print this help and exit", G::Generic},
        {"conf-path", K::Path, "/etc/lumox-gw.conf", "Options file", G::Generic},

        // Command line only
        {"hw-conf", K::Path, nullptr, "Hardware configuration file", G::CommandLine},
        {"force-binary", K::Switch, "false", "Load the binary setup even when an XML setup exists", G::CommandLine},
        {"fw-version", K::Text, nullptr, "Firmware version (replaces the firmware version file)", G::CommandLine},
        {"fw-version.path", K::Path, nullptr, "Firmware version file", G::CommandLine},
        {"no-fw-version", K::Flag, nullptr, "Do not read the firmware version file", G::CommandLine},
        {"no-watchdog", K::Flag, nullptr, "Do not run the watchdog supervision", G::CommandLine},

        // Start-up, configuration and state files
        {"conf.user.path", K::Path, "/etc/lumox-gw.user.conf", "User options file", G::Hidden},
        {"conf.log.path", K::Path, "log-conf.xml", "Log configuration file", G::ConfigFile, B::ConfDir},
        {"conf.xml.path", K::Path, "/setup.xml", "XML setup file", G::ConfigFile},
        {"conf.bin.path", K::Path, "/gwSetup.bin", "Binary setup file", G::ConfigFile},
        {"core.dump.path", K::Path, "", "Kept core dump; while it exists no new core dump is written", G::Hidden},
        {"nice", K::Int, "0", "Nice increment of the process", G::Hidden},
        {"start-count", K::Path, "stats/app_start_count", "Start counter file", G::Hidden, B::VarDir},
        {"total-start-count", K::Path, "stats/app_start_count_total", "Total start counter file", G::Hidden, B::VarDir},
        {"log.qnv-version.path", K::Path, "stats/qnv-version", "Setup tool version file", G::Hidden, B::VarDir},
        {"log.qnv-version-history.path", K::Path, "stats/qnv-version-history", "Setup tool version history file", G::Hidden, B::VarDir},
        {"var.lumox.path", K::Path, kDefaultVarDir, "Variable data directory", G::ConfigFile},
        {"etc.lumox.path", K::Path, kDefaultConfDir, "Configuration directory", G::ConfigFile},
        {"cmd.path", K::Path, "", "Command files directory", G::ConfigFile, B::VarDir},
        {"path.errors", K::Path, "errors", "Error files directory", G::ConfigFile, B::VarDir},
        {"ordercode.batterypowered.path", K::Path, "ordercode/battery_powered", "If file exists, device will be in battery powered mode", G::ConfigFile, B::VarDir},
        {"date-time-zone-spec.path", K::Path, "date_time_zonespec.csv", "Time zone info file", G::ConfigFile, B::ConfDir},
        {"sysinfo.path", K::Path, "sysinfo", "Directory of the unit's system information files", G::Hidden, B::ConfDir},
        {"path.sys", K::Path, "/sys", "Root of the kernel's sysfs", G::Hidden},
        {"path.sys.class.gpio", K::Path, "/sys/class/gpio", "Path to /sys/class/gpio", G::Hidden},
        {"path.proc.device-tree", K::Path, "/proc/device-tree", "Path to /proc/device-tree", G::Hidden},
        {"path.sys.firmware.devicetree", K::Path, "/sys/firmware/devicetree/base", "Path to /sys/firmware/devicetree/base", G::Hidden},
        {"path.gpio.definitions", K::Path, "gpio", "Directory of the GPIO definition files", G::Hidden, B::ConfDir},
        {"system.actions.record", K::Path, "", "Record clock, reboot, power and network actions to this file instead of doing them (empty: do them)", G::Hidden},

        // Logging
        {"log.root", K::Text, "Gateway", "Root logger name", G::ConfigFile},
        {"log.lumox.path", K::Path, "log", "Console log directory", G::ConfigFile, B::VarDir},
        {"log.var.path", K::Path, "log", "Error log directory", G::ConfigFile, B::VarDir},

        // Threads, tasks, watchdog, port I/O, metrics
        {"thread.count", K::UInt, "2", "Worker threads of the task runner", G::ConfigFile},
        {"core.shutdown.protocol-wait-ms", K::UInt, "10000", "How long the shutdown waits for the protocols' own threads, all together (ms)", G::ConfigFile},
        {"watchdog.interval", K::Text, "00:00:45", "Watchdog time-out of the supervised threads (hh:mm:ss)", G::ConfigFile},
        {"watchdog", K::Bool, "true", "Run the watchdog supervision", G::ConfigFile},
        {"watchdog.vpath", K::Path, "/tmp/.lumox_watchdog", "Virtual watchdog file", G::ConfigFile},
        {"portio.sleepms", K::UInt, "1", "Portio sleep in milliseconds (1..20)", G::ConfigFile},
        {"protocol.channel.fixed-steps", K::Bool, "false", "Channels step every millisecond also while their one port is closed (the old fixed steps)", G::ConfigFile},
        {"metrics.interval.seconds", K::UInt, "10", "Metrics emission period in seconds", G::ConfigFile},

        // Time
        {"timezone.default", K::Text, "EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00", "Default time zone (POSIX form)", G::ConfigFile},

        // Database and buffers
        {"db.sqlite.path", K::Path, ".lumox-db", "Database file", G::ConfigFile, B::VarDir},
        {"db.sqlite.delete.path", K::Path, "cleardb_1", "Database clear request file", G::ConfigFile, B::VarDir},
        {"db.sqlite.synchronous", K::Text, "1", "Sqlite synchronous pragma", G::ConfigFile},
        {"db.sqlite.pagesize", K::Text, "512", "Sqlite page size", G::ConfigFile},
        {"db.sqlite.cachesize", K::Text, "-2048", "Sqlite cache size", G::ConfigFile},
        {"db.sqlite.journalmode", K::Text, "WAL", "Sqlite journal mode", G::ConfigFile},
        {"db.sqlite.journalsizelimit", K::UInt, "838600", "Sqlite journal size limit", G::ConfigFile},
        {"db.sqlite.autovacuum", K::Text, "0", "Sqlite auto vacuum", G::ConfigFile},
        {"db.sqlite.walautocheckpoint", K::Text, "1000", "Sqlite WAL auto checkpoint", G::ConfigFile},
        {"db.sqlite.mmapsize", K::Text, "0", "Sqlite mmap size", G::ConfigFile},
        {"db.sqlite.buffers.maxsize", K::UInt, "300000", "Sqlite max buffer table entries", G::ConfigFile},
        {"db.sqlite.opc-ua-history.maxsize", K::UInt, "100000", "Sqlite max db buffer table entries limit", G::ConfigFile},
        {"db.sqlite.vacuum.inerval-hrs", K::UInt, "72", "Hours between database vacuums", G::ConfigFile},
        {"db.sqlite.maxserializeperrun", K::UInt, "9999", "Max objects serialized per run", G::ConfigFile},
        {"db.sqlite.analog", K::Bool, "false", "Store analog and counter values in the database", G::ConfigFile},
        {"db.sync.interval", K::Text, "00:00:00.333", "Database sync period (hh:mm:ss)", G::ConfigFile},
        {"db.sync.output.presync", K::Bool, "true", "Sync outputs before the first database sync", G::ConfigFile},
        {"db.do-not-backup", K::Switch, "false", "Do not sync the database", G::ConfigFile},
        {"db.buffer.policy", K::Text, "default", "default/sqlite/memory", G::ConfigFile},
        {"db.buffer.clear-on-event", K::Bool, "false", "Clear the buffer on a new event", G::ConfigFile},
        {"snapshot.init", K::Bool, "true", "Take initial snapshots", G::ConfigFile},

        // Telecontrol protocols
        {"protocol.session.connect-timeout", K::Text, "00:05:00", "Session connect timeout", G::ConfigFile},
        {"protocol.session.retry-period", K::Text, "00:15:00", "Session retry period", G::ConfigFile},
        {"protocol.session.period", K::Text, "24:00:00", "Session period", G::ConfigFile},
        {"protocol.session.max-length", K::Text, "00:30:00", "Maximum session length", G::ConfigFile},
        {"protocol.periodical-gi.offset", K::Text, "", "Periodical GI offset", G::ConfigFile},
        {"protocol.periodical-gi.use-interval", K::Bool, "false", "Periodical GI uses the interval", G::ConfigFile},
        {"protocol.iec104.k", K::UInt, "12", "Write depth (1-32767sec)", G::ConfigFile},
        {"protocol.iec104.w", K::UInt, "8", "Unacked read depth (1-32767sec)", G::ConfigFile},
        {"protocol.iec104.path", K::Path, "protocol/iec104", "IEC 104 files directory", G::ConfigFile, B::ConfDir},
        {"protocol.iec101b.tdc-workaround", K::Bool, "true", "IEC101-balanced TDC workaround", G::ConfigFile},
        {"protocol.iec101b.dfc-delay", K::UInt, "0", "IEC101-balanced DataFlowControl delay", G::ConfigFile},
        {"protocol.iec.flags.path", K::Path, "/run/lumox/iec", "IEC 104 slave: directory of the power_on and remote flag files (one directory per protocol id)", G::ConfigFile},
        {"protocol.iec.gi-timeout", K::UInt, "30", "IEC controlling stations: seconds a general interrogation may take before it is sent again (3 tries)", G::ConfigFile},
        {"protocol.iec.retranslation-max-age", K::UInt, "60", "IEC 60870-5: seconds an I/O-board setup, read-back or reset record waits for the protocol (or the gateway) it is for before it is dropped with a warning", G::ConfigFile},
        {"protocol.iec101ub.nodata-wait", K::UInt, "50", "IEC101/103-unbalanced slave: ms a class poll waits for data before NO_DATA", G::ConfigFile},
        {"iec61850.external-provider", K::Bool, "false", "Assume mmsprovd is managed externally (skip provider lifecycle)", G::ConfigFile},
        {"iec61850.provider.path", K::Path, "/usr/local/bin/mmsprovd", "Provider daemon the IEC 61850 clients start (absolute path)", G::ConfigFile},
        {"iec61850.provider.check-interval", K::UInt, "50", "IEC 61850 clients: every how many releases of an association (over all clients) the provider daemons are looked for in the process table", G::ConfigFile},
        {"iec61850.provider.options", K::Text, "", "Further options of the provider daemon, separated by blanks", G::ConfigFile},
        {"path.ntp-invalid", K::Path, "/tmp/lumox/ntp_invalid", "Flag file whose presence marks the clock as not synchronised", G::ConfigFile},

        // Redundant pair
        {"prisec.partner.address", K::Text, "", "Secondary unit: the IP address its partner connects from; without it the secondary serves no link", G::ConfigFile},
        {"prisec.term.path", K::Path, "prisec/last-term", "Redundant pair: the file that keeps the last term of the event ids the unit drew, so that a unit started again numbers its events above those of its earlier runs", G::Hidden, B::VarDir},
        {"prisec.redial.longest-ms", K::UInt, "4000", "Primary unit: the longest wait in ms between its attempts to dial a secondary that does not answer; the first comes 500 ms after a link ended and each attempt that does not open waits twice as long as the one before, up to this", G::ConfigFile},
        {"prisec.shared-key.path", K::Path, "", "Redundant pair: key file (mode 0600) whose proof the primary sends and the secondary checks when the link opens (empty: address check only)", G::ConfigFile},

        // Modbus
        {"protocol.modbus.sequential-poll-cnt", K::UShort, "15", "How many objects should be polled from modbus before issuing protocol change on channel #2893", G::ConfigFile},
        {"protocol.modbus.idle-on-timeout-sec", K::UShort, "20", "In serial mode after resp timeout protocol will discard incoming messages fot set amount of seconds #3462", G::ConfigFile},
        {"protocol.modbus.server.buffer.di", K::Bool, "false", "Send buffered or latest value", G::ConfigFile},
        {"protocol.modbus.server.buffer.ai", K::Bool, "false", "Send buffered or latest value", G::ConfigFile},

        // Web server, formulas, Python, simulation history
        {"webserver.buffer.cleanup.max-age-sec", K::UInt, "900", "Max age of web buffers in seconds", G::ConfigFile},
        {"webserver.buffer.cleanup.interval-sec", K::UInt, "60", "Web buffer clean-up period in seconds", G::ConfigFile},
        {"webserver.proxy.header-timeout-sec", K::UInt, "10", "Seconds the web proxy waits for a request header (after the TLS handshake)", G::ConfigFile},
        {"webserver.proxy.handshake-timeout-sec", K::UInt, "10", "Seconds the web proxy waits for a TLS handshake", G::ConfigFile},
        {"webserver.proxy.idle-timeout-sec", K::UInt, "120", "Seconds without traffic after which the web proxy closes an HTTP connection (never a websocket)", G::ConfigFile},
        {"webserver.proxy.request-timeout-sec", K::UInt, "20", "Seconds a request to the web pages (header and body, until its answer begins) may take, plus a second per request-min-rate bytes it brings (0: no limit)", G::ConfigFile},
        {"webserver.proxy.request-min-rate", K::UInt, "500", "Bytes per second a request's allowance grows by with the bytes it brings", G::ConfigFile},
        {"webserver.proxy.max-connections", K::UInt, "256", "Connections the web proxy keeps open at once (0: no limit)", G::ConfigFile},
        {"webserver.proxy.max-connections-per-address", K::UInt, "32", "Connections the web proxy keeps open at once for one client address (0: no limit)", G::ConfigFile},
        {"webserver.proxy.reserved-connections", K::UInt, "64", "Of the web proxy's connections, how many websockets never take (kept for requests and new logins)", G::ConfigFile},
        {"webserver.websocket.ping-interval-sec", K::UInt, "30", "Seconds between the pings the web server sends each open websocket (0: none)", G::ConfigFile},
        {"webserver.websocket.pong-timeout-sec", K::UInt, "10", "Seconds a websocket has to answer a ping before it is closed", G::ConfigFile},
        {"webserver.websocket.page-backlog-kib", K::UInt, "4096", "KiB that may wait to be sent to one websocket page that does not read; past it the page is closed with 1008 (0: no bound)", G::ConfigFile},
        {"webserver.websocket.total-backlog-mib", K::UInt, "64", "MiB that may wait to be sent to all websocket pages together; past it the page holding the most is closed with 1008 (0: no bound)", G::ConfigFile},
        {"webserver.websocket.chat-kib-per-sec", K::UInt, "64", "KiB of chat messages one websocket page may have relayed to the other pages a second, beyond a burst of one largest message; a chat message past it is refused (0: no bound)", G::ConfigFile},
        {"webserver.websocket.chat-total-kib-per-sec", K::UInt, "4096", "KiB of chat relays of all websocket pages together a second, a message counted once for every page it goes to; a chat message past it is refused (0: no bound)", G::ConfigFile},
        {"webserver.websocket.max-anonymous", K::UInt, "32", "Websockets open at once on a web server without a web user, whose pages anyone may open (0: no limit)", G::ConfigFile},
        {"webserver.sessions.unauth-per-address", K::UInt, "8", "Web sessions that never logged in which one client address may hold at once (0: no limit)", G::ConfigFile},
        {"webserver.syslog.path", K::Path, "/var/log", "Directory of the system log \"messages\" served as /syslog", G::ConfigFile},
        {"webserver.upload.path", K::Path, ".", "Directory of the web pages' uploads (setup.new.web.tar.xz.tmp, firmware.new.web.7z.tmp) that the pages apply; relative to the working directory", G::ConfigFile},
        {"webserver.info-script.path", K::Path, "/usr/local/bin/lumox/geninfo.sh", "Program that writes the system information page info.html into the web root (run at most once a minute)", G::ConfigFile},
        {"ssl.server.keys.path", K::Path, "/etc/ssl/private", "Server key directory", G::ConfigFile},
        {"ssl.server.cert.path", K::Path, "/etc/ssl/certs", "Server certificate directory", G::ConfigFile},
        {"www.path", K::Path, "www", "Web root directory", G::ConfigFile, B::ConfDir},
        {"svg.screens.path", K::Path, nullptr, "SVG screens directory", G::ConfigFile},
        {"webserver.kvtn.cls.addr", K::Text, "", "CLS address", G::ConfigFile},
        {"formula.sidecar.path", K::Path, "formula-sidecar.xml", "Path to formula sidecar XML file", G::ConfigFile, B::ConfDir},
        {"python.functions.path", K::Path, "python/functions", "Path to python functions", G::ConfigFile, B::ConfDir},
        {"python.server.path", K::Path, "/usr/local/bin/lumoxpythonserver", "Python calculation server program (absolute path)", G::ConfigFile},
        {"python.run.path", K::Path, "run", "Directory of the Python calculation server's socket, open to the program's user only", G::ConfigFile, B::VarDir},
        {"python.server.start-timeout-ms", K::UInt, "10000", "Wait for the Python calculation server to start, in milliseconds", G::ConfigFile},
        {"python.server.timeout-ms", K::UInt, "5000", "Time limit of one Python calculation, in milliseconds", G::ConfigFile},
        {"filter.integral.recalc-period", K::UInt, "10", "Integral recalculation period in seconds", G::ConfigFile},
        {"filter.integral.recalc-start", K::UInt, "120", "Integral recalculation start in seconds", G::ConfigFile},
        {"path.sim.history", K::Path, "sim_history", "Root directory for simulation history session data", G::ConfigFile, B::VarDir},
        {"simhist.max.sessions", K::UInt, "50", "Max session directories kept under path.sim.history before oldest are pruned", G::ConfigFile},
        {"simhist.max.snapshots.per.session", K::UInt, "500", "Max snapshot directories kept in the session being recorded before oldest are pruned (0: no limit)", G::ConfigFile},
        {"simhist.archive.max.bytes", K::UInt, "268435456", "Largest decompressed size in bytes of a simulation history archive that is read", G::ConfigFile},
        {"simhist.archive.max.parsed.bytes", K::UInt, "67108864", "Most bytes the parsed document of a simulation history archive may take; a larger one is refused", G::ConfigFile},

        // OPC UA
        {"protocol.opc-ua.path", K::Path, "protocol/opc-ua", "For persistent Client writes in OPC UA Server and Rules", G::ConfigFile, B::ConfDir},
        {"protocol.opc-ua.https-client.path", K::Path, "/etc/protocol/opc-ua/https-client/", "For persistent Client writes in OPC UA Server and Rules", G::ConfigFile},
        {"protocol.opc-ua.session.timeout", K::UInt, "3600000", "Session timeout ms. 3600000 default", G::ConfigFile},
        {"protocol.opc-ua.session.max", K::UInt, "50", "Most sessions an OPC UA server holds at once (1-1000)", G::ConfigFile},
        {"protocol.opc-ua.buffering.count", K::UInt, "20", "Amount of buffers to iterate before yielding", G::ConfigFile},
        {"protocol.opc-ua.https-peer-verif", K::Bool, "true", "Toggle peer verification", G::ConfigFile},
        {"protocol.opc-ua.simulate.rule.lux", K::Bool, "false", "Enable LuxControlRule simulations", G::ConfigFile},
        {"protocol.opc-ua.rules.max", K::UInt, "100", "Most rules an OPC UA server runs at once", G::ConfigFile},
        {"protocol.opc-ua.users", K::Text, "", "OPC UA users allowed to log in, name:hash entries separated by ';' (empty: anonymous clients, read only)", G::ConfigFile},
        {"protocol.opc-ua.pki.path", K::Path, "protocol/opc-ua/pki", "Directory of the OPC UA server's certificate and key", G::ConfigFile, B::ConfDir},

        // Auxiliary channels and location
        {"sms.local.path", K::Path, "sms", "SMS directory", G::ConfigFile, B::VarDir},
        {"sms.temp.path", K::Path, "/tmp/sms", "SMS temporary directory", G::ConfigFile},
        {"protocol.icmp.config-path", K::Path, "/etc/pinger/", "Pinger configuration directory", G::ConfigFile},
        {"protocol.icmp.procfs", K::Path, "/tmp/pingers", "Pinger state directory", G::ConfigFile},
        {"protocol.gprs.cdma-chat.path", K::Path, "/etc/ppp/peers/cdma_chat", "CDMA chat file: when it exists no GPRS modem protocol is made; the modem's chat scripts are written to its directory", G::ConfigFile},
        {"protocol.gprs.start-script.path", K::Path, "/usr/local/bin/ppp/StartPPP", "PPP start script whose existence the GPRS modem channel requires", G::ConfigFile},
        {"evgen.event-per-minute", K::UInt, "60", "How many events each data point generates per minute", G::ConfigFile},
        {"evgen.price.timeout-sec", K::UInt, "30", "Time limit of one price fetch of an event generator analog point (seconds)", G::ConfigFile},
        {"evgen.price.min-period-sec", K::UInt, "10", "Shortest period between price fetches of an event generator analog point (seconds)", G::ConfigFile},
        {"evgen.power-shm.name", K::Text, "lumox-pwr-shm", "Shared-memory segment in which the power manager publishes the power and battery status", G::ConfigFile},
        {"latitude", K::Double, "59.41178", "Device latitude", G::ConfigFile},
        {"longitude", K::Double, "24.684477", "Device longitude", G::ConfigFile},

        // Board I/O and local buses
        {"path.sys.bus.w1", K::Path, "/sys/bus/w1/devices", "Path to /sys/bus/w1/devices", G::ConfigFile},
        {"sensors.light.multiplier", K::Float, "2.59724", "Value from 1M/1024/Rsens*12.5, if Rsense is 4.7kOhm, then we get ~2.59724", G::ConfigFile},
        {"sensors.light.window-size", K::UInt, "19", "Rolling mean window size, or in other words, how many samples to average", G::ConfigFile},
        {"dali.i2c.bus", K::Text, "/dev/i2c-main", "Path to i2c device", G::ConfigFile},
        {"dali.i2c.addr", K::UShort, "8", "Dali i2c device address", G::ConfigFile},
        {"dali.priority.all", K::UShort, "0", "Dali default priority (for testing, 0: by standard, 1-5: force priority, 6-7: invalid, but may work)", G::ConfigFile},
        {"dali.bus0.i2c.bus", K::Text, "/dev/i2c-main", "Same as dali.i2c.bus", G::ConfigFile},
        {"dali.bus0.i2c.addr", K::UShort, "8", "Same as dali.i2c.addr", G::ConfigFile},
        {"dali.bus0.priority.all", K::UShort, "0", "Same as dali.priority.all", G::ConfigFile},
        {"dali.bus1.i2c.bus", K::Text, "/dev/i2c-main", "Same as dali.i2c.bus", G::ConfigFile},
        {"dali.bus1.i2c.addr", K::UShort, "11", "Same as dali.i2c.addr", G::ConfigFile},
        {"dali.bus1.priority.all", K::UShort, "0", "Same as dali.priority.all", G::ConfigFile},
    };
    return table;
}

// Finds the row by its exact, case-sensitive key, or gives null for an unknown one, which callers
// must check. The pointer leads into the static table, so it must not be deleted. The whole key is
// compared: if a row were given a short form in the library's "name,n" notation, it would no
// longer be found by its long name alone.
const OptionSpec* FindOption(const std::string& key) {
    for (const auto& spec : OptionTable())
        if (key == spec.key) return &spec;
    return nullptr;
}

namespace {

// Gives the default as the help shows it. For a path with a base this is also the text
// DefaultValue makes the real default from, so what is printed and what is used cannot drift
// apart. The directories are the built-in constants: a different "var.lumox.path" given by the
// user is not seen here. Both callers have ruled out a null text before they come here.
std::string DefaultShown(const OptionSpec& spec) {
    std::string text = spec.defaultText ? spec.defaultText : "";
    if (spec.kind == K::Path && spec.base != B::None) {
        // Any base other than VarDir gets the configuration directory, so a further base directory
        // would need its own branch here.
        std::filesystem::path root = spec.base == B::VarDir ? kDefaultVarDir : kDefaultConfDir;
        // "errors" with VarDir becomes kDefaultVarDir followed by "/errors". The empty text is
        // handled apart because joining a directory with an empty path would add a trailing slash.
        // An absolute text would replace the directory altogether, as is the rule for joining
        // paths.
        return text.empty() ? root.string() : (root / text).string();
    }
    return text;
}

// Makes the parser for a value of type T and attaches the row's default when it has one. T must be
// the very type DefaultValue stores for the kind: any_cast does not convert, so an int where a
// uint32_t is expected throws bad_any_cast. The concrete type is returned, not the base class, so
// that Semantic can still add an implicit value.
template <class T>
po::typed_value<T>* WithDefault(const OptionSpec& spec) {
    auto* v = po::value<T>();
    // The second argument is the text for the help. Without it the library would format the value
    // itself, which can put a path in quotes or show a double with more digits than the row has.
    // An option with a default is present in the parsed values even if nobody gave it, marked as
    // defaulted, and a later source can still replace it.
    if (spec.defaultText) v->default_value(boost::any_cast<T>(DefaultValue(spec)), DefaultShown(spec));
    return v;
}

// Picks the C++ type in which an option is parsed and stored. Code that reads the option must ask
// for that same type, for example as<uint16_t>() for a UShort, or the library throws. The returned
// object is newly allocated, and the option_description it is handed to takes ownership of it.
const po::value_semantic* Semantic(const OptionSpec& spec) {
    switch (spec.kind) {
    case K::Path: return WithDefault<std::filesystem::path>(spec);
    // Text is stored unchecked, blanks included. Times such as "00:00:45" are therefore plain
    // strings here, and a badly formed one is not noticed while parsing.
    case K::Text: return WithDefault<std::string>(spec);
    // Text that is no number, or one above 4294967295, is refused when the option is parsed.
    // Narrower limits named in a help text, such as 1..20, are not checked here.
    case K::UInt: return WithDefault<uint32_t>(spec);
    // Refuses numbers above 65535. A still smaller uint8_t would not do for small numbers such as
    // bus addresses: it is read as a character, so "8" would become 56 and "11" would fail.
    case K::UShort: return WithDefault<uint16_t>(spec);
    case K::Int: return WithDefault<int>(spec);
    // Needs a value when given on the command line. The library takes true/false, yes/no, on/off
    // and 1/0 in any case, and reads an empty value as true.
    case K::Bool: return WithDefault<bool>(spec);
    // Works with or without a value: "--force-binary" alone means true, "--force-binary=false"
    // means false, and leaving it out gives the default of the row. Unlike a Flag, it is always
    // present in the parsed values when its row has a default.
    case K::Switch: return WithDefault<bool>(spec)->implicit_value(true, "true");
    // Takes no value at all, so "--help=1" is an error. It gets no default either, even if the row
    // has a text, so the option is present only when it was given and readers can test for its
    // presence alone.
    case K::Flag: return po::value<bool>()->zero_tokens()->implicit_value(true, "");
    case K::Double: return WithDefault<double>(spec);
    // Kept apart from Double, since a value stored as float cannot be read with as<double>().
    case K::Float: return WithDefault<float>(spec);
    }
    // Reached only for a value that is none of the kinds above. A new kind needs a case both here
    // and in DefaultValue, because option_description needs a real object to work with.
    return nullptr;
}

}  // namespace

// Converts the default text of a row to the type its kind has in Semantic. The result is empty
// when there is no default, so callers must check for that before they cast it. A numeric text
// that does not convert throws bad_lexical_cast.
boost::any DefaultValue(const OptionSpec& spec) {
    if (!spec.defaultText) return {};
    // Copied into a std::string so that a Text default is stored as one. Returning the pointer
    // would store a const char*, which the cast to std::string in WithDefault rejects.
    const std::string text = spec.defaultText;
    switch (spec.kind) {
    case K::Path: {
        // Taken as written: "/setup.xml" stays absolute, while a relative text such as "." counts
        // from the working directory of the process.
        if (spec.base == B::None) return std::filesystem::path(text);
        return std::filesystem::path(DefaultShown(spec));
    }
    case K::Text: return text;
    // The whole text must be the number: "10" gives 10, while "10 s" or " 10" throws. This is
    // stricter than functions like strtoul, which stop at the first character they cannot use.
    case K::UInt: return boost::lexical_cast<uint32_t>(text);
    case K::UShort: return boost::lexical_cast<uint16_t>(text);
    // Signed, so a negative default could be written in the table for this kind.
    case K::Int: return boost::lexical_cast<int>(text);
    case K::Bool:
    // Only the exact text "true" is true. A row saying "yes" or "1" would get false here, although
    // the parser accepts both from a user, so rows must spell it "true" or "false".
    case K::Switch: return text == "true";
    // Empty even when the row has a text, in step with Semantic, which gives a Flag no default.
    case K::Flag: return {};
    case K::Double: return boost::lexical_cast<double>(text);
    // Must give a float: "2.59724" converted as a double would throw in WithDefault<float>.
    case K::Float: return boost::lexical_cast<float>(text);
    }
    return {};
}

// Builds new descriptions from the table on every call, each row going into exactly one group. For
// example, "watchdog.interval" lands in config as a string option with the default "00:00:45".
// Exceptions from converting a default pass through to the caller, so a bad row shows up as soon
// as the groups are built, even if nobody uses that option.
OptionGroups BuildOptionGroups() {
    OptionGroups groups;
    for (const auto& spec : OptionTable()) {
        // Stays null for a group without a case below, and it is used unchecked after the switch.
        // A new OptionGroup therefore needs both a member in OptionGroups and a case here.
        po::options_description* target = nullptr;
        switch (spec.group) {
        case G::Generic: target = &groups.generic; break;
        case G::ConfigFile: target = &groups.config; break;
        case G::Hidden: target = &groups.hidden; break;
        case G::CommandLine: target = &groups.commandLine; break;
        }
        // The library's add takes a boost::shared_ptr, hence boost::make_shared and not the std
        // one. The description takes over the raw pointer from Semantic and keeps its own copies
        // of the key and the help text.
        target->add(boost::make_shared<po::option_description>(spec.key, Semantic(spec), spec.help));
    }
    return groups;
}

// Joins all four groups, so a parser given this set knows every row of the table. The result
// shares the single descriptions with the groups by reference count, so it may outlive the
// OptionGroups object it came from.
po::options_description OptionGroups::AllOptions() const {
    po::options_description all;
    all.add(generic).add(config).add(hidden).add(commandLine);
    return all;
}

// The set without the generic and command-line groups. A parser given it does not know "conf-path"
// or "hw-conf", and reports them as unknown options unless told to let those pass. Hidden options
// such as "nice" are known, though the help does not list them.
po::options_description OptionGroups::FileOptions() const {
    po::options_description files;
    files.add(config).add(hidden);
    return files;
}

// The set for the help: hidden and command-line options are left out, so "force-binary" can be
// given but is not listed.
po::options_description OptionGroups::Visible() const {
    // The caption is printed as the heading above the groups added to it.
    po::options_description visible("Allowed options");
    visible.add(generic).add(config);
    return visible;
}

}  // namespace Gateway::System
