// The three file commands of mmsfilecli over an associated provider connection.
#pragma once

#include "FileClientOptions.h"

namespace mmsfilecli {

// deleteFile: the file named by -f.
void DeleteFile(const Options& options, int index);

// getFileAttr prints the listing of -f (or the root directory); getFile fetches each listed
// file into the local store, empty files too. False when getFile could not list the path, or
// did not store the one file it names (a path ending in "/" names a directory).
bool ListOrFetch(const Options& options, int index);

}  // namespace mmsfilecli
