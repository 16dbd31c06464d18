// Binary encoding of the built-in types and the service structures, checked against the byte
// vectors of node-opcua (the reference peer) and against malformed input.
#include "uastack/Binary.h"
#include "uastack/StatusCodes.h"
#include "uastack/Structures.h"

#include "NodePeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

using namespace Gateway::OpcUaStack;
using lumox::test::uastack::FromHex;
using lumox::test::uastack::ToHex;

namespace {

// A DateTime counts ticks of 100 ns, so the milliseconds since the Unix epoch are multiplied by
// 10000 and added to the tick value of that epoch. The peer's vectors have to hold this same
// instant, or the DateTime and DataValue cases fail.
const DateTime kWhen{DateTime::kUnixEpoch + 1715949015123LL * 10000};

// The four data fields differ in every byte, so a wrong byte order shows. On the wire data1 to
// data3 are little-endian, while data4 keeps its order.
Guid SampleGuid() {
    Guid g;
    g.data1 = 0x72962B91;
    g.data2 = 0xFA75;
    g.data3 = 0x4AE6;
    g.data4 = {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63};
    return g;
}

// Runs the node script on the first call and keeps its output for the rest of the process. The
// output is read as pairs of words separated by white space, so neither a name nor its hex may be
// empty or hold a space: one missing word would shift every later pair. No output gives an empty
// map, which the fixture turns into a failure.
const std::map<std::string, std::string>& PeerVectors() {
    static const std::map<std::string, std::string> vectors = [] {
        std::map<std::string, std::string> m;
        auto r = lumox::test::uastack::RunNode("vectors.js", {});
        std::istringstream in(r.out);
        std::string name, hex;
        while (in >> name >> hex) m[name] = hex;
        return m;
    }();
    return vectors;
}

// The two functions hide the value's type, so cases of unrelated types fit into one table. The
// name is also the key under which the peer's bytes are looked up.
struct BuiltinCase {
    const char* name;
    std::function<std::vector<uint8_t>()> encode;           // our encoding of the same value
    std::function<bool(const std::vector<uint8_t>&)> decodesTo;  // decoding the peer's bytes gives the value
    bool sameBytes;                                          // false: another valid compact form
};

// T is deduced from the argument, which is why the table spells out types such as int8_t{-5}: a
// plain -5 would test an Int32. The lambdas hold copies of the value, so they outlive the locals
// of BuiltinCases. T needs an operator==.
template <class T>
BuiltinCase Case(const char* name, T value, bool sameBytes = true) {
    return {name, [value] { return EncodeToBytes(value); },
            [value](const std::vector<uint8_t>& b) { return DecodeAll<T>(b) == value; }, sameBytes};
}

std::vector<BuiltinCase> BuiltinCases() {
    ExpandedNodeId expanded;
    expanded.nodeId = NodeId(2, 7);
    expanded.namespaceUri = "urn:x";
    expanded.serverIndex = 3;

    // With all six presence flags set, every optional field follows the mask byte. The two
    // picosecond values differ, so exchanging them would show.
    DataValue dv;
    dv.hasValue = dv.hasStatus = dv.hasSourceTimestamp = dv.hasServerTimestamp = true;
    dv.hasSourcePicoseconds = dv.hasServerPicoseconds = true;
    dv.value = Variant::Of(2.5f);
    dv.status = StatusCode{Status::UncertainInitialValue};
    dv.sourceTimestamp = dv.serverTimestamp = kWhen;
    dv.sourcePicoseconds = 1;   // in 10 ps units
    dv.serverPicoseconds = 2;

    // The four numbers are distinct, so a field read in another's place is noticed. The inner
    // record has no flag of its own here: setting the pointer is what makes it present. The
    // decoded inner record is a different object, so equality has to compare what the pointers
    // refer to.
    DiagnosticInfo di;
    di.hasSymbolicId = di.hasNamespaceUri = di.hasLocale = di.hasLocalizedText = true;
    di.hasAdditionalInfo = di.hasInnerStatusCode = true;
    di.symbolicId = 1;
    di.namespaceUri = 2;
    di.locale = 3;
    di.localizedText = 4;
    di.additionalInfo = "more";
    di.innerStatusCode = StatusCode{Status::BadTimeout};
    di.inner = std::make_shared<DiagnosticInfo>();
    di.inner->hasSymbolicId = true;
    di.inner->symbolicId = 9;

    // The body is encoded beforehand, and the type id names the binary encoding of that structure
    // rather than the structure's data type.
    ExtensionObject eo;
    eo.typeId = NodeId(0, AnonymousIdentityToken::kBinaryEncodingId);
    eo.body = ExtensionObject::Body::Binary;
    eo.bytes = EncodeToBytes(AnonymousIdentityToken{"anonymous"});

    // The numeric ids select the forms by size: 85 in namespace 0 fits the two-byte form, 50000 in
    // namespace 2 the four-byte form, and namespace 300 with 70000 needs the full one. The 64-bit
    // values use both halves, for example 0x100000002 has 1 in the upper and 2 in the lower. The
    // String literal is split before its last letter because "e" is a hex digit and would
    // otherwise be read as part of the escape before it.
    return {
        Case("Boolean", true),
        Case("SByte", int8_t{-5}),
        Case("Byte", uint8_t{200}),
        Case("Int16", int16_t{-1234}),
        Case("UInt16", uint16_t{54321}),
        Case("Int32", int32_t{-123456789}),
        Case("UInt32", uint32_t{3000000000u}),
        Case("Int64", int64_t{-4294967297LL}),
        Case("UInt64", uint64_t{0x100000002ULL}),
        Case("Float", 1.5f),
        Case("Double", -2.25e10),
        Case("String", String("Gr\xC3\xBC\xC3\x9F" "e")),
        Case("StringNull", String(), false),
        Case("DateTime", kWhen),
        Case("Guid", SampleGuid()),
        Case("ByteString", ByteString{1, 2, 3, 250}),
        Case("NodeIdTwoByte", NodeId(0, 85)),
        Case("NodeIdFourByte", NodeId(2, 50000)),
        Case("NodeIdNumeric", NodeId(300, 70000)),
        Case("NodeIdString", NodeId::Text(1, "Feeder.1")),
        Case("NodeIdGuid", NodeId::FromGuid(4, SampleGuid())),
        Case("NodeIdOpaque", NodeId::Opaque(1, {1, 2, 3, 4})),
        Case("ExpandedNodeId", expanded, false),
        Case("StatusCode", StatusCode{Status::BadNodeIdUnknown}),
        Case("QualifiedName", QualifiedName{2, "KVTN"}),
        Case("LocalizedText", LocalizedText{"en-US", "Rules"}),
        Case("LocalizedTextTextOnly", LocalizedText{"", "Rules"}),
        Case("ExtensionObject", eo),
        Case("VariantDouble", Variant::Of(3.5)),
        Case("VariantString", Variant::Of(String("on"))),
        Case("VariantInt32Array", Variant::ArrayOf(std::vector<int32_t>{1, -2, 3})),
        Case("VariantUInt32Array", Variant::ArrayOf(std::vector<uint32_t>{7, 8})),
        Case("VariantLocalizedText", Variant::Of(LocalizedText{"", "x"})),
        Case("VariantXmlElement", Variant::Of(XmlElement{"<a/>"})),
        Case("VariantByteStringArray", Variant::ArrayOf(std::vector<ByteString>{{1, 2}, {3}})),
        Case("VariantNodeId", Variant::Of(NodeId::Text(1, "a"))),
        Case("VariantStatusCode", Variant::Of(StatusCode{Status::BadTimeout})),
        Case("VariantDateTime", Variant::Of(kWhen)),
        Case("VariantQualifiedName", Variant::Of(QualifiedName{1, "q"})),
        Case("VariantBooleanArray", Variant::ArrayOf(std::vector<bool>{true, false})),
        Case("VariantNull", Variant{}),
        Case("DataValue", dv),
        Case("DataValueEmpty", DataValue{}),
        Case("DiagnosticInfo", di),
    };
}

class PeerVectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // rely on a filled map. Without the peer the tests count as skipped, not as failed.
        if (!lumox::test::uastack::NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
        ASSERT_FALSE(PeerVectors().empty());
    }
};

}  // namespace

TEST_F(PeerVectorTest, BuiltinTypesMatchThePeer) {
    for (const auto& c : BuiltinCases()) {
        SCOPED_TRACE(c.name);
        const auto it = PeerVectors().find(c.name);
        // Fatal, because the iterator is dereferenced next. A case without a vector therefore also
        // ends the checks of the cases after it.
        ASSERT_NE(it, PeerVectors().end());
        const auto peer = FromHex(it->second);
        EXPECT_TRUE(c.decodesTo(peer));
        // Decoding is checked for every case, but equal bytes only where both sides choose the
        // same form.
        if (c.sameBytes) {
            EXPECT_EQ(ToHex(c.encode()), it->second);
        }
    }
}

TEST_F(PeerVectorTest, StructuresRoundTripByteForByte) {
    int seen = 0;
    for (const auto& [key, hex] : PeerVectors()) {
        // rfind with position 0 tests for a prefix; the builtin vectors share the map and are
        // passed over.
        if (key.rfind("struct:", 0) != 0) continue;
        SCOPED_TRACE(key);
        std::vector<uint8_t> out;
        // The prefix has 7 characters, so "struct:CreateSessionRequest" hands over
        // "CreateSessionRequest" as the structure's name.
        ASSERT_TRUE(RoundTripStructure(key.substr(7), FromHex(hex), out));
        EXPECT_EQ(ToHex(out), hex);
        ++seen;
    }
    // Keeps the loop from passing with few or no structures. It is a lower bound, so vectors can
    // be added without changing it.
    EXPECT_GE(seen, 18);
}

// A round trip cannot notice two fields of the same type that are exchanged in both encoder and
// decoder, since the bytes still agree. Here the decoded members are compared with known values
// instead.
TEST_F(PeerVectorTest, StructureFieldsLandInTheirMembers) {
    const auto req = DecodeAll<CreateSessionRequest>(FromHex(PeerVectors().at("struct:CreateSessionRequest")));
    EXPECT_EQ(req.requestHeader.requestHandle, 42u);
    EXPECT_EQ(req.requestHeader.authenticationToken, NodeId::Opaque(1, {1, 2, 3, 4}));
    EXPECT_EQ(req.clientDescription.applicationUri, "urn:lumox:server");
    EXPECT_EQ(req.sessionName, "s1");
    EXPECT_EQ(req.clientNonce.size(), 32u);
    EXPECT_DOUBLE_EQ(req.requestedSessionTimeout, 60000.0);

    const auto act = DecodeAll<ActivateSessionRequest>(FromHex(PeerVectors().at("struct:ActivateSessionRequest")));
    EXPECT_EQ(act.userIdentityToken.typeId, NodeId(0, UserNameIdentityToken::kBinaryEncodingId));
    // The token stays as raw bytes inside the extension object; the type id checked above tells
    // which structure to decode them as.
    const auto token = DecodeAll<UserNameIdentityToken>(act.userIdentityToken.bytes);
    EXPECT_EQ(token.userName, "op");
    EXPECT_EQ(token.password, (ByteString{1, 2, 3}));

    const auto eps = DecodeAll<GetEndpointsResponse>(FromHex(PeerVectors().at("struct:GetEndpointsResponse")));
    // The sizes are asserted fatally before the elements are indexed.
    ASSERT_EQ(eps.endpoints.size(), 1u);
    ASSERT_EQ(eps.endpoints[0].userIdentityTokens.size(), 2u);
    EXPECT_EQ(eps.endpoints[0].userIdentityTokens[1].tokenType, UserTokenType::UserName);
    EXPECT_EQ(eps.endpoints[0].securityMode, MessageSecurityMode::None);
}

// Inputs that a decoder must refuse with DecodeError: never a crash, never a huge allocation.
TEST(EncodingErrors, MalformedInputIsRejected) {
    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
        std::function<void(const std::vector<uint8_t>&)> decode;
    };
    // The argument serves only to carry its type: as(uint32_t{}) returns a function that decodes a
    // uint32_t, and the value itself is not used.
    auto as = [](auto tag) {
        using T = decltype(tag);
        return [](const std::vector<uint8_t>& b) { DecodeAll<T>(b); };
    };
    // Apart from the plainly short inputs, each case breaks one rule. The huge array announces
    // 2147483647 elements with no bytes behind them, so the count has to be checked before memory
    // is reserved. In the mismatch case 0xC6 means Int32 with the array and dimension bits: two
    // elements, 1 and 2, then one dimension of 3. 0x46 has the dimension bit without the array
    // bit. A string length of -2 is refused because only -1 means null. The last case decodes well
    // but leaves a byte over, which DecodeAll must not accept.
    const std::vector<Bad> cases = {
        {"empty uint32", {}, as(uint32_t{})},
        {"short double", {1, 2, 3}, as(double{})},
        {"string longer than input", {5, 0, 0, 0, 'a'}, as(String{})},
        {"negative string length", {0xFE, 0xFF, 0xFF, 0xFF}, as(String{})},
        {"huge array", {0xFF, 0xFF, 0xFF, 0x7F}, [](const std::vector<uint8_t>& b) { std::vector<String> v; Decoder d(b); d.GetArray(v); }},
        {"unknown node id form", {0x07, 0, 0}, as(NodeId{})},
        {"expanded flags in node id", {0x80, 0x01}, as(NodeId{})},
        {"variant type 31", {0x1F}, as(Variant{})},
        {"variant array dims mismatch", {0xC6, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0},
         as(Variant{})},
        {"variant scalar with dims", {0x46, 0, 0, 0, 0}, as(Variant{})},
        {"extension object body 3", {0x00, 0x00, 0x03}, as(ExtensionObject{})},
        {"localized text mask", {0x04}, as(LocalizedText{})},
        {"truncated request header", {0x05, 0x01, 0x00, 0x04}, as(RequestHeader{})},
        {"trailing bytes", {1, 0, 0, 0, 9}, as(uint32_t{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Another exception type, such as a failed allocation, fails the test too.
        EXPECT_THROW(c.decode(c.bytes), DecodeError);
    }
}

// The operations of a Read, every id form and optional text, decoded one after another into the
// same records (a text id before a numeric one, a named encoding before none): each equals what
// was encoded and takes exactly its bytes; every shorter input is refused, and so are expanded
// node id flags on each numeric form.
TEST(EncodingValues, ReadOperationsDecodeAsEncodedIntoReusedRecords) {
    auto op = [](NodeId id, uint32_t attribute, String range, QualifiedName encoding) {
        ReadValueId r;
        r.nodeId = std::move(id);
        r.attributeId = attribute;
        r.indexRange = std::move(range);
        r.dataEncoding = std::move(encoding);
        return r;
    };
    const std::vector<ReadValueId> ops = {
        op(NodeId(0, 85), 13, "", {}),                      // two-byte form
        op(NodeId::Text(2, "Unit.Breaker"), 13, "", {}),
        op(NodeId(2, 1000042), 13, "", {}),                 // four-byte form
        op(NodeId(300, 70000), 4, "1:2", {0, "Default Binary"}),
        op(NodeId(2, 0xFFFFFFFFu), 13, "", {}),             // full numeric form
        op(NodeId::FromGuid(1, SampleGuid()), 1, "", {}),
        op(NodeId(1, 255), 13, "", {}),
        op(NodeId::Opaque(3, ByteString{1, 2, 3}), 13, "0", {2, ""}),
        op(NodeId(0, 0), 13, "", {}),
        op(NodeId(255, 65535), 13, "", {1, "X"}),
    };
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> all;
        Encoder e(all);
        // Each round another order, so each form follows each other one.
        std::vector<size_t> order(ops.size());
        for (size_t i = 0; i < ops.size(); ++i) order[i] = (i * (2 * round + 1)) % ops.size();
        for (const size_t i : order) e.Put(ops[i]);
        Decoder d(all);
        // Declared outside the loop on purpose: each Get writes over the previous operation, so
        // anything it fails to reset shows in the next comparison.
        ReadValueId into;
        for (const size_t i : order) {
            SCOPED_TRACE(ops[i].nodeId.ToString());
            // The bytes taken are measured for each operation, so an error is reported where it
            // occurs and not only as a misread later record.
            const size_t before = d.Remaining();
            d.Get(into);
            EXPECT_EQ(before - d.Remaining(), EncodeToBytes(ops[i]).size());
            EXPECT_EQ(into.nodeId, ops[i].nodeId);
            // The text member is filled for string, Guid and opaque ids alike and has to be empty
            // for numeric ones. It is checked separately, so that text left from the previous id
            // is found whatever the comparison of ids covers.
            EXPECT_EQ(into.nodeId.text.empty(), ops[i].nodeId.kind == NodeId::Kind::Numeric);
            EXPECT_EQ(into.attributeId, ops[i].attributeId);
            EXPECT_EQ(into.indexRange, ops[i].indexRange);
            EXPECT_EQ(into.dataEncoding, ops[i].dataEncoding);
        }
        EXPECT_EQ(d.Remaining(), 0u);
    }
    // As clients send most operations: null texts (length -1), one after another and at the end.
    const auto nulls = FromHex("02020040420f00" "0d000000" "ffffffff" "0000ffffffff");
    // One operation takes 21 bytes: 7 for the id (form 2, namespace 2, 0x000F4240 = 1000000), 4
    // for attribute 13, 4 for the null range, and 2 + 4 for the encoding name. Doubling it tests
    // the null texts both with more input behind them and at the very end.
    std::vector<uint8_t> twice = nulls;
    twice.insert(twice.end(), nulls.begin(), nulls.end());
    Decoder d(twice);
    for (int i = 0; i < 2; ++i) {
        ReadValueId r;
        // A null text has to clear the member, not leave it untouched.
        r.indexRange = "stale";
        r.dataEncoding = {1, "stale"};
        d.Get(r);
        EXPECT_EQ(r.nodeId, NodeId(2, 1000000));
        EXPECT_EQ(r.attributeId, 13u);
        EXPECT_EQ(r.indexRange, "");
        EXPECT_EQ(r.dataEncoding, QualifiedName{});
    }
    EXPECT_EQ(d.Remaining(), 0u);
    // Lengths near -1 are no null: too long, or negative.
    for (const char* length : {"ffffff7f", "feffffff", "ffff7fff"}) {
        SCOPED_TRACE(length);
        // The lengths are 2147483647, -2 and -8388609, each one byte away from the ffffffff of a
        // null, so a test of only part of the length would let one through. This check puts them
        // in the index range, the next one in the name of the data encoding.
        EXPECT_THROW(DecodeAll<ReadValueId>(FromHex(std::string("02020040420f00" "0d000000") + length + "0000ffffffff")),
                     DecodeError);
        EXPECT_THROW(DecodeAll<ReadValueId>(FromHex(std::string("02020040420f00" "0d000000" "ffffffff" "0000") + length)),
                     DecodeError);
    }
    // Cuts the operation after each byte from 0 to 20, so the end falls inside and between all
    // fields.
    for (size_t n = 0; n < nulls.size(); ++n) {
        const std::vector<uint8_t> shorter(nulls.begin(), nulls.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(DecodeAll<ReadValueId>(shorter), DecodeError) << n;
    }
    for (const auto& o : ops) {
        SCOPED_TRACE(o.nodeId.ToString());
        const auto bytes = EncodeToBytes(o);
        EXPECT_EQ(DecodeAll<ReadValueId>(bytes).nodeId, o.nodeId);
        for (size_t n = 0; n < bytes.size(); ++n) {
            const std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_THROW(DecodeAll<ReadValueId>(shorter), DecodeError) << n;
        }
        if (o.nodeId.kind != NodeId::Kind::Numeric) continue;
        for (const uint8_t flag : {uint8_t{0x40}, uint8_t{0x80}}) {
            auto flagged = bytes;
            // The node id comes first in the record, so byte 0 is its encoding byte. The bits 0x40
            // and 0x80 announce a server index and a namespace URI, which only an expanded node id
            // may carry.
            flagged[0] |= flag;
            EXPECT_THROW(DecodeAll<ReadValueId>(flagged), DecodeError);
        }
    }
}

TEST(EncodingErrors, DeepNestingIsLimited) {
    // A variant holding a variant holding a variant ... far deeper than any real message.
    std::vector<uint8_t> bytes(1000, 0x18);
    // 0x18 is type 24, a Variant, so each byte opens another one inside the last. The closing 0 is
    // a null Variant, so the input is not simply cut short.
    bytes.push_back(0);
    EXPECT_THROW(DecodeAll<Variant>(bytes), DecodeError);
    // 0x40 is the mask bit for an inner DiagnosticInfo and nothing else; the final 0 is an empty
    // one that ends the chain.
    std::vector<uint8_t> diag(1000, 0x40);
    diag.push_back(0);
    EXPECT_THROW(DecodeAll<DiagnosticInfo>(diag), DecodeError);
}

// Namespace 0 is left out of the text. A Guid is written in lower case with data4 split after its
// second byte, and opaque bytes appear as Base64: 1, 2, 3, 4 give AQIDBA==.
TEST(EncodingValues, NodeIdTextForms) {
    EXPECT_EQ(NodeId(0, 85).ToString(), "i=85");
    EXPECT_EQ(NodeId(2, 50000).ToString(), "ns=2;i=50000");
    EXPECT_EQ(NodeId::Text(1, "a").ToString(), "ns=1;s=a");
    EXPECT_EQ(NodeId::FromGuid(0, SampleGuid()).ToString(), "g=72962b91-fa75-4ae6-8d28-b404dc7daf63");
    EXPECT_EQ(NodeId::Opaque(1, {1, 2, 3, 4}).ToString(), "ns=1;b=AQIDBA==");
}

TEST(EncodingValues, StatusCodeNames) {
    EXPECT_STREQ(StatusCodeName(0), "Good");
    EXPECT_STREQ(StatusCodeName(Status::BadTooManySessions), "BadTooManySessions");
    EXPECT_STREQ(StatusCodeName(Status::BadIdentityTokenRejected), "BadIdentityTokenRejected");
    // An unlisted code yields a fixed text rather than a null pointer, so callers can put the
    // result straight into a message.
    EXPECT_STREQ(StatusCodeName(0x12345678), "Unknown StatusCode");
}
