// RTU and TCP framing: CRC, frame delimiting, resynchronisation and the MBAP header.
#include <gtest/gtest.h>

#include "FramingDoubles.h"
#include "modbus/Crc16.h"
#include "modbus/Framing.h"
#include "modbus/ModbusExceptions.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::Modbus;
using lumox::test::Bytes;
using lumox::test::Hex;
using lumox::test::HexText;
using lumox::test::LogCapture;
using lumox::test::PortBuffers;
using lumox::test::RecordingPeer;

namespace {

// Appends the CRC low byte first, as RTU sends it: 0x0A84 goes out as 84 0A. The frame is taken by
// value, so the caller's bytes stay as they were.
Bytes WithCrc(Bytes bytes) {
    Crc16 crc;
    for (uint8_t b : bytes) crc.Update(b);
    bytes.push_back(static_cast<uint8_t>(crc.Value() & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc.Value() >> 8));
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A PDU starts at the function code; unit address, CRC and MBAP header are left to the framing
// under test.
Gateway::Port::BufferTemplate<256> Pdu(const Bytes& bytes) {
    Gateway::Port::BufferTemplate<256> pdu;
    for (uint8_t b : bytes) pdu.Push(b);
    return pdu;
}

}  // namespace

// The empty text shows the start value 0xFFFF, which stays until a first byte is fed in. The other
// two values are compared as numbers; their byte order on the line is the matter of the Send test.
TEST(Crc16Test, PublishedVectors) {
    struct Case {
        const char* bytes;
        uint16_t crc;
    } cases[] = {
        {"01 03 00 00 00 01", 0x0A84},
        {"", 0xFFFF},
        {"11 03 00 6B 00 03", 0x8776},
    };
    for (const auto& c : cases) {
        Crc16 crc;
        auto pdu = Pdu(Hex(c.bytes));
        crc.Update(pdu);
        EXPECT_EQ(crc.Value(), c.crc) << c.bytes;
    }
}

// The five PDU bytes gain unit 1 in front and the CRC 0x0A84 behind, low byte first, which makes 8
// bytes.
TEST(RtuMasterFramingTest, SendAddsAddressAndCrcLeastSignificantByteFirst) {
    PortBuffers line;
    RecordingPeer peer(line);
    RtuMaster rtu(peer, 1);
    rtu.Send(Pdu(Hex("03 00 00 00 01")));
    EXPECT_EQ(HexText(line.Sent()), "01 03 00 00 00 01 84 0A");
}

// WaitResponse returns false once a PDU was delivered and true while the master has no answer yet.
// An incomplete frame stays in the buffer for its remaining bytes, while one with a bad CRC, one
// for another unit or one that comes while idle is removed. In the stray unit address case the
// bytes 01 01 03 first read as a function 1 answer with 3 data bytes, 8 bytes in all; its CRC
// fails, and the real frame is found one byte further on.
TEST(RtuMasterFramingTest, ReceiveTable) {
    const Bytes good = WithCrc(Hex("01 03 02 00 2A"));
    Bytes badCrc = good;
    // Only the last CRC byte changes, so address, function code and length still look right and
    // the CRC check alone can refuse the frame.
    badCrc.back() ^= 0xFF;
    struct Case {
        const char* name;
        Bytes input;
        bool idle;
        bool result;
        std::vector<Bytes> delivered;
        // Bytes still in the receive buffer after one call. In the case of a frame behind a bad
        // one, 14 bytes come in, the bad 7 go and the good 7 are left for a later call.
        uint32_t left;
        const char* log;
    } cases[] = {
        {"a whole answer", good, false, false, {Hex("03 02 00 2A")}, 0, "CRC - OK"},
        {"a stray byte first", Concat(Hex("07"), good), false, false, {Hex("03 02 00 2A")}, 0, "CRC - OK"},
        {"an exception", WithCrc(Hex("01 83 02")), false, false, {Hex("83 02")}, 0, "CRC - OK"},
        {"a write echo", WithCrc(Hex("01 05 00 10 FF 00")), false, false, {Hex("05 00 10 FF 00")}, 0, ""},
        {"a byte behind", Concat(WithCrc(Hex("01 03 02 00 2A")), Hex("00")), false, true, {}, 1,
         "message longer than expected. incoming message len: 8 expected: 7"},
        {"half an answer", Hex("01 03 02 00"), false, true, {}, 4, ""},
        {"only four bytes", Hex("01 03 02 00"), false, true, {}, 4, ""},
        {"while idle", good, true, true, {}, 0, "idle connection, incoming message len: 7 expected: 7"},
        {"a CRC error", badCrc, false, true, {}, 0, "CRC failed"},
        {"a frame behind a bad one", Concat(badCrc, good), false, true, {}, 7, "message longer than expected"},
        {"a stray unit address", Concat(Hex("01"), good), false, false, {Hex("03 02 00 2A")}, 0, "CRC failed"},
        {"another unit", WithCrc(Hex("02 03 02 00 2A")), false, true, {}, 0, ""},
    };
    for (const auto& c : cases) {
        PortBuffers line;
        RecordingPeer peer(line);
        // Made anew for each case, since several cases expect the same text exactly once.
        LogCapture log("test.modbus.framing");
        peer.idle = c.idle;
        RtuMaster rtu(peer, 1);
        line.Receive(c.input);
        EXPECT_EQ(rtu.WaitResponse(), c.result) << c.name;
        EXPECT_EQ(peer.pdus, c.delivered) << c.name;
        // An empty text means that the case makes no claim about the log.
        if (std::string(c.log).size()) {
            EXPECT_EQ(log.Count(c.log), 1u) << c.name;
        }
        EXPECT_EQ(line.in.Size(), c.left) << c.name;
    }
}

// The frame leaves the receive buffer only after Process has returned. When Process throws, the
// exception passes through WaitResponse and all 7 bytes are still there.
TEST(RtuMasterFramingTest, AProcessErrorLeavesTheFrame) {
    struct Throwing : RecordingPeer {
        using RecordingPeer::RecordingPeer;
        void Process(const Gateway::Port::Buffer&) override { throw std::runtime_error("bad"); }
    };
    PortBuffers line;
    Throwing peer(line);
    RtuMaster rtu(peer, 1);
    line.Receive(WithCrc(Hex("01 03 02 00 2A")));
    EXPECT_THROW(rtu.WaitResponse(), std::runtime_error);
    EXPECT_EQ(line.in.Size(), 7u);
}

// The header holds the transaction identifier, the protocol identifier 0, the length and the unit,
// 17 being 0x11. The length counts the unit byte and the PDU: 1 + 5 = 6. The transaction
// identifier starts at 0 and grows by one with each Send.
TEST(TcpMasterFramingTest, SendWritesTheMbapHeaderAndCountsTransactions) {
    PortBuffers line;
    RecordingPeer peer(line);
    TcpMaster tcp(peer, 17);
    tcp.Send(Pdu(Hex("03 00 00 00 01")));
    EXPECT_EQ(HexText(line.Sent()), "00 00 00 00 00 06 11 03 00 00 00 01");
    tcp.Send(Pdu(Hex("01 00 10 00 0A")));
    EXPECT_EQ(HexText(line.Sent()), "00 01 00 00 00 06 11 01 00 10 00 0A");
}

// As with RTU, false means that a PDU was delivered. A header with the wrong transaction or
// protocol identifier costs one byte, 11 becoming 10, so the search for a frame goes on at the
// next byte. Length 1 would cover the unit alone and leave no function code, so it is treated the
// same way. Incomplete frames keep all their bytes.
TEST(TcpMasterFramingTest, ReceiveTable) {
    struct Case {
        const char* name;
        uint16_t counterBefore;  // counter before the one request of the case
        const char* input;
        bool result;
        std::vector<Bytes> delivered;
        // With another unit's frame ahead of the answer, one call removes the first 11 of 22 bytes
        // and leaves the answer unread.
        uint32_t left;
    } cases[] = {
        {"answer to the first request", 0, "00 00 00 00 00 05 01 03 02 00 2A", false, {Hex("03 02 00 2A")}, 0},
        {"another transaction", 0, "00 01 00 00 00 05 01 03 02 00 2A", true, {}, 10},
        {"protocol identifier 1", 0, "00 00 00 01 00 05 01 03 02 00 2A", true, {}, 10},
        // Another unit's frame is no answer: dropped whole, the request waits on.
        {"another unit", 0, "00 00 00 00 00 05 09 03 02 00 2A", true, {}, 0},
        {"another unit, then the answer", 0, "00 00 00 00 00 05 09 03 02 00 2A 00 00 00 00 00 05 01 03 02 00 2B", true,
         {}, 11},
        {"incomplete", 0, "00 00 00 00 00 05 01 03 02", true, {}, 9},
        {"six bytes", 0, "00 00 00 00 00 05", true, {}, 6},
        {"a frame and one more byte", 0, "00 00 00 00 00 03 01 83 02 FF", false, {Hex("83 02")}, 1},
        {"length 1", 0, "00 00 00 00 00 01 01", true, {}, 6},
        {"after 65536 requests", 65535, "FF FF 00 00 00 03 01 83 02", false, {Hex("83 02")}, 0},
    };
    for (const auto& c : cases) {
        PortBuffers line;
        RecordingPeer peer(line);
        TcpMaster tcp(peer, 1);
        // Must come before Send, which puts the counter into the request as its transaction
        // identifier; the answer has to repeat it. 65535 is sent as FF FF.
        tcp.SetTransactionCounter(c.counterBefore);
        tcp.Send(Pdu(Hex("03 00 00 00 01")));
        line.Receive(Hex(c.input));
        EXPECT_EQ(tcp.WaitResponse(), c.result) << c.name;
        EXPECT_EQ(peer.pdus, c.delivered) << c.name;
        EXPECT_EQ(line.in.Size(), c.left) << c.name;
    }
}

// Function 16 with 4 data bytes needs address 1, function 1, start 2, count 2, byte count 1, data
// 4 and CRC 2, which is 13. Function 3 has no data part and stays at 8, and 0x16 carries three
// 16-bit fields, giving 10.
TEST(RtuSlaveFramingTest, ExpectedRequestLengths) {
    EXPECT_EQ(ExpectedRtuRequestLength(16, 4), 13u);
    EXPECT_EQ(ExpectedRtuRequestLength(15, 2), 11u);
    EXPECT_EQ(ExpectedRtuRequestLength(3, 0), 8u);
    EXPECT_EQ(ExpectedRtuRequestLength(0x16, 0), 10u);
}

TEST(RtuSlaveFramingTest, ReceiveAndAnswer) {
    PortBuffers line;
    RecordingPeer peer(line);
    LogCapture log("test.modbus.framing");
    RtuSlave rtu(peer, 1);
    // Writes two registers, so the slave has to work out the 13 bytes from the byte count 04
    // inside the frame.
    line.Receive(WithCrc(Hex("01 10 00 00 00 02 04 00 01 00 02")));
    EXPECT_FALSE(rtu.WaitResponse());
    ASSERT_EQ(peer.pdus.size(), 1u);
    EXPECT_EQ(HexText(peer.pdus[0]), "10 00 00 00 02 04 00 01 00 02");

    Bytes bad = WithCrc(Hex("01 03 00 00 00 01"));
    // Index 7 is the last CRC byte of the 8-byte request; the length stays right and only the CRC
    // is wrong.
    bad[7] ^= 1;
    // The extra 01 plays the start of the next request, which must survive the removal of the bad
    // one.
    line.Receive(Concat(bad, Hex("01")));
    EXPECT_TRUE(rtu.WaitResponse());
    EXPECT_EQ(log.Count("CRC failed. recv CRC: "), 1u);
    EXPECT_EQ(line.in.Size(), 1u);  // the whole expected length went

    rtu.Send(Pdu(Hex("03 02 00 2A")));
    EXPECT_EQ(line.Sent(), WithCrc(Hex("01 03 02 00 2A")));
}

// Unlike the masters and the RTU slave, the TCP slave reports a request it cannot take by
// throwing. The buffer is cleared after each refused input so that its bytes cannot run into the
// next case.
TEST(TcpSlaveFramingTest, ErrorsAreExceptions) {
    PortBuffers line;
    RecordingPeer peer(line);
    TcpSlave tcp(peer, 1);
    // Six bytes end right after the length field, before the unit.
    line.Receive(Hex("00 07 00 00 00 06"));
    EXPECT_THROW(tcp.WaitResponse(), Exception::PacketIncomplete);
    line.in.Clear();
    line.Receive(Hex("00 07 00 00 00 06 02 03 00 00 00 01"));
    EXPECT_THROW(tcp.WaitResponse(), Exception::InvalidUnitIdentifier);
    line.in.Clear();
    line.Receive(Hex("00 07 00 01 00 06 01 03 00 00 00 01"));
    EXPECT_THROW(tcp.WaitResponse(), Exception::InvalidProtocolIdentifier);
    line.in.Clear();
    // A byte after a complete frame is the start of the next: the frame is taken, the byte stays.
    line.Receive(Hex("00 07 00 00 00 06 01 03 00 00 00 01 00"));
    EXPECT_FALSE(tcp.WaitResponse());
    EXPECT_EQ(line.in.Size(), 1u);
    // The byte left over is an unfinished frame, not an empty line, so the next call throws.
    EXPECT_THROW(tcp.WaitResponse(), Exception::PacketIncomplete);
    // The frame accepted above was recorded too; without this, index 0 below would show that one.
    peer.pdus.clear();
    line.in.Clear();
    // The length promises 6 bytes after it, but only 4 follow.
    line.Receive(Hex("00 07 00 00 00 06 01 03 00 00"));
    EXPECT_THROW(tcp.WaitResponse(), Exception::PacketIncomplete);
    line.in.Clear();
    line.Receive(Hex("00 07 00 00 00 06 01 03 00 00 00 01"));
    EXPECT_FALSE(tcp.WaitResponse());
    EXPECT_EQ(HexText(peer.pdus.at(0)), "03 00 00 00 01");
    EXPECT_TRUE(line.in.IsEmpty());
    // The answer repeats transaction 7 of the request last taken; its length is 5, the unit and
    // four PDU bytes.
    tcp.Send(Pdu(Hex("03 02 00 2A")));
    EXPECT_EQ(HexText(line.Sent()), "00 07 00 00 00 05 01 03 02 00 2A");
}

// A client that sends its next requests before the answers came: each is taken whole, in its order,
// with its own transaction identifier.
TEST(TcpSlaveFramingTest, RequestsThatCameTogetherAreTakenOneByOneInTheirOrder) {
    PortBuffers line;
    RecordingPeer peer(line);
    TcpSlave tcp(peer, 1);
    // The literals join without a blank, as in 0100, which Hex still splits into pairs. The third
    // request has 10 of its 12 bytes.
    line.Receive(Hex("00 07 00 00 00 06 01 03 00 00 00 01"
                     "00 08 00 00 00 06 01 04 00 10 00 02"
                     "00 09 00 00 00 06 01 01 00 00"));
    EXPECT_FALSE(tcp.WaitResponse());
    EXPECT_EQ(tcp.GetTransactionIdentifier(), 7);
    EXPECT_FALSE(tcp.WaitResponse());
    EXPECT_EQ(tcp.GetTransactionIdentifier(), 8);
    // Throwing must not use up the partial request: the two bytes received below complete it, and
    // it is then taken as transaction 9.
    EXPECT_THROW(tcp.WaitResponse(), Exception::PacketIncomplete);
    ASSERT_EQ(peer.pdus.size(), 2u);
    EXPECT_EQ(HexText(peer.pdus[0]), "03 00 00 00 01");
    EXPECT_EQ(HexText(peer.pdus[1]), "04 00 10 00 02");
    line.Receive(Hex("00 08"));
    EXPECT_FALSE(tcp.WaitResponse());
    EXPECT_EQ(tcp.GetTransactionIdentifier(), 9);
    ASSERT_EQ(peer.pdus.size(), 3u);
    EXPECT_EQ(HexText(peer.pdus[2]), "01 00 00 00 08");
    EXPECT_TRUE(line.in.IsEmpty());
}

TEST(ModbusExceptionTest, MessagesAndFamily) {
    struct Case {
        // Called twice for each case, first to compare the text through Base and then to show that
        // a handler for std::runtime_error catches it as well.
        std::function<void()> raise;
        const char* text;
    } cases[] = {
        {[] { throw Exception::InvalidRegisterCount(); }, "invalid register count"},
        {[] { throw Exception::InvalidAddress(); }, "invalid address"},
        {[] { throw Exception::InvalidDataValue(); }, "invalid data value"},
        {[] { throw Exception::UnsupportedFunction(); }, "unsupported function"},
        {[] { throw Exception::PacketIncomplete(); }, "packet incomplete"},
        {[] { throw Exception::InvalidUnitIdentifier(); }, "invalid unit identifier"},
        {[] { throw Exception::InvalidProtocolIdentifier(); }, "invalid protocol identifier"},
        {[] { throw Exception::TooMuchData(); }, "too much data"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // Reached only if raise returns without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const Exception::Base& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_THROW(c.raise(), std::runtime_error);
    }
}

// A line that keeps bringing bad frames is told once per run of them, at WARN, the rest counted;
// a good frame ends the run. Both ends: the master's answers and the slave's requests.
TEST(RtuFramingTest, ARunOfBadFramesIsOneWarning) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        PortBuffers line;
        RecordingPeer peer(line);
        LogCapture log("test.modbus.framing");
        RtuMaster master(peer, 1);
        Bytes bad = WithCrc(Hex("01 03 02 00 2A"));
        // Turns the data byte 2A into 2B while the CRC stays that of the old data.
        bad[4] ^= 1;
        for (int r = 0; r < round; ++r) {
            for (int i = 0; i < 20; ++i) {
                line.Receive(bad);
                EXPECT_TRUE(master.WaitResponse());
                // Gives each bad frame an empty buffer to start from. The slave's loop below needs
                // no such step, because the slave removes the whole expected length itself.
                line.in.Clear();
            }
            line.Receive(WithCrc(Hex("01 03 02 00 2A")));
            EXPECT_FALSE(master.WaitResponse());
        }
        // One line for each run, not for each frame: in round 3 the master meets 60 bad frames in
        // three runs and warns three times.
        EXPECT_EQ(log.Count("WARN CRC failed"), static_cast<std::size_t>(round));
        EXPECT_EQ(log.Count("ERROR"), 0u);

        RtuSlave slave(peer, 1);
        Bytes badRequest = WithCrc(Hex("01 03 00 00 00 01"));
        badRequest[7] ^= 1;
        for (int r = 0; r < round; ++r) {
            for (int i = 0; i < 20; ++i) {
                line.Receive(badRequest);
                EXPECT_TRUE(slave.WaitResponse());
            }
            line.Receive(WithCrc(Hex("01 03 00 00 00 01")));
            EXPECT_FALSE(slave.WaitResponse());
        }
        // The capture still holds the master's warnings; the longer text counts those of the slave
        // alone.
        EXPECT_EQ(log.Count("WARN CRC failed. recv CRC: "), static_cast<std::size_t>(round));
        EXPECT_EQ(log.Count("ERROR"), 0u);
    }
}
