// SIGUSR1 and SIGUSR2 through the program's installed handler: every 104 link that transfers data
// stops, each once; a link that cannot stop yet does so once it is started.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinkClock.h"
#include "LinkPair.h"
#include "core/Signals.h"
#include "support/LogCapture.h"

using lumox::test::Deliver;
using lumox::test::LinkClock;
using lumox::test::LinkSettings;
using lumox::test::LinkSide;
using lumox::test::LogCapture;
using Link = CIec104LinkLayer;
using namespace lumox::test::uframe;

namespace {

// Fixture for links driven by hand: frames are injected, each Cycle() is one step of the link, and
// signals come from raise() in the test process itself.
class Iec104StopTest : public ::testing::Test {
protected:
    void SetUp() override {
        bool ok = true;
        std::string failures;
        // Must come before any raise(): the default action of SIGUSR1 and SIGUSR2 ends the
        // process, and the test run with it.
        Lumox::Signals::InstallSignalHandlers(ok, failures);
        ASSERT_TRUE(ok) << failures;
    }
    // A controlled station that received STARTDT on its connection.
    static void Started(LinkSide& side) {
        side.Inject(0, kStartAct);
        side.Cycle();
        // Drops the STARTDT confirmation, so that a later TakeFrames(0) shows only what the stop
        // sent.
        side.TakeFrames(0);
        ASSERT_EQ(side.link.GetState(), Link::STARTED);
    }

    LinkClock clock;
    LogCapture log{"Gateway.Iec60870"};
};

TEST_F(Iec104StopTest, OneSigusr1StopsEveryStartedLink) {
    LinkSide first{LinkSettings{}}, second{LinkSettings{}};
    Started(first);
    Started(second);
    ::raise(SIGUSR1);
    // One raise() serves both links: the first to cycle does not use the signal up for the second.
    for (LinkSide* side : {&first, &second}) {
        EXPECT_EQ(side->Cycle(), Link::LINK_DISCONNECTED);
        EXPECT_EQ(side->link.GetState(), Link::STOPPED);
        EXPECT_EQ(side->TakeFrames(0), std::vector<std::string>{kStopCon});
        EXPECT_EQ(side->ports[0]->Closes(), std::vector<std::string>{"CIec104LinkLayer::Stop called"});
        EXPECT_EQ(side->link.GetActivePortBuffer(), nullptr);
    }
    EXPECT_EQ(log.Count("INFO Recv Stop SIGUSR1"), 2u);

    // Each acts on a signal once: started again, they carry on.
    Started(first);
    EXPECT_EQ(first.Cycle(), Link::LINK_NOTHING);
    EXPECT_EQ(first.link.GetState(), Link::STARTED);
    EXPECT_EQ(log.Count("INFO Recv Stop SIGUSR1"), 2u);
}

TEST_F(Iec104StopTest, ASignalWaitsForALinkToStart) {
    LinkSide side{LinkSettings{}};
    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    // A link that is not started neither acts on the signals nor logs them; they stay pending.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(side.Cycle(), Link::LINK_NOTHING);
    EXPECT_EQ(log.Count("Recv Stop"), 0u);

    side.Inject(0, kStartAct);
    EXPECT_EQ(side.Cycle(), Link::LINK_DATA_SENT);  // STARTDT confirmed
    // The stop takes a cycle of its own, after the one that confirmed the start.
    EXPECT_EQ(side.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("INFO Recv Stop SIGUSR1"), 1u);
    // The SIGUSR2 waited behind it, and stops the next start.
    side.Inject(0, kStartAct);
    // This cycle confirms the start; the next acts on SIGUSR2, which was raised first but is taken
    // second.
    side.Cycle();
    EXPECT_EQ(side.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("INFO Recv Stop SIGUSR2"), 1u);
    side.Inject(0, kStartAct);
    side.Cycle();
    // Both signals are used up, so the third start holds.
    EXPECT_EQ(side.Cycle(), Link::LINK_NOTHING);
}

TEST_F(Iec104StopTest, AStoppedConnectionStartsItsNumbersAfresh) {
    LinkSide master{[] {
        LinkSettings s;
        s.controlling = true;
        return s;
    }()};
    LinkSide slave{LinkSettings{}};
    // The STARTDT handshake: the master's request goes over, the slave confirms it, and the master
    // reads the confirmation.
    master.Cycle();
    Deliver(master, slave);
    slave.Cycle();
    Deliver(slave, master);
    master.Cycle();
    slave.Offer(lumox::test::TestAsdu(1), false);
    slave.Cycle();
    Deliver(slave, master);
    ASSERT_EQ(slave.Buffer(0).GetSendCount(), 1);
    ::raise(SIGUSR1);
    EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
    // The one I-frame had moved the send count to 1 and was still unacknowledged, as the master
    // has not cycled since it was delivered; the stop clears both counts.
    EXPECT_EQ(slave.Buffer(0).GetSendCount(), 0);
    EXPECT_EQ(slave.link.GetUnackedCount(), 0u);
    // The I-frame delivered before the signal still reaches the master, whose cycle reports the
    // data and not a disconnection.
    EXPECT_EQ(master.Cycle(), Link::LINK_DATA_RECEIVED);
}

}  // namespace
