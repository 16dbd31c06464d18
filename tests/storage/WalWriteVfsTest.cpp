#include "ShimVfs.h"
#include "StorageFixture.h"
#include "storage/WalWriteVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace lumox::test;

namespace {

// The default VFS, with a record of the sizes of the writes that reach the write-ahead logs.
class RecordingVfs {
public:
    RecordingVfs() : shim_("lumox-recording", &ShimVfs::PassRead, &Write) { Taken(); }

    static std::vector<int> Taken() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<int> sizes;
        sizes.swap(Sizes());
        return sizes;
    }

private:
    static std::vector<int>& Sizes() {
        static std::vector<int> sizes;
        return sizes;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static int Write(sqlite3_file* real, bool wal, const void* in, int n, sqlite3_int64 at) {
        if (wal) {
            std::lock_guard<std::mutex> lock(Mutex());
            Sizes().push_back(n);
        }
        return ShimVfs::PassWrite(real, wal, in, n, at);
    }

    ShimVfs shim_;
};

// Each frame of the log (its header and its page) reaches the file in one write, the log's own
// header with the first frame; a second connection reads every commit at once.
TEST(WalWrites, EachFrameIsOneWriteAndEveryCommitIsReadable) {
    StorageDir s;
    RecordingVfs recording;
    auto context = s.Open();  // page size 512, WAL
    sqlite3* db = Gw::GetMainDb();
    RecordingVfs::Taken();
    constexpr int kFrame = 24 + 512;
    for (int commit = 1; commit <= 3; ++commit) {
        Exec(db, "BEGIN IMMEDIATE");
        for (int i = 0; i < 40; ++i) {
            Exec(db, "INSERT INTO buffers VALUES('DI_" + std::to_string(commit) + "'," + std::to_string(i) +
                         ",2.0,0,0,0)");
        }
        Exec(db, "COMMIT");
        const std::vector<int> sizes = RecordingVfs::Taken();
        ASSERT_FALSE(sizes.empty()) << commit;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const bool logHeaderFirst = i == 0 && sizes[i] == 32 + kFrame;
            EXPECT_TRUE(sizes[i] == kFrame || logHeaderFirst) << commit << ": write " << i << " of " << sizes[i];
        }
        EXPECT_EQ(QueryFile(s.DbPath(), "SELECT COUNT(*) FROM buffers"),
                  std::vector<std::string>{std::to_string(40 * commit)});
    }
    context.reset();
    EXPECT_EQ(QueryFile(s.DbPath(), "SELECT COUNT(*) FROM buffers"), std::vector<std::string>{"120"});
}

}  // namespace
