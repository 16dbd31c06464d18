// The slave's object wrappers: what they read of their setup and what a read reports.
#include "modbus/SlaveObjects.h"

#include "database/ObjectSetupXml.h"
#include "port/Buffer.h"
#include "support/BufferDouble.h"
#include "support/LogCapture.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Gateway::Protocol::Modbus;
namespace Db = Gateway::Database;
namespace Value = Gateway::Value;
using lumox::test::BufferDouble;
using lumox::test::LogCapture;

namespace {

// One object element with its value holder and buffer.
struct Fixture {
    // The links hold the addresses of this fixture's own holder and buffer, so an object built
    // from them must not be used once the fixture is gone. With withBuffer false the buffer link
    // is null, which is how the tests set up an object that has no queue behind it.
    explicit Fixture(const std::string& xml, bool withBuffer = true)
        : element(std::make_unique<XmlConfig::XMLNodeExt>(xml.c_str())) {
        links.setupLogger = log4cxx::Logger::getLogger("test.modbus.setup");
        links.holder = &holder;
        links.buffer = withBuffer ? &buffer : nullptr;
    }
    Db::ObjectSetup Setup() const { return Db::ReadObjectSetup(*element); }

    std::unique_ptr<XmlConfig::XMLNodeExt> element;
    Db::ValueHolder holder;
    BufferDouble buffer{"b"};
    Db::ObjectLinks links;
};

// Turns the buffer's content into spaced hex pairs, high digit first, so a failed comparison shows
// the bytes themselves: 0xC0 gives digits[12] and digits[0], "C0". An empty buffer gives an empty
// string.
std::string Bytes(const Gateway::Port::Buffer& buffer) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (uint32_t i = 0; i < buffer.Size(); ++i) {
        if (i) text += ' ';
        text += digits[buffer.at(i) >> 4];
        text += digits[buffer.at(i) & 0xF];
    }
    return text;
}

// The fixed time stamp keeps the events independent of the clock. The bits carry flags such as
// Normalized, which change how the number is encoded.
boost::shared_ptr<Value::EventInterface> AnalogValue(double v, uint32_t bits = 0) {
    return Value::MakeAnalogEvent(v, bits, boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1)));
}

// The register is the address without its table digit, less one: 30010 gives 10 - 1 = 9. Without
// an address, 0 - 1 wraps to 65535 in 16 bits. The function comes from Fn and not from the
// address, so 300001 without Fn reports 0, and so does the unserved code 7. Type names are
// case-sensitive ("Int16" is TypeNone), while blanks around the numbers are ignored.
TEST(SlaveObjects, SetupGivesRegisterFunctionTypeAndAddressText) {
    struct Case {
        const char* children;
        uint16_t reg;
        uint32_t function;
        uint32_t type;
        const char* text;
    } cases[] = {
        {"<Address>40001</Address><Fn>3</Fn><Type>float32</Type>", 0, 3, TypeFloat32B, "fn:3 reg:0"},
        {"<Address>30010</Address><Fn>4</Fn><Type>int16</Type>", 9, 4, TypeInt16, "fn:4 reg:9"},
        {"<Address>300001</Address><Type>Int16</Type>", 0, 0, TypeNone, "fn:0 reg:0"},
        {"<Address>10005</Address><Fn>7</Fn>", 4, 0, TypeNone, "fn:0 reg:4"},
        {"<Address> 12 </Address><Fn> 16 </Fn><Type>uint32bb</Type>", 11, 16, TypeUInt32BB, "fn:16 reg:11"},
        {"", 65535, 0, TypeNone, "fn:0 reg:65535"},
    };
    for (const Case& c : cases) {
        Fixture f(std::string("<Object id=\"a\" type=\"AI\" comment=\"x\">") + c.children + "</Object>");
        Analog object(f.Setup(), f.links);
        EXPECT_EQ(object.GetRegister(), c.reg) << c.children;
        EXPECT_EQ(object.GetFunctionCode(), c.function) << c.children;
        EXPECT_EQ(object.GetDataType(), c.type) << c.children;
        EXPECT_EQ(object.GetAddressText(), c.text) << c.children;
        EXPECT_EQ(object.GetAddress(), c.text) << c.children;
    }
}

TEST(SlaveObjects, ConfigurationLinesAndTypeOverride) {
    // The objects log their setup while they are constructed, so the capture has to exist before
    // the first one is built.
    LogCapture log("test.modbus.setup");
    Fixture f(R"(<Object id="a" type="AI" comment="flow  mbtype:int32bb  m3"><Address>40003</Address><Fn>3</Fn><Type>int32</Type></Object>)");
    Analog flow(f.Setup(), f.links);
    EXPECT_EQ(flow.GetTypeOverride(), TypeInt32BB);
    // The line shows the type from the Type element, int32, and not the override from the comment.
    // The override is logged on its own as a number: int32bb is code 6.
    EXPECT_EQ(log.Count("flow  mbtype:int32bb  m3 (fn:3 reg:2, int32, 2W) Configured"), 1u);
    EXPECT_EQ(log.Count("Modbus AI type override to 6"), 1u);
    EXPECT_EQ(log.Count("Analog measurment object Configured: fn:3 reg:2"), 1u);

    Fixture g(R"(<Object id="b" type="AI" comment="level mbtype:Int16"><Address>40004</Address><Fn>1</Fn><Type>int32</Type></Object>)");
    Analog level(g.Setup(), g.links);
    EXPECT_EQ(level.GetTypeOverride(), TypeNone);
    // The tag is present but its name is not known in this spelling, so the override is still
    // logged, with code 0, and the object keeps TypeNone.
    EXPECT_EQ(log.Count("Modbus AI type override to 0"), 1u);
    EXPECT_EQ(log.Count("level mbtype:Int16 (fn:1 reg:3, int32, 1W) Configured"), 1u);

    Fixture h(R"(<Object id="c" type="DI" comment="door"><Address>1</Address><Type>bool</Type></Object>)");
    DigitalInput door(h.Setup(), h.links);
    // A digital input's line ends after the type name; it has no register width such as "2W".
    EXPECT_EQ(log.Count("door (fn:0 reg:0, bool) Configured"), 1u);
}

TEST(SlaveObjects, AnalogWriteUsesOverrideAndSubType) {
    Fixture f(R"(<Object id="a" type="AI" comment="mbtype:float32l"><Address>40001</Address></Object>)");
    Analog object(f.Setup(), f.links);
    f.holder = AnalogValue(1.5);
    Gateway::Port::BufferTemplate<16> out;
    EXPECT_EQ(object.Write(out, 0, false), 4);
    // 1.5 as a 32-bit float is 3F C0 00 00. The float32l override sends the lowest byte first,
    // which reverses the four bytes. The result of Write is the number of bytes, 4.
    EXPECT_EQ(Bytes(out), "00 00 C0 3F");

    Fixture n(R"(<Object id="n" type="AI" comment="x"><Address>40002</Address><SubType>Normalized</SubType></Object>)");
    Analog normalized(n.Setup(), n.links);
    // The flag on the value and the Normalized subtype of the object work together here: the
    // subtype narrows the answer to one register and the flag scales 1.0 to 0x7FFF.
    n.holder = AnalogValue(1.0, Value::Bitmask::Normalized);
    // The buffer is used again, so the four bytes of the first write are dropped before the next
    // comparison.
    out.Clear();
    EXPECT_EQ(normalized.Write(out, 1, false), 2);
    EXPECT_EQ(Bytes(out), "7F FF");
}

// A result of 0 does not mean an untouched buffer: asked for register 7, the object at register 0
// still puts one zero register into the answer and logs the mismatch.
TEST(SlaveObjects, AnalogWriteAtAnotherAddressWritesZero) {
    LogCapture log("test.modbus.setup");
    Fixture f(R"(<Object id="a" type="AI" comment="x"><Address>40001</Address></Object>)");
    Analog object(f.Setup(), f.links);
    f.holder = AnalogValue(1.5);
    Gateway::Port::BufferTemplate<16> out;
    EXPECT_EQ(object.Write(out, 7, false), 0);
    EXPECT_EQ(Bytes(out), "00 00");
    EXPECT_EQ(log.Count("Input address 7 is not equal to object address: 0"), 1u);
}

// With neither a latest value nor a queued one, the read gives zeros in the object's usual width.
// Without an override that is a 32-bit float, so four bytes.
TEST(SlaveObjects, AnalogWithoutValueWritesZeros) {
    Fixture f(R"(<Object id="a" type="AI" comment="x"><Address>40001</Address></Object>)");
    Analog object(f.Setup(), f.links);
    Gateway::Port::BufferTemplate<16> out;
    EXPECT_EQ(object.Write(out, 0, true), 4);
    EXPECT_EQ(Bytes(out), "00 00 00 00");
}

// A buffered read takes one queued value at a time, oldest first: 10 (0x0A), then 20 (0x14). The
// third read finds the queue empty and falls back to the holder's 30 (0x1E).
TEST(SlaveObjects, BufferedAnalogReadsOldestFirstThenLatest) {
    Fixture f(R"(<Object id="a" type="AI" comment="mbtype:int16"><Address>40001</Address></Object>)");
    Analog object(f.Setup(), f.links);
    f.holder = AnalogValue(30.0);
    f.buffer.Push(AnalogValue(10.0));
    f.buffer.Push(AnalogValue(20.0));
    std::string reads;
    for (int i = 0; i < 3; ++i) {
        // A new buffer for each round keeps the bytes of one read apart from those of the next.
        Gateway::Port::BufferTemplate<4> out;
        object.Write(out, 0, true);
        reads += Bytes(out) + "|";
    }
    EXPECT_EQ(reads, "00 0A|00 14|00 1E|");
    EXPECT_TRUE(f.buffer.IsEmpty());
}

// An unbuffered read answers with the latest value, 30, and also discards what was queued.
// Otherwise a later buffered read would report the older 10 after the master had already seen 30.
TEST(SlaveObjects, UnbufferedAnalogReadEmptiesTheBuffer) {
    Fixture f(R"(<Object id="a" type="AI" comment="mbtype:int16"><Address>40001</Address></Object>)");
    Analog object(f.Setup(), f.links);
    f.holder = AnalogValue(30.0);
    f.buffer.Push(AnalogValue(10.0));
    Gateway::Port::BufferTemplate<4> out;
    object.Write(out, 0, false);
    EXPECT_EQ(Bytes(out), "00 1E");
    EXPECT_TRUE(f.buffer.IsEmpty());
}

TEST(SlaveObjects, DigitalBitLatestOrBuffered) {
    Fixture f(R"(<Object id="d" type="DI" comment="x"><Address>1</Address></Object>)");
    DigitalInput object(f.Setup(), f.links);
    EXPECT_FALSE(ReadDigitalBit(object, false));  // no value yet
    f.holder = Value::MakeDigitalInputEvent(Value::DigitalValueImpl::On, 0, {});
    EXPECT_TRUE(ReadDigitalBit(object, false));
    f.buffer.Push(Value::MakeDigitalInputEvent(Value::DigitalValueImpl::On, 0, {}));
    f.buffer.Push(Value::MakeDigitalInputEvent(Value::DigitalValueImpl::Off, 0, {}));
    // The holder says Off while the oldest queued value is On, so the first buffered read can be
    // true only if it came from the queue.
    f.holder = Value::MakeDigitalInputEvent(Value::DigitalValueImpl::Off, 0, {});
    EXPECT_TRUE(ReadDigitalBit(object, true));
    EXPECT_FALSE(ReadDigitalBit(object, true));
    // The last value taken from the queue was Off, so a true result now has to come from the
    // holder.
    f.holder = Value::MakeDigitalInputEvent(Value::DigitalValueImpl::On, 0, {});
    EXPECT_TRUE(ReadDigitalBit(object, true));  // empty buffer: the latest value
    EXPECT_EQ(f.buffer.GetQueueSize(), 0u);

    // The buffer link is null here. A buffered read must then use the latest value instead of
    // reaching for a queue.
    Fixture g(R"(<Object id="e" type="DI" comment="x"><Address>2</Address></Object>)", false);
    DigitalInput unbuffered(g.Setup(), g.links);
    g.holder = Value::MakeDigitalInputEvent(Value::DigitalValueImpl::On, 0, {});
    EXPECT_TRUE(ReadDigitalBit(unbuffered, true));
}

TEST(SlaveObjects, OutputWrappersCarryTheirRegister) {
    Fixture f(R"(<Object id="o" type="DO" comment="x"><Address>5</Address><SubType exec="Select">x</SubType></Object>)");
    DigitalOutput out(f.Setup(), f.links);
    EXPECT_EQ(out.GetRegister(), 4);
    // The select mode comes from the exec attribute of SubType; the element's text is just "x".
    EXPECT_TRUE(out.IsSelect());
    Fixture g(R"(<Object id="p" type="AO" comment="x"><Address>40010</Address><SubType>Float</SubType></Object>)");
    AnalogOutput ao(g.Setup(), g.links);
    EXPECT_EQ(ao.GetRegister(), 9);
    EXPECT_EQ(ao.GetSubTypeText(), "Float");
}

}  // namespace
