// The select-before-operate exchange of the output controller, the virtual answers of the
// control response filter, and how a command that fails or runs out of time is answered.
#include "FilterTestSupport.h"

#include "filter/Change.h"
#include "filter/ControlResponse.h"
#include "filter/OutputController.h"
#include "runtime/Metrics.h"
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

// Drives the output controller and the virtual-answer filter with recording stubs in place of a
// device. A command given to the controller goes out as a select and, once that is confirmed, as
// an execute; the target's answers run through the response chain into the buffer, whose change
// signal wakes the controller, and the sender hears the outcome. Part of this work happens in the
// background, so tests poll with WaitFor and use short sleeps to show that nothing more follows.
// Several table tests call TearDown and SetUp themselves to get a fresh controller for each case.
constexpr uint32_t kInvalid = 0x1;
// On an incoming command this bit makes the controller ignore it; on an answer to the sender it
// goes with a failure after the attempts ran out or the deadline passed.
constexpr uint32_t kNotTopical = 0x2;
// A command without this bit is an execute, so the tests tell the two steps apart by it alone.
constexpr uint32_t kSelect = 0x40;
constexpr uint32_t kNegative = 0x80;
constexpr uint32_t kFinished = 0x100;
// Set on the answers made here. The literals used below are sums of these flags: 0x480 is this bit
// plus negative, 0x500 this bit plus finished, 0x580 all three. The mask 0xFC0 covers everything
// from select to activation, while 0x5C0 leaves activation out.
constexpr uint32_t kIgnoreInit = 0x400;
constexpr uint32_t kActivation = 0x800;

// The response chain: every answer goes into the response buffer, which then tells its listeners.
class IntoBuffer : public FilterBase {
public:
    explicit IntoBuffer(BufferStub& buffer) : FilterBase("resp", "IntoBuffer"), buffer_(buffer) {}
    void Call(const EventPtr& event) override {
        // The answer has to be in the buffer before the signal, since a woken listener looks for
        // it there.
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
        // Recorded before it is passed on, so the command counts even when a later filter throws.
        // The recorded pointer is the same event the next filter gets.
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
        // The answer is a clone, so the flags added to it do not show up in the recorded command.
        // It is delivered on the calling thread, before this Call returns.
        EventPtr answer(event->Clone());
        answer->GetBits() |= kIgnoreInit | kNegative;
        answer->GetResponseFilter()->Call(answer);
    }
};

// Fails after recording, so Count gives the number of attempts although no answer ever comes from
// here.
class Thrower : public Recorder {
public:
    void Call(const EventPtr& event) override {
        Recorder::Call(event);
        throw std::runtime_error("port closed");
    }
};

EventPtr Command(uint32_t state, Gateway::Filter::FilterInterface* sender) {
    // A plain activation without the select bit, answered to the given sender; a null sender means
    // nobody is to be answered. States 1 and 2 are the ones the controller accepts.
    return boost::make_shared<DigitalControlEvent>(DigitalValueImpl(state), kActivation, T0(), sender);
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    // Uses the steady clock, so a change of the system time neither shortens nor lengthens the
    // wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the limit, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

uint32_t Bits(const EventPtr& event) { return static_cast<uint32_t>(event->GetBits()); }

class OutputControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The controller's XML names only the buffer rb; this chain is what the controller then
        // puts into its commands as their response filter, so both names have to be registered
        // before Configure.
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Filter::FilterInterface>("DO_resp_rb", &chain),
                                    "DO_resp_rb");
        Gateway::ObjectLocator::Add(
            new Gateway::TemplateId<Gateway::Database::DataEventBufferInterface>("rb", &buffer), "rb");
    }
    void TearDown() override {
        // The controller goes first, while the buffer and the chain it was configured with are
        // still registered.
        controller.reset();
        Gateway::ObjectLocator::Remove("DO_resp_rb");
        Gateway::ObjectLocator::Remove("rb");
    }

    // The controller from its element, followed by the given chain.
    OutputController& Make(const std::string& xml, Gateway::Filter::FilterInterface* next) {
        controller = std::make_unique<OutputController>(Xml(xml), runner, "out");
        // The controller takes over the chain, so the raw pointers a test keeps to its spy or peer
        // are good only until the controller is reset or Make is called again.
        controller->AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(next));
        controller->Configure(Gateway::ObjectLocator::Instance());
        return *controller;
    }
    bool Idle() { return controller->GetState() == OutputController::CS_IDLE; }

    std::shared_ptr<Gw::TaskIo> runner = std::make_shared<Gw::TaskIo>(2);
    // Declared before the chain that refers to it, and both before the controller: members are
    // destroyed in reverse order, so the controller is gone before what it uses.
    BufferStub buffer{"rb"};
    IntoBuffer chain{buffer};
    Recorder sender;
    std::unique_ptr<OutputController> controller;
};

TEST_F(OutputControllerTest, SelectExecuteAndTerminationCompleteAndLeaveTheControllerIdle) {
    auto* spy = new Spy;
    auto* target = new Recorder;
    // The spy stands before the answering filter and sees both steps; the target behind it gets
    // just the execute, because ControlResponse confirms a select itself and stops it there.
    Link<FilterBase>(spy, new ControlResponse("virt"), target);
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", spy);

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return target->Count() == 1 && Idle(); }));
    // Whatever reaches the buffer later, the finished command is not sent again.
    out.Update();
    buffer.mChangeSignal();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_EQ(spy->Count(), 2u);
    // The mask shows that no negative, finished or ignore-init bit is left on the commands sent
    // out.
    EXPECT_EQ(Bits(spy->events[0]) & 0xFC0, kSelect | kActivation);
    EXPECT_EQ(Bits(spy->events[1]) & 0xFC0, kActivation);  // the execute, still an activation past the answering filter
    EXPECT_EQ(target->events[0]->GetValue().GetUnsigned(), 2u);
    // The same event object, not a copy: the answering filter passes the execute on as it came.
    EXPECT_EQ(target->events[0], spy->events[1]);
    EXPECT_TRUE(Idle());
    // The sender hears that its command was carried out.
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished);
}

TEST_F(OutputControllerTest, RetriesStopAtTheirCountAndTheSenderHearsTheFailure) {
    auto* refuser = new Refuser;
    OutputController& out =
        Make("<Filter class='OutputController'><Buffer ref='rb'/><Count>3</Count><Retry/></Filter>", refuser);

    out.Call(Command(1, &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1; }));
    // Three attempts, each a refused select, so no execute was sent. The empty Retry element
    // leaves no wait between them.
    EXPECT_EQ(refuser->Count(), 3u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished | kNegative);
    EXPECT_EQ(Bits(sender.events[0]) & kNotTopical, kNotTopical);  // gave up: no answer completed it
    EXPECT_EQ(sender.events[0]->GetValue().GetUnsigned(), 1u);
    EXPECT_TRUE(Idle());
}

TEST_F(OutputControllerTest, APassedResponseDeadlineAnswersTheSenderWithoutAnyFurtherEvent) {
    auto* silent = new Recorder;
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", silent);
    // Short deadlines stand in for a device that says nothing. No signal reaches the buffer in
    // this test, so the controller has to notice the passed deadline by itself.
    out.SetResponseTimeouts(boost::posix_time::milliseconds(30), boost::posix_time::milliseconds(30),
                            boost::posix_time::milliseconds(30));

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1; }));
    EXPECT_EQ(Bits(sender.events[0]) & 0x580, 0x580u);
    EXPECT_EQ(Bits(sender.events[0]) & kNotTopical, kNotTopical);
    // A missing Count means one attempt, so the select is not repeated after the deadline.
    EXPECT_EQ(silent->Count(), 1u);
    EXPECT_TRUE(Idle());
}

TEST_F(OutputControllerTest, InvalidCommandsAreIgnored) {
    auto* spy = new Spy;
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", spy);
    // Each pair is a state and extra bits: states 0 and 3 are refused for their value, 2 for the
    // invalid bit and 1 for the not topical bit. No command was accepted before, so the not
    // topical one does not cause the valid command afterwards to be ignored.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {3, 0}, {2, 0x1}, {1, 0x2}};
    // The metrics belong to the whole process and earlier tests have raised them, so just the
    // difference is meaningful.
    const unsigned ignoredBefore = MetricsRegistry::Get("output_ctrl_commands_ignored_invalid_total");
    for (const auto& [state, bits] : cases) {
        EventPtr command = Command(state, &sender);
        command->GetBits() |= bits;
        out.Call(command);
    }
    EXPECT_EQ(MetricsRegistry::Get("output_ctrl_commands_ignored_invalid_total") - ignoredBefore, 4u);
    EXPECT_TRUE(Idle());
    // A valid command after them is the first, and only, one that goes on.
    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return spy->Count() >= 1; }));
    EXPECT_EQ(spy->events[0]->GetValue().GetUnsigned(), 2u);
    EXPECT_EQ(Bits(spy->events[0]) & (kInvalid | kNotTopical), 0u);
}

TEST_F(OutputControllerTest, AnUnknownResponseBufferFailsConfigure) {
    controller = std::make_unique<OutputController>(
        Xml("<Filter class='OutputController'><Buffer ref='nope'/></Filter>"), runner, "out");
    // The reference is resolved in Configure, not in the constructor, so the construction above
    // succeeds even with an unknown name.
    EXPECT_THROW(controller->Configure(Gateway::ObjectLocator::Instance()), Gateway::IdNotFound);
}

TEST_F(OutputControllerTest, PrintOnShowsTheDefaults) {
    OutputController& out = Make("<Filter class='OutputController'><Buffer ref='rb'/></Filter>", new Recorder);
    std::ostringstream text;
    out.PrintOn(text);
    // Later tests search this text for mCount, mMaxCount and the first-control flags, so a change
    // to the labels or their order breaks them as well.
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
    // The command's own 0x840 plus 0x400, so the confirmation still shows which step it belongs
    // to.
    EXPECT_EQ(Bits(sender.events[0]), kSelect | kActivation | kIgnoreInit);
    EXPECT_EQ(target->Count(), 0u);
}

TEST(ControlResponseTest, AnExecuteIsPassedOnThenConfirmedAndTerminated) {
    Recorder sender;
    auto* target = new Recorder;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
    bool answeredFirst = false;
    // Runs inside the target's Call. An answer already present at that point would have told the
    // sender about an execute that had not been carried out yet.
    target->onCall = [&](const EventPtr&) { answeredFirst = sender.Count() != 0; };
    EventPtr execute = Command(1, &sender);

    filter.Call(execute);
    EXPECT_FALSE(answeredFirst);
    ASSERT_EQ(target->Count(), 1u);
    EXPECT_EQ(target->events[0], execute);
    EXPECT_EQ(Bits(execute) & kActivation, kActivation);
    ASSERT_EQ(sender.Count(), 2u);
    // Confirmation first (0xC00), then termination (0xD00); both keep the command's activation
    // bit.
    EXPECT_EQ(Bits(sender.events[0]), kActivation | 0x400);
    EXPECT_EQ(Bits(sender.events[1]), kActivation | 0x500);
}

TEST(ControlResponseTest, ANextFilterThatThrowsGivesANegativeTermination) {
    Recorder sender;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(new Thrower));

    // The exception still reaches the caller after the negative termination, and no positive
    // confirmation comes before it, which is why there is exactly one answer.
    EXPECT_THROW(filter.Call(Command(2, &sender)), std::runtime_error);
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x580, 0x580u);
}

TEST(ControlResponseTest, ACommandWithoutResponseFilterStillReachesTheNextFilter) {
    auto* target = new Recorder;
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
    // Without a sender there is nobody to answer, but that must not keep the command from the
    // target.
    filter.Call(Command(2, nullptr));
    ASSERT_EQ(target->Count(), 1u);
    std::ostringstream text;
    filter.PrintOn(text);
    EXPECT_NE(text.str().find("ControlResponse\nmIsAutoSelect: 1\nmIsSelected: 1\n"), std::string::npos);
}


// ---------------------------------------------------------------------------------------------
// A device behind the controller, answering each command as its script says.

enum class Reply {
    Confirm,     // a select is confirmed; an execute is confirmed and terminated
    Refuse,      // a negative confirmation (select) or negative termination (execute)
    Hold,        // no answer until the test releases it
    HoldEnd,     // an execute is confirmed, its termination held until released
};

class Peer : public Recorder {
public:
    // Entry n of the script is the reply to call n; calls beyond its end are confirmed, so an
    // empty script gives a device that accepts everything.
    explicit Peer(std::vector<Reply> script = {}) : script_(std::move(script)) {}

    void Call(const EventPtr& event) override {
        Recorder::Call(event);
        Reply reply = Reply::Confirm;
        {
            // Commands may arrive from the controller's background work while the test reads
            // replies and events, so both are touched under the recorder's mutex.
            std::lock_guard<std::mutex> lock(mutex);
            // The call just recorded is the last one, which holds as long as calls to the peer do
            // not overlap.
            const std::size_t index = events.size() - 1;
            if (index < script_.size()) {
                reply = script_[index];
            }
            replies.push_back(reply);
        }
        // The mutex is free again here. Answer runs the whole response chain on this thread and
        // the controller may call the peer again from it, which would lock a held mutex a second
        // time.
        switch (reply) {
        case Reply::Confirm:
            Answer(event, 0x400);
            // A select ends with its confirmation; an execute gets a termination (0x500) as well.
            if ((Bits(event) & kSelect) == 0) {
                Answer(event, 0x500);
            }
            break;
        case Reply::Refuse:
            // A refused select is a negative confirmation (0x480), a refused execute a negative
            // termination (0x580).
            Answer(event, (Bits(event) & kSelect) != 0 ? 0x480 : 0x580);
            break;
        case Reply::HoldEnd:
            Answer(event, 0x400);
            break;
        case Reply::Hold:
            break;
        }
    }

    // Sends the answers held back for the command taken as call number `index`.
    void Release(std::size_t index) {
        EventPtr event;
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // at() throws for a call that has not happened, so a test waits for Count before it
            // releases or reads an entry.
            event = events.at(index);
            reply = replies.at(index);
        }
        // HoldEnd has sent its confirmation already, so just the termination is due. Confirm and
        // Refuse were answered in full during Call, and releasing them does nothing.
        if (reply == Reply::HoldEnd) {
            Answer(event, 0x500);
        } else if (reply == Reply::Hold) {
            Answer(event, 0x400);
            if ((Bits(event) & kSelect) == 0) {
                Answer(event, 0x500);
            }
        }
    }

    EventPtr At(std::size_t index) const {
        std::lock_guard<std::mutex> lock(mutex);
        return events.at(index);
    }

    static void Answer(const EventPtr& command, uint32_t bits) {
        EventPtr answer(command->Clone());
        // The bits are added to those of the command, so the answer keeps its value, select bit
        // and activation. It goes to the response filter the command carries, which for a command
        // sent by the controller is the buffer chain and not the original sender.
        answer->GetBits() |= bits;
        answer->GetResponseFilter()->Call(answer);
    }

private:
    std::vector<Reply> script_;
    std::vector<Reply> replies;
};

// The controller's mark on the first command after its start. It is set on the caller's event
// itself and carried over into the select and execute built from it.
constexpr uint32_t kFirstControlBit = 0x1000000;

unsigned Counter(const char* name) { return MetricsRegistry::Get(name); }

// The change of a few counters over a test step.
class Counters {
public:
    // Takes the starting values, so an object created in the middle of a test counts from that
    // point on.
    Counters() {
        for (const char* name : kNames) {
            start_[name] = Counter(name);
        }
    }
    // Works for the names listed in kNames; another name makes at() throw.
    unsigned operator[](const std::string& name) const { return Counter(name.c_str()) - start_.at(name); }

private:
    static constexpr const char* kNames[] = {
        "output_ctrl_commands_accepted_total",        "output_ctrl_commands_ignored_first_control_total",
        "output_ctrl_commands_ignored_invalid_total", "output_ctrl_inflight_cancelled_total",
        "output_ctrl_commands_completed_total",       "output_ctrl_response_unexpected_total",
        "output_ctrl_retries_exhausted_total",        "output_ctrl_commands_failed_total",
        "control_responses_virtual_confirmation",     "control_responses_virtual_termination"};
    std::map<std::string, unsigned> start_;
};

// The terminations a sender heard, negative or positive.
std::size_t Terminations(const Recorder& sender, bool negative) {
    // Answers may still be arriving from the background while they are counted.
    std::lock_guard<std::mutex> lock(sender.mutex);
    std::size_t n = 0;
    for (const EventPtr& event : sender.events) {
        const uint32_t bits = Bits(event);
        // Adds 1 for an event with the finished bit whose negative bit matches the request. A mere
        // confirmation, as a select gets, is not counted.
        n += (bits & kFinished) != 0 && ((bits & kNegative) != 0) == negative;
    }
    return n;
}

std::string Element(const std::string& children) {
    return "<Filter class='OutputController'><Buffer ref='rb'/>" + children + "</Filter>";
}

std::string Printed(const OutputController& out) {
    std::ostringstream text;
    out.PrintOn(text);
    return text.str();
}

// Waits until the controller has sent `calls` commands and is idle again.
#define EXPECT_SETTLES(peer, calls)                                                                  \
    EXPECT_TRUE(WaitFor([&] { return (peer)->Count() == (calls) && Idle(); }))                      \
        << "calls " << (peer)->Count() << ", state " << controller->GetState()

struct FirstControlCase {
    const char* children;
    bool firstPasses;
};

TEST_F(OutputControllerTest, FirstControlDecidesWhetherTheFirstCommandAfterStartPasses) {
    // A missing element lets the first command pass, while an element that is empty or holds text
    // other than true or 1 counts as false.
    const FirstControlCase cases[] = {
        {"", true},
        {"<FirstControl>true</FirstControl>", true},
        {"<FirstControl>1</FirstControl>", true},
        {"<firstcontrol>true</firstcontrol>", true},
        {"<FirstControl>false</FirstControl>", false},
        {"<FirstControl>0</FirstControl>", false},
        {"<FirstControl/>", false},
        {"<FirstControl>yes please</FirstControl>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        // The sender lives through all the cases and is not cleared, so its terminations are
        // compared with this count.
        const std::size_t heard = Terminations(sender, false);
        auto* peer = new Peer;
        OutputController& out = Make(Element(c.children), peer);
        Counters counters;

        // Kept in a variable because the controller writes its mark into this very event, which is
        // read after the call.
        EventPtr first = Command(2, &sender);
        out.Call(first);
        EXPECT_NE(Bits(first) & kFirstControlBit, 0u);
        EXPECT_NE(Printed(out).find("mIsFirstControlAfterProgramStart: 0\n"), std::string::npos);
        if (c.firstPasses) {
            EXPECT_SETTLES(peer, 2u);
            ASSERT_EQ(peer->Count(), 2u);
            // The select and the execute built from the first command carry its mark.
            EXPECT_NE(Bits(peer->At(0)) & kFirstControlBit, 0u);
            EXPECT_NE(Bits(peer->At(1)) & kFirstControlBit, 0u);
            EXPECT_EQ(counters["output_ctrl_commands_ignored_first_control_total"], 0u);
        } else {
            // There is no event to wait for when nothing should happen, so the test allows the
            // background work a moment before it looks.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(peer->Count(), 0u);
            EXPECT_TRUE(Idle());
            EXPECT_EQ(counters["output_ctrl_commands_ignored_first_control_total"], 1u);
            // The flag is down again after the ignored command, so the next one is let through.
            EXPECT_NE(Printed(out).find("mIsFirstControlDisabled: 0\n"), std::string::npos);
        }
        // Only the first command is concerned: the next one, even with the same value, passes unmarked.
        const std::size_t before = peer->Count();
        out.Call(Command(2, &sender));
        EXPECT_SETTLES(peer, before + 2);
        ASSERT_EQ(peer->Count(), before + 2);
        EXPECT_EQ(Bits(peer->At(before)) & kFirstControlBit, 0u);
        // A command dropped by the first-control rule does not count as accepted: one of the two
        // here, otherwise both.
        EXPECT_EQ(counters["output_ctrl_commands_accepted_total"], c.firstPasses ? 2u : 1u);
        EXPECT_EQ(Terminations(sender, false) - heard, c.firstPasses ? 2u : 1u);  // one per command carried out
        // Drops the controller with its peer and registers the names anew for the next case. The
        // SetUp after the last case leaves them in place for the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

struct NotTopicalCase {
    const char* name;
    bool previousCommand;  // a command was accepted before the not topical event
    uint32_t nextValue;
    bool nextPasses;
};

TEST_F(OutputControllerTest, ANotTopicalEventMakesTheNextCommandWithTheSameValueBeIgnoredOnce) {
    // The not topical event carries value 2 in each case. A following 2 is dropped if a command
    // was accepted earlier; a following 1, or a 2 with nothing before it, passes.
    const NotTopicalCase cases[] = {
        {"same value after a command", true, 2, false},
        {"other value after a command", true, 1, true},
        {"no command before", false, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* peer = new Peer;
        OutputController& out = Make(Element(""), peer);
        std::size_t calls = 0;
        if (c.previousCommand) {
            out.Call(Command(2, &sender));
            // One select and one execute; each command that passes adds two calls.
            calls = 2;
            EXPECT_SETTLES(peer, calls);
        }
        // Created after the first command, so that command is not in the counts.
        Counters counters;
        EventPtr stale = Command(2, &sender);
        stale->GetBits() |= 0x2;
        out.Call(stale);
        EXPECT_EQ(counters["output_ctrl_commands_ignored_invalid_total"], 1u);
        // The flag that suppresses the next command goes up just when there was an earlier
        // command.
        EXPECT_NE(Printed(out).find(std::string("mIsFirstControlDisabled: ") + (c.previousCommand ? "1" : "0")),
                  std::string::npos);

        out.Call(Command(c.nextValue, &sender));
        if (c.nextPasses) {
            calls += 2;
            EXPECT_SETTLES(peer, calls);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(peer->Count(), calls);
            EXPECT_EQ(counters["output_ctrl_commands_ignored_first_control_total"], 1u);
        }
        // Ignored once only: the same command again goes through.
        out.Call(Command(c.nextValue, &sender));
        calls += 2;
        EXPECT_SETTLES(peer, calls);
        EXPECT_EQ(peer->At(calls - 1)->GetValue().GetUnsigned(), c.nextValue);
        TearDown();
        SetUp();
    }
}

struct InFlightCase {
    const char* name;
    std::vector<Reply> firstReplies;  // how the device treats the first command's select and execute
    // Counted in answers, not commands: a held select owes one confirmation, a held execute a
    // confirmation and a termination, and a held end just the termination.
    std::size_t oldAnswersLeft;       // answers to the first command still held when the second arrives
};

TEST_F(OutputControllerTest, ANewCommandDuringAnExchangeReplacesItAtOnce) {
    const InFlightCase cases[] = {
        {"select in flight", {Reply::Hold}, 1},
        {"execute in flight", {Reply::Confirm, Reply::Hold}, 2},
        {"termination in flight", {Reply::Confirm, Reply::HoldEnd}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t heard = Terminations(sender, false);
        std::vector<Reply> script = c.firstReplies;
        script.push_back(Reply::Hold);  // the second command's select
        auto* peer = new Peer(script);
        OutputController& out = Make(Element(""), peer);
        // The script for the first command lists what it sends before it stalls: 1 for a held
        // select, 2 once the execute is out.
        const std::size_t sent = c.firstReplies.size();

        out.Call(Command(2, &sender));
        ASSERT_TRUE(WaitFor([&] { return peer->Count() == sent; }));
        // The peer has the command before the controller has dealt with the replies so far; the
        // pause lets it settle into waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(out.GetState(), OutputController::CS_WAIT_RESPONSE);
        Counters counters;

        // The new select goes out on the caller's thread, before Call returns.
        out.Call(Command(1, &sender));
        ASSERT_EQ(peer->Count(), sent + 1);
        EXPECT_EQ(Bits(peer->At(sent)) & 0xFC0, kSelect | kActivation);
        // The two commands differ in value, 2 and then 1, and a different value is enough for an
        // answer to be taken as foreign.
        EXPECT_EQ(peer->At(sent)->GetValue().GetUnsigned(), 1u);
        EXPECT_EQ(counters["output_ctrl_inflight_cancelled_total"], 1u);
        // A new command starts with no failed attempts, whatever the replaced one had used up.
        EXPECT_NE(Printed(out).find("mCount: 0\n"), std::string::npos);

        // Late answers to the replaced command are taken as unexpected and change nothing.
        peer->Release(sent - 1);
        EXPECT_TRUE(WaitFor([&] { return counters["output_ctrl_response_unexpected_total"] == c.oldAnswersLeft; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(peer->Count(), sent + 1);
        // The late answers must neither complete the new select nor end the wait for its own
        // answer.
        EXPECT_EQ(out.GetState(), OutputController::CS_WAIT_RESPONSE);

        // The new command's own answer carries its exchange to the end.
        peer->Release(sent);
        EXPECT_SETTLES(peer, sent + 2);
        EXPECT_EQ(Bits(peer->At(sent + 1)) & 0xFC0, kActivation);  // the execute
        EXPECT_EQ(peer->At(sent + 1)->GetValue().GetUnsigned(), 1u);
        EXPECT_EQ(counters["output_ctrl_commands_completed_total"], 1u);
        // Only the new command is terminated; the replaced one is not answered.
        EXPECT_EQ(Terminations(sender, false) - heard, 1u);
        TearDown();
        SetUp();
    }
}

TEST_F(OutputControllerTest, ANewCommandWhileARetryWaitsStartsAfreshAndTheRetryNeverComes) {
    // Just the first select is refused. The three calls expected below are that select, then the
    // new command's select and execute.
    auto* peer = new Peer({Reply::Refuse});
    OutputController& out = Make(Element("<Count>3</Count><Retry>1</Retry>"), peer);

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return out.GetState() == OutputController::CS_RETRY; }));
    EXPECT_NE(Printed(out).find("mCount: 1\n"), std::string::npos);

    out.Call(Command(1, &sender));
    EXPECT_SETTLES(peer, 3u);
    EXPECT_NE(Printed(out).find("mCount: 0\n"), std::string::npos);
    // Past the time the replaced retry was due, nothing more goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // The retry was due one second after the first select, and the sleep of 1.3 s reaches past
    // that point.
    EXPECT_EQ(peer->Count(), 3u);
    EXPECT_EQ(peer->At(1)->GetValue().GetUnsigned(), 1u);
    EXPECT_TRUE(Idle());
    ASSERT_EQ(sender.Count(), 1u);  // the new command's termination
    EXPECT_EQ(sender.events[0]->GetValue().GetUnsigned(), 1u);
}

TEST_F(OutputControllerTest, UpdatesDuringARetryWaitDoNotBringTheRetryForward) {
    auto* peer = new Peer({Reply::Refuse});
    OutputController& out = Make(Element("<Count>2</Count><Retry>1</Retry>"), peer);

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return out.GetState() == OutputController::CS_RETRY; }));
    // Answers of other commands, or updates of the chain, arrive while the retry waits.
    const int updates = peer->updates;
    for (int i = 0; i < 3; ++i) {
        out.Update();
        buffer.mChangeSignal();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(peer->Count(), 1u);
    EXPECT_EQ(out.GetState(), OutputController::CS_RETRY);
    // Three calls of Update and three buffer signals make six.
    EXPECT_EQ(peer->updates - updates, 6);  // each wake-up goes on to the next filter
    // The refused select, then the retry's select and its execute.
    EXPECT_SETTLES(peer, 3u);
    // The times are those the commands themselves carry; 950 instead of 1000 leaves room for timer
    // and clock tolerance.
    EXPECT_GE((peer->At(1)->GetTime() - peer->At(0)->GetTime()).total_milliseconds(), 950);
}

TEST_F(OutputControllerTest, CommandsFromManyThreadsEndInOneCompletedExchange) {
    auto* target = new Recorder;
    auto* spy = new Spy;
    Link<FilterBase>(spy, new ControlResponse("virt"), target);
    OutputController& out = Make(Element(""), spy);
    Counters counters;

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&out, this, t] {
            for (int i = 0; i < 40; ++i) {
                // Neighbouring threads and steps alternate between the values 1 and 2, so commands
                // replace each other in mid exchange.
                out.Call(Command(1 + (t + i) % 2, &sender));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Sent after every thread has ended, so it is certainly the last command and its value must be
    // the last to reach the target.
    out.Call(Command(1, &sender));
    ASSERT_TRUE(WaitFor([&] { return Idle(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Idle());
    ASSERT_GT(target->Count(), 0u);
    EXPECT_EQ(target->events.back()->GetValue().GetUnsigned(), 1u);
    // 4 threads with 40 commands each, plus the final one. A replaced command was still accepted.
    EXPECT_EQ(counters["output_ctrl_commands_accepted_total"], 161u);
    // How many exchanges finish before they are replaced depends on timing, so only a lower bound
    // holds.
    EXPECT_GE(counters["output_ctrl_commands_completed_total"], 1u);
    EXPECT_EQ(counters["output_ctrl_commands_failed_total"], 0u);
    // Being replaced is not a failure: the sender gets no negative termination for it.
    EXPECT_EQ(Terminations(sender, true), 0u);
    EXPECT_GE(Terminations(sender, false), 1u);
}

TEST_F(OutputControllerTest, NothingReachesAControllerDestroyedWithWorkPending) {
    // Three kinds of pending work: a retry due in a second, a deadline of 50 ms running, and a
    // controller destroyed straight after Call, without waiting for the peer to see anything.
    for (const char* phase : {"retry waiting", "answer awaited", "step posted"}) {
        SCOPED_TRACE(phase);
        const std::string name(phase);
        auto* peer = new Peer({name == "retry waiting" ? Reply::Refuse : Reply::Hold});
        OutputController& out = Make(Element("<Count>2</Count><Retry>1</Retry>"), peer);
        out.SetResponseTimeouts(boost::posix_time::milliseconds(50), boost::posix_time::milliseconds(50),
                                boost::posix_time::milliseconds(50));
        out.Call(Command(2, &sender));
        if (name != "step posted") {
            ASSERT_TRUE(WaitFor([&] { return peer->Count() == 1; }));
        }
        // Also destroys the peer, which must not be touched from here on. The signal that follows
        // would reach a listener still connected to the buffer.
        controller.reset();
        buffer.mChangeSignal();
        // Longer than whatever was pending: 1.1 s against the one-second retry, 100 ms against the
        // 50 ms deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(name == "retry waiting" ? 1100 : 100));
        EXPECT_EQ(sender.Count(), 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(OutputControllerTest, ATargetThatFailsBehindTheAnsweringFilterIsRetriedThenTheSenderHears) {
    auto* target = new Thrower;
    OutputController& out =
        Make(Element("<Count>2</Count><Retry/>"), Link<FilterBase>(new ControlResponse("virt"), target));
    Counters counters;

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1 && Idle(); }));
    // The answering filter confirms the selects itself, so the target sees executes alone: one per
    // attempt, two in all. Each throws, the filter turns that into a negative termination, and the
    // controller takes it as a failed attempt.
    EXPECT_EQ(target->Count(), 2u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished | kNegative);
    EXPECT_EQ(counters["output_ctrl_commands_completed_total"], 0u);
    EXPECT_EQ(counters["output_ctrl_commands_failed_total"], 1u);
}

// A refusal that leaves no attempt ends the command at once, for a select and for an execute:
// the sender is not answered a retry interval later (a minute here), so that the command ends
// when its target ended it.
TEST_F(OutputControllerTest, ARefusalThatLeavesNoAttemptIsAnsweredAtOnce) {
    for (const char* count : {"<Count>1</Count>", "<Count>2</Count>"}) {
        SCOPED_TRACE(count);
        // The previous controller is already gone, so nothing else writes to this list while it is
        // cleared.
        sender.events.clear();
        auto* refuser = new Refuser;
        OutputController& out = Make(std::string("<Filter class='OutputController'><Buffer ref='rb'/>") + count +
                                         "<Retry>60</Retry></Filter>",
                                     refuser);
        Counters counters;
        out.Call(Command(2, &sender));
        if (std::string(count) == "<Count>1</Count>") {
            // The limit of 10 s is far below the retry interval of 60 s, so an answer that waited
            // for the interval would fail here.
            ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1; }, std::chrono::milliseconds(10000)));
            EXPECT_EQ(refuser->Count(), 1u);
            EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished | kNegative);
            EXPECT_EQ(counters["output_ctrl_retries_exhausted_total"], 1u);
            EXPECT_TRUE(Idle());
        } else {
            // An attempt is left: it waits for its retry.
            ASSERT_TRUE(WaitFor([&] { return refuser->Count() == 1 && out.GetState() == OutputController::CS_RETRY; }));
            EXPECT_EQ(sender.Count(), 0u);
        }
        // Ends a controller whose retry is still almost a minute away.
        TearDown();
        SetUp();
    }
}

struct AttemptsCase {
    const char* children;
    std::vector<Reply> script;  // the device's replies to the first command; later ones are confirmed
    std::size_t calls;      // selects and executes sent in all
    bool failed;            // the sender hears a negative termination
    // Failed attempts and their limit as PrintOn shows them; the count stays after the command has
    // ended, until the next command clears it.
    const char* printedCount;
};

TEST_F(OutputControllerTest, AttemptsFollowTheCount) {
    // A Count that is missing, 0 or not a number works as 1. With Count 3 and two refusals the
    // calls are two refused selects, a select and an execute, 4 in all. With Count 2 and a refused
    // execute they are select, execute, select, execute: a retry starts again from the select.
    const AttemptsCase cases[] = {
        {"<Retry/>", {Reply::Refuse}, 1, true, "mCount: 1\nmMaxCount: 1\n"},
        {"<Count>0</Count><Retry/>", {Reply::Refuse}, 1, true, "mCount: 1\nmMaxCount: 1\n"},
        {"<Count>x</Count><Retry/>", {Reply::Refuse}, 1, true, "mCount: 1\nmMaxCount: 1\n"},
        {"<Count>2</Count><Retry/>", {Reply::Refuse, Reply::Refuse}, 2, true,
         "mCount: 2\nmMaxCount: 2\n"},
        {"<Count>3</Count><Retry/>", {Reply::Refuse, Reply::Refuse}, 4, false, "mCount: 2\nmMaxCount: 3\n"},
        // A refused execute counts as a failed attempt as well.
        {"<Count>2</Count><Retry/>", {Reply::Confirm, Reply::Refuse}, 4, false, "mCount: 1\nmMaxCount: 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        sender.events.clear();
        auto* peer = new Peer(c.script);
        OutputController& out = Make(Element(c.children), peer);
        Counters counters;

        out.Call(Command(2, &sender));
        EXPECT_SETTLES(peer, c.calls);
        // EXPECT_SETTLES can be satisfied at the right count on the way to a higher one, so the
        // count is checked again after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(peer->Count(), c.calls);
        if (c.failed) {
            ASSERT_EQ(sender.Count(), 1u);
            EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished | kNegative);
            EXPECT_EQ(counters["output_ctrl_retries_exhausted_total"], 1u);
            EXPECT_EQ(counters["output_ctrl_commands_failed_total"], 1u);
        } else {
            ASSERT_EQ(sender.Count(), 1u);
            EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, kIgnoreInit | kFinished);
            EXPECT_EQ(counters["output_ctrl_commands_completed_total"], 1u);
        }
        EXPECT_NE(Printed(out).find(c.printedCount), std::string::npos) << Printed(out);

        // Whatever became of it, the next command starts with a fresh count.
        const std::size_t before = peer->Count();
        // Leaves just the answers to the next command for the count of terminations.
        sender.events.clear();
        out.Call(Command(1, &sender));
        EXPECT_SETTLES(peer, before + 2);
        EXPECT_EQ(Terminations(sender, false), 1u);
        TearDown();
        SetUp();
    }
}

struct RetryTimingCase {
    const char* name;
    int answerAfterMs;      // when the select is refused
    double minGapToSelect;  // seconds from the first select to the second, at least
    double maxGapToAnswer;  // seconds from the refusal to the second select, below
};

TEST_F(OutputControllerTest, ARetryIsDueOneIntervalAfterThePreviousSelect) {
    // The interval runs from the select, not from the refusal. Refused at once, the second select
    // comes about 1 s after the first. Refused after 1.2 s, the interval has already passed and
    // the select follows within 0.6 s of the refusal.
    const RetryTimingCase cases[] = {
        {"refused at once: waits out the interval", 0, 0.95, 1.5},
        {"refused after the interval: goes out at once", 1200, 1.15, 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* peer = new Peer({Reply::Hold});
        OutputController& out = Make(Element("<Count>2</Count><Retry>1</Retry>"), peer);

        out.Call(Command(2, &sender));
        ASSERT_TRUE(WaitFor([&] { return peer->Count() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
        // Taken before the refusal is given, since the next select may follow from within that
        // call.
        const auto refused = boost::posix_time::microsec_clock::universal_time();
        // The script holds the first select back, so the test itself refuses it at the chosen
        // moment; the second select is confirmed.
        Peer::Answer(peer->At(0), 0x480);
        ASSERT_TRUE(WaitFor([&] { return peer->Count() >= 2; }, std::chrono::milliseconds(4000)));
        const auto firstSelect = peer->At(0)->GetTime();
        const auto secondSelect = peer->At(1)->GetTime();
        EXPECT_GE((secondSelect - firstSelect).total_milliseconds(), c.minGapToSelect * 1000);
        EXPECT_LT((secondSelect - refused).total_milliseconds(), c.maxGapToAnswer * 1000);
        EXPECT_EQ(Bits(peer->At(1)) & 0xFC0, kSelect | kActivation);
        TearDown();
        SetUp();
    }
}

TEST_F(OutputControllerTest, AnAnswerWithAnotherValueIsConsumedAndTheControllerKeepsWaiting) {
    auto* peer = new Peer({Reply::Hold});
    OutputController& out = Make(Element(""), peer);
    Counters counters;

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return peer->Count() == 1; }));
    EventPtr other(peer->At(0)->Clone());
    // The clone now answers for state 1 while the controller waits for 2. The recorded command is
    // unchanged, so Release can still answer it properly later.
    other->GetValue().SetUnsigned(1);
    Peer::Answer(other, 0x400);
    ASSERT_TRUE(WaitFor([&] { return counters["output_ctrl_response_unexpected_total"] == 1; }));
    // The foreign answer is taken out of the buffer, so it cannot be read a second time.
    EXPECT_TRUE(WaitFor([&] { return buffer.IsEmpty(); }));
    EXPECT_EQ(out.GetState(), OutputController::CS_WAIT_RESPONSE);

    peer->Release(0);
    EXPECT_SETTLES(peer, 2u);
    EXPECT_EQ(counters["output_ctrl_commands_completed_total"], 1u);
}

TEST_F(OutputControllerTest, AnAnswerAfterTheDeadlineChangesNothingAndIsClearedByTheNextSelect) {
    auto* peer = new Peer({Reply::Hold});
    OutputController& out = Make(Element(""), peer);
    // Just the first deadline is short, and it is the one that limits the wait for the select's
    // answer: either of the 5 s limits would outlast the 3 s of WaitFor.
    out.SetResponseTimeouts(boost::posix_time::milliseconds(30), boost::posix_time::seconds(5),
                            boost::posix_time::seconds(5));

    out.Call(Command(2, &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1 && Idle(); }));
    peer->Release(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(peer->Count(), 1u);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(sender.Count(), 1u);
    // The idle controller leaves the late answer lying in the buffer.
    EXPECT_EQ(buffer.GetQueueSize(), 1u);

    out.Call(Command(2, &sender));
    // The select that timed out plus the new select and execute. The leftover confirmation carries
    // the same value 2 as the new command, so it has to be cleared before the new exchange reads
    // its answers.
    EXPECT_SETTLES(peer, 3u);
    ASSERT_EQ(sender.Count(), 2u);
    // The mask covers finished and negative, so this is a positive termination.
    EXPECT_EQ(Bits(sender.events[1]) & 0x180, kFinished);
}

TEST_F(OutputControllerTest, ASelectFromTheSenderOnlySelectsAndItsExecuteOperates) {
    // The sender's own select before operate: its select goes as far as the target's select and
    // is confirmed to the sender (nothing is operated); its execute then gets the controller's
    // whole exchange, whose execute is not a select again.
    auto* peer = new Peer;
    OutputController& out = Make(Element(""), peer);
    // Built by hand because Command sets activation alone, without the select bit.
    out.Call(boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), kSelect | kActivation, T0(), &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1 && Idle(); }));
    ASSERT_EQ(peer->Count(), 1u);
    EXPECT_EQ(Bits(peer->At(0)) & 0xFC0, kSelect | kActivation);
    // A select is confirmed, not terminated, so the finished bit must stay off.
    EXPECT_EQ(Bits(sender.events[0]) & (kSelect | kNegative | kFinished | kIgnoreInit), kSelect | kIgnoreInit);

    out.Call(Command(2, &sender));
    // The sender's select plus a full new exchange: the controller does not count the earlier
    // select as its own and selects again before the execute.
    EXPECT_SETTLES(peer, 3u);
    EXPECT_EQ(Bits(peer->At(1)) & 0xFC0, kSelect | kActivation);
    EXPECT_EQ(Bits(peer->At(2)) & 0xFC0, kActivation);
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 2; }));
    EXPECT_EQ(Bits(sender.events[1]) & (kSelect | kNegative | kFinished), kFinished);
    // Nothing more comes of either command.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer->Count(), 3u);
    EXPECT_EQ(sender.Count(), 2u);
}

TEST_F(OutputControllerTest, ARefusedSelectFromTheSenderIsAnsweredNegativelyAndNeverExecuted) {
    auto* peer = new Peer({Reply::Refuse, Reply::Refuse});
    // Two attempts and a device that refuses both, so the answer comes when the attempts are used
    // up, not at the first refusal.
    OutputController& out = Make(Element("<Count>2</Count><Retry></Retry>"), peer);
    out.Call(boost::make_shared<DigitalControlEvent>(DigitalValueImpl(1), kSelect | kActivation, T0(), &sender));
    ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1 && Idle(); }));
    ASSERT_EQ(peer->Count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(Bits(peer->At(i)) & 0xFC0, kSelect | kActivation);
    // Negative but not finished, since a select has no termination; the not topical bit shows that
    // the attempts ran out.
    EXPECT_EQ(Bits(sender.events[0]) & (kSelect | kNegative | kFinished | kNotTopical),
              kSelect | kNegative | kNotTopical);
}

// A deactivation (a command without Activation, with or without its select bit) never reaches the
// target: it cancels the sender's select the controller holds or still runs, answered positively
// and without Activation; with nothing to cancel it is answered negatively.
struct DeactivationCase {
    const char* name;
    Reply firstReply;        // the target's answer to the command before the deactivation
    uint32_t before;         // that command's bits; 0: none
    uint32_t deactivation;   // the deactivation's bits (never Activation)
    bool cancels;
};

TEST_F(OutputControllerTest, ADeactivationNeverOperatesAndCancelsOnlyASelect) {
    // A select that was confirmed or is still under way can be cancelled. A refused select holds
    // nothing, and an execute, running or done, cannot be taken back.
    const DeactivationCase cases[] = {
        {"nothing before, select deactivated", Reply::Confirm, 0, kSelect, false},
        {"nothing before, execute deactivated", Reply::Confirm, 0, 0, false},
        {"confirmed select", Reply::Confirm, kSelect | kActivation, kSelect, true},
        {"confirmed select, deactivation without S/E", Reply::Confirm, kSelect | kActivation, 0, true},
        {"select under way", Reply::Hold, kSelect | kActivation, kSelect, true},
        {"refused select", Reply::Refuse, kSelect | kActivation, kSelect, false},
        {"execution under way", Reply::HoldEnd, kActivation, 0, false},
        {"execution done", Reply::Confirm, kActivation, 0, false},
    };
    for (const DeactivationCase& c : cases) {
        SCOPED_TRACE(c.name);
        sender.events.clear();
        // The reply is given twice because an execute needs two calls. HoldEnd then confirms both
        // the select and the execute and keeps back the termination, which leaves the execution
        // under way.
        auto* peer = new Peer({c.firstReply, c.firstReply});
        OutputController& out = Make(Element("<Retry></Retry>"), peer);
        std::size_t calls = 0;
        std::size_t heard = 0;
        if (c.before != 0) {
            out.Call(boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), c.before, T0(), &sender));
            const bool select = (c.before & kSelect) != 0;
            // A select from the sender goes out alone; an execute goes out as select and execute.
            calls = select ? 1 : 2;
            ASSERT_TRUE(WaitFor([&] { return peer->Count() == calls; }));
            if (c.firstReply == Reply::Confirm || c.firstReply == Reply::Refuse) {
                // Confirm and Refuse finish the first command, so its answer comes first and the
                // deactivation's is the second. With the held replies the sender has heard nothing
                // yet.
                heard = 1;
                ASSERT_TRUE(WaitFor([&] { return sender.Count() == 1 && Idle(); }));
            }
        }
        out.Call(boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), c.deactivation, T0(), &sender));
        ASSERT_TRUE(WaitFor([&] { return sender.Count() == heard + 1; }));
        const uint32_t answer = Bits(sender.events[heard]);
        EXPECT_EQ(answer & kActivation, 0u);
        EXPECT_EQ((answer & kNegative) != 0, !c.cancels);
        // A deactivation gets a confirmation, positive or negative, and no termination.
        EXPECT_EQ(answer & kFinished, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(peer->Count(), calls) << "the deactivation reached the target";
        for (std::size_t i = 0; i < peer->Count(); ++i) EXPECT_NE(Bits(peer->At(i)) & kActivation, 0u);
        if (c.cancels) {
            EXPECT_TRUE(Idle());
        }
        // The names stay registered for the next case. Destroying the controller now ends an
        // exchange still held open before the sender's list is cleared.
        controller.reset();
    }
}

TEST_F(OutputControllerTest, AnAnalogCommandGivesAnalogSelectAndExecute) {
    auto* peer = new Peer;
    OutputController& out = Make(Element(""), peer);
    out.Call(boost::make_shared<Gateway::Value::AnalogControlEvent>(Gateway::Value::AnalogValueImpl(2.0),
                                                                    kActivation, T0(), &sender));
    EXPECT_SETTLES(peer, 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The controller has to build its select and execute in the type of the command it was
        // given; a digital event would give a null pointer here.
        auto* command = dynamic_cast<Gateway::Value::AnalogControlEvent*>(peer->At(i).get());
        ASSERT_NE(command, nullptr);
        EXPECT_DOUBLE_EQ(command->GetDouble(), 2.0);
        // The commands carry the controller's own chain instead of the sender, so the target's
        // answers come to the controller first.
        EXPECT_EQ(command->GetResponseFilter(), &chain);
    }
}

struct ControlResponseCase {
    const char* name;
    uint32_t flags;
    bool withSender;
    std::vector<uint32_t> answers;  // the flag words of the answers, in order
    bool reachesNext;
};

TEST(ControlResponseTest, AnswersAndForwardingFollowTheCommandKind) {
    // A deactivation is refused with 0x480, without finished, and goes no further. Without a
    // sender no answer is made, yet the execute is still passed on and the select still stopped.
    const ControlResponseCase cases[] = {
        {"select", kSelect | kActivation, true, {kSelect | kActivation | 0x400}, false},
        {"execute", kActivation, true, {kActivation | 0x400, kActivation | 0x500}, true},
        {"deactivation", 0, true, {0x480}, false},
        {"select without sender", kSelect | kActivation, false, {}, false},
        {"execute without sender", kActivation, false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder sender;
        auto* target = new Recorder;
        ControlResponse filter("virt");
        filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
        EventPtr command =
            boost::make_shared<DigitalControlEvent>(DigitalValueImpl(1), c.flags, T0(), c.withSender ? &sender : nullptr);
        Counters counters;

        filter.Call(command);
        ASSERT_EQ(sender.Count(), c.answers.size());
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(Bits(sender.events[i]), c.answers[i]) << i;
            // Each answer is an event of its own, so its flags do not leak into the command passed
            // on.
            EXPECT_NE(sender.events[i], command);
            EXPECT_EQ(sender.events[i]->GetValue().GetUnsigned(), 1u);
        }
        // Two answers mean a confirmation followed by a termination; a single one is a
        // confirmation alone.
        const unsigned terminations = c.answers.size() == 2 ? 1 : 0;
        // The negative answer to a deactivation counts as a confirmation too; a command without
        // sender counts nothing.
        EXPECT_EQ(counters["control_responses_virtual_confirmation"], c.answers.empty() ? 0u : 1u);
        EXPECT_EQ(counters["control_responses_virtual_termination"], terminations);
        ASSERT_EQ(target->Count(), c.reachesNext ? 1u : 0u);
        if (c.reachesNext) {
            EXPECT_EQ(target->events[0], command);
            EXPECT_EQ(Bits(command) & kActivation, kActivation);
        }
    }
}

TEST(ControlResponseTest, WithoutANextFilterAnExecuteIsTerminatedNegatively) {
    Recorder sender;
    ControlResponse filter("virt");
    // With nothing behind the filter the execute cannot be carried out, so it is handled like a
    // failing target: the caller gets the exception and the sender a negative termination.
    EXPECT_THROW(filter.Call(Command(2, &sender)), std::exception);
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, 0x580u);
}

TEST(ControlResponseTest, ANoChangeFurtherDownIsNotTakenAsDone) {
    Recorder sender;
    auto* target = new Recorder;
    // NoChange is thrown to say that a filter stopped the event. The answering filter must not
    // swallow it and report success.
    target->onCall = [](const EventPtr&) { throw Gateway::Filter::NoChange(); };
    ControlResponse filter("virt");
    filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
    EXPECT_ANY_THROW(filter.Call(Command(2, &sender)));
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(Bits(sender.events[0]) & 0x5C0, 0x580u);
}

TEST(ControlResponseTest, ACommandTheChangeFilterFurtherDownStopsIsNotTakenAsDone) {
    Recorder sender;
    auto* target = new Recorder;
    ControlResponse filter("virt");
    // Change stands between the answering filter and the target and lets a value through the first
    // time.
    filter.AddNext(Link(new Gateway::Filter::Change("virt"), target));
    filter.Call(Command(2, &sender));
    ASSERT_EQ(sender.Count(), 2u);  // taken: confirmed and done
    EXPECT_EQ(Bits(sender.events[1]) & 0x5C0, 0x500u);
    // the same command again is stopped by Change: answered as not done, and stopped for the caller
    EXPECT_FALSE(Feed(filter, Command(2, &sender)));
    // Just the first command got past Change.
    EXPECT_EQ(target->Count(), 1u);
    ASSERT_EQ(sender.Count(), 3u);
    // The first command left answers 0 and 1, so this is the single answer to the second: a
    // negative termination with no confirmation before it.
    EXPECT_EQ(Bits(sender.events[2]) & 0x5C0, 0x580u);
}

}  // namespace
