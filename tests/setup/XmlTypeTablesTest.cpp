/*
 * Checks the functions that turn texts of the XML setup into numeric codes for protocols,
 * subversions, subtypes and data formats. They are called with plain values and the tests share no
 * state, so rows can be added in any order. Many rows pin down what an unknown or differently
 * spelled text gives.
 */
#include "setup/XmlTypeTables.h"

#include <gtest/gtest.h>

// Letter case matters: ModBus TCP as master is 5, while Modbus TCP gives 402, the result for an
// unknown or empty text. The side matters too: ModBus 62056 is 5 as master but 11 as slave.
TEST(XmlTypeTables, ProtocolTypeRows) {
    struct Case {
        const char* text;
        bool master;
        int code;
    } cases[] = {
        {"IEC101UB", true, 1}, {"IEC101UB", false, 0}, {"IEC101B", true, 2}, {"IEC103", true, 3},
        {"IEC103", false, 1000}, {"IEC104", true, 9}, {"IEC104", false, 4}, {"iec104", true, 402},
        {"Spabus REF542", true, 7}, {"ModBus TCP", true, 5}, {"ModBus TCP", false, 15}, {"Modbus TCP", true, 402},
        {"ModBus 62056", false, 11}, {"ModBus 62056", true, 5}, {"Lumox v", false, 6}, {"61850 v", true, 8},
        {"IEC 62056-21", true, 10}, {"IEC 62056-21", false, 11}, {"GPRS Modem", false, 12},
        {"EventGenerator", true, 13}, {"SMS", false, 14}, {"ICMP", true, 16}, {"OPC UA", false, 34},
        {"DALI master", true, 37}, {"WebServer", false, 400}, {"Transp.con.", false, 401},
        {"FTDIBitBang x", true, 38}, {"JQTIO", true, 39}, {"DNP3 v2", true, 40}, {"", true, 402},
        {"There is no such thing as formula protocol in XML", true, 100},
        {"There is no such thing as VX3_RTC_MASTER protocol in XML", true, 300},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code, ProtocolTypeFromText(c.text, c.master)) << c.text << " " << c.master;
}

TEST(XmlTypeTables, SubVersions) {
    // The number passed in counts only for a ModBus master. Spabus takes its subversion from the
    // text, and Standard outweighs REF542 when both appear.
    EXPECT_EQ(13u, ProtocolSubVersionFromText("ModBus RTU", true, 13));
    EXPECT_EQ(0u, ProtocolSubVersionFromText("ModBus RTU", false, 13));
    EXPECT_EQ(1u, ProtocolSubVersionFromText("Spabus REF542", true, 9));
    EXPECT_EQ(2u, ProtocolSubVersionFromText("Spabus SPAC330C", true, 0));
    EXPECT_EQ(0u, ProtocolSubVersionFromText("Spabus Standard REF542", true, 0));
    EXPECT_EQ(0u, ProtocolSubVersionFromText("IEC104", true, 5));
}

TEST(XmlTypeTables, FormatsAndSubTypes) {
    EXPECT_EQ(13, ObjectFormatToSubType("AI", "Int32"));
    // Int32 gets the same result as the unrelated text any, whereas int32 gives 3.
    EXPECT_EQ(2, ObjectFormatToSubType("AO", "Int32"));
    EXPECT_EQ(3, ObjectFormatToSubType("AO", "int32"));
    EXPECT_EQ(2, ObjectFormatToSubType("AO", "any"));
    EXPECT_EQ(1, ObjectFormatToSubType("DO_P139", "Double"));
    EXPECT_EQ(0, ObjectFormatToSubType("DI", "Double"));
    EXPECT_EQ(15, ObjectFormatToSubType("AI", "UINT W"));
    // A digit stands for its character code: 5 gives 53.
    EXPECT_EQ(53, DataFormatFromDataTypeText("5"));
    EXPECT_EQ(11, DataFormatFromDataTypeText("I-DB"));
    EXPECT_EQ(13, DataFormatFromDataTypeText("I-FB"));
    EXPECT_EQ(1, SlaveSubTypeFromText("DI", "Whatever"));
    EXPECT_EQ(2, SlaveSubTypeFromText("DI", "Double"));
    EXPECT_EQ(0, SlaveSubTypeFromText("AI", "Int16"));
    // The same text has a code for each kind of object: Scaled is 3 for AI, 1 for AO and 0 for CN.
    EXPECT_EQ(3, SlaveSubTypeFromText("AI", "Scaled"));
    EXPECT_EQ(1, SlaveSubTypeFromText("AO", "Scaled"));
    EXPECT_EQ(0, SlaveSubTypeFromText("CN", "Scaled"));
}
