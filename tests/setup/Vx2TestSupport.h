/*
 * Helpers for tests that need a binary setup object or a binary setup file. The files come from a
 * Python script run as a separate process, so the expected bytes do not depend on the C++ code
 * under test. MakeFile() writes a scenario into the temporary directory and returns its path; a
 * test can then read the bytes, change some and write them back.
 */
#pragma once
// A binary setup that can be instantiated, and the independent file generator.
#include "setup/Vx2Setup.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumox::test::setup {

class PlainVx2Setup : public CVx2Setup {
public:
    // Does nothing, so whatever a test sees in the structures was not put there by this override.
    void fillGatewaySetupStructures() override {}
    CSetupChannel* GetSystemChannel() override { return nullptr; }
    unsigned GetQnvVersion() override { return 0; }
    SetupNode& GetSetupNode() override { throw std::logic_error("no setup node"); }
};

// Runs the generator script: "make <scenario> <file>" or "check <file>" (its output is returned).
inline std::string RunGenerator(const std::string& args, const TempDir& dir) {
    const std::string script = SourcePath("tests/setup/vx2gen.py").string();
    const std::string out = (dir / "gen.out").string();
    // The arguments go to the shell as given, so a caller must quote its own paths, as MakeFile()
    // does. Only standard output is captured.
    const std::string command = std::string(SystemPython()) + " '" + script + "' " + args + " > '" + out + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("generator failed: " + command);
    std::string text = TempDir::Read(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

inline std::string MakeFile(const std::string& scenario, const TempDir& dir) {
    const std::string file = (dir / (scenario + ".bin")).string();
    RunGenerator("make " + scenario + " '" + file + "'", dir);
    return file;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    // A file that cannot be opened gives an empty vector, not an exception.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lumox::test::setup
