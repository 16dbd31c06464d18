#pragma once
// One connection of an IEC 60870-5 link layer (one port of the protocol's channel): its receive
// and transmit rings, the four 15-bit sequence counters of IEC 60870-5-104 (in 16 bits), an idle
// counter, three flags, the t1 and t3 timers with the t1 deadline, the attached port with its
// redundancy pairing id ("priSecId") and a state callback that hears the counters' JSON state
// after each change. The FT1.2 links use one, the 104 link one per connection of its group.
//
// The rings never overwrite. Received bytes that do not fit are refused and the overflow is kept
// until the link takes it (TakeRxOverflow): the 104 link then disconnects the connection, an
// FT1.2 link flushes the ring and resynchronises on the next start character.
//
// Every operation holds the buffer's recursive mutex; a caller may hold it (GetMutex) across
// several. Nothing here has a thread or a callback timer: the link polls the timers each cycle.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json_fwd.hpp>

#include "iec60870/ByteRing.h"
#include "protocol/IecStack.h"
#include "runtime/Timer.h"

class CPortBuffer : public protocol::iec::PortBufferIface {
public:
    using StateCallback = std::function<void(const std::string&)>;

    // t1 in milliseconds (0: 1500), t3 in seconds (0: 30); both timers start now.
    CPortBuffer(uint32_t rxSize, uint32_t txSize, uint32_t t1Ms, uint32_t t3s);
    ~CPortBuffer() override;
    CPortBuffer(const CPortBuffer&) = delete;
    CPortBuffer& operator=(const CPortBuffer&) = delete;

    std::recursive_mutex& GetMutex() { return mutex_; }

    // Receive ring.
    uint32_t GetRxCount();
    uint32_t GetRxCapacity();
    uint8_t PeekRx(uint32_t offset);
    // Copies n bytes from that offset from the oldest into out; false (nothing copied) when the
    // ring holds fewer than offset + n.
    bool CopyRx(uint32_t offset, uint8_t* out, uint32_t n);
    // Appends the bytes in order. Bytes that do not fit are refused, and so is everything
    // appended after them until the overflow is taken: logged once as an ERROR and counted
    // ("iec_receive_overflows_total"). False when bytes were refused.
    bool AppendRx(const uint8_t* data, uint32_t length);
    void DropRx(uint32_t n);
    void ClearRx();
    // Whether received bytes were refused since the last call; clears it.
    bool TakeRxOverflow();

    // Transmit ring: appends are whole or refused (false).
    uint32_t GetTxCount();
    uint8_t PeekTx(uint32_t offset);
    bool AppendTx(uint8_t byte);
    bool AppendTx(const uint8_t* data, uint32_t length);
    // Moves up to max bytes, oldest first, into out; how many.
    uint32_t TakeTx(uint8_t* out, uint32_t max);

    // Sequence counters; each setter, and ResetCounters, notifies the state callback.
    uint16_t GetSendCount();
    uint16_t GetSendAckCount();
    uint16_t GetReceiveCount();
    uint16_t GetReceiveAckCount();
    void SetSendCount(uint16_t count);
    void SetSendAckCount(uint16_t count);
    void SetReceiveCount(uint16_t count);
    void SetReceiveAckCount(uint16_t count);
    void ResetCounters();

    // t3 periods without a received frame.
    void IncrementIdleCount();
    void ResetIdleCount();
    int GetIdleCount();

    bool IsFrameStarted();
    void SetFrameStarted(bool on);
    bool IsResponsePending();
    void SetResponsePending(bool on);
    bool IsConnected() const override;
    void SetConnected(bool connected);
    bool IsTcpPort();
    void SetTcpPort(bool tcp);

    // A stopped timer reads as expired.
    bool IsT1Expired();
    bool IsT3Expired();
    // Restarts t1; the t1 deadline becomes now (UTC) + t1.
    void RestartT1Timer();
    boost::posix_time::ptime GetT1Deadline();
    // Milliseconds until t1 / t3 run out (plus one), 0 once they have.
    uint32_t RemainingT1Ms();
    uint32_t RemainingT3Ms();
    void RestartT3Timer();
    void StopT3Timer() override;
    // "Port connected" (trace); restarts t3 and t1 (not the deadline); idle count 0.
    void PortConnectedT1T3Reset() override;
    uint32_t GetT1Ms() const { return t1Ms_; }

    // Attaches the channel's port and whether it is a TCP/IP port; reads its "priSecId".
    void SetPort(const std::shared_ptr<Gateway::Port::Port>& port, bool isTcpIp) override;
    Gateway::Port::Port* GetPort();
    // The port's own view (no port attached: open); once a connection was noted, only while the
    // port still holds the connection served.
    bool IsPortOpen();
    // The connection the next cycle serves: the one the received bytes came from.
    void NoteConnection(uint64_t serial) override;
    // True once for each connection noted that this buffer has not served yet: the caller then
    // starts it afresh (StartAfresh) before it serves it.
    bool TakeNewConnection();
    // The state of a new connection: empty rings, counters, flags and idle count at 0, t1 and t3
    // restarted.
    void StartAfresh();
    // Closes the attached port's connection, if any, with the reason: the connection served. A
    // port that holds a later one by now keeps it. Without a noted connection, the port's
    // connection, whichever it is.
    void ClosePort(const std::string& reason);
    uint32_t GetPriSecId();

    // The port's general logger, its received-data and its sent-data loggers.
    void SetLoggers(const log4cxx::LoggerPtr& port, const log4cxx::LoggerPtr& read,
                    const log4cxx::LoggerPtr& write) override;
    const log4cxx::LoggerPtr& GetLogger() const { return logger_; }
    const log4cxx::LoggerPtr& GetReceivedLogger() const { return receivedLogger_; }
    const log4cxx::LoggerPtr& GetSentLogger() const { return sentLogger_; }

    // {"TYPE": "CPortBuffer", "PRISECID", "m_messageSendCnt", "m_messageSendAckCnt",
    // "m_messageReceiveCnt", "m_messageReceiveAckCnt"}.
    nlohmann::json ToJson();
    std::string ToJsonString();
    void NotifyState();
    void SetCallback(StateCallback callback);
    // A state of another "TYPE", or of another "PRISECID", changes nothing. A state of this
    // buffer sets the four counters (each at most 32767) and logs the sync; a fault leaves them
    // as they were and throws.
    void FromJson(const nlohmann::json& state);
    void FromJson(const std::string& text);

private:
    mutable std::recursive_mutex mutex_;
    log4cxx::LoggerPtr logger_;
    log4cxx::LoggerPtr sentLogger_;
    log4cxx::LoggerPtr receivedLogger_;
    uint32_t t1Ms_;
    std::shared_ptr<Gateway::Port::Port> port_;
    // The connection noted for the next cycle and the one served.
    uint64_t notedConnection_ = 0;
    uint64_t servedConnection_ = 0;
    bool connectionNoted_ = false;
    uint32_t priSecId_ = 0;
    uint16_t m_messageSendCnt = 0;
    uint16_t m_messageSendAckCnt = 0;
    uint16_t m_messageReceiveCnt = 0;
    uint16_t m_messageReceiveAckCnt = 0;
    int idleCount_ = 0;
    iec60870::ByteRing rx_;
    iec60870::ByteRing tx_;
    bool rxOverflow_ = false;
    bool frameStarted_ = false;
    bool responsePending_ = false;
    bool connected_ = false;
    boost::posix_time::ptime t1Deadline_;
    bool tcpPort_ = true;
    libcpp::Timer t1_;
    libcpp::Timer t3_;
    StateCallback callback_;
};
