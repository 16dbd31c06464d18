// Files of the IED: the directory listing served one entry per request, fetching a file whole and
// deleting one.
#include "iec61850/DaemonHandlers.h"

#include <cstring>

namespace Gateway::Provider {

using namespace MmsStack;

namespace {

// The status of a directory request that the IED answered without an error but also without a
// single entry.
constexpr int kNoFiles = -1001;
// The status of a file transfer in which a chunk held more bytes than the caller's buffer had
// left.
constexpr int kChunkTooLarge = -3000;

// One listing entry as "name,size,time". No time value is printed, only a word for its state: a
// decoded name "a.txt" of 120 bytes without a time gives "a.txt,120,unspecified".
std::string EntryText(const FileEntry& e) {
    const char* time = e.time == FileEntry::Time::None ? "unspecified"
                       : e.time == FileEntry::Time::Undecoded ? "undecoded"
                                                              : "unknown coding";
    char text[PROVIDER_FILE_ENTRY_SIZE];
    // The text is cut at the record's field size. The name comes first, so an overlong one costs
    // the time and then the size.
    std::snprintf(text, sizeof text, "%s,%ld,%s", e.nameDecoded ? e.name.c_str() : "undecoded",
                  static_cast<long>(e.size), time);
    return text;
}

// Asks the IED for the whole listing of path into the queue; 0, or the error of its first answer.
int ReadDirectory(Session& s, const std::string& path) {
    if (path.empty()) s.log.Line("FILEIO, getFileDirectory: reading root directory content\n");
    else s.log.Line("FILEIO, getFileDirectory: %s\n", path.c_str());
    MmsClientInterface* client = s.Client();
    std::string after;
    // Each pass asks for the part of the listing that follows the name in after; the empty name of
    // the first pass asks from the start.
    for (;;) {
        FileDirectory directory;
        const int status = s.Await(
            [&](std::function<void(int, const FileDirectory&)> done) {
                return client->GetFileDirectory(path, after, done);
            },
            directory);
        if (status != 0) {
            // after is empty only on the first request, so only that error reaches the caller. A
            // later one keeps the entries already queued and counts as success, with a warning in
            // the log.
            if (after.empty()) return status;
            s.log.Line("FILEIO, getFileDirectory: WARNING, some files are missing\n");
            return 0;
        }
        s.log.Line("FILEIO, getFileDirectory: count %d\n", int(directory.entries.size()));
        for (const auto& e : directory.entries) {
            s.fileEntries.push_back(EntryText(e));
            s.log.Line("FILEIO, getFileDirectory: got %s(%d)\n", s.fileEntries.back().c_str(), int(s.fileEntries.size()));
        }
        // The listing goes on after its last name, as long as the IED says more follow.
        if (!directory.moreFollows || directory.entries.empty() || directory.entries.back().name == after) return 0;
        // The next request continues from this name. An IED that ends two parts in a row with the
        // same name would repeat itself forever, hence the comparison above.
        after = directory.entries.back().name;
    }
}

}  // namespace

void ServeFileAttributes(Session& s, const Request& r, Reply& reply) {
    FileAttributeResponse response{};
    std::deque<std::string>& queue = s.fileEntries;
    // Only an empty queue leads to a request to the IED; otherwise the next stored entry is served
    // and the request's path is not looked at. With three files, the first call reads all three
    // and returns one with moreFollows 1, the second returns 1 again, the third 0, and a fourth
    // reads the directory anew.
    if (queue.empty()) {
        response.status = ReadDirectory(s, r.fileName);
        if (response.status == 0 && queue.empty()) response.status = kNoFiles;
    } else {
        s.log.Line("FILEIO, getFileDirectory: reading from buffer\n");
    }
    if (response.status != 0) {
        queue.clear();
    } else {
        PutField(response.entry, queue.front().c_str());
        queue.pop_front();
        response.moreFollows = queue.empty() ? 0 : 1;
    }
    if (response.status == 0) s.log.Line("OK getFileAttributeValues for ip %s\n", s.Ied());
    else
        s.log.Line("ERROR getFileAttributeValues for ip %s, status = %d(%s)\n", s.Ied(), response.status,
                   ClientResultText(response.status));
    reply.Put(response);
}

void ServeGetFile(Session& s, const Request& r, Reply& reply) {
    const std::string name = r.fileName;
    const size_t size = static_cast<size_t>(r.fileSize);
    s.log.Line("getFile fileName = %s, fileSize = %lu\n", name.c_str(), static_cast<unsigned long>(size));
    int32_t status = 0;
    // Holds the place of the status at the start of the reply, ahead of the content; the final
    // value is copied over it at the end.
    reply.Put(status);
    char* content = reply.Grow(size);  // zeros beyond the file's content
    MmsClientInterface* client = s.Client();
    FileOpened opened;
    bool isOpen = false;
    if (name.empty()) {
        status = ERROR_SERVICE_ARGUMENT;
    } else {
        s.log.Line("FILEIO, fileOpen: %s\n", name.c_str());
        const int open = s.Await(
            [&](std::function<void(int, const FileOpened&)> done) { return client->FileOpen(name, 0, done); }, opened);
        if (open != 0) {
            status = ERROR_SERVICE_ARGUMENT;
        } else {
            isOpen = true;
            s.log.Line("FILEIO, fileOpen: ok, %s\n", name.c_str());
            s.log.More("frsmID %lu, size %lu, date %s\n", static_cast<unsigned long>(opened.frsmId),
                       static_cast<unsigned long>(opened.size), opened.lastModified.c_str());
            // A file larger than the caller's buffer is refused before any read. isOpen is already
            // set, so the file is still closed below.
            if (opened.size > size) {
                s.log.Line("FILEIO, fileOpen: error, cObj->userSize(%lu) < fileSize(%lu)\n",
                           static_cast<unsigned long>(size), static_cast<unsigned long>(opened.size));
                status = ERROR_SERVICE_ARGUMENT;
            }
        }
    }
    // Does not run at all when the name, the open or the size check failed.
    for (size_t filled = 0; status == 0;) {
        FileChunk chunk;
        status = s.Await(
            [&](std::function<void(int, const FileChunk&)> done) { return client->FileRead(opened.frsmId, done); }, chunk);
        if (status != 0) break;
        // filled never exceeds size, so the subtraction cannot wrap. With size 1000 and 900 bytes
        // filled, a chunk of 200 exceeds the 100 left and ends the transfer. The check is needed
        // besides the one at open, because the IED may send more than the size it announced.
        if (chunk.data.size() > size - filled) {
            status = kChunkTooLarge;
            break;
        }
        // An empty chunk has no bytes to copy (and its vector no storage).
        if (!chunk.data.empty()) std::memcpy(content + filled, chunk.data.data(), chunk.data.size());
        filled += chunk.data.size();
        s.log.Line("FILEIO, fileRead: ok for %s\n", name.c_str());
        s.log.More("frsmID %lu, chunk size %d, total size %lu, moreData %d\n", static_cast<unsigned long>(opened.frsmId),
                   int(chunk.data.size()), static_cast<unsigned long>(filled), chunk.moreFollows ? 1 : 0);
        if (!chunk.moreFollows) break;
        if (chunk.data.empty()) status = ERROR_SERVICE_ARGUMENT;  // no progress: the transfer cannot end
    }
    // Depends on the open alone, so the file is closed after a failed read or a refused size too.
    if (isOpen) {  // its status is not reported
        const int32_t frsm = opened.frsmId;
        s.Await([&](MmsClientInterface::StatusCallback done) { return client->FileClose(frsm, done); });
    }
    if (status == 0) {
        s.log.Line("OK getFile for ip %s\n", s.Ied());
    } else {
        s.log.Line("ERROR getFile for ip %s, status = %d\n", s.Ied(), status);
        // A failed transfer returns the status alone, without the part of the content that was
        // already read.
        reply.Truncate(sizeof status);
    }
    std::memcpy(reply.At(0), &status, sizeof status);
}

void ServeDeleteFile(Session& s, const Request& r, Reply& reply) {
    const std::string name = r.fileName;
    // Stays in place for an empty name, which is answered without asking the IED.
    int32_t status = ERROR_SERVICE_ARGUMENT;
    if (!name.empty()) {
        s.log.Line("FILEIO, fileDelete: %s\n", name.c_str());
        MmsClientInterface* client = s.Client();
        status = s.Await([&](MmsClientInterface::StatusCallback done) { return client->FileDelete(name, done); });
        if (status == 0) s.log.Line("FILEIO, fileDelete: ok for %s\n", name.c_str());
    }
    if (status == 0) s.log.Line("OK deleteFile for ip %s\n", s.Ied());
    else s.log.Line("ERROR deleteFile for ip %s, status = %d(%s)\n", s.Ied(), status, ClientResultText(status));
    reply.Put(status);
}

}  // namespace Gateway::Provider
