/*
 * Supplies the behaviour behind the doubles that protocol tests run against, and swaps
 * process-wide hooks so that a test can watch what a protocol does. A factory installer comes
 * first, because an object gets its chain and its buffer from whichever factories are set when it
 * is made. From then on inputs end in a sink, where they can be read back as values or times.
 * Commands are pushed straight into an output's buffer and carry an originator sink, whose
 * recorded answers become short texts. The maps hold plain pointers to sinks and buffers owned
 * elsewhere, so they are good just as long as the objects behind them.
 */
#include "protocol/ProtocolDoubles.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "protocol/Strand.h"
#include "runtime/Timer.h"

namespace lumox::test {

// Members are built in the order the header declares them, whatever the order here: the two value
// doubles come before the database, so they exist when it receives them.
FakeGateway::FakeGateway()
    : tasks(std::make_shared<Gw::TaskIo>(1)),
      database(&Gateway::ObjectLocator::Instance(), mainValues, outputValues),
      zone(new boost::local_time::posix_time_zone("UTC0")) {}

FakeGateway::~FakeGateway() = default;

boost::asio::io_context& FakeGateway::GetIoContext() { return tasks->GetIoContext(); }

// Keeps a reference to the gateway and builds its strand on that gateway's io_context, so the
// gateway has to outlive the channel.
FakeChannel::FakeChannel(FakeGateway& gateway, const std::string& name, const XmlConfig::XMLNodeExt& node)
    : gateway_(gateway), name_(name), node_(node),
      strand_(std::make_unique<Gateway::Strand>(gateway.tasks->GetIoContext())),
      logger_(log4cxx::Logger::getLogger("test." + name)) {}

// Defined here because the header merely forward-declares Strand, and destroying the unique_ptr to
// it needs the complete type.
FakeChannel::~FakeChannel() = default;

nlohmann::json FakeChannel::ToJson() const { return nlohmann::json::object(); }

void SinkFilter::Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) {
    std::lock_guard<std::mutex> lock(mutex);
    if (throwNext) {
        // Cleared before the throw, so exactly one event fails and is lost; the next call stores
        // its event again.
        throwNext = false;
        throw std::runtime_error("sink broken");
    }
    events.push_back(event);
}

std::vector<boost::shared_ptr<Gateway::Value::EventInterface>> SinkFilter::Events() const {
    // The copy is made under the lock, so a caller can walk the result while a protocol thread
    // goes on adding events.
    std::lock_guard<std::mutex> lock(mutex);
    return events;
}

void InstallDiscardingFactories(std::size_t depth) {
    namespace Db = Gateway::Database;
    // The lambda captures nothing and drops what it is given, so unlike the recording factories it
    // depends on no test object that must stay alive.
    Db::SetFilterChainFactory([](const XmlConfig::XMLNodeExt&, const std::string& id, Gateway::Value::LatestValues&,
                                 const std::shared_ptr<Gw::TaskIo>&) {
        return std::unique_ptr<Gateway::Filter::FilterInterface>(std::make_unique<DiscardingFilter>(id));
    });
    // Depth is captured by value because the factory is used long after this call has returned.
    Db::SetBufferFactory([depth](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
        return std::unique_ptr<Db::DataEventBufferInterface>(std::make_unique<BufferDouble>(id, depth));
    });
}

void InstallRecordingFactories(std::map<std::string, SinkFilter*>& sinks, std::map<std::string, BufferDouble*>& buffers) {
    namespace Db = Gateway::Database;
    // The map is captured by reference: it must stay alive until the factories are replaced or
    // removed.
    Db::SetFilterChainFactory([&sinks](const XmlConfig::XMLNodeExt&, const std::string& id,
                                       Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
        auto sink = std::make_unique<SinkFilter>(id);
        // The raw pointer is noted before ownership moves to the caller. A second object with the
        // same id replaces the entry, and destroying the object leaves the entry dangling.
        sinks[id] = sink.get();
        return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
    });
    Db::SetBufferFactory([&buffers](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool,
                                    bool) {
        auto buffer = std::make_unique<BufferDouble>(id, 100);
        buffers[id] = buffer.get();
        return std::unique_ptr<Db::DataEventBufferInterface>(std::move(buffer));
    });
}

// Replaces both factories with empty functions, dropping the lambdas that refer to the caller's
// maps; call it before those maps go away.
void RemoveRecordingFactories() {
    Gateway::Database::SetFilterChainFactory({});
    Gateway::Database::SetBufferFactory({});
}

void SetTestClock(std::function<boost::posix_time::ptime()> now) {
    if (!now) {
        ::protocol::SetClock({});
        libcpp::SetTimerClock({});
        return;
    }
    ::protocol::SetClock(now);
    // The timers take a timeval, so the same source is converted to the time since 1970. The
    // lambda holds its own copy of the source.
    libcpp::SetTimerClock([now] {
        const auto since = now() - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(since.total_seconds());
        // Fractional ticks are microseconds at Boost's default resolution: a time ending in 17.25
        // s gives 250000 here.
        tv.tv_usec = static_cast<suseconds_t>(since.fractional_seconds());
        return tv;
    });
}

std::vector<double> ObjectRecorder::Values(const std::string& id) const {
    std::vector<double> values;
    auto found = sinks.find(id + "_filter");
    // An id without a sink gives an empty list, the same result as an object that received
    // nothing.
    if (found == sinks.end()) return values;
    // The prefix test is case-sensitive: "DI3" is read as an unsigned state, "di3" as a double.
    const bool digital = id.rfind("DI", 0) == 0;
    for (const auto& event : found->second->Events())
        values.push_back(digital ? static_cast<double>(event->GetUnsigned()) : event->GetDouble());
    return values;
}

std::vector<boost::posix_time::ptime> ObjectRecorder::Times(const std::string& id) const {
    std::vector<boost::posix_time::ptime> times;
    auto found = sinks.find(id + "_filter");
    if (found == sinks.end()) return times;
    for (const auto& event : found->second->Events()) times.push_back(event->GetTime());
    return times;
}

void ObjectRecorder::DigitalCommandAt(const std::string& id, uint8_t value, bool select,
                                      const boost::posix_time::ptime& time, bool activation) {
    const uint32_t bits = (activation ? uint32_t(Gateway::Value::Bitmask::Activation) : 0u) |
                          (select ? uint32_t(Gateway::Value::Bitmask::Select_Command) : 0u);
    auto command =
        boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(value), bits, time);
    // The command carries the address of the originator, which stays put while other outputs are
    // added because the map holds it through a unique_ptr.
    command->SetResponseFilter(&Origin(id));
    // An unknown output throws std::out_of_range here instead of inserting a null buffer.
    buffers.at(id + "_buf")->Push(command);
}

void ObjectRecorder::AnalogCommandAt(const std::string& id, double value, bool normalised, bool select,
                                     const boost::posix_time::ptime& time, bool activation) {
    const uint32_t bits = (activation ? uint32_t(Gateway::Value::Bitmask::Activation) : 0u) |
                          (select ? uint32_t(Gateway::Value::Bitmask::Select_Command) : 0u) |
                          (normalised ? uint32_t(Gateway::Value::Bitmask::Normalized) : 0u);
    auto command =
        boost::make_shared<Gateway::Value::AnalogControlEvent>(Gateway::Value::AnalogValueImpl(value), bits, time);
    command->SetResponseFilter(&Origin(id));
    buffers.at(id + "_buf")->Push(command);
}

SinkFilter& ObjectRecorder::Origin(const std::string& id) {
    // The lookup inserts an empty slot for a new id, which is filled at once; later calls return
    // the same sink, so answers add up over a test.
    auto& slot = origins[id];
    if (!slot) slot = std::make_unique<SinkFilter>(id + "_origin");
    return *slot;
}

std::vector<std::string> ObjectRecorder::Responses(const std::string& id) {
    std::vector<std::string> states;
    for (const auto& event : Origin(id).Events()) {
        const uint32_t bits = event->GetBits().Word();
        const bool negative = bits & Gateway::Value::Bitmask::Negative_Response;
        const bool finished = bits & Gateway::Value::Bitmask::Execution_Finished;
        const bool select = bits & Gateway::Value::Bitmask::Select_Command;
        // Select takes precedence: an answer with both the select and the finished bit reads
        // "select OK" or "select NACK", without "done".
        std::string text = select ? "select" : finished ? "exec done" : "exec";
        states.push_back(text + (negative ? " NACK" : " OK"));
    }
    return states;
}

}  // namespace lumox::test
