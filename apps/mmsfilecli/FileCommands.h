// The three file commands of mmsfilecli over an associated provider connection.
#pragma once

#include "FileClientOptions.h"

namespace mmsfilecli {

// deleteFile: the file named by -f. False (with an error line) when the IED did not delete it.
bool DeleteFile(const Options& options, int index);

// getFileAttr prints the listing of -f (or the root directory); getFile fetches each listed
// file into the local store, empty files too. False (with an error line) when the path could
// not be listed or its listing broke off, and when getFile did not store the one file it names
// (a path ending in "/" names a directory). An empty directory lists nothing and is no failure
// of getFileAttr.
bool ListOrFetch(const Options& options, int index);

}  // namespace mmsfilecli
