#pragma once
// A SQLite VFS over the default one that fails on demand: writes as on a full disk (SQLite's
// own SQLITE_FULL, or an I/O error whose system error is ENOSPC, as a failing size hint or
// truncate gives), reads as on a failing medium. Registered as the default VFS while it lives, so connections opened in
// that time go through it; the fault can be switched while they are open.
#include "ShimVfs.h"

#include <atomic>
#include <cerrno>

namespace lumox::test {

class FaultyVfs {
public:
    enum class Fault { None, FullOnWrite, NoSpaceOnWrite, IoErrorOnRead };

    FaultyVfs() : shim_("lumox-faulty", &Read, &Write) {
        fault_.store(Fault::None);
        shim_.Vfs().xGetLastError = [](sqlite3_vfs*, int n, char* out) {
            if (fault_.load() == Fault::NoSpaceOnWrite) return ENOSPC;
            return ShimVfs::RealVfs()->xGetLastError(ShimVfs::RealVfs(), n, out);
        };
    }
    ~FaultyVfs() { fault_.store(Fault::None); }
    FaultyVfs(const FaultyVfs&) = delete;
    FaultyVfs& operator=(const FaultyVfs&) = delete;

    void Set(Fault fault) { fault_.store(fault); }

private:
    static int Read(sqlite3_file* real, bool wal, void* out, int n, sqlite3_int64 at) {
        if (fault_.load() == Fault::IoErrorOnRead) return SQLITE_IOERR_READ;
        return ShimVfs::PassRead(real, wal, out, n, at);
    }
    static int Write(sqlite3_file* real, bool wal, const void* in, int n, sqlite3_int64 at) {
        if (fault_.load() == Fault::FullOnWrite) return SQLITE_FULL;
        if (fault_.load() == Fault::NoSpaceOnWrite) {
            errno = ENOSPC;
            return SQLITE_IOERR_WRITE;
        }
        return ShimVfs::PassWrite(real, wal, in, n, at);
    }

    static inline std::atomic<Fault> fault_{Fault::None};
    ShimVfs shim_;
};

}  // namespace lumox::test
