// The EventIds of the two units of a redundant pair: each unit numbers in terms of its own, drawn
// at every switch above every id it knows, so the units never give one id to two events, each
// knows the ids it gave, and a buffer takes from its partner neither an event it holds nor one of
// its own that it removed.
#include <gtest/gtest.h>

#include "database/Events.h"
#include "storage/EventIds.h"
#include "storage/MemoryBuffer.h"
#include "support/TempDir.h"

#include <boost/make_shared.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace Db = Gateway::Database;
namespace Ids = Gateway::Database::EventIds;

class EventIdsTest : public ::testing::Test {
protected:
    void TearDown() override { Ids::ResetForTest(); }

    static std::unique_ptr<Db::MemoryBuffer> Buffer(const char* id, int depth = 100) {
        const std::string text =
            std::string("<Buffer id=\"") + id + "\" sync=\"1\"><Depth>" + std::to_string(depth) + "</Depth></Buffer>";
        return std::make_unique<Db::MemoryBuffer>(XmlConfig::XMLNodeExt(text.c_str()));
    }
    static void Push(Db::MemoryBuffer& buffer, double value = 1.0) {
        buffer.Push(Gateway::Value::MakeAnalogEvent(value, 0, boost::posix_time::not_a_date_time));
    }
    static std::string PushText(const std::string& bid, uint64_t id) {
        return R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":")" + bid + R"(","eid":)" + std::to_string(id) +
               R"(,"f":0,"is_time":false,"k":"AI","v":1.5})";
    }
    static std::vector<uint64_t> Ids(Db::MemoryBuffer& buffer) {
        std::vector<uint64_t> ids;
        for (auto it = buffer.Begin(); it != buffer.End(); ++it) ids.push_back((*it)->GetSeq());
        return ids;
    }
};

TEST_F(EventIdsTest, AUnitOutsideAPairNumbersOneTwoThree) {
    auto buffer = Buffer("AI_1_buf");
    for (int i = 0; i < 3; ++i) Push(*buffer);
    EXPECT_EQ(Ids(*buffer), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(Ids::MadeHere(2));
    EXPECT_EQ(Ids::NewTerm(), 0u);
}

// Both units start from the same mirrored id and serve at once (a cut link): their ids differ,
// rise, stay below 2^63, and each unit knows its own.
TEST_F(EventIdsTest, TwoUnitsThatServeAtOnceNeverShareAnId) {
    struct Side {
        Ids::Unit unit;
        std::vector<uint64_t> ids;
    };
    std::vector<Side> sides{{Ids::Unit::Primary, {}}, {Ids::Unit::Secondary, {}}};
    const uint64_t mirrored = 41;  // the last id the secondary mirrored, an earlier version's
    for (Side& side : sides) {
        Ids::ResetForTest();
        Ids::SetUnit(side.unit);
        // The secondary takes over: a switch.
        if (side.unit == Ids::Unit::Secondary) Ids::NewTerm();
        uint64_t counter = mirrored;
        for (int i = 0; i < 5; ++i) side.ids.push_back(counter = Ids::Next(counter));
        for (uint64_t id : side.ids) EXPECT_TRUE(Ids::MadeHere(id)) << id;
        EXPECT_FALSE(Ids::MadeHere(mirrored));
        EXPECT_TRUE(std::is_sorted(side.ids.begin(), side.ids.end()));
        EXPECT_GT(side.ids.front(), mirrored);
        EXPECT_LT(side.ids.back(), uint64_t{1} << 63);
    }
    std::set<uint64_t> all(sides[0].ids.begin(), sides[0].ids.end());
    for (uint64_t id : sides[1].ids) EXPECT_TRUE(all.insert(id).second) << id;
    // The lowest bit of the term tells the unit.
    EXPECT_EQ(Ids::TermOf(sides[0].ids[0]) & 1, 0u);
    EXPECT_EQ(Ids::TermOf(sides[1].ids[0]) & 1, 1u);
    // Neither unit counts the other's ids as its own.
    Ids::ResetForTest();
    Ids::SetUnit(Ids::Unit::Primary);
    for (uint64_t id : sides[1].ids) EXPECT_FALSE(Ids::MadeHere(id));
}

// A term is drawn above every id the unit knows, its partner's too, so a unit that serves after
// its partner numbers above the partner's events; and a buffer that learns of a later term
// numbers above it.
TEST_F(EventIdsTest, ANewTermLiesAboveEveryKnownId) {
    Ids::SetUnit(Ids::Unit::Primary);
    const uint64_t ahead = (Ids::CurrentTerm() + 1001) << Ids::kCountBits | 7;  // the partner's, far ahead
    Ids::Known(ahead);
    const uint64_t term = Ids::NewTerm();
    EXPECT_GT(term, Ids::TermOf(ahead));
    EXPECT_EQ(term & 1, 0u);
    EXPECT_GT(Ids::Next(ahead), ahead);
    // A buffer whose counter holds a term the unit never heard of goes on above it.
    const uint64_t later = (Ids::CurrentTerm() + 5000) << Ids::kCountBits | 3;
    const uint64_t next = Ids::Next(later);
    EXPECT_GT(next, later);
    EXPECT_TRUE(Ids::MadeHere(next));
    // A term whose count is used up goes on in the next.
    const uint64_t full = Ids::CurrentTerm() << Ids::kCountBits | Ids::kCountMask;
    EXPECT_GT(Ids::Next(full), full);
}

// A unit's process that is started again within the same second as the one before drew its
// terms (a primary killed and restarted at once) draws above every term that one drew: the ids
// of the earlier run's events, which its partner may still hold, are never taken for its own
// and never given again. Without the term file, or with one that holds no term, the clock
// alone draws, as before.
TEST_F(EventIdsTest, AUnitStartedAgainDrawsAboveTheTermsOfItsEarlierRun) {
    lumox::test::TempDir dir;
    const std::string file = (dir.Path() / "prisec" / "last-term").string();
    struct Case {
        const char* name;
        Ids::Unit unit;
        int switches;  // terms the earlier run drew after its first
    };
    for (const Case& c : {Case{"primary", Ids::Unit::Primary, 0}, Case{"primary, switched twice", Ids::Unit::Primary, 2},
                          Case{"secondary, switched once", Ids::Unit::Secondary, 1}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        Ids::ResetForTest();
        Ids::SetTermFile(file);
        Ids::SetUnit(c.unit);
        for (int i = 0; i < c.switches; ++i) Ids::NewTerm();
        const uint64_t earlier = Ids::Next(0);
        // The process ends; the next one starts at once.
        Ids::ResetForTest();
        Ids::SetTermFile(file);
        Ids::SetUnit(c.unit);
        EXPECT_GT(Ids::CurrentTerm(), Ids::TermOf(earlier));
        EXPECT_FALSE(Ids::MadeHere(earlier));
        EXPECT_GT(Ids::Next(0), earlier);
    }
    // A file that holds no term: the clock draws.
    {
        std::ofstream(file) << "12x";
    }
    Ids::ResetForTest();
    Ids::SetTermFile(file);
    Ids::SetUnit(Ids::Unit::Primary);
    EXPECT_GT(Ids::CurrentTerm(), 0u);
    EXPECT_EQ(Ids::CurrentTerm() & 1, 0u);
}

// What a buffer takes from its partner: the partner's events once; never an event this unit
// numbered (held, or removed here); and its counter only rises.
TEST_F(EventIdsTest, ABufferTakesThePartnersEventsOnceAndNeverItsOwnBack) {
    Ids::SetUnit(Ids::Unit::Primary);
    auto buffer = Buffer("AI_2_buf");
    Push(*buffer);
    Push(*buffer);
    const std::vector<uint64_t> own = Ids(*buffer);
    {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        buffer->EraseById(own[0]);  // the centre acknowledged it
    }
    const uint64_t before = buffer->GetEventCounter();
    // The partner's events of a later term (a secondary that took over), and one of an earlier
    // version's plain numbers.
    const uint64_t partner = (Ids::TermOf(before) + 11) << Ids::kCountBits | 1;
    struct Case {
        uint64_t id;
        bool taken;
        const char* why;
    };
    const std::vector<Case> cases = {
        {own[0], false, "own, removed here"}, {own[1], false, "own, held"},       {partner, true, "the partner's"},
        {partner + 1, true, "the partner's next"}, {partner, false, "the partner's again"}, {7, true, "plain, old"},
        {7, false, "plain again"},
    };
    for (const Case& c : cases) {
        const std::size_t size = buffer->GetQueueSize();
        buffer->FromJsonString(PushText("AI_2_buf", c.id));
        EXPECT_EQ(buffer->GetQueueSize(), size + (c.taken ? 1 : 0)) << c.why;
    }
    EXPECT_EQ(Ids(*buffer), (std::vector<uint64_t>{own[1], partner, partner + 1, 7}));
    // The counter stays the highest id known: a plain old id does not move it back, and the next
    // own event is numbered above the partner's.
    EXPECT_EQ(buffer->GetEventCounter(), partner + 1);
    Ids::NewTerm();
    Push(*buffer);
    EXPECT_GT(Ids(*buffer).back(), partner + 1);
    // An event put back with its id (a hand-over) leaves the counter where it is.
    buffer->PushWithId(Gateway::Value::MakeAnalogEvent(2.0, 0, boost::posix_time::not_a_date_time), 9);
    EXPECT_GT(buffer->GetEventCounter(), partner + 1);
}

// The partner's erase of an id removes only that event: the ids of the two units differ.
TEST_F(EventIdsTest, AnEraseByIdRemovesOnlyThatUnitsEvent) {
    Ids::SetUnit(Ids::Unit::Secondary);
    Ids::NewTerm();
    auto buffer = Buffer("DI_3_buf");
    Push(*buffer);
    const uint64_t mine = Ids(*buffer).front();
    const uint64_t primary = (Ids::TermOf(mine) - 1) << Ids::kCountBits | Ids::CountOf(mine);
    buffer->FromJsonString(PushText("DI_3_buf", primary));
    buffer->FromJsonString(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"DI_3_buf","eid":)" + std::to_string(primary) + "}");
    EXPECT_EQ(Ids(*buffer), (std::vector<uint64_t>{mine}));
}

}  // namespace
