// The unbalanced 101 controlled station answers a general interrogation after the events that
// waited for its control centre: more time-tagged changes of a state than one poll of the core
// takes and a measured value, buffered before the link came up, reach the centre before the
// interrogation's answers of their objects, none of them lost.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StationFixture.h"
#include "database/DataEventBufferInterface.h"
#include "database/DbObject.h"
#include "database/Events.h"
#include "database/HolderAccess.h"

using namespace lumox::test;

namespace {

// One information object the centre got: its address, value and whether an interrogation's
// answer (cause 20) told it.
struct Told {
    uint32_t address;
    double value;
    bool answer;
};

class StationInterrogationOrderTest : public StationTest {
protected:
    // The objects of single points (1, 30) and short floats (13) of an ASDU of cause length 1,
    // common address length 1 or 2 and object address length 2.
    static void Read(const Asdu& a, std::size_t headLength, std::vector<Told>& told) {
        if (a.size() < headLength) return;
        const uint8_t type = a[0];
        std::size_t size = type == 1 ? 1 : type == 30 ? 8 : type == 13 ? 5 : 0;
        if (size == 0) return;
        const bool answer = (a[2] & 0x3F) == 20;
        for (std::size_t at = headLength; at + 2 + size <= a.size(); at += 2 + size) {
            const uint32_t address = a[at] | (a[at + 1] << 8);
            double value = a[at + 2] & 1;
            if (type == 13) {
                float f;
                std::memcpy(&f, &a[at + 2], 4);
                value = f;
            }
            told.push_back({address, value, answer});
        }
    }
};

TEST_F(StationInterrogationOrderTest, UnbalancedStationSendsTheWaitingEventsBeforeTheAnswersOfTheirObjects) {
    Setup(P::PROTOCOL_IEC101_UB_SLAVE, false);
    CProtocolIec& p = Registered(Make());
    CIecStack& stack = StackOf(p);
    auto* access = p.GetProtocolAccess();
    auto* level = access->GetAnalogInputs().at(0);
    auto* state = access->GetDigitalInputs().at(0);
    ai = level->GetIndex();
    di = state->GetIndex();
    Configure(stack, 10, di, 100, 1, 12);
    Configure(stack, 11, ai, 200, 1, 20);
    Drain(stack);
    CIecStationLayer& layer = Layer(stack);
    ASSERT_TRUE(level->HasValueHolder() && state->HasValueHolder());
    const bpt::ptime t0 = bpt::time_from_string("2025-01-15 10:00:00");
    // 20 changes of the state, each with its time tag (history, none may be lost), and the level.
    const int changes = 20;
    for (int i = 0; i < changes; ++i) {
        auto change = Gateway::Value::MakeDigitalInputEvent(1 + i % 2, 0, t0 + bpt::seconds(i));
        state->GetBuffer()->Push(change);
        Gateway::Database::StoreHolder(state->GetValueHolder(), change);
    }
    auto ten = Gateway::Value::MakeAnalogEvent(10.0, 0x200, t0);
    level->GetBuffer()->Push(ten);
    Gateway::Database::StoreHolder(level->GetValueHolder(), ten);
    layer.GetLinkLayer()->CommunicationOk();
    Put(stack, coreToProt::SEventGatewayInitialized{});
    layer.general_procSendData();
    layer.SendData().Clear();  // the end of initialisation
    Drain(stack);

    const auto& header = layer.Header();
    const std::size_t head = 2 + (header.originator ? 2 : 1) + header.asduAddressLength;
    Asdu gi = {100, 1, 6};
    if (header.originator) gi.push_back(0);
    for (uint32_t i = 0; i < header.asduAddressLength; ++i) gi.push_back(i == 0 ? header.asduAddress : 0);
    for (uint32_t i = 0; i < header.objectAddressLength; ++i) gi.push_back(0);
    gi.push_back(20);
    Receive(stack, gi);

    std::vector<Told> told;
    bool terminated = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && !terminated) {
        channel->ProcessProtocolEvents(&p);
        // A centre polls class 1 while the station says it has some, else class 2.
        if (layer.IsData(1)) {
            layer.RequestData(1);
        } else if (layer.IsData(2)) {
            layer.RequestData(2);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const Asdu asdu = Sent(stack);
        if (asdu.empty()) continue;
        if (asdu[0] == 100 && (asdu[2] & 0x3F) == 10) terminated = true;
        Read(asdu, head, told);
    }
    EXPECT_TRUE(terminated);
    for (const uint32_t address : {100u, 200u}) {
        SCOPED_TRACE(address);
        std::vector<Told> of;
        for (const Told& t : told) {
            if (t.address == address) of.push_back(t);
        }
        std::size_t answers = 0;
        std::size_t answerAt = of.size();
        for (std::size_t i = 0; i < of.size(); ++i) {
            if (!of[i].answer) continue;
            ++answers;
            answerAt = i;
        }
        ASSERT_EQ(answers, 1u);
        const std::size_t before = address == 100 ? changes : 1;
        EXPECT_EQ(answerAt, before) << "every waiting event before the answer";
        // The changes in their order (each another state than the one before), the answer the last.
        for (std::size_t i = 1; i < before && i < of.size(); ++i) EXPECT_NE(of[i].value, of[i - 1].value) << i;
        ASSERT_GT(answerAt, 0u);
        EXPECT_EQ(of[answerAt].value, of[answerAt - 1].value);
        if (address == 200) EXPECT_EQ(of[answerAt].value, 10.0);
        EXPECT_EQ(of.size(), answerAt + 1);
    }
}

}  // namespace
