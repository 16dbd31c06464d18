/*
 * Joins a port without a line to the buffers of another port. ReadWrite tries Bind on each pass
 * until a buffer pair is there or the deadline has run out; after either, it does nothing more and
 * GetIoWait asks for no further passes. The pair is published through the atomic buffers_, which
 * the other methods read by GetIoBuffer.
 */
#include "port/VirtualPort.h"

#include <sstream>
#include <stdexcept>

namespace Gateway::Port {

namespace {

// The first blank-separated word of a child element's text; raises when there is none.
std::string FirstWordOf(const SetupNode& node, const char* child) {
    // A null text is read as empty and raises like a blank one; " A1 spare" gives "A1".
    const char* text = node.getChildNode(child).getText();
    std::istringstream in(text ? text : "");
    std::string word;
    if (!(in >> word)) throw std::runtime_error("type conversion failed");
    return word;
}

// Name wins over Ref. With neither, the result is empty instead of an exception, which would
// otherwise leave the constructor.
std::string NameOf(const PortSetup& setup) {
    try {
        return FirstWordOf(setup.GetNode(), "Name");
    } catch (const std::exception&) {
    }
    try {
        return FirstWordOf(setup.GetNode(), "Ref");
    } catch (const std::exception&) {
    }
    return "";
}

// A std::exception from the lookup or the conversion counts as no swap, so Bind crosses the
// buffers.
bool SwapBuffers(const SetupNode& node) {
    try {
        SetupNode parameter = node.FindByAttribute("n", "swap-buffers", 1);
        return StringToBool(parameter.getAttribute("v"));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

VirtualPort::VirtualPort(FactoryIface* factory, PortSetup* setup, IoBuffer* buffers)
    : VirtualPort(factory, setup) {
    buffers_.store(buffers, std::memory_order_release);
}

VirtualPort::VirtualPort(FactoryIface* factory, PortSetup* setup)
    : factory_(factory),
      setup_(setup),
      reportedSetup_(setup),
      name_(NameOf(*setup)),
      bindingDeadline_(clock_, kBindingTimeoutMs) {}

VirtualPort::~VirtualPort() = default;

void VirtualPort::SetClock(ClockFn clock) {
    clock_ = std::move(clock);
    bindingDeadline_.Restart();
}

void VirtualPort::ClearComBuffers() {
    if (IoBuffer* buffers = GetIoBuffer()) {
        buffers->GetIn()->Clear();
        buffers->GetOut()->Clear();
    }
}

void VirtualPort::PrintOn(std::ostream& os) const { os << "Virtual " << name_; }

void VirtualPort::ReadWrite() {
    if (GetIoBuffer() || givenUp_) return;
    try {
        Bind();
    } catch (const std::exception&) {
        // a missing Ref or a port that does not exist yet only delays the binding
    }
    // Checked after the attempt, so a binding that succeeds on the last pass still counts.
    if (!GetIoBuffer() && bindingDeadline_.IsExpired()) givenUp_ = true;
}

Port::IoWait VirtualPort::GetIoWait(int&, short&) {
    return GetIoBuffer() || givenUp_ ? IoWait::Nothing : IoWait::EveryPass;
}

void VirtualPort::Bind() {
    const std::string reference = FirstWordOf(setup_->GetNode(), "Ref");
    Port* found = factory_->FindPort(reference);
    if (!found) return;
    // Logged once per found port, not on every pass while it has no buffers yet.
    if (found != loggedFound_) {
        loggedFound_ = found;
        LOG4CXX_INFO(GetLogger(), "Found Port: " << *found);
    }
    IoBuffer* theirs = found->GetIoBuffer();
    if (!theirs) return;
    if (SwapBuffers(setup_->GetNode())) {
        // With the referenced port's own pair, this port also logs through that port's loggers and
        // reports its setup; setup_ keeps the own one.
        SetLogger(found->GetLogger());
        SetReceiveDataLogger(found->GetReceiveDataLogger());
        SetTransmitDataLogger(found->GetTransmitDataLogger());
        reportedSetup_ = found->GetSetup();
        buffers_.store(factory_->CreateIoBuffer(theirs->GetIn(), theirs->GetOut()), std::memory_order_release);
    } else {
        // Crossed: what the other port transmits is received here, and the reverse.
        buffers_.store(factory_->CreateIoBuffer(theirs->GetOut(), theirs->GetIn()), std::memory_order_release);
    }
}

}  // namespace Gateway::Port
