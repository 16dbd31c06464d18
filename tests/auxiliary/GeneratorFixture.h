/*
 * Setup XML is built from short object descriptions and parsed, and the gateway, the channel and
 * the generator are then made from it, each on top of the one before. The factories installed for
 * a test hand out one sink per filter chain and note it in a map by chain id, and Make() ties each
 * sink to its object's value holder. Events then travel from an object through its chain into the
 * sink, where a test reads them. Time comes from a clock that only the test moves. Everything is
 * taken down in the reverse order, because the generator holds on to the channel and the channel
 * to the gateway.
 */
#pragma once
// An event generator built from an XML setup on the gateway and channel doubles, with a clock
// the test sets, every object's chain a sink that also keeps the object's latest value, and
// the unit's state files in a temporary directory.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/atomic/atomic.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "auxiliary/EventGenerator.h"
#include "database/HolderAccess.h"
#include "database/AccessFactories.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/WebApiRequest.h"
#include "runtime/Settings.h"
#include "support/TempDir.h"

namespace lumox::test {

// Keeps every event it is given and writes it into the object's value holder, as the value
// writer of a real chain does.
class HolderSink : public Gateway::Filter::FilterBase {
public:
    explicit HolderSink(const std::string& id) : FilterBase(id, "Sink") {}
    // The lock covers the list and the holder together. A set throwNext fails one call only, and
    // before anything is stored: the first call throws with Count() still 0, the next one brings
    // it to 1.
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("storage full");
        }
        events.push_back(event);
        // Until Make() has set the holder, events go into the list alone.
        if (holder != nullptr) Gateway::Database::StoreHolder(holder, event);
    }
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> Events() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::size_t Count() const { return Events().size(); }
    boost::shared_ptr<Gateway::Value::EventInterface> Last() const {
        // Works on the copy from Events(), which takes the mutex itself. Locking here as well
        // would hang, since std::mutex is not recursive. With no event yet the result is null.
        const auto all = Events();
        return all.empty() ? nullptr : all.back();
    }
    // Not owned: it points into the object, and so does not outlive the generator.
    Gateway::Database::ValueHolder* holder = nullptr;
    // Call() reads and clears it under the mutex, so a test sets it under the same lock.
    bool throwNext = false;
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> events;
    mutable std::mutex mutex;
};

// A web request that keeps its answers.
class RequestDouble : public Gateway::WebApiRequestBase {
public:
    RequestDouble(boost::property_tree::ptree tree, bool mayChange) : tree_(std::move(tree)), mayChange_(mayChange) {}
    const boost::property_tree::ptree& GetParams() const override { return tree_; }
    void Reply(const boost::property_tree::ptree& answer) override { replies.push_back(answer); }
    void Send(const std::string& text) override { sent.push_back(text); }
    bool MayChange() const override { return mayChange_; }
    std::vector<boost::property_tree::ptree> replies;
    std::vector<std::string> sent;

private:
    boost::property_tree::ptree tree_;
    bool mayChange_;
};

// The texts go into the XML as they are, so "more" can hold whole elements, and an "&" or "<" in
// the comment would have to be escaped by the test.
struct GenObj {
    std::string type;     // "DI", "AI", "CN", "ST", "DO", "AO"
    std::string profile;  // Profile text; "" for none
    std::string more;     // more child elements
    std::string comment;  // "" gives the id
};

class GeneratorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda refers to this fixture, so TearDown() has to take the clock away again.
        SetTestClock([this] { return Now(); });
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        // 60 events per minute give the period of one second that the tests take as the default.
        settings.Set("evgen.event-per-minute", boost::any(uint32_t(60)));
        // Greenwich; the sunrise and sunset figures of the counter tests hold for this place and
        // the date below.
        settings.Set("latitude", boost::any(51.4769));
        settings.Set("longitude", boost::any(0.0));
        settings.Set("var.lumox.path", boost::any(std::filesystem::path(dir.Path() / "var")));
        // Lies outside the var directory on purpose: it is the second place where the NTP flag is
        // looked for.
        settings.Set("path.ntp-invalid", boost::any(std::filesystem::path(dir.Path() / "tmp/ntp_invalid")));
        Gateway::Database::SetFilterChainFactory([this](const XmlConfig::XMLNodeExt&, const std::string& id,
                                                        Gateway::Value::LatestValues&,
                                                        const std::shared_ptr<Gw::TaskIo>&) {
            // The chain's owner gets the sink and the map keeps a bare pointer, noted before the
            // move. Such a pointer is good only while the generator lives.
            auto sink = std::make_unique<HolderSink>(id);
            sinks[id] = sink.get();
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
        });
        Gateway::Database::SetBufferFactory([](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&,
                                               bool, bool) {
            return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(std::make_unique<BufferDouble>(id, 100));
        });
    }
    // The generator goes first, as its tasks may still use the channel, the gateway and the clock.
    // The clock goes last, when nothing is left that could ask for it.
    void TearDown() override {
        generator.reset();
        channel.reset();
        gateway.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
        SetTestClock({});
    }

public:
    // Object ids are the type and the position: "DI_0", "CN_3".
    static std::string ObjectsXml(const std::vector<GenObj>& objects) {
        std::string xml;
        int n = 0;
        for (const GenObj& o : objects) {
            // One counter runs over all types, so a DI followed by a CN gives "DI_0" and "CN_1",
            // not "CN_0".
            const std::string id = o.type + "_" + std::to_string(n++);
            const std::string comment = o.comment.empty() ? id : o.comment;
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\" comment=\"" + comment + "\">";
            if (!o.profile.empty()) xml += "<Profile>" + o.profile + "</Profile>";
            // Each object starts at 0 with Invalid and NotTopical set. A test that sees value 0
            // later can tell that the setup's value was kept.
            xml += "<MxValue id=\"" + id + "_value\"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit>"
                   "</Bitmask></MxValue>";
            xml += o.more + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        }
        return xml;
    }

    // Builds, registers and configures the generator; protocolMore goes into its Protocol element.
    Gateway::Protocol::EventGenerator::Random& Make(const std::vector<GenObj>& objects,
                                                     const std::string& protocolMore = "") {
        const std::string text =
            "<Setup><Channel id=\"chan_1\" comment=\"generator\"><Device id=\"dev\"><Protocol id=\"evgen_1\" "
            "comment=\"evgen\"><Type>EventGenerator</Type>" +
            protocolMore + "</Protocol><Objects>" + ObjectsXml(objects) + "</Objects></Device></Channel></Setup>";
        // Make() may run several times in one test, so the last build is dropped first, users
        // before what they use. The sink map is cleared after the generator, whose chains owned
        // the sinks.
        generator.reset();
        channel.reset();
        gateway.reset();
        sinks.clear();
        Gateway::ObjectLocator::Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        gateway = std::make_unique<FakeGateway>();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Channel");
        channel = std::make_unique<FakeChannel>(*gateway, "chan_1", channelNode);
        generator = std::make_unique<Gateway::Protocol::EventGenerator::Random>(channel.get(), nullptr,
                                                                                channelNode.GetChild("Device"));
        generator->Register();
        // Needs Register() before it, so that objects and chains exist. An object without a chain,
        // such as an ST, is not in the map and is passed over.
        for (Gateway::Database::DbObject* object : generator->GetGeneratorAccess()->GetObjects()) {
            auto it = sinks.find(object->GetId() + "_filter");
            if (it != sinks.end()) it->second->holder = object->GetValueHolder();
        }
        generator->ConfigureProtocolNode();
        return *generator;
    }

    // Takes the object's id and adds the chain's suffix; at() throws std::out_of_range for an
    // object that has no chain.
    HolderSink& Sink(const std::string& id) { return *sinks.at(id + "_filter"); }
    // The index counts within one kind, unlike the number in the id: after a DI and an AI, the
    // counter "CN_2" is CounterAt(0). ST objects sit in the digital list too.
    Gateway::Protocol::EventGenerator::Digital& DigitalAt(std::size_t i) {
        return *generator->GetGeneratorAccess()->GetDigitalInputs().at(i);
    }
    Gateway::Protocol::EventGenerator::Analog& AnalogAt(std::size_t i) {
        return *generator->GetGeneratorAccess()->GetAnalogInputs().at(i);
    }
    Gateway::Protocol::EventGenerator::Counter& CounterAt(std::size_t i) {
        return *generator->GetGeneratorAccess()->GetCounters().at(i);
    }

    // Tasks ask for the time on their own threads while the test may be moving it, hence the lock
    // here and in SetNow().
    boost::posix_time::ptime Now() {
        std::lock_guard<std::mutex> lock(clockMutex);
        return now;
    }
    void SetNow(const boost::posix_time::ptime& t) {
        std::lock_guard<std::mutex> lock(clockMutex);
        now = t;
    }

    // Polls until the condition holds; false after the deadline.
    static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Measured on the steady clock, as the test clock stands still. The condition is tried
        // before the deadline is looked at, so it is tried at least once.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TempDir dir;
    std::mutex clockMutex;
    // Noon, so a counter of seconds since the day began stands at 43200.
    boost::posix_time::ptime now{boost::gregorian::date(2024, 6, 21), boost::posix_time::hours(12)};
    XmlConfig::XMLNodeExt setupXml;
    std::map<std::string, HolderSink*> sinks;
    // Members are destroyed from the last to the first, so this order of declaration also takes
    // the generator before the channel and the gateway.
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<FakeChannel> channel;
    std::unique_ptr<Gateway::Protocol::EventGenerator::Random> generator;
};

}  // namespace lumox::test
