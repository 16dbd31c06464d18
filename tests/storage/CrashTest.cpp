/*
 * Starts a writing child process several times on one directory, kills it after a random delay,
 * and then checks what the database kept. Each child reports its first EventId and the last one
 * known to be on file, and these ranges are collected over the rounds. At the end the buffer is
 * read back: confirmed events must all be present, in rising order and with the content the child
 * gave them.
 */
#include "StorageFixture.h"
#include "storage/DataEventBufferSqlite.h"
#include "support/KilledChild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

using namespace lumox::test;

namespace {

// Zero in either field means that the child was killed before it reported that number.
struct RunReport {
    uint64_t first = 0;
    uint64_t lastDone = 0;
};

// Runs the child on the directory and kills it after the delay.
RunReport RunAndKill(const std::string& dir, unsigned seed, std::chrono::milliseconds delay) {
    // The qualified name is needed because this function has the same name as the helper it calls.
    const KilledChild child = lumox::test::RunAndKill({CRASH_CHILD, dir, std::to_string(seed)}, delay);
    // The child loops forever, so an end of its own means a crash or a failed start.
    EXPECT_TRUE(child.killed) << "child ended by itself, status " << child.status;
    RunReport report;
    std::istringstream lines(child.output);
    std::string word;
    uint64_t number = 0;
    while (lines >> word >> number) {
        if (word == "start") report.first = number;
        // A later "done" replaces the earlier one; ids rise, so the highest covers them all.
        if (word == "done") report.lastDone = number;
    }
    return report;
}

TEST(StorageCrash, EventsOfCompletedSyncsSurviveSigkillInOrderExactlyOnce) {
    StorageDir s;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(40, 400);
    std::set<uint64_t> committed;
    // A child killed during its start-up reports nothing; that is a crash point too. The last
    // round runs long enough to commit under any load.
    for (int round = 0; round < 7; ++round) {
        const unsigned seed = random();
        const auto wait = std::chrono::milliseconds(round == 6 && committed.empty() ? 2000 : delay(random));
        const RunReport report = RunAndKill(s.dir.Path().string(), seed, wait);
        if (report.first == 0) continue;
        // A start of 5 and a last done of 9 add 5 to 9. Without any "done" the upper bound is 0
        // and nothing is added.
        for (uint64_t seq = report.first; seq <= report.lastDone; ++seq) committed.insert(seq);
    }
    ASSERT_FALSE(committed.empty());

    auto context = s.Open();
    // The id must equal the child's, so that this buffer finds the rows the child wrote.
    Gateway::Database::DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_crash\"/>"));
    std::vector<uint64_t> read;
    {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        while (!buffer.IsEmpty()) {
            auto entry = buffer.PopFront();
            // Repeats the child's rule: the bits are the id cut to 32 bits, and the value is 1 for
            // odd and 2 for even ids.
            EXPECT_EQ(entry->GetBits().Word(), static_cast<uint32_t>(entry->GetSeq())) << entry->GetSeq();
            EXPECT_EQ(entry->GetValue().GetUnsigned(), entry->GetSeq() % 2 ? 1u : 2u) << entry->GetSeq();
            read.push_back(entry->GetSeq());
        }
    }
    for (std::size_t i = 1; i < read.size(); ++i) {
        // The strict comparison catches swapped and repeated events alike.
        ASSERT_LT(read[i - 1], read[i]) << "out of order or repeated at " << i;
    }
    const std::set<uint64_t> present(read.begin(), read.end());
    std::printf("committed %zu events, read back %zu\n", committed.size(), read.size());
    // The check goes one way only. Extra events are allowed, since a kill can fall between the
    // commit and its report.
    for (uint64_t seq : committed) {
        ASSERT_TRUE(present.count(seq)) << "committed event " << seq << " missing";
    }
    // SQLite answers with the single row "ok" when it finds no damage.
    EXPECT_EQ(Query(Gw::GetMainDb(), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

}  // namespace
