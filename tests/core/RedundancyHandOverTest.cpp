// The texts of a redundant pair's hand-over, without the link: what the primary keeps of each
// connection's hand-over (bounded, void when the connection ends before its go-ahead), what it
// takes into its buffers at each go-ahead, what it tells the secondary to forget, and what the
// secondary tells it to erase of what the centre acknowledged while the secondary served.
#include <gtest/gtest.h>

#include "core/RedundancyHandOver.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include "database/Events.h"
#include "protocol/UnconfirmedEvents.h"
#include "runtime/ObjectLocator.h"
#include "storage/EventIds.h"
#include "storage/MemoryBuffer.h"
#include "support/LogCapture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Db = Gateway::Database;
namespace Ids = Gateway::Database::EventIds;
using Gateway::PriSec::PrimaryHandOver;
using Gateway::PriSec::SecondaryHandOver;

std::string PushText(const std::string& bid, uint64_t id, double value = 1.5) {
    return R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":")" + bid + R"(","eid":)" + std::to_string(id) +
           R"(,"f":0,"is_time":false,"k":"AI","v":)" + std::to_string(value) + "}";
}
const std::string kGo = R"({"TYPE": "SEC_ACTION_GO"})";
const std::string kBufferSync = R"({"TYPE":"PRI_BUFFER_SYNC","count":0})";

std::unique_ptr<Db::MemoryBuffer> MakeBuffer() {
    return std::make_unique<Db::MemoryBuffer>(
        XmlConfig::XMLNodeExt("<Buffer id=\"AI_ho_buf\" sync=\"1\"><Depth>100</Depth></Buffer>"));
}

std::vector<uint64_t> HeldBy(Db::DataEventBufferInterface& buffer) {
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    std::vector<uint64_t> ids;
    for (auto it = buffer.Begin(); it != buffer.End(); ++it) ids.push_back((*it)->GetSeq());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The ids of the hand-over's texts of one subtype, sorted, and whether it ends with its go.
std::vector<uint64_t> IdsOf(const std::vector<std::string>& texts, const std::string& subtype) {
    std::vector<uint64_t> ids;
    for (const std::string& text : texts) {
        const nlohmann::json message = nlohmann::json::parse(text);
        if (message.value("TYPE", "") == "BUFF_EVT" && message.value("SUBTYPE", "") == subtype)
            ids.push_back(message.at("eid").get<uint64_t>());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}
bool EndsWithGo(const std::vector<std::string>& texts) { return !texts.empty() && texts.back() == kGo; }

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_ = MakeBuffer();
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Db::DataEventBufferInterface>("AI_ho_buf", buffer_.get()),
                                    "AI_ho_buf");
        buffer_->SetSyncCallback([this](const std::string& text) { mirrored_.push_back(text); });
    }
    void TearDown() override {
        Gateway::ObjectLocator::Remove("AI_ho_buf");
        Ids::ResetForTest();
    }
    std::vector<uint64_t> Held() {
        std::lock_guard<std::mutex> lock(buffer_->GetMutex());
        std::vector<uint64_t> ids;
        for (auto it = buffer_->Begin(); it != buffer_->End(); ++it) ids.push_back((*it)->GetSeq());
        return ids;
    }

    log4cxx::LoggerPtr logger_ = log4cxx::Logger::getLogger("PRISEC");
    std::unique_ptr<Db::MemoryBuffer> buffer_;
    std::vector<std::string> mirrored_;
};

// Each go-ahead ends its connection's hand-over; a connection that ends without one leaves
// nothing behind, and what is no buffer event is not kept.
TEST_F(HandOverTest, EachGoEndsItsConnectionsHandOverAndAnUnfinishedOneIsVoid) {
    PrimaryHandOver handOver(logger_);
    struct Step {
        const char* what;
        std::string text;  // empty: the link opens again
        PrimaryHandOver::Seen seen;
        std::size_t kept;
    };
    const std::vector<Step> steps = {
        {"an event", PushText("AI_ho_buf", 1), PrimaryHandOver::Seen::Kept, 1},
        {"a snapshot is not kept", R"({"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[]})",
         PrimaryHandOver::Seen::Other, 1},
        {"no JSON", "not json", PrimaryHandOver::Seen::Other, 1},
        {"the go", kGo, PrimaryHandOver::Seen::Go, 0},
        {"the next connection's event", PushText("AI_ho_buf", 2), PrimaryHandOver::Seen::Kept, 1},
        {"the link ends before its go", "", PrimaryHandOver::Seen::Other, 0},
        {"the third connection's event", PushText("AI_ho_buf", 3), PrimaryHandOver::Seen::Kept, 1},
        {"its go", kGo, PrimaryHandOver::Seen::Go, 0},
    };
    for (const Step& step : steps) {
        if (step.text.empty()) {
            handOver.LinkOpened();
        } else {
            EXPECT_EQ(handOver.Take(step.text), step.seen) << step.what;
        }
        EXPECT_EQ(handOver.KeptEvents(), step.kept) << step.what;
    }
    const std::vector<std::string> ended = handOver.TakeEnded();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0], PushText("AI_ho_buf", 1));
    EXPECT_EQ(ended[1], PushText("AI_ho_buf", 3));
    EXPECT_TRUE(handOver.TakeEnded().empty());
}

// A partner that keeps sending before its go-ahead: the primary keeps no more than its bounds
// (events and bytes), says so once at the go, and its memory does not grow.
TEST_F(HandOverTest, WhatIsKeptBeforeTheGoIsBoundedInEventsAndBytes) {
    lumox::test::LogCapture prisec("PRISEC");
    struct Case {
        const char* what;
        std::size_t events;
        std::size_t bytes;
        std::size_t kept;
    };
    const std::string text = PushText("AI_ho_buf", 5);
    const std::vector<Case> cases = {
        {"events", 10, 1 << 20, 10},
        {"bytes", 1000, text.size() * 4 + 1, 4},
    };
    for (const Case& c : cases) {
        PrimaryHandOver handOver(logger_, c.events, c.bytes);
        for (int i = 0; i < 2000; ++i) handOver.Take(text);
        EXPECT_EQ(handOver.KeptEvents(), c.kept) << c.what;
        EXPECT_LE(handOver.KeptBytes(), c.bytes) << c.what;
        EXPECT_EQ(handOver.Take(kGo), PrimaryHandOver::Seen::Go);
        EXPECT_EQ(handOver.TakeEnded().size(), c.kept) << c.what;
    }
    EXPECT_EQ(prisec.Count("were not taken; the secondary keeps them"), cases.size());

    // Hand-overs that follow each other (the link heals, opens again) before the buffers took
    // the earlier ones: what waits is bounded in total, in bytes as in events; once taken, the
    // next hand-over has the whole room again.
    const std::size_t bound = text.size() * 10 + 1;
    PrimaryHandOver handOver(logger_, 1000, bound);
    std::vector<std::size_t> keptOfEach;
    for (int round = 0; round < 4; ++round) {
        handOver.LinkOpened();
        for (int i = 0; i < 7; ++i) handOver.Take(text);
        keptOfEach.push_back(handOver.KeptEvents());
        EXPECT_EQ(handOver.Take(kGo), PrimaryHandOver::Seen::Go);
        EXPECT_LE(handOver.WaitingBytes(), bound) << "round " << round;
    }
    EXPECT_EQ(keptOfEach, (std::vector<std::size_t>{7, 3, 0, 0}));
    EXPECT_EQ(handOver.TakeEnded().size(), 10u);
    EXPECT_EQ(handOver.WaitingBytes(), 0u);
    handOver.LinkOpened();
    for (int i = 0; i < 7; ++i) handOver.Take(text);
    EXPECT_EQ(handOver.KeptEvents(), 7u);
    // The default bounds hold a large hand-over (a hundred thousand events).
    EXPECT_GE(PrimaryHandOver::kMaxEvents, 100000u);
    EXPECT_GE(PrimaryHandOver::kMaxBytes, 100000u * text.size());
}

// The primary after a healed cut: of what the secondary hands over, its own events it still
// holds or waits for are not taken again, its own that the centre acknowledged meanwhile are
// erased at the secondary, and the secondary's events are taken once.
TEST_F(HandOverTest, AHealedCutTakesTheSecondarysEventsAndErasesWhatWasAcknowledgedHere) {
    Ids::SetUnit(Ids::Unit::Primary);
    for (int i = 0; i < 3; ++i)
        buffer_->Push(Gateway::Value::MakeAnalogEvent(i, 0, boost::posix_time::not_a_date_time));
    std::vector<uint64_t> own = Held();
    ASSERT_EQ(own.size(), 3u);
    Db::DataEventBufferInterface::EntryPtr waiting;
    {
        std::lock_guard<std::mutex> lock(buffer_->GetMutex());
        waiting = buffer_->Front();
        buffer_->EraseKeepingMirror(own[0]);  // sent, the centre's acknowledgement awaited
        buffer_->EraseKeepingMirror(own[1]);  // sent and acknowledged during the cut
    }
    const uint64_t secondary = (Ids::TermOf(own[2]) + 1) << Ids::kCountBits | 1;
    const std::vector<std::string> texts = {PushText("AI_ho_buf", own[0]), PushText("AI_ho_buf", own[1]),
                                            PushText("AI_ho_buf", own[2]), PushText("AI_ho_buf", secondary),
                                            PushText("AI_ho_buf", secondary + 1), PushText("nowhere", 3)};
    const auto sent = [&](const Db::DataEventBufferInterface* buffer, bool) {
        std::vector<Gateway::PriSec::BufferEntry> entries;
        if (buffer == buffer_.get()) entries.push_back(waiting);
        return entries;
    };
    const PrimaryHandOver::Applied applied = PrimaryHandOver::Apply(texts, sent, logger_);
    EXPECT_EQ(applied.count, 5u);
    EXPECT_EQ(applied.missed, 1u);
    ASSERT_EQ(applied.erases.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(applied.erases[0]),
              nlohmann::json::parse(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"AI_ho_buf","eid":)" +
                                    std::to_string(own[1]) + "}"));
    EXPECT_EQ(Held(), (std::vector<uint64_t>{own[2], secondary, secondary + 1}));
    // The same hand-over again (a second go on the same events) changes nothing.
    const PrimaryHandOver::Applied again = PrimaryHandOver::Apply(texts, sent, logger_);
    EXPECT_EQ(again.erases.size(), 1u);
    EXPECT_EQ(Held(), (std::vector<uint64_t>{own[2], secondary, secondary + 1}));
}

// A primary that served before the go-ahead (a healed cut, a secondary that came back) read the
// field itself: of the secondary's measured values it takes those with the device's time tag, none
// without one (they would bring the centre a reading again), and the secondary forgets those;
// digital changes are taken each. At a first go-ahead every one is taken.
TEST_F(HandOverTest, APrimaryThatServedTakesNoneOfTheSecondarysUntimedMeasuredValues) {
    Ids::SetUnit(Ids::Unit::Primary);
    buffer_->Push(Gateway::Value::MakeAnalogEvent(1, 0, boost::posix_time::not_a_date_time));
    const uint64_t base = (Ids::TermOf(Held().front()) + 1) << Ids::kCountBits | 1;
    const auto text = [](uint64_t id, const std::string& rest) {
        return R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"AI_ho_buf","eid":)" + std::to_string(id) + "," + rest +
               "}";
    };
    struct Case {
        const char* name;
        std::string rest;
        bool takenAfterServing;
    };
    const std::vector<Case> cases = {
        {"analog without time", R"("f":0,"is_time":false,"k":"AI","v":2.5)", false},
        {"analog stamped by the gateway", R"("f":512,"is_time":true,"t":1798167138194.0,"k":"AI","v":2.5)", false},
        {"analog not topical, untimed", R"("f":2,"is_time":false,"k":"AI","v":2.5)", false},
        {"count without time", R"("f":0,"is_time":false,"k":"CN","v":7)", false},
        {"analog with the device's time", R"("f":0,"is_time":true,"t":1798167138194.0,"k":"AI","v":2.5)", true},
        {"digital change", R"("f":0,"is_time":true,"t":1798167138194.0,"k":"DI","v":1)", true},
    };
    const auto none = [](const Db::DataEventBufferInterface*, bool) { return std::vector<Gateway::PriSec::BufferEntry>(); };
    for (const bool served : {false, true}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + (served ? " after serving" : " at a first go-ahead"));
            const uint64_t id = base + (served ? 100 : 0) + i;
            const PrimaryHandOver::Applied applied =
                PrimaryHandOver::Apply({text(id, cases[i].rest)}, none, logger_, served);
            EXPECT_EQ(applied.count, 1u);
            EXPECT_EQ(applied.missed, 0u);
            const std::vector<uint64_t> held = Held();
            const bool taken = std::find(held.begin(), held.end(), id) != held.end();
            const bool expected = !served || cases[i].takenAfterServing;
            EXPECT_EQ(taken, expected);
            EXPECT_EQ(applied.erases.size(), expected ? 0u : 1u);
            EXPECT_EQ(applied.superseded, expected ? 0u : 1u);
            if (!expected && applied.erases.size() == 1)
                EXPECT_EQ(nlohmann::json::parse(applied.erases[0]).at("eid").get<uint64_t>(), id);
        }
    }
}

// A silent cut: the secondary serves while the primary still holds its events. What the centre
// acknowledged at the secondary of the events it held before it served (the primary's, its own
// handed over at an earlier switch) goes to the primary with the next hand-over, again at every
// one until the primary confirms it, and the primary erases it: it does not send it a second
// time. The secondary's own events of this serve, and what it still holds, are not erased; what
// the secondary erases while standing by, or when it hands its events over, is no such erase.
TEST_F(HandOverTest, WhatTheCentreAcknowledgedAtTheServingSecondaryIsErasedAtThePrimaryAtTheNextHandOver) {
    lumox::test::LogCapture prisec("PRISEC");
    Ids::SetUnit(Ids::Unit::Primary);
    const boost::posix_time::ptime at = boost::posix_time::from_iso_string("20250601T120000");
    for (int i = 0; i < 4; ++i) buffer_->Push(Gateway::Value::MakeAnalogEvent(i, 0, at));
    const std::vector<uint64_t> primary = Held();
    ASSERT_EQ(primary.size(), 4u);
    const uint64_t primaryTerm = Ids::TermOf(primary[0]);
    // The secondary's term of this serve is above every id it held (its role in the lowest bit);
    // one of its earlier terms lies below.
    const uint64_t serveTerm = primaryTerm + 1;
    const auto idIn = [](uint64_t term, uint64_t count) { return term << Ids::kCountBits | count; };

    enum class AtSecondary { Acknowledged, SentUnconfirmed, SentAwaited, Held };
    struct Case {
        const char* name;
        uint64_t id;
        bool heldAtPrimary;       // the primary holds it when the cut heals
        bool beforeServe;         // the secondary held it when it took over
        AtSecondary what;         // what the secondary's station did with it while it served
        bool told;                // the hand-over tells the primary to erase it
        bool heldAtPrimaryAfter;  // the primary holds it after the hand-over
    };
    const std::vector<Case> cases = {
        {"primary's, acknowledged at the secondary", primary[0], true, true, AtSecondary::Acknowledged, true, false},
        {"primary's, sent by a station that confirms none", primary[1], true, true, AtSecondary::SentUnconfirmed, true,
         false},
        {"primary's, sent and awaited at the stand-down", primary[2], true, true, AtSecondary::SentAwaited, false, true},
        {"primary's, never sent by the secondary", primary[3], true, true, AtSecondary::Held, false, true},
        {"secondary's of an earlier term, acknowledged", idIn(primaryTerm - 1, 7), true, true,
         AtSecondary::Acknowledged, true, false},
        {"secondary's of this serve, acknowledged", idIn(serveTerm, 1), false, false, AtSecondary::Acknowledged, false,
         false},
        {"secondary's of this serve, held", idIn(serveTerm, 2), false, false, AtSecondary::Held, false, true},
        {"numbered outside terms, acknowledged", 5, true, true, AtSecondary::Acknowledged, false, true},
    };
    std::unique_ptr<Db::MemoryBuffer> secondary = MakeBuffer();
    SecondaryHandOver handOver(logger_);
    secondary->SetSyncCallback([&handOver](const std::string& text) { handOver.NoteBufferText(text); });
    {
        std::lock_guard<std::mutex> lock(buffer_->GetMutex());
        std::lock_guard<std::mutex> other(secondary->GetMutex());
        for (const Case& c : cases) {
            const auto event = Gateway::Value::MakeAnalogEvent(static_cast<double>(c.id % 1000), 0, at);
            if (c.heldAtPrimary && !Ids::MadeHere(c.id)) buffer_->PushWithId(event, c.id);
            if (c.beforeServe) secondary->PushWithId(event, c.id);
        }
        // The standing-by secondary follows the primary's mirror: an erase then is the primary's own.
        const uint64_t mirrored = idIn(primaryTerm, 1000);
        secondary->PushWithId(Gateway::Value::MakeAnalogEvent(1, 0, at), mirrored);
        secondary->EraseById(mirrored);
    }
    EXPECT_EQ(handOver.NotedErases(), 0u);

    handOver.ServeBegins(serveTerm);
    std::vector<Gateway::PriSec::BufferEntry> awaited;
    {
        std::lock_guard<std::mutex> lock(secondary->GetMutex());
        for (const Case& c : cases)
            if (!c.beforeServe) secondary->PushWithId(Gateway::Value::MakeAnalogEvent(1, 0, at), c.id);
        for (const Case& c : cases) {
            switch (c.what) {
            case AtSecondary::Acknowledged:  // sent, then the centre acknowledged the frame
                secondary->EraseKeepingMirror(c.id);
                secondary->EraseMirrored(c.id);
                break;
            case AtSecondary::SentUnconfirmed:
                secondary->EraseById(c.id);
                break;
            case AtSecondary::SentAwaited:
                for (auto it = secondary->Begin(); it != secondary->End(); ++it)
                    if ((*it)->GetSeq() == c.id) awaited.push_back(*it);
                secondary->EraseKeepingMirror(c.id);
                break;
            case AtSecondary::Held:
                break;
            }
        }
    }
    std::vector<uint64_t> told, handed, kept;
    for (const Case& c : cases) {
        if (c.told) told.push_back(c.id);
        if (c.what == AtSecondary::SentAwaited || c.what == AtSecondary::Held) handed.push_back(c.id);
        if (c.heldAtPrimaryAfter) kept.push_back(c.id);
    }
    std::sort(told.begin(), told.end());
    std::sort(handed.begin(), handed.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(handOver.NotedErases(), told.size());

    const std::vector<Gateway::PriSec::BufferGroup> groups = {{"access", {secondary.get()}}};
    const auto sentAtSecondary = [&](const Db::DataEventBufferInterface* buffer, bool take) {
        std::vector<Gateway::PriSec::BufferEntry> entries;
        if (buffer != secondary.get()) return entries;
        entries = awaited;
        if (take) awaited.clear();
        return entries;
    };
    const auto handOverTexts = [&] {
        std::vector<std::string> texts;
        handOver.HandOver(groups, sentAtSecondary, [&texts](const std::string& text) { texts.push_back(text); });
        return texts;
    };
    // The cut heals; the first connection ends before its go: its hand-over is void at the primary.
    PrimaryHandOver atPrimary(logger_);
    const std::vector<std::string> first = handOverTexts();
    EXPECT_EQ(IdsOf(first, "Push"), handed);
    EXPECT_EQ(IdsOf(first, "Erase"), told);
    ASSERT_TRUE(EndsWithGo(first));
    for (std::size_t i = 0; i + 1 < first.size(); ++i) atPrimary.Take(first[i]);
    atPrimary.LinkOpened();
    // The next connection's hand-over tells the same erases, and the primary takes it.
    const std::vector<std::string> second = handOverTexts();
    EXPECT_EQ(IdsOf(second, "Push"), handed);
    EXPECT_EQ(IdsOf(second, "Erase"), told);
    ASSERT_TRUE(EndsWithGo(second));
    for (const std::string& text : second) atPrimary.Take(text);
    const auto none = [](const Db::DataEventBufferInterface*, bool) { return std::vector<Gateway::PriSec::BufferEntry>(); };
    const PrimaryHandOver::Applied applied = PrimaryHandOver::Apply(atPrimary.TakeEnded(), none, logger_, true);
    EXPECT_EQ(applied.erasedHere, told.size());
    EXPECT_EQ(applied.count, handed.size());
    EXPECT_EQ(applied.missed, 0u);
    EXPECT_TRUE(applied.erases.empty());
    EXPECT_EQ(HeldBy(*buffer_), kept);
    for (const Case& c : cases) {
        const std::vector<uint64_t> held = HeldBy(*buffer_);
        EXPECT_EQ(std::count(held.begin(), held.end(), c.id), c.heldAtPrimaryAfter ? 1 : 0) << c.name;
    }

    // The primary confirms: the secondary tells those erases no more, and keeps what it handed
    // over for a later take-over.
    Gateway::ObjectLocator::Remove("AI_ho_buf");
    Gateway::ObjectLocator::Add(new Gateway::TemplateId<Db::DataEventBufferInterface>("AI_ho_buf", secondary.get()),
                                "AI_ho_buf");
    EXPECT_EQ(handOver.Take(kBufferSync, nullptr), SecondaryHandOver::Seen::BufferSync);
    EXPECT_EQ(handOver.NotedErases(), 0u);
    const std::vector<std::string> third = handOverTexts();
    EXPECT_TRUE(IdsOf(third, "Erase").empty());
    EXPECT_EQ(IdsOf(third, "Push"), handed);
    EXPECT_EQ(HeldBy(*secondary), handed);
    EXPECT_EQ(prisec.Count("SEC " + std::to_string(told.size()) + " events the partner may hold left this unit"), 2u);
}

// A serve that erases more than the bound of what it held before tells the bound's worth, says
// how many it did not in one WARN line, and notes again once the partner confirmed.
TEST_F(HandOverTest, ErasesBeyondTheBoundAreNotToldAndTheHandOverSaysHowMany) {
    lumox::test::LogCapture prisec("PRISEC");
    Ids::SetUnit(Ids::Unit::Primary);
    const uint64_t term = Ids::CurrentTerm();
    SecondaryHandOver handOver(logger_, {}, 3);
    std::unique_ptr<Db::MemoryBuffer> secondary = MakeBuffer();
    secondary->SetSyncCallback([&handOver](const std::string& text) { handOver.NoteBufferText(text); });
    const auto erase = [&](uint64_t count) {
        std::lock_guard<std::mutex> lock(secondary->GetMutex());
        const uint64_t id = term << Ids::kCountBits | count;
        secondary->PushWithId(Gateway::Value::MakeAnalogEvent(1, 0, boost::posix_time::not_a_date_time), id);
        secondary->EraseById(id);
    };
    const std::vector<Gateway::PriSec::BufferGroup> groups = {{"access", {secondary.get()}}};
    std::vector<std::string> texts;
    const auto send = [&texts](const std::string& text) { texts.push_back(text); };
    handOver.ServeBegins(term + 1);
    for (uint64_t i = 1; i <= 5; ++i) erase(i);
    EXPECT_EQ(handOver.NotedErases(), 3u);
    handOver.HandOver(groups, {}, send);
    EXPECT_EQ(IdsOf(texts, "Erase").size(), 3u);
    EXPECT_EQ(prisec.Count("WARN SEC 2 events that left this unit while it served are not told beyond 3"), 1u);
    handOver.ForgetHandedOver();
    handOver.ServeBegins(term + 3);
    erase(6);
    EXPECT_EQ(handOver.NotedErases(), 1u);
    texts.clear();
    handOver.HandOver(groups, {}, send);
    EXPECT_EQ(IdsOf(texts, "Erase"), (std::vector<uint64_t>{term << Ids::kCountBits | 6}));
    EXPECT_EQ(prisec.Count("WARN"), 1u);
}

}  // namespace

namespace {

// The secondary sent an event of its own that the centre has not acknowledged when it hands over
// (a full window): the primary sends it again, and the secondary keeps it until the primary's
// mirror erases it once the centre acknowledged it there. A primary that goes before that leaves
// it to the secondary's next take-over: it is never lost, and the primary's mirror of it is not
// taken twice.
TEST_F(HandOverTest, ASecondaryKeepsWhatItSentItselfUntilThePrimarysCentreAcknowledgesIt) {
    Ids::SetUnit(Ids::Unit::Secondary);
    SecondaryHandOver handOver(logger_);
    const std::vector<Gateway::PriSec::BufferGroup> groups = {{"access", {buffer_.get()}}};
    for (const bool primaryGoes : {true, false}) {
        SCOPED_TRACE(primaryGoes ? "the primary goes before the centre acknowledged it" : "acknowledged at the primary");
        buffer_->Push(Gateway::Value::MakeAnalogEvent(7, 0, boost::posix_time::not_a_date_time));
        const uint64_t own = Held().back();
        std::vector<Gateway::PriSec::BufferEntry> awaited;
        {
            std::lock_guard<std::mutex> lock(buffer_->GetMutex());
            awaited.push_back(buffer_->Front());
            buffer_->EraseKeepingMirror(own);  // sent, the centre's acknowledgement awaited
        }
        const auto sent = [&](const Db::DataEventBufferInterface* buffer, bool take) {
            std::vector<Gateway::PriSec::BufferEntry> entries;
            if (buffer != buffer_.get()) return entries;
            entries = awaited;
            if (take) awaited.clear();
            return entries;
        };
        std::vector<std::string> texts;
        handOver.HandOver(groups, sent, [&texts](const std::string& text) { texts.push_back(text); });
        EXPECT_EQ(IdsOf(texts, "Push"), std::vector<uint64_t>{own});
        // The primary took it, mirrors it back, and confirms the hand-over.
        EXPECT_EQ(handOver.Take(PushText("AI_ho_buf", own, 7), nullptr), SecondaryHandOver::Seen::BufferEvent);
        EXPECT_EQ(handOver.Take(kBufferSync, nullptr), SecondaryHandOver::Seen::BufferSync);
        EXPECT_EQ(Held(), std::vector<uint64_t>{own});
        if (primaryGoes) {
            // The next take-over has it to send.
            std::vector<std::string> next;
            handOver.HandOver(groups, {}, [&next](const std::string& text) { next.push_back(text); });
            EXPECT_EQ(IdsOf(next, "Push"), std::vector<uint64_t>{own});
        }
        // The centre acknowledged it at the primary: its mirror erases it here.
        EXPECT_EQ(handOver.Take(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"AI_ho_buf","eid":)" +
                                    std::to_string(own) + "}",
                                nullptr),
                  SecondaryHandOver::Seen::BufferEvent);
        EXPECT_TRUE(Held().empty());
    }
}

// The secondary's hand-over erases an event that the primary's station sent before the link was
// lost and still waits for (the centre acknowledged it at the secondary): the station is told to
// send it no more, and it is neither mirrored nor handed over again from there.
TEST_F(HandOverTest, AnEraseReachesWhatThePrimarysStationsSentAndWaitFor) {
    Ids::SetUnit(Ids::Unit::Primary);
    for (int i = 0; i < 2; ++i) buffer_->Push(Gateway::Value::MakeAnalogEvent(i, 0, boost::posix_time::not_a_date_time));
    const std::vector<uint64_t> own = Held();
    Gateway::Protocol::UnconfirmedEvents waiting;
    {
        std::lock_guard<std::mutex> lock(buffer_->GetMutex());
        for (uint64_t id : own) {
            for (auto it = buffer_->Begin(); it != buffer_->End(); ++it)
                if ((*it)->GetSeq() == id) waiting.Add(1, 5, buffer_.get(), *it);
            buffer_->EraseKeepingMirror(id);
        }
    }
    const auto sent = [&](const Db::DataEventBufferInterface* buffer, bool take) {
        return take ? waiting.Take(buffer) : waiting.Of(buffer);
    };
    const auto eraseSent = [&](const Db::DataEventBufferInterface* buffer, uint64_t id) {
        return waiting.MarkErased(buffer, id);
    };
    const std::vector<std::string> texts = {
        R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"AI_ho_buf","eid":)" + std::to_string(own[0]) + "}"};
    const PrimaryHandOver::Applied applied = PrimaryHandOver::Apply(texts, sent, logger_, true, eraseSent);
    EXPECT_EQ(applied.erasedHere, 1u);
    EXPECT_TRUE(applied.erases.empty());
    ASSERT_TRUE(waiting.HasErased());
    ASSERT_EQ(waiting.Erased().size(), 1u);
    EXPECT_EQ(waiting.Erased()[0].position, 0u);
    // What the mirror and a hand-over see of the waiting events: the other one only.
    ASSERT_EQ(waiting.Of(buffer_.get()).size(), 1u);
    EXPECT_EQ(waiting.Of(buffer_.get())[0]->GetSeq(), own[1]);
    // The station took it out: it waits no more; the other waits for its acknowledgement.
    waiting.Withdrawn(waiting.Erased()[0]);
    EXPECT_FALSE(waiting.HasErased());
    EXPECT_EQ(waiting.Size(), 1u);
    EXPECT_EQ(waiting.Acknowledge(1, 5).entry->GetSeq(), own[1]);
}

}  // namespace
