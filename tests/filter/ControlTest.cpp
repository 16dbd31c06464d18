// The select-before-operate exchange of the output controller, the virtual answers of the
// control response filter, and how a command that fails or runs out of time is answered.
#include "FilterTestSupport.h"

#include "filter/ControlResponse.h"
#include "filter/OutputController.h"
#include "runtime/ObjectLocator.h"
#include "runtime/TaskIo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace lumox::test;
using Gateway::Filter::ControlResponse;
using Gateway::Filter::FilterBase;
using Gateway::Filter::OutputController;
using Gateway::Value::DigitalControlEvent;
using Gateway::Value::DigitalValueImpl;

constexpr uint32_t kSelect = 0x40;
constexpr uint32_t kNegative = 0x80;
constexpr uint32_t kFinished = 0x100;
constexpr uint32_t kIgnoreInit = 0x400;
constexpr uint32_t kActivation = 0x800;

// The response chain: every answer goes into the response buffer, which then tells its listeners.
class IntoBuffer : public FilterBase {
public:
    explicit IntoBuffer(BufferStub& buffer) : FilterBase("resp", "IntoBuffer"), buffer_(buffer) {}
    void Call(const EventPtr& event) override {
        buffer_.Push(event);
        buffer_.mChangeSignal();
    }

private:
    BufferStub& buffer_;
};

// Records the commands it sees and passes them on when it has a next filter.
class Spy : public Recorder {
public:
    void Call(const EventPtr& event) override {
        Recorder::Call(event);
        if (NextRef()) {
            CallNext(event);
        }
    }
};

// A target that refuses every command by answering it negatively.
class Refuser : public Recorder {
public:
    void Call(const EventPtr& event) override {
        Recorder::Call(event);
        EventPtr answer(event->Clone());
        answer->GetBits() |= kIgnoreInit | kNegative;
        answer->GetResponseFilter()->Call(answer);
    }
};

class Thrower : public Recorder {
public:
    void Call(const EventPtr& event) override {
        Recorder::Call(event);
        throw std::runtime_error("port closed");
    }
};

EventPtr Command(uint32_t state, Gateway::Filter::FilterInterface* sender) {
    return boost::make_shared<DigitalControlEvent>(DigitalValueImpl(state), kActivation, T0(), sender);
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

uint32_t Bits(const EventPtr& event) { return static_cast<uint32_t>(event->GetBits()); }

class OutputControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Filter::FilterInterface>("DO_resp_rb", &chain),
                                    "DO_resp_rb");
        Gateway::ObjectLocator::Add(
            new Gateway::TemplateId<Gateway::Database::DataEventBufferInterface>("rb", &buffer), "rb");
    }
    void TearDown() override {
        controller.reset();
        Gateway::ObjectLocator::Remove("DO_resp_rb");
        Gateway::ObjectLocator::Remove("rb");
    }

    // The controller from its element, followed by the given chain.
    OutputController& Make(const std::string& xml, Gateway::Filter::FilterInterface* next) {
        controller = std::make_unique<OutputController>(Xml(xml), runner, "out");
        controller->AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(next));
        controller->Configure(Gateway::ObjectLocator::Instance());
        return *controller;
    }
    bool Idle() { return controller->GetState() == OutputController::CS_IDLE; }

    std::shared_ptr<Gw::TaskIo> runner = std::make_shared<Gw::TaskIo>(2);
    BufferStub buffer{"rb"};
    IntoBuffer chain{buffer};
    Recorder sender;
    std::unique_ptr<OutputController> controller;
};

TEST_F(OutputControllerTest, SelectExecuteAndTerminationCompleteAndLeaveTheControllerIdle) {
    auto* spy = new Spy;
    auto* target = new Recorder;
    Link<FilterBase>(spy, new ControlResponse("virt"), target);
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", spy);

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return target->Count() == 1 && Idle(); }));
    // Whatever reaches the buffer later, the finished command is not sent again.
    out.Update();
    buffer.mChangeSignal();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_EQ(spy->Count(), 2u);
    EXPECT_EQ(Bits(spy->events[0]) & 0xFC0, kSelect | kActivation);
    EXPECT_EQ(Bits(spy->events[1]) & 0xFC0, 0u);  // execute; its activation cleared by the answering filter
    EXPECT_EQ(target->events[0]->GetValue().GetUnsigned(), 2u);
    EXPECT_EQ(target->events[0], spy->events[1]);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(sender.Count(), 0u);
}

TEST_F(OutputControllerTest, RetriesStopAtTheirCountAndTheSenderHearsTheFailure) {
    auto* refuser = new Refuser;
    OutputController& out =
        Make("<Filter class='OutputController'><Buffer ref='rb'/><Count>3</Count><Retry/></Filter>", refuser);

    out.Call(Command(1, &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1; }));
    EXPECT_EQ(refuser->Count(), 3u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished | kNegative);
    EXPECT_EQ(sender.events[0]->GetValue().GetUnsigned(), 1u);
    EXPECT_TRUE(Idle());
}

TEST_F(OutputControllerTest, APassedResponseDeadlineAnswersTheSenderWithoutAnyFurtherEvent) {
    auto* silent = new Recorder;
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", silent);
    out.SetResponseTimeouts(boost::posix_time::milliseconds(30), boost::posix_time::milliseconds(30),
                            boost::posix_time::milliseconds(30));

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1; }));
    EXPECT_EQ(Bits(sender.events[0]) & 0x580, 0x580u);
    EXPECT_EQ(silent->Count(), 1u);
    EXPECT_TRUE(Idle());
}

TEST_F(OutputControllerTest, InvalidCommandsAreIgnored) {
    auto* spy = new Spy;
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", spy);
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {3, 0}, {2, 0x1}, {1, 0x2}};
    for (const auto& [state, bits] : cases) {
        EventPtr command = Command(state, &sender);
        command->GetBits() |= bits;
        out.Call(command);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(spy->Count(), 0u);
    EXPECT_TRUE(Idle());
}

TEST_F(OutputControllerTest, AnUnknownResponseBufferFailsConfigure) {
    controller = std::make_unique<OutputController>(
        Xml("<Filter class='OutputController'><Buffer ref='nope'/></Filter>"), runner, "out");
    EXPECT_THROW(controller->Configure(Gateway::ObjectLocator::Instance()), Gateway::IdNotFound);
}

TEST_F(OutputControllerTest, PrintOnShowsTheDefaults) {
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", new Recorder);
    std::ostringstream text;
    out.PrintOn(text);
    EXPECT_NE(text.str().find("OutputController\nmState: 1\nmpResponseFilter: 1\nmpResponseBuffer: 1\nmCount: 0\n"
                              "mMaxCount: 1\nmIsFirstControlDisabled: 0\nmIsFirstControlAfterProgramStart: 1\n"),
              std::string::npos)
        << text.str();
}

TEST(ControlResponseTest, ASelectIsConfirmedAndGoesNoFurther) {
    Recorder sender;
    auto* target = new Recorder;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
    EventPtr select = Command(2, &sender);
    select->GetBits() |= kSelect;

    filter.Call(select);
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(Bits(sender.events[0]), kSelect | kActivation | kIgnoreInit);
    EXPECT_EQ(target->Count(), 0u);
}

TEST(ControlResponseTest, AnExecuteIsPassedOnThenConfirmedAndTerminated) {
    Recorder sender;
    auto* target = new Recorder;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
    bool answeredFirst = false;
    target->onCall = [&](const EventPtr&) { answeredFirst = sender.Count() != 0; };
    EventPtr execute = Command(1, &sender);

    filter.Call(execute);
    EXPECT_FALSE(answeredFirst);
    ASSERT_EQ(target->Count(), 1u);
    EXPECT_EQ(target->events[0], execute);
    EXPECT_EQ(Bits(execute) & kActivation, 0u);
    ASSERT_EQ(sender.Count(), 2u);
    EXPECT_EQ(Bits(sender.events[0]), kActivation | 0x400);
    EXPECT_EQ(Bits(sender.events[1]), kActivation | 0x500);
}

TEST(ControlResponseTest, ANextFilterThatThrowsGivesANegativeTermination) {
    Recorder sender;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(new Thrower));

    EXPECT_THROW(filter.Call(Command(2, &sender)), std::runtime_error);
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x580, 0x580u);
}

TEST(ControlResponseTest, ACommandWithoutResponseFilterStillReachesTheNextFilter) {
    auto* target = new Recorder;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
    filter.Call(Command(2, nullptr));
    ASSERT_EQ(target->Count(), 1u);
    std::ostringstream text;
    filter.PrintOn(text);
    EXPECT_NE(text.str().find("ControlResponse\nmIsAutoSelect: 1\nmIsSelected: 1\n"), std::string::npos);
}

}  // namespace
