#pragma once
// A SQLite VFS over the default one that fails on demand: writes as on a full disk (SQLite's
// own SQLITE_FULL, or an I/O error whose system error is ENOSPC, as a failing size hint or
// truncate gives), reads as on a failing medium. Registered as the default VFS while it lives, so connections opened in
// that time go through it; the fault can be switched while they are open.
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lumox::test {

class FaultyVfs {
public:
    enum class Fault { None, FullOnWrite, NoSpaceOnWrite, IoErrorOnRead };

    FaultyVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "lumox-faulty";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = nullptr;
        vfs_.xOpen = &Open;
        vfs_.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) { return real_->xDelete(real_, name, syncDir); };
        vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
            return real_->xAccess(real_, name, flags, out);
        };
        vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
            return real_->xFullPathname(real_, name, n, out);
        };
        vfs_.xDlOpen = nullptr;
        vfs_.xDlError = nullptr;
        vfs_.xDlSym = nullptr;
        vfs_.xDlClose = nullptr;
        vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) { return real_->xRandomness(real_, n, out); };
        vfs_.xSleep = [](sqlite3_vfs*, int us) { return real_->xSleep(real_, us); };
        vfs_.xCurrentTime = [](sqlite3_vfs*, double* out) { return real_->xCurrentTime(real_, out); };
        vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
            if (fault_.load() == Fault::NoSpaceOnWrite) return ENOSPC;
            return real_->xGetLastError(real_, n, out);
        };
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            return real_->xCurrentTimeInt64(real_, out);
        };
        vfs_.xSetSystemCall = nullptr;
        vfs_.xGetSystemCall = nullptr;
        vfs_.xNextSystemCall = nullptr;
        if (vfs_.iVersion > 2) vfs_.iVersion = 2;
        fault_.store(Fault::None);
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FaultyVfs() {
        sqlite3_vfs_unregister(&vfs_);
        fault_.store(Fault::None);
    }
    FaultyVfs(const FaultyVfs&) = delete;
    FaultyVfs& operator=(const FaultyVfs&) = delete;

    void Set(Fault fault) { fault_.store(fault); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* own = reinterpret_cast<File*>(file);
        own->real = reinterpret_cast<sqlite3_file*>(own + 1);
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
                if (fault_.load() == Fault::IoErrorOnRead) return SQLITE_IOERR_READ;
                return Real(f)->pMethods->xRead(Real(f), out, n, at);
            };
            m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
                if (fault_.load() == Fault::FullOnWrite) return SQLITE_FULL;
                if (fault_.load() == Fault::NoSpaceOnWrite) {
                    errno = ENOSPC;
                    return SQLITE_IOERR_WRITE;
                }
                return Real(f)->pMethods->xWrite(Real(f), in, n, at);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                return Real(f)->pMethods->xTruncate(Real(f), size);
            };
            m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* out) {
                return Real(f)->pMethods->xFileSize(Real(f), out);
            };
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
    static inline std::atomic<Fault> fault_{Fault::None};
    sqlite3_vfs vfs_{};
};

}  // namespace lumox::test
