// The SPA-bus master against a relay whose answers go bad for a while and then come right again,
// on a line that carries one byte a millisecond (9600 baud) with the clock the test moves: after
// every fault, alone or in a sequence run back to back, the first cycle the master starts on a
// quiet line with a healthy relay reads its values.
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HoldingFactories.h"
#include "SpaBusFixture.h"
#include "support/LogCapture.h"

using lumox::test::LogCapture;
using lumox::test::NoEvents;
using lumox::test::SpaObj;
using lumox::test::SpaRelay;

namespace {

enum class Fault {
    None,
    BadChecksum,
    WrongCharacters,
    WrongSlave,
    Garbage,
    Truncated,
    NoLf,
    NoLeadingLf,
    Bit7,
    SlowBytes,
    Silence,
    Oversized,
    Late,
};

const char* Name(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::BadChecksum: return "bad checksum";
        case Fault::WrongCharacters: return "wrong characters";
        case Fault::WrongSlave: return "wrong slave";
        case Fault::Garbage: return "garbage";
        case Fault::Truncated: return "truncated";
        case Fault::NoLf: return "no LF";
        case Fault::NoLeadingLf: return "no leading LF";
        case Fault::Bit7: return "bit 7 set";
        case Fault::SlowBytes: return "slow bytes";
        case Fault::Silence: return "silence";
        case Fault::Oversized: return "oversized";
        case Fault::Late: return "a reply 700 ms late";
    }
    return "?";
}

// The relay's end of the line: answers leave one after another, each byte at its own time.
class TimedLine {
public:
    // Bytes the relay sends, from the given time on, spaced by gap milliseconds.
    void Send(long at, const std::string& bytes, int gap = 1) {
        long t = std::max(at, free_);
        for (char c : bytes) {
            queue_.push_back({t, c});
            t += gap;
        }
        free_ = t;
    }
    // The bytes due by then.
    std::string Due(long now) {
        std::string out;
        while (!queue_.empty() && queue_.front().at <= now) {
            out += queue_.front().byte;
            queue_.pop_front();
        }
        return out;
    }
    bool Quiet() const { return queue_.empty(); }

private:
    struct Byte {
        long at;
        char byte;
    };
    std::deque<Byte> queue_;
    long free_ = 0;
};

class SpaBusFaults : public lumox::test::SpaFixture {
protected:
    void SetUp() override {
        SpaFixture::SetUp();
        for (int n = 1; n <= 5; ++n) {
            objects.push_back({"DI", std::to_string(n), NoEvents("1", "I")});
            relay.values["1 I " + std::to_string(n)] = n % 2 == 1 ? "1" : "0";
        }
        objects.push_back({"AI", "3", NoEvents("2", "V")});
        relay.values["2 V 3"] = "21.5";
        // A DI that follows the relay's events on channel 3, an output the relay takes and one it
        // refuses.
        objects.push_back({"DI", "1", "channelNumber=\"3\" dataType=\"I\" onEvent=\"1\" offEvent=\"2\" "
                                      "medEvent=\"64\" errorEvent=\"64\""});
        objects.push_back({"DO", "5", "channelNumber=\"0\" dataType=\"O\""});
        objects.push_back({"DO", "6", "channelNumber=\"0\" dataType=\"O\""});
        relay.refused.insert("0O6");
        relay.values["3 I 1"] = "0";
        Make(objects);
    }

    // What the relay makes of a good answer under the fault.
    std::string Spoil(const std::string& answer) {
        if (answer.empty()) return answer;
        std::string a = answer;
        switch (fault) {
            case Fault::None:
            case Fault::Bit7:
            case Fault::SlowBytes:
            case Fault::Late:
            case Fault::WrongSlave: return a;
            case Fault::BadChecksum: {
                // The two digits before CR LF.
                const std::size_t at = a.size() - 4;
                a[at] = a[at] == '0' ? '1' : '0';
                return a;
            }
            case Fault::WrongCharacters:
                for (std::size_t i = 2; i + 4 < a.size(); i += 3) a[i] = static_cast<char>('A' + random() % 26);
                return a;
            case Fault::Garbage: {
                std::string g;
                const std::string alphabet = "\n\r<>&:/0123456789ADNXx";
                const int length = 5 + static_cast<int>(random() % 60);
                for (int i = 0; i < length; ++i) g += alphabet[random() % alphabet.size()];
                return g;
            }
            case Fault::Truncated: return a.substr(0, a.size() / 2);
            case Fault::NoLf: return a.substr(0, a.size() - 1);
            case Fault::NoLeadingLf: return a.substr(1);
            case Fault::Silence: return "";
            case Fault::Oversized: {
                std::string body = "1D:";
                for (int i = 0; i < 1500; ++i) body += i == 0 ? "1" : "/1";
                return SpaRelay::Reply(body);
            }
        }
        return a;
    }

    // One millisecond: the master's step (none while its channel holds the device as lost), its
    // request to the relay, the answer onto the line.
    void Tick() {
        // The channel runs the master's step when the time it asked for has come, or at once when
        // bytes arrive; without a time asked for, at its default step of 1 ms.
        // A step that asks for the next at once gets it in the same run, a few at most.
        if (ms >= heldUntil && (ms >= wakeAt || arrived)) {
            arrived = false;
            for (int step = 0;; ++step) {
                const int result = Step();
                long wait = 1;
                const bool asked = master->HasRequestedDelay();
                if (asked) wait = (master->TakeRequestedDelay() - now).total_milliseconds();
                if (result != -1 && asked && wait <= 0 && step < 8 && ms >= heldUntil) continue;
                wakeAt = ms + std::max(0L, wait);
                // Failures come a polling time-out apart at most, as the protocol's status paces them.
                if (result == -1) {
                    if (ms - lastFailure < static_cast<long>(pollingTimeoutMs))
                        wakeAt = std::max(wakeAt, lastFailure + static_cast<long>(pollingTimeoutMs));
                    lastFailure = ms;
                }
                break;
            }
        }
        const lumox::test::Bytes sent = line.Sent();
        // A relay still sending hears nothing (the line is half duplex).
        if (!sent.empty() && wire.Quiet()) {
            relay.answerAs = fault == Fault::WrongSlave ? "7" : "";
            const std::string answer = Spoil(relay.Take(std::string(sent.begin(), sent.end())));
            std::string bytes = answer;
            if (fault == Fault::Bit7)
                for (char& c : bytes) c = static_cast<char>(c | 0x80);
            // The relay answers 5 ms after the request has left; slow bytes come 40 ms apart. On a
            // pseudo-terminal a whole answer arrives at once.
            // A late reply comes 700 ms after its request, after the master's time-out.
            const int gap = fault == Fault::SlowBytes ? 40 : byteMs;
            const long after = fault == Fault::Late ? 700 : answerMs;
            wire.Send(ms + static_cast<long>(sent.size()) * byteMs + after, bytes, gap);
        }
        const std::string due = wire.Due(ms);
        line.Receive(lumox::test::Bytes(due.begin(), due.end()));
        arrived = arrived || !due.empty();
        Advance(1);
        ++ms;
    }
    // The master's step as its channel takes it: five failed cycles in a row (one after a
    // removal) show the device lost, and the channel tries it again after 20 s.
    int Step() {
        const int result = master->Process();
        results.push_back(result);
        if (result == 1) {
            failedInRow = 0;
            removed = false;
        } else if (result == -1 && (++failedInRow >= 5 || removed)) {
            // Shown lost: its inputs not topical, as the protocol's status makes them.
            if (!removed) master->PostRemove();
            removed = true;
            ++removals;
            heldUntil = ms + 20000;
        }
        return result;
    }
    // The same relay and objects behind a master of another communication delay, once the line
    // is quiet.
    void Remake(unsigned delayMs) {
        for (int i = 0; i < 20000 && !wire.Quiet(); ++i) Tick();
        commDelayMs = delayMs;
        Make(objects);
        wakeAt = heldUntil = ms;
        failedInRow = 0;
        removed = false;
    }
    void RunFor(long duration) {
        for (const long end = ms + duration; ms < end;) Tick();
    }
    // The result of the cycle that ends next.
    int NextCycle(long limit = 30000) {
        const std::size_t from = results.size();
        for (const long end = ms + limit; ms < end;) {
            Tick();
            if (results.size() > from && results.back() != 0) return results.back();
        }
        return 0;
    }
    // The relay is healthy and the line quiet: the cycle in progress ends as it may, and the first
    // one the master starts after it reads every object.
    ::testing::AssertionResult BackWithinOneCycle() {
        fault = Fault::None;
        for (int i = 0; i < 20000 && !wire.Quiet(); ++i) Tick();
        firstValues.clear();
        for (int n = 0; n < 5; ++n) firstValues.push_back(Values("DI_" + std::to_string(n)).size());
        firstValues.push_back(Values("AI_5").size());
        const int current = NextCycle();
        if (current == 0) return ::testing::AssertionFailure() << "the cycle in progress never ended";
        const std::size_t analog = Values("AI_5").size();
        const std::size_t digital = Values("DI_4").size();
        int next = 0;
        // A cycle that ends after its event read polls one group of objects: three cycles read
        // all (the event-driven DI only in a full poll).
        for (int cycle = 0; cycle < 3 && (Values("AI_5").size() <= analog || Values("DI_4").size() <= digital);
             ++cycle) {
            next = NextCycle();
            if (next != 1) return ::testing::AssertionFailure() << "the next cycle ended with " << next;
        }
        if (Values("AI_5").size() <= analog || Values("DI_4").size() <= digital)
            return ::testing::AssertionFailure() << "no fresh values after the fault";
        // Every value read since is its own object's: no answer went to another request.
        for (int n = 0; n < 5; ++n) {
            const std::vector<double> values = Values("DI_" + std::to_string(n));
            const double own = n % 2 == 0 ? 2 : 1;
            for (std::size_t i = firstValues.at(n); i < values.size(); ++i)
                if (values[i] != own)
                    return ::testing::AssertionFailure() << "DI_" << n << " read " << values[i] << ", not " << own;
        }
        const std::vector<double> analogValues = Values("AI_5");
        for (std::size_t i = firstValues.at(5); i < analogValues.size(); ++i)
            if (analogValues[i] != 21.5)
                return ::testing::AssertionFailure() << "AI_5 read " << analogValues[i] << ", not 21.5";
        return ::testing::AssertionSuccess();
    }
    unsigned random() { return static_cast<unsigned>(generator()); }

    // What a relay in service goes through before a fault: events of its own, a command it
    // refuses and one it carries out, each answered.
    ::testing::AssertionResult History() {
        fault = Fault::None;
        const std::size_t events = Values("DI_6").size();
        relay.events["L"] = {"10.100 3E1", "10.200 3E2/11.300 3E1", "12.400 3E2"};
        for (int i = 0; i < 20000 && Values("DI_6").size() < events + 4; ++i) Tick();
        if (Values("DI_6").size() < events + 4) return ::testing::AssertionFailure() << "the events were not read";
        const std::size_t refused = Responses("DO_8").size();
        DigitalCommandAt("DO_8", 2, false, now);
        for (int i = 0; i < 20000 && Responses("DO_8").size() < refused + 2; ++i) Tick();
        if (Responses("DO_8").size() < refused + 2 || Responses("DO_8").back() != "exec done NACK")
            return ::testing::AssertionFailure() << "the refused command was not answered so";
        const std::size_t taken = Responses("DO_7").size();
        DigitalCommandAt("DO_7", 2, false, now);
        for (int i = 0; i < 20000 && Responses("DO_7").size() < taken + 2; ++i) Tick();
        if (Responses("DO_7").size() < taken + 2 || Responses("DO_7").back() != "exec done OK")
            return ::testing::AssertionFailure() << "the command was not carried out";
        return ::testing::AssertionSuccess();
    }

    std::vector<SpaObj> objects;
    TimedLine wire;
    // Milliseconds a byte takes on the line: 1 at 9600 baud, 0 on a pseudo-terminal.
    int byteMs = 1;
    int failedInRow = 0;
    bool removed = false;
    int removals = 0;
    long heldUntil = 0;
    long wakeAt = 0;
    long lastFailure = -100000;
    // How many values each polled object had when the line went quiet after a fault.
    std::vector<std::size_t> firstValues;
    bool arrived = false;
    // Milliseconds from the end of a request to the relay's answer.
    int answerMs = 5;
    Fault fault = Fault::None;
    long ms = 0;
    std::mt19937 generator{7};
};

const Fault kFaults[] = {Fault::BadChecksum, Fault::WrongCharacters, Fault::WrongSlave, Fault::Garbage,
                         Fault::Truncated,   Fault::NoLf,            Fault::NoLeadingLf, Fault::Bit7,
                         Fault::SlowBytes,   Fault::Silence,         Fault::Oversized,   Fault::Late};

// Each round on a serial line (a byte a millisecond) and on a pseudo-terminal (an answer at once).
// Rounds with the fixture's communication delay and without one (the next request due at once).
TEST_F(SpaBusFaults, EachFaultFollowedByGoodRepliesIsOverWithinOneCycle) {
    LogCapture log;
    ASSERT_TRUE(BackWithinOneCycle());
    int phases = 0;
    for (int round = 0; round < 4; ++round) {
        byteMs = round % 2 == 0 ? 1 : 0;
        Remake(round < 2 ? 10 : 0);
        for (Fault f : kFaults) {
            fault = f;
            RunFor(3000 + 2500 * round);
            ++phases;
            EXPECT_TRUE(BackWithinOneCycle()) << Name(f) << ", round " << round;
        }
    }
    // A relay's bad replies are its fault, not the unit's: at most one line for each phase of
    // them, and no ERROR.
    const std::size_t told = log.Count("WARN SPA-Bus: crc for slave 1") + log.Count("WARN SPA-Bus:message syntax") +
                             log.Count("WARN SPA-Bus: buffer overflow") + log.Count("WARN SPA-Bus: wrong slave");
    EXPECT_GT(told, 0u);
    EXPECT_LE(told, static_cast<std::size_t>(phases));
    std::string errors;
    for (const auto& line : log.Records())
        if (line.level == "ERROR") errors += line.message + "\n";
    EXPECT_EQ("", errors);
}

TEST_F(SpaBusFaults, AFaultSequenceRunBackToBackIsOverWithinOneCycle) {
    LogCapture log;
    ASSERT_TRUE(BackWithinOneCycle());
    for (int round = 0; round < 4; ++round) {
        byteMs = round % 2 == 0 ? 1 : 0;
        Remake(round < 2 ? 10 : 0);
        std::vector<Fault> order(std::begin(kFaults), std::end(kFaults));
        if (round > 0) std::shuffle(order.begin(), order.end(), generator);
        for (Fault f : order) {
            fault = f;
            RunFor(8000);
        }
        EXPECT_TRUE(BackWithinOneCycle()) << "round " << round;
    }
}

// As above, each fault after a history of events, a refused and an accepted command, many rounds:
// on a serial line and a pseudo-terminal, a relay that answers 5 ms or 1 ms after the request,
// with and without a communication delay. A reply that arrives in time is the answer to the
// request just sent, whatever came before: the relay is back at the first cycle the master starts
// once the line is quiet, every value on its own object.
TEST_F(SpaBusFaults, EachFaultAfterEventsAndCommandsIsOverWithinOneCycle) {
    ASSERT_TRUE(BackWithinOneCycle());
    for (int round = 0; round < 8; ++round) {
        byteMs = round % 2 == 0 ? 1 : 0;
        answerMs = (round / 2) % 2 == 0 ? 5 : 1;
        Remake(round < 4 ? 10 : 0);
        for (Fault f : kFaults) {
            ASSERT_TRUE(History()) << Name(f) << ", round " << round;
            fault = f;
            RunFor(3000 + 2500 * round);
            EXPECT_TRUE(BackWithinOneCycle()) << Name(f) << ", round " << round;
        }
    }
}

// A read the relay refuses (NACK) is a failed exchange for the objects it asked for: after as many
// failed reads, and for as long, as the relay's time-outs may before it is shown lost, they are not
// topical; when every read is refused the cycles fail and the relay is shown lost. A relay that
// refuses every other read keeps its objects good and is never shown lost. Each case tells each
// refused request in one WARN line and counts the rest. Two rounds of the table.
TEST_F(SpaBusFaults, RefusedReadsFailTheirObjectsAndEveryReadRefusedTheRelay) {
    constexpr uint32_t kNotTopical = 0x2;
    struct Case {
        const char* name;
        std::map<std::string, int> nack;
        bool groupNotTopical;
        bool analogNotTopical;
        bool lost;
    };
    const std::map<std::string, int> every = {{"0L", 1}, {"0B", 1}, {"1I1/5", 1}, {"2V3", 1}, {"3I1", 1}};
    std::map<std::string, int> everyOther = every;
    for (auto& entry : everyOther) entry.second = 2;
    const Case cases[] = {
        {"one group refused, steady", {{"1I1/5", 1}}, true, false, false},
        {"one group refused, intermittent", {{"1I1/5", 2}}, false, false, false},
        {"every read refused, steady", every, true, true, true},
        {"every read refused, intermittent", everyOther, false, false, false},
    };
    const auto notTopicalEvents = [&](const std::string& id, std::size_t from) {
        const auto events = sinks.at(id + "_filter")->Events();
        std::size_t n = 0;
        for (std::size_t i = from; i < events.size(); ++i) n += (events[i]->GetBits().Word() & kNotTopical) != 0;
        return n;
    };
    lumox::test::InstallHoldingFactories(sinks, buffers);
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            Remake(10);
            ASSERT_TRUE(BackWithinOneCycle());
            LogCapture log;
            const std::size_t group = sinks.at("DI_0_filter")->Events().size();
            const std::size_t analog = sinks.at("AI_5_filter")->Events().size();
            const std::size_t from = results.size();
            removals = 0;
            relay.nackEvery = c.nack;
            // An object of a relay that answers other reads: not before the time-outs a silent
            // relay has before it is shown lost (5 of 500 ms).
            RunFor(1500);
            if (!c.lost) EXPECT_EQ(0u, LastBits("DI_0") & kNotTopical);
            const std::size_t told = log.Count("WARN SPA-Bus: slave 1 refused the read");
            RunFor(43500);
            relay.nackEvery.clear();
            EXPECT_EQ(c.groupNotTopical, (LastBits("DI_0") & kNotTopical) != 0);
            EXPECT_EQ(c.groupNotTopical, (LastBits("DI_4") & kNotTopical) != 0);
            EXPECT_EQ(c.analogNotTopical, (LastBits("AI_5") & kNotTopical) != 0);
            if (!c.groupNotTopical) EXPECT_EQ(0u, notTopicalEvents("DI_0", group));
            if (!c.analogNotTopical) EXPECT_EQ(0u, notTopicalEvents("AI_5", analog));
            const auto failed = std::count(results.begin() + static_cast<long>(from), results.end(), -1);
            if (c.lost) {
                EXPECT_GE(removals, 1);
            } else {
                EXPECT_EQ(0, removals);
                EXPECT_EQ(0, failed);
            }
            // One line for each refused request, at its first refusal; the rest counted.
            std::size_t requestsRefused = 0;
            for (const auto& entry : c.nack) requestsRefused += entry.first[1] != 'L' && entry.first[1] != 'B';
            EXPECT_GE(told, 1u);
            EXPECT_LE(told, requestsRefused);
            EXPECT_EQ(told, log.Count("WARN SPA-Bus: slave 1 refused the read"));
            EXPECT_EQ(0u, log.Count("INFO SPA-Bus slave 1 nack"));
            // 45 s of refusals write a handful of lines, not some every second.
            EXPECT_LE(log.Count("INFO "), 5u);
            EXPECT_LE(log.Count("WARN "), 12u);
            // Answering again, the relay is back within a cycle with good values.
            ASSERT_TRUE(BackWithinOneCycle());
            EXPECT_EQ(0u, LastBits("DI_0") & kNotTopical);
            EXPECT_EQ(0u, LastBits("AI_5") & kNotTopical);
        }
}

// Bytes with bit 7 set and replies without their leading LF are the relay's own answers: they are
// read as they come. An overlong reply is one failed exchange, not one per chunk of it.
TEST_F(SpaBusFaults, RepliesWithBit7SetAreReadAndAnOverlongReplyFailsOneExchange) {
  for (int line = 0; line < 2; ++line) {
    SCOPED_TRACE(line == 0 ? "serial line" : "pseudo-terminal");
    byteMs = line == 0 ? 1 : 0;
    ASSERT_TRUE(BackWithinOneCycle());
    fault = Fault::Bit7;
    EXPECT_EQ(1, NextCycle());
    EXPECT_EQ(1, NextCycle());
    fault = Fault::Oversized;
    const std::size_t from = results.size();
    // The relay's next answer is overlong: the event read fails, and after it the line is busy
    // for 3 s with the rest of that answer, during which the relay hears no request.
    const int first = NextCycle();
    EXPECT_EQ(-1, first);
    fault = Fault::None;
    for (int i = 0; i < 20000 && !wire.Quiet(); ++i) Tick();
    EXPECT_EQ(1, NextCycle());
    int failures = 0;
    for (std::size_t i = from; i < results.size(); ++i) failures += results[i] == -1;
    // One for the overlong answer; the requests sent while it was still on the line time out.
    EXPECT_LE(failures, 4) << "failures while one overlong answer was on the line";
    EXPECT_EQ(0, removals) << "one overlong answer showed the relay lost";
  }
}

}  // namespace
