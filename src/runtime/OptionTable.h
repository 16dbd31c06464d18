#pragma once
// The program's option table: every setting key with its type, default and help text, in the
// groups that the command line and the options files are parsed against.
#include <boost/any.hpp>
#include <boost/program_options/options_description.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace boost {
// A path option takes its whole text, blanks included. Declared here so that every user of a
// path option value sees the same parser.
void validate(boost::any& v, const std::vector<std::string>& values, std::filesystem::path*, int);
}  // namespace boost

namespace Gateway::System {

enum class OptionKind { Path, Text, UInt, UShort, Int, Bool, Switch, Flag, Double, Float };

// Which directory setting a relative default path is resolved against.
enum class OptionBase { None, VarDir, ConfDir };

enum class OptionGroup {
    Generic,      // "help", "conf-path": command line only, shown by "help"
    ConfigFile,   // "Configuration file": options files and command line, shown by "help"
    Hidden,       // "Hidden options": options files and command line, not shown
    CommandLine,  // command line only, not shown
};

struct OptionSpec {
    const char* key;
    OptionKind kind;
    const char* defaultText;  // nullptr: no default (the key is declared without a value)
    const char* help;
    OptionGroup group;
    OptionBase base = OptionBase::None;
};

// Settings that hold the fixed directories of the program.
inline constexpr const char* kVarDirKey = "var.lumox.path";
inline constexpr const char* kConfDirKey = "etc.lumox.path";
inline constexpr const char* kDefaultVarDir = "/var/local/lumox";
inline constexpr const char* kDefaultConfDir = "/usr/local/etc/lumox";

const std::vector<OptionSpec>& OptionTable();
const OptionSpec* FindOption(const std::string& key);

struct OptionGroups {
    boost::program_options::options_description generic{"Generic options"};
    boost::program_options::options_description config{"Configuration file"};
    boost::program_options::options_description hidden{"Hidden options"};
    boost::program_options::options_description commandLine{"Command line options"};

    // Everything the command line accepts.
    boost::program_options::options_description AllOptions() const;
    // What the options files accept: "Configuration file" and "Hidden options".
    boost::program_options::options_description FileOptions() const;
    // What "help" prints.
    boost::program_options::options_description Visible() const;
};

OptionGroups BuildOptionGroups();

// The default of a table entry as a typed value (a default path with a base resolved against
// the standard directory); empty when the entry has none.
boost::any DefaultValue(const OptionSpec& spec);

}  // namespace Gateway::System
