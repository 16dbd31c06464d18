#pragma once
// The one interface through which channels, protocols, the port I/O thread and the socket
// manager see a communication line. A port never parses protocol data: it owns or references
// a setup and a pair of byte buffers, and tells interested parties what happened through
// five events.
#include "port/Buffer.h"
#include "port/LineQuiet.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

class SetupNode;

namespace Gateway::Port {

class PortSetup;

// One port event: handlers without arguments, run synchronously on the firing thread, in the
// order they were connected. A handler stays connected for the life of the event.
class PortSignal {
public:
    using Handler = std::function<void()>;
    PortSignal();
    ~PortSignal();
    PortSignal(const PortSignal&) = delete;
    PortSignal& operator=(const PortSignal&) = delete;

    void Connect(Handler handler);
    void operator()();
    std::size_t NumSlots() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Port {
public:
    using Handler = PortSignal::Handler;

    Port();
    virtual ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    virtual void ConnectDataReceived(Handler handler);
    virtual void ConnectConnectionClosed(Handler handler);
    virtual void ConnectConnectionFailed(Handler handler);
    virtual void ConnectPortOpened(Handler handler);
    virtual void ConnectDataQueued(Handler handler);
    virtual void FireDataReceived();
    virtual void FireConnectionClosed();
    virtual void FireConnectionFailed();
    virtual void FirePortOpened();
    virtual void FireDataQueued();
    virtual PortSignal& DataReceivedSignal();
    virtual PortSignal& ConnectionClosedSignal();
    virtual PortSignal& ConnectionFailedSignal();
    virtual PortSignal& PortOpenedSignal();
    virtual PortSignal& DataQueuedSignal();

    virtual PortSetup* GetSetup() = 0;
    virtual const PortSetup* GetSetup() const = 0;
    virtual IoBuffer* GetIoBuffer() = 0;
    // True while the line is usable.
    virtual bool IsConnected() = 0;
    // Notification that the line has just opened: fires PortOpened.
    virtual void PortIsOpen();
    // Discards pending line data; what is cleared depends on the port class.
    virtual void ClearComBuffers() = 0;
    // The connection the line holds: a number that changes with each new connection, so that
    // bytes, answers and closes meant for one connection never reach the next. 0 for a line
    // without connections of its own (a serial line).
    virtual uint64_t GetConnectionSerial() const { return 0; }
    // The connection as a log line names it (a TCP port: the peer's address and port); empty
    // when the port tells none.
    virtual std::string DescribeConnection() const { return {}; }
    virtual void SetConnectionPeer(const std::string&) {}
    // A new connection of the line: its buffers are cleared and it gets the next serial, under
    // the buffers' locks, so that what is read or written under them belongs to one connection.
    // Returns the serial (ClearComBuffers and 0 for a line without connections).
    virtual uint64_t StartConnection();
    // Moves the received bytes (at most max) into out, oldest first, together with the serial
    // of the connection they came from: both are read under the receive buffer's lock.
    virtual uint32_t TakeReceived(uint8_t* out, uint32_t max, uint64_t& serial);
    // Write() of the block, when the line still holds that connection; false (nothing written)
    // once it holds another one.
    virtual bool WriteToConnection(uint64_t serial, const uint8_t* data, uint32_t length);
    // Close() of that connection only: a line that holds another one by now keeps it.
    virtual void CloseConnection(uint64_t serial, const std::string& reason);
    // The line's request/answer match for the masters on it (LineQuiet.h).
    LineQuiet& Quiet() { return quiet_; }
    // Closes the line; the reason goes to the port's log.
    virtual void Close(const std::string& reason) = 0;
    // Close("Cleanup").
    virtual void Cleanup();
    // Ports that own a line open or register it here.
    virtual void Configure();
    // One pass of line I/O, called by the port I/O thread.
    virtual void ReadWrite() = 0;
    // How the port I/O thread may wait for this port's work between passes. EveryPass: the
    // port needs its passes at the thread's pace (the default). Descriptor: the readiness of
    // `descriptor` for `events` (poll events) announces the work, and the port fires DataQueued
    // when it queues bytes for its line. Nothing: the port's I/O happens elsewhere (the socket
    // manager drives TCP/IP ports) and it needs no pass.
    enum class IoWait { EveryPass, Descriptor, Nothing };
    virtual IoWait GetIoWait(int& descriptor, short& events);
    // Appends to the transmit buffer, then fires DataQueued.
    virtual void Write(uint8_t byte);
    virtual void Write(const Buffer& buffer);
    // Appends the block under the transmit buffer's lock, then fires DataQueued; length 0
    // does nothing. A transmit buffer without a lock raises std::logic_error.
    virtual void Write(uint8_t* data, uint32_t length);
    virtual log4cxx::LoggerPtr& GetLogger();
    virtual const log4cxx::LoggerPtr& GetLogger() const;
    virtual void SetLogger(log4cxx::LoggerPtr logger);
    virtual void SetReceiveDataLogger(log4cxx::LoggerPtr logger);
    virtual log4cxx::LoggerPtr GetReceiveDataLogger() const;
    virtual void SetTransmitDataLogger(log4cxx::LoggerPtr logger);
    virtual log4cxx::LoggerPtr GetTransmitDataLogger() const;
    virtual void SetManualOverride(bool on);
    virtual bool IsManualOverride() const;
    virtual void Print(std::ostream& os) const;
    virtual void PrintOn(std::ostream& os) const;

private:
    PortSignal dataReceived_;
    PortSignal connectionClosed_;
    PortSignal connectionFailed_;
    PortSignal portOpened_;
    PortSignal dataQueued_;
    log4cxx::LoggerPtr logger_;
    log4cxx::LoggerPtr receiveDataLogger_;
    log4cxx::LoggerPtr transmitDataLogger_;
    LineQuiet quiet_;
};

using PortPtr = std::shared_ptr<Port>;

std::ostream& operator<<(std::ostream& os, const Port& port);

// The XML element kept in the port's setup; std::logic_error for a port without a setup.
const SetupNode& GetSetupNode(const Port& port);

// True when the logger is set and has trace enabled: an empty data logger disables the trace.
bool IsTraceOn(const log4cxx::LoggerPtr& logger);

// The small lock-guarded connection state of serial ports.
class ConnectionState {
public:
    enum : int32_t { Connected = 11, Retry = 12, Disconnected = 13 };

    void SetConnected() { Set(Connected); }
    void SetRetry() { Set(Retry); }
    void SetDisconnected() { Set(Disconnected); }
    int32_t GetState() const;
    bool IsConnected() const { return GetState() == Connected; }
    // For tests and printing of foreign values.
    void Set(int32_t state);

private:
    mutable std::recursive_mutex mutex_;
    int32_t state_ = Retry;
};

// "Connected", "Retry" or "Disconnected"; nothing for any other value.
std::ostream& operator<<(std::ostream& os, const ConnectionState& state);

}  // namespace Gateway::Port
