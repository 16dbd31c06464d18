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
    RecordingVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "lumox-recording";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &Open;
        if (vfs_.iVersion > 2) vfs_.iVersion = 2;
        vfs_.xSetSystemCall = nullptr;
        vfs_.xGetSystemCall = nullptr;
        vfs_.xNextSystemCall = nullptr;
        Sizes().clear();
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~RecordingVfs() { sqlite3_vfs_unregister(&vfs_); }
    RecordingVfs(const RecordingVfs&) = delete;
    RecordingVfs& operator=(const RecordingVfs&) = delete;

    static std::vector<int> Taken() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<int> sizes;
        sizes.swap(Sizes());
        return sizes;
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool wal;
    };
    static std::vector<int>& Sizes() {
        static std::vector<int> sizes;
        return sizes;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* own = reinterpret_cast<File*>(file);
        own->real = reinterpret_cast<sqlite3_file*>(own + 1);
        own->wal = (flags & SQLITE_OPEN_WAL) != 0;
        std::memset(own->real, 0, static_cast<std::size_t>(real_->szOsFile));
        const int rc = real_->xOpen(real_, name, own->real, flags, outFlags);
        own->base.pMethods = own->real->pMethods != nullptr ? &Methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods& Methods() {
        static const sqlite3_io_methods methods = [] {
            sqlite3_io_methods m{};
            m.iVersion = 2;
            m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
            m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
                return Real(f)->pMethods->xRead(Real(f), out, n, at);
            };
            m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
                if (reinterpret_cast<File*>(f)->wal) {
                    std::lock_guard<std::mutex> lock(Mutex());
                    Sizes().push_back(n);
                }
                return Real(f)->pMethods->xWrite(Real(f), in, n, at);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); };
            m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* out) { return Real(f)->pMethods->xFileSize(Real(f), out); };
            m.xLock = [](sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); };
            m.xUnlock = [](sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return Real(f)->pMethods->xFileControl(Real(f), op, arg);
            };
            m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) {
                return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
            };
            m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
                return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
            };
            return m;
        }();
        return methods;
    }

    static inline sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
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
