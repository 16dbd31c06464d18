#pragma once
// Runs scripts of the node-opcua test peer (installed by scripts/deps/uastack.sh).
#include <string>
#include <vector>

namespace lumox::test::uastack {

// True when node and the peer's packages are installed.
bool NodePeerAvailable();

struct NodeResult {
    int exitCode = -1;
    std::string out;   // standard output and standard error
};

// Runs `node <script> <args...>` in tests/uastack/node with a time limit in seconds.
NodeResult RunNode(const std::string& script, const std::vector<std::string>& args, int timeoutSeconds = 60);

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const std::vector<uint8_t>& bytes);

}  // namespace lumox::test::uastack
