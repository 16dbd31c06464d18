// The shared library shows exactly its C interface, unmangled, under its soname.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The command's exit status is not looked at. If the pipe cannot be opened or the tool is missing,
// the text comes back empty and the comparisons in the tests fail.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

}  // namespace

TEST(MmsprovExports, ExactlyTheCInterface) {
    // With undefined symbols left out, each line has three words: address, type and name. An
    // undefined symbol has no address and would shift the words read after it.
    std::istringstream lines(Output(std::string("nm -D --defined-only ") + MMSPROV_LIBRARY));
    std::set<std::string> names;
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    const std::set<std::string> expected = {
        "UserConnections", "ConnectionsMutex", "UeInit",
        "iec61850_init", "iec61850_version", "iec61850_associate", "iec61850_release", "iec61850_test",
        "iec61850_getServerDirectory", "iec61850_getLogicalDeviceDirectory", "iec61850_getLogicalNodeDirectory",
        "iec61850_getDataSetDirectory", "iec61850_getDataValues", "iec61850_setDataValues",
        "iec61850_getDataDefinition", "iec61850_getBrcbValues", "iec61850_setBrcbValues",
        "iec61850_getUrcbValues", "iec61850_setUrcbValues", "iec61850_getGocbValues", "iec61850_select",
        "iec61850_selectWithValue", "iec61850_operate", "iec61850_cancel", "iec61850_createDataSet",
        "iec61850_deleteDataSet", "iec61850_report", "iec61850_reportMms", "iec61850_reportQueueSize",
        "iec61850_getFileAttributeValues", "iec61850_getFile", "iec61850_deleteFile", "iec61850_getUtcTime",
        "mms_read", "mms_write", "mmsprov_set_io_limit",
    };
    // Comparing whole sets catches both a missing function and an extra one; a C++ function
    // exported by accident would show up under its mangled name.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.count("socket_read") + names.count("socket_write") + names.count("requestConfirmation"), 0u);
}

TEST(MmsprovExports, Soname) {
    // The line break is part of the search, so a longer soname such as libmmsprov.so.0.1 would not
    // pass.
    EXPECT_NE(Output(std::string("objdump -p ") + MMSPROV_LIBRARY).find("SONAME               libmmsprov.so.0\n"),
              std::string::npos);
}
