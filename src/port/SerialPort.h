#pragma once
// The base of the ports that drive a serial line: connection state, open back-off and the
// one-pass ReadWrite that the port I/O thread calls.
#include "port/Port.h"
#include "port/PortSetup.h"
#include "port/PortTimer.h"
#include "runtime/RepeatedLog.h"

#include <string>

namespace libcpp::Communication {

class SerialPort : public Gateway::Port::Port {
public:
    using SerialPortSetupType = Gateway::Port::SerialPortSetup;
    using IoBufferType = Gateway::Port::IoBuffer;

    static constexpr uint32_t kFirstRetryIntervalMs = 500;
    static constexpr uint32_t kMaxRetryIntervalMs = 60000;

    // Takes ownership of the setup; the buffer pair stays the caller's (the port factory's).
    SerialPort(SerialPortSetupType* setup, IoBufferType* buffers);
    ~SerialPort() override;

    Gateway::Port::PortSetup* GetSetup() override;
    const Gateway::Port::PortSetup* GetSetup() const override;
    Gateway::Port::IoBuffer* GetIoBuffer() override;
    bool IsConnected() override;
    // Opens the line when the back-off allows, then does one pass of reading and writing.
    // A PortError closes the line, moves the port back to retrying and is thrown on. A line that
    // fails to open (missing, or refusing its settings) is a fault of the setup or the machine
    // that the person sees once: the first failure is logged (ERROR), the retries after it with
    // the same text are counted, the count written at most once an hour and when the line opens
    // (or the failure's text changes); such an error is thrown on marked as logged.
    void ReadWrite() override;
    // "SerialPort <port number>".
    void PrintOn(std::ostream& os) const override;
    // One pass of reading and writing on an open line.
    virtual void ReadWriteImpl() = 0;

    // The setup as a serial setup; std::bad_cast for any other setup.
    SerialPortSetupType& GetSerialSetup();
    const SerialPortSetupType& GetSerialSetup() const;

    int32_t GetConnectionState() const { return state_.GetState(); }
    uint32_t GetRetryIntervalMs() const { return retryIntervalMs_; }
    // Replaces the clock of every timer of the port and restarts them on it (tests).
    void SetClock(Gateway::Port::ClockFn clock) {
        clock_ = std::move(clock);
        RestartTimers();
    }

protected:
    virtual void RestartTimers() { retryTimer_.Restart(); }
    Gateway::Port::ConnectionState& State() { return state_; }
    const Gateway::Port::ClockFn& Clock() const { return clock_; }

private:
    Gateway::Port::ClockFn clock_ = Gateway::Port::SystemNow;
    Gateway::Port::ConnectionState state_;
    Gateway::Port::PortTimer retryTimer_;
    uint32_t retryIntervalMs_ = kFirstRetryIntervalMs;
    Gw::RepeatedLog openFailures_{std::chrono::hours(1)};
    std::string openFailure_;  // the text of the failures openFailures_ counts
    void LogOpenFailure(const std::string& text);
    void EndOpenFailures();
    IoBufferType* buffers_;
    SerialPortSetupType* setup_;
};

}  // namespace libcpp::Communication
