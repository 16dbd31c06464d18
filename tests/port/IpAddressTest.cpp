/*
 * Checks that an IpAddress keeps its octets and its text consistent through construction,
 * comparison, copy and assignment. Text passed in is shown again unchanged, even where parsing
 * reads other numbers from it. Only the empty text is replaced, by 0.0.0.0.
 */
#include "port/IpAddress.h"

#include <gtest/gtest.h>

#include <sstream>

using Gateway::Port::Network::IpAddress;

TEST(IpAddressTest, FromOctetsFormatsOnce) {
    IpAddress address(192, 168, 1, 10);
    const std::string& first = address.ToString();
    EXPECT_EQ("192.168.1.10", first);
    // Equal addresses mean both calls returned the same string object, so the text is kept rather
    // than built per call.
    EXPECT_EQ(&first, &address.ToString());
    std::ostringstream os;
    os << address;
    EXPECT_EQ("192.168.1.10", os.str());
}

TEST(IpAddressTest, FromTextCases) {
    struct Case {
        std::string text;
        unsigned o1, o2, o3, o4;
        std::string shown;
    };
    // Octets wrap to eight bits, so 300 becomes 300 - 256 = 44. Parsing ends at the first part
    // that is no number: "1.2.x.4" leaves octets three and four at 0.
    const std::vector<Case> cases = {
        {"10.0.0.1", 10, 0, 0, 1, "10.0.0.1"},
        {"", 0, 0, 0, 0, "0.0.0.0"},
        {"192.168.1", 192, 168, 1, 0, "192.168.1"},
        {"300.1.1.1", 44, 1, 1, 1, "300.1.1.1"},
        {"10-0-0-1", 10, 0, 0, 1, "10-0-0-1"},
        {" 10. 0 .0.1", 10, 0, 0, 1, " 10. 0 .0.1"},
        {"abc", 0, 0, 0, 0, "abc"},
        {"1.2.x.4", 1, 2, 0, 0, "1.2.x.4"},
    };
    for (const Case& c : cases) {
        IpAddress address(c.text);
        EXPECT_EQ(c.o1, address.GetOctet1()) << c.text;
        EXPECT_EQ(c.o2, address.GetOctet2()) << c.text;
        EXPECT_EQ(c.o3, address.GetOctet3()) << c.text;
        EXPECT_EQ(c.o4, address.GetOctet4()) << c.text;
        EXPECT_EQ(c.shown, address.ToString()) << c.text;
    }
}

TEST(IpAddressTest, ComparisonIsUnsigned) {
    EXPECT_TRUE(IpAddress("10.0.0.1") < IpAddress("192.168.0.1"));
    EXPECT_FALSE(IpAddress("192.168.0.1") < IpAddress("10.0.0.1"));
    EXPECT_TRUE(IpAddress("127.255.255.255") < IpAddress("128.0.0.0"));
    EXPECT_FALSE(IpAddress(1, 2, 3, 4) < IpAddress("1.2.3.4"));
}

TEST(IpAddressTest, CopyAndAssignFollowTheSource) {
    IpAddress target("192.168.0.1");
    target = IpAddress("10.0.0.5");
    EXPECT_EQ("10.0.0.5", target.ToString());
    EXPECT_EQ(10u, target.GetOctet1());
    EXPECT_EQ(5u, target.GetOctet4());
    IpAddress copy(IpAddress(172, 16, 0, 9));
    EXPECT_EQ("172.16.0.9", copy.ToString());
    EXPECT_EQ(9u, copy.GetOctet4());
}
