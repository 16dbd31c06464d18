// Buffers events and synchronises them without end, until it is killed. Reports on stdout
// "start <first EventId of this run>" and, after each completed synchronisation that left
// nothing pending, "done <last EventId on file>".
#include "database/Events.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/DatabaseContext.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Lets a run read and save the buffer. Both methods take the buffer's mutex themselves, so the
// caller must not hold it: a std::mutex cannot be locked twice by one thread.
struct BufferSource : Gw::SyncSource {
    explicit BufferSource(Gateway::Database::DataEventBufferSqlite& b) : buffer(b) {}
    std::size_t GetPendingCount() const override {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        return buffer.GetPendingCount();
    }
    // Both the latestOnly flag and the budget are ignored.
    void Serialize(bool, uint32_t) override {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        buffer.Serialize(false);
    }
    Gateway::Database::DataEventBufferSqlite& buffer;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR SEED\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string path = dir + "/db";
    const std::string deletePath = dir + "/cleardb_1";
    Gw::DatabaseContext context(path.c_str(), deletePath.c_str(), false, 300000, 100000, 0, false, "1", "512",
                                "-2048", "WAL", 838600, "0", "1000", "0", 9999, dir);
    Gateway::Database::DataEventBufferSqlite buffer(
        XmlConfig::XMLNodeExt("<Buffer id=\"DI_crash\" nullCounter=\"1\"/>"));
    BufferSource source(buffer);
    std::printf("start %llu\n", static_cast<unsigned long long>(buffer.GetEventCounter() + 1));
    // Output to a pipe is buffered, and SIGKILL would discard whatever has not been flushed.
    std::fflush(stdout);
    std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    std::uniform_int_distribution<int> batch(1, 40);
    for (;;) {
        const int n = batch(random);
        for (int i = 0; i < n; ++i) {
            const uint64_t next = buffer.GetEventCounter() + 1;
            // Value and bits derive from the EventId: odd ids get 1, even ids 2, and the id itself
            // goes in as bits. A reader can therefore check each event from its id alone.
            buffer.Push(Gateway::Value::MakeDigitalInputEvent(next % 2 ? 1 : 2, static_cast<uint32_t>(next),
                                                              boost::posix_time::not_a_date_time));
        }
        // Taken before the run, so it names the last event handed to it.
        const uint64_t last = buffer.GetEventCounter();
        context.SyncDatabase(&source, false, "periodic");
        // If events are still pending, for instance after a failed commit, reporting "done" would
        // promise events that are not on file.
        if (source.GetPendingCount() == 0) {
            std::printf("done %llu\n", static_cast<unsigned long long>(last));
            std::fflush(stdout);
        }
    }
}
