#include "FileCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "iec61850/ProviderClient.h"

namespace mmsfilecli {
namespace {

// The provider's answer to a listing of a directory that holds no file.
constexpr int kNothingListed = -1001;

// A status of the library itself: the provider connection failed, nothing is known of the IED.
bool ConnectionFailed(int status) { return status == ERROR_SOCKET_IO || (status <= -603 && status >= -627); }

// One entry of a directory listing: "name,size,time"; further fields replace the time.
struct Entry {
    std::string name;
    std::string size;
    std::string time;
};

Entry SplitEntry(const std::string& text) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    Entry entry;
    entry.name = fields[0];
    if (fields.size() > 1) entry.size = fields[1];
    if (fields.size() > 2) entry.time = fields.back();
    return entry;
}

// The IED names the file; only its last path component becomes a local name, and names that
// would mean a directory give none.
std::string LocalName(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::string();
    return last;
}

// Writes the content into the local store; false when nothing was stored.
bool Save(const Options& o, const std::string& name, const char* content, unsigned long size) {
    const std::string local = LocalName(name);
    if (local.empty()) {
        std::printf("Skipping \"%s\": not a file name for %s\n", name.c_str(), o.localStore.c_str());
        std::fflush(stdout);
        return false;
    }
    const std::string target = o.localStore + "/" + local;
    std::printf("Saving %s to %s ... ", name.c_str(), target.c_str());
    std::fflush(stdout);
    FILE* file = std::fopen(target.c_str(), "wbe");
    bool stored = false;
    if (file == nullptr) {
        std::printf(" error: failed to open file\n");
    } else {
        const bool written = size == 0 || std::fwrite(content, 1, size, file) == size;
        const bool closed = std::fclose(file) == 0;
        stored = written && closed;
        std::printf(stored ? " ok\n" : " error: failed to write file\n");
    }
    std::fflush(stdout);
    return stored;
}

// What became of one listed entry.
enum class Fetched { Stored, Skipped, Failed, Fatal };

// Fetches one listed file. An entry of size 0 whose name ends in "/" is a directory and is
// skipped; any other of size 0 is an empty file, fetched and stored as one.
Fetched Fetch(const Options& o, int index, const Entry& entry) {
    char* end = nullptr;
    errno = 0;
    const unsigned long size = std::strtoul(entry.size.c_str(), &end, 10);
    if (errno != 0 || end == entry.size.c_str()) {
        Log(o, "File size \"%s\" is no number => skipped\n", entry.size.c_str());
        return Fetched::Failed;
    }
    if (size == 0 && !entry.name.empty() && entry.name.back() == '/') {
        Log(o, "File size 0 => directory\n");
        return Fetched::Skipped;
    }
    const std::string& path = o.iedPath;
    const bool directory = !path.empty() && path.back() == '/';
    std::string asked = path.substr(0, kTextMax);
    if (directory) {
        asked = entry.name;
        Log(o, "Get %s from directory %s\n", entry.name.c_str(), path.c_str());
    }
    // The provider hands over files up to its limit only: a larger one is not asked for.
    if (size > static_cast<unsigned long>(PROVIDER_FILE_SIZE_MAX)) {
        Error(o, "ERROR: getFile %s failed: the file has %lu bytes, more than the %d bytes the provider hands over\n",
              asked.c_str(), size, static_cast<int>(PROVIDER_FILE_SIZE_MAX));
        return Fetched::Failed;
    }
    // Room for at least one byte: an empty file is fetched into a buffer all the same.
    char* content = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (content == nullptr) {
        Log(o, "ERROR: malloc for dataSize = %lu\n", size);
        return Fetched::Fatal;
    }
    const std::string sizeText = std::to_string(size);
    std::string localName = entry.name;
    Log(o, "iec61850_getFile %s ", asked.c_str());
    int status = iec61850_getFile(index, asked.c_str(), sizeText.c_str(), content);
    if (status != 0) {
        const std::size_t second = path.size() > 1 && path[0] == '/' ? path.find('/', 1) : std::string::npos;
        std::string retry;
        if (directory) {
            retry = (path + entry.name).substr(0, kTextMax);
        } else if (second != std::string::npos) {
            retry = path.substr(second + 1);
            localName = retry;
        }
        if (!retry.empty()) {
            Log(o, "error, try %s ", retry.c_str());
            status = iec61850_getFile(index, retry.c_str(), sizeText.c_str(), content);
        }
    }
    Fetched outcome = Fetched::Failed;
    if (status == 0) {
        Log(o, "ok\n");
        if (Save(o, localName, content, size)) outcome = Fetched::Stored;
    } else {
        Log(o, "error,status=%d\n", status);
        Error(o, "ERROR: getFile %s failed, status=%d\n", asked.c_str(), status);
    }
    std::free(content);
    return outcome;
}

}  // namespace

bool DeleteFile(const Options& o, int index) {
    Log(o, "iec61850_deleteFile() %s ", o.iedPath.c_str());
    const int status = iec61850_deleteFile(index, o.iedPath.c_str());
    if (status == 0) {
        Log(o, " ok\n");
        return true;
    }
    Log(o, "error,status=%d\n", status);
    Error(o, "ERROR: deleteFile %s failed, status=%d\n", o.iedPath.c_str(), status);
    return false;
}

bool ListOrFetch(const Options& o, int index) {
    const char* path = o.iedPath.empty() ? nullptr : o.iedPath.c_str();
    const bool fetching = o.command == Command::GetFile;
    const bool directory = !o.iedPath.empty() && o.iedPath.back() == '/';
    int moreFollows = 1;
    bool listed = false;
    bool stored = false;
    bool failed = false;
    while (moreFollows == 1) {
        char text[PROVIDER_FILE_ENTRY_SIZE] = "";
        moreFollows = 0;
        Log(o, "iec61850_getFileAttributeValues() %s ", o.iedPath.c_str());
        const int status = iec61850_getFileAttributeValues(index, path, text, &moreFollows);
        if (status != 0) {
            Log(o, "error,status=%d\n", status);
            const char* shown = path == nullptr ? "/" : path;
            if (listed) {
                // Entries may be missing: what was printed or fetched is not the whole listing.
                Error(o, "ERROR: the listing of %s broke off, status=%d\n", shown, status);
                failed = true;
            } else if (!fetching && status == kNothingListed && (path == nullptr || directory)) {
                // An empty directory.
            } else if (ConnectionFailed(status)) {
                Error(o, "ERROR: %s not listed, the provider connection failed, status=%d\n", shown, status);
                failed = true;
            } else {
                // Nothing of the path could be listed: the file (or directory) is not there.
                Error(o, "ERROR: %s not found on the IED, status=%d\n", shown, status);
                failed = true;
            }
            break;
        }
        listed = true;
        Log(o, " ok %s\n", text);
        const Entry entry = SplitEntry(text);
        if (!fetching) {
            std::printf("%s %s %s\n", path == nullptr ? "/" : path, entry.name.empty() ? " ? " : entry.name.c_str(),
                        entry.size.c_str());
            std::fflush(stdout);
            continue;
        }
        const Fetched fetched = Fetch(o, index, entry);
        if (fetched == Fetched::Stored) stored = true;
        if (fetched == Fetched::Fatal) {
            failed = true;
            break;
        }
    }
    // The one file asked for was not stored: the command failed. A directory's single files
    // that fail leave it done.
    if (fetching && listed && !directory && !stored) failed = true;
    return !failed;
}

}  // namespace mmsfilecli
