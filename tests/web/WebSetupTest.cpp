// What the web server reads from its setup node: switches, TLS, the user, the websocket port.
#include "web/ProxyTls.h"
#include "web/WebSetup.h"
#include "web/WebUser.h"
#include "xmlconfig/XMLNodeExt.h"

#include <gtest/gtest.h>

#include <string>

using namespace Gateway::Web;

namespace {

WebSwitches Read(const std::string& children) {
    const std::string xml = "<Protocol><Type>WebServer</Type>" + children + "</Protocol>";
    return ReadWebSwitches(XmlConfig::XMLNodeExt(xml.c_str()));
}

unsigned WsPort(const std::string& children) {
    const std::string xml = "<Protocol><Type>WebServer</Type>" + children + "</Protocol>";
    return ReadWebSocketPort(XmlConfig::XMLNodeExt(xml.c_str()));
}

const char* kSetupUser = "<User><![CDATA[operator]]></User><Password><![CDATA[Circle Of Life]]></Password>";

}  // namespace

TEST(WebSetup, SwitchesAreTrueOnlyForOneOrTrue) {
    const WebSwitches on = Read(
        "<EnableLogging>1</EnableLogging><EnableSyslog>true</EnableSyslog><enableevents>1</enableevents>"
        "<EnableGenInfo>TRUE</EnableGenInfo><EnableConfig>1</EnableConfig><CustomContent>yes</CustomContent>"
        "<ForbidOutputs>1</ForbidOutputs>" +
        std::string(kSetupUser));
    EXPECT_TRUE(on.logging);
    EXPECT_TRUE(on.syslog);
    EXPECT_TRUE(on.events) << "element names are matched without regard to case";
    EXPECT_FALSE(on.generalInfo) << "only exactly \"true\"";
    EXPECT_TRUE(on.configuration);
    EXPECT_TRUE(on.webConfiguration);
    EXPECT_FALSE(on.customContent);
    EXPECT_TRUE(on.ForbidOutputs());
    EXPECT_FALSE(on.ForbidFileTransfer()) << "ForbidFileTransfer absent";
    EXPECT_TRUE(on.FileTransferAllowed());
}

TEST(WebSetup, WithoutAUserTheWebIsReadOnly) {
    struct Case {
        const char* children;
        bool user;
    } cases[] = {
        {"", false},
        {"<User><![CDATA[operator]]></User>", false},
        {"<User>operator</User><Password><![CDATA[pw]]></Password>", false},
        {"<User><![CDATA[operator]]></User><Password>pw</Password>", false},
        {kSetupUser, true},
    };
    for (const Case& c : cases) {
        const WebSwitches s = Read(c.children);
        EXPECT_EQ(s.AuthenticationEnabled(), c.user) << c.children;
        EXPECT_EQ(s.ForbidOutputs(), !c.user) << c.children;
        EXPECT_EQ(s.ForbidFileTransfer(), !c.user) << c.children;
        EXPECT_FALSE(s.forbidOutputsSet) << c.children;
    }
}

TEST(WebSetup, ThePasswordIsKeptWholeOnlyAsItsDigestHash) {
    // RFC 2617's example: HA1 of Mufasa:testrealm@host.com:Circle Of Life.
    EXPECT_EQ(ToHex(DigestHa1("Mufasa", "testrealm@host.com", "Circle Of Life")), "939e7578ed9e3c518a452acee763bce9");

    const std::string longPassword(40, 'p');
    const WebSwitches s =
        Read("<User><![CDATA[" + std::string(40, 'u') + "]]></User><Password><![CDATA[" + longPassword + "]]></Password>");
    ASSERT_TRUE(s.user.has_value());
    EXPECT_EQ(s.user->name, std::string(31, 'u'));
    EXPECT_EQ(s.user->ha1, DigestHa1(std::string(31, 'u'), kDigestRealm, longPassword));
    EXPECT_NE(s.user->ha1, DigestHa1(std::string(31, 'u'), kDigestRealm, longPassword.substr(0, 31)));
}

TEST(WebSetup, TlsSwitchAndKeyFileStem) {
    struct Case {
        const char* children;
        bool tls;
        bool generateKeys;
    } cases[] = {
        {"", false, false},
        {"<EnableSSL/>", false, false},
        {"<EnableSSL GenKeyAndCert=\"true\"/>", false, false},
        {"<EnableSSL>true</EnableSSL>", true, false},
        {"<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>", true, true},
        {"<EnableSSL GenKeyAndCert=\"1\">0</EnableSSL>", false, false},
        {"<EnableSSL GenKeyAndCert=\"no\">1</EnableSSL>", true, false},
    };
    for (const Case& c : cases) {
        const WebSwitches s = Read(c.children);
        EXPECT_EQ(s.tls, c.tls) << c.children;
        EXPECT_EQ(s.generateKeys, c.generateKeys) << c.children;
    }
    EXPECT_EQ(Gateway::TlsFileStem(false, 8080), "8080");
    EXPECT_EQ(Gateway::TlsFileStem(true, 443), "self");
    EXPECT_EQ(Gateway::TlsKeyFile("/keys", "8080"), "/keys/8080_web_server_key.pem");
    EXPECT_EQ(Gateway::TlsCertificateFile("/certs", "self"), "/certs/self_web_server_cert.pem");
}

TEST(WebSetup, WebSocketPortIsTheFirstElementNamedSoAtAnyDepth) {
    struct Case {
        const char* children;
        unsigned port;
    } cases[] = {
        {"", 0},
        {"<Param n=\"WebSocketPort\" v=\"9001\"/>", 9001},
        {"<Group><Deeper><Param n=\"WebSocketPort\" v=\"9001\"/></Deeper></Group>", 9001},
        {"<Param n=\"WebSocketPort\" v=\"0\"/>", 0},
        {"<Param n=\"WebSocketPort\" v=\"abc\"/>", 0},
        {"<Param n=\"WebSocketPort\" v=\"90x\"/>", 0},
        {"<Param n=\"WebSocketPort\"/>", 0},
        {"<Param n=\"websocketport\" v=\"9001\"/>", 0},
        {"<Param n=\"WebSocketPort\" v=\"70000\"/>", 0},
        {"<A><Param n=\"WebSocketPort\" v=\"9002\"/></A><Param n=\"WebSocketPort\" v=\"9003\"/>", 9002},
    };
    for (const Case& c : cases) EXPECT_EQ(WsPort(c.children), c.port) << c.children;
}
