// The 1-Wire devices, bus and sensor objects on a fake bus directory with fake battery
// monitors; sensor steps are run by the test on a clock it moves.
#include "FakeW1Bus.h"

#include "board/w1/W1Bus.h"
#include "board/w1/W1SensorObject.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/local_time/posix_time_zone.hpp>
#include <gtest/gtest.h>

namespace lumox::test {
namespace {

using namespace Gateway::Protocol::w1;
using Gateway::Value::Bitmask;
namespace pt = boost::posix_time;

// The two digits before the dash are the 1-Wire family code, from which the bus decides what kind
// of device it has.
const char* kThermometer = "28-0000075c6b3e";
const char* kMonitor = "26-000000a1b2c3";

class W1Test : public ::testing::Test {
protected:
    // The clock reads the fixture's own member, so it has to be taken out again in TearDown before
    // the fixture is gone.
    void SetUp() override { SetTestClock([this] { return now; }); }
    void TearDown() override {
        // The sensor objects hold a raw pointer to the bus and must be destroyed before it.
        objects.clear();
        bus.reset();
        SetTestClock({});
    }

    // Replaces any earlier bus. Objects made by Add point to the old one, so a test that calls
    // this again has to clear them first.
    W1Bus& MakeBus() {
        bus = std::make_unique<W1Bus>(io, fake.Path(), fake.files, fake.InternalIdFile());
        return *bus;
    }

    // A sensor object of the element <kind id=... comment=...>more</kind>, with a recording chain.
    Sensor::SensorObjectBase& Add(const std::string& kind, const std::string& id, const std::string& more) {
        const std::string text = "<" + kind + " id=\"" + id + "\" comment=\"" + id + "\">" + more + "</" + kind + ">";
        elements.emplace_back(XMLNode::parseString(text.c_str(), kind.c_str()));
        sinks[id] = std::make_unique<SinkFilter>(id + "_filter");
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.1-wire." + id);
        // The holder is passed by address. A std::map does not move its elements when others are
        // added, so the pointer stays good as further objects are created.
        objects[id] = Sensor::MakeSensorObject(Sensor::CapOfElementName(kind), bus.get(), elements.back(), logger,
                                               &holders[id], sinks[id].get(), nullptr, logger, logger, "w1", zone,
                                               nullptr);
        return *objects.at(id);
    }
    // Runs one sensor step directly on the test's thread. The io_context is never run, so nothing
    // happens between steps.
    void Step(const std::string& id) { objects.at(id)->Read({}); }
    void Advance(const pt::time_duration& d) { now += d; }

    std::vector<double> Values(const std::string& id) const {
        std::vector<double> values;
        for (const auto& event : sinks.at(id)->Events()) values.push_back(event->GetDouble());
        return values;
    }
    std::vector<uint32_t> Bits(const std::string& id) const {
        std::vector<uint32_t> bits;
        for (const auto& event : sinks.at(id)->Events()) bits.push_back(event->GetBits().Word());
        return bits;
    }

    // A fixed start that only Advance moves, so the limits on time below can be hit to the
    // millisecond.
    pt::ptime now{boost::gregorian::date(2031, 3, 4), pt::hours(10)};
    boost::asio::io_context io;
    FakeW1Bus fake;
    std::unique_ptr<W1Bus> bus;
    boost::local_time::time_zone_ptr zone{new boost::local_time::posix_time_zone("UTC0")};
    std::vector<XmlConfig::XMLNodeExt> elements;
    std::map<std::string, std::unique_ptr<SinkFilter>> sinks;
    std::map<std::string, Gateway::Database::ValueHolder> holders;
    std::map<std::string, boost::shared_ptr<Sensor::SensorObjectBase>> objects;
};

TEST(W1Crc, PublishedVectors) {
    const struct {
        std::vector<uint8_t> bytes;
        uint8_t crc;
    } cases[] = {{{0, 0, 0, 0, 0, 0, 0, 0}, 0x00}, {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2}};
    for (const auto& c : cases) EXPECT_EQ(c.crc, Sensor::Crc8(c.bytes.data(), c.bytes.size()));
}

TEST(W1SlaveText, TemperatureAfterTheVerdict) {
    const std::string head = "72 01 4b 46 7f ff 0e 10 57 : crc=57 ";
    const std::string second = "\n72 01 4b 46 7f ff 0e 10 57 t=";
    // The number after t= is in thousandths of a degree: 23125 gives 23.125 and -1250 gives -1.25.
    EXPECT_FLOAT_EQ(23.125f, *Sensor::w1Family22::ParseSlaveText(head + "YES" + second + "23125\n"));
    EXPECT_FLOAT_EQ(-1.25f, *Sensor::w1Family22::ParseSlaveText(head + "YES" + second + "-1250\n"));
    // The space after NO keeps the verdict three characters long like YES, so only the verdict
    // differs from the good text.
    EXPECT_FALSE(Sensor::w1Family22::ParseSlaveText(head + "NO " + second + "23125\n"));
    // Digits followed by other characters are refused as a whole; the leading 2 is not taken as a
    // value.
    EXPECT_FALSE(Sensor::w1Family22::ParseSlaveText(head + "YES" + second + "2x\n"));
    EXPECT_FALSE(Sensor::w1Family22::ParseSlaveText("short"));
}

TEST_F(W1Test, FakeBusDrivesTemperatureHumidityAndLightObjects) {
    fake.AddThermometer(kThermometer, -1250);
    auto monitor = fake.AddBatteryMonitor(kMonitor);  // 25 degrees, VAD 2.35 V of VDD 5.00 V, current 100
    MakeBus();
    Add("Temperature", "T", std::string("<Address>") + kThermometer + "</Address>");
    Add("Humidity", "H", std::string("<Address>") + kMonitor + "</Address>");
    Add("Light", "L", std::string("<Address>") + kMonitor + "</Address>");
    Add("Temperature", "T26", std::string("<Address>") + kMonitor + "</Address>");
    for (const char* id : {"T", "H", "L", "T26"}) Step(id);

    EXPECT_EQ(std::vector<double>{-1.25}, Values("T"));
    ASSERT_EQ(1u, Values("H").size());
    // 2.35 V of 5.00 V is a ratio of 0.47, and (0.47 - 0.16) / 0.0062 gives 50. The correction for
    // 25 degrees divides by 1.0006, which leaves about 49.97.
    EXPECT_NEAR((0.47 - 0.16) / 0.0062 / (1.0546 - 25 * 0.00216), Values("H")[0], 0.01);
    ASSERT_EQ(1u, Values("L").size());
    // The default multiplier times the current of 100 gives 259.724.
    EXPECT_NEAR(2.59724 * 100, Values("L")[0], 0.01);
    EXPECT_EQ(std::vector<double>{25.0}, Values("T26"));
    for (const char* id : {"T", "H", "L", "T26"}) EXPECT_EQ(std::vector<uint32_t>{0}, Bits(id)) << id;

    // Three objects asked the monitor within one second: one read of the device (two answers).
    EXPECT_EQ(2, monitor->reads);
    // At 999 ms the stored reading still serves and the device is left alone; 2 ms later, at 1001
    // ms, it has expired and the next step makes two more reads.
    Advance(pt::milliseconds(999));
    Step("L");
    EXPECT_EQ(2, monitor->reads);
    Advance(pt::milliseconds(2));
    monitor->current = 300;
    Step("L");
    EXPECT_EQ(4, monitor->reads);
    // Window of two: the last two samples are those of this read. The object refuses the jump
    // (more than 100 per second); the step within the second repeated the stored value.
    EXPECT_NEAR(2.59724 * 300, bus->GetSensor(kMonitor)->GetLight(), 0.01);
    EXPECT_EQ(2u, Values("L").size());
}

TEST_F(W1Test, BatteryMonitorFailuresLeaveQuantitiesInvalid) {
    auto monitor = fake.AddBatteryMonitor(kMonitor);
    MakeBus();
    auto sensor = bus->GetSensor(kMonitor);
    float value = 0;
    monitor->vdd = 0;  // no supply reading: humidity is not computed
    // Missing supply voltage costs only the humidity; temperature and sense voltage from the same
    // reading remain usable.
    EXPECT_TRUE(sensor->TryGetValue(Temperature, value));
    EXPECT_FALSE(sensor->TryGetValue(Humidity, value));
    EXPECT_TRUE(sensor->TryGetValue(Sens1WVoltage, value));
    // More than the second for which a reading is kept, so the next query really reads the changed
    // device.
    Advance(pt::seconds(2));
    monitor->current = -5;  // negative current: no light sample
    monitor->vdd = 500;
    // The refusal concerns light alone: humidity from the same reading is valid again now that the
    // supply is back.
    EXPECT_FALSE(sensor->TryGetValue(Light, value));
    EXPECT_TRUE(sensor->TryGetValue(Humidity, value));
    Advance(pt::seconds(2));
    monitor->corruptCrc = true;
    // A wrong checksum discards the whole reading, so even the temperature, which survived the
    // other failures, is refused.
    EXPECT_FALSE(sensor->TryGetValue(Temperature, value));
}

TEST_F(W1Test, EachBatteryMonitorAveragesItsOwnLight) {
    fake.AddBatteryMonitor(kMonitor)->current = 100;
    fake.AddBatteryMonitor("26-000000a1b2c4")->current = 300;
    MakeBus();
    Add("Light", "L1", std::string("<Address>") + kMonitor + "</Address>");
    Add("Light", "L2", "<Address>26-000000a1b2c4</Address>");
    Step("L1");
    Step("L2");
    EXPECT_NEAR(2.59724 * 100, Values("L1").at(0), 0.01);
    EXPECT_NEAR(2.59724 * 300, Values("L2").at(0), 0.01);
}

TEST_F(W1Test, LightWindowSizeZeroIsRefused) {
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set(kLightMultiplierKey, boost::any(2.5f));
    settings.Set(kLightWindowSizeKey, 0u);
    LogCapture log;
    Sensor::w1Family26 device(kMonitor, fake.Path(), fake.files);
    // The device took its settings in the constructor, so they can be erased at once. They live in
    // a singleton and would otherwise carry over into later tests.
    settings.Erase(kLightMultiplierKey);
    settings.Erase(kLightWindowSizeKey);
    EXPECT_EQ(19u, device.WindowSize());
    EXPECT_FLOAT_EQ(2.5f, device.LightMultiplier());
    EXPECT_EQ(1u, log.CountExactly("sensors.light.window-size 0 refused, using 19", "ERROR"));
}

TEST_F(W1Test, BusClassifiesAndDetectsDevices) {
    fake.AddThermometer(kThermometer, 20000);
    fake.AddBatteryMonitor(kMonitor);
    fake.AddThermometer("28-0000075C6B3F", 20000);  // upper-case: no device id
    MakeBus();
    // The directory exists, yet the id is refused because its hex digits are upper-case.
    EXPECT_TRUE(bus->GetSensor("28-0000075C6B3F")->IsDummy());
    EXPECT_TRUE(bus->GetSensor("01-ab0000000001")->IsDummy());
    // Neither 01 device is on the bus, so the different results come from the id alone.
    EXPECT_FALSE(bus->GetSensor("01-ea0000000001")->IsDummy());
    EXPECT_EQ(kMonitor, bus->DetectSensor(Humidity)->GetId());
    EXPECT_FALSE(bus->DetectSensor(Temperature)->IsDummy());
    EXPECT_TRUE(bus->GetInternalSensor()->IsDummy());  // no id file, no "22-" device

    // The internal sensor is never detected for an object.
    fake.SetInternalId(std::string(kThermometer) + " further words");
    MakeBus();
    EXPECT_EQ(kThermometer, bus->GetInternalSensor()->GetId());
    // The thermometer is now the internal sensor and is passed over, so the battery monitor, which
    // also measures temperature, is chosen.
    EXPECT_EQ(kMonitor, bus->DetectSensor(Temperature)->GetId());
    // A request for no quantity suits no device and gives the same dummy object that the bus
    // returns for the name "dummy".
    EXPECT_EQ(bus->DetectSensor(0), bus->GetSensor("dummy"));
}

TEST_F(W1Test, IntervalTextsAreDurationsWhoseFirstFieldIsHours) {
    MakeBus();
    const struct {
        const char* text;
        // A bare "30" therefore means 30 hours, not 30 seconds, while an empty text gives the
        // default of 30 seconds.
        pt::time_duration interval;
    } cases[] = {{"30", pt::hours(30)}, {"00:00:05", pt::seconds(5)}, {"", pt::seconds(30)}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "T" + std::to_string(n++);
        auto& object = Add("Temperature", id, std::string("<Interval>") + c.text + "</Interval>");
        EXPECT_EQ(c.interval, object.GetNode().GetInterval()) << c.text;
    }
}

// A removed device: "sensor unavailable", and after FailCount failures one repeat of the last
// value flagged NotTopical (and Invalid); FailCount 0 counts as 1.
TEST_F(W1Test, RemovedDeviceRepeatsItsLastValueNotTopicalOnce) {
    const struct {
        unsigned failCount;
        unsigned failuresBeforeRepeat;
    } cases[] = {{2, 2}, {0, 1}};
    for (const auto& c : cases) {
        fake.AddThermometer(kThermometer, 21500);
        MakeBus();
        // Each case has its own id and with it its own sink, so the values of the first round do
        // not enter the counts of the second.
        const std::string id = "T" + std::to_string(c.failCount);
        Add("Temperature", id,
            std::string("<Address>") + kThermometer + "</Address><FailCount>" + std::to_string(c.failCount) +
                "</FailCount>");
        Step(id);
        ASSERT_EQ(std::vector<double>{21.5}, Values(id));  // a good value is never followed by a repeat
        fake.Remove(kThermometer);
        LogCapture log;
        // Goes two steps past the repeat to show that it is not sent again. With a FailCount of 2
        // there are four steps: one value after the first, two values from the second on.
        for (unsigned i = 1; i <= c.failuresBeforeRepeat + 2; ++i) {
            Advance(pt::seconds(60));
            Step(id);
            EXPECT_EQ(i < c.failuresBeforeRepeat ? 1u : 2u, Values(id).size()) << id << " step " << i;
        }
        EXPECT_EQ(c.failuresBeforeRepeat + 2, log.CountExactly("sensor unavailable, retry", "ERROR"));
        // After a failure the next attempt is scheduled 60 seconds ahead, the same distance by
        // which the loop moves the clock.
        EXPECT_EQ(pt::seconds(60), objects.at(id)->GetLastDelay());
        EXPECT_EQ((std::vector<double>{21.5, 21.5}), Values(id));
        EXPECT_EQ(uint32_t(Bitmask::Invalid | Bitmask::NotTopical), Bits(id).at(1));
        // Must come before the next MakeBus, which destroys the bus these objects point to.
        objects.clear();
    }
}

TEST_F(W1Test, AutoDetectedSensorBindsAgainWhenADeviceAppears) {
    MakeBus();  // an empty bus
    LogCapture log;
    Add("Temperature", "T", "<Address>auto-detect</Address>");
    EXPECT_EQ(1u, log.CountExactly("Suitable sensor not found for 'auto-detect'", "ERROR"));

    // The first step finds no device, looks again and binds the new one: no attempt was counted.
    fake.AddThermometer(kThermometer, 19000);
    // This step only binds the device and delivers nothing; the value 19.0 comes with the
    // following step.
    Step("T");
    EXPECT_EQ(1u, log.CountExactly("sensor unavailable, auto-detect", "ERROR"));
    EXPECT_EQ(1u, log.CountExactly("resetting quality counters, q=n/a", "WARN"));
    EXPECT_EQ(kThermometer, objects.at("T")->GetSensor()->GetId());
    Advance(pt::seconds(30));
    Step("T");
    EXPECT_EQ(std::vector<double>{19.0}, Values("T"));

    // The device goes; another one comes.
    fake.Remove(kThermometer);
    Advance(pt::seconds(30));
    // With no other device to turn to, this step can only report the loss; the replacement is
    // bound in the step after it appears.
    Step("T");
    EXPECT_EQ(1u, log.CountExactly("Sensor is unavailable", "ERROR"));
    fake.AddThermometer("28-0000075c6b40", 19500);
    Advance(pt::seconds(60));
    Step("T");
    EXPECT_EQ(1u, log.CountExactly("resetting quality counters, q=100%", "WARN"));
    Advance(pt::seconds(30));
    Step("T");
    // The last value has to come from the new device; 19.0 here would be a repeat from the one
    // that was removed.
    EXPECT_EQ(19.5, Values("T").back());
}

TEST_F(W1Test, LimitsClampAndBigChangesAreRefused) {
    fake.AddThermometer(kThermometer, 31500);
    MakeBus();
    Add("Temperature", "T",
        std::string("<Address>") + kThermometer + "</Address><Max>30</Max><ChangeRate>0.1</ChangeRate>");
    Step("T");
    // 31.5 exceeds the maximum, so the limit itself is delivered and Overflow marks it as clamped.
    EXPECT_EQ(std::vector<double>{30.0}, Values("T"));
    EXPECT_EQ(std::vector<uint32_t>{Bitmask::Overflow}, Bits("T"));
    fake.SetThermometer(kThermometer, 20000);  // 10 degrees in 30 s: more than 0.1 per second
    Advance(pt::seconds(30));
    LogCapture log;
    // From 30 to 20 in 30 seconds is about 0.33 per second, over the permitted 0.1, so the reading
    // is dropped with a warning and no event is sent.
    Step("T");
    EXPECT_EQ(1u, Values("T").size());
    EXPECT_EQ(1u, log.CountExactly("Unexpectedly big change (>0.1)", "WARN"));
}

}  // namespace
}  // namespace lumox::test
