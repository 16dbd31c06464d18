// The integral filter's time file ("integral_time" under the variable data directory), which
// every step of every integral reads anew for its maximum step: the input is the file's content.
// One integral without a switch (always on) is made once per process, on a clock that moves
// 90 s per step, so that the maximum step read decides each step; each input is written to the
// file and goes through two steps, with values that are a number and not a number. The program
// checks that a step never counts more than the maximum step the file leaves.
#include "FuzzSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "database/Events.h"
#include "filter/FilterBase.h"
#include "formula/Integral.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"

namespace {

using Gateway::Filter::Integral;

// The sum each step passes on.
class LastSum : public Gateway::Filter::FilterBase {
public:
    LastSum() : FilterBase("sum", "LastSum") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override { sum = event->GetDouble(); }
    double sum = 0.0;
};

constexpr int64_t kStepMs = 90000;

struct Setup {
    Setup() : dir("integral") {
        const std::filesystem::path& root = dir.Fresh();
        Gateway::System::Settings::Instance().Set("var.lumox.path", boost::any(root.string()));
        file = root / "integral_time";
        Integral::SetClock([this] { return now; });
        integral = std::make_unique<Integral>(nullptr, Gateway::ObjectLocator::Instance());
        auto next = std::make_unique<LastSum>();
        last = next.get();
        integral->AddNext(std::move(next));
    }
    lumox::fuzz::ScratchDir dir;
    std::filesystem::path file;
    int64_t now = 1700000000000;
    std::unique_ptr<Integral> integral;
    LastSum* last = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Setup setup;
    if (size > 4096) return 0;
    if (FILE* f = std::fopen(setup.file.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (const double value : {1.0, std::nan("")}) {
        setup.now += kStepMs;
        const double before = setup.last->sum;
        setup.integral->Call(boost::shared_ptr<Gateway::Value::EventInterface>(
            new Gateway::Value::AnalogEvent(Gateway::Value::AnalogValueImpl(value), 0)));
        // A number adds (step in seconds) x 1; the step is the elapsed time or the maximum step.
        const double added = setup.last->sum - before;
        const double limit = static_cast<double>(std::min<uint64_t>(Integral::GetMaxStep(), kStepMs)) / 1000.0;
        if (!std::isnan(value) && std::fabs(added - limit) > 1e-9 * (1.0 + std::fabs(setup.last->sum))) std::abort();
    }
    return 0;
}
