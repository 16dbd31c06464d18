// The three file commands of mmsfilecli over an associated provider connection.
#pragma once

#include "FileClientOptions.h"

namespace mmsfilecli {

// deleteFile: the file named by -f.
void DeleteFile(const Options& options, int index);

// getFileAttr prints the listing of -f (or the root directory); getFile fetches each listed
// file with content into the local store.
void ListOrFetch(const Options& options, int index);

}  // namespace mmsfilecli
