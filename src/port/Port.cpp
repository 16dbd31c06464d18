/*
 * Supplies the shared behaviour of a port: its events, access to the buffer pair, and the checks
 * that tie bytes to one connection. A write puts bytes in the transmit buffer, then fires
 * DataQueued so that whoever drives the line can send them. TakeReceived hands out received bytes
 * along with the connection's serial; the caller passes it back to WriteToConnection or
 * CloseConnection, which do nothing to the line once the serial has changed. Handlers run on the
 * firing thread, after the block writes have released the buffer's lock.
 */
#include "port/Port.h"

#include "port/PortSetup.h"

#include <atomic>

namespace Gateway::Port {

// The handlers as a list that only grows: firing walks it without taking a lock (it runs for
// every chunk of received or queued bytes); connecting appends under a lock of its own and
// publishes the new handler with one release store, so a firing thread sees each handler
// whole or not at all.
struct PortSignal::Impl {
    struct Node {
        explicit Node(Handler h) : handler(std::move(h)) {}
        Handler handler;
        std::atomic<Node*> next{nullptr};
    };
    std::atomic<Node*> head{nullptr};
    std::mutex connectMutex;
    Node* tail = nullptr;  // guarded by connectMutex
    std::atomic<std::size_t> count{0};

    ~Impl() {
        // Relaxed loads do here, since no thread may fire or connect any more when the event is
        // destroyed.
        for (Node* node = head.load(std::memory_order_relaxed); node != nullptr;) {
            Node* next = node->next.load(std::memory_order_relaxed);
            delete node;
            node = next;
        }
    }
};

PortSignal::PortSignal() : impl_(std::make_unique<Impl>()) {}
PortSignal::~PortSignal() = default;

void PortSignal::Connect(Handler handler) {
    auto* node = new Impl::Node(std::move(handler));
    std::lock_guard<std::mutex> lock(impl_->connectMutex);
    if (impl_->tail != nullptr) {
        impl_->tail->next.store(node, std::memory_order_release);
    } else {
        impl_->head.store(node, std::memory_order_release);
    }
    impl_->tail = node;
    impl_->count.fetch_add(1, std::memory_order_relaxed);
}

void PortSignal::operator()() {
    // No lock is held while handlers run, so one may call Connect; the new node is linked at the
    // end and still runs within the same firing.
    for (Impl::Node* node = impl_->head.load(std::memory_order_acquire); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
        if (node->handler) node->handler();
    }
}

std::size_t PortSignal::NumSlots() const { return impl_->count.load(std::memory_order_relaxed); }

// Logs to the root logger until SetLogger is called; the two data loggers start null, which
// IsTraceOn reads as trace off.
Port::Port() : logger_(log4cxx::Logger::getRootLogger()) {}
Port::~Port() = default;

// Connecting goes through the virtual accessor while firing uses the member, so a subclass that
// returns another signal there has to override the matching Fire method too.
void Port::ConnectDataReceived(Handler handler) { DataReceivedSignal().Connect(std::move(handler)); }
void Port::ConnectConnectionClosed(Handler handler) { ConnectionClosedSignal().Connect(std::move(handler)); }
void Port::ConnectConnectionFailed(Handler handler) { ConnectionFailedSignal().Connect(std::move(handler)); }
void Port::ConnectPortOpened(Handler handler) { PortOpenedSignal().Connect(std::move(handler)); }
void Port::ConnectDataQueued(Handler handler) { DataQueuedSignal().Connect(std::move(handler)); }

void Port::FireDataReceived() { dataReceived_(); }
void Port::FireConnectionClosed() { connectionClosed_(); }
void Port::FireConnectionFailed() { connectionFailed_(); }
void Port::FirePortOpened() { portOpened_(); }
void Port::FireDataQueued() { dataQueued_(); }

PortSignal& Port::DataReceivedSignal() { return dataReceived_; }
PortSignal& Port::ConnectionClosedSignal() { return connectionClosed_; }
PortSignal& Port::ConnectionFailedSignal() { return connectionFailed_; }
PortSignal& Port::PortOpenedSignal() { return portOpened_; }
PortSignal& Port::DataQueuedSignal() { return dataQueued_; }

void Port::PortIsOpen() { FirePortOpened(); }
void Port::Cleanup() { Close("Cleanup"); }
void Port::Configure() {}
// Leaves both arguments untouched, so callers set them beforehand and use them only for
// Descriptor.
Port::IoWait Port::GetIoWait(int&, short&) { return IoWait::EveryPass; }

// A port without a buffer pair (an unbound virtual port) drops what is written and fires nothing.
void Port::Write(uint8_t byte) {
    IoBuffer* buffers = GetIoBuffer();
    if (!buffers) return;
    buffers->GetOut()->Push(byte);
    FireDataQueued();
}

void Port::Write(const Buffer& buffer) {
    IoBuffer* buffers = GetIoBuffer();
    if (!buffers) return;
    buffers->GetOut()->Append(buffer);
    FireDataQueued();
}

void Port::Write(uint8_t* data, uint32_t length) {
    IoBuffer* buffers = GetIoBuffer();
    if (length == 0 || !buffers) return;
    Buffer* out = buffers->GetOut();
    {
        // One lock for the whole block keeps writers that take it too from mixing bytes in; it
        // ends before the handlers run.
        std::lock_guard<BufferMutex> lock(out->GetMutex());
        for (uint32_t i = 0; i < length; ++i) out->Push(data[i]);
    }
    FireDataQueued();
}

uint64_t Port::StartConnection() {
    ClearComBuffers();
    return GetConnectionSerial();
}

uint32_t Port::TakeReceived(uint8_t* out, uint32_t max, uint64_t& serial) {
    IoBuffer* buffers = GetIoBuffer();
    Buffer* in = buffers != nullptr ? buffers->GetIn() : nullptr;
    uint32_t n = 0;
    if (in == nullptr) {
        serial = GetConnectionSerial();
        return 0;
    }
    std::lock_guard<BufferMutex> lock(in->GetMutex());
    // Read under the same lock as the bytes, so that a new connection, which clears the buffers
    // under their locks, cannot come between the two. With 10 bytes waiting and max 4, four are
    // taken and six stay for the next call.
    serial = GetConnectionSerial();
    while (n < max && !in->IsEmpty()) out[n++] = static_cast<uint8_t>(in->Pop());
    return n;
}

bool Port::WriteToConnection(uint64_t serial, const uint8_t* data, uint32_t length) {
    IoBuffer* buffers = GetIoBuffer();
    // An empty block, or a port without buffers, counts as written, whatever the serial.
    if (length == 0 || !buffers) return true;
    Buffer* out = buffers->GetOut();
    {
        std::lock_guard<BufferMutex> lock(out->GetMutex());
        // Compared under the transmit lock: if tested before it, the serial could change and the
        // bytes would go to the next connection.
        if (GetConnectionSerial() != serial) return false;
        for (uint32_t i = 0; i < length; ++i) out->Push(data[i]);
    }
    FireDataQueued();
    return true;
}

void Port::CloseConnection(uint64_t serial, const std::string& reason) {
    // A line without connections reports 0, so there a caller that holds 0 closes it.
    if (GetConnectionSerial() == serial) Close(reason);
}

log4cxx::LoggerPtr& Port::GetLogger() { return logger_; }
const log4cxx::LoggerPtr& Port::GetLogger() const { return logger_; }
void Port::SetLogger(log4cxx::LoggerPtr logger) { logger_ = std::move(logger); }
void Port::SetReceiveDataLogger(log4cxx::LoggerPtr logger) { receiveDataLogger_ = std::move(logger); }
log4cxx::LoggerPtr Port::GetReceiveDataLogger() const { return receiveDataLogger_; }
void Port::SetTransmitDataLogger(log4cxx::LoggerPtr logger) { transmitDataLogger_ = std::move(logger); }
log4cxx::LoggerPtr Port::GetTransmitDataLogger() const { return transmitDataLogger_; }
void Port::SetManualOverride(bool) {}
bool Port::IsManualOverride() const { return false; }
void Port::Print(std::ostream& os) const { PrintOn(os); }
void Port::PrintOn(std::ostream&) const {}

std::ostream& operator<<(std::ostream& os, const Port& port) {
    port.Print(os);
    return os;
}

const SetupNode& GetSetupNode(const Port& port) {
    const PortSetup* setup = port.GetSetup();
    if (!setup) throw std::logic_error("port without setup");
    return setup->GetNode();
}

bool IsTraceOn(const log4cxx::LoggerPtr& logger) { return logger && logger->isTraceEnabled(); }

int32_t ConnectionState::GetState() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return state_;
}

void ConnectionState::Set(int32_t state) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    state_ = state;
}

std::ostream& operator<<(std::ostream& os, const ConnectionState& state) {
    // GetState locks and returns a copy, so the lock is free again before anything is printed.
    switch (state.GetState()) {
    case ConnectionState::Connected: return os << "Connected";
    case ConnectionState::Retry: return os << "Retry";
    case ConnectionState::Disconnected: return os << "Disconnected";
    default: return os;
    }
}

}  // namespace Gateway::Port
