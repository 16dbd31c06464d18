// IEC 62056-21 messages: what each writes, the completeness and form checks, the identification
// and the data block taken apart, the block check character.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "masters/iec62056/Iec62056DatabaseAccess.h"
#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"

namespace {

namespace M = Gateway::Protocol::Iec62056::Message;
using Frame = Gateway::Port::BufferTemplate<256>;

// Goes through uint8_t so that control bytes such as STX, ETX and ACK enter the frame as raw
// values. The frame is a BufferTemplate<256>, so keep test texts below that size.
Frame Of(const std::string& text) {
    Frame frame;
    for (char c : text) frame.Push(static_cast<uint8_t>(c));
    return frame;
}

// Takes the length from Size() instead of looking for a terminator, so a zero byte inside the
// frame would stay in the text.
std::string TextOf(const Frame& frame) { return std::string(frame.Data(), frame.Data() + frame.Size()); }

// "ok", "incomplete" or the error's text.
template <class Check>
std::string Outcome(Check check, const std::string& bytes) {
    try {
        // The check reports only by throwing, so a plain return counts as "ok". Incomplete is
        // caught ahead of Error, which keeps the two outcomes apart even if one derives from the
        // other. An exception of another type leaves this function and fails the test.
        check(Of(bytes));
        return "ok";
    } catch (const M::Incomplete&) {
        return "incomplete";
    } catch (const M::Error& e) {
        return e.what();
    }
}

// Takes the place of the database behind M::Data: SetValue appends address, value and unit as one
// row, so the order of the rows is the order of the calls.
class Recorder : public Gateway::Protocol::Iec62056::DatabaseAccess {
public:
    Recorder() : DatabaseAccess(nullptr) {}
    void SetValue(const std::string& address, const std::string& value, const std::string& unit) override {
        sets.push_back({address, value, unit});
    }
    std::vector<std::vector<std::string>> sets;
};

TEST(Iec62056Messages, EachMessageIsWrittenCharacterByCharacter) {
    Frame out;
    M::Request().Serialize(out);
    EXPECT_EQ("/?!\r\n", TextOf(out));
    out.Clear();
    M::Request("00123").Serialize(out);
    EXPECT_EQ("/?00123!\r\n", TextOf(out));
    out.Clear();
    M::Identification id;
    id.manufacturer = "QZX";
    id.baudRate = '0';
    id.identification = "VX3Lin_26223";
    id.Serialize(out);
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", TextOf(out));
    out.Clear();
    M::OptionSelect('0', '5', '0').Serialize(out);
    // The literal is split because a hex escape takes in all hex digits that follow; "\x06050"
    // would be read as a single character.
    EXPECT_EQ("\x06" "050\r\n", TextOf(out));
    out.Clear();
    M::Data().Serialize(out);
    // With nothing streamed, the block is STX, "!", CR, LF, ETX and the check character: 0x21 ^
    // 0x0D = 0x2C, ^ 0x0A = 0x26, ^ 0x03 = 0x25.
    EXPECT_EQ(std::string("\x02!\r\n\x03\x25"), TextOf(out));
}

TEST(Iec62056Messages, TheBlockCheckIsTheExclusiveOrFromAfterStxThroughEtx) {
    M::Data data;
    data.stream << "0.8.0(1)\r\n";
    Frame out;
    data.Serialize(out);
    uint8_t bcc = 0;
    // Starts at 1 to skip STX and stops before the last byte, which is the check character itself;
    // ETX is the last byte included.
    for (uint32_t i = 1; i + 1 < out.Size(); ++i) bcc ^= out.Data()[i];
    EXPECT_EQ(bcc, out.Data()[out.Size() - 1]);
    EXPECT_EQ("ok", Outcome(M::Data::Check, TextOf(out)));
    EXPECT_EQ(0x25, M::BlockCheck(""));
}

TEST(Iec62056Messages, ChecksTellCompleteFromIncompleteFromWrong) {
    using Check = void (*)(const Gateway::Port::Buffer&);
    // A wrong first character is an error at once, even when the message is also too short, as the
    // lone "\x15" shows. An identification message may have 25 bytes in total and 16 characters of
    // identification. An escape such as "\2" counts towards the 25 but not the 16: 5 + 2 + 16 + 2
    // for CR LF makes exactly 25, and one more character fails. A byte after a correct check
    // character makes a data block "incomplete" again.
    const std::vector<std::tuple<Check, std::string, std::string>> cases = {
        {M::Request::Check, "/?!\r\n", "ok"},
        {M::Request::Check, "/?\r\n", "incomplete"},
        {M::Request::Check, "/?12!\r", "incomplete"},
        {M::Request::Check, "/?12!\r\n", "ok"},
        {M::Request::Check, "?12!\r\n", "Request::Check::(I6C_START_not_rBuf_at_0_"},
        {M::Identification::Check, "/ABC5\r\n", "ok"},
        {M::Identification::Check, "/ABC5", "incomplete"},
        {M::Identification::Check, "/ABC5XYZ0123456789012345", "incomplete"},
        {M::Identification::Check, "/ABC5XYZ01234567890123456", "incomplete"},
        {M::Identification::Check, "/ABC5XYZ012345678901234567", "Identification::Check::25_lt_rBuf_size"},
        {M::Identification::Check, "/ABC50123456789ABCDEF\r\n", "ok"},
        {M::Identification::Check, "/ABC50123456789ABCDEFG\r\n", "Identification::Check::16_lt_identification_size"},
        {M::Identification::Check, "/LGZ5\\2ZMD310CT44.0457S\r\n", "ok"},
        {M::Identification::Check, "/LGZ5\\2ZMD310CT44.0457SX\r\n", "Identification::Check::25_lt_rBuf_size"},
        {M::Identification::Check, "/LGZ5\\2ZMD310CT44.457SX\r\n", "ok"},
        {M::Identification::Check, "/LGZ5\\!ZMD\r\n", "Identification::Check::IsPrintable"},
        {M::Identification::Check, "/AB12XY\r\n", "Identification::Check::TextChecker"},
        {M::Identification::Check, "/ABC5X!Y\r\n", "Identification::Check::IsPrintable"},
        {M::Identification::Check, "X/ABC5\r\n", "Identification::Check::I6C_START_not_rBuf_at_0_"},
        {M::OptionSelect::Check, "\x06" "050\r\n", "ok"},
        {M::OptionSelect::Check, "\x06" "050\r", "incomplete"},
        {M::OptionSelect::Check, "\x15", "OptionSelect::Check::I6C_ACK_not_rBuf_at_0_"},
        {M::Data::Check, std::string("\x02!\r\n\x03\x25"), "ok"},
        {M::Data::Check, std::string("\x02!\r\n\x03\x26"), "checksum"},
        {M::Data::Check, std::string("\x02" "1.8.0(1)\r\n!\r\n"), "incomplete"},
        {M::Data::Check, std::string("\x02!\r\n\x03\x25/"), "incomplete"},
        {M::Data::Check, "1.8.0", "Data::Check::I6C_FRAME_START_not_rBuf_at_0_"},
    };
    // The expectations are not fatal, so the remaining rows still run after a mismatch, and the
    // streamed bytes tell which row failed.
    for (const auto& [check, bytes, expected] : cases) EXPECT_EQ(expected, Outcome(check, bytes)) << bytes;
}

TEST(Iec62056Messages, IdentificationFieldsAndEscapes) {
    M::Identification id;
    id.Deserialize(Of("/ABC5\r\n"));
    EXPECT_EQ("ABC", id.manufacturer);
    EXPECT_EQ('5', id.baudRate);
    EXPECT_EQ("", id.identification);
    // The same object is read into again, so its fields must be replaced, not appended to. The
    // backslash and the character after it are dropped wherever they stand: "X\2Y" gives "XY".
    id.Deserialize(Of("/LGZ4X\\2Y\r\n"));
    EXPECT_EQ("LGZ", id.manufacturer);
    EXPECT_EQ('4', id.baudRate);
    EXPECT_EQ("XY", id.identification);
    // The longest: an enhanced identification escape and 16 characters.
    id.Deserialize(Of("/LGZ5\\2ZMD310CT44.0457S\r\n"));
    EXPECT_EQ("LGZ", id.manufacturer);
    EXPECT_EQ('5', id.baudRate);
    EXPECT_EQ("ZMD310CT44.0457S", id.identification);
}

TEST(Iec62056Messages, TheDataBlockGivesEachDataSetInOrder) {
    Recorder access;
    M::Data data(&access);
    data.Deserialize(Of("\x02" "1.8.0(001234.5*kWh)\r\n0.9.1(123456)\r\nC.1(1)(2)\r\n!\r\n\x03\x00"));
    // Values stay text, so leading zeros survive. A data set without "*" has an empty unit, and of
    // "C.1(1)(2)" only the first value is reported.
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"1.8.0", "001234.5", "kWh"}, {"0.9.1", "123456", ""}, {"C.1", "1", ""}}),
              access.sets);
}

TEST(Iec62056Messages, EveryScanStopsAtTheEndOfTheBytes) {
    // The cuts fall inside a value, inside a unit, before the parenthesis, between CR and LF and
    // right after STX; the last text has a line with no value at all.
    for (const std::string& cut : {std::string("\x02" "1.8.0(001"), std::string("\x02" "1.8.0(1*kW"),
                                   std::string("\x02" "1.8.0"), std::string("\x02" "1.8.0(1)\r"),
                                   std::string("\x02"), std::string("\x02" "1.8.0(1)\r\n2.8.0\r\n!\r\n")}) {
        Recorder access;
        M::Data(&access).Deserialize(Of(cut));
        // No text holds more than one whole data set, so a second row would mean that the scan had
        // made one up from something else.
        EXPECT_LE(access.sets.size(), 1u) << cut;
    }
}

}  // namespace
