#pragma once
// The python3-websockets peer of the redundancy link (peers/redundancy_peer.py) with the
// arguments given.
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace lumox::test {

inline std::unique_ptr<ChildProcess> RedundancyPeerProcess(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {SystemPython(), SourcePath("tests/core/peers/redundancy_peer.py").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(argv);
}

}  // namespace lumox::test
