/*
 * Keeps the state of one connection between link cycles: receive and send rings, four sequence
 * counters, the T1 and T3 timers, some flags and the port behind them. One recursive mutex guards
 * this state, so methods can call each other while holding it. A new connection is noted by its
 * serial, taken up once by TakeNewConnection, and StartAfresh then clears what the last one left.
 * The counter setters publish the state as JSON through the callback, and FromJson applies a
 * redundant partner's state when the ids match.
 */
#include "iec60870/CPortBuffer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json.hpp>

#include "iec60870/JsonState.h"
#include "port/Port.h"
#include "runtime/JsonText.h"
#include "xmlconfig/SetupNode.h"
#include "protocol/Clock.h"
#include "runtime/Metrics.h"

using nlohmann::json;
using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

// 32767, the largest 15-bit number, which is the range of the IEC 60870-5-104 sequence numbers. It
// also keeps the casts to 16 bits in FromJson from losing anything.
constexpr uint64_t kMaxSequence = 0x7FFF;

log4cxx::LoggerPtr DefaultLogger() { return log4cxx::Logger::getLogger("Gateway.Iec60870.PortBuffer"); }

// The port's "priSecId" as a number; 0 when the port has no setup element or no such attribute.
uint32_t ReadPriSecId(const Gateway::Port::Port& port, const log4cxx::LoggerPtr& logger) {
    const char* text = nullptr;
    try {
        text = Gateway::Port::GetSetupNode(port).getAttribute("priSecId");
    } catch (const std::exception&) {
        // A port without a setup element is an ordinary case, so it gives 0 without the warning
        // below.
        return 0;
    }
    if (text == nullptr || *text == '\0') return 0;
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 10);
        // stoul stops at the first character that is no digit, so the length is compared: "12a"
        // uses 2 of 3 characters and is refused. The upper bound matters where unsigned long has
        // 64 bits: 4294967296 would otherwise be cut to 0. Refused text and text that makes stoul
        // throw both end at the warning.
        if (used == std::string(text).size() && value <= 0xFFFFFFFFul) return static_cast<uint32_t>(value);
    } catch (const std::exception&) {
    }
    LOG4CXX_WARN(logger, "priSecId \"" << text << "\" is not a number: the port takes part in no redundancy pair");
    return 0;
}

}  // namespace

// A zero time selects the default, 1500 ms for T1 and 30 s for T3. T3 comes in seconds and is kept
// in milliseconds, so 20 becomes 20000. The T1 timer is built from t1Ms_, which therefore has to
// be declared before it in the class.
CPortBuffer::CPortBuffer(uint32_t rxSize, uint32_t txSize, uint32_t t1Ms, uint32_t t3s)
    : logger_(DefaultLogger()),
      sentLogger_(logger_),
      receivedLogger_(logger_),
      t1Ms_(t1Ms != 0 ? t1Ms : 1500),
      rx_(rxSize),
      tx_(txSize),
      t1_(t1Ms_),
      t3_((t3s != 0 ? t3s : 30) * 1000) {}

CPortBuffer::~CPortBuffer() = default;

uint32_t CPortBuffer::GetRxCount() {
    Guard lock(mutex_);
    return rx_.Count();
}

uint32_t CPortBuffer::GetRxCapacity() {
    Guard lock(mutex_);
    return rx_.Capacity();
}

uint8_t CPortBuffer::PeekRx(uint32_t offset) {
    Guard lock(mutex_);
    return rx_.Peek(offset);
}

bool CPortBuffer::CopyRx(uint32_t offset, uint8_t* out, uint32_t n) {
    Guard lock(mutex_);
    // Written as a subtraction so that offset + n cannot wrap; the first test keeps the
    // subtraction from going below zero. With 10 bytes held, offset 8 and n 3, only 2 remain and
    // nothing is copied.
    if (offset > rx_.Count() || n > rx_.Count() - offset) return false;
    rx_.Copy(offset, out, n);
    return true;
}

bool CPortBuffer::AppendRx(const uint8_t* data, uint32_t length) {
    Guard lock(mutex_);
    if (length == 0) return true;
    // After one refused append the stream has a gap, so later bytes are refused too, even if they
    // would fit; otherwise they would join onto the bytes before the gap. The flag also limits the
    // log line and the count to one per overflow.
    if (!rxOverflow_ && rx_.Append(data, length)) return true;
    if (!rxOverflow_) {
        rxOverflow_ = true;
        LUMOX_COUNT("iec_receive_overflows_total");
        LOG4CXX_ERROR(logger_, "Receive buffer overflow: " << length << " bytes do not fit the " << rx_.Free()
                                                           << " left of " << rx_.Capacity()
                                                           << "; bytes are refused until the link drops the stream");
    }
    return false;
}

void CPortBuffer::DropRx(uint32_t n) {
    Guard lock(mutex_);
    rx_.Drop(n);
}

// Leaves the overflow flag alone: after an overflow, AppendRx goes on refusing until
// TakeRxOverflow or StartAfresh clears it.
void CPortBuffer::ClearRx() {
    Guard lock(mutex_);
    rx_.Clear();
}

// Reading the flag clears it and so lets AppendRx accept bytes again. The caller has to drop the
// broken stream along with it.
bool CPortBuffer::TakeRxOverflow() {
    Guard lock(mutex_);
    const bool overflow = rxOverflow_;
    rxOverflow_ = false;
    return overflow;
}

uint32_t CPortBuffer::GetTxCount() {
    Guard lock(mutex_);
    return tx_.Count();
}

uint8_t CPortBuffer::PeekTx(uint32_t offset) {
    Guard lock(mutex_);
    return tx_.Peek(offset);
}

bool CPortBuffer::AppendTx(uint8_t byte) { return AppendTx(&byte, 1); }

bool CPortBuffer::AppendTx(const uint8_t* data, uint32_t length) {
    Guard lock(mutex_);
    return tx_.Append(data, length);
}

uint32_t CPortBuffer::TakeTx(uint8_t* out, uint32_t max) {
    Guard lock(mutex_);
    // Without a target nothing is taken, and the bytes stay in the ring.
    return out != nullptr ? tx_.Take(out, max) : 0;
}

uint16_t CPortBuffer::GetSendCount() {
    Guard lock(mutex_);
    return m_messageSendCnt;
}

uint16_t CPortBuffer::GetSendAckCount() {
    Guard lock(mutex_);
    return m_messageSendAckCnt;
}

uint16_t CPortBuffer::GetReceiveCount() {
    Guard lock(mutex_);
    return m_messageReceiveCnt;
}

uint16_t CPortBuffer::GetReceiveAckCount() {
    Guard lock(mutex_);
    return m_messageReceiveAckCnt;
}

void CPortBuffer::SetSendCount(uint16_t count) {
    Guard lock(mutex_);
    m_messageSendCnt = count;
    NotifyState();
}

void CPortBuffer::SetSendAckCount(uint16_t count) {
    Guard lock(mutex_);
    m_messageSendAckCnt = count;
    NotifyState();
}

void CPortBuffer::SetReceiveCount(uint16_t count) {
    Guard lock(mutex_);
    m_messageReceiveCnt = count;
    NotifyState();
}

void CPortBuffer::SetReceiveAckCount(uint16_t count) {
    Guard lock(mutex_);
    m_messageReceiveAckCnt = count;
    NotifyState();
}

// All four counters are zeroed before the single notification, so the listener sees no mix of old
// and new values.
void CPortBuffer::ResetCounters() {
    Guard lock(mutex_);
    m_messageSendCnt = m_messageSendAckCnt = m_messageReceiveCnt = m_messageReceiveAckCnt = 0;
    NotifyState();
}

void CPortBuffer::IncrementIdleCount() {
    Guard lock(mutex_);
    ++idleCount_;
}

void CPortBuffer::ResetIdleCount() {
    Guard lock(mutex_);
    idleCount_ = 0;
}

int CPortBuffer::GetIdleCount() {
    Guard lock(mutex_);
    return idleCount_;
}

bool CPortBuffer::IsFrameStarted() {
    Guard lock(mutex_);
    return frameStarted_;
}

void CPortBuffer::SetFrameStarted(bool on) {
    Guard lock(mutex_);
    frameStarted_ = on;
}

bool CPortBuffer::IsResponsePending() {
    Guard lock(mutex_);
    return responsePending_;
}

void CPortBuffer::SetResponsePending(bool on) {
    Guard lock(mutex_);
    responsePending_ = on;
}

bool CPortBuffer::IsConnected() const {
    Guard lock(mutex_);
    return connected_;
}

void CPortBuffer::SetConnected(bool connected) {
    Guard lock(mutex_);
    connected_ = connected;
}

bool CPortBuffer::IsTcpPort() {
    Guard lock(mutex_);
    return tcpPort_;
}

void CPortBuffer::SetTcpPort(bool tcp) {
    Guard lock(mutex_);
    tcpPort_ = tcp;
}

bool CPortBuffer::IsT1Expired() {
    Guard lock(mutex_);
    return t1_.IsExpired();
}

bool CPortBuffer::IsT3Expired() {
    Guard lock(mutex_);
    return t3_.IsExpired();
}

void CPortBuffer::RestartT1Timer() {
    Guard lock(mutex_);
    t1_.Restart();
    // The same deadline as a UTC time, for callers of GetT1Deadline.
    t1Deadline_ = protocol::UtcNow() + boost::posix_time::milliseconds(t1Ms_);
}

boost::posix_time::ptime CPortBuffer::GetT1Deadline() {
    Guard lock(mutex_);
    return t1Deadline_;
}

uint32_t CPortBuffer::RemainingT1Ms() {
    Guard lock(mutex_);
    return t1_.RemainingMs();
}

uint32_t CPortBuffer::RemainingT3Ms() {
    Guard lock(mutex_);
    return t3_.RemainingMs();
}

void CPortBuffer::RestartT3Timer() {
    Guard lock(mutex_);
    t3_.Restart();
}

void CPortBuffer::StopT3Timer() {
    Guard lock(mutex_);
    t3_.Stop();
}

// Restarts the timers and the idle count only; rings and counters stay as they are, unlike in
// StartAfresh.
void CPortBuffer::PortConnectedT1T3Reset() {
    Guard lock(mutex_);
    LOG4CXX_TRACE(logger_, "Port connected");
    t3_.Restart();
    t1_.Restart();
    idleCount_ = 0;
}

void CPortBuffer::SetPort(const std::shared_ptr<Gateway::Port::Port>& port, bool isTcpIp) {
    Guard lock(mutex_);
    port_ = port;
    tcpPort_ = isTcpIp;
    priSecId_ = port_ ? ReadPriSecId(*port_, logger_) : 0;
    // The serial noted before belonged to the old port. Until NoteConnection is called again,
    // TakeNewConnection returns false, and IsPortOpen and ClosePort go by the port alone.
    connectionNoted_ = false;
}

// Only records the serial; the buffer goes on serving the old connection until TakeNewConnection
// is called.
void CPortBuffer::NoteConnection(uint64_t serial) {
    Guard lock(mutex_);
    notedConnection_ = serial;
    connectionNoted_ = true;
}

// True once per change of serial. If 5 and then 6 are noted while 4 is served, the next call
// returns true and serves 6, and the one after returns false.
bool CPortBuffer::TakeNewConnection() {
    Guard lock(mutex_);
    if (!connectionNoted_ || notedConnection_ == servedConnection_) return false;
    servedConnection_ = notedConnection_;
    return true;
}

// Clears the traffic state only: the port, the connected flag and the connection serials stay.
// ResetCounters locks the mutex again, which works because it is recursive, and tells the
// listener.
void CPortBuffer::StartAfresh() {
    Guard lock(mutex_);
    rx_.Clear();
    tx_.Clear();
    rxOverflow_ = false;
    frameStarted_ = false;
    responsePending_ = false;
    idleCount_ = 0;
    t1_.Restart();
    t3_.Restart();
    ResetCounters();
}

// The pointer carries no ownership: SetPort can release the port while a caller still holds it.
Gateway::Port::Port* CPortBuffer::GetPort() {
    Guard lock(mutex_);
    return port_.get();
}

// The port is asked without this buffer's mutex held: it has locks of its own. The connection
// served is open while the port is connected and still holds it.
bool CPortBuffer::IsPortOpen() {
    std::shared_ptr<Gateway::Port::Port> port;
    bool noted = false;
    uint64_t served = 0;
    {
        Guard lock(mutex_);
        // The copied shared pointer keeps the port alive after the unlock, even if SetPort
        // replaces it meanwhile.
        port = port_;
        noted = connectionNoted_;
        served = servedConnection_;
    }
    if (!port) return true;
    // A different serial means the port has moved on to another connection: with 4 served and 5 at
    // the port, the served one is gone although the port may be connected.
    if (noted && port->GetConnectionSerial() != served) return false;
    return port->IsConnected();
}

void CPortBuffer::ClosePort(const std::string& reason) {
    std::shared_ptr<Gateway::Port::Port> port;
    bool noted = false;
    uint64_t served = 0;
    {
        Guard lock(mutex_);
        port = port_;
        noted = connectionNoted_;
        served = servedConnection_;
    }
    if (!port) return;
    if (noted) {
        // The served serial goes along, so that the port can tell this connection from a newer
        // one.
        port->CloseConnection(served, reason);
    } else {
        port->Close(reason);
    }
}

uint32_t CPortBuffer::GetPriSecId() {
    Guard lock(mutex_);
    return priSecId_;
}

void CPortBuffer::SetLoggers(const log4cxx::LoggerPtr& port, const log4cxx::LoggerPtr& read,
                             const log4cxx::LoggerPtr& write) {
    Guard lock(mutex_);
    if (port) logger_ = port;
    // The port logger is set first because it is the fallback for the other two. A null port
    // logger leaves the present one in place.
    receivedLogger_ = read ? read : logger_;
    sentLogger_ = write ? write : logger_;
}

// FromJson reads these same member names, so a renamed one must change in both places.
json CPortBuffer::ToJson() {
    Guard lock(mutex_);
    return json{{"TYPE", "CPortBuffer"},
                {"PRISECID", priSecId_},
                {"m_messageSendCnt", m_messageSendCnt},
                {"m_messageSendAckCnt", m_messageSendAckCnt},
                {"m_messageReceiveCnt", m_messageReceiveCnt},
                {"m_messageReceiveAckCnt", m_messageReceiveAckCnt}};
}

std::string CPortBuffer::ToJsonString() { return libcpp::JsonText(ToJson()); }

void CPortBuffer::NotifyState() {
    Guard lock(mutex_);
    // The callback runs with the mutex held. It may call this buffer again on the same thread, but
    // must not wait for another thread that needs the buffer.
    if (callback_) callback_(ToJsonString());
}

void CPortBuffer::SetCallback(StateCallback callback) {
    Guard lock(mutex_);
    callback_ = std::move(callback);
}

void CPortBuffer::FromJson(const json& state) {
    using namespace iec60870;
    Guard lock(mutex_);
    if (!IsStateOf(state, "CPortBuffer")) return;
    const uint64_t id = ReadUnsigned(Member(state, "PRISECID"), "PRISECID", 0xFFFFFFFFu);
    // A state for another pair is ignored, as the link offers the same state to its buffers in
    // turn.
    if (id != priSecId_) return;
    // All four values are read into locals first, so an exception from a later read leaves the
    // counters unchanged.
    const auto send = static_cast<uint16_t>(ReadUnsigned(Member(state, "m_messageSendCnt"), "m_messageSendCnt", kMaxSequence));
    const auto sendAck =
        static_cast<uint16_t>(ReadUnsigned(Member(state, "m_messageSendAckCnt"), "m_messageSendAckCnt", kMaxSequence));
    const auto receive =
        static_cast<uint16_t>(ReadUnsigned(Member(state, "m_messageReceiveCnt"), "m_messageReceiveCnt", kMaxSequence));
    const auto receiveAck = static_cast<uint16_t>(
        ReadUnsigned(Member(state, "m_messageReceiveAckCnt"), "m_messageReceiveAckCnt", kMaxSequence));
    LOG4CXX_INFO(logger_, "PRISEC: SEC sync link layer id: " << id);
    // Stored directly, not through the setters, so the partner's state does not trigger the
    // callback.
    m_messageSendCnt = send;
    m_messageSendAckCnt = sendAck;
    m_messageReceiveCnt = receive;
    m_messageReceiveAckCnt = receiveAck;
}

void CPortBuffer::FromJson(const std::string& text) {
    const json state = libcpp::ParseJson(text);
    FromJson(state);
}
