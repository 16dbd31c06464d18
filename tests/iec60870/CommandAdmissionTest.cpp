// One rule admits the control centre's commands and set-points at every controlled station type:
// an object with select before operate operates only on an execute that follows its own select
// within the select time-out; an execute without it, after a cancel, after a select of another
// object or after the time-out is refused negatively and reaches no output. Every answer carries
// the command's object as the centre sent it. The records the station hands to the core go
// through the channel into the outputs' chains, as in the gateway, so that what the output was
// given is what the table checks.
#include <functional>

#include <boost/make_shared.hpp>

#include "CommandStation.h"
#include "database/Bitmask.h"
#include "database/Events.h"
#include "protocol/Clock.h"
#include "runtime/Timer.h"
#include "support/LogCapture.h"

namespace command_admission {

using namespace lumox::test;
using Gateway::Value::Bitmask;

struct Role {
    const char* name;
    CSetupProtocol::EProtocol type;
};

const Role kRoles[] = {
    {"104", CSetupProtocol::PROTOCOL_IEC104_SLAVE},
    {"unbalanced 101", CSetupProtocol::PROTOCOL_IEC101_UB_SLAVE},
    {"balanced 101", CSetupProtocol::PROTOCOL_IEC101_B},
};

using Kind = CommandKind;

const Kind kKinds[] = {
    {"SC", 45, false, "Single", {0x01}},
    {"DC", 46, false, "Double", {0x02}},
    {"RC", 47, false, "RegStep", {0x02}},
    {"SE normalised", 48, true, "Normalized", {0x00, 0x40, 0x00}},
    {"SE scaled", 49, true, "Scaled", {0xD2, 0x04, 0x00}},
    {"SE float", 50, true, "Float", {0x00, 0x00, 0x48, 0x41, 0x00}},
};

// A step of the centre: the object (0 the case's object, 1 another one with select before
// operate), select or execute, the cause, and the cause of the answer the station gives at once
// (0: none, the output answers).
struct Step {
    int object;
    bool select;
    uint8_t cot;
    uint8_t answer;
    bool lateByTimeOut = false;  // sent 31 s after the step before
    bool otherValue = false;     // of another state or value than the kind's
};

struct Scenario {
    const char* name;
    const char* exec;  // the execution mode of the case's object
    std::vector<Step> steps;
    bool operates;     // the output of the case's object is operated once
};

const Scenario kScenarios[] = {
    {"direct on a direct object", "Direct", {{0, false, 6, 0}}, true},
    {"direct on a select-only object", "Select", {{0, false, 6, 71}}, false},
    {"select and execute", "Select", {{0, true, 6, 0}, {0, false, 6, 0}}, true},
    {"select, cancel and execute", "Select", {{0, true, 6, 0}, {0, true, 8, 9}, {0, false, 6, 71}}, false},
    {"select of another object and execute", "Select", {{1, true, 6, 0}, {0, false, 6, 71}}, false},
    {"execute after the select time-out", "Select", {{0, true, 6, 0}, {0, false, 6, 71, true}}, false},
    // A refused execute ends the selection: the selected value's execute after it is refused too.
    {"select, execute of another value and execute", "Select",
     {{0, true, 6, 0}, {0, false, 6, 71, false, true}, {0, false, 6, 71}}, false},
};

class CommandAdmissionTest : public CommandStationTest {
protected:
    void TearDown() override {
        libcpp::SetTimerClock({});
        protocol::SetClock({});
        CommandStationTest::TearDown();
    }

    // The station of that role serving the kind's object (IOA 600 / 700) with that execution
    // mode and a second one with select before operate (601 / 701), its core initialised and
    // nothing left to send.
    CIecStack& StationOf(const Role& role, const Kind& kind, const char* exec) {
        const std::string subType = std::string("<SubType exec=\"") + exec + "\">" + kind.subType + "</SubType>";
        const std::string other = std::string("<SubType exec=\"Select\">") + kind.subType + "</SubType>";
        doSubType = kind.setPoint ? "" : subType;
        extraObjects = std::string(R"(<Object id="do1" type="DO">)") + (kind.setPoint ? "" : other) +
                       R"(<Filter class="Sink"/><Buffer id="do1_buf"/></Object>)"
                       R"(<Object id="ao0" type="AO">)" + (kind.setPoint ? subType : std::string()) +
                       R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)"
                       R"(<Object id="ao1" type="AO">)" + (kind.setPoint ? other : std::string()) +
                       R"(<Filter class="Sink"/><Buffer id="ao1_buf"/></Object>)";
        return CommandStation(role.type, false, 2, &CommandAdmissionTest::Sent);
    }
    // The next ASDU the station sends; an unbalanced station is polled for it as its
    // controlling station would (class 1 while it has some, else class 2).
    static Asdu Sent(CIecStack& stack) {
        CIecStationLayer& layer = Layer(stack);
        if (layer.Role().dataClasses) {
            try {
                layer.RequestData(layer.IsData(1) ? 1 : 2);
            } catch (const std::exception&) {
                return {};  // nothing to send
            }
        }
        return StationTest::Sent(stack);
    }
    // The output's positive answer to the command given to object 0 or 1: a select's
    // confirmation, an execute's confirmation or its termination.
    void Answer(CIecStack& stack, const Kind& kind, int object, bool select, bool termination) {
        auto* access = protocols.back()->GetProtocolAccess();
        if (kind.setPoint) {
            uint32_t bits = Bitmask::Response | Bitmask::Activation;
            if (select) bits |= Bitmask::Select_Command;
            if (termination) bits |= Bitmask::Execution_Finished;
            buffers.at(object == 0 ? "ao0_buf" : "ao1_buf")
                ->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
                    Gateway::Value::AnalogValueImpl(12.5), bits, bpt::time_from_string("2025-01-15 10:00:00")));
            return;
        }
        coreToProt::SEventDigitalOutputResponse response;
        response.index = access->GetDigitalOutputs().at(static_cast<std::size_t>(object))->GetIndex();
        response.state = 2;
        response.select = select;
        response.termination = termination;
        response.activation = true;
        Put(stack, response);
    }
    struct Given {
        std::size_t selects = 0;
        std::size_t operations = 0;
    };
    Given GivenTo(const Kind& kind, int object) {
        Given given;
        const std::string sink = std::string(kind.setPoint ? "ao" : "do") + std::to_string(object) + "_filter";
        for (const auto& event : sinks.at(sink)->events) {
            if ((event->GetBits().Word() & Bitmask::Select_Command) != 0) {
                ++given.selects;
            } else {
                ++given.operations;
            }
        }
        return given;
    }

    timeval now_{1736935200, 0};
};

// What turns the first octet of a kind's element into another state (a single command's off, a
// double or step command's other state) or value (a set-point's).
uint8_t OtherValueBits(uint8_t type) { return type == 46 || type == 47 ? 0x03 : 0x01; }

Asdu WithCause(Asdu asdu, uint8_t cot) {
    asdu[2] = cot;
    return asdu;
}

// {104, unbalanced 101, balanced 101} x {SC, DC, RC, SE normalised / scaled / float} x the
// scenarios: what the output is given, and each answer's cause with the command's object.
TEST_F(CommandAdmissionTest, ASelectOnlyObjectOperatesOnlyOnAnExecuteAfterItsOwnSelect) {
    libcpp::SetTimerClock([this] { return now_; });
    for (const Role& role : kRoles) {
        for (const Kind& kind : kKinds) {
            for (const Scenario& scenario : kScenarios) {
                SCOPED_TRACE(std::string(role.name) + " " + kind.name + ": " + scenario.name);
                CIecStack& stack = StationOf(role, kind, scenario.exec);
                for (const Step& step : scenario.steps) {
                    if (step.lateByTimeOut) now_.tv_sec += 31;
                    const Given before = GivenTo(kind, step.object);
                    Asdu command = Frame(stack, kind, step.object, step.cot, step.select);
                    if (step.otherValue) command[command.size() - kind.element.size()] ^= OtherValueBits(kind.type);
                    Deliver(stack, command);
                    const Given after = GivenTo(kind, step.object);
                    if (step.answer != 0) {
                        // Refused or cancelled by the station itself: nothing reaches the output.
                        EXPECT_EQ(Sent(stack), WithCause(command, step.answer));
                        EXPECT_EQ(after.selects, before.selects);
                        EXPECT_EQ(after.operations, before.operations);
                        continue;
                    }
                    EXPECT_TRUE(Sent(stack).empty());
                    EXPECT_EQ(after.selects, before.selects + (step.select ? 1 : 0));
                    EXPECT_EQ(after.operations, before.operations + (step.select ? 0 : 1));
                    // The output's answers, as the centre hears them: its own object, mirrored.
                    Answer(stack, kind, step.object, step.select, false);
                    EXPECT_EQ(Sent(stack), WithCause(command, 7));
                    if (!step.select) {
                        Answer(stack, kind, step.object, false, true);
                        EXPECT_EQ(Sent(stack), WithCause(command, 10));
                    }
                }
                EXPECT_EQ(GivenTo(kind, 0).operations, scenario.operates ? 1u : 0u);
                EXPECT_TRUE(Sent(stack).empty());
                TearDown();
                SetUp();
                libcpp::SetTimerClock([this] { return now_; });
            }
        }
    }
}

// A command or set-point its output leaves unanswered ends negatively at the command time-out
// (twice t1, else 30 s), the same for every kind at every station type: a select and an
// unconfirmed execute with a negative confirmation, a confirmed execute with a negative
// termination, each mirroring the command. A second earlier nothing is answered; the select's
// selection ends with it (an execute after it is refused); the output's late answer is dropped.
TEST_F(CommandAdmissionTest, ACommandItsOutputLeavesUnansweredEndsAtTheCommandTimeOut) {
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    struct Case {
        const char* name;
        const char* exec;
        bool select;
        bool confirmed;  // the output confirms it, and then falls silent
        uint8_t answer;  // the cause the station ends it with
    };
    const Case cases[] = {
        {"a select", "Select", true, false, 71},
        {"an execute", "Direct", false, false, 71},
        {"an execute confirmed", "Direct", false, true, 74},
    };
    for (const Role& role : kRoles) {
        for (const Kind& kind : kKinds) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(role.name) + " " + kind.name + ": " + c.name);
                protocol::SetClock([&now] { return now; });
                CIecStack& stack = StationOf(role, kind, c.exec);
                const bpt::time_duration period = protocols.back()->CommandTimerPeriod();
                const Asdu command = Frame(stack, kind, 0, 6, c.select);
                Deliver(stack, command);
                EXPECT_TRUE(Sent(stack).empty());
                if (c.confirmed) {
                    now += bpt::seconds(10);
                    Answer(stack, kind, 0, false, false);
                    EXPECT_EQ(Sent(stack), WithCause(command, 7));
                }
                now += period - bpt::seconds(1);
                EXPECT_TRUE(Sent(stack).empty()) << "answered before the time-out";
                now += bpt::seconds(2);
                EXPECT_EQ(Sent(stack), WithCause(command, c.answer));
                EXPECT_TRUE(Sent(stack).empty());
                // The output's late answer reaches the centre no more.
                Answer(stack, kind, 0, c.select, c.confirmed);
                EXPECT_TRUE(Sent(stack).empty());
                if (c.select) {
                    const Asdu execute = Frame(stack, kind, 0, 6, false);
                    Deliver(stack, execute);
                    EXPECT_EQ(Sent(stack), WithCause(execute, 71));
                    EXPECT_EQ(GivenTo(kind, 0).operations, 0u);
                }
                TearDown();
                SetUp();
            }
        }
    }
}

// An execute follows a select of its own type: a double command's execute after a single command's
// select of the same object and state is refused at every station and operates nothing (the 104
// station finds the type wrong for the object, the 101 stations, which check no type, find the
// select not its own).
TEST_F(CommandAdmissionTest, AnExecuteAfterASelectOfAnotherTypeIsRefused) {
    const Kind& single = kKinds[0];
    const Kind asDouble{"DC", 46, false, "Single", {0x02}};
    for (const Role& role : kRoles) {
        SCOPED_TRACE(role.name);
        CIecStack& stack = StationOf(role, single, "Select");
        const Asdu select = Frame(stack, single, 0, 6, true);
        Deliver(stack, select);
        EXPECT_TRUE(Sent(stack).empty());
        EXPECT_EQ(GivenTo(single, 0).selects, 1u);
        Answer(stack, single, 0, true, false);
        EXPECT_EQ(Sent(stack), WithCause(select, 7));
        const Asdu execute = Frame(stack, asDouble, 0, 6, false);
        Deliver(stack, execute);
        EXPECT_EQ(Sent(stack), WithCause(execute, 71));
        EXPECT_EQ(GivenTo(single, 0).operations, 0u);
        EXPECT_TRUE(Sent(stack).empty());
        TearDown();
        SetUp();
    }
}

// A bitstring command (C_BO_TA_1; C_BO_NA_1) has no S/E bit: it can never follow a select of its
// own, so it operates a direct object only; on a select-only object it is refused, and so is it
// after a cancel. Only the 104 station serves bitstring commands, and only the time-tagged one; the
// 104 station refuses C_BO_NA_1 as a type it does not take, and the 101 stations take neither
// (no answer). Nothing the station refuses reaches the output.
TEST_F(CommandAdmissionTest, ABitstringCommandOperatesADirectObjectOnly) {
    // Now: 2025-01-15 09:00:00 UTC, 10:00:00 in the stations' zone; the time tag says so.
    protocol::SetClock([] { return bpt::time_from_string("2025-01-15 09:00:00"); });
    const Kind timed{"BO with time tag", 64, true, "", {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 10, 15, 1, 25}};
    const Kind plain{"BO", 51, true, "", {0x78, 0x56, 0x34, 0x12}};
    struct BoStep {
        uint8_t cot;
        uint8_t answer;  // the station's own answer (0: none; the output answers when it operates)
    };
    struct Row {
        const char* name;
        std::vector<int> roles;  // indexes into kRoles
        const Kind* kind;
        const char* exec;
        std::vector<BoStep> steps;
        bool operates;
    };
    const Row rows[] = {
        {"direct on a direct object", {0}, &timed, "Direct", {{6, 0}}, true},
        {"direct on a select-only object", {0}, &timed, "Select", {{6, 71}}, false},
        {"cancel and execute on a select-only object", {0}, &timed, "Select", {{8, 9 | 0x40}, {6, 71}}, false},
        {"untimed on a direct object", {0}, &plain, "Direct", {{6, 71}}, false},
        {"no bitstring commands on a line", {1, 2}, &timed, "Direct", {{6, 0}, {8, 0}}, false},
        {"no untimed bitstring commands on a line", {1, 2}, &plain, "Direct", {{6, 0}}, false},
    };
    for (const Row& row : rows) {
        for (int r : row.roles) {
            const Role& role = kRoles[r];
            SCOPED_TRACE(std::string(role.name) + " " + row.kind->name + ": " + row.name);
            const std::string subType = std::string("<SubType exec=\"") + row.exec + "\" time=\"yes\">Bitstring32</SubType>";
            doSubType.clear();
            extraObjects = R"(<Object id="do1" type="DO"><Filter class="Sink"/><Buffer id="do1_buf"/></Object>)"
                           R"(<Object id="ao0" type="AO">)" + subType +
                           R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)"
                           R"(<Object id="ao1" type="AO"><Filter class="Sink"/><Buffer id="ao1_buf"/></Object>)";
            CIecStack& stack = CommandStation(role.type, false, 2, &CommandAdmissionTest::Sent);
            for (const BoStep& step : row.steps) {
                const Given before = GivenTo(*row.kind, 0);
                const Asdu command = Frame(stack, *row.kind, 0, step.cot, false);
                Deliver(stack, command);
                const Given after = GivenTo(*row.kind, 0);
                if (step.answer != 0 || !row.operates) {
                    if (step.answer != 0) {
                        EXPECT_EQ(Sent(stack), WithCause(command, step.answer));
                    } else {
                        EXPECT_TRUE(Sent(stack).empty());
                    }
                    EXPECT_EQ(after.selects, before.selects);
                    EXPECT_EQ(after.operations, before.operations);
                    continue;
                }
                EXPECT_TRUE(Sent(stack).empty());
                EXPECT_EQ(after.operations, before.operations + 1);
                EXPECT_EQ(after.selects, before.selects);
                // The output's answers carry the command's own object, time tag included.
                Answer(stack, *row.kind, 0, false, false);
                EXPECT_EQ(Sent(stack), WithCause(command, 7));
                Answer(stack, *row.kind, 0, false, true);
                EXPECT_EQ(Sent(stack), WithCause(command, 10));
            }
            EXPECT_EQ(GivenTo(*row.kind, 0).operations, row.operates ? 1u : 0u);
            EXPECT_TRUE(Sent(stack).empty());
            TearDown();
            SetUp();
            protocol::SetClock([] { return bpt::time_from_string("2025-01-15 09:00:00"); });
        }
    }
}

// A set-point's confirmation and termination carry its value octets as they came: 0.5 as NVA
// 0x4000 (not the 0x3FFF that 0.5 x 32767 gives), a scaled and a float value bit for bit, with
// the time tag of a time-tagged one, at every station type.
TEST_F(CommandAdmissionTest, AnswersCarryTheSetPointAsItWasSent) {
    for (const Role& role : kRoles) {
        SCOPED_TRACE(role.name);
        const Kind& kind = kKinds[3];
        CIecStack& stack = StationOf(role, kind, "Direct");
        const Asdu command = Frame(stack, kind, 0, 6, false);
        Deliver(stack, command);
        Answer(stack, kind, 0, false, false);
        const Asdu confirmation = Sent(stack);
        ASSERT_EQ(confirmation, WithCause(command, 7));
        EXPECT_EQ(confirmation[confirmation.size() - 2], 0x40);
        EXPECT_EQ(confirmation[confirmation.size() - 3], 0x00);
        Answer(stack, kind, 0, false, true);
        EXPECT_EQ(Sent(stack), WithCause(command, 10));
        TearDown();
        SetUp();
    }
}

// The confirmation of a clock synchronisation mirrors the command: its time octets as they came,
// milliseconds, SU and day of week included, at every station type. Only a time of the
// protocol's zone (CET/CEST) reaches the core; one that is none, or one the core does not set the
// clock to, is refused with the command's own octets. A deactivation is refused by the 104 station and dropped by the 101 stations, and a
// spontaneous clock message is answered by none.
TEST_F(CommandAdmissionTest, AClockSynchronisationIsConfirmedWithItsOwnTime) {
    // Now: 2025-01-15 09:15:31.777 UTC, 10:15:31.777 in the zone.
    const auto clock = [] { protocol::SetClock([] { return bpt::time_from_string("2025-01-15 09:15:31.777"); }); };
    struct Row {
        const char* name;
        uint8_t cot;
        Asdu tag;              // the command's CP56Time2a
        const char* utc;       // the time the core is given (none: nullptr)
        uint8_t answer104;     // the answer's cause (0: none)
        uint8_t answerOnLine;  // the same at the 101 stations
        bool notSet = false;   // the core does not set the clock to that time
    };
    const Row rows[] = {
        {"10:15:30.250", 6, {0x2A, 0x76, 15, 10, 15, 1, 25}, "2025-01-15 09:15:30.250", 7, 7},
        {"a time the core does not set", 6, {0x2A, 0x76, 15, 10, 15, 1, 25}, "2025-01-15 09:15:30.250", 0x47, 0x47,
         true},
        {"with SU", 6, {0x2A, 0x76, 15, 10 | 0x80, 15, 7, 25}, "2025-07-15 08:15:30.250", 7, 7},
        {"with a day of week", 6, {0x2A, 0x76, 15, 10, 15 | 0x60, 1, 25}, "2025-01-15 09:15:30.250", 7, 7},
        {"the last millisecond of a Sunday", 6, {0x5F, 0xEA, 59, 23, 19 | 0xE0, 1, 25}, "2025-01-19 22:59:59.999", 7,
         7},
        {"in the spring gap", 6, {0, 0, 30, 2, 31, 3, 24}, nullptr, 0x47, 0x47},
        {"month 13", 6, {0, 0, 0, 10, 15, 13, 25}, nullptr, 0x47, 0x47},
        {"deactivation", 8, {0, 0, 0, 10, 15, 1, 25}, nullptr, 0x47, 0},
        {"spontaneous", 3, {0, 0, 0, 10, 15, 1, 25}, nullptr, 0, 0},
    };
    for (const Role& role : kRoles) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(role.name) + ": " + row.name);
            clock();
            CIecStack& stack = StationOf(role, kKinds[0], "Direct");
            // C_CS_NA_1 at IOA 0 in the station's layout.
            const iec60870::SAsduHeader& h = Layer(stack).Header();
            Asdu command{103, 1, row.cot};
            if (h.originator) command.push_back(0);
            for (uint32_t i = 0; i < h.asduAddressLength; ++i) command.push_back(i == 0 ? h.asduAddress & 0xFF : 0);
            command.insert(command.end(), h.objectAddressLength, 0);
            command.insert(command.end(), row.tag.begin(), row.tag.end());
            Receive(stack, command);
            std::vector<bpt::ptime> times;
            for (const auto& record : ToCore(stack)) {
                if (record.GetCode() != static_cast<int32_t>(protToCore::Timesync)) continue;
                times.push_back(protToCore::SEventTimesync::Decode(record.GetData(), record.GetLength()).time);
            }
            EXPECT_EQ(times, row.utc == nullptr ? std::vector<bpt::ptime>{}
                                                : std::vector<bpt::ptime>{bpt::time_from_string(row.utc)});
            if (row.notSet) stack.ClockSettingRefused();
            const uint8_t answer = role.type == CSetupProtocol::PROTOCOL_IEC104_SLAVE ? row.answer104 : row.answerOnLine;
            EXPECT_EQ(Sent(stack), answer == 0 ? Asdu{} : WithCause(command, answer));
            EXPECT_TRUE(Sent(stack).empty());
            TearDown();
            SetUp();
        }
    }
}

// A control centre's mistake is no fault of the station: each is one WARN that names the centre and
// the request ("Refused C_SC_NA_1 execute of IOA 601 (cause 6) from the control centre of ...:
// why"), the same mistake again only counted, no ERROR, and every time the answer the station
// type gives (104: a negative confirmation; the 101 stations answer what concerns an object and
// drop what concerns no station of theirs).
TEST_F(CommandAdmissionTest, AControlCentresMistakeIsOneWarnThatNamesTheRequest) {
    struct Mistake {
        const char* name;
        std::vector<int> roles;  // indexes into kRoles
        int kind;                // the station's objects are of this kind (StationOf)
        std::function<Asdu(CIecStack&)> asdu;
        const char* request;  // what the line names
        const char* why;
        uint8_t answer;  // the answer's cause (0: none); the answer is the request with it
    };
    const auto sc = [](int object, uint8_t cot, bool select) {
        return [=](CIecStack& stack) { return Frame(stack, kKinds[0], object, cot, select); };
    };
    const auto withIoa = [](std::function<Asdu(CIecStack&)> make, uint32_t ioa) {
        return [=](CIecStack& stack) {
            Asdu asdu = make(stack);
            const iec60870::SAsduHeader& h = Layer(stack).Header();
            const std::size_t at = 3 + (h.originator ? 1 : 0) + h.asduAddressLength;
            for (uint32_t i = 0; i < h.objectAddressLength; ++i) asdu[at + i] = static_cast<uint8_t>(ioa >> (8 * i));
            return asdu;
        };
    };
    const auto withCommonAddress = [](std::function<Asdu(CIecStack&)> make, uint32_t address) {
        return [=](CIecStack& stack) {
            Asdu asdu = make(stack);
            const iec60870::SAsduHeader& h = Layer(stack).Header();
            const std::size_t at = 3 + (h.originator ? 1 : 0);
            for (uint32_t i = 0; i < h.asduAddressLength; ++i) asdu[at + i] = static_cast<uint8_t>(address >> (8 * i));
            return asdu;
        };
    };
    const auto setPoint = [](int kind, int object, uint8_t cot, bool select) {
        return [=](CIecStack& stack) { return Frame(stack, kKinds[kind], object, cot, select); };
    };
    const std::vector<Mistake> mistakes = {
        {"an execute without select", {0, 1, 2}, 0, sc(1, 6, false), "C_SC_NA_1 execute of IOA 601 (cause 6)",
         "an execute without its select: the object operates only after a select", 0x47},
        {"a set-point execute without select", {0, 1, 2}, 5, setPoint(5, 1, 6, false),
         "C_SE_NC_1 execute of IOA 701 (cause 6)",
         "an execute without its select: the object operates only after a select", 0x47},
        {"a select of a direct object", {0, 1, 2}, 0, sc(0, 6, true), "C_SC_NA_1 select of IOA 600 (cause 6)",
         "a select, but the object is configured for direct execution", 0x47},
        {"a command of an unknown object", {0, 1, 2}, 0, withIoa(sc(0, 6, false), 999),
         "C_SC_NA_1 execute of IOA 999 (cause 6)", "no command object has this address", 0x47},
        {"a set-point of an unknown object", {0, 1, 2}, 3, withIoa(setPoint(3, 0, 6, false), 999),
         "C_SE_NA_1 execute of IOA 999 (cause 6)", "no set-point object has", 0x47},
        {"a command with cause 3", {0}, 0, sc(0, 3, false), "C_SC_NA_1 execute of IOA 600 (cause 3)",
         "its cause of transmission is neither activation nor deactivation", 0x47},
        {"another common address", {0}, 0, withCommonAddress(sc(0, 6, false), 7), "C_SC_NA_1 execute of IOA 600 (cause 6)",
         "its common address 7 is neither this station's (1) nor a linked one", 0x47},
        {"another common address on a line", {1, 2}, 0, withCommonAddress(sc(0, 6, false), 7),
         "C_SC_NA_1 execute of IOA 600 (cause 6)", "its common address 7 is neither this station's (1) nor a linked one",
         0},
        {"a broadcast command", {0}, 0, withCommonAddress(sc(0, 6, false), 0xFFFF),
         "C_SC_NA_1 execute of IOA 600 (cause 6)", "a command is never broadcast", 0x47},
        {"a deactivated interrogation", {0, 1}, 0,
         [](CIecStack& stack) {
             Asdu asdu = Frame(stack, kKinds[0], 0, 8, false);
             const iec60870::SAsduHeader& h = Layer(stack).Header();
             asdu[0] = 100;
             const std::size_t at = 3 + (h.originator ? 1 : 0) + h.asduAddressLength;
             for (uint32_t i = 0; i < h.objectAddressLength; ++i) asdu[at + i] = 0;
             asdu.back() = 20;
             return asdu;
         },
         "C_IC_NA_1 of IOA 0 (cause 8)", "an interrogation is not deactivated", 0x47},
    };
    for (const Mistake& mistake : mistakes) {
        for (int r : mistake.roles) {
            const Role& role = kRoles[r];
            SCOPED_TRACE(std::string(role.name) + ": " + mistake.name);
            CIecStack& stack = StationOf(role, kKinds[mistake.kind], "Direct");
            const Asdu asdu = mistake.asdu(stack);
            LogCapture log("Gateway");
            // The same mistake again is answered as the first, and counted, not written.
            for (int again = 0; again < 4; ++again) {
                Deliver(stack, asdu);
                const Asdu repeated = Sent(stack);
                EXPECT_EQ(repeated, mistake.answer == 0 ? Asdu{} : WithCause(asdu, mistake.answer)) << again;
            }
            Deliver(stack, asdu);
            const Asdu answer = Sent(stack);
            std::vector<std::string> warnings;
            std::vector<std::string> errors;
            for (const auto& line : log.Records()) {
                if (line.level == "WARN") warnings.push_back(line.message);
                if (line.level == "ERROR" || line.level == "FATAL") errors.push_back(line.message);
            }
            ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
            EXPECT_EQ(warnings[0].rfind(std::string("Refused ") + mistake.request + " from the control centre of ", 0), 0u)
                << warnings[0];
            EXPECT_NE(warnings[0].find(std::string(": ") + mistake.why), std::string::npos) << warnings[0];
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
            if (mistake.answer == 0) {
                EXPECT_TRUE(answer.empty());
            } else {
                EXPECT_EQ(answer, WithCause(asdu, mistake.answer));
            }
            for (int object : {0, 1}) {
                EXPECT_EQ(GivenTo(kKinds[0], object).operations, 0u);
                EXPECT_EQ(GivenTo(kKinds[3], object).operations, 0u);
            }
            TearDown();
            SetUp();
        }
    }
}

}  // namespace command_admission
