// "control": a page operates one of the web server's outputs. No answer when it is passed on: the
// outcome reaches the page as events of the output. A control that is not passed on is refused
// (WsRefused).
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WsApi.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

namespace Gateway::Web {
namespace {

constexpr uint32_t kActivationBit = 0x800;
constexpr uint32_t kSelectBit = 0x40;

// "YYYY-MM-DD hh:mm:ss[.fff]" as local time of the web server's time zone, in UTC.
boost::posix_time::ptime CommandTime(const WebServer& server, const std::string& text) {
    const std::size_t blank = text.find(' ');
    // This and the parse errors of the two calls below reach Control, which turns them into a
    // BadField refusal.
    if (blank == std::string::npos) throw std::invalid_argument("control time without a time of day: " + text);
    const boost::gregorian::date day = boost::gregorian::from_simple_string(text.substr(0, blank));
    const boost::posix_time::time_duration time = boost::posix_time::duration_from_string(text.substr(blank + 1));
    return server.LocalTimeToUtc(day, time);
}

// Checks the setup switch first, then reads the fields, the time and finally the output, so a
// request with several faults is refused for the first one met. The reads have no default: a
// missing or unreadable field throws a ptree_error, which leaves this function unchanged for the
// caller to answer. Failures in finding or operating the output become a WsRefused with a matching
// code.
void Control(WsMessage& message) {
    WebServer& server = message.server;
    if (server.GetSwitches().ForbidOutputs())
        throw WsRefused(WsRefusal::SwitchedOff, "outputs are forbidden by the setup (ForbidOutputs)");
    const boost::property_tree::ptree& tree = message.Tree();
    // The value is not used; the call is made because it throws when the message has no topic.
    tree.get<std::string>("topic");
    const std::string vType = tree.get<std::string>("vType");
    const std::string id = tree.get<std::string>("id");
    const bool activation = tree.get<bool>("bActivation");
    const bool select = tree.get<bool>("bSelect");
    const std::string t = tree.get<std::string>("t");
    // Both flags set give 0x840, activation alone 0x800, neither 0.
    const uint32_t bits = (activation ? kActivationBit : 0u) | (select ? kSelectBit : 0u);
    const log4cxx::LoggerPtr& logger = server.GetLogger();
    if (logger->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger, "control id: " << id << " vType: " << vType << " v: " << tree.get<std::string>("v")
                                             << " t: " << t << " act: " << activation << " sel: " << select);
    }
    boost::posix_time::ptime utc;
    try {
        // Has its own try block because a failure here is the fault of a field, whereas the
        // general handler further down would report it as Failed.
        utc = CommandTime(server, t);
    } catch (const std::exception& e) {
        throw WsRefused(WsRefusal::BadField, "\"t\" is not a local time of the unit: \"" + t + "\" (" + e.what() + ")");
    }
    try {
        const auto& objects = server.GetServices().objects;
        if (vType == "DO") {
            // The value is read before the output is looked up, so a value of the wrong kind is
            // reported even when the id is unknown too.
            const unsigned value = tree.get<unsigned>("v");
            // Without an object table no id can exist, so this takes the same path as an unknown
            // output.
            if (!objects) throw Database::ObjectNotFound();
            FindWebObject(objects->GetDigitalOutputs(), id).Control(value, bits, utc, "control", "recv", 0);
        } else if (vType == "AO") {
            const double value = tree.get<double>("v");
            if (!objects) throw Database::ObjectNotFound();
            FindWebObject(objects->GetAnalogOutputs(), id).Control(value, bits, utc, "control", "recv", 0);
        } else {
            throw WsRefused(WsRefusal::BadField, "vType \"" + vType + "\" is neither DO nor AO");
        }
        // Reached only when the output's Control returned without throwing, so refused or failed
        // controls leave no such line. The stream is set back to decimal after the bits.
        LOG4CXX_INFO(logger, "Web control of " << id << " (" << vType << " " << tree.get<std::string>("v") << ", bits 0x"
                                               << std::hex << bits << std::dec << ") by user "
                                               << message.request->GetUser());
    } catch (const WsRefused&) {
        // WsRefused is itself a std::exception: without this handler the refusal of a wrong vType
        // would fall to the last one and change from BadField to Failed.
        throw;
    } catch (const Database::ObjectNotFound& e) {
        LOG4CXX_WARN(logger, "Output find threw " << e.what());
        throw WsRefused(WsRefusal::UnknownObject, "no output " + id);
    } catch (const boost::property_tree::ptree_error&) {
        throw;  // a value of another kind: answered as such
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger, "Output find threw " << e.what());
        throw WsRefused(WsRefusal::Failed, e.what());
    }
}

}  // namespace

// The empty topic makes this one row serve every control request, whatever topic it names.
void AddControlFamily(WsDispatch& dispatch) {
    // A session that may not change anything has its controls refused, as ForbidOutputs does.
    dispatch.Add({"control", "", Control,
                  [](WsMessage&) { throw WsRefused(WsRefusal::NoAccess, "no access"); }});
}

}  // namespace Gateway::Web
