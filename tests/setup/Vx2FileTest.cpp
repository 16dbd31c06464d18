// The binary setup file: reading files made by the independent generator, checksum and length
// word, the comment tail, the writers and the defaults.
#include "support/LogCapture.h"
#include "Vx2TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace lumox::test::setup {
namespace {

// Turns the outcome of a read into a string that can be compared: the text of the runtime_error,
// or an empty string when the file loads. A broken file that is wrongly accepted thus fails the
// comparison. Exceptions of other types pass through.
std::string ErrorOf(const std::string& path) {
    PlainVx2Setup setup;
    try {
        setup.ReadSetupFromBinaryFile(path.c_str());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(Vx2File, GeneratedFileReadsIntoRecords) {
    TempDir dir;
    const std::string file = MakeFile("full", dir);
    PlainVx2Setup setup;
    ASSERT_TRUE(setup.ReadSetupFromBinaryFile(file.c_str()));

    const CVx2SetupGeneral& g = setup.General();
    // The length word counts 16-bit words, not bytes, and covers the whole file including its
    // comment tail, hence the factor of two.
    EXPECT_EQ(g.getLength() * 2u, ReadBytes(file).size());
    EXPECT_EQ(g.getPortCount(), 3u);
    EXPECT_EQ(g.getTcpIpPortCount(), 1u);
    EXPECT_EQ(g.getSubdeviceCount(), 2u);
    EXPECT_EQ(g.getObjectRecordCount(), 3u);
    EXPECT_EQ(g.getFormulaMemberCount(), 2u);
    EXPECT_EQ(g.getInitializationTimeout(), 30u);
    EXPECT_EQ(g.getRedundancyGroup(0), 0);
    EXPECT_EQ(g.getRedundancyGroup(1), 0);
    // A port that belongs to no redundancy group reports -1, since 0 is a real group, shared here
    // by ports 0 and 1.
    EXPECT_EQ(g.getRedundancyGroup(2), -1);
    EXPECT_TRUE(setup.IsChannelTimeSyncIgnored());
    EXPECT_EQ(setup.GetGeneralModeBits(), 2u);
    EXPECT_TRUE(g.isGenerateBitSet());

    EXPECT_EQ(setup.PnxMainBoardFilter().getFilterValue(0), 1234u);
    EXPECT_EQ(setup.PnxMainBoardFilter().getFilterValue(1), 1500u);
    EXPECT_EQ(setup.DidoDeviceFilters().getFilterValue(3, 0), 4321u);
    EXPECT_EQ(setup.DidoDeviceFilters().getFilterValue(4, 0), 1500u);
    EXPECT_EQ(setup.Modem().data()[63], 63);

    const CVx2SetupPort& ports = setup.Ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports.getBaudrate(0), 7u);
    EXPECT_EQ(ports.getParity(0), 2u);
    EXPECT_EQ(ports.getUpchannelLinkAddr(0), 3u);
    EXPECT_TRUE(ports.isSuppressEcho(0));
    EXPECT_EQ(ports.getSlaveProtocol(0), 2u);  // balanced
    // Port 1 is a master port, so its protocol code is read with getProtocol, while ports 0 and 2
    // go through getSlaveProtocol.
    EXPECT_FALSE(ports.isSlavePort(1));
    EXPECT_EQ(ports.getProtocol(1), 3u);
    EXPECT_EQ(ports.getSlaveProtocol(2), 4u);
    ASSERT_EQ(ports.tcpIpCount(), 1u);
    EXPECT_EQ(ports.GetTcpIpConfig(0).prefixLength(), 16u);
    EXPECT_EQ(ports.GetTcpIpConfig(0).portIndex(), 1u);
    EXPECT_EQ(ports.GetTcpIpConfig(0).tcpPort(), 2405u);
    EXPECT_EQ(ports.GetTcpIpConfig(0).ownIp()[3], 5);

    const CVx2SetupSubdevice& subs = setup.Subdevices();
    EXPECT_EQ(subs.getLinkAddress(0), 5u);
    EXPECT_EQ(subs.getPortIndex(0), 1u);
    EXPECT_EQ(subs.SignalBlockAddress(0), 0x000102u);
    EXPECT_TRUE(subs.isDeviceInUse(0));
    EXPECT_TRUE(subs.isMinuteTimesyncEnabled(0));
    EXPECT_FALSE(subs.isTimesyncForwarding(1));
    // The master protocol depends on the subdevice and on the code of its port, so the port's code
    // has to be passed in. Port code 3 with subdevice 0 gives 5, the model's
    // PROTOCOL_MODBUS_MASTER.
    EXPECT_EQ(subs.getMasterProtocol(0, ports.getProtocol(1)), 5u);

    const CVx2SetupObject& objs = setup.Objects();
    EXPECT_EQ(objs.getObjectType(0), 0u);
    EXPECT_TRUE(objs.isInitWithoutFlags(0));
    EXPECT_TRUE(objs.isDigitalInvert(0));
    EXPECT_TRUE(objs.getDiFlag4(0));
    EXPECT_EQ(objs.getDigitalInputSlaveSubtype(0), 2u);
    EXPECT_TRUE(objs.isDigitalInputForceFallback(0));
    EXPECT_EQ(objs.getBlockedDoAddress(0), 3001u);
    EXPECT_EQ(objs.getMasterAddress(1), 200u);
    EXPECT_EQ(objs.getSlaveAddress(1), 2001u);
    EXPECT_FLOAT_EQ(objs.getAnalogInputDeadband(1), 2.5f);
    EXPECT_FLOAT_EQ(objs.getAnalogInputRawMax(1), 4095.0f);
    EXPECT_FLOAT_EQ(objs.getAnalogInputScaleMin(1), -100.0f);
    EXPECT_TRUE(objs.isPortForbidden(1, 2));
    EXPECT_TRUE(objs.isPortForbidden(1, 1));
    EXPECT_FALSE(objs.isPortForbidden(1, 0));
    // Two neighbouring bytes form one word with the low byte first: 3 + 256 * 9 = 2307.
    EXPECT_EQ(objs.getWord34(1), 3u + 256u * 9u);
    EXPECT_EQ(objs.getObjectType(2), 100u);
    EXPECT_TRUE(objs.isDigitalOutputMasterDouble(2));
    EXPECT_TRUE(objs.IsPnxClearLeds(2));
    EXPECT_EQ(setup.FormulaMembers().getMemberCode(1), 0u);
    // Two members are stored but they belong to one formula, so this count can be lower than the
    // member count.
    EXPECT_EQ(setup.FormulaMembers().distinctFormulaCount(), 1u);

    // The body is padded to whole words: the padding byte reads as one more, empty, text.
    EXPECT_EQ(setup.ObjectAddressTexts(),
              (std::map<uint32_t, std::string>{{0, "IN1"}, {1, "AN"}, {2, "OUT-3"}, {3, ""}}));
}

TEST(Vx2File, CommentTailFillsCommentGroupsAndXml) {
    TempDir dir;
    const std::string file = MakeFile("full", dir);
    PlainVx2Setup setup;
    setup.ReadSetupFromBinaryFile(file.c_str());
    EXPECT_EQ(setup.Objects().comments(),
              (std::map<uint32_t, std::string>{{0, "di one"}, {1, "ai <Serial"}, {2, "do three"}}));
    // The file has two subdevices but a comment for the first one alone. The maps are keyed by
    // record index, and a record without a comment has no entry rather than an empty one.
    EXPECT_EQ(setup.Subdevices().comments(), (std::map<uint32_t, std::string>{{0, "device one"}}));
    EXPECT_EQ(setup.Ports().comments(),
              (std::map<uint32_t, std::string>{{0, "port A"}, {1, "port B"}, {2, "port C"}}));
    EXPECT_EQ(setup.XmlText(), "<Setup version=\"1\">\r\n  <Device name=\"unit\"/>\r\n</Setup>");
}

TEST(Vx2File, XmlSectionSkippedWhenNotStored) {
    TempDir dir;
    const std::string file = MakeFile("full", dir);
    PlainVx2Setup setup;
    // The switch has to be set before the read, because the tail is unpacked during it. It drops
    // the XML part alone: the three port comments from the same tail still arrive.
    setup.SetStoreXmlText(false);
    setup.ReadSetupFromBinaryFile(file.c_str());
    EXPECT_EQ(setup.XmlText(), "");
    EXPECT_EQ(setup.Ports().comments().size(), 3u);
}

TEST(Vx2File, CorruptTailIsLoggedAndTheSetupLoads) {
    TempDir dir;
    // The capture has to exist before the read, or the message it counts would already be gone.
    LogCapture unzip("unzip");
    const std::string file = MakeFile("badtail", dir);
    PlainVx2Setup setup;
    ASSERT_TRUE(setup.ReadSetupFromBinaryFile(file.c_str()));
    EXPECT_EQ(unzip.Count("Failed to unpack comments ("), 1u);
    EXPECT_TRUE(setup.Objects().comments().empty());
    EXPECT_EQ(setup.XmlText(), "");
    EXPECT_EQ(setup.Objects().size(), 3u);
    // The address texts are stored in the body, ahead of the tail, so they survive a tail that
    // cannot be unpacked. Comments and XML stay empty.
    EXPECT_EQ(setup.ObjectAddressTexts().size(), 4u);
}

TEST(Vx2File, MissingTailLogsCommentsNotAvailable) {
    TempDir dir;
    LogCapture unzip("unzip");
    PlainVx2Setup setup;
    ASSERT_TRUE(setup.ReadSetupFromBinaryFile(MakeFile("plain", dir).c_str()));
    EXPECT_EQ(unzip.Count("Comments not available"), 1u);
    EXPECT_TRUE(setup.ObjectAddressTexts().empty());
}

TEST(Vx2File, BrokenFilesRaiseTheirTexts) {
    TempDir dir;
    const std::vector<uint8_t> good = ReadBytes(MakeFile("full", dir));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<uint8_t> flipped = good;
    // Byte 100 is the low byte of a word, so flipping this bit moves the sum by 16 in one
    // direction or the other. With the stored checksum left as it was, the two can no longer
    // agree.
    flipped[100] ^= 0x10;
    std::vector<uint8_t> badSum = good;
    badSum.back() ^= 0x01;
    // A short file with a good checksum: General record, then the checksum word.
    std::vector<uint8_t> shortFile(good.begin(), good.begin() + 64);
    // The checksum starts at 0x0F0F and adds the 16-bit words, low byte first, wrapping at 65536.
    // The cast back to uint16_t does the wrapping.
    uint16_t sum = 0x0F0F;
    for (size_t i = 0; i < shortFile.size(); i += 2) sum = static_cast<uint16_t>(sum + Vx2::U16(&shortFile[i]));
    shortFile.push_back(static_cast<uint8_t>(sum & 0xFF));
    shortFile.push_back(static_cast<uint8_t>(sum >> 8));
    // The expected texts show the order of the checks. The checksum comes before the records, and
    // an empty file fails there. A lone word 3855 passes it, because with no words to add the sum
    // is still the start value 0x0F0F, and then the general record cannot be read. The short file
    // satisfies the 64-byte general record and stops at the next one, the main board filters.
    const Case cases[] = {
        {"flipped bit", flipped, "Bad configuration file checksum"},
        {"checksum word", badSum, "Bad configuration file checksum"},
        {"empty", {}, "Bad configuration file checksum"},
        {"one word 3855", {0x0F, 0x0F}, "m_setupGeneral.readFromFile() FAILED!"},
        {"short", shortFile, "m_setupPnxMainBoardFilters.readFromFile() FAILED!"},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / "broken.bin").string();
        WriteBytes(path, c.bytes);
        EXPECT_EQ(ErrorOf(path), c.error) << c.name;
    }
    EXPECT_EQ(ErrorOf((dir / "missing.bin").string()), "failed to open file: " + (dir / "missing.bin").string());
}

TEST(Vx2File, LengthWordIsNotCheckedByTheReader) {
    TempDir dir;
    std::vector<uint8_t> bytes = ReadBytes(MakeFile("plain", dir));
    // Raise G+0 by one and the checksum word with it.
    bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
    // The checksum is a plain sum, so raising one word by 1 is balanced by raising the checksum by
    // 1. This works on single bytes as long as neither low byte is 255, since no carry is passed
    // to the high byte.
    bytes[bytes.size() - 2] = static_cast<uint8_t>(bytes[bytes.size() - 2] + 1);
    const std::string path = (dir / "len.bin").string();
    WriteBytes(path, bytes);
    PlainVx2Setup setup;
    EXPECT_TRUE(setup.ReadSetupFromBinaryFile(path.c_str()));
    const std::string target = (dir / "raw.bin").string();
    // The raw writer is stricter than the reader. It compares the length word with the size it was
    // given and refuses the image before a target file appears.
    EXPECT_FALSE(CVx2Setup::writeRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), target.c_str()));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(Vx2File, RoundTripKeepsEveryRecord) {
    TempDir dir;
    PlainVx2Setup first;
    first.ReadSetupFromBinaryFile(MakeFile("full", dir).c_str());
    const std::string copy = (dir / "copy.bin").string();
    ASSERT_TRUE(first.WriteToBinaryFile(copy.c_str()));
    PlainVx2Setup second;
    ASSERT_TRUE(second.ReadSetupFromBinaryFile(copy.c_str()));
    // The general record is compared whole, so its length word must be carried over from the
    // source file and not worked out again for the shorter copy.
    EXPECT_EQ(first.General().data(), second.General().data());
    EXPECT_EQ(first.PnxMainBoardFilter().data(), second.PnxMainBoardFilter().data());
    EXPECT_EQ(first.Modem().data(), second.Modem().data());
    EXPECT_EQ(first.DidoDeviceFilters().record(0), second.DidoDeviceFilters().record(0));
    for (size_t i = 0; i < first.Ports().size(); ++i)
        EXPECT_EQ(first.Ports().GetPortSetupStruct(i).bytes, second.Ports().GetPortSetupStruct(i).bytes);
    EXPECT_EQ(first.Ports().GetTcpIpConfig(0).bytes, second.Ports().GetTcpIpConfig(0).bytes);
    for (size_t i = 0; i < first.Subdevices().size(); ++i)
        EXPECT_EQ(first.Subdevices().record(i), second.Subdevices().record(i));
    for (size_t i = 0; i < first.Objects().size(); ++i) EXPECT_EQ(first.Objects().record(i), second.Objects().record(i));
    for (size_t i = 0; i < first.FormulaMembers().size(); ++i)
        EXPECT_EQ(first.FormulaMembers().record(i), second.FormulaMembers().record(i));
    // Neither texts, comments nor XML are written.
    EXPECT_TRUE(second.ObjectAddressTexts().empty());
    EXPECT_TRUE(second.Objects().comments().empty());
    EXPECT_EQ(second.XmlText(), "");
    // G+0 keeps the old, longer length: the stored image is refused.
    const std::vector<uint8_t> image = ReadBytes(copy);
    EXPECT_GT(first.General().getLength() * 2u, image.size());
    EXPECT_FALSE(CVx2Setup::writeRawData(image.data(), static_cast<uint32_t>(image.size()),
                                         (dir / "raw.bin").string().c_str()));
    // Nine characters are "words=" plus three digits, so this comparison holds as long as the copy
    // has between 100 and 999 words.
    EXPECT_EQ(RunGenerator("check '" + copy + "'", dir).substr(0, 9), "words=" + std::to_string(image.size() / 2));
}

TEST(Vx2File, DefaultWithFourPortsWritesItsLength) {
    TempDir dir;
    PlainVx2Setup setup;
    // The port count must be set before the defaults are written, because it decides how many port
    // records go into the file. No separate reset is needed: WriteDefaultBinaryFile fills in the
    // defaults itself.
    setup.SetDefaultPortCount(4);
    const std::string path = (dir / "default.bin").string();
    ASSERT_TRUE(setup.WriteDefaultBinaryFile(path.c_str()));
    EXPECT_TRUE(setup.IsDefaultSetup());
    EXPECT_EQ(setup.General().getLength(), 114u);
    EXPECT_EQ(ReadBytes(path).size(), 228u);
    EXPECT_EQ(RunGenerator("check '" + path + "'", dir), "words=114 length=114 checksum=ok");
    PlainVx2Setup back;
    ASSERT_TRUE(back.ReadSetupFromBinaryFile(path.c_str()));
    EXPECT_EQ(back.Ports().size(), 4u);
    EXPECT_EQ(back.Ports().getSlaveProtocol(3), 4u);
    EXPECT_EQ(back.Ports().getSlaveProtocol(0), 0u);
    // The TCP/IP entry points at the last port, index 3, which is also the one with slave protocol
    // 4. The subdevice names port 65535, an index none of the four ports has.
    EXPECT_EQ(back.Ports().GetTcpIpConfig(0).portIndex(), 3u);
    EXPECT_EQ(back.Subdevices().getPortIndex(0), 65535u);
}

TEST(Vx2File, WriteRawDataRestampsAndKeepsTheRest) {
    TempDir dir;
    std::vector<uint8_t> image = ReadBytes(MakeFile("full", dir));
    image[16] = 0;  // a stamped field
    // Refresh the checksum for the changed byte.
    uint16_t sum = 0x0F0F;
    // The bound i + 2 < size leaves out the last word, which is the checksum itself. In a 10-byte
    // image, i would take the values 0, 2, 4 and 6.
    for (size_t i = 0; i + 2 < image.size(); i += 2) sum = static_cast<uint16_t>(sum + Vx2::U16(&image[i]));
    image[image.size() - 2] = static_cast<uint8_t>(sum & 0xFF);
    image[image.size() - 1] = static_cast<uint8_t>(sum >> 8);
    const std::string target = (dir / "stored.bin").string();
    ASSERT_TRUE(CVx2Setup::writeRawData(image.data(), static_cast<uint32_t>(image.size()), target.c_str()));
    const std::vector<uint8_t> stored = ReadBytes(target);
    ASSERT_EQ(stored.size(), image.size());
    // The zero put in above must not survive: the writer sets this field itself and then has to
    // renew the checksum.
    EXPECT_EQ(Vx2::U16(&stored[16]), 772u);
    // The first 64 bytes are the general record, where fields are stamped, and the last two are
    // the checksum that follows from them. Everything in between has to be stored byte for byte.
    EXPECT_TRUE(std::equal(image.begin() + 64, image.end() - 2, stored.begin() + 64));
    EXPECT_EQ(RunGenerator("check '" + target + "'", dir),
              "words=" + std::to_string(image.size() / 2) + " length=" + std::to_string(image.size() / 2) +
                  " checksum=ok");
    // A wrong length word and a wrong checksum leave the target as it is.
    std::vector<uint8_t> wrongLength = image;
    wrongLength[0] ^= 1;
    EXPECT_FALSE(CVx2Setup::writeRawData(wrongLength.data(), static_cast<uint32_t>(wrongLength.size()), target.c_str()));
    std::vector<uint8_t> wrongSum = image;
    wrongSum.back() ^= 1;
    EXPECT_FALSE(CVx2Setup::writeRawData(wrongSum.data(), static_cast<uint32_t>(wrongSum.size()), target.c_str()));
    EXPECT_EQ(ReadBytes(target), stored);
}

TEST(Vx2File, WriteRawDataRefusesAnImageShorterThanTheGeneralRecord) {
    TempDir dir;
    // The image is right in the other respects, so that its size alone is the reason to refuse it.
    // Its length word 20 matches 40 bytes, and the checksum is 3855 + 20 = 3875, or 0x0F23, stored
    // as 0x23, 0x0F. It is still shorter than the 64-byte general record.
    std::vector<uint8_t> image(40, 0);
    image[0] = 20;
    uint16_t sum = 0x0F0F;
    for (size_t i = 0; i + 2 < image.size(); i += 2) sum = static_cast<uint16_t>(sum + Vx2::U16(&image[i]));
    image[38] = static_cast<uint8_t>(sum & 0xFF);
    image[39] = static_cast<uint8_t>(sum >> 8);
    LogCapture errors("NErrorLogger");
    const std::string target = (dir / "small.bin").string();
    EXPECT_FALSE(CVx2Setup::writeRawData(image.data(), 40, target.c_str()));
    EXPECT_EQ(errors.Count("Warning: CVx2Setup::writeRawData received buffer too small"), 1u);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(Vx2File, WriteFailureIsReportedAndLeavesNoFile) {
    TempDir dir;
    PlainVx2Setup setup;
    setup.SetDefaultPortCount(2);
    setup.ResetSetupToDefaults();
    EXPECT_FALSE(setup.WriteToBinaryFile((dir / "no-such-dir" / "x.bin").string().c_str()));
    // The same failure is reported in two ways: WriteToBinaryFile returns false, while
    // WriteDefaultBinaryFile throws, so callers of the two need different handling.
    EXPECT_THROW(setup.WriteDefaultBinaryFile((dir / "no-such-dir" / "x.bin").string().c_str()), std::runtime_error);
    // An existing target stays as it was when a write fails.
    const std::string path = (dir / "kept.bin").string();
    ASSERT_TRUE(setup.WriteToBinaryFile(path.c_str()));
    const auto before = ReadBytes(path);
    // Byte 47 holds the port count. With 200 announced and two ports held, the writer has to give
    // up, and the file written just before must keep its bytes.
    setup.General().data()[47] = 200;  // more ports than held
    EXPECT_FALSE(setup.WriteToBinaryFile(path.c_str()));
    EXPECT_EQ(ReadBytes(path), before);
    // Looks through the whole directory, since a failed write must not leave a partly written file
    // behind under a temporary name either.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

TEST(Vx2File, ReadRawDataClipsToTheGeneralRecord) {
    TempDir dir;
    const std::string file = MakeFile("full", dir);
    std::vector<uint8_t> buffer(200);
    // The flag limits reading to the 64-byte general record: from offset 10, 54 of the 100
    // requested bytes remain, and offset 70 lies outside it, giving 0. Without the flag the same
    // offset yields the full 100. A missing file also gives 0, not an exception.
    EXPECT_EQ(CVx2Setup::readRawData(buffer.data(), 10, 100, true, file.c_str()), 54u);
    EXPECT_EQ(CVx2Setup::readRawData(buffer.data(), 70, 100, true, file.c_str()), 0u);
    EXPECT_EQ(CVx2Setup::readRawData(buffer.data(), 70, 100, false, file.c_str()), 100u);
    EXPECT_EQ(CVx2Setup::readRawData(buffer.data(), 0, 4, false, (dir / "none").string().c_str()), 0u);
}

}  // namespace
}  // namespace lumox::test::setup
