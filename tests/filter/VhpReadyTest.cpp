// The VHPready schedule: telegrams through two buffers, the schedule file, fitting of entries
// and the minute-by-minute application, on a clock the test sets.
#include "FilterTestSupport.h"

#include "filter/FilterFactory.h"
#include "filter/Transform.h"
#include "filter/VhpReady.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "support/BufferDouble.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace lumox::test;
using Gateway::ObjectLocator;
using Gateway::TemplateId;
using Gateway::Filter::VhpReady;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The start minute fills the low 20 bits and the duration the bits from 20 up. Nothing is masked,
// so the start must stay below 2^20 and the duration below 2048, or it would run into bit 31,
// which marks a delete.
constexpr uint32_t Ioa1(uint32_t start, uint32_t duration) { return start | (duration << 20); }
constexpr uint32_t Delete(uint32_t start, uint32_t duration) { return 0x80000000u | Ioa1(start, duration); }
// The upper half carries the checksum of the IOA1 word, which is how a setpoint finds its entry.
// The lower half holds the amount in hundredths, below 0x4000 so that it stays clear of the sign
// bit. For start 600, duration 60 and 1250 the word is 0xC60004E2.
uint32_t Ioa2(uint32_t ioa1, uint32_t hundredths, bool negative = false) {
    return (static_cast<uint32_t>(Gateway::Filter::WordCrc(ioa1)) << 16) | (negative ? 0x4000u : 0u) | hundredths;
}

// An analog event whose value carries the word as the bit pattern of a single-precision number.
EventPtr Word(uint32_t word) {
    float single = 0;
    std::memcpy(&single, &word, sizeof single);
    return Analog(static_cast<double>(single));
}

// Gives each SetUp its own ids, because the ObjectLocator is shared by the whole process.
std::atomic<int> fixtureCount{0};

class VhpReadyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string n = std::to_string(fixtureCount++);
        ioa1Id = "vhp_ioa1_" + n;
        ioa2Id = "vhp_ioa2_" + n;
        validId = "vhp_valid_" + n;
        ioa1 = std::make_unique<BufferDouble>(ioa1Id);
        ioa2 = std::make_unique<BufferDouble>(ioa2Id);
        // The locator is given bare pointers while the fixture keeps ownership of the buffers, so
        // TearDown has to take the ids out before the buffers go.
        ObjectLocator::Add(new TemplateId<Gateway::Database::DataEventBufferInterface>(ioa1Id, ioa1.get()), ioa1Id);
        ObjectLocator::Add(new TemplateId<Gateway::Database::DataEventBufferInterface>(ioa2Id, ioa2.get()), ioa2Id);
        // Must be set before a filter is made, so that its schedule file lands in the temporary
        // directory.
        Gateway::System::Settings::Instance().Set("protocol.iec104.path", boost::any(dir.Path()));
        // 10:30 on 1 January is minute 630 of the year, inside the entry 600 to 660 that most
        // tests send.
        now = time_from_string("2030-01-01 10:30:00");
    }
    void TearDown() override {
        // The filter goes first, while the buffers it listens to are still there and registered.
        filter.reset();
        ObjectLocator::Remove(ioa1Id);
        ObjectLocator::Remove(ioa2Id);
        // Not every test registers the validity filter, so look before removing it.
        if (ObjectLocator::Contains(validId)) {
            ObjectLocator::Remove(validId);
        }
    }

    // The buffers are listed with IOA2 first and with stray spaces in the types, so the filter has
    // to trim the type and go by it, not by position.
    std::string Element(uint32_t group, const std::string& extraBuffer = "") const {
        return "<Filter class='VhpReady' type='schedule'><Buffer type=' IOA2' ref='" + ioa2Id +
               "'/><Buffer type='IOA1 ' ref='" + ioa1Id + "'/>" + extraBuffer + "<VhpReadySchTxGroupId>" +
               std::to_string(group) + "</VhpReadySchTxGroupId><Valid ref='" + validId + "'/></Filter>";
    }

    // Builds and configures the filter, with the validity filter registered when asked.
    void Make(uint32_t group = 7, bool withValid = true) {
        // A test may call Make twice, and the id may be registered just once.
        if (withValid && !ObjectLocator::Contains(validId)) {
            ObjectLocator::Add(new TemplateId<Gateway::Filter::FilterInterface>(validId, &valid), validId);
        }
        // On a second call the new filter is built before the assignment destroys the old one.
        // Reset filter first where the two must not overlap.
        filter = std::make_unique<VhpReady>(Xml(Element(group)), runner);
        // The clock is replaced before Configure, so the schedule is never handled with the real
        // time. The lock allows the filter to ask for the time from another thread.
        filter->SetClock([this] {
            std::lock_guard<std::mutex> lock(clockMutex);
            return now;
        });
        next = new Recorder;
        filter->AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(next));
        filter->Configure(ObjectLocator::Instance());
        filter->PeriodicUpdate(ObjectLocator::Instance());
    }
    void At(const std::string& when) {
        {
            // The lock must end before PeriodicUpdate, which calls the clock. That takes the same
            // mutex, and locking it twice on one thread would hang.
            std::lock_guard<std::mutex> lock(clockMutex);
            now = time_from_string(when);
        }
        filter->PeriodicUpdate(ObjectLocator::Instance());
    }
    // A new entry and its setpoint.
    void Send(uint32_t word1, uint32_t hundredths, bool negative = false) {
        // The entry goes first, since a setpoint with no matching entry has nothing to confirm.
        ioa1->Push(Word(word1));
        ioa2->Push(Word(Ioa2(word1, hundredths, negative)));
    }
    // Needs at least one recorded event; check Count first where none may have come.
    double LastNext() const {
        std::lock_guard<std::mutex> lock(next->mutex);
        return next->events.back()->GetDouble();
    }
    // The state last sent to the validity filter: 2 while an entry is active, 1 while none is, and
    // 0 if nothing was sent yet.
    uint32_t LastValid() const {
        std::lock_guard<std::mutex> lock(valid.mutex);
        return valid.events.empty() ? 0 : valid.events.back()->GetValue().GetUnsigned();
    }
    std::string FileText() const {
        std::ifstream in(filter->GetSchedulePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir dir;
    std::shared_ptr<Gw::TaskIo> runner = std::make_shared<Gw::TaskIo>(1);
    std::string ioa1Id, ioa2Id, validId;
    std::unique_ptr<BufferDouble> ioa1, ioa2;
    Recorder valid;
    Recorder* next = nullptr;
    std::mutex clockMutex;
    ptime now;
    std::unique_ptr<VhpReady> filter;
};

TEST(VhpReadyCrc, PublishedCheckValueAndTelegramWord) {
    const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Gateway::Filter::Crc16(check, 9), 0x4B37);
    // 0x03C00258: start minute 600, 60 minutes.
    EXPECT_EQ(Gateway::Filter::WordCrc(Ioa1(600, 60)), 0xC600);
}

// The entry runs from minute 600 to 660, with the end excluded: 10:59 is minute 659 and still
// active, 11:00 is minute 660 and not. 09:59 is minute 599, just before the start.
TEST_F(VhpReadyTest, ActiveEntrySendsItsSetpointForItsHourOnly) {
    Make();
    Send(Ioa1(600, 60), 1250);
    EXPECT_DOUBLE_EQ(LastNext(), 12.5);
    EXPECT_EQ(LastValid(), 2u);
    const auto schedule = filter->GetSchedule();
    ASSERT_EQ(schedule.size(), 1u);
    EXPECT_EQ(schedule.begin()->second.crcRecv, 0xC600);
    EXPECT_EQ(schedule.begin()->second.year, 2030);

    At("2030-01-01 10:59:00");
    EXPECT_DOUBLE_EQ(LastNext(), 12.5);
    EXPECT_EQ(LastValid(), 2u);
    const std::size_t sent = next->Count();
    At("2030-01-01 11:00:00");
    EXPECT_EQ(LastValid(), 1u);
    At("2030-01-01 09:59:00");
    EXPECT_EQ(LastValid(), 1u);
    // Outside the entry just the validity changes; no further setpoint is sent, not even a zero.
    EXPECT_EQ(next->Count(), sent);
}

TEST_F(VhpReadyTest, SignBitNegatesTheSetpoint) {
    Make();
    Send(Ioa1(600, 60), 1250, true);
    EXPECT_DOUBLE_EQ(LastNext(), -12.5);
}

// On 15 February 45 days have passed, or 45 * 1440 = 64800 minutes. Thirty days are 43200 minutes,
// so the limit lies at 21600: a start at 600 is before it and moves to 2031, one at 30000 stays in
// 2030. The year is set as the entry arrives, without waiting for a setpoint.
TEST_F(VhpReadyTest, StartMoreThanThirtyDaysBackBelongsToNextYear) {
    Make();
    At("2030-02-15 00:00:00");  // minute 65520 of the year
    ioa1->Push(Word(Ioa1(600, 60)));
    ioa1->Push(Word(Ioa1(30000, 60)));
    const auto schedule = filter->GetSchedule();
    EXPECT_EQ(schedule.at(Ioa1(600, 60)).year, 2031);
    EXPECT_EQ(schedule.at(Ioa1(30000, 60)).year, 2030);
}

TEST_F(VhpReadyTest, ClearAllRemovesEveryEntryAndTheFileFollowsAtTheNextSetpoint) {
    Make();
    Send(Ioa1(600, 60), 1250);
    Send(Ioa1(800, 60), 300);
    EXPECT_NE(FileText().find("ioa1=\"" + std::to_string(Ioa1(800, 60)) + "\""), std::string::npos);
    // All bits set means clear everything. Read as a float this word is a NaN, so it has to be
    // recognised by its bits and not by comparing numbers.
    ioa1->Push(Word(0xFFFFFFFFu));
    EXPECT_TRUE(filter->GetSchedule().empty());
    EXPECT_EQ(LastValid(), 1u);
    // An IOA1 telegram changes the schedule in memory alone; the file is written when an IOA2
    // telegram arrives.
    EXPECT_NE(FileText().find("<Entry"), std::string::npos);
    ioa2->Push(Word(0x12340000u));  // matches nothing, still rewrites the file
    EXPECT_EQ(FileText().find("<Entry"), std::string::npos);
}

// The stored entry covers 600 to 660. A delete of 550 to 620 leaves 620 to 660, one of 640 to 700
// leaves 600 to 640, and one of 620 to 630 splits it into 600 to 620 and 630 to 660. Each
// remaining piece keeps the setpoint and stays confirmed.
TEST_F(VhpReadyTest, DeletesFitTheStoredEntry) {
    struct Case {
        const char* name;
        uint32_t deleteWord;
        std::vector<std::pair<uint32_t, uint32_t>> left;  // start, duration
    } cases[] = {
        {"covers all", Delete(500, 200), {}},
        {"covers the beginning", Delete(550, 70), {{620, 40}}},
        {"covers the end", Delete(640, 60), {{600, 40}}},
        {"strictly inside", Delete(620, 10), {{600, 20}, {630, 30}}},
        {"before it", Delete(400, 100), {{600, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with new ids and buffers. The temporary directory stays the same, so
        // Make finds the schedule file of the case before, and sending the same entry again takes
        // the place of the stored one.
        TearDown();
        SetUp();
        Make();
        Send(Ioa1(600, 60), 1250);
        ioa1->Push(Word(c.deleteWord));
        // By start minute (the schedule itself is ordered by the IOA1 words).
        std::map<uint32_t, VhpReady::vhpData> byStart;
        // The duration sits in the high bits of the key, so the order of the keys is not the order
        // of the start minutes.
        for (const auto& [key, entry] : filter->GetSchedule()) {
            byStart[entry.startTime] = entry;
        }
        ASSERT_EQ(byStart.size(), c.left.size());
        std::size_t i = 0;
        for (const auto& [start, entry] : byStart) {
            EXPECT_EQ(entry.startTime, c.left[i].first);
            EXPECT_EQ(entry.duration, c.left[i].second);
            // A cut entry has its IOA1 word rebuilt from the new start and duration. The mask
            // leaves the delete bit out of the comparison.
            EXPECT_EQ(entry.ioa1 & 0x7FFFFFFFu, Ioa1(entry.startTime, entry.duration));
            EXPECT_TRUE(entry.valid);
            EXPECT_FLOAT_EQ(entry.value, 12.5f);
            ++i;
        }
    }
}

TEST_F(VhpReadyTest, NewEntryOverlapsLikeADeleteAndSparesOtherYearsAndUnconfirmedEntries) {
    Make();
    Send(Ioa1(600, 60), 1250);
    ioa1->Push(Word(Ioa1(700, 60)));  // not confirmed yet
    // The clock jumps ahead just to place the next entry in 2031, then goes back. Entries that
    // have run out in the meantime stay in the schedule.
    At("2030-02-15 00:00:00");
    ioa1->Push(Word(Ioa1(650, 60)));  // more than 30 days back: next year, out of scope
    At("2030-01-01 10:30:00");
    Send(Ioa1(630, 100), 500);        // cuts the first, leaves the unconfirmed one
    const auto schedule = filter->GetSchedule();
    // The new entry covers 630 to 730, so 600 to 660 shrinks to 30 minutes. It is still found
    // under its first key, although its own word has changed.
    EXPECT_EQ(schedule.at(Ioa1(600, 60)).duration, 30u);
    EXPECT_EQ(schedule.at(Ioa1(700, 60)).startTime, 700u);
    EXPECT_FALSE(schedule.at(Ioa1(700, 60)).valid);
    EXPECT_EQ(schedule.at(Ioa1(650, 60)).year, 2031);
    EXPECT_EQ(schedule.at(Ioa1(630, 100)).duration, 100u);
    // Minute 640: the shortened entry ended at 630, so the new one applies.
    At("2030-01-01 10:40:00");
    EXPECT_DOUBLE_EQ(LastNext(), 5.0);
}

TEST_F(VhpReadyTest, LaterStartWinsWhenTwoEntriesAreActive) {
    Make();
    Send(Ioa1(600, 60), 1250);
    // A stored entry is only fitted around new ones of its year; restore both from the file.
    std::ofstream(filter->GetSchedulePath())
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ScheduleTx id=\"7\">\n"
        << "<Entry ioa1=\"" << Ioa1(600, 60) << "\"><Setpoint>12.5</Setpoint><Year>2030</Year></Entry>\n"
        << "<Entry ioa1=\"" << Ioa1(620, 60) << "\"><Setpoint>3.25</Setpoint><Year>2030</Year></Entry>\n"
        << "</ScheduleTx>\n";
    // Loading does not fit the entries to each other, so 600 to 660 and 620 to 680 are both active
    // at minute 635.
    Make();
    At("2030-01-01 10:35:00");
    EXPECT_DOUBLE_EQ(LastNext(), 3.25);
    EXPECT_EQ(LastValid(), 2u);
}

TEST_F(VhpReadyTest, ScheduleSurvivesARestart) {
    Make(12);
    Send(Ioa1(600, 60), 1250);
    const std::string text = FileText();
    EXPECT_NE(text.find("<ScheduleTx id=\"12\""), std::string::npos);
    EXPECT_NE(text.find("<t1>600</t1>"), std::string::npos);
    EXPECT_NE(text.find("<t2>60</t2>"), std::string::npos);
    EXPECT_NE(text.find("<Setpoint>12.5</Setpoint>"), std::string::npos);
    EXPECT_NE(text.find("<Year>2030</Year>"), std::string::npos);
    EXPECT_EQ(filter->GetSchedulePath().filename(), "vhp-schedule-tx-12.xml");

    filter.reset();
    Make(12);
    const auto schedule = filter->GetSchedule();
    ASSERT_EQ(schedule.size(), 1u);
    EXPECT_TRUE(schedule.begin()->second.valid);
    // The file does not keep the received checksum, so it is 0 after loading, while the calculated
    // one is worked out again from the IOA1 word.
    EXPECT_EQ(schedule.begin()->second.crcRecv, 0);
    EXPECT_EQ(schedule.begin()->second.crcCalc, 0xC600);
    // Make created a new recorder, so this value comes from the loaded schedule and not from a
    // telegram.
    EXPECT_DOUBLE_EQ(LastNext(), 12.5);
}

TEST_F(VhpReadyTest, MissingOrBrokenFileGivesAnEmptySchedule) {
    Make(3);
    EXPECT_NE(FileText().find("<ScheduleTx id=\"3\">"), std::string::npos);
    filter.reset();
    // Neither element is closed, so parsing fails. Finding the closing tag afterwards shows that
    // the file was written anew.
    std::ofstream(dir.Path() / "vhp-schedule-tx-3.xml") << "<ScheduleTx><Entry ioa1='1'>";
    Make(3);
    EXPECT_TRUE(filter->GetSchedule().empty());
    EXPECT_NE(FileText().find("</ScheduleTx>"), std::string::npos);
}

TEST_F(VhpReadyTest, TelegramsBeforeTheValidityFilterAreStoredButNotApplied) {
    LogCapture log("Gateway.Filter.VhpReady");
    Make(7, false);
    Send(Ioa1(600, 60), 1250);
    EXPECT_EQ(filter->GetSchedule().size(), 1u);
    EXPECT_EQ(next->Count(), 0u);
    EXPECT_GE(log.Count("Valid DI must be updated, but is unset"), 1u);
    EXPECT_GE(log.Count("Validation DI not yet found"), 1u);
    // The validity filter turns up late. The next periodic update looks for it again and then
    // applies the stored entry.
    ObjectLocator::Add(new TemplateId<Gateway::Filter::FilterInterface>(validId, &valid), validId);
    At("2030-01-01 10:31:00");
    EXPECT_DOUBLE_EQ(LastNext(), 12.5);
    EXPECT_EQ(LastValid(), 2u);
}

TEST_F(VhpReadyTest, ThirdBufferOrUnknownBufferFailsTheFilter) {
    LogCapture log("Gateway.Filter.VhpReady");
    // Two buffers come from Element and one from the extra text; the count is checked in the
    // constructor, before Configure.
    VhpReady three(Xml(Element(1, "<Buffer type='IOA2' ref='x'/>")), runner);
    EXPECT_EQ(log.Count("Invalid number of buffers = 3"), 1u);
    EXPECT_NE(Gateway::Filter::Describe(three).find("fail_: 1"), std::string::npos);

    ObjectLocator::Remove(ioa2Id);
    VhpReady unknown(Xml(Element(2)), runner);
    unknown.Configure(ObjectLocator::Instance());
    EXPECT_TRUE(unknown.IsFailed());
    EXPECT_EQ(log.Count("Fail to find IdNotFound '" + ioa2Id + "'"), 1u);
    // Put back because TearDown removes this id.
    ObjectLocator::Add(new TemplateId<Gateway::Database::DataEventBufferInterface>(ioa2Id, ioa2.get()), ioa2Id);
}

TEST_F(VhpReadyTest, NoTelegramReachesADestroyedFilter) {
    Make();
    // Counted on the validity recorder, which belongs to the fixture and outlives the filter.
    const std::size_t before = valid.Count();
    filter.reset();
    Send(Ioa1(600, 60), 1250);
    EXPECT_EQ(valid.Count(), before);
    // With nobody listening, the telegram stays in the buffer's queue.
    EXPECT_EQ(ioa1->GetQueueSize(), 1u);
}

TEST_F(VhpReadyTest, FactoryBuildsTheClass) {
    std::unique_ptr<Gateway::Filter::FilterInterface> made(
        Gateway::Filter::Helper::FilterCreator(Xml(Element(9)), runner, "chain", nullptr));
    ASSERT_NE(dynamic_cast<VhpReady*>(made.get()), nullptr);
}

}  // namespace
