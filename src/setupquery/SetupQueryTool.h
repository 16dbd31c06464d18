#pragma once
// setupquery: prints what an XML setup says about the objects a key names. The edition a
// build is made for decides the question.
#include <ostream>
#include <string>
#include <vector>

namespace SetupQueryTool {

enum class Edition { Kdr, Vxq, Vx3e };

// Runs the tool: args are the command-line arguments without the program name. Returns the
// exit status.
int Run(Edition edition, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace SetupQueryTool
