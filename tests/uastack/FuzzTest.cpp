// Random and mutated input through the decoders and the secure channel: every outcome must be
// a decoded value, a DecodeError, an Error message or a ServiceFault; never a crash or a hang.
#include "ClientMessages.h"
#include "DecodeAny.h"

#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>

#include <random>

using namespace lumox::test::uastack;

namespace {

// Feeds damaged input to the structure decoders and to whole secure channel conversations, and
// checks that each case ends in an orderly way. Mutate makes variants of valid bytes, so many
// inputs get past the first checks and reach deeper code, while purely random bytes cover the
// rest. The random generators have fixed seeds, so a failing run can be repeated. Both tests also
// count outcomes, to show that the inputs were neither all accepted nor all harmless.
constexpr int kMutationsPerSample = 500;
constexpr int kRandomMessages = 2000;
constexpr int kConversations = 3000;

// Applies one to four edits in a row, each working on the result of the one before.
std::vector<uint8_t> Mutate(std::vector<uint8_t> b, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        // An earlier truncation or erase may have left nothing, and the modulo below must not
        // divide by zero.
        if (b.empty()) b.push_back(0);
        const size_t at = rng() % b.size();
        switch (op(rng)) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;      // bit flip
        case 1: b[at] = static_cast<uint8_t>(rng()); break;                    // random byte
        case 2: b.resize(at); break;                                           // truncate
        case 3: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        case 4: b.erase(b.begin() + static_cast<long>(at)); break;
        case 5: {                                                              // a wild length field
            // Half of these are 0xFFFFFFFF, 0xFFFFFFFE or 0xFFFFFFFD, which read as lengths of -1,
            // -2 and -3 when signed; the others are any 32-bit number. The bytes go in low byte
            // first and stop at the end of the buffer.
            const uint32_t v = (rng() % 2) ? 0xFFFFFFFFu - (rng() % 3) : static_cast<uint32_t>(rng());
            for (int k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
            break;
        }
        }
    }
    return b;
}

// Samples with every kind of field filled.
std::map<std::string, std::vector<uint8_t>> Samples() {
    RequestHeader h;
    h.authenticationToken = NodeId::Opaque(1, {1, 2, 3});
    h.auditEntryId = "a";
    ExtensionObject extra;
    extra.typeId = NodeId::Text(2, "x");
    extra.body = ExtensionObject::Body::Binary;
    extra.bytes = {1, 2, 3};
    h.additionalHeader = extra;
    ResponseHeader rh;
    rh.stringTable = {"s", "t"};
    rh.serviceDiagnostics.hasAdditionalInfo = true;
    rh.serviceDiagnostics.additionalInfo = "i";
    EndpointDescription ep;
    ep.endpointUrl = "opc.tcp://x:1";
    ep.server.discoveryUrls = {"u"};
    ep.userIdentityTokens.resize(2);
    CreateSessionRequest cs;
    cs.requestHeader = h;
    cs.clientNonce = ByteString(32, 1);
    CreateSessionResponse csr;
    csr.responseHeader = rh;
    csr.serverEndpoints = {ep};
    ActivateSessionRequest as;
    as.requestHeader = h;
    as.localeIds = {"en"};
    as.userIdentityToken = extra;
    GetEndpointsResponse ger;
    ger.endpoints = {ep, ep};

    std::map<std::string, std::vector<uint8_t>> s;
    // An empty entry means there is no filled sample, and the test then uses the default bytes.
    // The lines below replace the entries that have one.
    for (const auto& name : StructureNames()) s[name] = {};
    s["RequestHeader"] = EncodeToBytes(h);
    s["ResponseHeader"] = EncodeToBytes(rh);
    s["CreateSessionRequest"] = EncodeToBytes(cs);
    s["CreateSessionResponse"] = EncodeToBytes(csr);
    s["ActivateSessionRequest"] = EncodeToBytes(as);
    s["GetEndpointsResponse"] = EncodeToBytes(ger);
    s["EndpointDescription"] = EncodeToBytes(ep);
    return s;
}

}  // namespace

TEST(Fuzz, StructureDecodersSurviveMutatedAndRandomInput) {
    std::mt19937 rng(20240517);
    size_t decoded = 0, rejected = 0;
    for (const auto& [name, sample] : Samples()) {
        std::vector<uint8_t> base = sample;
        if (base.empty()) base = DefaultStructureBytes(name);
        ASSERT_FALSE(base.empty()) << name;
        for (int i = 0; i < kMutationsPerSample; ++i) {
            const auto input = Mutate(base, rng);
            std::vector<uint8_t> out;
            try {
                // Only a DecodeError counts as a rejection; another kind of exception leaves the
                // test and fails it.
                ASSERT_TRUE(RoundTripStructure(name, input, out));
                ++decoded;
            } catch (const DecodeError&) {
                ++rejected;
            }
        }
    }
    for (int i = 0; i < kRandomMessages; ++i) {
        // Lengths from 0 to 199, so empty input is covered too.
        std::vector<uint8_t> input(rng() % 200);
        for (auto& b : input) b = static_cast<uint8_t>(rng());
        const auto& names = StructureNames();
        std::vector<uint8_t> out;
        // Reports a rejection by returning false, where RoundTripStructure throws.
        if (DecodeAny(names[rng() % names.size()], input, out))
            ++decoded;
        else
            ++rejected;
    }
    EXPECT_GT(rejected, 0u);
    EXPECT_GT(decoded, 0u);
}

TEST(Fuzz, SecureChannelSurvivesMutatedConversations) {
    UA_ServerConfig config{};
    UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
    config.maxSessions = 1000;
    config.maxSessionTimeout = 60000;
    // One server handles all the conversations, so whatever a damaged one leaves behind is still
    // there for the next.
    UA_Server* ua = UA_Server_newWithConfig(&config);
    auto& server = Gateway::OpcUaStack::ServerOf(ua);

    std::vector<uint8_t> conversation = HelloBytes("opc.tcp://127.0.0.1:4840");
    auto append = [&](const std::vector<uint8_t>& b) { conversation.insert(conversation.end(), b.begin(), b.end()); };
    append(OpenBytes(0, 1, 1, false));
    // The opening message took number 1, so the count goes on from 2.
    uint32_t seq = 2;
    CreateSessionRequest cs;
    cs.sessionName = "fuzz";
    append(MessageBytes(1, 1, seq, 2, RequestBody(cs)));
    append(MessageBytes(1, 1, seq, 3, RequestBody(GetEndpointsRequest{}), 20));
    ActivateSessionRequest as;
    append(MessageBytes(1, 1, seq, 4, RequestBody(as)));
    // Opens the channel a second time as a renewal; the messages after it carry 2 instead of 1 as
    // their second number.
    append(OpenBytes(1, seq++, 5, true));
    append(MessageBytes(1, 2, seq, 6, RequestBody(FindServersRequest{})));
    append(CloseBytes(1, 2, seq++, 7));

    std::mt19937 rng(4840);
    int closedWithError = 0;
    for (int i = 0; i < kConversations; ++i) {
        // The first round runs unchanged and proves that the conversation itself is valid.
        const auto input = i == 0 ? conversation : Mutate(conversation, rng);
        // A new channel each round, with the id 1 that the recorded messages name.
        Gateway::OpcUaStack::SecureChannel channel(1, server.Limits(), server.Handler(), nullptr, 0);
        std::vector<uint8_t> out;
        size_t at = 0;
        while (at < input.size()) {
            // Pieces of 1 to 64 bytes let the cuts fall anywhere, even inside a header, as they
            // can on a TCP stream.
            const size_t n = std::min(input.size() - at, 1 + rng() % 64);
            ASSERT_NO_THROW(channel.Receive(input.data() + at, n, out, 0));
            at += n;
        }
        channel.Tick(100000000, out);   // expires whatever is left open
        EXPECT_TRUE(channel.IsClosed());
        // What the server sent parses as whole chunks.
        ChunkReader reader(1u << 20);
        reader.Append(out.data(), out.size());
        std::optional<Chunk> last;
        while (auto c = reader.Next()) last = c;
        // Bytes left over would mean that the server had sent an incomplete chunk.
        EXPECT_EQ(reader.Buffered(), 0u);
        if (i == 0) {
            ASSERT_TRUE(last);
            EXPECT_EQ(last->kind, MessageKind::Message);   // the clean run ends with FindServers' answer
        }
        if (last && last->kind == MessageKind::Error) ++closedWithError;
    }
    // Without an Error message in any round, the mutations would not have reached the channel's
    // checks.
    EXPECT_GT(closedWithError, 0);
    UA_Server_delete(ua);
}
