// The budget all unfinished websocket messages of a server share: what it grants, whom it
// refuses, whom it evicts to make room, and what a message gives back when it ends.
#include "web/WsMessageBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Gateway::Web::WsMessageBudget;

namespace {

// A connection receiving one message after another.
struct Page {
    explicit Page(WsMessageBudget& budget) : account(budget) { Next(); }
    // Starts its next message.
    void Next() {
        payload = std::make_shared<std::string>();
        account.Track(payload);
    }
    // Grows the message by n bytes when the budget grants them.
    bool Take(std::size_t n) {
        account.Track(payload);
        if (!account.Grow(n)) return false;
        payload->append(n, 'x');
        return true;
    }
    WsMessageBudget::Account account;
    std::shared_ptr<std::string> payload;
};

}  // namespace

TEST(WsMessageBudgetTest, GrantsUpToTheTotalThenTheShareOfEachHolderAndEvictsTheLargest) {
    WsMessageBudget budget(120);
    Page a(budget), b(budget), c(budget);
    EXPECT_TRUE(a.Take(100));
    EXPECT_TRUE(b.Take(20));
    EXPECT_EQ(budget.Read().held, 120u);
    // Full: c asks within its share (120 / 3 = 40): a, the largest beyond its share, is emptied.
    EXPECT_TRUE(c.Take(30));
    WsMessageBudget::Figures figures = budget.Read();
    EXPECT_EQ(figures.held, 50u);
    EXPECT_EQ(figures.evictions, 1u);
    EXPECT_TRUE(a.payload->empty()) << "the evicted message's bytes are freed";
    EXPECT_EQ(a.account.Held(), 0u);
    EXPECT_FALSE(a.Take(0)) << "an evicted connection is refused from then on";
    EXPECT_FALSE(a.Take(1));
    // Beyond its share: refused, however much is free (two hold now: 60 each).
    EXPECT_TRUE(c.Take(30));
    EXPECT_TRUE(b.Take(40));
    EXPECT_FALSE(b.Take(1));
    figures = budget.Read();
    EXPECT_EQ(figures.held, 120u);
    EXPECT_EQ(figures.peak, 120u);
    EXPECT_EQ(figures.refusals, 3u);
}

TEST(WsMessageBudgetTest, AnEndedMessageGivesItsBytesBack) {
    WsMessageBudget budget(100);
    Page a(budget), b(budget);
    EXPECT_TRUE(a.Take(80));
    a.Next();  // its next message: the first one's bytes go back
    EXPECT_EQ(budget.Read().held, 0u);
    EXPECT_TRUE(a.Take(60));
    // A message handed out and freed holds nothing, though its account has not seen another.
    a.payload.reset();
    EXPECT_TRUE(b.Take(100));
    EXPECT_EQ(budget.Read().evictions, 0u);
    {
        Page gone(budget);
        EXPECT_TRUE(gone.Take(0));
        EXPECT_FALSE(gone.Take(100)) << "beyond its share (100 / 2)";
    }
    b.Next();
    EXPECT_EQ(budget.Read().held, 0u) << "a closed connection's account is gone with its bytes";
}

// Many rounds of many connections asking in turn: the total is never passed, and a connection
// that asks for an ordinary message always gets it.
TEST(WsMessageBudgetTest, NoSetOfConnectionsTakesMoreThanTheTotal) {
    WsMessageBudget budget(64 << 10);
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < 40; ++i) pages.push_back(std::make_unique<Page>(budget));
    Page ordinary(budget);
    for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (!pages[i]->Take(1024 + 97 * ((round + i) % 17))) pages[i] = std::make_unique<Page>(budget);
            ASSERT_LE(budget.Read().held, budget.Total());
        }
        ASSERT_TRUE(ordinary.Take(200)) << round;
        ordinary.Next();
    }
    EXPECT_LE(budget.Read().peak, budget.Total());
    EXPECT_GT(budget.Read().evictions + budget.Read().refusals, 0u);
}
