#include "port/TcpIpPort.h"

#include "port/SocketManager.h"
#include "port/StandDown.h"

#include <string>
#include <vector>

namespace Gateway::Port::Network {

TcpIpPort::TcpIpPort(SocketManager* socketManager, PortSetup* setup, IoBuffer* buffers)
    : socketManager_(socketManager), setup_(setup), buffers_(buffers) {
    auto lost = [this] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        connected_ = false;
    };
    ConnectConnectionClosed(lost);
    ConnectConnectionFailed(lost);
    try {
        const char* text = setup_->GetNode().getChildNode("ManualOverride").getText();
        manualOverride_ = StringToBool(text);
    } catch (const std::exception&) {
        manualOverride_ = false;
    }
}

TcpIpPort::~TcpIpPort() {
    if (registered_ && socketManager_) {
        try {
            socketManager_->UnRegister(this);
        } catch (...) {
        }
    }
}

bool TcpIpPort::IsConnected() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connected_;
}

void TcpIpPort::PortIsOpen() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        connected_ = true;
    }
    SendIdentification();
    Port::PortIsOpen();
}

void TcpIpPort::SendIdentification() {
    try {
        SetupNode identification = setup_->GetNode().GetRequiredChild("GprsDeviceIdentification");
        if (!StringToBool(identification.GetAttribute("inUse"))) return;
        const XMLClear section = identification.getClear(0);
        if (!section.value) return;
        std::string bytes(section.value);
        LOG4CXX_INFO(GetLogger(), "Send GPRS TDC connect ID");
        ClearComBuffers();
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        Write(data.data(), static_cast<uint32_t>(data.size()));
    } catch (...) {
        // a missing or unreadable identification sends nothing
    }
}

void TcpIpPort::ClearComBuffers() {
    LOG4CXX_TRACE(GetLogger(), "Clear communication buffers");
    if (!buffers_) return;
    buffers_->GetIn()->Clear();
    buffers_->GetOut()->Clear();
}

void TcpIpPort::Close(const std::string& reason) {
    if (socketManager_) socketManager_->Disconnect(this, reason);
}

uint64_t TcpIpPort::StartConnection() {
    // Connected from the moment its serial is seen: a reader of both never takes the new
    // connection for a closed one.
    const auto next = [this] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        connected_ = true;
        return serial_.fetch_add(1, std::memory_order_acq_rel) + 1;
    };
    if (!buffers_) return next();
    // Both locks at once, without holding one while waiting for the other: a slave answers
    // while it holds the receive buffer's lock (its framing reads the request under it) and
    // then takes the transmit buffer's, so taking them one after the other here would leave
    // this thread and the slave's waiting for each other as a client connects again.
    std::scoped_lock both(buffers_->GetOut()->GetMutex(), buffers_->GetIn()->GetMutex());
    ClearComBuffers();
    return next();
}

void TcpIpPort::CloseConnection(uint64_t serial, const std::string& reason) {
    if (socketManager_) socketManager_->DisconnectConnection(this, serial, reason);
}

void TcpIpPort::FireDataQueued() {
    Port::FireDataQueued();
    // The bytes go out on this thread when the socket manager's thread is waiting; else (or
    // what the socket did not take) it is woken to send them.
    if (socketManager_ && !socketManager_->SendNow(this)) socketManager_->WakeUpFor(this);
}

void TcpIpPort::Configure() {
    if (registered_) return;
    registered_ = true;
    if (socketManager_) socketManager_->Register(this);
}

// Switching the override on stands the port down and ends its connection at once: a peer is
// not left connected to a port that no longer reads. Switching it off lets a client port
// connect at once, whatever delay its attempts during the override had climbed to.
void TcpIpPort::SetManualOverride(bool on) {
    bool changed = false;
    bool registered = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        changed = on != manualOverride_;
        manualOverride_ = on;
        registered = registered_;
    }
    if (!changed) return;
    if (on) {
        NoteStandDown(this);
        Close("manual override");
    } else if (socketManager_ && registered) {
        socketManager_->ConnectNow(this);
    }
}

bool TcpIpPort::IsManualOverride() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return manualOverride_;
}

std::string TcpIpPort::DescribeConnection() const {
    std::lock_guard<std::mutex> lock(peerMutex_);
    if (peer_.empty()) return {};
    const bool server = dynamic_cast<const TcpIpServerSetup*>(setup_.get()) != nullptr;
    return (server ? "connection from " : "connection to ") + peer_;
}

void TcpIpPort::SetConnectionPeer(const std::string& peer) {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peer_ = peer;
}

void TcpIpPort::PrintOn(std::ostream& os) const {
    if (setup_) setup_->Print(os);
}

}  // namespace Gateway::Port::Network
