#pragma once
// A 104 or unbalanced 101 controlled station built through its stack, with the cycles that carry
// ASDUs in and out of it.
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "StackFixture.h"
#include "iec60870/C101Data.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/ByteImage.h"
#include "protocol/Events.h"
#include "protocol/TimeTag.h"
#include "support/TempDir.h"

namespace lumox::test {

using iec60870::CIecStationLayer;
namespace bpt = boost::posix_time;
using Asdu = std::vector<uint8_t>;

class StationTest : public StackFixture {
protected:
    void SetUp() override {
        StackFixture::SetUp();
        Gateway::System::Settings::Instance().Set("protocol.iec.flags.path", boost::any(flags.Path().string()));
    }

    // A 104 controlled station whose slave table serves di0 as single point IOA 100, ai0 in the
    // value format at IOA 200 and cn0 at IOA 300, transfer started.
    CIecStack& Station104(uint32_t aiFormat = 1, const std::string& comment = "p", const std::string& protocolExtra = "") {
        Setup(P::PROTOCOL_IEC104_SLAVE, false);
        uFrames.clear();
        CIecStack& stack = Built(Registered(Make(comment, protocolExtra)));
        Configure(stack, 10, di, 100, 1, 12);
        Configure(stack, 11, ai, 200, aiFormat, 20);
        Configure(stack, 12, cn, 300, 0, 8);
        Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
        EXPECT_EQ(uFrames, std::vector<uint8_t>{0x0B});  // STARTDT con
        return stack;
    }
    // The protocol's stack, its zone CET/CEST; di, ai and cn its objects' indexes.
    CIecStack& Built(CProtocolIec& p) {
        p.SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        auto* access = p.GetProtocolAccess();
        di = access->GetDigitalInputs().at(0)->GetIndex();
        ai = access->GetAnalogInputs().at(0)->GetIndex();
        cn = access->GetCounters().at(0)->GetIndex();
        return StackOf(p);
    }
    static CIecStationLayer& Layer(CIecStack& stack) { return dynamic_cast<CIecStationLayer&>(stack.GetDataLayer()); }
    // The next ASDU the station sends by its send passes (at most 20); empty when none.
    static Asdu Sent(CIecStack& stack) {
        CIecStationLayer& layer = Layer(stack);
        for (int i = 0; i < 20; ++i) {
            if (layer.SendData().IsEmpty()) layer.general_procSendData();
            if (layer.SendData().IsEmpty()) continue;
            Asdu asdu(layer.SendData().GetBuffer(), layer.SendData().GetBuffer() + layer.SendData().GetLength());
            layer.SendData().Clear();
            return asdu;
        }
        return {};
    }
    // An ASDU of the peer, as the link hands it over.
    static int32_t Receive(CIecStack& stack, const Asdu& asdu) {
        return Layer(stack).ReceiveAsdu(asdu.data(), static_cast<uint32_t>(asdu.size()));
    }
    // With its objects registered; the test runs the cycles.
    CProtocolIec& Registered(CProtocolIec& p) {
        p.SetId("iec");
        p.ConfigureProtocolNode();
        p.Register();
        channel->CancelTask();
        return p;
    }
    // One cycle with the received octets, the line connected or not; the I-frames' ASDUs and
    // U-frames sent are collected.
    void Exchange(CIecStack& stack, const std::vector<uint8_t>& rx = {}, bool connected = true) {
        uint8_t tx[4096];
        uint32_t length = 0;
        iec_process(&stack, rx.empty() ? nullptr : rx.data(), static_cast<uint32_t>(rx.size()), tx, &length,
                    sizeof tx, 0, connected ? 1 : 0);
        for (uint32_t i = 0; i + 6 <= length;) {
            EXPECT_EQ(tx[i], 0x68);
            const uint32_t apdu = tx[i + 1] + 2u;
            if ((tx[i + 2] & 0x01) == 0) {
                asdus.emplace_back(tx + i + 6, tx + i + apdu);
                ++received;
            } else if ((tx[i + 2] & 0x03) == 0x03) {
                uFrames.push_back(tx[i + 2]);
            }
            i += apdu;
        }
    }
    // One cycle that acknowledges by an S-frame the I-frames received since the last one.
    void AcknowledgingExchange(CIecStack& stack) {
        std::vector<uint8_t> ack;
        if (received != acknowledged) {
            ack = {0x68, 4, 0x01, 0, static_cast<uint8_t>((received << 1) & 0xFF), static_cast<uint8_t>(received >> 7)};
            acknowledged = received;
        }
        Exchange(stack, ack);
    }
    // Cycles until n ASDUs have arrived (each acknowledged by an S-frame once), at most 50.
    void Collect(CIecStack& stack, std::size_t n) {
        for (int i = 0; i < 50 && asdus.size() < n; ++i) AcknowledgingExchange(stack);
        auto& layer = dynamic_cast<CIecStationLayer&>(stack.GetDataLayer());
        CEventQueue::CEvent front;
        const bool queued = stack.GetInputEvents().Front(front);
        ASSERT_GE(asdus.size(), n) << "pending ASDU of " << layer.SendData().GetLength() << " octets; front record "
                                   << (queued ? front.GetCode() : -1);
    }
    static void Drain(CIecStack& stack) {
        stack.GetInputEvents().Clear();
        stack.GetOutputEvents().Clear();
    }

    TempDir flags;
    uint32_t di = 0, ai = 0, cn = 0;
    uint32_t received = 0;
    uint32_t acknowledged = 0;
    std::vector<Asdu> asdus;
    std::vector<uint8_t> uFrames;
};

inline coreToProt::SEventDigitalInputWithTimetag DigitalAt(uint32_t id, uint8_t state, const char* utc) {
    coreToProt::SEventDigitalInputWithTimetag r;
    r.event.index = id;
    r.event.state = state;
    r.event.sn = true;
    protocol::TimeTagFromPtime(bpt::time_from_string(utc), r.time);
    r.source = 0;  // the source's own summer-time byte: not what SU says
    return r;
}

}  // namespace lumox::test
