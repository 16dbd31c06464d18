#pragma once
// The command and set-point types the command tables send to a station, their ASDUs, and the
// station that serves the outputs they are sent to.
#include <cstdint>
#include <string>

#include "StationFixture.h"

namespace lumox::test {

// A command or set-point type: its SubType text and the octets of an execute's element (the S/E
// bit, 0x80 of the last octet, is added for a select).
struct CommandKind {
    const char* name;
    uint8_t type;
    bool setPoint;
    const char* subType;
    Asdu element;
};

class CommandStationTest : public StationTest {
protected:
    // The station of that type (its do0 SubType and further objects set before) serving the first
    // `objects` digital outputs from IOA 600 on and analog outputs from IOA 700 on: data transfer
    // started at a 104 controlled one, the core initialised at a controlled one, and nothing left
    // to send as `sent` takes it.
    CIecStack& CommandStation(CSetupProtocol::EProtocol type, bool master, uint32_t objects,
                              Asdu (*sent)(CIecStack&)) {
        Setup(type, master);
        uFrames.clear();
        CProtocolIec& p = Registered(Make());
        CIecStack& stack = Built(p);
        auto* access = p.GetProtocolAccess();
        for (uint32_t n = 0; n < objects; ++n)
            Configure(stack, 13, access->GetDigitalOutputs().at(n)->GetIndex(), 600 + n, 0, 8);
        for (uint32_t n = 0; n < objects; ++n)
            Configure(stack, 14, access->GetAnalogOutputs().at(n)->GetIndex(), 700 + n, 0, 8);
        if (type == CSetupProtocol::PROTOCOL_IEC104_SLAVE) Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
        if (!master) Put(stack, coreToProt::SEventGatewayInitialized{});
        while (!sent(stack).empty()) {
        }
        Drain(stack);
        return stack;
    }
    // The kind's ASDU for its object `object` (IOA 600 or 700 on) in the station's address lengths.
    static Asdu Frame(CIecStack& stack, const CommandKind& kind, uint32_t object, uint8_t cot, bool select) {
        const iec60870::SAsduHeader& h = Layer(stack).Header();
        Asdu asdu{kind.type, 1, cot};
        if (h.originator) asdu.push_back(0);
        for (uint32_t i = 0; i < h.asduAddressLength; ++i) asdu.push_back(i == 0 ? h.asduAddress & 0xFF : 0);
        const uint32_t ioa = (kind.setPoint ? 700u : 600u) + object;
        for (uint32_t i = 0; i < h.objectAddressLength; ++i) asdu.push_back(static_cast<uint8_t>(ioa >> (8 * i)));
        asdu.insert(asdu.end(), kind.element.begin(), kind.element.end());
        if (select) asdu.back() |= 0x80;
        return asdu;
    }
    // The station takes the ASDU; what it handed to the core goes on as the channel passes it.
    void Deliver(CIecStack& stack, const Asdu& asdu) {
        Receive(stack, asdu);
        channel->ProcessProtocolEvents(protocols.back().get());
    }
};

}  // namespace lumox::test
