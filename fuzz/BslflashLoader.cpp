// The MSP430 bootstrap loader's replies as bslflash takes them: the whole program runs (its
// options, the image, the entry sequence on the reset and test lines, then up to five attempts
// of its steps), and every byte it reads from its transport comes from the input. The first
// input byte chooses the steps (bits 0-1: write the image and verify it, read the memory, read
// the loader's own memory, only the device id) and the transport (bit 2: the I2C bus, whose
// every read is one transfer; else the serial line, read in segments); a read past the input's end
// times out, as a silent loader does.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bslflash/ComIf.h"
#include "bslflash/GpioLines.h"
#include "bslflash/Loader.h"

namespace {

class Replies : public bsl::comif {
public:
    Replies(const uint8_t* data, std::size_t size, bool inSegments) : data_(data), size_(size), inSegments_(inSegments) {}
    bool Open() override { return true; }
    void Close() override {}
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
        bool timedOut = false;
        return ReadWithLimit(buffer, count, std::chrono::milliseconds(0), timedOut);
    }
    std::size_t ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds,
                              bool& timedOut) override {
        const std::size_t n = std::min(count, size_ - at_);
        if (n != 0) std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        if (n < count) timedOut = true;
        return n;
    }
    bool WriteByte(std::uint8_t) override { return true; }
    bool Write(const std::uint8_t*, std::size_t) override { return true; }
    bool ReadsInSegments() const override { return inSegments_; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool inSegments_;
};

class Line : public bsl::OutputLine {
public:
    void Set(int) override {}
    void Release() override {}
};

class Lines : public bsl::GpioLines {
public:
    std::optional<bsl::LineLocation> Find(const std::string&) override { return bsl::LineLocation{"gpiochip0", 1}; }
    std::unique_ptr<bsl::OutputLine> RequestOutput(const std::string&, bool, int) override {
        return std::make_unique<Line>();
    }
};

// An image of two sections, the second the interrupt vectors (the loader's password).
std::string ImageFile() {
    const std::string path = lumox::fuzz::ProcessPath("bslflash-image.txt");
    std::ofstream out(path);
    const auto section = [&out](const char* start, int count, const char* even, const char* odd) {
        out << start << "\n";
        for (int i = 0; i < count; ++i) out << (i % 2 ? odd : even) << (i % 16 == 15 || i + 1 == count ? "\n" : " ");
    };
    section("@C000", 80, "3F", "40");
    section("@FFE0", 32, "00", "C0");
    out << "q\n";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = ImageFile();
    if (size < 1 || size > 8192) return 0;
    const uint8_t choice = data[0];
    auto replies = std::make_shared<Replies>(data + 1, size - 1, (choice & 4) == 0);
    std::vector<std::string> args;
    if (choice & 4) {
        args = {"bslflash", "--i2c-dev", "/dev/i2c-fuzz"};
    } else {
        args = {"bslflash", "--tty-dev", "/dev/ttyFUZZ"};
    }
    switch (choice & 3) {
        case 0: args.insert(args.end(), {"--binary", image}); break;
        case 1: args.insert(args.end(), {"--read", "--binary", image}); break;
        case 2: args.insert(args.end(), {"--bsl-read", "--binary", image}); break;
        default: args.insert(args.end(), {"--bsl-id", "--binary", image}); break;
    }
    Lines lines;
    std::ostringstream out;
    std::ostringstream err;
    bsl::LoaderEnvironment environment{
        lines, [replies](const bsl::LoaderOptions&, std::ostream&) -> std::shared_ptr<bsl::comif> { return replies; },
        [](std::chrono::microseconds) {}, out, err};
    bsl::RunLoader(args, environment);
    return 0;
}
