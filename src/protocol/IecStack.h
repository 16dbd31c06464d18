#pragma once
// The flat interface through which CProtocolIec drives one IEC 60870-5 stack (a data layer
// with its link layer and two event queues), and the seam behind which the stack library
// plugs in.
//
// The six iec_* functions are what the adapter calls. iec_create checks the parameter block
// (IecParameterBlock.h: 72 bytes, little-endian, the owning protocol as a 32-bit handle at
// 0x24) and hands it to the stack creator that the stack library installed at start; without
// an installed creator it yields null, and the protocol stays inert. The other five forward
// to the stack object.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <log4cxx/logger.h>

namespace Gateway::Port {
class Port;
}

namespace protocol::iec {

// One port buffer of a stack's link layer: the link's view of one connection.
class PortBufferIface {
public:
    virtual ~PortBufferIface() = default;
    // Attaches the gateway port of the same index and says whether it is a TCP/IP port.
    virtual void SetPort(const std::shared_ptr<Gateway::Port::Port>& port, bool isTcpIp) = 0;
    // The port's logger and its receive and transmit data loggers (each as its child "link").
    virtual void SetLoggers(const log4cxx::LoggerPtr& port, const log4cxx::LoggerPtr& read,
                            const log4cxx::LoggerPtr& write) = 0;
    // Restarts t1 and t3 and logs "Port connected".
    virtual void PortConnectedT1T3Reset() = 0;
    virtual void StopT3Timer() = 0;
    virtual bool IsConnected() const = 0;
    // The port's connection (Gateway::Port::Port::GetConnectionSerial) that the next cycle on
    // this buffer serves.
    virtual void NoteConnection(uint64_t) {}
};

// One created stack.
class StackIface {
public:
    virtual ~StackIface() = default;
    // One cycle on one connection: -1 error or timeout, 1 communication, 0 idle.
    virtual int32_t Process(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength, uint32_t txMax,
                            uint32_t portIndex, int32_t portState) = 0;
    // Copies and removes the oldest protocol-to-core record; its code, 0 when none.
    virtual int32_t GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) = 0;
    // Queues a core-to-protocol record.
    virtual void PutEvent(int32_t code, const uint8_t* data, uint32_t size) = 0;
    // Registers one object link (kinds 0-3 master DI/AI/CI/DO, 10-14 slave DI/AI/CI/DO/AO);
    // a record of the wrong size is ignored.
    virtual void ConfigureObject(uint32_t kind, const uint8_t* record, uint32_t size) = 0;

    // The link layer: whether there is one, its port buffers, and its communication state.
    virtual bool HasLinkLayer() const = 0;
    virtual std::size_t GetPortBufferCount() const = 0;
    // The port buffer of that index; null when the link layer has none there.
    virtual PortBufferIface* GetPortBuffer(std::size_t index) = 0;
    // Clears the link's communication-state flag.
    virtual void CommunicationBad() = 0;
    // Starts a general interrogation unless one is running (controlling stations).
    virtual void RequestGI() = 0;
    // The clock was not set to the time of the last clock synchronisation the stack handed to
    // the core: its confirmation, not sent yet, says so (controlled stations).
    virtual void ClockSettingRefused() {}
};

// Makes a stack from a checked 72-byte parameter block; null when it cannot.
using StackCreator = std::function<StackIface*(const uint8_t* block, uint32_t size)>;
// Installs the creator of the stack library (an empty function removes it). Process-wide.
void InstallStackCreator(StackCreator creator);
bool HasStackCreator();

}  // namespace protocol::iec

using IecStack = protocol::iec::StackIface;

// The stack, or null: a size other than 72, an unreadable block, no installed creator, or a
// creator that fails.
IecStack* iec_create(const uint8_t* block, uint32_t size);
// Deletes the stack (null does nothing).
void iec_destroy(IecStack* stack);
int32_t iec_process(IecStack* stack, const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                    uint32_t txMax, uint32_t portIndex, int32_t portState);
int32_t iec_get_event(IecStack* stack, uint8_t* buffer, uint32_t* length, uint32_t maxLength);
void iec_put_event(IecStack* stack, int32_t code, const uint8_t* data, uint32_t size);
void iec_configure_object(IecStack* stack, uint32_t kind, const uint8_t* record, uint32_t size);
