// The live log on the websocket, in process: the kept events a page has not seen, then each new
// one; leaving; the level of detail; and messages that are not valid UTF-8.
#include "WsPagesFixture.h"

#include "web/WebSocketAppender.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace webtest;

namespace {

// Drives the live log end to end: the tests log through log4cxx, the server's appender numbers and
// keeps the events, and pages that fetch "log.capture" read them back over their websocket. A page
// names the index to start from and gets a reply first, then the events. Several tests use a ping
// as a fence: when the pong is the very next message, nothing else was sent to the page before it.
// The root logger belongs to the whole process, so its level is saved, set to INFO for the test
// and put back afterwards.
class WsLogTest : public WsPagesFixture {
protected:
    void SetUp() override {
        WsPagesFixture::SetUp();
        root_ = log4cxx::Logger::getRootLogger();
        rootLevel_ = root_->getLevel();
        root_->setLevel(log4cxx::Level::getInfo());
    }
    // The fixture is torn down while the test's level is still set; the saved level comes back
    // last.
    void TearDown() override {
        WsPagesFixture::TearDown();
        root_->setLevel(rootLevel_);
    }
    // The numbers in the text start again at 0 with each call, so the tests tell events apart by
    // their index, not by their text.
    static void Events(int count) {
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("test.capture");
        for (int i = 0; i < count; ++i) LOG4CXX_WARN(logger, "event " << i);
    }
    static std::string Pong() { return "{\"type\":\"pong\"}\n"; }

    log4cxx::LoggerPtr root_;
    log4cxx::LevelPtr rootLevel_;
};

TEST_F(WsLogTest, APageGetsTheKeptEventsItHasNotSeenThenEachNewOne) {
    Start("<EnableLogging>1</EnableLogging>");
    auto page = Page();
    Events(600);
    const Json reply = Parsed(Ask(*page, R"({"type":"fetch","topic":"log.capture","state":"active","id":0})"));
    EXPECT_EQ(reply.value("state", ""), "active") << reply.dump();
    EXPECT_EQ(reply.value("level", ""), "INFO") << reply.dump();
    const unsigned next = std::stoul(reply.value("id", "0"));
    // Also keeps the unsigned subtraction below from wrapping round. The index may be above 600,
    // because the server's own events are numbered too.
    ASSERT_GE(next, 600u);
    // The last 500 events are expected, without a gap. With a next index of 603, say, they run
    // from 103 to 602, and 602 is "event 599".
    for (unsigned i = next - 500; i < next; ++i) {
        const std::optional<std::string> text = page->Next();
        ASSERT_TRUE(text && text->back() == '\n') << i;
        const Json event = Parsed(text);
        ASSERT_EQ(event.value("i", ""), std::to_string(i)) << event.dump();
        EXPECT_EQ(event.value("type", ""), "log");
        if (i == next - 1) {
            EXPECT_EQ(event.value("m", ""), "event 599");
            EXPECT_EQ(event.value("l", ""), "WARN");
            EXPECT_EQ(event.value("n", ""), "test.capture");
        }
    }
    Events(1);
    // The index given in the reply is the one the next event gets, so a page can carry on from it
    // without losing or repeating one.
    EXPECT_EQ(Parsed(page->Next()).value("i", ""), std::to_string(next));

    // Asking from the next index gives the reply alone; from inside the kept range, from there.
    auto late = Page();  // its opening is logged too, before its first message is handled
    EXPECT_EQ(Ask(*late, R"({"type":"ping"})"), Pong());
    const std::string now = std::to_string(server->GetLogAppender()->GetNextIndex());
    EXPECT_EQ(Parsed(Ask(*late, R"({"type":"fetch","topic":"log.capture","state":"active","id":)" + now + "}"))
                  .value("id", ""),
              now);
    EXPECT_EQ(Ask(*late, R"({"type":"ping"})"), Pong());
    auto middle = Page();
    // The start lies two events before the 600th event's successor, so older kept events must be
    // left out although they are still there.
    Ask(*middle, R"({"type":"fetch","topic":"log.capture","state":"active","id":)" + std::to_string(next - 2) + "}");
    EXPECT_EQ(Parsed(middle->Next()).value("i", ""), std::to_string(next - 2));
}

TEST_F(WsLogTest, LeavingAnswersIdleOnlyToASubscribedPage) {
    Start("<EnableLogging>1</EnableLogging>");
    auto page = Page();
    page->Send(R"({"type":"fetch","topic":"log.capture","state":"stop"})");
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), Pong()) << "never subscribed: no reply";
    // Read after the pong, when the page's opening has been logged. Subscribing from here brings
    // no kept events, so the idle answer below is the next message.
    const std::string next = std::to_string(server->GetLogAppender()->GetNextIndex());
    EXPECT_EQ(Parsed(Ask(*page, R"({"type":"fetch","topic":"log.capture","state":"active","id":)" + next + "}"))
                  .value("state", ""),
              "active");
    EXPECT_EQ(Ask(*page, R"({"type":"fetch","topic":"log.capture","state":"stop"})"),
              "{\"type\":\"data\",\"topic\":\"log.capture\",\"state\":\"idle\"}\n");
    Events(3);
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), Pong()) << "no further events";
}

TEST_F(WsLogTest, TheLevelSetsTheThresholdAndLowersButNeverRaisesTheRootLogger) {
    Start(kUser);  // logging not enabled: "log.capture" is refused, the level still applies
    auto page = Page();
    // The refusal is an answer like others and the connection stays open, as the ping after it
    // shows.
    EXPECT_EQ(RefusalOf(Ask(*page, R"({"type":"fetch","topic":"log.capture","state":"active","id":0})")).code,
              static_cast<int>(Gateway::Web::WsRefusal::SwitchedOff));
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), Pong());
    const auto& appender = server->GetLogAppender();
    // Asks for a level and returns the threshold the appender then has. The reply must name that
    // same threshold, so it reports what was set and does not just echo the word sent.
    const auto levelAfter = [&](const std::string& level) {
        const Json reply = Parsed(Ask(*page, R"({"type":"fetch","topic":"log.capture.level","level":")" + level + "\"}"));
        EXPECT_EQ(reply.value("type", ""), "data") << reply.dump();
        log4cxx::LogString name;
        appender->getThreshold()->toString(name);
        EXPECT_EQ(reply.value("level", ""), name) << reply.dump();
        return appender->getThreshold();
    };
    EXPECT_EQ(levelAfter("error"), log4cxx::Level::getError());
    // A word that names no level is refused and changes nothing.
    const auto refusal = RefusalOf(Ask(*page, R"({"type":"fetch","topic":"log.capture.level","level":"loud"})"));
    EXPECT_EQ(refusal.code, static_cast<int>(Gateway::Web::WsRefusal::BadField));
    EXPECT_EQ(appender->getThreshold(), log4cxx::Level::getError());
    EXPECT_EQ(levelAfter("INFO"), log4cxx::Level::getInfo());
    EXPECT_EQ(root_->getLevel(), log4cxx::Level::getInfo());
    EXPECT_EQ(levelAfter("trace"), log4cxx::Level::getTrace());
    // A logger drops events below its own level before an appender sees them, so a TRACE threshold
    // needs the root at TRACE as well.
    EXPECT_EQ(root_->getLevel(), log4cxx::Level::getTrace()) << "lowered from the saved INFO";
    EXPECT_EQ(levelAfter("warn"), log4cxx::Level::getWarn());
    EXPECT_EQ(root_->getLevel(), log4cxx::Level::getTrace()) << "never raised here";
}

TEST_F(WsLogTest, AMessageThatIsNotUtf8IsReplacedAndTheLogCallGoesOn) {
    Start("<EnableLogging>1</EnableLogging>");
    auto page = Page();
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), Pong());  // its opening is logged by now
    const std::string next = std::to_string(server->GetLogAppender()->GetNextIndex());
    Ask(*page, R"({"type":"fetch","topic":"log.capture","state":"active","id":)" + next + "}");
    // The bytes FF and FE occur nowhere in valid UTF-8, and the JSON library throws when it writes
    // such a string in its default mode. The appender runs inside the log call, so that exception
    // would reach the code that logs.
    EXPECT_NO_THROW(LOG4CXX_WARN(log4cxx::Logger::getLogger("test.capture"), std::string("valve \xff\xfe open")));
    const Json event = Parsed(page->Next());
    EXPECT_EQ(event.value("type", ""), "log") << event.dump();
    // Searching backwards from position 0 tests for a prefix. What stands in for the two bytes is
    // left open.
    EXPECT_EQ(event.value("m", "").rfind("valve ", 0), 0u) << event.dump();
}

}  // namespace
