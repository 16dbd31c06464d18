/*
 * Opens a terminal device, moves bytes between it and the port's buffer pair, and strips the
 * line's echo of what was sent. Configure opens and sets up the device; ReadWriteImpl then does at
 * most one read and one write per pass, while Write may send straight from the caller's thread and
 * leaves the remainder to a later pass. Both take the line lock first, then the transmit buffer's,
 * the write lock and last the echo lock; keep that order, or two threads can deadlock. Errors in a
 * pass are thrown as PortError, while Write handles them itself by closing the port.
 */
#include "port/PosixSerialPort.h"

#include "port/PortError.h"
#include "port/SerialTermios.h"
#include "runtime/Logging.h"
#include "runtime/Metrics.h"

#include <boost/format.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

namespace libcpp::Communication {

const char* const kSerialWriteErrorsCounter = "port_serial_write_errors_total";

namespace {
using LineLock = std::lock_guard<std::recursive_mutex>;

// EAGAIN (and an errno of 0) means nothing was transferred, not an error.
bool NothingTransferred(int error) { return error == 0 || error == EAGAIN || error == EWOULDBLOCK; }
}  // namespace

PosixSerialPort::PosixSerialPort(PortFinderType* finder, SerialPortSetupType* setup, IoBufferType* buffers)
    : SerialPort(setup, buffers), deviceCheckTimer_(Clock(), kDeviceCheckPeriodMs), finder_(finder) {}

PosixSerialPort::~PosixSerialPort() {
    // In a destructor this call runs this class's own Cleanup, and the base part holding the port
    // state is still alive.
    Cleanup();
    delete finder_;
}

bool PosixSerialPort::IsDeviceOpen() const {
    LineLock lock(lineLock_);
    return device_ >= 0;
}

int32_t PosixSerialPort::GetEchoCount() const {
    std::lock_guard<std::mutex> lock(echoLock_);
    return echoCount_;
}

void PosixSerialPort::BuildTermios(struct termios& record) {
    // The qualified name reaches the free function; unqualified, lookup would stop at this
    // one-argument member and the call would not compile.
    libcpp::Communication::BuildTermios(LineSettingsOf(GetSerialSetup()), record);
}

void PosixSerialPort::ClearComBuffers() {
    LineLock lock(lineLock_);
    if (tcflush(device_, TCIOFLUSH) != 0) throw PortErrorFromErrno("flush i/o buffers", errno);
}

void PosixSerialPort::Configure() {
    {
        LineLock lock(lineLock_);
        // A line that is still open (Configure called twice) is closed first, so no
        // descriptor is left behind.
        CloseDevice();
        std::string path = finder_->FindPort();
        if (path.empty()) throw PortError("get port name", "port doesn't exist");
        devicePath_ = path;
        // O_NONBLOCK makes reads and writes return at once with EAGAIN instead of holding the line
        // lock while they wait. O_NOCTTY keeps the device from becoming the controlling terminal,
        // and O_CLOEXEC keeps the descriptor out of programs started by exec.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw PortErrorFromErrno("open", errno);
        device_ = fd;
        // Write has already logged the first drop, so one drop adds nothing here, while five are
        // reported as 5, the first included.
        if (droppedWhileClosed_ > 1)
            LOG4CXX_INFO(GetLogger(), "Writes dropped while the line was not open: " << droppedWhileClosed_);
        droppedWhileClosed_ = 0;
        try {
            if (tcgetattr(device_, &savedSettings_) != 0) throw PortErrorFromErrno("get old settings", errno);
            struct termios settings;
            BuildTermios(settings);
            if (tcsetattr(device_, TCSANOW, &settings) != 0) throw PortErrorFromErrno("set new settings", errno);
        } catch (const PortError&) {
            // Closing before the rethrow puts device_ back to -1 and the port into its retry
            // state, so the caller gets the error with no half-configured line left open.
            Close("");
            throw;
        }
        // Copied once per open, so a change in the setup takes effect at the next Configure.
        echoSuppress_ = GetSerialSetup().GetEchoSuppress();
        {
            // Bytes written before the line was lost will never echo on the new line.
            std::lock_guard<std::mutex> echo(echoLock_);
            echoCount_ = 0;
        }
        ClearComBuffers();
    }
    std::ostringstream setup;
    GetSerialSetup().Print(setup);
    LOG4CXX_INFO(GetLogger(), boost::format("Opening %1% - %2% - Successful") % setup.str() % devicePath_);
}

// The result tells Close and Cleanup whether there was an open device, so a repeated close logs
// nothing.
bool PosixSerialPort::CloseDevice() {
    LineLock lock(lineLock_);
    if (device_ < 0) return false;
    tcsetattr(device_, TCSANOW, &savedSettings_);
    ::close(device_);
    device_ = -1;
    return true;
}

void PosixSerialPort::Close(const std::string& reason) {
    LineLock lock(lineLock_);
    if (CloseDevice()) LOG4CXX_INFO(GetLogger(), (reason.empty() ? std::string("Close") : "Close, " + reason));
    State().SetRetry();
}

void PosixSerialPort::Cleanup() {
    LineLock lock(lineLock_);
    if (CloseDevice()) LOG4CXX_INFO(GetLogger(), "Close, Cleanup");
    State().SetDisconnected();
}

void PosixSerialPort::CheckDevice() {
    LineLock lock(lineLock_);
    if (!deviceCheckTimer_.IsExpired()) return;
    deviceCheckTimer_.Restart();
    // A device that vanished and one that moved to another path both fail this comparison.
    if (finder_->FindPort() != devicePath_) throw PortError("read/write", "device location has changed");
}

// Returns the index of the first received byte that is not echo; a result equal to received means
// there is nothing to deliver. Echo is recognised by count alone, not by content. With 5 bytes
// outstanding, a read of 3 returns 3 and leaves 2; a following read of 4 returns 2, so its last
// two bytes are delivered and the count is 0.
uint32_t PosixSerialPort::DeliverableStart(uint32_t received) {
    if (!echoSuppress_) return 0;
    std::lock_guard<std::mutex> lock(echoLock_);
    if (static_cast<int64_t>(received) <= echoCount_) {
        echoCount_ -= static_cast<int32_t>(received);
        return received;
    }
    uint32_t start = echoCount_ > 0 ? static_cast<uint32_t>(echoCount_) : 0;
    echoCount_ = 0;
    return start;
}

void PosixSerialPort::CountEcho(uint32_t written) {
    if (!echoSuppress_) return;
    std::lock_guard<std::mutex> lock(echoLock_);
    echoCount_ += static_cast<int32_t>(written);
}

void PosixSerialPort::ReadWriteImpl() {
    uint8_t chunk[kChunkSize];
    std::unique_lock<std::recursive_mutex> line(lineLock_);
    if (device_ < 0) return;
    CheckDevice();

    ssize_t n = ::read(device_, chunk, sizeof chunk);
    if (n < 0) {
        // An empty line is the normal case on a non-blocking descriptor, and the pass goes on to
        // the write part.
        if (!NothingTransferred(errno)) throw PortErrorFromErrno("read", errno);
        n = 0;
    }
    if (n > 0) {
        const uint32_t received = static_cast<uint32_t>(n);
        NoteTraffic();
        const uint32_t start = DeliverableStart(received);
        if (start < received) {
            if (Gateway::Port::IsTraceOn(GetReceiveDataLogger()))
                LOG4CXX_TRACE(GetReceiveDataLogger(), HexDumpFrom(chunk, received, start));
            receiveLoss_.Append(*GetIoBuffer()->GetIn(), chunk + start, received - start, GetLogger());
        }
        // Handlers run without the line lock, so other threads can write or close meanwhile, which
        // is why device_ is tested again afterwards. The lock is recursive and this releases one
        // level, so a caller must not hold it too.
        line.unlock();
        FireDataReceived();
        line.lock();
        if (device_ < 0) return;  // closed by another thread meanwhile
    }

    Gateway::Port::Buffer* out = GetIoBuffer()->GetOut();
    std::lock_guard<Gateway::Port::BufferMutex> outLock(out->GetMutex());
    if (out->IsEmpty()) return;
    std::lock_guard<std::mutex> write(writeLock_);
    const uint32_t count = std::min(out->Size(), kChunkSize);
    for (uint32_t i = 0; i < count; ++i) chunk[i] = static_cast<uint8_t>(out->at(i));
    ssize_t w = ::write(device_, chunk, count);
    if (w < 0) {
        if (!NothingTransferred(errno)) throw PortErrorFromErrno("write", errno);
        w = 0;
    }
    if (w > 0) {
        const uint32_t written = static_cast<uint32_t>(w);
        if (Gateway::Port::IsTraceOn(GetTransmitDataLogger()))
            LOG4CXX_TRACE(GetTransmitDataLogger(), HexDump(chunk, written));
        // Bytes leave the buffer only once the device has accepted them: if 100 wait and 60 are
        // taken, the other 40 stay at the front for the next pass.
        out->Consume(written);
        CountEcho(written);
        NoteTraffic();
    }
}

Gateway::Port::Port::IoWait PosixSerialPort::GetIoWait(int& descriptor, short& events) {
    LineLock line(lineLock_);
    if (device_ < 0) return IoWait::EveryPass;
    descriptor = device_;
    events = POLLIN;
    Gateway::Port::Buffer* out = GetIoBuffer()->GetOut();
    std::lock_guard<Gateway::Port::BufferMutex> outLock(out->GetMutex());
    // Asking for POLLOUT with nothing to send would make poll return at once whenever the device
    // is writable, and the I/O loop would spin.
    if (!out->IsEmpty()) events |= POLLOUT;
    return IoWait::Descriptor;
}

void PosixSerialPort::Write(uint8_t* data, uint32_t length) {
    if (length == 0) return;
    bool queued = false;
    try {
        LineLock line(lineLock_);
        Gateway::Port::Buffer* out = GetIoBuffer()->GetOut();
        std::lock_guard<Gateway::Port::BufferMutex> outLock(out->GetMutex());
        std::lock_guard<std::mutex> write(writeLock_);
        uint32_t written = 0;
        // Writing directly while older bytes wait would let this block overtake them. The buffer
        // lock is held from this test to the last Push, so no other block can slip in between.
        if (out->IsEmpty()) {
            if (device_ < 0) {
                // No line to write to (it failed, or never opened): the master's request is
                // lost as on a silent line. Told once per closed spell; the failure of the line
                // itself was told as it happened.
                MetricsRegistry::Increment(kSerialWriteErrorsCounter);
                if (droppedWhileClosed_++ == 0)
                    LOG4CXX_WARN(GetLogger(), "Write of " << length << " bytes dropped: "
                                                          << PortErrorFromErrno("write", EBADF).what()
                                                          << " (the line is not open; further drops are counted)");
                return;
            }
            ssize_t w = ::write(device_, data, length);
            if (w < 0) {
                if (!NothingTransferred(errno)) throw PortErrorFromErrno("write", errno);
                w = 0;
            }
            written = static_cast<uint32_t>(w);
            if (written > 0) {
                if (Gateway::Port::IsTraceOn(GetTransmitDataLogger()))
                    LOG4CXX_TRACE(GetTransmitDataLogger(), HexDump(data, written));
                CountEcho(written);
                NoteTraffic();
            }
        }
        // For 10 bytes of which the device took 4, data[4] to data[9] are queued; after EAGAIN the
        // whole block is.
        for (uint32_t i = written; i < length; ++i) out->Push(data[i]);
        // Kept in a flag so that the notification goes out after the three locks are released.
        queued = written < length;
    } catch (const PortError& error) {
        MetricsRegistry::Increment(kSerialWriteErrorsCounter);
        LOG4CXX_ERROR(GetLogger(), "Write of " << length << " bytes dropped: " << error.what());
        // The locks of the try block are already released here; Close takes the line lock again
        // and sets the retry state.
        Close("");
    }
    // what the line did not take at once leaves on the I/O thread's next pass
    if (queued) FireDataQueued();
}

LinuxGadgetSerialPort::LinuxGadgetSerialPort(PosixSerialPort::PortFinderType* finder,
                                             SerialPort::SerialPortSetupType* setup,
                                             SerialPort::IoBufferType* buffers)
    : PosixSerialPort(finder, setup, buffers) {
    LOG4CXX_DEBUG(GetLogger(), "LinuxGadgetSerialPort()");
}

void LinuxGadgetSerialPort::Configure() {
    PosixSerialPort::Configure();
    // While this byte waits unsent the transmit buffer is not empty, so CheckDevice keeps
    // restarting its timer; the countdown to a lost line runs from the moment it is sent.
    GetIoBuffer()->GetOut()->Push(0x00);
}

// Replaces the path comparison of the base class, so the finder is not asked again while the line
// is open. The restart must come before the expiry test: bytes still waiting then keep the line up
// even when the period has already run out.
void LinuxGadgetSerialPort::CheckDevice() {
    Gateway::Port::IoBuffer* buffers = GetIoBuffer();
    if (!buffers->GetIn()->IsEmpty() || !buffers->GetOut()->IsEmpty()) DeviceCheckTimer().Restart();
    if (DeviceCheckTimer().IsExpired()) throw PortError("read/write", "no data detected");
}

}  // namespace libcpp::Communication
