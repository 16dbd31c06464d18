/*
 * Turns names taken from requests into decisions: a content type, a file that may be opened, an
 * upload or archive path, and the text of the cookie. The functions keep no state between calls;
 * ServedFile alone asks the file system, to resolve links. A refusal comes back as an empty
 * optional, false or null.
 */
#include "web/HttpNames.h"

#include <utility>

namespace fs = std::filesystem;

namespace Gateway::Web {

namespace {

const std::pair<const char*, const char*> kContentTypes[] = {
    {".html", "text/html"},        {".htm", "text/html"},          {".js", "application/javascript"},
    {".css", "text/css"},          {".xml", "text/xml"},           {".xsl", "text/xml"},
    {".xslt", "text/xml"},         {".csv", "text/csv"},           {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},         {".png", "image/png"},
    {".svg", "image/svg+xml"},     {".log", "text/plain"},         {".txt", "text/plain"},
    {".pdf", "application/pdf"},   {".gz", "application/x-gzip"},  {".tar", "application/x-tar"},
    {".json", "application/json"},   {".ico", "image/x-icon"},
};

// True when `inner` lies below `outer` (both canonical).
bool LiesUnder(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

}  // namespace

const char* ContentTypeOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // Only the last component is searched, so the dot in "v1.2/readme" gives no extension.
    // "setup.tar.gz" is typed by ".gz" alone, and ".HTML" matches nothing.
    const std::size_t dot = last.rfind('.');
    if (dot == std::string::npos) return "text/plain";
    const std::string extension = last.substr(dot);
    for (const auto& [ext, type] : kContentTypes)
        if (extension == ext) return type;
    return "text/plain";
}

bool is_safe_file_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

std::string SessionCookie(const std::string& id, bool tls) {
    std::string cookie = "SESSION_ID=" + id + "; Path=/; HttpOnly; SameSite=Strict";
    if (tls) cookie += "; Secure";
    return cookie;
}

std::optional<fs::path> ServedFile(const fs::path& directory, const std::string& name, FileLinks links) {
    if (directory.empty()) return std::nullopt;
    const std::string relative = !name.empty() && name.front() == '/' ? name.substr(1) : name;
    // A C string ends at its first NUL, so the name opened would be shorter than the name checked.
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    const fs::path file(relative);
    // Appending an absolute path would discard the directory. "//etc/x" loses one slash above, is
    // still absolute and stops here.
    if (file.is_absolute() || file.has_root_name() || file.has_root_directory()) return std::nullopt;
    for (const fs::path& part : file)
        if (part == "..") return std::nullopt;
    const fs::path path = directory / file;
    if (links == FileLinks::Follow) return path;

    std::error_code ec;
    const fs::path root = fs::canonical(directory, ec);
    if (ec) return std::nullopt;
    // canonical fails on a path that does not exist, so a missing file is refused here too. An
    // empty name resolves to the directory itself, which LiesUnder rejects.
    const fs::path target = fs::canonical(path, ec);
    if (ec || !LiesUnder(target, root)) return std::nullopt;
    return target;
}

bool AcceptsUpload(const std::string& path) { return path == "/filepost" || path == "/api/simhist/upload"; }

const char* SetupArchiveOf(const std::string& path) {
    static const std::pair<const char*, const char*> kArchives[] = {
        {"setup.current.tar.xz", "/setup.tar.xz"},      {"setup.previous.0.tar.xz", "/setup.tar.xz.0"},
        {"setup.previous.tar.xz", "/setup.tar.xz.0"},   {"setup.previous.1.tar.xz", "/setup.tar.xz.1"},
        {"setup.previous.2.tar.xz", "/setup.tar.xz.2"}, {"setup.previous.3.tar.xz", "/setup.tar.xz.3"},
        {"setup.previous.4.tar.xz", "/setup.tar.xz.4"},
    };
    for (const auto& [name, file] : kArchives)
        if (path.find(name) != std::string::npos) return file;
    return nullptr;
}

}  // namespace Gateway::Web
