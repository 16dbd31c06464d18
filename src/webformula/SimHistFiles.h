#pragma once
// The files of the simulation history: how they are written (atomically, in one text form) and
// read, and how sessions and snapshots are named.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simhist {

inline constexpr const char* kSchema = "simhist/v1";
inline constexpr const char* kSessionFile = "session.json";
inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kValuesFile = "values.json";
inline constexpr const char* kSessionPrefix = "sess_";
inline constexpr const char* kSnapshotPrefix = "snap_";
inline constexpr const char* kArchiveSuffix = ".bz2";

// The text of a history file: UTF-8 (bytes that are not UTF-8 become U+FFFD), two-space
// indentation, members in byte order of their names, non-finite numbers as null, no trailing
// newline.
std::string FileText(const nlohmann::json& document);

// Writes the document as FileText to "<file>.tmp", flushes it to disk and renames it over the
// file, so a reader sees the old or the new content, never a part. False on any failure (a
// temporary file that could not be written stays).
bool WriteJsonFile(const std::filesystem::path& file, const nlohmann::json& document);

// The same rule for any bytes (the archives).
bool WriteFileAtomically(const std::filesystem::path& file, const char* data, std::size_t size);

// Reads and parses one JSON file. False when it cannot be opened or parsed, or nests deeper than
// any JSON text read from outside may (libcpp::JsonBounds).
bool ReadJsonFile(const std::filesystem::path& file, nlohmann::json& document);

// The current time as UTC, "%Y%m%dT%H%M%S" (15 characters, whole seconds).
std::string UtcStamp();

// 32 upper-case hexadecimal digits from one process-wide MT19937 generator, seeded once from
// the system's random device; callable from any thread.
std::string NewSessionId();

// "sess_" + started stamp + "_" + the first eight characters of the id.
std::string SessionDirName(const std::string& startedUtc, const std::string& sessionId);

// "snap_" + counter ("%03u") + "_" + stamp.
std::string SnapshotDirName(uint32_t counter, const std::string& stamp);

// The entries of a directory that are directories (symbolic links followed) and whose names
// begin with the prefix; never throws, an unreadable directory gives what was listed.
std::vector<std::filesystem::path> ListDirectories(const std::filesystem::path& dir, const std::string& prefix);

// True when the name begins with the prefix.
inline bool StartsWith(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace simhist
