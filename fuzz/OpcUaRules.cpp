// The rules file of the OPC UA server ("rules-<protocol id>.xml") as the server reads it at
// start: loaded (a file that does not parse is kept aside and replaced), then every stored rule
// read back as the start reads it before applying it again (its id, kind and arguments), and its
// first-added time as the rule's variable reads it. The file lives in a directory of this process.
#include "FuzzSupport.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "opcua/ServerContext.h"

using Gateway::Protocol::OpcUa::ServerDetail::serverContext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::ScratchDir dir("opcua-rules");
    static const std::filesystem::path root = dir.Fresh();
    if (size > 65536) return 0;
    const std::filesystem::path path = root / "rules-opcua_1.xml";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    serverContext context(path, "opcua_1");
    context.SetLogger(log4cxx::Logger::getLogger("fuzz.opcua.rules"));
    context.LoadRules();
    const int count = context.RuleCount();
    for (int i = 0; i < count; ++i) {
        uint32_t ruleId = 0;
        std::string type;
        std::vector<int64_t> args;
        try {
            context.StoredRule(i, ruleId, type, args);
            (void)context.RuleTime(ruleId, 0);
        } catch (const std::exception&) {
            // The rule stays in the file, inactive.
        }
    }
    // Whatever was kept aside is not needed again.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored))
        std::filesystem::remove(entry.path(), ignored);
    return 0;
}
