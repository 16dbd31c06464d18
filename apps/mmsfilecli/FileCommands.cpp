#include "FileCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "iec61850/ProviderClient.h"

namespace mmsfilecli {
namespace {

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

void Save(const Options& o, const std::string& name, const char* content, unsigned long size) {
    const std::string local = LocalName(name);
    if (local.empty()) {
        std::printf("Skipping \"%s\": not a file name for %s\n", name.c_str(), o.localStore.c_str());
        std::fflush(stdout);
        return;
    }
    const std::string target = o.localStore + "/" + local;
    std::printf("Saving %s to %s ... ", name.c_str(), target.c_str());
    std::fflush(stdout);
    FILE* file = std::fopen(target.c_str(), "wbe");
    if (file == nullptr) {
        std::printf(" error: failed to open file\n");
    } else {
        const bool written = std::fwrite(content, 1, size, file) == size;
        const bool closed = std::fclose(file) == 0;
        std::printf(written && closed ? " ok\n" : " error: failed to write file\n");
    }
    std::fflush(stdout);
}

// Fetches one listed file; false ends the listing.
bool Fetch(const Options& o, int index, const Entry& entry) {
    char* end = nullptr;
    errno = 0;
    const unsigned long size = std::strtoul(entry.size.c_str(), &end, 10);
    if (errno != 0 || end == entry.size.c_str() || size == 0) {
        Log(o, "File size 0 => directory or file empty\n");
        return true;
    }
    char* content = static_cast<char*>(std::malloc(size));
    if (content == nullptr) {
        Log(o, "ERROR: malloc for dataSize = %lu\n", size);
        return false;
    }
    const std::string sizeText = std::to_string(size);
    const std::string& path = o.iedPath;
    const bool directory = !path.empty() && path.back() == '/';
    std::string asked = path.substr(0, kTextMax);
    if (directory) {
        asked = entry.name;
        Log(o, "Get %s from directory %s\n", entry.name.c_str(), path.c_str());
    }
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
    if (status == 0) {
        Log(o, "ok\n");
        Save(o, localName, content, size);
    } else {
        Log(o, "error,status=%d\n", status);
    }
    std::free(content);
    return true;
}

}  // namespace

void DeleteFile(const Options& o, int index) {
    Log(o, "iec61850_deleteFile() %s ", o.iedPath.c_str());
    const int status = iec61850_deleteFile(index, o.iedPath.c_str());
    if (status == 0) {
        Log(o, " ok\n");
    } else {
        Log(o, "error,status=%d\n", status);
    }
}

void ListOrFetch(const Options& o, int index) {
    const char* path = o.iedPath.empty() ? nullptr : o.iedPath.c_str();
    int moreFollows = 1;
    while (moreFollows == 1) {
        char text[PROVIDER_FILE_ENTRY_SIZE] = "";
        moreFollows = 0;
        Log(o, "iec61850_getFileAttributeValues() %s ", o.iedPath.c_str());
        const int status = iec61850_getFileAttributeValues(index, path, text, &moreFollows);
        if (status != 0) {
            Log(o, "error,status=%d\n", status);
            break;
        }
        Log(o, " ok %s\n", text);
        const Entry entry = SplitEntry(text);
        if (o.command == Command::GetFileAttr) {
            std::printf("%s %s %s\n", path == nullptr ? "/" : path, entry.name.empty() ? " ? " : entry.name.c_str(),
                        entry.size.c_str());
            std::fflush(stdout);
        } else if (!Fetch(o, index, entry)) {
            break;
        }
    }
}

}  // namespace mmsfilecli
