#pragma once
// What the two IEC 60870-5-103 data layers (controlling station and controlled station) share:
// the received and the outgoing ASDU, the common address, the last clock synchronisation
// received, the cycle around the FT1.2 link and the report of the protocol's start. Both stand
// beside the 101/104 station layer; they build their ASDUs with C103Data.
//
// A cycle (main): the subclass's send step may fill sndData; the ASDU is offered to the link
// while the link is not busy; the link's result decides: a received ASDU is checked (every
// counted object inside its octets) and dispatched, a delivered one is dropped, and the
// subclass has the last word on the return value (AfterLinkEvent).
#include <cstdint>

#include "iec60870/C103Data.h"
#include "iec60870/CIecDataLayer.h"
#include "iec60870/IecTimeTags.h"
#include "iec60870/LayerFactory.h"

namespace Gateway::Database {
class DbObject;
}

namespace iec60870 {

class CIec103DataLayer : public CIecDataLayer {
public:
    ~CIec103DataLayer() override;

    int32_t main() override;

    C103Data& ReceivedData() { return m_rcvData; }
    C103Data& SendData() { return m_sndData; }
    uint32_t GetAsduAddressLength() const { return m_asduAddressLength; }
    int32_t GetTimeSyncCorrectionMs() const { return m_timeSyncCorrectionMs; }
    const STimeFields& GetLastTimeSync() const { return m_lastTimeSync; }
    bool IsProtocolInitializedSent() const { return m_protocolInitializedSent; }

    // The dispatch of the received ASDU: 1 taken, 0 refused.
    virtual int32_t general_procReceivedData() = 0;
    // protToCore::SEventProtocolInitialized once for the layer's life.
    void SendProtocolInitialized();

protected:
    CIec103DataLayer(const SStackParams& params, const SLayerParts& parts);

    // The start of every cycle: may fill sndData.
    virtual void SendStep() = 0;
    // The return value of a cycle in which the link reported something other than nothing or an
    // error (1 by default).
    virtual int32_t AfterLinkEvent() { return 1; }
    // After every cycle of the link, before its result is handled.
    virtual void AfterLinkCycle() {}

    // The received ASDU holds its objects and is meant for this station (its common address, or
    // any when the own address is 255); an ASDU that fails the first is logged and counted.
    bool IsReceivedForUs() const;
    // sndData becomes one object of the global address (FUN 255, INF 0) of a type: the
    // interrogation, its end (value 0) or a clock synchronisation (the fields).
    void BuildGlobal(uint8_t type, uint8_t cot, const STimeFields& time = STimeFields{});
    // The time tag of object 0 of the received ASDU into the last clock synchronisation.
    void StoreReceivedTimeSync();
    // Milliseconds the clock synchronisation takes on the channel's serial line (the common
    // address plus 20 characters) plus the channel's configured correction; tried twice,
    // 0 with an INFO when the channel has no serial port. Logs the result.
    void ComputeTimeSyncCorrection();

    C103Data m_rcvData;
    C103Data m_sndData;
    uint32_t m_asduAddressLength = 1;
    bool m_useShortTimeTags = false;
    bool m_sendTimeSync = false;
    STimeFields m_lastTimeSync;
    bool m_protocolInitializedSent = false;
    int32_t m_timeSyncCorrectionMs = 0;
    bool m_timeSyncCorrectionKnown = false;
    bool m_linkLoggerSet = false;
};

// The numeric address of a database object as a 103 address: the number of its "Address"
// element, or (infoNr << 8) | fnCode from the element's attributes; for an object without a
// setup element the first number of its address text. False when it has none.
bool Iec103ObjectAddress(const Gateway::Database::DbObject& object, uint32_t& address);

}  // namespace iec60870
