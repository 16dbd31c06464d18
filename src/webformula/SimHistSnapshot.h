#pragma once
// Reading and patching the entries of one snapshot directory, recorded or unpacked from an
// archive. Both touch only "values.json" of that directory.
#include "webformula/SimHistTypes.h"

#include <filesystem>
#include <vector>

namespace simhist {

// The entries of snapshotDir/"values.json", in order; empty when the file is missing, does
// not parse, or is not an object with an array "entries". Missing members read as: id and
// vtype empty, value, bits and ts_us 0, apply true, assert the opposite of apply. A value
// written as null (not finite when recorded) reads as NaN. An element that is not an object,
// or a member of the wrong type, raises the JSON library's type error.
std::vector<SnapshotEntry> ReadSnapshotValues(const std::filesystem::path& snapshotDir);

// Sets the flags the patches give on every element with a matching id (the last patch of an
// id counts), keeps every other member, rewrites the file and returns the number of elements
// changed; -1 when the file cannot be read or written or holds no array "entries". An element
// that is not an object raises the JSON library's type error.
int PatchSnapshotValues(const std::filesystem::path& snapshotDir, const std::vector<EntryPatch>& patches);

}  // namespace simhist
