#pragma once
// A serial device of the board driven through the terminal interface, and the serial
// function of a USB gadget connection.
#include "port/ReceiveLoss.h"
#include "port/SerialPort.h"
#include "port/SerialPortFinder.h"

#include <termios.h>

#include <mutex>
#include <string>

namespace libcpp::Communication {

// Counter of failed writes of serial ports.
extern const char* const kSerialWriteErrorsCounter;

class PosixSerialPort : public SerialPort {
public:
    using PortFinderType = Gateway::Port::SerialPortFinder;

    static constexpr uint32_t kDeviceCheckPeriodMs = 5000;
    static constexpr uint32_t kChunkSize = 2048;

    // Takes ownership of the finder and the setup; the buffer pair stays the caller's.
    PosixSerialPort(PortFinderType* finder, SerialPortSetupType* setup, IoBufferType* buffers);
    ~PosixSerialPort() override;

    // Discards the device's pending input and output in the kernel; the byte buffers are kept.
    void ClearComBuffers() override;
    void Close(const std::string& reason) override;
    // Closes the device for good: ReadWrite no longer reopens it until the next Close.
    void Cleanup() override;
    // Finds and opens the device and applies the line settings.
    void Configure() override;
    using SerialPort::Write;
    // Sends the block at once when nothing waits in the transmit buffer, else queues it behind
    // what waits. A failure is logged and counted and closes the port; it is not thrown.
    void Write(uint8_t* data, uint32_t length) override;
    void ReadWriteImpl() override;
    // The open device: readable, or writable while bytes wait in the transmit buffer.
    IoWait GetIoWait(int& descriptor, short& events) override;
    // Every 5 s: raises PortError when the device is no longer where it was opened.
    virtual void CheckDevice();

    PortFinderType* GetPortFinder() { return finder_; }
    // Writes the saved settings back and closes the device; false when it was closed.
    bool CloseDevice();
    // The terminal settings of the port's serial setup.
    void BuildTermios(struct termios& record);

    const std::string& GetDevicePath() const { return devicePath_; }
    bool IsDeviceOpen() const;
    int32_t GetEchoCount() const;

protected:
    void RestartTimers() override {
        SerialPort::RestartTimers();
        deviceCheckTimer_.Restart();
    }
    Gateway::Port::PortTimer& DeviceCheckTimer() { return deviceCheckTimer_; }
    // Called under the line lock after bytes were read from or written to the device.
    virtual void NoteTraffic() {}

private:
    uint32_t DeliverableStart(uint32_t received);
    void CountEcho(uint32_t written);

    int device_ = -1;
    // Blocks dropped since the line was last open, for want of an open line: the first is told
    // (the line's failure was told already), the rest only counted.
    uint64_t droppedWhileClosed_ = 0;
    Gateway::Port::PortTimer deviceCheckTimer_;
    mutable std::recursive_mutex lineLock_;
    PortFinderType* finder_;
    struct termios savedSettings_ {};
    std::string devicePath_;
    std::mutex writeLock_;
    bool echoSuppress_ = false;
    int32_t echoCount_ = 0;
    mutable std::mutex echoLock_;
    Gateway::Port::ReceiveLossMeter receiveLoss_;
};

// The serial function of a USB gadget: a zero byte is queued after every open, and 5 s
// without a byte in either buffer counts as a lost line.
class LinuxGadgetSerialPort : public PosixSerialPort {
public:
    LinuxGadgetSerialPort(PosixSerialPort::PortFinderType* finder, SerialPort::SerialPortSetupType* setup,
                          SerialPort::IoBufferType* buffers);
    void Configure() override;
    void CheckDevice() override;

protected:
    // Bytes that moved in a pass count as traffic, also when the protocol took them out of
    // the receive buffer before the next check.
    void NoteTraffic() override { DeviceCheckTimer().Restart(); }
};

}  // namespace libcpp::Communication
