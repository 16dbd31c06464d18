#pragma once
// A port without a line of its own: it joins buffer pairs. Either it refers to another port
// of the setup by name and, once that port has its buffers, takes a pair over them (crossed,
// so two channels of the unit talk as over a null-modem cable; or the referenced port's own
// pair with "swap-buffers"), or it has its own pair from the start and serves as an inert
// placeholder.
#include "port/Port.h"
#include "port/PortSetup.h"
#include "port/PortTimer.h"

#include <atomic>
#include <memory>
#include <string>

namespace Gateway::Port {

// What a virtual port needs of the port factory.
class FactoryIface {
public:
    virtual ~FactoryIface() = default;
    // The first port made whose setup's Name text equals the name; std::logic_error
    // "port not found" when there is none.
    virtual Port* FindPort(const std::string& name) = 0;
    // A new buffer pair over the two buffers, owned by the factory.
    virtual IoBuffer* CreateIoBuffer(Buffer* in, Buffer* out) = 0;
};

class VirtualPort : public Port {
public:
    static constexpr uint32_t kBindingTimeoutMs = 30000;

    // Bound from the start to the given pair. Takes ownership of the setup.
    VirtualPort(FactoryIface* factory, PortSetup* setup, IoBuffer* buffers);
    // Unbound: binds itself to the port its setup's Ref names. Takes ownership of the setup.
    VirtualPort(FactoryIface* factory, PortSetup* setup);
    ~VirtualPort() override;

    PortSetup* GetSetup() override { return reportedSetup_; }
    const PortSetup* GetSetup() const override { return reportedSetup_; }
    IoBuffer* GetIoBuffer() override { return buffers_.load(std::memory_order_acquire); }
    bool IsConnected() override { return GetIoBuffer() != nullptr; }
    // Clears the receive, then the transmit buffer (maybe the referenced port's buffers).
    void ClearComBuffers() override;
    // A virtual port has no line to close.
    void Close(const std::string&) override {}
    // The binding attempt, during the first 30 s after construction.
    void ReadWrite() override;
    // Passes only while it is still to be bound.
    IoWait GetIoWait(int& descriptor, short& events) override;
    // "Virtual <name>".
    void PrintOn(std::ostream& os) const override;

    const std::string& GetName() const { return name_; }
    bool HasGivenUp() const { return givenUp_; }
    // Replaces the clock of the binding deadline and restarts the deadline on it (tests).
    void SetClock(ClockFn clock);

private:
    void Bind();

    FactoryIface* factory_;
    std::unique_ptr<PortSetup> setup_;
    PortSetup* reportedSetup_;
    std::atomic<IoBuffer*> buffers_{nullptr};
    std::string name_;
    ClockFn clock_ = SystemNow;
    PortTimer bindingDeadline_;
    bool givenUp_ = false;
    Port* loggedFound_ = nullptr;
};

}  // namespace Gateway::Port
