/*
 * Keeps a serial line open and moves data over it, one ReadWrite call at a time. In the retry
 * state a call opens the line through Configure once the back-off timer has run out; in the
 * connected state it goes straight to ReadWriteImpl. A PortError from either closes the line and
 * lengthens the wait before it reaches the caller.
 */
#include "port/SerialPort.h"

#include "port/PortError.h"

#include <algorithm>
#include <sstream>
#include <typeinfo>

namespace libcpp::Communication {

SerialPort::SerialPort(SerialPortSetupType* setup, IoBufferType* buffers)
    : retryTimer_(clock_, 0), buffers_(buffers), setup_(setup) {}

SerialPort::~SerialPort() { delete setup_; }

Gateway::Port::PortSetup* SerialPort::GetSetup() { return setup_; }
const Gateway::Port::PortSetup* SerialPort::GetSetup() const { return setup_; }
Gateway::Port::IoBuffer* SerialPort::GetIoBuffer() { return buffers_; }
bool SerialPort::IsConnected() { return state_.IsConnected(); }

SerialPort::SerialPortSetupType& SerialPort::GetSerialSetup() {
    return dynamic_cast<SerialPortSetupType&>(*GetSetup());
}

const SerialPort::SerialPortSetupType& SerialPort::GetSerialSetup() const {
    return dynamic_cast<const SerialPortSetupType&>(*GetSetup());
}

void SerialPort::PrintOn(std::ostream& os) const {
    os << "SerialPort ";
    // The pointer cast yields null for another kind of setup, so printing leaves the number out
    // where GetSerialSetup would throw.
    if (const auto* serial = dynamic_cast<const SerialPortSetupType*>(GetSetup())) os << serial->GetPortNumber();
}

void SerialPort::ReadWrite() {
    try {
        switch (state_.GetState()) {
        case Gateway::Port::ConnectionState::Connected:
            ReadWriteImpl();
            break;
        case Gateway::Port::ConnectionState::Retry:
            if (!retryTimer_.IsExpired()) return;
            try {
                Configure();
            } catch (PortError& error) {
                LogOpenFailure(error.what());
                // The mark is set on the exception object itself, so it survives the rethrow into
                // the outer catch, which closes the line and starts the back-off.
                error.SetLogged();
                throw;
            }
            EndOpenFailures();
            retryIntervalMs_ = kFirstRetryIntervalMs;
            state_.SetConnected();
            PortIsOpen();
            ReadWriteImpl();
            break;
        default:  // Disconnected after Cleanup: leave the line alone
            return;
        }
    } catch (const PortError& error) {
        // Read before Close and SetRetry change the state; a failed open must not report a closed
        // connection.
        const bool wasConnected = IsConnected();
        Close(error.what());
        state_.SetRetry();
        if (wasConnected) FireConnectionClosed();
        // Starting from 500 ms the waits are 1000, 2000, 4000 and so on up to 32000, then 60000
        // instead of 64000.
        retryIntervalMs_ = std::min(retryIntervalMs_ * 2, kMaxRetryIntervalMs);
        retryTimer_.StartMs(retryIntervalMs_);
        throw;
    }
}

void SerialPort::LogOpenFailure(const std::string& text) {
    // Another reason (the device is there now, but refuses its settings) is told at once.
    if (text != openFailure_) EndOpenFailures();
    openFailure_ = text;
    std::ostringstream line;
    PrintOn(line);
    line << " - " << text;
    openFailures_.Log(GetLogger(), log4cxx::Level::getError(), line.str());
}

void SerialPort::EndOpenFailures() {
    if (openFailure_.empty()) return;
    std::ostringstream what;
    PrintOn(what);
    // Trailing dots are cut: "no device.." becomes "no device".
    what << " - " << openFailure_.substr(0, openFailure_.find_last_not_of('.') + 1);
    openFailures_.End(GetLogger(), log4cxx::Level::getWarn(), what.str());
    openFailure_.clear();
}

}  // namespace libcpp::Communication
