#pragma once
// A large IED for the benchmarks: the simulated IED of the large model (LargeModelText), served
// by an mmsprovd of the build (debug mode, log to /dev/null) with one association of the process.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ProviderDaemon.h"
#include "iec61850/LargeModelText.h"

namespace lumox::bench {

class LargeProvider {
public:
    LargeProvider(int nodes, int objects)
        : daemon_(std::filesystem::temp_directory_path() / ("lumox-large-ied-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(nodes) + "x" + std::to_string(objects))) {
        std::ofstream(daemon_.Dir() / "model.json") << lumox::test::LargeModelText(nodes, objects);
        daemon_.Start((daemon_.Dir() / "model.json").string(), "--pause-ms=100");
    }

    uint16_t Port() const { return daemon_.Port(); }
    // An association of this process with the IED (iec61850_init called once before).
    int Associate() const { return daemon_.Associate(10000); }

private:
    ProviderDaemon daemon_;
};

}  // namespace lumox::bench
