#pragma once
// What the HTTP side reads from a request's names: the content type of a file name, the file a
// name may reach in a directory, the setup archive a path asks for, and the session cookie.
#include <filesystem>
#include <optional>
#include <string>

namespace Gateway::Web {

// The Content-Type of a name by its extension (the last path component from its last "."),
// compared exactly; "text/plain" for an unknown extension or none.
const char* ContentTypeOf(const std::string& name);

// True when the name holds no "/" and no "..".
bool is_safe_file_name(const std::string& name);

// The value of the session cookie: "SESSION_ID=<id>", valid for the whole site, hidden from
// scripts, never sent along with requests from other sites, and with TLS only over TLS.
std::string SessionCookie(const std::string& id, bool tls);

// How send_file treats the path it resolves.
enum class FileLinks {
    StayInside,  // the file must lie, links resolved, under the directory, links resolved
    Follow,      // a fixed name the program chose itself: links are followed wherever they lead
};

// The file send_file would open for a name asked for in a directory, or none. A leading "/"
// of the name is dropped; a name still absolute, or with a ".." component, is refused; with
// StayInside the canonical path must lie under the canonical directory.
std::optional<std::filesystem::path> ServedFile(const std::filesystem::path& directory, const std::string& name,
                                                FileLinks links = FileLinks::StayInside);

// True for the POST paths that accept an upload: "/filepost" and "/api/simhist/upload"; every
// other POST accepts form fields only.
bool AcceptsUpload(const std::string& path);

// The archive a "/setup." path asks for: "/setup.tar.xz" for "setup.current.tar.xz",
// "/setup.tar.xz.N" for "setup.previous.N.tar.xz" ("setup.previous.tar.xz" is N = 0); null when
// the path names none of them.
const char* SetupArchiveOf(const std::string& path);

}  // namespace Gateway::Web
