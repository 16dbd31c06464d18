/*
 * Checks which kind of event buffer the factory builds for a type and two switches. One test runs
 * a table of cases, tells a memory buffer from the other kind by a dynamic_cast, and checks that
 * the id is passed on.
 */
#include "StorageFixture.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/EventBufferFactory.h"
#include "storage/MemoryBuffer.h"

#include <gtest/gtest.h>

using namespace lumox::test;

namespace {

struct ChoiceCase {
    const char* type;
    bool inRam;
    bool aiCnToMemory;
    bool memory;
};

TEST(EventBufferFactory, ChoosesByTypeAndSwitches) {
    StorageDir s;
    auto context = s.Open();
    // The cases expect memory when inRam is set, or when aiCnToMemory is set for AI or CN: DI with
    // aiCnToMemory alone stays out of memory.
    const ChoiceCase cases[] = {
        {"AI", false, true, true},  {"CN", false, true, true},   {"AI", false, false, false},
        {"DI", false, true, false}, {"DI", true, false, true},   {"DO", false, false, false},
        {"AI", true, false, true},
    };
    for (const auto& c : cases) {
        const std::string xml = std::string("<Buffer id=\"") + c.type + "_1\"/>";
        auto buffer = Gateway::Database::CreateEventBuffer(std::string(c.type) + "_1", XmlConfig::XMLNodeExt(xml.c_str()),
                                                           c.type, c.inRam, c.aiCnToMemory);
        const bool memory = dynamic_cast<Gateway::Database::MemoryBuffer*>(buffer.get()) != nullptr;
        EXPECT_EQ(memory, c.memory) << c.type << " " << c.inRam << " " << c.aiCnToMemory;
        EXPECT_EQ(buffer->GetId(), std::string(c.type) + "_1");
    }
}

}  // namespace
