#include "webformula/SimHistArchive.h"

#include "webformula/SimHistFiles.h"

#include "runtime/JsonText.h"
#include "runtime/Settings.h"

#include <bzlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <vector>

namespace simhist {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ArchiveText(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// One bzip2 stream (block size 9, default work factor) compressed into memory as its text
// is handed in, piece by piece: the same bytes as compressing the whole text at once.
class Compressor {
public:
    Compressor() { open_ = BZ2_bzCompressInit(&stream_, 9, 0, 0) == BZ_OK; }
    ~Compressor() {
        if (open_) BZ2_bzCompressEnd(&stream_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    bool Add(const std::string& text) { return open_ && Run(text.data(), text.size(), BZ_RUN); }
    bool Finish() { return open_ && Run(nullptr, 0, BZ_FINISH); }
    const std::string& Output() const { return output_; }

private:
    bool Run(const char* data, std::size_t size, int action) {
        char buffer[64 * 1024];
        while (size > 0 || action == BZ_FINISH) {
            const std::size_t piece = std::min<std::size_t>(size, UINT_MAX);
            stream_.next_in = const_cast<char*>(data);
            stream_.avail_in = static_cast<unsigned int>(piece);
            int rc;
            do {
                stream_.next_out = buffer;
                stream_.avail_out = sizeof buffer;
                rc = BZ2_bzCompress(&stream_, action);
                if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) return false;
                output_.append(buffer, sizeof buffer - stream_.avail_out);
            } while (action == BZ_FINISH ? rc != BZ_STREAM_END : stream_.avail_in > 0);
            if (action == BZ_FINISH) break;
            data += piece;
            size -= piece;
        }
        return true;
    }
    bz_stream stream_{};
    bool open_ = false;
    std::string output_;
};

// The archive text is ArchiveText of {"schema", "session", "snapshots": [...]}; it is written
// out one snapshot at a time, so that only one snapshot's documents are held at once.
bool Pack(const fs::path& sessionDir, const fs::path& archive) {
    json session;
    if (!ReadJsonFile(sessionDir / kSessionFile, session)) return false;
    std::vector<fs::path> dirs = ListDirectories(sessionDir, kSnapshotPrefix);
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(),
                              [](const fs::path& dir) {
                                  std::error_code ec;
                                  return !fs::exists(fs::symlink_status(dir / kMetaFile, ec));
                              }),
               dirs.end());
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    Compressor bz;
    if (!bz.Add("{\"schema\":" + ArchiveText(kArchiveSchema) + ",\"session\":" + ArchiveText(session) +
                ",\"snapshots\":[")) {
        return false;
    }
    bool first = true;
    for (const fs::path& dir : dirs) {
        json meta;
        json values;
        if (!ReadJsonFile(dir / kMetaFile, meta) || !ReadJsonFile(dir / kValuesFile, values)) return false;
        const json snapshot = {{"dir_name", dir.filename().string()}, {"meta", std::move(meta)}, {"values", std::move(values)}};
        if (!bz.Add((first ? "" : ",") + ArchiveText(snapshot))) return false;
        first = false;
    }
    if (!bz.Add("]}") || !bz.Finish()) return false;
    return WriteFileAtomically(archive, bz.Output().data(), bz.Output().size());
}

uint64_t ArchiveMaxBytes() {
    try {
        return Gateway::System::Settings::Instance().GetUInt(kArchiveMaxBytesKey);
    } catch (...) {
        return kDefaultArchiveMaxBytes;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Decompressor {
    bz_stream stream{};
    bool open = false;
    Decompressor() { open = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK; }
    ~Decompressor() {
        if (open) BZ2_bzDecompressEnd(&stream);
    }
};

// The text of the first bzip2 stream of a file as a stream buffer, decompressed as the parser
// reads it, so that the whole text is never held: each piece is checked against the bounds of a
// JSON text from outside before the parser sees it. It ends (EOF) at the stream's end, at the
// limit, or at a fault: Outcome tells which.
class BzipText : public std::streambuf {
public:
    enum class Outcome { Reading, Ended, OverLimit, NoBzip2 };

    BzipText(std::FILE* file, uint64_t limit) : file_(file), limit_(limit),
        bounds_(libcpp::JsonBounds{static_cast<std::size_t>(std::min<uint64_t>(limit, SIZE_MAX)),
                                   libcpp::JsonBounds().maxDepth}) {}
    Outcome Result() const { return outcome_; }
    uint64_t Total() const { return total_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (outcome_ == Outcome::Reading) {
            if (!bz_.open) return Stop(Outcome::NoBzip2);
            if (bz_.stream.avail_in == 0 && !atEnd_) {
                const std::size_t n = std::fread(input_.data(), 1, input_.size(), file_);
                if (n < input_.size()) {
                    if (std::ferror(file_)) return Stop(Outcome::NoBzip2);
                    atEnd_ = true;
                }
                sawInput_ = sawInput_ || n > 0;
                bz_.stream.next_in = input_.data();
                bz_.stream.avail_in = static_cast<unsigned int>(n);
            }
            if (!sawInput_) return Stop(Outcome::NoBzip2);
            bz_.stream.next_out = output_.data();
            bz_.stream.avail_out = static_cast<unsigned int>(output_.size());
            const int rc = BZ2_bzDecompress(&bz_.stream);
            const std::size_t produced = output_.size() - bz_.stream.avail_out;
            if (rc != BZ_OK && rc != BZ_STREAM_END) return Stop(Outcome::NoBzip2);
            total_ += produced;
            if (total_ > limit_) return Stop(Outcome::OverLimit);
            if (rc == BZ_STREAM_END) outcome_ = Outcome::Ended;
            else if (atEnd_ && bz_.stream.avail_in == 0 && produced == 0) return Stop(Outcome::NoBzip2);  // ends early
            if (produced > 0) {
                // Throws libcpp::JsonBoundsError before the parser sees a piece past a bound.
                bounds_.Feed(std::string_view(output_.data(), produced));
                const std::size_t kept = CollapseBlanks(produced);
                if (kept == 0) continue;
                setg(output_.data(), output_.data(), output_.data() + kept);
                return traits_type::to_int_type(output_[0]);
            }
        }
        return traits_type::eof();
    }

private:
    // The JSON library keeps every character between two strings or numbers while it reads (a
    // run of blanks as long as the text, for one): each run of blanks outside strings reaches it
    // as one blank, which reads the same.
    std::size_t CollapseBlanks(std::size_t n) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = output_[i];
            if (inString_) {
                if (escaped_) escaped_ = false;
                else if (c == '\\') escaped_ = true;
                else if (c == '"') inString_ = false;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (blank_) continue;
                blank_ = true;
                output_[kept++] = ' ';
                continue;
            } else if (c == '"') {
                inString_ = true;
            }
            blank_ = false;
            output_[kept++] = c;
        }
        return kept;
    }

    int_type Stop(Outcome outcome) {
        outcome_ = outcome;
        return traits_type::eof();
    }

    std::FILE* file_;
    uint64_t limit_;
    libcpp::JsonBoundsScanner bounds_;
    Decompressor bz_;
    std::vector<char> input_ = std::vector<char>(64 * 1024);
    std::vector<char> output_ = std::vector<char>(64 * 1024);
    bool sawInput_ = false;
    bool atEnd_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    bool blank_ = false;
    uint64_t total_ = 0;
    Outcome outcome_ = Outcome::Reading;
};

// What the parsed document takes, as the parser builds it, is held to a bound: past it the
// parse ends with this.
class TooLargeParsed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The estimated cost of the parsed form: a value in its array or object (with the spare room of
// a growing array), a member's node with its name, a container's own allocation, and the
// characters of every string that does not fit in place.
constexpr std::size_t kValueCost = 32;
constexpr std::size_t kMemberCost = 80;
constexpr std::size_t kContainerCost = 48;
constexpr std::size_t kInPlaceString = 15;

std::size_t StringCost(const json& value) {
    const std::size_t n = value.get_ref<const std::string&>().size();
    return n > kInPlaceString ? n + 1 : 0;
}

// One archive at a time in the process: their parsed forms never add up.
std::mutex& ReadMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

uint64_t ArchiveMaxParsedBytes() {
    try {
        return Gateway::System::Settings::Instance().GetUInt(kArchiveMaxParsedBytesKey);
    } catch (...) {
        return kDefaultArchiveMaxParsedBytes;
    }
}

json ReadArchive(const fs::path& archive, std::string* error) {
    const auto refuse = [error](const std::string& why) -> json {
        if (error != nullptr) *error = why;
        return nullptr;
    };
    try {
        const uint64_t limit = ArchiveMaxBytes();
        const uint64_t parsedLimit = ArchiveMaxParsedBytes();
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(archive.c_str(), "rbe"));
        if (!file) return refuse("the archive cannot be read");
        std::lock_guard<std::mutex> one(ReadMutex());
        BzipText text(file.get(), limit);
        uint64_t parsed = 0;
        const json::parser_callback_t bound = [&](int, json::parse_event_t event, json& value) {
            switch (event) {
                case json::parse_event_t::key: parsed += kMemberCost + StringCost(value); break;
                case json::parse_event_t::value: parsed += kValueCost + (value.is_string() ? StringCost(value) : 0); break;
                case json::parse_event_t::object_start:
                case json::parse_event_t::array_start: parsed += kContainerCost; break;
                default: break;
            }
            if (parsed > parsedLimit)
                throw TooLargeParsed("the archive's document takes more than " + std::to_string(parsedLimit) +
                                     " bytes once read (" + kArchiveMaxParsedBytesKey + ")");
            return true;
        };
        json document;
        try {
            document = json::parse(std::istreambuf_iterator<char>(&text), std::istreambuf_iterator<char>(), bound, false);
        } catch (const TooLargeParsed& e) {
            return refuse(e.what());
        } catch (const libcpp::JsonBoundsError& e) {
            return refuse(e.what());
        }
        switch (text.Result()) {
            case BzipText::Outcome::OverLimit:
                return refuse("the archive decompresses to more than " + std::to_string(limit) + " bytes (" +
                              kArchiveMaxBytesKey + ")");
            case BzipText::Outcome::Ended: break;
            default: return refuse("the archive is no whole bzip2 stream");
        }
        if (document.is_discarded()) return refuse("the archive holds no JSON document");
        return document;
    } catch (const std::bad_alloc&) {
        return refuse("no memory to read the archive");
    } catch (const std::exception& e) {
        return refuse(std::string("the archive cannot be read: ") + e.what());
    }
}

bool PackSessionArchive(const fs::path& sessionDir, const fs::path& archive, bool removeDir) {
    try {
        if (!Pack(sessionDir, archive)) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (removeDir) {
        std::error_code ignored;
        fs::remove_all(sessionDir, ignored);
    }
    return true;
}

bool UnpackSessionArchive(const fs::path& archive, const fs::path& destDir) {
    return UnpackSessionDocument(ReadArchive(archive), destDir);
}

bool UnpackSessionDocument(const json& document, const fs::path& destDir) {
    if (document.empty()) return false;  // null, [] or {}
    if (document.value("schema", std::string()) != kArchiveSchema) return false;
    std::error_code ec;
    fs::create_directories(destDir, ec);
    if (ec) return false;
    if (!WriteJsonFile(destDir / kSessionFile, document.at("session"))) return false;
    for (const json& snapshot : document.at("snapshots")) {
        const std::string name = snapshot.value("dir_name", std::string());
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
        const fs::path dir = destDir / name;
        fs::create_directories(dir, ec);
        if (ec) return false;
        if (!WriteJsonFile(dir / kMetaFile, snapshot.at("meta"))) return false;
        if (!WriteJsonFile(dir / kValuesFile, snapshot.at("values"))) return false;
    }
    return true;
}

}  // namespace simhist
