// The bridge from the stack's log hook to log4cxx: level and category mapping, whole messages.
#include "uastack/LogBridge.h"
#include "uastack/Ua.h"

#include "support/LogCapture.h"

#include <log4cxx/logger.h>

#include <gtest/gtest.h>


using namespace Gateway::Protocol::OpcUa;

namespace {

// The members are built in the order declared: the appender gives the logger, and the record takes
// a raw pointer to that logger. Another order would use a member before it is built.
class LogBridgeTest : public ::testing::Test {
protected:
    LogBridgeTest() : appender("uastack.test.bridge"), logger(appender.Logger()), record(MakeLumoxUaLogger(logger.get())) {
        // Without this the records would also go to the appenders of the parent loggers.
        logger->setAdditivity(false);
    }

    // Turns its arguments into the va_list the hook takes. Level and category are plain ints, so
    // that a case can pass a value such as -1 that names no level.
    void Log(int level, int category, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        record.log(record.context, static_cast<UA_LogLevel>(level), static_cast<UA_LogCategory>(category), fmt, ap);
        va_end(ap);
    }

    lumox::test::LogCapture appender;
    log4cxx::LoggerPtr logger;
    UA_Logger record;
};

}  // namespace

TEST_F(LogBridgeTest, LevelsAndCategoriesMapAsTabled) {
    logger->setLevel(log4cxx::Level::getTrace());
    struct Case {
        int level;
        int category;
        log4cxx::LevelPtr expected;   // null: no record
        const char* prefix;
    };
    // Levels 0 to 2 share TRACE, while 6 and -1 lie outside the mapped range and give no record.
    // The row {3, 6} expects a WARN record that reads "securitypolicy value 42 of x".
    const Case cases[] = {
        {0, 0, log4cxx::Level::getTrace(), "network "},
        {1, 1, log4cxx::Level::getTrace(), "channel "},
        {2, 2, log4cxx::Level::getTrace(), "session "},
        {3, 3, log4cxx::Level::getWarn(), "server "},
        {4, 4, log4cxx::Level::getError(), "client "},
        {5, 5, log4cxx::Level::getFatal(), "userland "},
        {3, 6, log4cxx::Level::getWarn(), "securitypolicy "},
        {6, 3, nullptr, ""},
        {-1, 3, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.category));
        // The appender still holds the records of earlier rows, so each row is judged by the
        // difference.
        const size_t before = appender.Records().size();
        Log(c.level, c.category, "value %d of %s", 42, "x");
        const auto records = appender.Records();
        if (!c.expected) {
            EXPECT_EQ(records.size(), before);
            continue;
        }
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(records.back().level, c.expected->toString());
        EXPECT_EQ(records.back().message, std::string(c.prefix) + "value 42 of x");
    }
}

TEST_F(LogBridgeTest, StackInfoIsDroppedAboveTrace) {
    logger->setLevel(log4cxx::Level::getDebug());
    // An info becomes TRACE, which is below DEBUG, so the logger drops it; the warning passes.
    Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SERVER, "started");
    EXPECT_TRUE(appender.Records().empty());
    Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SERVER, "careful");
    ASSERT_EQ(appender.Records().size(), 1u);
}

TEST_F(LogBridgeTest, LongMessagesAreLoggedWhole) {
    logger->setLevel(log4cxx::Level::getTrace());
    const std::string big(5000, 'z');
    // With its prefix the text has 8 + 5000 + 4 = 5012 characters; a message cut short would lose
    // its "|end".
    Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_NETWORK, "%s|%s", big.c_str(), "end");
    ASSERT_EQ(appender.Records().size(), 1u);
    EXPECT_EQ(appender.Records()[0].message, "network " + big + "|end");
}

TEST_F(LogBridgeTest, RecordHasANoOpCleanUp) {
    ASSERT_NE(record.clear, nullptr);
    record.clear(record.context);   // the logger belongs to the protocol: nothing happens
    Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SERVER, "still here");
    EXPECT_EQ(appender.Records().size(), 1u);
}
