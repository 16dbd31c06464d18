/*
 * Drives a single link layer by hand, with no socket and no thread: the tests feed it frames and
 * time points and compare the text events that its user callbacks record. Protocol answers are
 * checked by a table of scripts, keep-alive timing and sending by separate tests. The link must be
 * told that the lower layer is up before it sends, so the tests call OnLowerUp first, except where
 * the offline case is the point. Time comes in only as an argument, so no test has to sleep.
 */
#include "dnp3stack/LinkLayer.h"

#include <gtest/gtest.h>

#include <string>

using namespace Gateway::Dnp3Stack;
using namespace std::chrono_literals;

namespace {

// Records what the link layer does, as text.
class ScriptedUser : public ILinkLayerUser {
public:
    std::vector<std::string> events;
    // Parses the bytes back into frames, so the events show header fields rather than raw bytes.
    // The parser is new for every call: a frame split over two calls would leave no event.
    void SendBytes(std::vector<uint8_t> bytes) override {
        LinkParser p;
        p.Feed(bytes.data(), bytes.size(), [&](const LinkFrame& f) {
            events.push_back("send " + std::to_string(f.header.Control()) + " " + std::to_string(f.header.destination) +
                             "<-" + std::to_string(f.header.source) + " n" + std::to_string(f.userData.size()));
        });
    }
    void OnUserData(const std::vector<uint8_t>& segment) override { events.push_back("data n" + std::to_string(segment.size())); }
    void OnKeepAliveInitiated() override { events.push_back("ka initiated"); }
    void OnKeepAliveFailure() override { events.push_back("ka failure"); }
    void OnKeepAliveSuccess() override { events.push_back("ka success"); }
};

// A frame from the outstation (address 1024) to the master (1).
LinkFrame FromOutstation(uint8_t control, std::vector<uint8_t> user = {}, uint16_t dest = 1, uint16_t src = 1024) {
    return LinkFrame{LinkHeader::FromControl(control, dest, src), std::move(user)};
}

// One incoming frame and the exact events it must cause, in order; an empty list means the frame
// is silently ignored.
struct Step {
    LinkFrame frame;
    std::vector<std::string> events;
};

struct ScriptCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<Step> steps;
};

class LinkScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LinkScript, Table) {
    ScriptedUser user;
    LinkConfig config;
    // One link serves all steps of a case, so reset state and the expected frame count bit carry
    // over from step to step.
    LinkLayer link(config, user);
    auto now = std::chrono::steady_clock::now();
    link.OnLowerUp(now);
    int i = 0;
    for (const auto& step : GetParam().steps) {
        // Without this, events of earlier steps would be compared again.
        user.events.clear();
        link.OnFrame(step.frame, now);
        EXPECT_EQ(step.events, user.events) << "step " << i;
        ++i;
    }
}

// Secondary answers go out with DIR set and PRM clear: ACK 0x80, LINK_STATUS 0x8B.
INSTANTIATE_TEST_SUITE_P(Table, LinkScript, ::testing::Values(
    ScriptCase{"UnconfirmedDataIsDelivered", {{FromOutstation(0x44, {0xC0, 1, 2}), {"data n3"}}}},
    ScriptCase{"LinkStatusRequestIsAnswered", {{FromOutstation(0x49), {"send 139 1024<-1 n0"}}}},
    ScriptCase{"ResetIsAcknowledged", {{FromOutstation(0x40), {"send 128 1024<-1 n0"}}}},
    ScriptCase{"ConfirmedDataBeforeResetIsRefused", {{FromOutstation(0x73, {1}), {}}}},
    ScriptCase{"ConfirmedDataAfterResetWithFrameCount",
               {{FromOutstation(0x40), {"send 128 1024<-1 n0"}},
                {FromOutstation(0x73, {1}), {"send 128 1024<-1 n0", "data n1"}},
                // The same frame count bit again: a repeat, acknowledged but not delivered twice.
                {FromOutstation(0x73, {1}), {"send 128 1024<-1 n0"}},
                {FromOutstation(0x53, {2}), {"send 128 1024<-1 n0", "data n1"}}}},
    ScriptCase{"TestLinkStatesAfterReset",
               {{FromOutstation(0x40), {"send 128 1024<-1 n0"}}, {FromOutstation(0x72), {"send 128 1024<-1 n0"}}}},
    ScriptCase{"OtherDestinationIgnored", {{FromOutstation(0x44, {0xC0}, 2), {}}}},
    ScriptCase{"OtherSourceIgnored", {{FromOutstation(0x44, {0xC0}, 1, 7), {}}}},
    ScriptCase{"FrameFromAnotherMasterIgnored", {{FromOutstation(0xC4, {0xC0}), {}}}},
    ScriptCase{"UnexpectedLinkStatusIgnored", {{FromOutstation(0x0B), {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkLayer, KeepAliveAfterSilenceThenSuccessOrFailure) {
    ScriptedUser user;
    LinkConfig config;
    config.KeepAliveTimeout = TimeDuration::Seconds(60);
    config.Timeout = TimeDuration::Seconds(1);
    LinkLayer link(config, user);
    auto t0 = std::chrono::steady_clock::now();
    link.OnLowerUp(t0);
    EXPECT_EQ(t0 + 60s, link.NextDeadline());
    link.OnTimer(t0 + 59s);
    EXPECT_TRUE(user.events.empty());
    link.OnTimer(t0 + 60s);
    // 201 is 0xC9: DIR and PRM set with function 9, a link status request. The request goes out
    // before the callback is told.
    EXPECT_EQ((std::vector<std::string>{"send 201 1024<-1 n0", "ka initiated"}), user.events);
    // With a request outstanding the deadline is the one second answer timeout, 60 + 1, no longer
    // the idle time.
    EXPECT_EQ(t0 + 61s, link.NextDeadline());
    user.events.clear();
    link.OnFrame(FromOutstation(0x0B), t0 + 60500ms);
    EXPECT_EQ((std::vector<std::string>{"ka success"}), user.events);
    // The answer at 60.5 s restarts the idle time: 60.5 + 60 = 120.5.
    EXPECT_EQ(t0 + 120500ms, link.NextDeadline());
    // Any frame counts as traffic and moves the next request out.
    link.OnFrame(FromOutstation(0x44, {0xC0}), t0 + 100s);
    EXPECT_EQ(t0 + 160s, link.NextDeadline());
    user.events.clear();
    link.OnTimer(t0 + 160s);
    link.OnTimer(t0 + 161s);
    // The request at 160 s stays unanswered, so the timer at 161 s reports the failure.
    EXPECT_EQ((std::vector<std::string>{"send 201 1024<-1 n0", "ka initiated", "ka failure"}), user.events);
    link.OnLowerDown();
    EXPECT_FALSE(link.NextDeadline().has_value());
}

TEST(LinkLayer, SendsUnconfirmedUserDataOnlyWhileOnline) {
    ScriptedUser user;
    LinkConfig config;
    LinkLayer link(config, user);
    link.Send({0xC0, 0x01});
    EXPECT_TRUE(user.events.empty());
    link.OnLowerUp(std::chrono::steady_clock::now());
    link.Send({0xC0, 0x01});
    // 196 is 0xC4, unconfirmed user data from the master. A single event also proves that the data
    // given while offline was dropped, not kept for later.
    EXPECT_EQ((std::vector<std::string>{"send 196 1024<-1 n2"}), user.events);
}

}  // namespace
