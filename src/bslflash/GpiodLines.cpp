/*
 * Finds GPIO lines by name through libgpiod and hands them out as objects that own the request for
 * the line. Every call looks the name up again, and nothing is cached. Library errors while
 * requesting or setting a line become GpioError with the line's name in front, while an error
 * during lookup counts as a line that is not there.
 */
#include "bslflash/GpiodLines.h"

#include <gpiod.hpp>

#include "bslflash/BslError.h"

namespace bsl {

namespace {

gpiod::line FindLine(const std::string& name)
{
    try {
        return gpiod::find_line(name);
    } catch (const std::exception&) {
        return gpiod::line();  // no chips readable: the line is not there
    }
}

class GpiodOutput : public OutputLine {
public:
    GpiodOutput(gpiod::line line, std::string name) : line_(std::move(line)), name_(std::move(name)) {}
    ~GpiodOutput() override
    {
        // An exception leaving a destructor would end the program, so a failed release is dropped
        // here.
        try {
            Release();
        } catch (...) {
        }
    }

    void Set(int value) override
    {
        try {
            line_.set_value(value);
        } catch (const std::exception& e) {
            throw GpioError(name_ + ": " + e.what());
        }
    }

    void Release() override
    {
        // The check makes a second call harmless: the destructor calls this again after an
        // explicit release.
        if (line_ && line_.is_requested()) {
            line_.release();
        }
    }

private:
    gpiod::line line_;
    std::string name_;
};

}  // namespace

std::optional<LineLocation> GpiodLines::Find(const std::string& name)
{
    gpiod::line line = FindLine(name);
    if (!line) {
        return std::nullopt;
    }
    return LineLocation{line.get_chip().name(), line.offset()};
}

std::unique_ptr<OutputLine> GpiodLines::RequestOutput(const std::string& name, bool activeLow, int initial)
{
    gpiod::line line = FindLine(name);
    if (!line) {
        throw GpioError(name + ": not found");
    }
    gpiod::line_request request;
    request.consumer = kGpioConsumer;
    request.request_type = gpiod::line_request::DIRECTION_OUTPUT;
    if (activeLow) {
        request.flags = gpiod::line_request::FLAG_ACTIVE_LOW;
    }
    try {
        // The starting level goes in with the request, so the line does not first become an output
        // at some other level.
        line.request(request, initial);
    } catch (const std::exception& e) {
        throw GpioError(name + ": " + e.what());
    }
    return std::make_unique<GpiodOutput>(std::move(line), name);
}

}  // namespace bsl
