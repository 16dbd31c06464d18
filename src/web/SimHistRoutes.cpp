// The simulation history over HTTP: the listing of the recorded sessions, a session as an
// archive, single files of a snapshot, and the import of an uploaded archive.
#include "runtime/JsonText.h"
#include "runtime/TextPattern.h"
#include "web/HttpHandlers.h"
#include "web/HttpResponses.h"
#include "web/HttpUpload.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRegression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;
using nlohmann::json;

namespace Gateway::Web {

namespace {

constexpr const char kSessionsPath[] = "/api/simhist/sessions";
constexpr const char kSessionsPrefix[] = "/api/simhist/sessions/";
constexpr const char kDownloadPrefix[] = "/api/simhist/download";
constexpr const char kArchiveTail[] = "/archive";
// Marks an archive packed for one download: ArchiveFor appends it to the session directory's name,
// and send_simhistArchive knows the file by it, deletes the file and replaces the marker in the
// name sent.
constexpr const char kDownloadTail[] = "_dl_tmp.bz2";

using simhist::EndsWith;

// Writes an integer index whatever the metadata holds, 0 when it is missing or not an integer,
// because Listed sorts by get<int64_t>, which throws on text.
json Summary(const std::string& dirName, const json& meta) {
    const auto index = meta.find("index");
    return json{{"dir_name", dirName},
                {"index", index != meta.end() && index->is_number_integer() ? index->get<int64_t>() : 0},
                {"label", simhist::TextMember(meta, "label")},
                {"timestamp_utc", simhist::TextMember(meta, "timestamp_utc")}};
}

json Listed(const std::string& dirName, const json& session, json snapshots) {
    // Stable, so snapshots with equal indexes, such as several that fell back to 0, stay in the
    // order they were found.
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const json& a, const json& b) { return a["index"].get<int64_t>() < b["index"].get<int64_t>(); });
    const auto complete = session.find("is_complete");
    return json{{"dir_name", dirName},
                {"is_complete", complete != session.end() && complete->is_boolean() && complete->get<bool>()},
                {"label", simhist::TextMember(session, "label")},
                {"session_id", simhist::TextMember(session, "session_id")},
                {"snapshots", std::move(snapshots)},
                {"started_utc", simhist::TextMember(session, "started_utc")}};
}

// The sessions of the root: recorded directories and archives, by their start.
json SessionListing(const fs::path& root) {
    json sessions = json::array();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return sessions;
    // The error_code overloads keep the walk from throwing; an error ends it, and the sessions
    // gathered so far are still returned.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!simhist::StartsWith(name, simhist::kSessionPrefix)) continue;
        // Separate from ec, so that an entry whose type cannot be read is passed over without
        // ending the walk.
        std::error_code kind;
        if (it->is_directory(kind)) {
            json session;
            // A directory without a readable session object is left out whole, while an unreadable
            // snapshot below costs only that snapshot.
            if (!simhist::ReadJsonFile(it->path() / simhist::kSessionFile, session) || !session.is_object()) continue;
            json snapshots = json::array();
            for (const fs::path& dir : simhist::ListDirectories(it->path(), simhist::kSnapshotPrefix)) {
                json meta;
                if (simhist::ReadJsonFile(dir / simhist::kMetaFile, meta) && meta.is_object())
                    snapshots.push_back(Summary(dir.filename().string(), meta));
            }
            sessions.push_back(Listed(name, session, std::move(snapshots)));
        } else if (it->is_regular_file(kind) && EndsWith(name, simhist::kArchiveSuffix)) {
            const json document = simhist::ReadArchive(it->path());
            if (!document.is_object() || document.empty()) continue;
            const auto session = document.find("session");
            if (session == document.end() || !session->is_object()) continue;
            json snapshots = json::array();
            const auto listed = document.find("snapshots");
            if (listed != document.end() && listed->is_array()) {
                for (const json& element : *listed) {
                    if (!element.is_object()) continue;
                    const auto meta = element.find("meta");
                    if (meta == element.end() || !meta->is_object()) continue;
                    snapshots.push_back(Summary(simhist::TextMember(element, "dir_name"), *meta));
                }
            }
            sessions.push_back(Listed(it->path().stem().string(), *session, std::move(snapshots)));
        }
    }
    // Compares text, not times: the listing is chronological as long as started_utc is written
    // with the largest unit first and in fixed widths.
    std::stable_sort(sessions.begin(), sessions.end(), [](const json& a, const json& b) {
        return a["started_utc"].get<std::string>() < b["started_utc"].get<std::string>();
    });
    return sessions;
}

// The archive a download of the id sends: a finished session's archive (the part of its name
// after the last "_" begins the id), else a live session packed now; empty when none.
fs::path ArchiveFor(const fs::path& root, const std::string& id) {
    for (const fs::path& archive : simhist::ListSessionArchives(root)) {
        const std::string stem = archive.stem().string();
        // With no "_" in the stem, rfind gives npos, npos + 1 wraps to 0 and the whole stem is the
        // part. For a stem ending in "_1a2b3c4d" the part is 1a2b3c4d, which matches the id
        // 1a2b3c4d5e6f.
        const std::string part = stem.substr(stem.rfind('_') + 1);
        // A stem ending in "_" has an empty part, which would match every id.
        if (!part.empty() && id.compare(0, part.size(), part) == 0 && id.size() >= part.size()) return archive;
    }
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (!it->is_directory(kind) || !simhist::StartsWith(name, simhist::kSessionPrefix)) continue;
        json session;
        if (!simhist::ReadJsonFile(it->path() / simhist::kSessionFile, session) || !session.is_object()) continue;
        // Here the whole id must match, unlike above, where the archive's name may carry only its
        // beginning.
        if (simhist::TextMember(session, "session_id") != id) continue;
        const fs::path packed = root / (name + kDownloadTail);
        if (simhist::PackSessionArchive(it->path(), packed, false)) return packed;
        return {};
    }
    return {};
}

std::string Argument(MHD_Connection* connection, const char* name, bool& present) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    present = value != nullptr;
    return value != nullptr ? value : "";
}

MHD_Result SendSnapshotFile(const HttpRequest& request) {
    bool hasSession = false, hasSnap = false, hasFile = false;
    const std::string session = Argument(request.connection, "session", hasSession);
    const std::string snap = Argument(request.connection, "snap", hasSnap);
    const std::string file = Argument(request.connection, "file", hasFile);
    if (!hasSession || !hasSnap || !hasFile) return send_pageLoadError(request, MHD_HTTP_BAD_REQUEST);
    // Checked before the path is joined, since operator/ of fs::path drops everything to its left
    // when the right side is absolute.
    if (!is_safe_file_name(session) || !is_safe_file_name(snap) || !is_safe_file_name(file))
        return send_pageLoadError(request, MHD_HTTP_FORBIDDEN);
    return send_file(request, request.server.GetPaths().simHistoryRoot / session / snap, file);
}

// "session_id" and "started_utc" of an uploaded archive become a file name.
bool IsNamePart(const std::string& text) {
    static const libcpp::TextPattern allowed("[A-Za-z0-9_-]+");
    return allowed.Matches(text);
}

}  // namespace

MHD_Result send_simhistSessions(const HttpRequest& request) {
    // Declared before the listing and so destroyed after it, when the parsed JSON is already
    // released.
    const GiveBackWhenDone giveBack(request.server.GetServices().memoryLetGo);  // the archives read
    const json listing = SessionListing(request.server.GetPaths().simHistoryRoot);
    // A directory name may hold bytes that are not UTF-8, on which nlohmann's dump() throws by
    // default.
    return send_text(request, libcpp::JsonTextReplacingInvalid(listing), ".json");
}

MHD_Result send_simhistArchive(const HttpRequest& request) {
    const std::string& url = request.path;
    const std::size_t prefix = std::strlen(kSessionsPrefix);
    // The prefix has 22 characters and the tail 8, so 30 or fewer leave no room for an id. From
    // "/api/simhist/sessions/ab/archive", rest becomes "ab/archive" and id "ab".
    if (!simhist::StartsWith(url, kSessionsPrefix) || url.size() <= 30) return send_pageLoadError(request, 400);
    const std::string rest = url.substr(prefix);
    if (rest.size() <= std::strlen(kArchiveTail) || !EndsWith(rest, kArchiveTail))
        return send_pageLoadError(request, MHD_HTTP_BAD_REQUEST);
    const std::string id = rest.substr(0, rest.size() - std::strlen(kArchiveTail));
    if (id.find('/') != std::string::npos || id.find("..") != std::string::npos)
        return send_pageLoadError(request, MHD_HTTP_FORBIDDEN);

    const fs::path file = ArchiveFor(request.server.GetPaths().simHistoryRoot, id);
    if (file.empty()) return send_pageLoadError(request, MHD_HTTP_NOT_FOUND);
    // O_NOFOLLOW makes the open fail on a symbolic link, which ends in a 500. The size is then
    // taken from the descriptor, not the path, so it belongs to the very file that is sent.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        if (fd >= 0) close(fd);
        return send_pageLoadError(request, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
    std::string name = file.filename().string();
    if (name.find(kDownloadTail) != std::string::npos) {
        std::error_code ignored;
        fs::remove(file, ignored);  // the descriptor keeps it readable until it is sent
        // The client sees the name without the marker: X_dl_tmp.bz2 is sent as X with the usual
        // archive suffix.
        name.replace(name.rfind(kDownloadTail), std::strlen(kDownloadTail), simhist::kArchiveSuffix);
    }
    // On success the response owns fd and closes it when destroyed; only the null case below has
    // to close it here.
    MHD_Response* response = MHD_create_response_from_fd(static_cast<uint64_t>(status.st_size), fd);
    if (response == nullptr) {
        close(fd);
        return send_pageLoadError(request, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
    AddSessionCookie(response, request);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    MHD_add_response_header(response, "Content-Disposition", ("attachment; filename=\"" + name + "\"").c_str());
    const MHD_Result result = MHD_queue_response(request.connection, MHD_HTTP_OK, response);
    // Gives up this function's reference only; a queued response lives until libmicrohttpd is done
    // with it.
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer_simhist(const HttpRequest& request) {
    const std::string& path = request.path;
    // The listing's path has no trailing slash and must match exactly: with a slash and no tail,
    // the request falls through to the 400 at the end.
    if (path == kSessionsPath) return send_simhistSessions(request);
    // Looks for the tail anywhere after the prefix, so "/api/simhist/sessions/ab/archive/x" also
    // goes to send_simhistArchive, which answers 400 because the path does not end in the tail.
    if (simhist::StartsWith(path, kSessionsPrefix) && path.find(kArchiveTail, std::strlen(kSessionsPrefix)) != std::string::npos)
        return send_simhistArchive(request);
    if (simhist::StartsWith(path, kDownloadPrefix)) return SendSnapshotFile(request);
    return send_pageLoadError(request, MHD_HTTP_BAD_REQUEST);
}

MHD_Result ImportSimHistArchive(const HttpRequest& request) {
    ConnectionInfo& record = request.info;
    WebServer& server = request.server;
    const fs::path& root = server.GetPaths().simHistoryRoot;
    unsigned status = MHD_HTTP_BAD_REQUEST;
    const GiveBackWhenDone giveBack(server.GetServices().memoryLetGo);
    // The order matters: Close is reached only for an upload of this kind, and the temporary file
    // is read only once Close has succeeded.
    if (record.upload && record.upload->Kind() == kUploadSimHistory && record.upload->Close()) {
        std::string refused;
        const json document = simhist::ReadArchive(record.upload->Temporary(), &refused);
        // The status hangs on the wording of ReadArchive's reason: without " more than " in it,
        // this block leaves the status at 400 instead of 413.
        if (!refused.empty()) {
            LOG4CXX_INFO(server.GetLogger(), "History archive upload refused: " << refused);
            // Past what an archive may take once read: too large, not malformed.
            if (refused.find(" more than ") != std::string::npos) status = MHD_HTTP_CONTENT_TOO_LARGE;
        }
        const auto session = document.is_object() ? document.find("session") : document.end();
        if (document.is_object() && !document.empty() && simhist::TextMember(document, "schema") == simhist::kArchiveSchema &&
            session != document.end() && session->is_object()) {
            const std::string id = simhist::TextMember(*session, "session_id");
            const std::string started = simhist::TextMember(*session, "started_utc");
            if (IsNamePart(id) && IsNamePart(started)) {
                // Ends the stem in "_" and the first 8 characters of the id, the part ArchiveFor
                // compares: 0123456789ab is stored under 01234567 and found again by its full id.
                // A shorter id is kept whole.
                const fs::path target = root / (std::string(simhist::kSessionPrefix) + started + "_" + id.substr(0, 8) +
                                                simhist::kArchiveSuffix);
                std::error_code ec;
                // Creates the root if need be; ec is tested rather than the return value, which is
                // false also when the directory already exists.
                fs::create_directories(root, ec);
                if (!ec) {
                    // EEXIST, a name already taken, becomes 409 and any other error 400. Two
                    // sessions with the same start and the same first 8 characters of the id share
                    // a name.
                    const int error = record.upload->CommitAsNew(target);
                    status = error == 0 ? MHD_HTTP_OK : error == EEXIST ? MHD_HTTP_CONFLICT : MHD_HTTP_BAD_REQUEST;
                    if (error == 0) LOG4CXX_INFO(server.GetLogger(), "History archive stored as " << target.string());
                }
            }
        }
    }
    record.upload.reset();  // a file not stored goes
    return SendPage(request, status, kPostPage);
}

}  // namespace Gateway::Web
