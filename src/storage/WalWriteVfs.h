#pragma once
// The file layer of the program's connections: the VFS that is SQLite's default when a
// connection opens, with one change. SQLite writes each frame of the write-ahead log in two
// calls, its 24-byte header and then its page right behind it (and the log's own header right
// before the first frame); such a small write waits for the next call on that file, and when
// that call writes on right behind it, both go to the system in one write. Whatever else comes
// first writes the small one alone before it. The bytes, their places and the order in which
// they reach the file before any sync, lock or read stay the same: a commit makes its frames
// known to readers (in the shared index) only after the write of its last page has returned.
struct sqlite3;

namespace Gw {

// sqlite3_open_v2 through the VFS over the one that is the default now (made and registered at
// the first open over that one; it does not become the default itself).
int OpenWithWalWrites(const char* name, sqlite3** db, int flags);

}  // namespace Gw
