/*
 * Lets a test watch, change or fail the reads and writes SQLite makes on real database files. The
 * constructor copies the default VFS, replaces its open function and registers the copy. Open then
 * puts a small wrapper in front of each real file and gives it a method table that forwards to
 * that file. SQLite calls plain function pointers, so the hooks and the real VFS are static and
 * shared by all files, which is why two shims cannot live side by side. Connections opened through
 * a shim must be closed before it is destroyed.
 */
#pragma once
// A SQLite VFS over the default one whose files pass every call on to the default one's, but
// for reads and writes, which go through hooks a test gives (they see whether the file is a
// write-ahead log). Registered as the default VFS while it lives, so connections opened in that
// time go through it. One lives at a time.
#include <sqlite3.h>

#include <cstring>

namespace lumox::test {

class ShimVfs {
public:
    using Read = int (*)(sqlite3_file* real, bool wal, void* out, int n, sqlite3_int64 at);
    using Write = int (*)(sqlite3_file* real, bool wal, const void* in, int n, sqlite3_int64 at);

    ShimVfs(const char* name, Read read, Write write) {
        // Must come before the registration below, or the lookup would find this shim and its
        // calls would lead back to itself.
        real_ = sqlite3_vfs_find(nullptr);
        read_ = read;
        write_ = write;
        // Functions not replaced below, such as deleting a file, stay the default VFS's own.
        vfs_ = *real_;
        // Only the pointer is kept, so the name must live as long as the shim.
        vfs_.zName = name;
        // SQLite allocates this many bytes per file, which gives room for the wrapper and, right
        // behind it, the real VFS's file.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &Open;
        // Version 3 adds the system call functions, which are cleared below; a version of at most
        // 2 keeps SQLite from looking for them.
        if (vfs_.iVersion > 2) vfs_.iVersion = 2;
        vfs_.xSetSystemCall = nullptr;
        vfs_.xGetSystemCall = nullptr;
        vfs_.xNextSystemCall = nullptr;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~ShimVfs() { sqlite3_vfs_unregister(&vfs_); }
    // SQLite holds the address of vfs_, so a copy would be an unregistered VFS whose destructor
    // still unregisters.
    ShimVfs(const ShimVfs&) = delete;
    ShimVfs& operator=(const ShimVfs&) = delete;

    // The registered VFS, for a test that changes one of its own functions.
    sqlite3_vfs& Vfs() { return vfs_; }
    // Null until the first shim is built; the pointer stays set after a shim is gone.
    static sqlite3_vfs* RealVfs() { return real_; }
    // The default VFS's own reads and writes, for hooks that pass a call on.
    static int PassRead(sqlite3_file* real, bool, void* out, int n, sqlite3_int64 at) {
        return real->pMethods->xRead(real, out, n, at);
    }
    static int PassWrite(sqlite3_file* real, bool, const void* in, int n, sqlite3_int64 at) {
        return real->pMethods->xWrite(real, in, n, at);
    }

private:
    // The base must come first: SQLite knows the file only as a sqlite3_file pointer, and Real and
    // Wal cast that back to File.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool wal;
    };
    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static bool Wal(sqlite3_file* f) { return reinterpret_cast<File*>(f)->wal; }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* own = reinterpret_cast<File*>(file);
        // The real file starts right after the wrapper. With 8-byte pointers File takes 24 bytes,
        // so it begins at byte 24 of the block.
        own->real = reinterpret_cast<sqlite3_file*>(own + 1);
        own->wal = (flags & SQLITE_OPEN_WAL) != 0;
        // Clears the method pointer, so that the check after the open does not read leftover
        // memory if the real open fails early.
        std::memset(own->real, 0, static_cast<std::size_t>(real_->szOsFile));
        const int rc = real_->xOpen(real_, name, own->real, flags, outFlags);
        // SQLite closes a file whose method pointer is set, even after a failed open. Following
        // the real file's pointer makes that close happen exactly when the real file needs it.
        own->base.pMethods = own->real->pMethods != nullptr ? &Methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods& Methods() {
        static const sqlite3_io_methods methods = [] {
            sqlite3_io_methods m{};
            // Version 2 includes the shared memory functions that write-ahead logging uses, but
            // not the memory-mapped fetch of version 3, through which pages could be read without
            // xRead and the hook.
            m.iVersion = 2;
            m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
            // The hook is looked up at each call. The table is built once and serves later shims
            // too, so it must not fix the hooks of the first.
            m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return read_(Real(f), Wal(f), out, n, at); };
            m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
                return write_(Real(f), Wal(f), in, n, at);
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
    static inline Read read_ = nullptr;
    static inline Write write_ = nullptr;
    // SQLite uses this object in place while it is registered and does not copy it.
    sqlite3_vfs vfs_{};
};

}  // namespace lumox::test
