#pragma once
// One IEC 60870-5 stack as the protocol adapter drives it: two event queues (InputEvents core
// to protocol, OutputEvents protocol to core), two object tables (master side, slave side), a
// link layer and a data layer over them. The stack owns all six; it frees the data layer first,
// then the link layer, the queues and the tables.
#include <cstdint>
#include <memory>

#include <log4cxx/logger.h>

#include "iec60870/ConfigurationTable.h"
#include "iec60870/EventQueue.h"
#include "iec60870/StackParams.h"
#include "protocol/IecStack.h"

class CIecDataLayer;
class CIecLinkLayer;

class CIecStack : public protocol::iec::StackIface {
public:
    // Builds the link layer and the data layer its kinds select (LayerFactory.h) and hands the
    // link the data layer's link-to-system interface. Constructor exceptions leave it.
    explicit CIecStack(const iec60870::SStackParams& params);
    ~CIecStack() override;

    // Feeds the connection of the port index, runs the data layer's cycle once and takes what
    // the connection has to send; the data layer's result.
    int32_t Process(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength, uint32_t txMax,
                    uint32_t portIndex, int32_t portState) override;
    // Takes the front record of OutputEvents; a record longer than the buffer is dropped,
    // logged and counted ("iec_records_dropped_total"), and 0 returned.
    int32_t GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) override;
    void PutEvent(int32_t code, const uint8_t* data, uint32_t size) override;
    // Adds one object to its table; a record of an unknown kind or of the wrong size is logged,
    // counted ("iec_object_records_refused_total") and not added.
    void ConfigureObject(uint32_t kind, const uint8_t* record, uint32_t size) override;
    bool HasLinkLayer() const override { return true; }
    std::size_t GetPortBufferCount() const override;
    protocol::iec::PortBufferIface* GetPortBuffer(std::size_t index) override;
    void CommunicationBad() override;
    void RequestGI() override;
    void ClockSettingRefused() override;

    CIecDataLayer& GetDataLayer() { return *dataLayer_; }
    CIecLinkLayer& GetLinkLayer() { return *link_; }
    CEventQueue& GetInputEvents() { return inputEvents_; }
    CEventQueue& GetOutputEvents() { return outputEvents_; }
    CConfigurationEngine& GetMasterObjects() { return masterObjects_; }
    CConfigurationEngine& GetSlaveObjects() { return slaveObjects_; }
    const iec60870::SStackParams& GetParams() const { return params_; }
    uint32_t GetDroppedRecordCount() const { return droppedRecords_; }
    uint32_t GetRefusedObjectCount() const { return refusedObjects_; }

private:
    iec60870::SStackParams params_;
    log4cxx::LoggerPtr logger_;
    // Destroyed from the last up: the data layer first.
    CConfigurationEngine slaveObjects_;
    CConfigurationEngine masterObjects_;
    CEventQueue outputEvents_;
    CEventQueue inputEvents_;
    std::unique_ptr<CIecLinkLayer> link_;
    std::unique_ptr<CIecDataLayer> dataLayer_;
    uint32_t droppedRecords_ = 0;
    uint32_t refusedObjects_ = 0;
};
