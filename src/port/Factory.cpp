/*
 * Turns port elements of the setup into ports and owns the buffers they work on. CreateSetup reads
 * an element, the setup overload of CreatePort picks the port class from the type id, the virtual
 * marking and the class attribute, and CreateIoBuffers supplies the buffer pair. Ports get raw
 * pointers to pairs that stay here, so the factory must outlive their use. Named buffers are found
 * through ObjectLocator, so the element that declares a buffer must be handled before one that
 * refers to it.
 */
#include "port/Factory.h"

#include "port/FakePort.h"
#include "port/PosixSerialPort.h"
#include "port/SerialPortFinder.h"
#include "port/TcpIpPort.h"
#include "port/TcpIpSetup.h"
#include "port/ThreadSafeBuffer.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/Convert.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace Gateway::Port {

using libcpp::Communication::ThreadSafeBuffer;

namespace {

bool Is(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

// The element or one of its direct children marks the port virtual with n="hw-type" v="Virtual".
bool MarkedVirtual(const SetupNode& node) {
    // A lookup that throws counts as not marked, so the port keeps the type of its setup.
    try {
        SetupNode marker = node.FindByAttribute("n", "hw-type", 1);
        return Is(marker.getAttribute("v"), "Virtual");
    } catch (const std::exception&) {
        return false;
    }
}

// The low 8 bits of the number in the child DataMask; the fallback when there is none.
int MaskOf(const SetupNode& node, int fallback) {
    const char* text = node.getChildNode("DataMask").getText();
    if (!text) return fallback;
    try {
        // A DataMask of 383 (0x17F) gives 127. Text that does not convert gives the fallback, like
        // a missing one.
        return static_cast<int>(XmlConfig::Convert<unsigned long>(text) & 0xFF);
    } catch (const std::exception&) {
        return fallback;
    }
}

Buffer* NamedBuffer(const char* name) {
    if (!name) throw std::runtime_error("buffer without a name");
    // The cast gives null both for an unregistered name and for an object of another type.
    // CreateIoBuffers catches the error and falls back to rings of the port's own.
    auto* id = dynamic_cast<TemplateId<Buffer>*>(ObjectLocator::Get(name));
    if (!id || !id->Get()) throw std::runtime_error("not a buffer");
    return id->Get();
}

}  // namespace

Factory::Factory(Network::SocketManager* socketManager, const SetupNode& hardwarePorts,
                 Network::InterfaceList& interfaces)
    : logger_(log4cxx::Logger::getLogger("Gateway.Port.Factory")),
      hardwarePorts_(hardwarePorts),
      socketManager_(socketManager),
      interfaces_(interfaces) {}

Factory::~Factory() {
    // Ports go first because they hold pointers to the buffers and pairs that are destroyed after
    // this body.
    ports_.clear();
    // Names that still lead to buffers of this factory are withdrawn before the buffers go.
    for (const auto& name : names_) ObjectLocator::RemoveIfNames(name.first, name.second);
}

PortPtr Factory::CreatePort(const SetupNode& element, bool create) {
    std::unique_ptr<PortSetup> setup(CreateSetup(element));
    std::ostringstream text;
    setup->Print(text);
    LOG4CXX_DEBUG(logger_, "Creating port with setup data: " << text.str());
    PortPtr port = CreatePort(setup.release(), create);
    // Only this overload records the port, so FindPort and GetPorts do not see a port made
    // directly from a setup.
    ports_.push_back(port);
    return port;
}

PortSetup* Factory::CreateSetup(const SetupNode& element) {
    const char* attribute = element.getAttribute("class");
    const std::string cls = attribute ? attribute : "";
    PortSetup* setup = nullptr;
    if (cls == "SerialPort" || cls == "SerialPortSetup") {
        setup = new libcpp::Configuration::SerialPortConfTemplate(element);
    } else if (cls == "TcpIpServer" || cls == "TcpIpServerSetup") {
        setup = Network::ReadTcpIpServerSetup(element, interfaces_);
    } else if (cls == "TcpIpClient" || cls == "TcpIpClientSetup") {
        setup = Network::ReadTcpIpClientSetup(element, interfaces_);
    } else if (cls == "VirtualPort") {
        setup = new VirtualPortSetup(element);
    } else {
        LOG4CXX_ERROR(logger_, "Unknown port type: " << cls);
        setup = new NoPortSetup();
    }
    // Later steps take the class, Name, DataMask and buffer declarations from this node, so it is
    // set for every kind of setup, NoPortSetup included.
    setup->SetNode(element);
    return setup;
}

PortPtr Factory::CreatePort(PortSetup* setupIn, bool create) {
    std::unique_ptr<PortSetup> setup(setupIn);
    uint32_t type = setup->GetTypeId();
    // The marking outranks the class: a TCP/IP or serial element marked virtual becomes a
    // VirtualPort with buffers from its own element.
    if (type != kVirtualPortSetupId && MarkedVirtual(setup->GetNode())) type = kVirtualPortSetupId;
    const std::string cls = setup->GetNode().GetAttribute("class");
    // An element of class VirtualPort gets no buffer pair here, unlike one that is only marked
    // virtual.
    if (cls == "VirtualPort") return std::make_shared<VirtualPort>(this, setup.release());
    switch (type) {
    case kSerialPortSetupId: return CreateSerialPort(setup.release());
    case kTcpIpServerSetupId:
    case kTcpIpClientSetupId: {
        // The pair is made in a statement of its own because the order of argument evaluation is
        // unspecified: within the call below, release could run first and leave setup null for
        // GetNode.
        IoBuffer* buffers = CreateIoBuffers(setup->GetNode());
        if (create) return std::make_shared<Network::TcpIpPort>(socketManager_, setup.release(), buffers);
        return std::make_shared<FakePort>(setup.release(), buffers);
    }
    case kVirtualPortSetupId: {
        IoBuffer* buffers = CreateIoBuffers(setup->GetNode());
        return std::make_shared<VirtualPort>(this, setup.release(), buffers);
    }
    default: {
        IoBuffer* buffers = CreateIoBuffers(setup->GetNode());
        return std::make_shared<FakePort>(setup.release(), buffers);
    }
    }
}

PortPtr Factory::CreateSerialPort(PortSetup* setupIn) {
    std::unique_ptr<PortSetup> setup(setupIn);
    IoBuffer* buffers = nullptr;
    try {
        // This is a typed view of the object that setup owns. It stays valid after the release
        // below, when the same pointer goes to the port.
        auto* serial = dynamic_cast<SerialPortSetup*>(setup.get());
        if (!serial) throw std::runtime_error("not a serial port setup");
        const char* name = setup->GetNode().GetRequiredChild("Name").getText();
        std::ostringstream text;
        setup->Print(text);
        LOG4CXX_DEBUG(logger_, "Create(SerialPortSetup) " << text.str());
        // The Name text of a serial port is the index of a hardware port: Name 2 selects the Port
        // element with index="2".
        SetupNode hardware = FindHardwarePort(name ? name : "");
        buffers = CreateIoBuffers(setup->GetNode());
        const std::string type = hardware.GetAttribute("type");
        if (type == "SerialPort") {
            // The finder is made before the release, so if that throws, the setup is still held
            // here and goes to the placeholder port.
            SerialPortFinder* finder = CreatePortFinder(hardware);
            setup.release();
            return std::make_shared<libcpp::Communication::PosixSerialPort>(finder, serial, buffers);
        }
        if (type == "UsbHostSerialPort") {
            SerialPortFinder* finder = CreatePortFinder(hardware);
            setup.release();
            return std::make_shared<libcpp::Communication::LinuxGadgetSerialPort>(finder, serial, buffers);
        }
        return std::make_shared<VirtualPort>(this, setup.release(), buffers);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "Create serial port failed: " << e.what());
        LOG4CXX_WARN(logger_, "A fake port with no setup will be created");
        // A pair made before the failure is reused, since a second call would register the
        // element's named buffers again.
        if (!buffers) buffers = CreateIoBuffers(setup ? setup->GetNode() : SetupNode());
        // The placeholder of a port that could not be made reads as not connected.
        return std::make_shared<FakePort>(setup.release(), buffers, true);
    }
}

IoBuffer* Factory::CreateIoBuffers(const SetupNode& element) {
    const int portMask = MaskOf(element, 255);
    const int count = element.nChildNode("Buffer");
    for (int i = 0; i < count; ++i) {
        try {
            SetupNode declaration = element.getChildNode("Buffer", i);
            const std::string id = declaration.GetAttribute("id");
            // A declaration's own DataMask outranks the port's: under a port mask of 127, a Buffer
            // without one gets 127. The unique_ptr holds the buffer while its name is registered,
            // so a throw from that step frees it.
            std::unique_ptr<ThreadSafeBuffer> buffer(CreateThreadSafeBuffer(MaskOf(declaration, portMask)));
            ObjectLocator::Add(new TemplateId<Buffer>(id, buffer.get()), id);
            names_.emplace_back(id, buffer.get());
            buffers_.emplace_back(buffer.release());
        } catch (const std::exception&) {
            // an unreadable declaration is skipped
        }
    }
    // Both names must resolve, or the port uses neither. They may belong to buffers that an
    // earlier port element declared, which is how two ports share them.
    try {
        SetupNode pair = element.GetRequiredChild("IoBuffer");
        Buffer* in = NamedBuffer(pair.getAttribute("in"));
        Buffer* out = NamedBuffer(pair.getAttribute("out"));
        pairs_.emplace_back(new IoBufferImpl(in, out));
        return pairs_.back().get();
    } catch (const std::exception&) {
        // no usable declaration: two rings of the port's own
    }
    auto* in = new ThreadSafeBuffer(CreateBufferMask(new PortRingBuffer(), portMask));
    buffers_.emplace_back(in);
    auto* out = new ThreadSafeBuffer(CreateBufferMask(new PortRingBuffer(), portMask));
    buffers_.emplace_back(out);
    pairs_.emplace_back(new IoBufferImpl(in, out));
    return pairs_.back().get();
}

// The mask wrapper takes ownership of the buffer, so the caller keeps only the returned pointer.
// With mask 127 a pushed 0xC1 is stored as 0x41. An unsupported mask such as 15 logs a warning and
// bytes are stored whole.
Buffer* Factory::CreateBufferMask(Buffer* buffer, int mask) {
    switch (mask) {
    case 31: return new MaskedBufferTemplate<31>(buffer);
    case 63: return new MaskedBufferTemplate<63>(buffer);
    case 127: return new MaskedBufferTemplate<127>(buffer);
    case 255: return buffer;
    default: LOG4CXX_WARN(logger_, "CreateBuffer: unsupported data bit count"); return buffer;
    }
}

ThreadSafeBuffer* Factory::CreateThreadSafeBuffer(int mask) {
    return new ThreadSafeBuffer(CreateBufferMask(new NamedRingBuffer(), mask));
}

IoBuffer* Factory::CreateIoBuffer(Buffer* in, Buffer* out) {
    pairs_.emplace_back(new IoBufferImpl(in, out));
    return pairs_.back().get();
}

SetupNode Factory::FindHardwarePort(const std::string& index) const {
    const int count = hardwarePorts_.nChildNode("Port");
    for (int i = 0; i < count; ++i) {
        SetupNode port = hardwarePorts_.getChildNode("Port", i);
        const char* value = port.getAttribute("index");
        // The index is compared as text, so "03" does not match "3", and the first match wins.
        if (value && index == value) return port;
    }
    throw std::runtime_error("hardware port not found");
}

SerialPortFinder* Factory::CreatePortFinder(const SetupNode& hardwarePort) {
    const std::string finder = hardwarePort.GetAttribute("portfinder");
    const std::string name = hardwarePort.GetAttribute("name");
    // Any other portfinder text, an empty one included, selects the fixed finder.
    if (finder == "DavoveSerialPortFinder") return new DavoveSerialPortFinder(name);
    return new FixedSerialPortFinder(name);
}

Port* Factory::FindPort(const std::string& name) {
    for (const auto& port : ports_) {
        try {
            const char* text = GetSetupNode(*port).getChildNode("Name").getText();
            std::istringstream in(text ? text : "");
            std::string word;
            if (!(in >> word)) continue;
            // The pointer is borrowed: the port stays owned by the shared pointer in ports_.
            if (word == name) return port.get();
        } catch (const std::exception&) {
        }
    }
    throw std::logic_error("port not found");
}

}  // namespace Gateway::Port
