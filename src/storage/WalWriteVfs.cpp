/*
 * Wraps SQLite's default VFS so that a short write to the write-ahead log stays in memory and
 * leaves together with the write that follows it. OpenWithWalWrites makes and registers a wrapper
 * over the default VFS and opens the connection by the wrapper's name. SQLite then calls Open,
 * which places the real file behind the wrapper's own record and picks a function table. Write
 * decides between keeping, joining and passing on, and After sends kept bytes ahead of calls that
 * read, size, sync or lock the file. An error of a kept write therefore surfaces in a later call,
 * at the latest in Close.
 */
#include "storage/WalWriteVfs.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Gw {
namespace {

// A frame's header is 24 bytes, the log's header 32.
constexpr int kHeldMax = 32;

// pAppData points back to this object and zName into name's characters, so it must stay at one
// address once it is set up; the map holds it through a unique_ptr, which can move without moving
// the object.
struct Vfs {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    std::string name;
};

// SQLite hands this record over as raw memory of szOsFile bytes and runs no constructor, so Open
// has to set the fields one by one. base must stay the first member, because Of casts SQLite's
// pointer straight to File.
struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the real VFS's file, in the same block right behind this one
    bool wal;
    int heldSize;  // bytes of the small write waiting, 0 when none waits
    sqlite3_int64 heldOffset;
    unsigned char held[kHeldMax];
    // Kept from one joined write to the next and grown when a larger one comes, so frames of equal
    // size need one allocation; Close frees it.
    unsigned char* joined;  // a held write and the one behind it, in one block
    int joinedSize;
};

File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

// Marks the bytes as gone before it writes them, so a write that fails is reported once and not
// tried again by the next call.
int WriteHeld(File* file) {
    if (file->heldSize == 0) {
        return SQLITE_OK;
    }
    const int size = file->heldSize;
    file->heldSize = 0;
    return file->real->pMethods->xWrite(file->real, file->held, size, file->heldOffset);
}

// The real file is closed even when the kept write fails, since SQLite does not use the handle
// again; the error of the write then takes precedence over that of the close.
int Close(sqlite3_file* handle) {
    File* file = Of(handle);
    const int held = WriteHeld(file);
    const int rc = file->real->pMethods != nullptr ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
    std::free(file->joined);
    file->joined = nullptr;
    return held != SQLITE_OK ? held : rc;
}

// A frame header of 24 bytes at offset 32 is kept; a page of 4096 bytes at 56 continues it
// exactly, since 32 + 24 = 56, and 4120 bytes go out at 32. A log header of 32 bytes at 0 with a
// frame header behind it leaves as 56 bytes at 0, and that frame's page then passes straight
// through.
int Write(sqlite3_file* handle, const void* data, int size, sqlite3_int64 offset) {
    File* file = Of(handle);
    if (!file->wal) {
        return file->real->pMethods->xWrite(file->real, data, size, offset);
    }
    if (file->heldSize != 0 && offset == file->heldOffset + file->heldSize && size > 0) {
        const int total = file->heldSize + size;
        if (total > file->joinedSize) {
            auto* grown = static_cast<unsigned char*>(std::realloc(file->joined, static_cast<std::size_t>(total)));
            // A failed realloc leaves the old block valid and still owned by file->joined. The two
            // parts then go out one after the other, in the order SQLite gave them.
            if (grown == nullptr) {
                const int rc = WriteHeld(file);
                return rc != SQLITE_OK ? rc : file->real->pMethods->xWrite(file->real, data, size, offset);
            }
            file->joined = grown;
            file->joinedSize = total;
        }
        std::memcpy(file->joined, file->held, static_cast<std::size_t>(file->heldSize));
        std::memcpy(file->joined + file->heldSize, data, static_cast<std::size_t>(size));
        const sqlite3_int64 start = file->heldOffset;
        // Cleared before the write: its result is returned right here, so a failure must not leave
        // the header to be written once more later.
        file->heldSize = 0;
        return file->real->pMethods->xWrite(file->real, file->joined, total, start);
    }
    // The new data does not continue the kept bytes, or nothing is kept. Kept bytes go first to
    // hold SQLite's order, and when they fail the new data is not written.
    const int rc = WriteHeld(file);
    if (rc != SQLITE_OK) {
        return rc;
    }
    // The bytes must be copied, since SQLite may reuse its buffer after the return. SQLITE_OK here
    // means accepted, not yet written.
    if (size > 0 && size <= kHeldMax) {
        std::memcpy(file->held, data, static_cast<std::size_t>(size));
        file->heldSize = size;
        file->heldOffset = offset;
        return SQLITE_OK;
    }
    return file->real->pMethods->xWrite(file->real, data, size, offset);
}

// Every other call lets the held write go first; a failure of that write is the call's.
template <class Call>
int After(sqlite3_file* handle, Call call) {
    File* file = Of(handle);
    if (const int held = WriteHeld(file)) {
        return held;
    }
    return call(file->real, file->real->pMethods);
}

using Methods = const sqlite3_io_methods*;

int Read(sqlite3_file* handle, void* data, int size, sqlite3_int64 offset) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xRead(real, data, size, offset); });
}
int Truncate(sqlite3_file* handle, sqlite3_int64 size) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xTruncate(real, size); });
}
// A sync that ran ahead of the kept bytes would return with them still in memory, and the log
// would be less durable than SQLite believes.
int Sync(sqlite3_file* handle, int flags) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xSync(real, flags); });
}
int FileSize(sqlite3_file* handle, sqlite3_int64* size) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xFileSize(real, size); });
}
int Lock(sqlite3_file* handle, int level) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xLock(real, level); });
}
int Unlock(sqlite3_file* handle, int level) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xUnlock(real, level); });
}
int CheckReservedLock(sqlite3_file* handle, int* out) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xCheckReservedLock(real, out); });
}
int FileControl(sqlite3_file* handle, int op, void* arg) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xFileControl(real, op, arg); });
}
// Returns a number and not a result code, so a failed kept write could not be reported from here.
int SectorSize(sqlite3_file* handle) {
    File* file = Of(handle);
    return file->real->pMethods->xSectorSize(file->real);
}
int DeviceCharacteristics(sqlite3_file* handle) {
    File* file = Of(handle);
    return file->real->pMethods->xDeviceCharacteristics(file->real);
}
// The shared memory belongs to the database file, which never holds a write.
int ShmMap(sqlite3_file* handle, int region, int size, int extend, void volatile** out) {
    File* file = Of(handle);
    return file->real->pMethods->xShmMap(file->real, region, size, extend, out);
}
int ShmLock(sqlite3_file* handle, int offset, int n, int flags) {
    File* file = Of(handle);
    return file->real->pMethods->xShmLock(file->real, offset, n, flags);
}
void ShmBarrier(sqlite3_file* handle) {
    File* file = Of(handle);
    file->real->pMethods->xShmBarrier(file->real);
}
int ShmUnmap(sqlite3_file* handle, int deleteFlag) {
    File* file = Of(handle);
    return file->real->pMethods->xShmUnmap(file->real, deleteFlag);
}
int Fetch(sqlite3_file* handle, sqlite3_int64 offset, int size, void** out) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xFetch(real, offset, size, out); });
}
int Unfetch(sqlite3_file* handle, sqlite3_int64 offset, void* page) {
    return After(handle, [&](sqlite3_file* real, Methods m) { return m->xUnfetch(real, offset, page); });
}

// One table of functions per version of the real file's: SQLite asks for the shared-memory and
// memory-map functions only when the version has them.
const sqlite3_io_methods* MethodsFor(int version) {
    static const sqlite3_io_methods tables[3] = {
        {1, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
         DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
         DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, nullptr, nullptr},
        {3, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
         DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch},
    };
    return &tables[(version >= 3 ? 3 : version < 1 ? 1 : version) - 1];
}

sqlite3_vfs* RealOf(sqlite3_vfs* vfs) { return static_cast<Vfs*>(vfs->pAppData)->real; }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* handle, int flags, int* outFlags) {
    File* file = Of(handle);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    file->heldSize = 0;
    file->heldOffset = 0;
    file->joined = nullptr;
    file->joinedSize = 0;
    sqlite3_vfs* real = RealOf(vfs);
    // Zeroed so that the real file's pMethods reads as null when the real xOpen fails without
    // setting it.
    std::memset(file->real, 0, static_cast<std::size_t>(real->szOsFile));
    const int rc = real->xOpen(real, name, file->real, flags, outFlags);
    // A file that failed to open has no functions: SQLite does not close it then.
    if (file->real->pMethods != nullptr) {
        file->base.pMethods = MethodsFor(file->real->pMethods->iVersion);
    }
    return rc;
}

}  // namespace

int OpenWithWalWrites(const char* name, sqlite3** db, int flags) {
    static std::mutex mutex;
    // Never freed: connections of a VFS may outlive anything that could free it.
    static auto* made = new std::map<sqlite3_vfs*, std::unique_ptr<Vfs>>();
    std::lock_guard<std::mutex> lock(mutex);
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) {
        return sqlite3_open_v2(name, db, flags, nullptr);
    }
    for (const auto& entry : *made) {
        if (&entry.second->vfs == real) {
            real = entry.second->real;  // one of these is the default after all: not twice
            break;
        }
    }
    auto& slot = (*made)[real];
    // operator[] has already put an empty slot in the map, so the first wrapper is counted and
    // gets the number 1.
    if (!slot) {
        auto vfs = std::make_unique<Vfs>();
        vfs->real = real;
        vfs->name = "lumox-wal-" + std::to_string(made->size());
        vfs->vfs.iVersion = 2;
        vfs->vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs->vfs.mxPathname = real->mxPathname;
        vfs->vfs.zName = vfs->name.c_str();
        vfs->vfs.pAppData = vfs.get();
        vfs->vfs.xOpen = Open;
        vfs->vfs.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
            return RealOf(v)->xDelete(RealOf(v), name, syncDir);
        };
        vfs->vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
            return RealOf(v)->xAccess(RealOf(v), name, flags, out);
        };
        vfs->vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
            return RealOf(v)->xFullPathname(RealOf(v), name, n, out);
        };
        vfs->vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return RealOf(v)->xDlOpen(RealOf(v), name); };
        vfs->vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { RealOf(v)->xDlError(RealOf(v), n, out); };
        vfs->vfs.xDlSym = [](sqlite3_vfs* v, void* lib, const char* symbol) {
            return RealOf(v)->xDlSym(RealOf(v), lib, symbol);
        };
        vfs->vfs.xDlClose = [](sqlite3_vfs* v, void* lib) { RealOf(v)->xDlClose(RealOf(v), lib); };
        vfs->vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return RealOf(v)->xRandomness(RealOf(v), n, out); };
        vfs->vfs.xSleep = [](sqlite3_vfs* v, int us) { return RealOf(v)->xSleep(RealOf(v), us); };
        vfs->vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return RealOf(v)->xCurrentTime(RealOf(v), out); };
        vfs->vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
            return RealOf(v)->xGetLastError != nullptr ? RealOf(v)->xGetLastError(RealOf(v), n, out) : 0;
        };
        vfs->vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            // The version is tested first, because a version 1 VFS need not have the field at all.
            // Without it the time in days is turned into milliseconds: 2.5 days become 216000000.
            sqlite3_vfs* r = RealOf(v);
            if (r->iVersion >= 2 && r->xCurrentTimeInt64 != nullptr) return r->xCurrentTimeInt64(r, out);
            double now = 0;
            const int rc = r->xCurrentTime(r, &now);
            *out = static_cast<sqlite3_int64>(now * 86400000.0);
            return rc;
        };
        // Registered behind the default one and the one after it: should the default one be
        // unregistered, that one becomes the default as it would without this VFS.
        sqlite3_vfs* next = real->pNext;
        if (sqlite3_vfs_register(&vfs->vfs, 0) != SQLITE_OK) {
            // Takes the empty slot out again, so the next open tries to register anew; this one
            // goes on with the default VFS.
            made->erase(real);
            return sqlite3_open_v2(name, db, flags, nullptr);
        }
        // Registering a VFS that is already in the list moves it. With A as the default and B
        // behind it, the list goes from A, new, B to A, B, new.
        if (next != nullptr) {
            sqlite3_vfs_register(next, 0);
        }
        slot = std::move(vfs);
    }
    return sqlite3_open_v2(name, db, flags, slot->name.c_str());
}

}  // namespace Gw
