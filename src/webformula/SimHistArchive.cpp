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

// Decompressed text held in blocks, so that growing it never copies what is there and the
// peak stays near the text's own size.
class Blocks {
public:
    explicit Blocks(uint64_t limit) : limit_(limit) {}

    // Free space for more output; null when the limit is reached.
    char* Space(std::size_t& size) {
        if (blocks_.empty() || used_.back() == capacity_.back()) {
            const uint64_t room = limit_ + 1 - reserved_;  // one byte past the limit shows excess
            if (room == 0) return nullptr;
            const std::size_t want = blocks_.empty() ? kFirstBlock : std::min(capacity_.back() * 2, kLargestBlock);
            const std::size_t capacity = static_cast<std::size_t>(std::min<uint64_t>(want, room));
            blocks_.emplace_back(new char[capacity]);
            capacity_.push_back(capacity);
            used_.push_back(0);
            reserved_ += capacity;
        }
        size = capacity_.back() - used_.back();
        return blocks_.back().get() + used_.back();
    }
    void Commit(std::size_t n) {
        used_.back() += n;
        total_ += n;
    }
    bool OverLimit() const { return total_ > limit_; }

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator(const Blocks* blocks, std::size_t block) : blocks_(blocks), block_(block) { Skip(); }
        reference operator*() const { return blocks_->blocks_[block_][pos_]; }
        Iterator& operator++() {
            ++pos_;
            Skip();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& o) const { return block_ == o.block_ && pos_ == o.pos_; }
        bool operator!=(const Iterator& o) const { return !(*this == o); }

    private:
        void Skip() {
            while (block_ < blocks_->used_.size() && pos_ == blocks_->used_[block_]) {
                ++block_;
                pos_ = 0;
            }
        }
        const Blocks* blocks_;
        std::size_t block_;
        std::size_t pos_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, blocks_.size()); }
    // Each filled block in order.
    template <class Visit>
    void EachPiece(Visit visit) const {
        for (std::size_t i = 0; i < blocks_.size(); ++i) visit(std::string_view(blocks_[i].get(), used_[i]));
    }

private:
    static constexpr std::size_t kFirstBlock = 64 * 1024;
    static constexpr std::size_t kLargestBlock = 4 * 1024 * 1024;
    uint64_t limit_;
    uint64_t reserved_ = 0;
    uint64_t total_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::size_t> capacity_;
    std::vector<std::size_t> used_;
};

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

// Decompresses the first bzip2 stream of the file into the blocks; false when the file is
// empty or unreadable, the data is not bzip2 or ends early, or the text passes the limit.
bool Decompress(const fs::path& archive, Blocks& text) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(archive.c_str(), "rbe"));
    if (!file) return false;
    Decompressor bz;
    if (!bz.open) return false;
    std::vector<char> input(64 * 1024);
    bool sawInput = false;
    bool atEnd = false;
    for (;;) {
        if (bz.stream.avail_in == 0 && !atEnd) {
            const std::size_t n = std::fread(input.data(), 1, input.size(), file.get());
            if (n < input.size()) {
                if (std::ferror(file.get())) return false;
                atEnd = true;
            }
            sawInput = sawInput || n > 0;
            bz.stream.next_in = input.data();
            bz.stream.avail_in = static_cast<unsigned int>(n);
        }
        if (!sawInput) return false;
        std::size_t room = 0;
        char* out = text.Space(room);
        if (out == nullptr) return false;
        const unsigned int offered = static_cast<unsigned int>(std::min<std::size_t>(room, UINT_MAX));
        bz.stream.next_out = out;
        bz.stream.avail_out = offered;
        const int rc = BZ2_bzDecompress(&bz.stream);
        const unsigned int produced = offered - bz.stream.avail_out;
        text.Commit(produced);
        if (rc == BZ_STREAM_END) return !text.OverLimit();
        if (rc != BZ_OK) return false;
        if (atEnd && bz.stream.avail_in == 0 && produced == 0) return false;  // the stream ends early
    }
}

}  // namespace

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

json ReadArchive(const fs::path& archive) {
    try {
        const uint64_t limit = ArchiveMaxBytes();
        Blocks text(limit);
        if (!Decompress(archive, text)) return nullptr;
        // Uploaded from outside: nested no deeper than any JSON text read from outside.
        libcpp::JsonBoundsScanner bounds(libcpp::JsonBounds{static_cast<std::size_t>(limit), libcpp::JsonBounds().maxDepth});
        text.EachPiece([&bounds](std::string_view piece) { bounds.Feed(piece); });
        json document = json::parse(text.begin(), text.end(), nullptr, false);
        if (document.is_discarded()) return nullptr;
        return document;
    } catch (...) {
        return nullptr;
    }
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
