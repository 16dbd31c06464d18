// A value not known yet in an event buffer: the start placeholder, and each invalid value a
// buffer takes before its first valid one. The next value takes its place wherever it waits
// unsent (the readers' window; in a stored buffer also waiting to be stored, stored and not read,
// or in a pass whose commit failed), in the memory and the stored buffer alike, for the ids of a
// single unit and of a unit of a redundant pair; one a reader took goes out, and the value
// follows it; after a valid value an invalid one is an event like any other.
#include "StorageEvents.h"
#include "StorageFixture.h"
#include "database/Bitmask.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/EventIds.h"
#include "storage/MemoryBuffer.h"
#include "storage/SyncTransaction.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

using namespace lumox::test;
using Gateway::Database::DataEventBufferInterface;
using Gateway::Database::DataEventBufferSqlite;
using Gateway::Database::MemoryBuffer;
using Gateway::Value::Bitmask;
namespace Ids = Gateway::Database::EventIds;

namespace {

enum class Step {
    Unknown,  // an invalid value (the start placeholder, a result made of it)
    Known,    // a valid value
    Store,    // the synchronisation writes what waits (stored buffer)
    Fail,     // a synchronisation whose commit fails (stored buffer)
    Look,     // a reader looks at the buffer: stored rows come into its window
    Take,     // a reader takes the oldest entry: it is sent
};

struct Action {
    Step step;
    double value = 0;
};

struct Case {
    const char* name;
    std::vector<Action> actions;
    // What readers get, in order (taken ones first, then what the buffer holds at the end): the
    // values, "?" after one not known yet.
    std::vector<std::string> read;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"a value takes the waiting placeholder's place", {{Step::Unknown, 0}, {Step::Known, 5}}, {"5"}},
        {"also once the placeholder is stored", {{Step::Unknown, 0}, {Step::Store}, {Step::Known, 5}}, {"5"}},
        {"also once it is in the readers' window",
         {{Step::Unknown, 0}, {Step::Store}, {Step::Look}, {Step::Known, 5}},
         {"5"}},
        {"also when the pass that stored it failed",
         {{Step::Unknown, 0}, {Step::Fail}, {Step::Known, 5}, {Step::Store}},
         {"5"}},
        {"also when it failed after the value came",
         {{Step::Unknown, 0}, {Step::Store}, {Step::Known, 5}, {Step::Fail}, {Step::Store}},
         {"5"}},
        {"a sent placeholder is followed by the value", {{Step::Unknown, 0}, {Step::Take}, {Step::Known, 5}}, {"0?", "5"}},
        {"the last of several values not known yet waits",
         {{Step::Unknown, 0}, {Step::Store}, {Step::Unknown, 1}, {Step::Unknown, 2}},
         {"2?"}},
        {"and gives its place to the value",
         {{Step::Unknown, 0}, {Step::Store}, {Step::Unknown, 1}, {Step::Store}, {Step::Unknown, 2}, {Step::Known, 5}},
         {"5"}},
        {"after a valid value an invalid one is an event",
         {{Step::Unknown, 0}, {Step::Known, 5}, {Step::Unknown, 6}, {Step::Store}, {Step::Known, 7}},
         {"5", "6?", "7"}},
        {"nothing known keeps the placeholder", {{Step::Unknown, 0}, {Step::Store}, {Step::Look}}, {"0?"}},
    };
    return cases;
}

class PlaceholderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        Ids::ResetForTest();
        context = dir.Open();
    }
    void TearDown() override {
        context.reset();
        Ids::ResetForTest();
    }
    std::unique_ptr<DataEventBufferInterface> Make(const std::string& id) const {
        const XmlConfig::XMLNodeExt node(("<Buffer id=\"" + id + "\"><Depth>20</Depth></Buffer>").c_str());
        if (GetParam()) return std::make_unique<DataEventBufferSqlite>(node);
        return std::make_unique<MemoryBuffer>(node);
    }
    static std::string Read(const DataEventBufferInterface::EntryPtr& entry) {
        return std::to_string(static_cast<int>(entry->GetDouble())) + (entry->GetBits().Test(Bitmask::Invalid) ? "?" : "");
    }
    void Run(DataEventBufferInterface& buffer, const Case& c) {
        std::vector<std::string> read;
        for (const Action& action : c.actions) {
            switch (action.step) {
                case Step::Unknown:
                    buffer.PushValue(Ai(action.value, Bitmask::Invalid | Bitmask::NotTopical));
                    break;
                case Step::Known: buffer.PushValue(Ai(action.value)); break;
                case Step::Store: {
                    std::lock_guard<std::mutex> lock(buffer.GetMutex());
                    buffer.Serialize(false);
                    break;
                }
                case Step::Fail: {
                    auto refuse = [](void*) { return 1; };
                    sqlite3_commit_hook(Gw::GetMainDb(), refuse, nullptr);
                    Gw::RunInTransaction(
                        [&] {
                            std::lock_guard<std::mutex> lock(buffer.GetMutex());
                            buffer.Serialize(false);
                        },
                        log4cxx::Logger::getLogger("test"));
                    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
                    break;
                }
                case Step::Look: {
                    std::lock_guard<std::mutex> lock(buffer.GetMutex());
                    buffer.IsEmpty();
                    break;
                }
                case Step::Take: {
                    std::lock_guard<std::mutex> lock(buffer.GetMutex());
                    ASSERT_FALSE(buffer.IsEmpty());
                    const auto entry = buffer.Front();
                    entry->Acknowledge();
                    read.push_back(Read(entry));
                    buffer.EraseById(entry->GetSeq());
                    break;
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(buffer.GetMutex());
            while (!buffer.IsEmpty()) read.push_back(Read(buffer.PopFront()));
        }
        EXPECT_EQ(read, c.read);
    }

    StorageDir dir;
    std::unique_ptr<Gw::DatabaseContext> context;
};

TEST_P(PlaceholderTest, AValueNotKnownYetWaitsOnlyUntilTheNextValue) {
    int n = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto buffer = Make("AI_p" + std::to_string(n++));
        Run(*buffer, c);
    }
}

// A unit of a redundant pair gives ids far above the bits the buffer keeps of its placeholder.
TEST_P(PlaceholderTest, TheValueTakesThePlaceholdersPlaceWithTheIdsOfAPair) {
    for (const Ids::Unit unit : {Ids::Unit::Primary, Ids::Unit::Secondary}) {
        Ids::ResetForTest();
        Ids::SetUnit(unit);
        int n = 0;
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + (unit == Ids::Unit::Primary ? ", primary" : ", secondary"));
            const auto buffer = Make("AI_q" + std::to_string(static_cast<int>(unit)) + "_" + std::to_string(n++));
            Run(*buffer, c);
            EXPECT_GT(buffer->GetLastEventId(), uint64_t{1} << 56);
        }
    }
}

// A stored buffer read again after a restart: the placeholder a value replaced is not on file.
TEST_P(PlaceholderTest, AReplacedPlaceholderIsNotOnFileAfterARestart) {
    if (!GetParam()) GTEST_SKIP() << "a memory buffer keeps nothing";
    for (const bool looked : {false, true}) {
        SCOPED_TRACE(looked ? "read before" : "never read");
        const std::string id = looked ? "AI_r1" : "AI_r0";
        {
            const auto buffer = Make(id);
            buffer->PushValue(Ai(0, Bitmask::Invalid));
            {
                std::lock_guard<std::mutex> lock(buffer->GetMutex());
                buffer->Serialize(false);
                if (looked) buffer->IsEmpty();
            }
            buffer->PushValue(Ai(9));
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            buffer->Serialize(false);
        }
        context.reset();
        context = dir.Open();
        const auto buffer = Make(id);
        std::vector<std::string> read;
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        while (!buffer->IsEmpty()) read.push_back(Read(buffer->PopFront()));
        EXPECT_EQ(read, (std::vector<std::string>{"9"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, PlaceholderTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Stored" : "Memory"); });

}  // namespace
