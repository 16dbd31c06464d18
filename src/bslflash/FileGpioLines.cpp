/*
 * Simulates GPIO outputs by logging to a text file instead of driving pins. The constructor loads
 * the known lines once, lookups and requests use that map, and each output it hands out appends
 * its own rows to the same events file.
 */
#include "bslflash/FileGpioLines.h"

#include <fstream>
#include <sstream>

#include "bslflash/BslError.h"

namespace bsl {

namespace {

void Append(const std::string& path, const std::string& row)
{
    std::ofstream out(path, std::ios::app);
    // A failed open also leaves the stream in error, so the single check below covers both opening
    // and writing.
    out << row << '\n';
    if (!out) {
        throw GpioError("cannot write " + path);
    }
}

class FileOutput : public OutputLine {
public:
    FileOutput(std::string name, std::string eventsPath) : name_(std::move(name)), eventsPath_(std::move(eventsPath)) {}
    ~FileOutput() override
    {
        // Append can throw, and an exception must not leave a destructor.
        try {
            Release();
        } catch (...) {
        }
    }

    void Set(int value) override { Append(eventsPath_, "set " + name_ + " " + std::to_string(value)); }

    void Release() override
    {
        if (!released_) {
            // Set before the write, so the destructor doesn't try again after a failed Release.
            released_ = true;
            Append(eventsPath_, "release " + name_);
        }
    }

private:
    std::string name_;
    std::string eventsPath_;
    bool released_ = false;
};

}  // namespace

FileGpioLines::FileGpioLines(std::string path) : eventsPath_(path + ".events")
{
    std::ifstream in(path);
    if (!in) {
        throw BslError("cannot read GPIO line file " + path);
    }
    std::string row;
    while (std::getline(in, row)) {
        std::istringstream fields(row);
        std::string name;
        LineLocation location;
        // Rows that don't parse are skipped; for a repeated name the last row wins.
        if (fields >> name >> location.chip >> location.offset) {
            lines_[name] = location;
        }
    }
}

std::optional<LineLocation> FileGpioLines::Find(const std::string& name)
{
    const auto it = lines_.find(name);
    if (it == lines_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::unique_ptr<OutputLine> FileGpioLines::RequestOutput(const std::string& name, bool activeLow, int initial)
{
    if (lines_.count(name) == 0) {
        throw GpioError(name + ": not found");
    }
    Append(eventsPath_, "request " + name + " " + std::to_string(initial) + (activeLow ? " active-low" : " active-high"));
    return std::make_unique<FileOutput>(name, eventsPath_);
}

}  // namespace bsl
