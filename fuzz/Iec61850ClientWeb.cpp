// A page's request to the IEC 61850 client's web interface as the web server hands it over,
// and what the IED answers to the calls it makes: the topic and its data (a JSON text up to the
// first NUL byte of the input, after a byte of choices: bit 0 the user may change things, bit 1
// outputs are forbidden to the user), then the library's answers (see Iec61850ClientScript.h).
// The request reaches a client in work, on the web server's thread as the web server calls it;
// every request must get its one answer.
#include "FuzzSupport.h"
#include "Iec61850ClientScript.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <sstream>

#include "iec61850/ClientDoubles.h"
#include "protocol/WebApiRequest.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Timer.h"

namespace {

timeval g_clock{2000000000, 0};
boost::posix_time::ptime g_now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

class PageRequest : public Gateway::WebApiRequestBase {
public:
    PageRequest(boost::property_tree::ptree tree, bool mayChange, bool outputsForbidden)
        : tree_(std::move(tree)), mayChange_(mayChange), outputsForbidden_(outputsForbidden) {}
    const boost::property_tree::ptree& GetParams() const override { return tree_; }
    void Reply(const boost::property_tree::ptree& answer) override {
        ++answers;
        // Written as the web server writes it (and dropped where it cannot be written).
        std::ostringstream out;
        try {
            boost::property_tree::write_json(out, answer, false);
        } catch (const std::exception&) {
        }
    }
    // A text the web server sends as it stands.
    void Send(const std::string&) override { ++answers; }
    std::string GetUser() const override { return "operator"; }
    bool MayChange() const override { return mayChange_; }
    bool OutputsForbidden() const override { return outputsForbidden_; }

    int answers = 0;

private:
    boost::property_tree::ptree tree_;
    bool mayChange_;
    bool outputsForbidden_;
};

// One client in work for the process, with the model of the tests: the requests reach it as
// the web server's do, one after another.
struct Working {
    Working()
        : library(std::make_shared<lumox::fuzz::ScriptedProvider>(nullptr, 0)),
          client(Setup(), library, providers.control) {
        for (int i = 0; i < 80; ++i) {
            client->RunCurrentState();
            g_now += boost::posix_time::milliseconds(50);
            g_clock.tv_sec += (g_clock.tv_usec + 50000) / 1000000;
            g_clock.tv_usec = (g_clock.tv_usec + 50000) % 1000000;
        }
    }
    static lumox::test::ClientSetupText Setup() {
        lumox::test::ClientSetupText setup;
        setup.protocolInside = "<ReportControl path=\"LD0/LLN0$BR$brcb01\" datSetPath=\"LD0/LLN0$DS1\" "
                               "IEDSettings=\"false\" generalInterrogation=\"true\"/>";
        setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/>";
        setup.links = "<Object type=\"DI\" id=\"DI_pos\" oldId=\"0\"><Address>LD0/XCBR1$ST$Pos</Address>"
                      "<Filter class=\"Discard\"/><Buffer id=\"DI_pos_buf\"/></Object>";
        setup.registerObjects = true;
        return setup;
    }
    std::shared_ptr<lumox::fuzz::ScriptedProvider> library;
    lumox::test::FakeProviders providers;
    lumox::test::ClientUnderTest client;
};

Working& TheClient() {
    // Kept for the process and never destroyed: the registries it is entered in may be gone
    // at exit.
    static Working* working = [] {
        lumox::fuzz::QuietLogging();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.external-provider", boost::any(true));
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        lumox::test::InstallDiscardingFactories(10);
        lumox::test::SetTestClock([] { return g_now; });
        libcpp::SetTimerClock([] { return g_clock; });
        return new Working();
    }();
    return *working;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return 0;
    Working& working = TheClient();
    const uint8_t choice = data[0];
    const uint8_t* text = data + 1;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(text, 0, size - 1));
    const std::size_t textSize = end != nullptr ? static_cast<std::size_t>(end - text) : size - 1;
    boost::property_tree::ptree tree;
    try {
        // What the web server makes a request of: a websocket text (UTF-8) holding a JSON
        // object with a "type".
        const std::string message(reinterpret_cast<const char*>(text), textSize);
        if (!nlohmann::json::accept(message)) return 0;
        std::istringstream in(message);
        boost::property_tree::read_json(in, tree);
        (void)tree.get<std::string>("type");
    } catch (const std::exception&) {
        return 0;  // the web server answers it itself
    }
    const std::size_t rest = end != nullptr ? size - 1 - textSize - 1 : 0;
    working.library->Script(end != nullptr ? end + 1 : nullptr, rest);
    auto request = boost::make_shared<PageRequest>(tree, choice & 1, choice & 2);
    const std::string topic = tree.get<std::string>("topic", "");
    // "config" belongs to the protocol's base; "associate" and "release" go to the client's
    // thread, which this client has not.
    if (topic == "config") return 0;
    working.client->DoWebApi(request);
    if (topic != "associate" && topic != "release" && request->answers != 1) __builtin_trap();
    // The client works on between requests.
    working.client->RunCurrentState();
    return 0;
}
