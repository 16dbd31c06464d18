// Record accessors of the binary setup: field decoding, defaults past the end and their warnings.
#include "support/LogCapture.h"
#include "setup/SetupProtocol.h"
#include "setup/Vx2Records.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lumox::test::setup {
namespace {

// Builds object records in memory through the inherited append(), so each test below states only
// the bytes it is about. A fresh instance has no records, which the past-the-end test relies on.
class TestObjects : public CVx2SetupObject {
public:
    // Takes pairs of offset and value. The record starts zeroed, so an offset not listed reads as
    // 0 and an empty list gives an all-zero record. The returned index is that of the record just
    // appended, ready to be passed to an accessor.
    size_t Add(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        Record r{};
        for (auto [offset, value] : bytes) r[offset] = value;
        append(r);
        return size() - 1;
    }
};

TEST(Vx2Records, ObjectTypeAndInitialisationFlag) {
    TestObjects o;
    const size_t di = o.Add({{0, 0x80}});
    // Byte 0 carries two fields: 0x81 must come back as type 1 with the flag in the top bit set,
    // so the type has to be read without that bit.
    const size_t ai = o.Add({{0, 0x81}});
    EXPECT_EQ(o.getObjectType(di), 0u);
    EXPECT_TRUE(o.isInitWithoutFlags(di));
    EXPECT_EQ(o.getObjectType(ai), 1u);
    EXPECT_TRUE(o.isInitWithoutFlags(ai));
}

TEST(Vx2Records, SlaveSubtypes) {
    LogCapture errors("NErrorLogger");
    TestObjects o;
    // Byte 0 is the object type and byte 2 the subtype. For the analog input the value 5 is
    // unknown and gives 0 with a warning, while for the digital input a stored 0 reads as 1.
    const size_t ai = o.Add({{0, 1}, {2, 5}});
    const size_t di = o.Add({{0, 0}, {2, 0}});
    EXPECT_EQ(o.getAnalogInputSlaveSubtype(ai), 0u);
    // The logged prefix names CVx2SetupPort although the accessor is called on an object record.
    // The text is matched as it is logged, so changing the prefix means changing this line too.
    EXPECT_EQ(errors.Count("Warning: CVx2SetupPort::getAnalogInputSlaveSubtype unknown type"), 1u);
    EXPECT_EQ(o.getDigitalInputSlaveSubtype(di), 1u);
}

TEST(Vx2Records, AnalogOutputSlaveSubtype) {
    // Byte 3 is not simply copied out: 13 reads as 3 and 10 reads as 0, while the other values
    // listed come back unchanged.
    const struct {
        uint8_t byte3;
        unsigned subtype;
    } cases[] = {{5, 5}, {1, 1}, {13, 3}, {10, 0}, {2, 2}, {9, 9}, {4, 4}, {0, 0}};
    for (const auto& c : cases) {
        // A new container in each pass keeps the record under test at index 0.
        TestObjects o;
        o.Add({{0, 101}, {3, c.byte3}});
        // The cast makes a failure print a number; streamed as uint8_t, the value would appear as
        // a character.
        EXPECT_EQ(o.getAnalogOutputSlaveSubtype(0), c.subtype) << int(c.byte3);
    }
}

TEST(Vx2Records, ForbiddenPorts) {
    TestObjects o;
    o.Add({{32, 0x43}, {33, 0x00}});
    // With 0x80 in byte 33 every port tried is forbidden, even 254, which could not have a bit of
    // its own in two bytes. Record 0 forbids single ports instead, and the empty record 2 does not
    // forbid port 0.
    o.Add({{32, 0x00}, {33, 0x80}});
    o.Add({});
    EXPECT_TRUE(o.isPortForbidden(0, 2));
    EXPECT_TRUE(o.isPortForbidden(0, 1));
    EXPECT_FALSE(o.isPortForbidden(0, 0));
    for (unsigned port : {0u, 7u, 254u}) EXPECT_TRUE(o.isPortForbidden(1, port));
    EXPECT_FALSE(o.isPortForbidden(2, 0));
}

TEST(Vx2Records, IndexPastTheEndGivesDefaultAndWarning) {
    LogCapture errors("NErrorLogger");
    TestObjects o;
    CVx2SetupSubdevice s;
    // Both containers are empty here, so even index 0 is past the end. The fallback is not always
    // zero: a port counts as forbidden, the select command as enabled, and a subdevice has one
    // object.
    EXPECT_EQ(o.getObjectType(0), 0u);
    EXPECT_TRUE(o.isDigitalOutputSelectCommandEnabled(3));
    EXPECT_EQ(o.getAnalogOutputSlaveSubtype(3), 2u);
    EXPECT_TRUE(o.isPortForbidden(0, 0));
    EXPECT_EQ(s.getObjectCount(0), 1u);
    EXPECT_EQ(s.getPortIndex(0), 1u);
    EXPECT_EQ(s.getAsduAddressLength(0), 2u);
    EXPECT_EQ(s.getMasterProtocol(0, 3), 1u);
    // Each text must be logged exactly once, which holds because each of these accessors is called
    // once above. A second call with a bad index in this test would break the count.
    for (const char* text : {"Warning: CVx2SetupPort::getObjectType index >= m_setupData.size()",
                             "Warning: CVx2SetupObject::isDigitalOutputSelectCommandEnabled index >= m_setupData.size()",
                             "Warning: CVx2SetupObject::getAnalogOutputSlaveSubtype index >= m_setupData.size()",
                             "Warning: CVx2SetupPort::isPortForbidden index >= m_setupData.size()",
                             "Warning: CVx2SetupSubdevice::getObjectCount index >= m_setupData.size()",
                             "Warning: CVx2SetupSubdevice::getPortIndex index >= m_setupData.size()",
                             "Warning: CVx2SetupSubdevice::getMasterProtocol index >= m_setupData.size()"})
        EXPECT_EQ(errors.Count(text), 1u) << text;
    // For the port container only the fallback values are checked, not the warnings. An absent
    // port counts as a slave port, but not as an unlinked one.
    CVx2SetupPort p;
    EXPECT_EQ(p.getUpchannelLinkAddr(0), 1u);
    EXPECT_EQ(p.getUpchannelObjectAddressLength(0), 1u);
    EXPECT_EQ(p.getPollingTimeout(0), 0u);
    EXPECT_TRUE(p.isSlavePort(0));
    EXPECT_FALSE(p.isUnlinkedSlave(0));
}

TEST(Vx2Records, RedundancyGroups) {
    CVx2SetupGeneral g;
    auto& d = g.data();
    // The bytes 54, 56 and 2 are tried in turn as the source of groups 0, 1 and 2. A 5 in the low
    // four bits matches argument 4, and here the upper four bits, 0xA, do not disturb the match.
    d[54] = 0xA5;
    EXPECT_EQ(g.getRedundancyGroup(4), 0);
    // Each byte is cleared before the next is set, so a result can come from one byte only. With
    // all three cleared the answer is -1, no group.
    d[54] = 0;
    d[56] = 0x05;
    EXPECT_EQ(g.getRedundancyGroup(4), 1);
    d[56] = 0;
    d[2] = 0x05;
    EXPECT_EQ(g.getRedundancyGroup(4), 2);
    d[2] = 0;
    EXPECT_EQ(g.getRedundancyGroup(4), -1);
}

TEST(Vx2Records, GeneralDefaults) {
    CVx2SetupGeneral g;
    // Preset so that the test can see which bits setDefaults() touches: 0xFF ends as 0xF0, so the
    // low four bits are cleared and the upper four are kept.
    g.data()[61] = 0xFF;
    EXPECT_EQ(g.setDefaults(4), 64u);
    const auto& d = g.data();
    EXPECT_EQ((std::array<uint8_t, 4>{d[10], d[11], d[12], d[13]}), (std::array<uint8_t, 4>{0xA8, 0xC0, 0x01, 0x00}));
    EXPECT_EQ((std::array<uint8_t, 4>{d[24], d[25], d[26], d[27]}), (std::array<uint8_t, 4>{0xA8, 0xC0, 0x6F, 0x00}));
    EXPECT_EQ(g.getSetupToolVersion(), 3u);
    EXPECT_EQ(Vx2::U16(&d[16]), 772u);
    // Compared with the program's own build number rather than a constant, so the test holds for
    // every build.
    EXPECT_EQ(g.getGatewayBuildNumber(), GetProgramBuildNumber());
    EXPECT_EQ(g.getTcpPortNumber(), 2404u);
    EXPECT_EQ(d[30], 8);
    EXPECT_EQ(Vx2::U16(&d[32]), 20u);
    EXPECT_EQ(g.getTcpIpPortCount(), 1u);
    EXPECT_EQ(g.getPortCount(), 4u);
    EXPECT_EQ(g.getSubdeviceCount(), 1u);
    EXPECT_EQ(g.getInitializationTimeout(), 20u);
    EXPECT_EQ(d[60], 2);
    EXPECT_EQ(d[61], 0xF0);
}

TEST(Vx2Records, PortDefaults) {
    CVx2SetupPort one;
    // The return value grows with the ports: 12 with none and 44 with one, so the first port adds
    // 32.
    EXPECT_EQ(one.setDefaults(1), 44u);
    EXPECT_EQ(one.getSlaveProtocol(0), 4u);
    EXPECT_EQ(one.getCommunicationMode(0), 3u);
    EXPECT_EQ(one.GetTcpIpConfig(0).portIndex(), 0u);
    EXPECT_EQ(one.GetTcpIpConfig(0).prefixLength(), 24u);
    EXPECT_EQ(one.GetTcpIpConfig(0).tcpPort(), 2404u);
    CVx2SetupPort none;
    EXPECT_EQ(none.setDefaults(0), 12u);
    EXPECT_EQ(none.size(), 0u);
    // Without ports there is none to refer to, and the index reads 255 instead of 0.
    EXPECT_EQ(none.GetTcpIpConfig(0).portIndex(), 255u);
    CVx2SetupPort three;
    three.setDefaults(3);
    // With three ports the first no longer gets the values of a single port: its protocol is 0
    // instead of 4 and its object address length 2. The last port has length 3, as the single port
    // in the dump test does.
    EXPECT_EQ(three.getSlaveProtocol(0), 0u);
    EXPECT_EQ(three.getUpchannelObjectAddressLength(0), 2u);
    EXPECT_EQ(three.getUpchannelObjectAddressLength(2), 3u);
    EXPECT_EQ(three.getPhysicalPortId(1), 1u);
    EXPECT_EQ(three.getBaudrate(1), 6u);
}

TEST(Vx2Records, ProtocolTables) {
    LogCapture setupLog("Gateway.Setup");
    LogCapture errors("NErrorLogger");
    CVx2SetupPort p;
    p.setDefaults(2);
    // A reference into the stored record, so the writes below are seen by the accessors at once.
    // Bytes 16 and 24 hold the protocol code and its variant as 16-bit values.
    auto& rec = p.GetPortSetupStruct(0).bytes;
    const struct {
        uint16_t code;
        uint16_t variant;
        unsigned slave;
        unsigned port;
    } cases[] = {{0, 3, 4, 0}, {0, 1, 2, 0}, {20, 0, 0, 0}, {2, 0, 15, 0}, {8, 0, 11, 0}, {14, 0, 400, 0},
                 {18, 0, 401, 0}, {22, 0, 402, 0}, {31, 0, 402, 0}, {26, 0, 14, 0}, {29, 0, 16, 29},
                 {34, 0, 34, 0}, {37, 0, 37, 37}, {13, 0, 0, 13}};
    for (const auto& c : cases) {
        Vx2::PutU16(&rec[16], c.code);
        Vx2::PutU16(&rec[24], c.variant);
        EXPECT_EQ(p.getSlaveProtocol(0), c.slave) << c.code;
        EXPECT_EQ(p.getProtocol(0), c.port) << c.code;
    }
    Vx2::PutU16(&rec[16], 5);
    EXPECT_EQ(p.getSlaveProtocol(0), 0u);
    EXPECT_EQ(setupLog.Count("CVx2SetupPort::getSlaveProtocol invalid protocol, 5"), 1u);
    // Code 20 also maps to slave protocol 0, as the invalid code 5 does, but it is a known code
    // and marks the port as an unlinked slave.
    Vx2::PutU16(&rec[16], 20);
    EXPECT_TRUE(p.isUnlinkedSlave(0));

    CVx2SetupSubdevice s;
    s.setDefaults();
    // The default record holds 65535 as port index, unlike the fallback of 1 that an index past
    // the end gives.
    EXPECT_EQ(s.getPortIndex(0), 65535u);
    EXPECT_TRUE(s.isDeviceInUse(0));
    EXPECT_FALSE(s.isMinuteTimesyncEnabled(0));
    EXPECT_TRUE(s.isTimesyncForwarding(0));
    // Bytes 12 and 13 hold the subdevice's own subversion. With port protocol 0,
    // getMasterProtocol() warns and still returns 3.
    Vx2::PutU16(&s.record(0)[12], 2);
    EXPECT_EQ(s.getMasterProtocol(0, 0), 3u);
    EXPECT_EQ(errors.Count("Warning: CVx2SetupSubdevice::getMasterProtocol illegal protocol"), 1u);
    const struct {
        unsigned port;
        unsigned master;
    } masters[] = {{1, 3}, {3, 5}, {7, 6}, {9, 10}, {11, 7}, {13, 8}, {17, 12}, {25, 13}, {29, 16}, {37, 37}};
    for (const auto& m : masters) EXPECT_EQ(s.getMasterProtocol(0, m.port), m.master) << m.port;
    // Port protocol 1 is the case that depends on these bytes: with 2 it gave 3 in the table
    // above, with the unknown 4 it falls back to 1 and logs a message.
    Vx2::PutU16(&s.record(0)[12], 4);
    EXPECT_EQ(s.getMasterProtocol(0, 1), 1u);
    EXPECT_EQ(errors.Count("unknown iec subversion"), 1u);
}

TEST(Vx2Records, FilterDefaults) {
    // Neither filter gets setDefaults() or any data, so these are the values an untouched filter
    // reports. Both classes share one default entry constant.
    CVx2SetupDidoDeviceFilter dido;
    EXPECT_EQ(dido.getFilterValue(2, 0), 1500u);
    EXPECT_EQ(dido.getFilterEntry(2, 16), CVx2SetupPnxMainBoardFilter::kDefaultFilterEntry);
    CVx2SetupPnxMainBoardFilter pnx;
    EXPECT_EQ(pnx.getFilterEntry(2), CVx2SetupPnxMainBoardFilter::kDefaultFilterEntry);
    EXPECT_EQ(pnx.getShortEntry(6), (CVx2SetupPnxMainBoardFilter::ShortEntry{0xF4, 0x01, 0x02, 0x00}));
}

TEST(Vx2Records, PortDump) {
    CVx2SetupPort p;
    p.setDefaults(1);
    std::ostringstream os;
    os << p.GetPortSetupStruct(0);
    // The whole text is compared, so the order and spelling of the labels matter, and the last
    // line has no newline after it.
    EXPECT_EQ(os.str(),
              "baudrate: 6\nparity: 0\nstopbitCount: 0\ncommunicationMode: 3\nupchannelLinkAddr: 1\n"
              "upchannelAsduAddr: 1\npollingAnsweringDelayMs: 0\nupchannelObjectAddressLength: 3\n"
              "upchannelAsduAddressLength: 2\nprotocol: 0\nphysicalPortId: 0\nenableSetupRoute: 0\n"
              "suppressEcho: 0\ntimesyncReceiveingDisabled: 0\nReplaceTime: 0\nreserv1: 0\ntimeTypeUp: 0\nreserv3: 0");
}

}  // namespace
}  // namespace lumox::test::setup
