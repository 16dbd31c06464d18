// "fetch" "system" and "rtu-time": the status page's identity, clock, uptime, network
// interfaces and the web server's switches; "chat": a page's message relayed to every other
// page; "grep_regex": the configurator's search of the setup.
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WsApi.h"
#include "web/WsJson.h"
#include "xmlconfig/TjInfoModel.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace Gateway::Web {
namespace {

using Settings = Gateway::System::Settings;

// The clock fields, of the process's local time now.
struct ClockTexts {
    // Written as hours, minutes and seconds, with a fraction when there is one: two days and three
    // hours give "51:00:00".
    std::string uptime;  // since the web server was made; hours not limited to 24
    std::string time;
    std::string date;
};

// All three texts come from one reading of the clock, so the time and the date cannot fall on
// different sides of midnight. The uptime is a difference of two local times, so the server's
// start has to be kept in local time as well.
ClockTexts Clock(const WebServer& server) {
    const boost::posix_time::ptime now =
        boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(protocol::UtcNow());
    return {boost::posix_time::to_simple_string(now - server.GetStartLocal()),
            boost::posix_time::to_simple_string(now.time_of_day()), boost::gregorian::to_simple_string(now.date())};
}

// Copies one setting into the reply. A setting that has no value, or whose reading throws, leaves
// the field out altogether, so one bad setting does not cost the page the rest of its answer. The
// field is a path in the tree: a dot in it would nest, which is why "sys.bootcount" is sent as
// "bootcount".
void PutText(ptree& tree, const char* field, const char* key) {
    Settings& settings = Settings::Instance();
    if (!settings.HasValue(key)) return;
    try {
        tree.put(field, settings.GetString(key));
    } catch (const std::exception&) {
    }
}

// The same for a number: a value that cannot be read as a 32-bit unsigned integer leaves the field
// out.
void PutUnsigned(ptree& tree, const char* field, const char* key) {
    Settings& settings = Settings::Instance();
    if (!settings.HasValue(key)) return;
    try {
        tree.put(field, settings.Get<uint32_t>(key));
    } catch (const std::exception&) {
    }
}

// The link state of an interface from its "carrier" file under the sysfs root: "1" OK, "0"
// without carrier; a file that cannot be read (as for an interface that is down) DOWN.
std::string LinkState(const std::string& name) {
    fs::path sys = "/sys";
    Settings& settings = Settings::Instance();
    try {
        if (settings.HasValue("path.sys")) sys = settings.GetString("path.sys");
    } catch (const std::exception&) {
    }
    // The name becomes one component of the path below, so a name that would lead to another
    // directory is answered without touching the file system.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return "DOWN";
    std::ifstream in(sys / "class/net" / name / "carrier");
    char c = 0;
    // Both steps are checked because the file of an interface that is down can be opened while
    // reading from it fails.
    if (!in || !in.get(c)) return "DOWN";
    if (c == '1') return "OK";
    if (c == '0') return "Cable unplugged";
    return "DOWN";
}

// One member per interface, named by it (a dot in the name nests), in the order the system
// lists its addresses.
void PutInterfaces(ptree& tree, const log4cxx::LoggerPtr& logger) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        LOG4CXX_INFO(logger, "getifaddrs failed");
        return;
    }
    // An interface appears several times in the list, once per address and once for its link
    // layer, and the entries fill the same member of the tree. For "eth0.100" the address lands
    // under "eth0", then "100", then "address".
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The system may list an interface without an address; there is no family to read then.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        const std::string name = entry->ifa_name;
        if (entry->ifa_addr->sa_family == AF_INET) {
            char host[NI_MAXHOST];
            // NI_NUMERICHOST gives the address in digits and asks no name server, so the reply
            // does not wait for one.
            const int code = ::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                                           NI_NUMERICHOST);
            if (code != 0) {
                LOG4CXX_ERROR(logger, "getnameinfo failed: " << code);
                tree.put(name + ".address", "N/A (" + std::to_string(code) + ")");
            } else {
                // put replaces what is there: of two IPv4 entries with the same name, the later
                // one's address and mask stay.
                tree.put(name + ".address", std::string(host));
            }
            if (entry->ifa_netmask == nullptr) {
                LOG4CXX_ERROR(logger, "no mask info");
                tree.put(name + ".mask", "N/A");
            } else {
                char mask[INET_ADDRSTRLEN];
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                if (::inet_ntop(AF_INET, &in->sin_addr, mask, sizeof mask) == nullptr) {
                    // The text is copied before anything is logged, as logging may change errno.
                    const std::string why = std::strerror(errno);
                    LOG4CXX_ERROR(logger, "inet_ntop failed to get mask: " << why);
                    tree.put(name + ".mask", "N/A (" + why + ")");
                } else {
                    tree.put(name + ".mask", std::string(mask));
                }
            }
            // Set with the IPv4 entry only: an interface that has no IPv4 address shows its
            // counters but no link state.
            tree.put(name + ".link", LinkState(name));
        } else if (entry->ifa_addr->sa_family == AF_PACKET && entry->ifa_data != nullptr) {
            // On Linux the data of an AF_PACKET entry is the link's statistics; other families
            // carry none of this kind, hence the test of the family before the cast.
            const auto* stats = static_cast<const rtnl_link_stats*>(entry->ifa_data);
            tree.put(name + ".rxpackets", stats->rx_packets);
            tree.put(name + ".txpackets", stats->tx_packets);
            tree.put(name + ".rxbytes", stats->rx_bytes);
            tree.put(name + ".txbytes", stats->tx_bytes);
        }
    }
    ::freeifaddrs(list);
}

const char* Flag(bool on) { return on ? "1" : "0"; }

// Builds the whole status reply in one go and answers once. The clock fields and the switches are
// always present, while the fields taken from settings and the interfaces appear only as far as
// they can be read.
void FetchSystem(WsMessage& message) {
    const WebServer& server = message.server;
    const ClockTexts clock = Clock(server);
    ptree reply = FetchReply(message);
    PutText(reply, "product", "product");
    reply.put("uptime", clock.uptime);
    PutText(reply, "software-version", "software-version");
    PutText(reply, "device-id", "device-id");
    PutText(reply, "cpu-board", "cpu-board");
    PutUnsigned(reply, "cpu-freq", "cpu-freq");
    PutText(reply, "uname", "uname");
    reply.put("time", clock.time);
    reply.put("date", clock.date);
    PutText(reply, "hostname", "hostname");
    PutUnsigned(reply, "bootcount", "sys.bootcount");
    PutInterfaces(reply, server.GetLogger());
    const WebSwitches& s = server.GetSwitches();
    // Inverted: the switch forbids outputs, while the field tells the page that it may control
    // them.
    reply.put("wsconf-control-outputs", Flag(!s.ForbidOutputs()));
    reply.put("wsconf-file-transfer", Flag(s.FileTransferAllowed()));
    reply.put("wsconf-logging", Flag(s.logging));
    reply.put("wsconf-syslog", Flag(s.syslog));
    reply.put("wsconf-events", Flag(s.events));
    reply.put("wsconf-generate-info", Flag(s.generalInfo));
    reply.put("wsconf-configuration", Flag(s.configuration));
    reply.put("wsconf-custom-content", Flag(s.customContent));
    reply.put("wsconf-web-configuration", Flag(s.webConfiguration));
    reply.put("wsconf-ssl", Flag(s.tls));
    message.request->Reply(reply);
}

// The clock part of the "system" reply alone, without reading settings or walking the interfaces.
void FetchRtuTime(WsMessage& message) {
    const ClockTexts clock = Clock(message.server);
    ptree reply = FetchReply(message);
    reply.put("uptime", clock.uptime);
    reply.put("time", clock.time);
    reply.put("date", clock.date);
    message.request->Reply(reply);
}

// "grep_regex": the setup entries whose id holds the text, with their related entries, as one
// text; or the error. Always answered.
void GrepRegex(WsMessage& message) {
    // Read before the try block: a message without "id" throws to the handler's caller instead of
    // producing the reply below.
    const std::string id = message.Tree().get<std::string>("id");
    ptree reply;
    reply.put("type", "grep_regex");
    reply.put("id", id);
    try {
        // The index is loaded before it is asked for. A failure to load, a null index and an error
        // in the search all end in the catch below, so the reply carries either "regex" or "error"
        // beside the echoed id.
        message.server.load_setup_index();
        const TjInfoModel* index = message.server.GetSetupIndex();
        if (index == nullptr) throw std::runtime_error("TjInfo model not initialised");
        reply.put("regex", TjInfoModel::Render(index->Expand(index->Grep(id))));
    } catch (const std::exception& e) {
        reply.put("error", e.what());
    }
    message.request->Reply(reply);
}

}  // namespace

// Registers the handlers with the dispatcher, each under its message type and topic. The functions
// above are local to this source and reach the dispatcher only through here.
void AddSystemFamilies(WsDispatch& dispatch) {
    dispatch.Add({"fetch", "system", FetchSystem});
    dispatch.Add({"fetch", "rtu-time", FetchRtuTime});
    // The payload is handed on as it came, with its binary flag. A relayed message gets no reply
    // from here; the other results are thrown as WsRefused. They share one refusal kind, so only
    // the text tells an oversized message from a spent allowance.
    dispatch.Add({"chat", "", [](WsMessage& message) {
                      switch (message.server.RelayChat(message.connection, message.payload, message.binary)) {
                      case WebServer::ChatRelay::Relayed:
                          return;
                      case WebServer::ChatRelay::TooLarge:
                          throw WsRefused(WsRefusal::TooLarge, "a chat message holds at most " +
                                                                   std::to_string(WebServer::kMaxChatBytes) + " bytes");
                      case WebServer::ChatRelay::PageSpent:
                          throw WsRefused(WsRefusal::TooLarge,
                                          "this page's chat allowance is spent for now: the message went to no page");
                      case WebServer::ChatRelay::AllSpent:
                          throw WsRefused(WsRefusal::TooLarge,
                                          "the chat allowance of all pages is spent for now: the message went to no page");
                      }
                  }});
    dispatch.Add({"grep_regex", "", GrepRegex});
}

}  // namespace Gateway::Web
