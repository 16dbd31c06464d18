#pragma once
// Compares a text with its golden file. With LUMOX_UPDATE_GOLDEN set in the environment the file
// is rewritten from the text instead, after a reviewed change, and the test is reported skipped,
// never passed: a run that rewrote the files proves nothing about them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace lumox::test {

inline void CompareWithGoldenFile(const std::string& text, const std::filesystem::path& golden) {
    if (std::getenv("LUMOX_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden) << text;
        GTEST_SKIP() << "golden file rewritten: " << golden.string() << " (unset LUMOX_UPDATE_GOLDEN to compare)";
    }
    EXPECT_EQ(TempDir::Read(golden), text) << "golden file " << golden.string();
}

}  // namespace lumox::test
