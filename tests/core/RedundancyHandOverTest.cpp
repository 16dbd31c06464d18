// The texts of a redundant pair's hand-over, without the link: what the primary keeps of each
// connection's hand-over (bounded, void when the connection ends before its go-ahead), what it
// takes into its buffers at each go-ahead, and what it tells the secondary to forget.
#include <gtest/gtest.h>

#include "core/RedundancyHandOver.h"
#include "database/Events.h"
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

std::string PushText(const std::string& bid, uint64_t id, double value = 1.5) {
    return R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":")" + bid + R"(","eid":)" + std::to_string(id) +
           R"(,"f":0,"is_time":false,"k":"AI","v":)" + std::to_string(value) + "}";
}
const std::string kGo = R"({"TYPE": "SEC_ACTION_GO"})";

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_ = std::make_unique<Db::MemoryBuffer>(
            XmlConfig::XMLNodeExt("<Buffer id=\"AI_ho_buf\" sync=\"1\"><Depth>100</Depth></Buffer>"));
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

}  // namespace
