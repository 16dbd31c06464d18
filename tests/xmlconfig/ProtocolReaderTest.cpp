// The protocol element reader.
#include "xmlconfig/XmlProtocol.h"

#include "support/WhatOf.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using XmlConfig::XmlProtocol;

using lumox::test::WhatOf;

namespace {

// Printing calls many getters in one go, so a protocol given to this helper needs the elements
// whose getters throw when they are absent.
std::string Dump(const XmlProtocol& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// Wraps the given markup in a Protocol element. The type argument is the whole Type element and
// not just its text, so a test can set isMaster on it, leave it empty or leave it out. For
// example, "<Type>SMS</Type>" gives <Protocol id="p_1"><Type>SMS</Type></Protocol>.
XmlProtocol Protocol(const std::string& type, const std::string& rest = "") {
    return XmlProtocol(("<Protocol id=\"p_1\">" + type + rest + "</Protocol>").c_str());
}

}  // namespace

TEST(XmlProtocol, DefaultsOfOptionalSettings) {
    // Absent, empty and unreadable settings all fall back to the same defaults without an
    // exception, as the first two rows show. The third row shows that spaces around a number are
    // accepted.
    struct Case {
        const char* children;
        unsigned polling, removeTime, removeCount, delay;
    } cases[] = {
        {"", 500, 5, 20, 0},
        {"<PollingTimeout>abc</PollingTimeout><TimeoutRemoveTime/><TimeoutRemoveCount>x</TimeoutRemoveCount>", 500, 5,
         20, 0},
        {"<PollingTimeout> 250 </PollingTimeout><TimeoutRemoveTime>7</TimeoutRemoveTime>"
         "<TimeoutRemoveCount>3</TimeoutRemoveCount><CommunicationDelay>40</CommunicationDelay>",
         250, 7, 3, 40},
    };
    for (const Case& c : cases) {
        XmlProtocol p = Protocol("<Type>IEC104</Type>", c.children);
        EXPECT_EQ(c.polling, p.GetPollingTimeoutMsec()) << c.children;
        EXPECT_EQ(c.removeTime, p.GetRemoveTimeSec()) << c.children;
        EXPECT_EQ(c.removeCount, p.GetRemoveCount()) << c.children;
        EXPECT_EQ(c.delay, p.GetCommDelayMsec()) << c.children;
    }
    XmlProtocol p = Protocol("<Type>SMS</Type>");
    // Without an Iec104Params element the timers read as 0, so IsIec104Params is what tells "not
    // configured" from a configured 0.
    EXPECT_EQ(0u, p.GetT0());
    EXPECT_FALSE(p.IsIec104Params());
    EXPECT_EQ("", p.GetComment());
    // The getter throws when the unique id is absent, but printing turns this into the word
    // "missing" and carries on.
    EXPECT_EQ("unique: type conversion failed", WhatOf<XmlConfig::ConversionError>([&] { p.GetUniqueProtocolId(); }));
    EXPECT_NE(std::string::npos, Dump(p).find("\nGetUniqueProtocolId: missing\nGetComment: \n"));
}

TEST(XmlProtocol, KindsAndRole) {
    // The role comes from isMaster, where "1" and "true" count and "True" does not. Type texts are
    // case-sensitive too: "Modbus" is neither ModBus master nor server, and "iec104" is not IEC
    // 60870. A ModBus type without isMaster is a server.
    struct Case {
        const char* type;
        bool master, modbusMaster, modbusServer, iec60870, dnp3;
    } cases[] = {
        {"<Type isMaster=\"1\">ModBus TCP</Type>", true, true, false, false, false},
        {"<Type>ModBus</Type>", false, false, true, false, false},
        {"<Type isMaster=\"1\">Modbus</Type>", true, false, false, false, false},
        {"<Type isMaster=\"True\">IEC104</Type>", false, false, false, true, false},
        {"<Type isMaster=\"true\">IEC103</Type>", true, false, false, true, false},
        {"<Type isMaster=\"1\">DNP3 v</Type>", true, false, false, false, true},
        {"<Type isMaster=\"1\">iec104</Type>", true, false, false, false, false},
    };
    for (const Case& c : cases) {
        XmlProtocol p = Protocol(c.type);
        EXPECT_EQ(c.master, p.IsMaster()) << c.type;
        EXPECT_EQ(c.modbusMaster, p.IsModbusMaster()) << c.type;
        EXPECT_EQ(c.modbusServer, p.IsModbusServer()) << c.type;
        EXPECT_EQ(c.iec60870, p.IsIec60870()) << c.type;
        EXPECT_EQ(c.dnp3, p.IsDnp3Master()) << c.type;
    }
    EXPECT_TRUE(Protocol("<Type>IEC 61850 v2</Type>").IsIec61850());
    EXPECT_TRUE(Protocol("<Type>IEC62056-21</Type>").IsIec62056());
    // The leading digits are taken and the rest is ignored, so "3x" reads as 3.
    EXPECT_EQ(3u, Protocol("<Type SubVersion=\"3x\">ModBus</Type>").GetSubVersion());
    XmlProtocol noType = Protocol("");
    // Both role and kind are read from the Type element, so without it either question throws
    // instead of answering false.
    EXPECT_EQ("Empty node for Type", WhatOf<XmlConfig::EmptyNodeException>([&] { noType.IsMaster(); }));
    EXPECT_EQ("Empty node for Type", WhatOf<XmlConfig::EmptyNodeException>([&] { noType.IsIec104(); }));
    // An empty Type element does exist, so its text is an empty string and nothing is thrown.
    EXPECT_EQ("", Protocol("<Type/>").GetType());
}

TEST(XmlProtocol, TimeSync) {
    using boost::posix_time::hours;
    using boost::posix_time::minutes;
    // A slave receives time and does not forward it. With no Interval element it reports 10 hours.
    XmlProtocol slave = Protocol("<Type>IEC104</Type>", "<TimeSync isEnabled=\"true\"/>");
    EXPECT_TRUE(slave.IsTimeSyncRecv());
    EXPECT_FALSE(slave.IsTimeSyncForwarding());
    EXPECT_EQ(hours(10), slave.GetTimeSyncInterval());

    // Forwarding and a configured interval take effect for a master with time sync enabled. The
    // interval is written as hours:minutes:seconds, so 00:10:00 is ten minutes.
    XmlProtocol master = Protocol("<Type isMaster=\"1\">IEC104</Type>",
                                  "<TimeSync isEnabled=\"true\"><Forwarding>true</Forwarding><Interval>00:10:00</Interval></TimeSync>");
    EXPECT_TRUE(master.IsTimeSyncForwarding());
    EXPECT_EQ(minutes(10), master.GetTimeSyncInterval());

    // With isEnabled false the written Interval is ignored, and the result is 10 hours instead of
    // 10 minutes.
    XmlProtocol off = Protocol("<Type isMaster=\"1\">IEC104</Type>", "<TimeSync isEnabled=\"false\"><Interval>00:10:00</Interval></TimeSync>");
    EXPECT_EQ(hours(10), off.GetTimeSyncInterval());
    EXPECT_FALSE(off.IsTimeSyncForwarding());

    // An unknown word in Forwarding reads as false, while the same word in isEnabled throws, as
    // shown further down. An enabled master without an Interval gets zero, not the 10 hours of a
    // slave.
    XmlProtocol badForwarding = Protocol("<Type isMaster=\"1\">IEC104</Type>", "<TimeSync isEnabled=\"1\"><Forwarding>yes</Forwarding></TimeSync>");
    EXPECT_FALSE(badForwarding.IsTimeSyncForwarding());
    EXPECT_EQ(boost::posix_time::seconds(0), badForwarding.GetTimeSyncInterval());

    // For kinds that do synchronise, a missing TimeSync element is an error and not the same as
    // "disabled".
    XmlProtocol none = Protocol("<Type isMaster=\"1\">IEC104</Type>");
    EXPECT_EQ("Empty node for TimeSync", WhatOf<XmlConfig::EmptyNodeException>([&] { none.IsTimeSyncRecv(); }));
    EXPECT_EQ("Empty node for TimeSync", WhatOf<XmlConfig::EmptyNodeException>([&] { none.GetTimeSyncInterval(); }));
    // A missing isEnabled attribute and an unreadable one both raise ConversionError, but with
    // different texts.
    XmlProtocol noEnabled = Protocol("<Type>IEC104</Type>", "<TimeSync/>");
    EXPECT_EQ("isEnabled: type conversion failed",
              WhatOf<XmlConfig::ConversionError>([&] { noEnabled.IsTimeSyncRecv(); }));
    XmlProtocol wrongWord = Protocol("<Type>IEC104</Type>", "<TimeSync isEnabled=\"yes\"/>");
    EXPECT_EQ("BOOLEAN conversion invalid", WhatOf<XmlConfig::ConversionError>([&] { wrongWord.IsTimeSyncRecv(); }));
    // Kinds without time synchronisation never read <TimeSync>.
    for (const char* type : {"SMS", "ICMP", "EventGenerator", "DALI", "Terminal", "IEC62056", "61850 v", "GPRS Modem"}) {
        // These are masters without a TimeSync element, the setup that throws for IEC104 above;
        // here the getters answer false and 10 hours.
        XmlProtocol p = Protocol("<Type isMaster=\"1\">" + std::string(type) + "</Type>");
        EXPECT_FALSE(p.IsTimeSyncRecv()) << type;
        EXPECT_EQ(hours(10), p.GetTimeSyncInterval()) << type;
    }
    // The IEC104 address getters throw on missing elements, so the text to be printed needs a full
    // Address.
    const std::string address =
        "<Address><LinkAddress>1</LinkAddress><LinkAddressLength>1</LinkAddressLength><AsduAddress>2</AsduAddress>"
        "<AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address>";
    // The dump gives the interval in seconds: 10 hours * 3600 = 36000.
    EXPECT_NE(std::string::npos,
              Dump(Protocol("<Type>IEC104</Type>", "<TimeSync isEnabled=\"1\"/>" + address)).find("GetTimeSyncInterval: 36000\n"));
    // An IEC104 master also needs GeneralInterrogationForwarding, whose getter throws without it.
    // The interval 00:10:00 prints as 10 * 60 = 600 seconds.
    EXPECT_NE(std::string::npos,
              Dump(Protocol("<Type isMaster=\"1\">IEC104</Type>",
                            "<GeneralInterrogationForwarding>0</GeneralInterrogationForwarding>"
                            "<TimeSync isEnabled=\"true\"><Interval>00:10:00</Interval></TimeSync>" + address))
                  .find("GetTimeSyncInterval: 600\n"));
}

TEST(XmlProtocol, GeneralInterrogationForwarding) {
    // For a slave the answer is false without the element being needed; a master must have it.
    EXPECT_FALSE(Protocol("<Type>IEC104</Type>").IsGeneralInterrogationForwarding());
    XmlProtocol master = Protocol("<Type isMaster=\"1\">IEC104</Type>");
    EXPECT_EQ("Empty node for GeneralInterrogationForwarding",
              WhatOf<XmlConfig::EmptyNodeException>([&] { master.IsGeneralInterrogationForwarding(); }));
    // An element that is present but has no text raises a conversion error, not the error for a
    // missing element.
    XmlProtocol noText = Protocol("<Type isMaster=\"1\">IEC104</Type>", "<GeneralInterrogationForwarding/>");
    EXPECT_EQ("NULL string", WhatOf<XmlConfig::ConversionError>([&] { noText.IsGeneralInterrogationForwarding(); }));
    EXPECT_TRUE(Protocol("<Type isMaster=\"1\">IEC104</Type>", "<GeneralInterrogationForwarding>1</GeneralInterrogationForwarding>")
                    .IsGeneralInterrogationForwarding());
}

TEST(XmlProtocol, Addresses) {
    XmlProtocol noAddress = Protocol("<Type>IEC104</Type>");
    EXPECT_EQ("Empty node for Address", WhatOf<XmlConfig::EmptyNodeException>([&] { noAddress.GetLinkAddress(); }));
    // Each address part is read when it is asked for, so a missing LinkAddress does not stop
    // AsduAddress from being read.
    XmlProtocol partial = Protocol("<Type>IEC104</Type>", "<Address><AsduAddress>7</AsduAddress></Address>");
    EXPECT_EQ("Empty node for LinkAddress", WhatOf<XmlConfig::EmptyNodeException>([&] { partial.GetLinkAddress(); }));
    EXPECT_EQ(7u, partial.GetAsduAddress());
    XmlProtocol bad = Protocol("<Type>IEC101UB</Type>", "<Address><LinkAddress>x</LinkAddress></Address>");
    // The message starts with the text that failed to convert, not with the name of the element.
    EXPECT_EQ("x: type conversion failed", WhatOf<XmlConfig::ConversionError>([&] { bad.GetLinkAddress(); }));
    // ModBus writes its address as plain text in Address, without child elements. That one number
    // serves as link address and, in the next check, as ASDU address.
    EXPECT_EQ(11u, Protocol("<Type isMaster=\"1\">ModBus RTU</Type>", "<Address>11</Address>").GetLinkAddress());
    EXPECT_EQ(11u, Protocol("<Type>ModBus TCP</Type>", "<Address>11</Address>").GetAsduAddress());
    // SMS may leave out Address and then reads as 0, where IEC104 throws; if the element is there,
    // it is used.
    EXPECT_EQ(0u, Protocol("<Type>SMS</Type>").GetLinkAddress());
    EXPECT_EQ(3u, Protocol("<Type>SMS</Type>", "<Address><LinkAddress>3</LinkAddress><LinkAddressLength>2</LinkAddressLength></Address>")
                      .GetLinkAddress());
    EXPECT_EQ(2u, Protocol("<Type>DNP3 v</Type>", "<Address><LinkAddressLength>2</LinkAddressLength></Address>")
                      .GetLinkAddressLength());
    // Each parameter has its own value so that mixed-up getters would show. The k that is not a
    // number reads as 0 instead of throwing.
    XmlProtocol p = Protocol("<Type>IEC104</Type>", "<Iec104Params><t0>30</t0><t1>15</t1><t2>10</t2><t3>20</t3><w>8</w><k>x</k></Iec104Params>");
    EXPECT_TRUE(p.IsIec104Params());
    EXPECT_EQ(30u, p.GetT0());
    EXPECT_EQ(15u, p.GetT1());
    EXPECT_EQ(10u, p.GetT2());
    EXPECT_EQ(20u, p.GetT3());
    EXPECT_EQ(8u, p.GetW());
    EXPECT_EQ(0u, p.GetK());
}

TEST(XmlProtocol, StatusDeviceNumber) {
    // The device number is the number in the reference plus one: DI_3_comm gives 4 and DI_0_status
    // gives 1. Rows with an error text expect an exception, and their number is not looked at.
    struct Case {
        const char* ref;
        int number;
        const char* error;
    } cases[] = {
        {"DI_3_comm", 4, nullptr}, {"DI_0_status", 1, nullptr}, {"DI_12_x", 13, nullptr},
        {"DI__x", 0, "stoi"},      {"AI_3_x", 0, "Device nr regex fail"},
        {"DI_99999999999_x", 0, "stoi"},
    };
    for (const Case& c : cases) {
        XmlProtocol p = Protocol("<Type/>", "<Status ref=\"" + std::string(c.ref) + "\"/>");
        if (c.error == nullptr) {
            EXPECT_EQ(c.number, p.GetStatusDeviceNr()) << c.ref;
        } else {
            // "DI__x" gets past the pattern with no digits, and 99999999999 is too large for an
            // int, so both fail in std::stoi. "AI_3_x" already fails the pattern.
            EXPECT_EQ(c.error, WhatOf<std::exception>([&] { p.GetStatusDeviceNr(); })) << c.ref;
        }
    }
    // Both std::stoi failures carry the same text in the table, so the exception types are checked
    // here to tell them apart.
    EXPECT_THROW(Protocol("<Type/>", "<Status ref=\"DI__x\"/>").GetStatusDeviceNr(), std::invalid_argument);
    EXPECT_THROW(Protocol("<Type/>", "<Status ref=\"DI_99999999999_x\"/>").GetStatusDeviceNr(), std::out_of_range);
    // A missing Status element and a Status without ref are reported by different exception types.
    EXPECT_EQ("Empty node for Status", WhatOf<XmlConfig::EmptyNodeException>([] { Protocol("<Type/>").GetStatusDeviceNr(); }));
    EXPECT_EQ("ref: type conversion failed",
              WhatOf<XmlConfig::ConversionError>([] { Protocol("<Type/>", "<Status/>").GetStatusDeviceNr(); }));
}
