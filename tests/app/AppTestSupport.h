#pragma once
// Shared set-up of the program-side tests: the settings of a unit living in a temp dir.
#include "runtime/Settings.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>

#include <fstream>
#include <stdexcept>

namespace lumox::test {

// Writes a whole file at an absolute path (parent directories created).
inline void WriteFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Points the directory settings of the program at a fresh temp dir ("var" and "etc") and
// declares the few other keys the components read, with the option table's defaults.
class UnitDirs {
public:
    UnitDirs() {
        auto& s = Gateway::System::Settings::Instance();
        s.Clear();
        std::filesystem::create_directories(Var() / "errors");
        std::filesystem::create_directories(Var() / "stats");
        std::filesystem::create_directories(Etc());
        s.Set("var.lumox.path", Var());
        s.Set("etc.lumox.path", Etc());
        s.Set("cmd.path", Var());
        s.Set("path.errors", Var() / "errors");
        s.Set("db.sqlite.delete.path", Var() / "cleardb_1");
        s.Set("protocol.session.retry-period", std::string("00:15:00"));
        s.Set("protocol.session.period", std::string("24:00:00"));
        s.Set("protocol.session.connect-timeout", std::string("00:05:00"));
    }
    ~UnitDirs() { Gateway::System::Settings::Instance().Clear(); }

    std::filesystem::path Var() const { return dir_.Path() / "var"; }
    std::filesystem::path Etc() const { return dir_.Path() / "etc"; }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace lumox::test
