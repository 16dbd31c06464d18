#pragma once
// Simulation history archives: a session directory as one bzip2-compressed JSON document
// {"schema": "simhist-archive/v1", "session": …, "snapshots": [{"dir_name", "meta", "values"}]}.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>

namespace simhist {

inline constexpr const char* kArchiveSchema = "simhist-archive/v1";
// Setting: the largest decompressed size of an archive that is read.
inline constexpr const char* kArchiveMaxBytesKey = "simhist.archive.max.bytes";
inline constexpr uint32_t kDefaultArchiveMaxBytes = 268435456;
// Setting: the most the parsed document of an archive may take (estimated as it is built).
inline constexpr const char* kArchiveMaxParsedBytesKey = "simhist.archive.max.parsed.bytes";
inline constexpr uint32_t kDefaultArchiveMaxParsedBytes = 67108864;
uint64_t ArchiveMaxParsedBytes();

// Packs "session.json" and every "snap_…" directory that holds a "meta.json" (sorted by path)
// into the archive, written through "<archive>.tmp" and a rename; with removeDir deletes the
// session directory afterwards. False when "session.json", a "meta.json" or a "values.json"
// does not read, or the archive cannot be written (the session directory is then untouched and
// an existing archive of that name stays whole).
bool PackSessionArchive(const std::filesystem::path& sessionDir, const std::filesystem::path& archive,
                        bool removeDir);

// The parsed document of an archive; null when the file is empty or unreadable, is not bzip2,
// decompresses to more than "simhist.archive.max.bytes" bytes, nests deeper than any JSON text
// read from outside may (libcpp::JsonBounds), does not parse, its parsed form would take more
// than "simhist.archive.max.parsed.bytes", or memory runs out; then `error` (when given) says
// why. The text is decompressed as it is parsed, never held whole, and one archive is read at a
// time in the process (a second reader waits). Never throws.
nlohmann::json ReadArchive(const std::filesystem::path& archive, std::string* error = nullptr);

// Recreates the session directory of an archive in destDir: "session.json" and one directory
// per element of "snapshots" with its "meta.json" and "values.json". False when the archive
// reads as null, an empty array or an empty object, has another "schema", names a snapshot
// directory that is empty or holds "/" or "..", or a file cannot be written (what was written
// stays). A document of another shape raises the JSON library's error (type error for a value
// of the wrong type, range error for a missing member).
bool UnpackSessionArchive(const std::filesystem::path& archive, const std::filesystem::path& destDir);

// The same from an archive document already read.
bool UnpackSessionDocument(const nlohmann::json& document, const std::filesystem::path& destDir);

// The archive document as the archive holds it before compression: no whitespace, members in
// byte order of their names.
std::string ArchiveText(const nlohmann::json& document);

}  // namespace simhist
