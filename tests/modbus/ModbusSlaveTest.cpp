// The Modbus slave on test doubles: its setup, register map, reads, writes answered on their
// outcome, exception answers, the receive loop and the communication status.
#include "SlaveDoubles.h"

#include "database/Events.h"
#include "protocol/ProtocolFactory.h"
#include "setup/SetupProtocol.h"
#include "port/TcpIpPort.h"
#include "port/TcpIpSetup.h"
#include "runtime/Metrics.h"
#include "runtime/Timer.h"
#include "support/LogCapture.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

using namespace lumox::test;
namespace Db = Gateway::Database;
namespace Value = Gateway::Value;
using Value::Bitmask;

namespace {

std::string Device(const std::string& objects, const std::string& protocol = "") {
    return "<Device><Protocol><Type>Modbus</Type>" + protocol + "</Protocol><Objects>" + objects +
           "</Objects></Device>";
}

void SetDigital(SlaveFixture& f, const std::string& id, bool on) {
    Db::DbObject* object = f.slave->GetSlaveAccess()->FindInputObjectById(id);
    *object->GetValueHolder() = Value::MakeDigitalInputEvent(on ? 2 : 1, 0, {});
}

void SetAnalog(SlaveFixture& f, const std::string& id, double v, uint32_t bits = 0) {
    Db::DbObject* object = f.slave->GetSlaveAccess()->FindInputObjectById(id);
    *object->GetValueHolder() = Value::MakeAnalogEvent(v, bits, {});
}

uint32_t Metric(const char* name) {
    auto all = MetricsRegistry::TakeSnapshot();
    auto it = all.find(name);
    return it == all.end() ? 0 : it->second;
}

class ModbusSlaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.modbus.server.buffer.di", boost::any(false));
        settings.Set("protocol.modbus.server.buffer.ai", boost::any(false));
    }
    SlaveFixture f;
};

TEST_F(ModbusSlaveTest, UnitIdentifierAutoSelectAndSettings) {
    LogCapture log("test.mb");
    struct Case {
        const char* protocol;
        const char* channel;
        uint8_t unit;
        bool autoSelect;
    } cases[] = {
        {"", "mb", 1, false},
        {"<Address>0</Address>", "mb", 1, false},
        {"<Address>17</Address><AutoSelect>true</AutoSelect>", "mb", 17, true},
        {"<AutoSelect>1</AutoSelect>", "mb", 1, true},
        {"<AutoSelect>0</AutoSelect>", "line (auto-select) 2", 1, true},
        {"<AutoSelect>yes</AutoSelect>", "mb", 1, false},
    };
    for (const Case& c : cases) {
        auto& slave = f.Make(Device("", c.protocol), c.channel);
        EXPECT_EQ(slave.GetUnitIdentifier(), c.unit) << c.protocol;
        EXPECT_EQ(slave.IsAutoSelect(), c.autoSelect) << c.protocol << c.channel;
        EXPECT_FALSE(slave.IsTcp());
    }
    Gateway::System::Settings::Instance().Set("protocol.modbus.server.buffer.ai", boost::any(true));
    auto& slave = f.Make(Device(""));
    EXPECT_TRUE(slave.IsBufferedAi());
    EXPECT_FALSE(slave.IsBufferedDi());
    EXPECT_GE(log.Count("Using MODBUS RTU"), 1u);
    EXPECT_GE(log.Count("auto-select enabled"), 1u);
    EXPECT_GE(log.Count("Buffer AI: 1"), 1u);
    EXPECT_TRUE(slave.IsInitialized());
}

TEST_F(ModbusSlaveTest, TcpPortChoosesTcpFraming) {
    RingPair rings;
    auto setup = new Gateway::Port::Network::TcpIpServerSetup(nullptr, 502, 1, Gateway::Port::Network::IpAddress("0.0.0.0"));
    auto port = std::make_shared<Gateway::Port::Network::TcpIpPort>(nullptr, setup, &rings.pair);
    auto& slave = f.Make(Device(""), "mb", port);
    EXPECT_TRUE(slave.IsTcp());
}

TEST_F(ModbusSlaveTest, RegisterMapFollowsTheAddressNotation) {
    LogCapture log("test.mb");
    auto& slave = f.Make(Device(Obj("c0", "DI", "1") + Obj("d0", "DI", "10001") + Obj("bad", "DI", "40001") +
                                Obj("ir9", "AI", "30010") + Obj("ir0", "AI", "300001") + Obj("hr4", "AI", "10005") +
                                Obj("hr", "AI", "40000") + Obj("cn", "CN", "1") + Obj("do3", "DO", "4") +
                                Obj("ao7", "AO", "40008") +
                                "<Object id=\"nobuf\" type=\"DO\" comment=\"nb\"><Address>9</Address></Object>"));
    ASSERT_EQ(slave.GetCoils().size(), 1u);
    EXPECT_EQ(slave.GetCoils()[0]->GetId(), "c0");
    EXPECT_EQ(slave.GetCoils()[0]->GetRegister(), 0);
    ASSERT_EQ(slave.GetDiscreteInputs().size(), 1u);
    EXPECT_EQ(slave.GetDiscreteInputs()[0]->GetRegister(), 0);
    ASSERT_EQ(slave.GetRejectedInputs().size(), 1u);
    ASSERT_EQ(slave.GetInputRegisters().size(), 2u);
    EXPECT_EQ(slave.GetInputRegisters()[0]->GetRegister(), 9);
    EXPECT_EQ(slave.GetInputRegisters()[1]->GetRegister(), 0);
    ASSERT_EQ(slave.GetHoldingRegisters().size(), 2u);
    EXPECT_EQ(slave.GetHoldingRegisters()[0]->GetRegister(), 4);
    EXPECT_EQ(slave.GetHoldingRegisters()[1]->GetRegister(), 65535);
    ASSERT_EQ(slave.GetDigitalOutputs().size(), 1u);
    EXPECT_EQ(slave.GetDigitalOutputs()[0]->GetRegister(), 3);
    ASSERT_EQ(slave.GetAnalogOutputs().size(), 1u);
    EXPECT_EQ(slave.GetAnalogOutputs()[0]->GetRegister(), 7);
    EXPECT_EQ(log.Count("Added 0 \"c0\" to Coils fn code 1"), 1u);
    EXPECT_EQ(log.Count("Added 0 \"d0\" to Inputs fn code 2"), 1u);
    EXPECT_EQ(log.Count("Address 40001 \"bad\" invalid for Modbus Server DI"), 1u);
    EXPECT_EQ(log.Count("Added 9 \"ir9\" to Input Registers fn code 4"), 1u);
    EXPECT_EQ(log.Count("Address 10005 \"hr4\" to Holding Registers* fn code 3"), 1u);
    EXPECT_EQ(log.Count("Added 65535 \"hr\" to Holding Registers fn code 3"), 1u);
    EXPECT_EQ(log.Count("Added AO register: 7 for \"ao7\""), 1u);
    EXPECT_EQ(log.Count("has no Buffer for its command answers: not served"), 1u);
    // Every object is in the gateway's list, served or not.
    EXPECT_EQ(f.gateway->objects.size(), 11u);
}

TEST_F(ModbusSlaveTest, ReadCoilsPacksBitsLeastSignificantFirst) {
    auto& slave = f.Make(Device(Obj("c0", "DI", "1") + Obj("c9", "DI", "10") + Obj("d0", "DI", "10001")));
    SetDigital(f, "c0", true);
    SetDigital(f, "c9", true);
    SetDigital(f, "d0", true);
    EXPECT_EQ(slave.Request("01 00 00 00 0A"), "01 02 01 02");
    EXPECT_EQ(slave.Request("01 00 09 00 01"), "01 01 01");
    EXPECT_EQ(slave.Request("02 00 00 00 03"), "02 01 01");
    EXPECT_EQ(slave.Request("02 FF F0 00 20"), "02 04 00 00 00 00");
}

TEST_F(ModbusSlaveTest, ExceptionAnswers) {
    LogCapture log("test.mb");
    auto& slave = f.Make(Device(Obj("c0", "DI", "1") + Obj("do0", "DO", "1") + Obj("ao0", "AO", "40001")));
    const uint32_t before = Metric("modbus_server_app_exceptions_total");
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {"01 00 00 00 00", "81 03"},
        {"01 00 00 07 D1", "81 03"},
        {"02 00 00 00 00", "82 03"},
        {"03 00 00 00 7E", "83 03"},
        {"04 00 00 00 00", "84 03"},
        {"07", "87 01"},
        {"16 00 00 FF FF 00 00", "96 01"},
        {"05 00 00 12 34", "85 03"},
        {"05 00 01 12 34", "85 02"},
        {"06 00 05 00 01", "86 02"},
        {"0F 00 05 00 01 01 01", "8F 02"},
        {"10 00 01 00 01 02 00 01", "90 02"},
        {"03 00 01", "83 03"},
    };
    for (const Case& c : cases) EXPECT_EQ(slave.Request(c.request), c.answer) << c.request;
    EXPECT_EQ(Metric("modbus_server_app_exceptions_total"), before + 13);
    EXPECT_EQ(log.Count("Request for unsupported function: 7 addr: 0 count: 0"), 1u);
    EXPECT_EQ(log.Count("Request for invalid number of bytes: 0 fn: 1 addr: 0"), 1u);
    EXPECT_EQ(log.Count("Control operation with invalid value: 4660 fn: 5 addr: 0"), 1u);
    EXPECT_EQ(log.Count("Request for invalid address: 1 fn: 5 count: 4660"), 1u);
    EXPECT_TRUE(f.Sink("do0").Commands().empty());
}

TEST_F(ModbusSlaveTest, RegisterReadsCarryExactlyTheRequestedCount) {
    LogCapture log("test.mb");
    auto& slave = f.Make(Device(Obj("f", "AI", "40001", "", "flow") + Obj("i", "AI", "40003", "", "mbtype:int16") +
                                Obj("r", "AI", "30002", "", "mbtype:uint16")));
    SetAnalog(f, "f", 1.5);
    SetAnalog(f, "i", -2.0);
    SetAnalog(f, "r", 7.0);
    EXPECT_EQ(slave.Request("03 00 00 00 03"), "03 06 3F C0 00 00 FF FE");
    EXPECT_EQ(slave.Request("03 00 00 00 01"), "03 02 3F C0");
    EXPECT_EQ(log.Count("Written 4 instead of required 2"), 1u);
    // Inside a two-register value, and over gaps, registers read 0.
    EXPECT_EQ(slave.Request("03 00 01 00 03"), "03 06 00 00 FF FE 00 00");
    EXPECT_EQ(slave.Request("04 00 00 00 03"), "04 06 00 00 00 07 00 00");
}

TEST_F(ModbusSlaveTest, BufferedCoilsReportEveryEventInOrder) {
    Gateway::System::Settings::Instance().Set("protocol.modbus.server.buffer.di", boost::any(true));
    auto& slave = f.Make(Device(Obj("c0", "DI", "1")));
    SetDigital(f, "c0", true);
    f.Buffer("c0_buf").Push(Value::MakeDigitalInputEvent(2, 0, {}));
    f.Buffer("c0_buf").Push(Value::MakeDigitalInputEvent(1, 0, {}));
    EXPECT_EQ(slave.Request("01 00 00 00 01"), "01 01 01");
    EXPECT_EQ(slave.Request("01 00 00 00 01"), "01 01 00");
    EXPECT_EQ(slave.Request("01 00 00 00 01"), "01 01 01");
}

TEST_F(ModbusSlaveTest, CoilWriteIsAnsweredOnItsOutcome) {
    auto& slave = f.Make(Device(Obj("do3", "DO", "4") + Obj("do4", "DO", "5")));
    CommandSink& sink = f.Sink("do3");
    EXPECT_EQ(slave.Request("05 00 03 FF 00"), "");
    ASSERT_EQ(sink.Commands().size(), 1u);
    const auto& command = *sink.Commands()[0];
    EXPECT_EQ(command.GetUnsigned(), 2u);
    EXPECT_EQ(command.GetBits().Word(), 0x0A00u);
    EXPECT_TRUE(slave.IsExecutePending());

    // The outcome of another output answers nothing.
    f.Buffer("do4_buf").Push(Value::MakeDigitalInputEvent(2, Bitmask::Execution_Finished, {}));
    EXPECT_TRUE(slave.Answers().empty());
    // Neither does the command itself coming back unfinished.
    sink.buffer = &f.Buffer("do3_buf");
    f.Buffer("do3_buf").Push(sink.Commands()[0]);
    EXPECT_TRUE(slave.Answers().empty());
    sink.Answer(command, true);
    EXPECT_EQ(slave.LastAnswer(), "05 00 03 FF 00");
    EXPECT_FALSE(slave.IsExecutePending());

    // Off, answered negatively: exception 4, not counted.
    const uint32_t before = Metric("modbus_server_app_exceptions_total");
    sink.mode = CommandSink::AnswerNegative;
    EXPECT_EQ(slave.Request("05 00 03 00 00"), "85 04");
    EXPECT_EQ(sink.Commands().back()->GetUnsigned(), 1u);
    EXPECT_EQ(Metric("modbus_server_app_exceptions_total"), before);

    // An outcome that says no device answered (an output controller gave up): exception 0x0B.
    sink.mode = CommandSink::Record;
    EXPECT_EQ(slave.Request("05 00 03 FF 00"), "");
    f.Buffer("do3_buf").Push(Value::MakeDigitalInputEvent(
        2, Bitmask::Negative_Response | Bitmask::Execution_Finished | Bitmask::NotTopical, {}));
    EXPECT_EQ(slave.LastAnswer(), "85 0B");
    EXPECT_FALSE(slave.IsExecutePending());
}

TEST_F(ModbusSlaveTest, OverflowOutcomeOnlyLogs) {
    LogCapture log("test.mb");
    auto& slave = f.Make(Device(Obj("do0", "DO", "1")));
    slave.Request("05 00 00 FF 00");
    boost::shared_ptr<Value::EventInterface> outcome = f.Sink("do0").Commands()[0];
    slave.NotifyCommandResponse(slave.GetDigitalOutputs()[0], outcome.get(), Db::DroppedOverflow);
    EXPECT_TRUE(slave.Answers().empty());
    EXPECT_TRUE(slave.IsExecutePending());
    EXPECT_EQ(log.Count(", ovf: true, fn: 5, addr: 0, e: 1"), 1u);
}

TEST_F(ModbusSlaveTest, SelectBeforeOperateWithAutoSelect) {
    const std::string select = Obj("sel", "DO", "3", "<SubType exec=\"Select\">C_SC_NA_1</SubType>");
    {
        auto& slave = f.Make(Device(select, "<AutoSelect>1</AutoSelect>"));
        CommandSink& sink = f.Sink("sel");
        sink.buffer = &f.Buffer("sel_buf");
        sink.mode = CommandSink::AnswerOk;
        slave.Request("05 00 02 FF 00");
        ASSERT_TRUE(slave.WaitForAnswers(1));
        EXPECT_EQ(slave.LastAnswer(), "05 00 02 FF 00");
        const auto commands = sink.Commands();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->GetBits().Word(), 0x0A40u);
        EXPECT_EQ(commands[1]->GetBits().Word(), 0x0A00u);
        EXPECT_EQ(commands[1]->GetUnsigned(), 2u);
    }
    {
        // A refused select answers exception 4 and executes nothing.
        auto& slave = f.Make(Device(select, "<AutoSelect>1</AutoSelect>"));
        CommandSink& sink = f.Sink("sel");
        sink.buffer = &f.Buffer("sel_buf");
        sink.mode = CommandSink::AnswerNegative;
        EXPECT_EQ(slave.Request("05 00 02 00 00"), "85 04");
        EXPECT_EQ(sink.Commands().size(), 1u);
        EXPECT_FALSE(slave.IsSelectPending());
    }
    {
        // Without auto-select the same output is executed at once.
        auto& slave = f.Make(Device(select));
        CommandSink& sink = f.Sink("sel");
        EXPECT_EQ(slave.Request("05 00 02 FF 00"), "");
        ASSERT_EQ(sink.Commands().size(), 1u);
        EXPECT_EQ(sink.Commands()[0]->GetBits().Word(), 0x0A00u);
    }
}

TEST_F(ModbusSlaveTest, MultipleCoilsAreCheckedWholeAndAnsweredOnTheLast) {
    auto& slave =
        f.Make(Device(Obj("c0", "DO", "1") + Obj("c1", "DO", "2") + Obj("c2", "DO", "3") + Obj("c4", "DO", "5")));
    // A gap refuses the whole request before any output is touched.
    EXPECT_EQ(slave.Request("0F 00 00 00 05 01 1F"), "8F 02");
    // A byte count that does not cover the quantity, or data missing: refused whole.
    EXPECT_EQ(slave.Request("0F 00 00 00 03 02 05 00"), "8F 03");
    EXPECT_EQ(slave.Request("0F 00 00 00 03 01"), "8F 03");
    for (const char* id : {"c0", "c1", "c2", "c4"}) EXPECT_TRUE(f.Sink(id).Commands().empty()) << id;

    for (const char* id : {"c0", "c1", "c2"}) {
        f.Sink(id).buffer = &f.Buffer(std::string(id) + "_buf");
        f.Sink(id).mode = CommandSink::AnswerOk;
    }
    EXPECT_EQ(slave.Request("0F 00 00 00 03 01 05"), "0F 00 00 00 03");
    EXPECT_EQ(slave.Answers().size(), 4u);  // the earlier coils' outcomes answered nothing
    EXPECT_EQ(f.Sink("c0").Commands()[0]->GetUnsigned(), 2u);
    EXPECT_EQ(f.Sink("c1").Commands()[0]->GetUnsigned(), 1u);
    EXPECT_EQ(f.Sink("c2").Commands()[0]->GetUnsigned(), 2u);
}

TEST_F(ModbusSlaveTest, RegisterWritesByOutputSubType) {
    auto& slave = f.Make(Device(Obj("n", "AO", "40001", "<SubType>Normalized</SubType>") +
                                Obj("i", "AO", "40002", "<SubType>Float</SubType>", "setpoint mbtype:int32") +
                                Obj("u", "AO", "40004", "<SubType>Float</SubType>", "count mbtype:uint32") +
                                Obj("fl", "AO", "40006", "<SubType>Float</SubType>", "level") +
                                Obj("s", "AO", "40008", "<SubType>Scaled</SubType>")));
    for (const char* id : {"n", "i", "u", "fl", "s"}) {
        f.Sink(id).buffer = &f.Buffer(std::string(id) + "_buf");
        f.Sink(id).mode = CommandSink::AnswerOk;
    }
    EXPECT_EQ(slave.Request("10 00 00 00 08 10 FF FE FF FF FF FE FF FF FF FE 3F C0 00 00 00 05"),
              "10 00 00 00 08");
    EXPECT_EQ(f.Sink("n").Commands()[0]->GetDouble(), -2.0);
    EXPECT_EQ(f.Sink("i").Commands()[0]->GetDouble(), -2.0);
    EXPECT_EQ(f.Sink("u").Commands()[0]->GetDouble(), 4294967294.0);
    EXPECT_EQ(f.Sink("fl").Commands()[0]->GetDouble(), 1.5);
    EXPECT_EQ(f.Sink("s").Commands()[0]->GetDouble(), 5.0);
    EXPECT_EQ(f.Sink("s").Commands()[0]->GetBits().Word(), 0x0A00u);
    // A Float output cut by the quantity, or data missing: refused before any command.
    EXPECT_EQ(slave.Request("10 00 01 00 01 02 00 01"), "90 03");
    EXPECT_EQ(slave.Request("10 00 00 00 02 04 00 01"), "90 03");
    // Single register: the signed value.
    EXPECT_EQ(slave.Request("06 00 07 FF 9C"), "06 00 07 FF 9C");
    EXPECT_EQ(f.Sink("s").Commands().back()->GetDouble(), -100.0);
    EXPECT_EQ(f.Sink("n").Commands().size(), 1u);
}

TEST_F(ModbusSlaveTest, ReceiveLoopOverRtuFraming) {
    RingPair rings;
    auto port = std::make_shared<Gateway::Port::FakePort>(nullptr, &rings.pair);
    auto& slave = f.Make(Device(Obj("c0", "DI", "1"), "<Address>1</Address>"), "mb", port);
    slave.capture = false;
    SetDigital(f, "c0", true);
    // A frame for another unit, then ours: both in one cycle.
    rings.Receive("02 01 00 00 00 01 FD F9 01 01 00 00 00 01 FD CA");
    EXPECT_EQ(slave.Process(), CProtocol::Success);
    EXPECT_EQ(rings.TakeSent(), "01 01 01 01 90 48");
    EXPECT_EQ(rings.in.Size(), 0u);
    // Half a frame waits for the rest.
    rings.Receive("01 01 00");
    slave.Process();
    EXPECT_EQ(rings.TakeSent(), "");
    rings.Receive("00 00 01 FD CA");
    slave.Process();
    EXPECT_EQ(rings.TakeSent(), "01 01 01 01 90 48");
}

TEST_F(ModbusSlaveTest, ReceiveLoopOverTcpFramingSkipsRubbish) {
    RingPair rings;
    auto setup = new Gateway::Port::Network::TcpIpServerSetup(nullptr, 502, 1, Gateway::Port::Network::IpAddress("0.0.0.0"));
    auto port = std::make_shared<Gateway::Port::Network::TcpIpPort>(nullptr, setup, &rings.pair);
    auto& slave = f.Make(Device(Obj("c0", "DI", "1")), "mb", port);
    slave.capture = false;
    SetDigital(f, "c0", true);
    rings.Receive("07 00 2A 00 00 00 06 01 01 00 00 00 01");
    slave.Process();
    EXPECT_EQ(rings.TakeSent(), "00 2A 00 00 00 04 01 01 01 01");
    // Another unit identifier: dropped byte by byte, no answer.
    rings.Receive("00 2B 00 00 00 06 09 01 00 00 00 01");
    slave.Process();
    EXPECT_EQ(rings.TakeSent(), "");
}

TEST_F(ModbusSlaveTest, CommunicationStatusFollowsTheRequestTimer) {
    timeval now{1000, 0};
    libcpp::SetTimerClock([&] { return now; });
    LogCapture log("test.mb");
    const char* const silent = "INFO No request from a client for 10 s: the client is shown disconnected";
    const char* const back = "INFO Requests from a client again: the client is shown connected";
    auto& slave = f.Make(Device(Obj("c0", "DI", "1")));
    const std::size_t warnings = log.Count("WARN");  // of the setup's defaults
    EXPECT_EQ(slave.Process(), CProtocol::Success);
    now.tv_sec += 11;
    EXPECT_EQ(slave.Process(), CProtocol::Failure);
    now.tv_sec += 9;
    EXPECT_EQ(slave.Process(), CProtocol::Failure);
    // A silent client is told once, at INFO.
    EXPECT_EQ(log.Count(silent), 1u);
    slave.Request("01 00 00 00 01");
    EXPECT_EQ(slave.Process(), CProtocol::Success);
    EXPECT_TRUE(slave.HasRequestedDelay());
    EXPECT_EQ(log.Count(back), 1u);
    // A client that has just connected is not taken as silent.
    now.tv_sec += 11;
    EXPECT_EQ(slave.Process(), CProtocol::Failure);
    EXPECT_EQ(log.Count(silent), 2u);
    slave.SetTcpCastEnableProtocolStatus();
    EXPECT_EQ(slave.Process(), CProtocol::Success);
    EXPECT_EQ(log.Count(back), 2u);
    EXPECT_EQ(log.Count("WARN"), warnings) << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR"), 0u);
    libcpp::SetTimerClock({});
}

}  // namespace

namespace {

TEST_F(ModbusSlaveTest, ProtocolFactoryMakesTheSlaveForType15) {
    Gateway::Protocol::Modbus::RegisterModbusSlave();
    f.device = XmlConfig::XMLNodeExt(Device(Obj("c0", "DI", "1")).c_str());
    f.gateway = std::make_unique<FakeGateway>();
    f.channel = std::make_unique<PortChannel>(*f.gateway, "mb", XmlConfig::XMLNodeExt());
    ProtocolFactory factory;
    CSetupProtocol setup(CSetupProtocol::PROTOCOL_MODBUS_SLAVE, 1, false, 0);
    const SetupNode node = f.device;
    std::unique_ptr<CProtocol> made(factory.Create(f.channel.get(), &setup, node));
    auto* slave = dynamic_cast<Gateway::Protocol::Modbus::ModbusSlave*>(made.get());
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(slave->GetUnitIdentifier(), 1);
    ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_MODBUS_SLAVE);
}

}  // namespace

namespace {

// At INFO, the level of every example, serving writes no line per request or per register:
// those lines are at DEBUG and TRACE, and INFO keeps state changes, connections and errors.
TEST_F(ModbusSlaveTest, ServingAtInfoWritesNoLinePerRequestOrRegister) {
    for (const auto& logger : log4cxx::LogManager::getLoggerRepository()->getCurrentLoggers()) {
        logger->setLevel(nullptr);  // every logger at the root's level
    }
    LogCapture log;
    log.Logger()->setLevel(log4cxx::Level::getInfo());
    std::string objects;
    for (int i = 0; i < 10; ++i) {
        objects += Obj("hr" + std::to_string(i), "AI", std::to_string(40001 + 2 * i), "", "mbtype:int16");
        objects += Obj("ir" + std::to_string(i), "AI", std::to_string(30001 + i), "", "mbtype:uint16");
        objects += Obj("c" + std::to_string(i), "DI", std::to_string(1 + i));
        objects += Obj("d" + std::to_string(i), "DI", std::to_string(10001 + i));
    }
    auto& slave = f.Make(Device(objects), "served");
    for (int i = 0; i < 10; ++i) {
        SetAnalog(f, "hr" + std::to_string(i), i);
        SetAnalog(f, "ir" + std::to_string(i), 100 + i);
        SetDigital(f, "c" + std::to_string(i), i % 2 == 0);
        SetDigital(f, "d" + std::to_string(i), i % 3 == 0);
    }
    const std::size_t before = log.Records().size();
    const char* requests[] = {"03 00 00 00 14", "04 00 00 00 0A", "01 00 00 00 0A", "02 00 00 00 0A"};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_FALSE(slave.Request(requests[i % 4]).empty()) << requests[i % 4];
    }
    const auto lines = log.Lines();
    EXPECT_EQ(lines.size(), before) << ::testing::PrintToString(
        std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.begin() + static_cast<long>(std::min(lines.size(), before + 5))));
}

}  // namespace

namespace {

std::string WithState(const std::string& id, const std::string& value = "0") {
    return "<MxValue id=\"" + id + "_value\"><Value>" + value + "</Value></MxValue>";
}

}  // namespace

// A served output reads back the state its last confirmed command left (before one, its setup
// value); a refused or unconfirmed command changes nothing; a coil bound to an input of the
// field reads the field's state instead.
TEST_F(ModbusSlaveTest, WrittenOutputsReadBackTheirConfirmedState) {
    auto& slave = f.Make(Device(Obj("c1", "DO", "1", WithState("c1")) + Obj("c2", "DO", "2", WithState("c2")) +
                                Obj("c3", "DO", "3", WithState("c3")) +
                                Obj("h1", "AO", "40001", WithState("h1") + "<SubType>Scaled</SubType>") +
                                Obj("h2", "AO", "40002", WithState("h2") + "<SubType>Scaled</SubType>") +
                                Obj("h3", "AO", "40003", WithState("h3", "12") + "<SubType>Scaled</SubType>") +
                                Obj("hf", "AO", "40004", WithState("hf") + "<SubType>Float</SubType>", "level") +
                                Obj("c9", "DO", "9", WithState("c9")) + Obj("c9_back", "DI", "9")));
    for (const char* id : {"c1", "c2", "c3", "h1", "h2", "h3", "hf", "c9"}) {
        f.Sink(id).buffer = &f.Buffer(std::string(id) + "_buf");
        f.Sink(id).mode = CommandSink::AnswerOk;
    }
    // Before any command: the setup values.
    EXPECT_EQ(slave.Request("01 00 00 00 03"), "01 01 00");
    EXPECT_EQ(slave.Request("03 00 00 00 03"), "03 06 00 00 00 00 00 0C");
    struct Step {
        const char* request;
        CommandSink::Mode mode;
        const char* sink;
        const char* coils;     // read of coils 1-3 afterwards
        const char* holdings;  // read of 40001-40003 afterwards
    };
    const Step steps[] = {
        {"05 00 00 FF 00", CommandSink::AnswerOk, "c1", "01 01 01", "03 06 00 00 00 00 00 0C"},
        {"0F 00 01 00 02 01 03", CommandSink::AnswerOk, "c2", "01 01 07", "03 06 00 00 00 00 00 0C"},
        {"06 00 00 00 32", CommandSink::AnswerOk, "h1", "01 01 07", "03 06 00 32 00 00 00 0C"},
        {"10 00 01 00 02 04 FF FB 00 07", CommandSink::AnswerOk, "h2", "01 01 07", "03 06 00 32 FF FB 00 07"},
        // Refused by the device: the state stays.
        {"05 00 01 00 00", CommandSink::AnswerNegative, "c2", "01 01 07", "03 06 00 32 FF FB 00 07"},
        {"06 00 02 00 63", CommandSink::AnswerNegative, "h3", "01 01 07", "03 06 00 32 FF FB 00 07"},
        // Confirmed off.
        {"05 00 01 00 00", CommandSink::AnswerOk, "c2", "01 01 05", "03 06 00 32 FF FB 00 07"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        f.Sink(step.sink).mode = step.mode;
        slave.Request(step.request);
        f.Sink(step.sink).mode = CommandSink::AnswerOk;
        EXPECT_EQ(slave.Request("01 00 00 00 03"), step.coils);
        EXPECT_EQ(slave.Request("03 00 00 00 03"), step.holdings);
    }
    // A Float output reads back in two registers.
    slave.Request("10 00 03 00 02 04 3F C0 00 00");
    EXPECT_EQ(slave.Request("03 00 03 00 02"), "03 04 3F C0 00 00");
    // The field's read-back wins over the command's state.
    slave.Request("05 00 08 FF 00");
    SetDigital(f, "c9_back", false);
    EXPECT_EQ(slave.Request("01 00 08 00 01"), "01 01 00");
    SetDigital(f, "c9_back", true);
    EXPECT_EQ(slave.Request("01 00 08 00 01"), "01 01 01");
}

namespace {

// How a command ends, as its answers in the output's buffer tell it.
struct Outcome {
    const char* what;
    bool answered;   // an answer reaches the buffer at all
    uint32_t bits;   // of that answer
    bool confirmed;  // the command's value is the state it leaves
};

const Outcome kOutcomes[] = {
    {"confirmed and executed", true, Db::ResponseBits(true, true), true},
    {"confirmed, its execution not yet ended", true, Db::ResponseBits(true, false), false},
    {"refused", true, Db::ResponseBits(false, false), false},
    {"failed", true, Db::ResponseBits(false, true), false},
    {"timed out", true, Db::ResponseBits(false, true) | Bitmask::NotTopical, false},
    {"never answered", false, 0, false},
};

}  // namespace

// Every way a command can end, on a coil and on a holding register, with and without a bound
// read-back: an output reads back the state its last confirmed command left, unless the setup
// binds the field's read-back (an input at its address, or its value an input's), which it then
// reads whatever the command's outcome.
TEST_F(ModbusSlaveTest, AServedOutputReadsBackItsLastConfirmedCommandOrTheFieldsReadBack) {
    auto& slave = f.Make(Device(
        Obj("c1", "DO", "1", WithState("c1")) + Obj("c2", "DO", "2", WithState("c2")) + Obj("c2_back", "DI", "2") +
        Obj("c3", "DO", "3", "<MxValue ref=\"c3_back_value\"/>") +
        Obj("c3_back", "DI", "10003", "<MxValue id=\"c3_back_value\"><Value>1</Value></MxValue>") +
        Obj("h1", "AO", "40001", WithState("h1") + "<SubType>Scaled</SubType>") +
        Obj("h2", "AO", "40002", WithState("h2") + "<SubType>Scaled</SubType>") +
        Obj("h2_back", "AI", "40002", "", "mbtype:int16") +
        Obj("h1_mirror", "AI", "30001", "<MxValue ref=\"h1_value\"/>", "mbtype:int16")));
    SetDigital(f, "c2_back", false);
    SetDigital(f, "c3_back", false);
    SetAnalog(f, "h2_back", 33.0);
    struct Target {
        const char* output;
        const char* before;     // request that a confirmed command answers first
        const char* command;    // the request whose outcome the row gives
        const char* read;
        const char* unchanged;  // the read when the command left no state
        const char* changed;    // the read when it did
    };
    const Target targets[] = {
        {"c1", "05 00 00 00 00", "05 00 00 FF 00", "01 00 00 00 01", "01 01 00", "01 01 01"},
        {"c2", "05 00 01 00 00", "05 00 01 FF 00", "01 00 01 00 01", "01 01 00", "01 01 00"},
        {"c3", "05 00 02 00 00", "05 00 02 FF 00", "01 00 02 00 01", "01 01 00", "01 01 00"},
        {"h1", "06 00 00 00 0A", "06 00 00 00 4D", "03 00 00 00 01", "03 02 00 0A", "03 02 00 4D"},
        {"h2", "06 00 01 00 0A", "06 00 01 00 4D", "03 00 01 00 01", "03 02 00 21", "03 02 00 21"},
    };
    for (const Outcome& outcome : kOutcomes) {
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(outcome.what) + ", " + target.output);
            CommandSink& sink = f.Sink(target.output);
            Db::DataEventBufferInterface& buffer = f.Buffer(std::string(target.output) + "_buf");
            sink.buffer = &buffer;
            sink.mode = CommandSink::AnswerOk;
            slave.Request(target.before);
            sink.mode = CommandSink::Record;
            slave.Request(target.command);
            if (outcome.answered) {
                boost::shared_ptr<Value::EventInterface> answer(sink.Commands().back()->Clone());
                answer->GetBits() = answer->GetBits().Word() | outcome.bits;
                buffer.Push(answer);
            }
            EXPECT_EQ(slave.Request(target.read), outcome.confirmed ? target.changed : target.unchanged);
        }
    }
    // An input that names an output's value serves its state and binds nothing.
    EXPECT_EQ(slave.Request("04 00 00 00 01"), "04 02 00 0A");
    // The bound read-back follows the field.
    SetDigital(f, "c2_back", true);
    SetDigital(f, "c3_back", true);
    EXPECT_EQ(slave.Request("01 00 01 00 01"), "01 01 01");
    EXPECT_EQ(slave.Request("01 00 02 00 01"), "01 01 01");
}

namespace {

// How one command of a write ends: carried out, refused by its device, or given up without an
// answer of a device (an output controller's or a master's time-out).
enum class End { Done, Refused, TimedOut };

uint32_t BitsOf(End end) {
    switch (end) {
    case End::Done: return Db::ResponseBits(true, true);
    case End::Refused: return Db::ResponseBits(false, true);
    default: return Db::ResponseBits(false, true) | Bitmask::NotTopical;
    }
}

// The answer of the output to the last command its chain was given.
void EndCommand(SlaveFixture& f, const std::string& id, End end) {
    boost::shared_ptr<Value::EventInterface> answer(f.Sink(id).Commands().back()->Clone());
    answer->GetBits() = answer->GetBits().Word() | BitsOf(end);
    f.Buffer(id + "_buf").Push(answer);
}

}  // namespace

// {FC 5, 6, 15, 16} x {every command carried out, one refused, one timed out, one of each}, with
// the outputs answering in order and in reverse, one request after another on the same slave:
// each write is answered only once every command it carries has its outcome, with the echo when
// all were carried out, else with exception 4 when one was refused (0x0B when the only failures
// reached no device); an outcome that comes after the answer answers nothing.
TEST_F(ModbusSlaveTest, AWriteIsAnsweredByTheOutcomesOfAllItsCommands) {
    auto& slave = f.Make(Device(Obj("c0", "DO", "1") + Obj("c1", "DO", "2") + Obj("c2", "DO", "3") +
                                Obj("r0", "AO", "40001") + Obj("r1", "AO", "40002") + Obj("r2", "AO", "40003")));
    struct Write {
        const char* name;
        const char* request;
        std::vector<std::string> outputs;
        const char* echo;
        const char* exception;  // its function code with the error bit
    };
    const Write writes[] = {
        {"FC 5", "05 00 01 FF 00", {"c1"}, "05 00 01 FF 00", "85"},
        {"FC 6", "06 00 01 00 07", {"r1"}, "06 00 01 00 07", "86"},
        {"FC 15", "0F 00 00 00 03 01 05", {"c0", "c1", "c2"}, "0F 00 00 00 03", "8F"},
        {"FC 16", "10 00 00 00 03 06 00 01 00 02 00 03", {"r0", "r1", "r2"}, "10 00 00 00 03", "90"},
    };
    struct Case {
        const char* name;
        std::vector<End> ends;  // of the first, second and third command (a single write: the first)
    };
    const Case cases[] = {
        {"all carried out", {End::Done, End::Done, End::Done}},
        {"the first refused", {End::Refused, End::Done, End::Done}},
        {"the first timed out", {End::TimedOut, End::Done, End::Done}},
        {"the last refused", {End::Done, End::Done, End::Refused}},
        {"the middle one timed out", {End::Done, End::TimedOut, End::Done}},
        {"one timed out, one refused", {End::TimedOut, End::Refused, End::Done}},
        {"all carried out again", {End::Done, End::Done, End::Done}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Write& write : writes) {
            for (const Case& c : cases) {
                for (bool reverse : {false, true}) {
                    const std::size_t count = write.outputs.size();
                    const std::vector<End> ends(c.ends.begin(), c.ends.begin() + static_cast<long>(count));
                    SCOPED_TRACE(std::string(write.name) + ", " + c.name + (reverse ? ", answered in reverse" : ""));
                    const bool refused = std::find(ends.begin(), ends.end(), End::Refused) != ends.end();
                    const bool timedOut = std::find(ends.begin(), ends.end(), End::TimedOut) != ends.end();
                    const std::string expected = refused    ? std::string(write.exception) + " 04"
                                                 : timedOut ? std::string(write.exception) + " 0B"
                                                            : std::string(write.echo);
                    std::vector<std::size_t> given(count);
                    for (std::size_t n = 0; n < count; ++n) given[n] = f.Sink(write.outputs[n]).Commands().size();
                    const std::size_t before = slave.Answers().size();
                    EXPECT_EQ(slave.Request(write.request), "");
                    for (std::size_t n = 0; n < count; ++n)
                        ASSERT_EQ(f.Sink(write.outputs[n]).Commands().size(), given[n] + 1) << write.outputs[n];
                    EXPECT_TRUE(slave.IsExecutePending());
                    for (std::size_t k = 0; k < count; ++k) {
                        const std::size_t n = reverse ? count - 1 - k : k;
                        EXPECT_EQ(slave.Answers().size(), before) << "answered before every command ended";
                        EndCommand(f, write.outputs[n], ends[n]);
                    }
                    ASSERT_EQ(slave.Answers().size(), before + 1);
                    EXPECT_EQ(slave.LastAnswer(), expected);
                    EXPECT_FALSE(slave.IsExecutePending());
                    // A late outcome of the same command answers nothing.
                    EndCommand(f, write.outputs[0], End::Done);
                    EXPECT_EQ(slave.Answers().size(), before + 1);
                }
            }
        }
    }
}

// A write of several coils on an auto-select slave selects each coil that takes select before
// operate and executes it once its select was confirmed, as a write of that coil alone does; the
// write is answered by the executes' outcomes, and a refused select answers exception 4 and
// leaves that coil unexecuted.
TEST_F(ModbusSlaveTest, AWriteOfSeveralCoilsSelectsTheCoilsThatAreSelectedFirst) {
    auto& slave = f.Make(Device(Obj("sel", "DO", "1", "<SubType exec=\"Select\">C_SC_NA_1</SubType>") +
                                    Obj("c1", "DO", "2"),
                                "<AutoSelect>1</AutoSelect>"));
    CommandSink& sel = f.Sink("sel");
    CommandSink& plain = f.Sink("c1");
    for (bool selectConfirmed : {true, false, true}) {
        SCOPED_TRACE(selectConfirmed ? "select confirmed" : "select refused");
        const std::size_t selBefore = sel.Commands().size();
        const std::size_t plainBefore = plain.Commands().size();
        const std::size_t before = slave.Answers().size();
        EXPECT_EQ(slave.Request("0F 00 00 00 02 01 03"), "");
        ASSERT_EQ(sel.Commands().size(), selBefore + 1);
        EXPECT_EQ(sel.Commands().back()->GetBits().Word(), 0x0A40u);
        ASSERT_EQ(plain.Commands().size(), plainBefore + 1);
        EXPECT_EQ(plain.Commands().back()->GetBits().Word(), 0x0A00u);
        EXPECT_TRUE(slave.IsSelectPending());
        EndCommand(f, "c1", End::Done);
        EXPECT_EQ(slave.Answers().size(), before);
        if (!selectConfirmed) {
            EndCommand(f, "sel", End::Refused);
            ASSERT_TRUE(slave.WaitForAnswers(before + 1));
            EXPECT_EQ(slave.LastAnswer(), "8F 04");
            EXPECT_EQ(sel.Commands().size(), selBefore + 1);
            continue;
        }
        boost::shared_ptr<Value::EventInterface> confirmation(sel.Commands().back()->Clone());
        confirmation->GetBits() = confirmation->GetBits().Word() | Db::ResponseBits(true, false);
        f.Buffer("sel_buf").Push(confirmation);
        ASSERT_TRUE(sel.WaitFor(selBefore + 2));
        EXPECT_EQ(sel.Commands().back()->GetBits().Word(), 0x0A00u);
        EXPECT_EQ(sel.Commands().back()->GetUnsigned(), 2u);
        EXPECT_EQ(slave.Answers().size(), before);
        EndCommand(f, "sel", End::Done);
        ASSERT_TRUE(slave.WaitForAnswers(before + 1));
        EXPECT_EQ(slave.LastAnswer(), "0F 00 00 00 02");
    }
}
