/*
 * Covers the parsing of sync intervals and the periodic task that writes pushed events to the
 * database. OneBuffer is the object the task works on; it forwards to a single buffer and takes
 * that buffer's mutex around each call, since the test and the task may use it from different
 * threads.
 */
#include "StorageFixture.h"
#include "database/Events.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/SyncDatabaseTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace lumox::test;

namespace {

struct OneBuffer {
    std::size_t GetPendingCount() const {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        return buffer->GetPendingCount();
    }
    void Serialize(bool, uint32_t) {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        buffer->Serialize(false);
    }
    Gateway::Database::DataEventBufferSqlite* buffer;
};

TEST(SyncDatabaseTask, ParsesTheInterval) {
    EXPECT_EQ(Gw::ParseSyncInterval("00:00:00.333"), boost::posix_time::milliseconds(333));
    EXPECT_EQ(Gw::ParseSyncInterval("00:00:02"), boost::posix_time::seconds(2));
    EXPECT_THROW(Gw::ParseSyncInterval("soon"), std::invalid_argument);
    // Zero is well formed but gets the same exception as text that is no duration.
    EXPECT_THROW(Gw::ParseSyncInterval("00:00:00"), std::invalid_argument);
}

TEST(SyncDatabaseTask, WritesBufferedEventsPeriodically) {
    StorageDir s;
    auto context = s.Open();
    Gateway::Database::DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_t\"/>"));
    OneBuffer objects{&buffer};
    {
        // Scoped so that tasks is destroyed before the objects, buffer and context that the task
        // was given by address or reference.
        Gw::TaskIo tasks(1);
        Gw::AddSyncDatabaseTask(tasks, *context, &objects, boost::posix_time::milliseconds(20));
        for (int i = 0; i < 10; ++i) {
            buffer.Push(Gateway::Value::MakeDigitalInputEvent(1, 0, boost::posix_time::not_a_date_time));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline only bounds the wait; the row count below decides the result.
        while (objects.GetPendingCount() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tasks.CancelAll();
    }
    EXPECT_EQ(Gw::QueryInt64("SELECT COUNT(*) FROM buffers"), 10);
}

}  // namespace
