// The memory of all unfinished websocket messages together, through the web server's websocket
// listener: pages that each hold an unfinished compressed message of 24 MB (each sent as 150 KB),
// one after another and all at once, never take more than the server's total of 64 MiB; one past
// its share when the total is full is closed with 1009, one emptied to make room is closed at its
// next byte, and another page is served all along.
#include "DeflateBomb.h"
#include "WsPagesFixture.h"

#include "web/WebSocketServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace webtest;

namespace {

class WsBudgetTest : public WsPagesFixture {
protected:
    static Gateway::Web::WsMessageBudget& Budget() {
        return websocketpp::config::deflate_server_config::permessage_deflate_type::Budget();
    }
};

}  // namespace

TEST_F(WsBudgetTest, PagesHoldingUnfinishedCompressedMessagesStayWithinTheTotalAndAnotherPageIsServed) {
    Start("");
    Gateway::Web::WsMessageBudget& budget = Budget();
    ASSERT_EQ(budget.Total(), std::size_t{64} << 20);
    auto page = Page();
    const std::size_t compressed = 150 * 1024;
    const std::string first = CompressedTextFrame(DeflateBomb(compressed), false);
    ASSERT_GT(InflatedSize(compressed), budget.Total() / 3);
    ASSERT_LT(InflatedSize(compressed), budget.Total() / 2);
    const auto open = [&](std::vector<std::unique_ptr<DeflateSocket>>& bombs, int count) {
        for (int i = 0; i < count; ++i) {
            bombs.push_back(std::make_unique<DeflateSocket>(wsPort, "Cookie: SESSION_ID=" + Session(true) + "\r\n"));
            ASSERT_TRUE(bombs.back()->Open()) << bombs.back()->Head();
        }
    };
    // The next byte of a page whose message was emptied closes it with 1009; a page that still
    // holds its message goes on. How many still hold.
    const auto holding = [&](std::vector<std::unique_ptr<DeflateSocket>>& bombs, std::vector<int>& outcome) {
        std::size_t held = 0;
        for (std::size_t i = 0; i < bombs.size(); ++i) {
            if (outcome[i] != 0) continue;
            bombs[i]->Send(ContinuationFrame(std::string("\x00\x00\xff\xff", 4)));
            bombs[i]->Send(PingFrame("next"));
            outcome[i] = bombs[i]->PongOrClose("next", 30000).value_or(-1);
            EXPECT_TRUE(outcome[i] == 0 || outcome[i] == 1009) << i << ": " << outcome[i];
            held += outcome[i] == 0 ? 1 : 0;
        }
        return held;
    };
    for (int round = 0; round < 2; ++round) {
        // One page after another: two messages fit; each later one fills the total and makes room
        // by emptying one that holds more than its share (a third of the total), then takes its
        // whole message.
        budget.ResetPeak();
        Gateway::Web::WsMessageBudget::Figures before = budget.Read();
        std::vector<std::unique_ptr<DeflateSocket>> bombs;
        open(bombs, 8);
        std::vector<int> outcome;  // 0: its message is held, else the close status
        for (std::size_t i = 0; i < bombs.size(); ++i) {
            bombs[i]->Send(first);
            bombs[i]->Send(PingFrame(std::to_string(i)));
            outcome.push_back(bombs[i]->PongOrClose(std::to_string(i), 30000).value_or(-1));
            EXPECT_EQ(outcome.back(), 0) << i;
            EXPECT_LE(budget.Read().held, budget.Total()) << i;
            EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n") << "served while " << i << " hold";
        }
        Gateway::Web::WsMessageBudget::Figures after = budget.Read();
        EXPECT_LE(after.peak, budget.Total());
        EXPECT_EQ(after.evictions - before.evictions, 6u);
        EXPECT_EQ(holding(bombs, outcome), 2u);
        EXPECT_EQ(outcome.back(), 0) << "the last page holds its message";
        bombs.clear();
        ASSERT_TRUE(WaitUntil([&] { return budget.Read().held < (1u << 20); }, 30000)) << "closed pages give it back";

        // All pages at once: their messages grow side by side; each that finds the total full is
        // closed when past its share or empties one that is; another page is served meanwhile.
        budget.ResetPeak();
        before = budget.Read();
        open(bombs, 8);
        std::vector<std::thread> senders;
        for (auto& bomb : bombs) senders.emplace_back([&first, socket = bomb.get()] { socket->Send(first); });
        EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n") << "served while they grow";
        for (auto& sender : senders) sender.join();
        outcome.clear();
        for (std::size_t i = 0; i < bombs.size(); ++i) {
            bombs[i]->Send(PingFrame(std::to_string(i)));
            outcome.push_back(bombs[i]->PongOrClose(std::to_string(i), 30000).value_or(-1));
            EXPECT_TRUE(outcome.back() == 0 || outcome.back() == 1009) << i << ": " << outcome.back();
        }
        after = budget.Read();
        EXPECT_LE(after.peak, budget.Total());
        EXPECT_GE(after.evictions - before.evictions + after.refusals - before.refusals, 1u);
        EXPECT_LE(holding(bombs, outcome) * InflatedSize(compressed), budget.Total());
        EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n");
        bombs.clear();
        ASSERT_TRUE(WaitUntil([&] { return budget.Read().held < (1u << 20); }, 30000)) << "closed pages give it back";
    }
}
