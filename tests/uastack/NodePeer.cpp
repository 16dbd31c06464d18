/*
 * Runs node scripts through a shell and hands back their output and exit code, and turns bytes
 * into hex text and back. RunNode changes to the peer's directory first, so scripts are named
 * relative to it, and quotes what it puts into the command line.
 */
#include "NodePeer.h"

#include "support/TempDir.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

namespace lumox::test::uastack {

namespace {
std::filesystem::path PeerDir() { return SourcePath("tests/uastack/node"); }

// A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
// added and the string opened again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}
}  // namespace

bool NodePeerAvailable() {
    return std::filesystem::exists("/usr/bin/node") &&
           std::filesystem::exists(PeerDir() / "node_modules" / "node-opcua-client");
}

NodeResult RunNode(const std::string& script, const std::vector<std::string>& args, int timeoutSeconds) {
    std::string cmd = "cd " + Quote(PeerDir().string()) + " && timeout " + std::to_string(timeoutSeconds) +
                      " /usr/bin/node " + Quote(script);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " 2>&1";
    NodeResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    // A shell ended by a signal has no exit code and gives -1, as does a failed popen.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Two digits make a byte, and a last digit without a partner is left out: "0aff1" gives 10 and
    // 255.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace lumox::test::uastack
