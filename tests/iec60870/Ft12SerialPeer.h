#pragma once
// A gateway side on one end of a socat pseudo-terminal pair through the port layer's
// PosixSerialPort, a scripted FT1.2 station on the other: the cycles on the real clock, every
// frame kept for a capture that tshark's IEC 60870-5-101 dissector reads back.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ft12Frames.h"
#include "Ft12Side.h"
#include "PeerLines.h"
#include "StackFixture.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/ByteImage.h"
#include "protocol/Events.h"
#include "port/PortSetup.h"
#include "port/PosixSerialPort.h"
#include "port/ThreadSafeBuffer.h"
#include "support/ChildProcess.h"
#include "support/PtyPair.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

namespace lumox::test {

// An interrogation command and a single point, with one-octet cause and common address and
// two-octet object addresses.
inline const std::vector<uint8_t> kInterrogation = HexBytes("64 01 06 01 00 00 14");
inline const char* const kSinglePoint = "01 01 03 01 05 00";
inline constexpr uint16_t kCapturePort = 2410;

struct CapturedFrame {
    bool fromMaster;
    std::vector<uint8_t> bytes;
};

// Complete frames at the front of a byte stream (a stray byte counts as one), removed from it.
inline std::vector<std::vector<uint8_t>> TakeCompleteFrames(std::vector<uint8_t>& stream, uint32_t addressLength) {
    std::vector<std::vector<uint8_t>> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t length = 1;
        if (stream[at] == 0x10) length = 4 + addressLength;
        if (stream[at] == 0x68) {
            if (at + 1 >= stream.size()) break;
            length = stream[at + 1] + 6u;
        }
        if (at + length > stream.size()) break;
        frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        at += length;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(at));
    return frames;
}

inline libcpp::Configuration::SerialPortConfTemplate* LineSetup() {
    auto* s = new libcpp::Configuration::SerialPortConfTemplate;
    s->SetPortNumber(1);
    s->SetBaudrate(19200);
    s->SetDataBits(8);
    s->SetParity(2);  // even, as FT1.2 asks
    s->SetStopBits(1);
    s->SetFlowControl(0);
    return s;
}

// The line and the capture around a gateway side; Base is the test fixture it extends.
template <class Base>
class Ft12SerialPeerBase : public Base {
protected:
    Ft12SerialPeerBase()
        : pty(dir.Path()),
          serial(std::make_shared<libcpp::Communication::PosixSerialPort>(
              new Gateway::Port::FixedSerialPortFinder(pty.gateway.string()), LineSetup(), &pair)) {}

    ChildProcess Station(const std::string& role, uint32_t address, uint32_t addressLength, int count, int expect,
                         bool mode103 = false) {
        std::vector<std::string> args = {
            lumox::test::SystemPython(), lumox::test::SourcePath("tests/iec60870/ft12_station.py").string(),
            "--device", pty.device.string(), "--role", role, "--address", std::to_string(address),
            "--address-length", std::to_string(addressLength), "--asdu", kSinglePoint, "--count",
            std::to_string(count), "--expect", std::to_string(expect)};
        if (mode103) args.push_back("--mode103");
        return ChildProcess(args);
    }

    // The channel's work around each cycle: the line's bytes into the receive ring, the cycle,
    // the transmit ring onto the line. Every frame is kept for the capture. Stops when done
    // holds or at the deadline.
    template <class Side>
    bool Run(Side& side, bool gatewayIsMaster, const std::function<bool()>& done, int ms = 20000) {
        side.Buffer().SetPort(serial, false);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            try {
                serial->ReadWrite();
            } catch (const std::exception&) {
                // The line is opened again by the next pass.
            }
            while (!in.IsEmpty()) {
                const auto byte = static_cast<uint8_t>(in.Pop());
                side.Buffer().AppendRx(&byte, 1);
                received.push_back(byte);
            }
            for (auto& frame : TakeCompleteFrames(received, addressLength))
                capture.push_back({!gatewayIsMaster, std::move(frame)});
            side.Cycle();
            std::vector<uint8_t> bytes(side.Buffer().GetTxCount());
            side.Buffer().TakeTx(bytes.data(), static_cast<uint32_t>(bytes.size()));
            if (!bytes.empty()) {
                serial->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
                for (auto& frame : TakeCompleteFrames(bytes, addressLength))
                    capture.push_back({gatewayIsMaster, std::move(frame)});
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    // tshark's reading of the capture: how many frames it took as FT1.2 fixed or variable
    // frames, and whether it flagged any.
    struct Reading {
        std::size_t frames = 0;
        bool flagged = false;
    };
    Reading Dissect(const std::vector<CapturedFrame>& frames, const std::string& name) {
        const auto file = dir.Path() / (name + ".pcap");
        lumox::test::WriteTcpCapture(file, frames, kCapturePort);
        const std::string length = std::to_string(addressLength);
        const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + std::to_string(kCapturePort) +
                                    ",iec60870_101 -o iec60870_101.linkaddr_len:" + length +
                                    " -o iec60870_101.cot_len:1 -o iec60870_101.asdu_addr_len:" +
                                    std::to_string(asduAddressLength) +
                                    " -o iec60870_101.asdu_ioa_len:2 -T fields -E separator='|'"
                                    " -e iec60870_101.ctrlfield -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
        Reading reading;
        for (const auto& f : lumox::test::TsharkFields(command, 3)) {
            if (!f[0].empty()) ++reading.frames;
            if (!f[1].empty() || lumox::test::ExpertError(f[2])) reading.flagged = true;
        }
        return reading;
    }

    // The session's capture decodes cleanly; the same with one ASDU octet lost is flagged.
    void CheckCapture(const std::string& name) {
        if (!lumox::test::HaveTshark()) return;
        std::size_t framed = 0;
        const CapturedFrame* lastVariable = nullptr;
        for (const auto& f : capture) {
            if (f.bytes[0] != 0xE5) ++framed;
            if (f.bytes[0] == 0x68) lastVariable = &f;
        }
        const Reading good = Dissect(capture, name);
        EXPECT_EQ(good.frames, framed) << name;
        EXPECT_FALSE(good.flagged) << name;
        ASSERT_NE(lastVariable, nullptr);
        const auto& v = lastVariable->bytes;
        uint32_t address = v[5];
        if (addressLength == 2) address |= v[6] << 8;
        const std::vector<uint8_t> shortAsdu(v.begin() + 5 + addressLength, v.end() - 3);
        auto damaged = capture;
        damaged.push_back({lastVariable->fromMaster,
                           HexBytes(lumox::test::VariableFrame(v[4], shortAsdu, address, addressLength))});
        const Reading bad = Dissect(damaged, name + "-damaged");
        EXPECT_TRUE(bad.flagged) << name;
    }

    TempDir dir;
    PtyPair pty;
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::PortRingBuffer};
    libcpp::Communication::ThreadSafeBuffer out{new Gateway::Port::PortRingBuffer};
    Gateway::Port::IoBufferImpl pair{&in, &out};
    std::shared_ptr<libcpp::Communication::PosixSerialPort> serial;
    uint32_t addressLength = 1;
    uint32_t asduAddressLength = 1;
    std::vector<uint8_t> received;
    std::vector<CapturedFrame> capture;
};

// A whole stack as the gateway's side: the channel's cycle through iec_process.
struct StackSide {
    CPortBuffer& Buffer() { return *stack.GetLinkLayer().GetPortBuffer(0); }
    void Cycle() { iec_process(&stack, nullptr, 0, nullptr, nullptr, 0, 0, 1); }
    CIecStack& stack;
};

// The gateway's balanced 101 station on the line against a scripted balanced station: the
// protocol "bal" whose cycles the test runs, the station's process, and the records the stack
// handed to the core.
class BalancedPeerBase : public Ft12SerialPeerBase<StackFixture> {
protected:
    // The balanced protocol with the objects of extraObjects; setupMore adds to the setup
    // protocol before the protocol is made. The line's address lengths follow its parameters.
    CProtocolIec& BalancedGateway(bool master, const std::function<void()>& setupMore = {}) {
        Setup(P::PROTOCOL_IEC101_B, master);
        if (setupMore) setupMore();
        CProtocolIec& p = Make();
        p.SetId("bal");
        p.ConfigureProtocolNode();
        p.Register();
        channel->CancelTask();  // the test runs the cycles
        const protocol::iec::ParameterBlock& block = StackOf(p).GetParams().block;
        addressLength = block.linkAddressLength;
        asduAddressLength = block.asduAddressLength;
        return p;
    }
    // The scripted station (a script of tests/iec60870) on the line's other end, with the
    // stack's link address, its length and the common address.
    ChildProcess BalancedStation(CIecStack& stack, const std::string& script,
                                 const std::vector<std::string>& more = {}) {
        const protocol::iec::ParameterBlock& block = stack.GetParams().block;
        std::vector<std::string> argv = {SystemPython(), SourcePath("tests/iec60870/" + script).string(), "--device",
                                         pty.device.string(), "--address", std::to_string(block.linkAddress),
                                         "--address-length", std::to_string(block.linkAddressLength), "--common",
                                         std::to_string(block.asduAddress)};
        argv.insert(argv.end(), more.begin(), more.end());
        return ChildProcess(argv);
    }
    // The kept records of the core with this code.
    std::vector<CEventQueue::CEvent> Records(uint32_t code) const {
        std::vector<CEventQueue::CEvent> found;
        for (const auto& r : records) {
            if (static_cast<uint32_t>(r.GetCode()) == code) found.push_back(r);
        }
        return found;
    }

    std::vector<CEventQueue::CEvent> records;
};

}  // namespace lumox::test
