/*
 * Checks how Settings answers reads: an undeclared key throws std::out_of_range, a declared key
 * without a value or a read as the wrong type throws bad_any_cast, and a path can also be read as
 * text.
 */
#include "runtime/Settings.h"

#include <gtest/gtest.h>

using Gateway::System::Settings;

TEST(Settings, UndeclaredKeyThrowsOutOfRange) {
    Settings s;
    try {
        s.GetUInt("no.such.key");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("map::at", e.what());
    }
}

TEST(Settings, DeclaredWithoutValueOrWrongTypeIsBadCast) {
    Settings s;
    s.Declare("hw-conf");
    s.Declare("thread.count", uint32_t(2));
    EXPECT_THROW(s.GetPath("hw-conf"), boost::bad_any_cast);
    EXPECT_THROW(s.GetString("thread.count"), boost::bad_any_cast);
    EXPECT_EQ(2u, s.GetUInt("thread.count"));
    EXPECT_TRUE(s.IsDefaulted("thread.count"));
}

TEST(Settings, PathReadsAsText) {
    Settings s;
    s.Declare("conf.xml.path", std::filesystem::path("/setup.xml"));
    EXPECT_EQ("/setup.xml", s.GetString("conf.xml.path"));
    EXPECT_STREQ("/setup.xml", s.GetCStr("conf.xml.path"));
    // Set replaces the declared default, and from then on the key no longer counts as defaulted.
    s.Set("conf.xml.path", std::filesystem::path("/x.xml"));
    EXPECT_FALSE(s.IsDefaulted("conf.xml.path"));
    EXPECT_EQ("/x.xml", s.GetPath("conf.xml.path").string());
}
