// UA-TCP, the secure channel and the session services, driven byte by byte over loopback.
#include "RawClient.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "uastack/Crypto.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using namespace lumox::test::uastack;
using lumox::test::TempDir;

namespace {

// Gives 0 when no chunk came or when it is no Error message, so a comparison with an expected bad
// status fails instead of dereferencing an empty optional.
uint32_t ErrorOf(const std::optional<Chunk>& c) {
    if (!c || c->kind != MessageKind::Error) return 0;
    return DecodeErrorMessage(c->body).error;
}

template <class T>
T BodyOf(const Response& r) {
    // A wrong encoding id marks the test as failed but does not stop it; the body is still decoded
    // as T.
    EXPECT_EQ(r.encodingId, T::kBinaryEncodingId);
    return DecodeAll<T>(r.body);
}

class TransportTest : public ::testing::Test {
protected:
    TransportTest() : server(MakeOptions()) {}
    TestServer::Options MakeOptions() {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        // One second, short enough for a test to wait until a session times out.
        o.maxSessionTimeout = 1000;
        return o;
    }
    CreateSessionResponse CreateSession(RawClient& c) {
        CreateSessionRequest r;
        r.endpointUrl = server.Url();
        r.sessionName = "raw";
        // More than the fixture's maximum, so the server revises it down to 1000 ms.
        r.requestedSessionTimeout = 60000;
        auto resp = c.Call(r);
        EXPECT_TRUE(resp);
        return resp ? BodyOf<CreateSessionResponse>(*resp) : CreateSessionResponse{};
    }
    std::optional<Response> Activate(RawClient& c, const NodeId& token, const ExtensionObject& identity) {
        ActivateSessionRequest r;
        // The token in the request header selects the session, so the caller passes on the one
        // from its CreateSessionResponse.
        r.requestHeader.authenticationToken = token;
        r.userIdentityToken = identity;
        return c.Call(r);
    }
    // Must stay declared before the server: MakeOptions reads it while the server is being
    // constructed, and it is destroyed only after the server has stopped.
    TempDir dir;
    TestServer server;
};

ExtensionObject Wrap(uint32_t encodingId, const std::vector<uint8_t>& body) {
    ExtensionObject e;
    // The type id names the binary encoding in namespace 0, and `body` must already be encoded
    // that way.
    e.typeId = NodeId(0, encodingId);
    e.body = ExtensionObject::Body::Binary;
    e.bytes = body;
    return e;
}

ExtensionObject Anonymous() {
    return Wrap(AnonymousIdentityToken::kBinaryEncodingId, EncodeToBytes(AnonymousIdentityToken{"anonymous"}));
}

}  // namespace

TEST_F(TransportTest, HelloNegotiatesBufferSizes) {
    RawClient c(server.Port());
    // The client receives at most 8192 bytes and sends at most 16384. The two differ so that
    // swapped fields in the Acknowledge would show.
    c.Send(HelloBytes(server.Url(), 8192, 16384));
    auto ack = c.ReadChunk();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->kind, MessageKind::Acknowledge);
    Decoder d(ack->body);
    // The protocol version comes before the sizes and is skipped.
    d.Read<uint32_t>();
    EXPECT_EQ(d.Read<uint32_t>(), 16384u);   // what the server receives: at most what the client sends
    EXPECT_EQ(d.Read<uint32_t>(), 8192u);    // what the server sends: at most what the client receives
}

TEST_F(TransportTest, BrokenOpeningsGetAnErrorAndAClose) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t error;
    };
    // A complete header with a length of 8, which is the header alone, so only the unknown type
    // can be at fault.
    std::vector<uint8_t> garbage = {'X', 'Y', 'Z', 'F', 8, 0, 0, 0};
    // The length is little-endian, here 0x7FFFFFFF, about 2 GB. Only these 8 bytes are sent, so
    // the server has to refuse on the announced length without waiting for the rest.
    std::vector<uint8_t> huge = {'H', 'E', 'L', 'F', 0xFF, 0xFF, 0xFF, 0x7F};
    uint32_t seq = 1;
    const std::vector<Case> cases = {
        {"unknown message type", garbage, Status::BadTcpMessageTypeInvalid},
        {"buffers below 8192", HelloBytes(server.Url(), 1024, 1024), Status::BadConnectionRejected},
        {"message before hello", MessageBytes(1, 1, seq, 1, {1, 2, 3}), Status::BadTcpMessageTypeInvalid},
        {"chunk larger than the buffer", huge, Status::BadTcpMessageTooLarge},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case needs a connection of its own, as the server closes it after the error.
        RawClient c(server.Port());
        c.Send(k.bytes);
        EXPECT_EQ(ErrorOf(c.ReadChunk()), k.error);
        EXPECT_TRUE(c.WaitClosed());
    }
}

TEST_F(TransportTest, ResponsesAndRequestsTravelInChunks) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url(), 600000, 8192));
    GetEndpointsRequest r;
    // The URL alone is over 9000 characters, so the request needs at least ten chunks of 1000
    // bytes.
    r.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(server.Port()) + "/" + std::string(9000, 'x');
    // the request goes in 1000-byte chunks, the response comes in 8192-byte ones
    auto resp = c.Call(r, 1000);
    ASSERT_TRUE(resp);
    // Three chunks of at most 8192 bytes mean the answer is larger than 16000 bytes, so it was
    // split more than once.
    EXPECT_GE(resp->chunks, 3u);
    const auto eps = BodyOf<GetEndpointsResponse>(*resp);
    ASSERT_EQ(eps.endpoints.size(), 1u);
    // The long URL coming back unchanged shows that the server joined the request's chunks and the
    // client the response's in the right order.
    EXPECT_EQ(eps.endpoints[0].endpointUrl, r.endpointUrl);
}

// However the bytes of requests are cut into reads, and however many come in one, each is
// answered in order; a connection that leaves a chunk half sent when it closes leaves nothing to
// the connections after it.
TEST_F(TransportTest, RequestsAreAnsweredHoweverTheirBytesArrive) {
    struct Case {
        const char* what;
        int requests;     // GetEndpoints requests, sent at once
        size_t sendSize;  // the bytes go in sends of this many (0: all in one)
    };
    const Case cases[] = {
        {"one request in one send", 1, 0},
        {"five requests in one send", 5, 0},
        {"three requests byte by byte", 3, 1},
        {"four requests in sends of 7 bytes", 4, 7},
        {"two requests in sends of 5000 bytes", 2, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The connection before: its Hello and half a request, then it closes.
            RawClient before(server.Port());
            ASSERT_TRUE(before.Connect(server.Url()));
            GetEndpointsRequest half;
            half.endpointUrl = server.Url();
            auto bytes = MessageBytes(before.channelId, before.tokenId, before.sequence, before.requestId++,
                                      RequestBody(half));
            // The header still announces the full length, so the server is left waiting for the
            // second half when the connection closes at the end of this block.
            bytes.resize(bytes.size() / 2);
            before.Send(bytes);
        }
        RawClient client(server.Port());
        ASSERT_TRUE(client.Connect(server.Url()));
        // The messages are joined into one buffer first, so the sends below cut them without
        // regard to where one request ends and the next begins.
        std::vector<uint8_t> all;
        std::vector<std::string> urls;
        for (int i = 0; i < c.requests; ++i) {
            GetEndpointsRequest r;
            r.requestHeader.requestHandle = static_cast<uint32_t>(100 + i);
            // Of different lengths, so that the answers tell which request they belong to.
            r.endpointUrl = server.Url() + "/" + std::string(static_cast<size_t>(1 + 3000 * i), 'a' + i);
            urls.push_back(r.endpointUrl);
            const auto one = MessageBytes(client.channelId, client.tokenId, client.sequence, client.requestId++,
                                          RequestBody(r));
            all.insert(all.end(), one.begin(), one.end());
        }
        // For 0 the step is the whole buffer, so the loop runs once. Otherwise the last send is
        // clipped to what is left.
        const size_t step = c.sendSize == 0 ? all.size() : c.sendSize;
        for (size_t at = 0; at < all.size(); at += step)
            client.Send(std::vector<uint8_t>(all.begin() + static_cast<long>(at),
                                             all.begin() + static_cast<long>(std::min(all.size(), at + step))));
        // Reading starts only after everything was sent, so the order seen here is the order in
        // which the server answered.
        for (int i = 0; i < c.requests; ++i) {
            const auto resp = client.ReadResponse();
            ASSERT_TRUE(resp) << "answer " << i;
            const auto eps = BodyOf<GetEndpointsResponse>(*resp);
            // The handle is echoed from the request: answer 2 must carry 102, and below it the URL
            // with 6001 letters 'c'.
            EXPECT_EQ(eps.responseHeader.requestHandle, static_cast<uint32_t>(100 + i));
            EXPECT_FALSE(eps.responseHeader.serviceResult.IsBad());
            ASSERT_EQ(eps.endpoints.size(), 1u);
            EXPECT_EQ(eps.endpoints[0].endpointUrl, urls[static_cast<size_t>(i)]);
        }
    }
}

TEST_F(TransportTest, SequenceNumbersMustFollowEachOther) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    // Skips five numbers, so the next message no longer follows the one the server saw last.
    c.sequence += 5;
    c.Send(MessageBytes(c.channelId, c.tokenId, c.sequence, 9, RequestBody(GetEndpointsRequest{})));
    EXPECT_EQ(ErrorOf(c.ReadChunk()), Status::BadSequenceNumberInvalid);
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TransportTest, RenewedChannelAcceptsTheOldTokenUntilTheNewOneIsUsed) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    const uint32_t oldToken = c.tokenId;
    ASSERT_TRUE(c.Renew());
    EXPECT_NE(c.tokenId, oldToken);
    // Renew has put the new token into the client. From here the test sets the token by hand to
    // choose which one a message carries.
    const uint32_t newToken = c.tokenId;
    c.tokenId = oldToken;
    // The server has not seen the new token in use yet, so the old one must still be accepted.
    ASSERT_TRUE(c.Call(GetEndpointsRequest{}));
    c.tokenId = newToken;
    // The first message under the new token retires the old one.
    ASSERT_TRUE(c.Call(GetEndpointsRequest{}));
    c.tokenId = oldToken;
    // Sent and read directly because the answer expected is an Error message, not a service
    // response.
    c.Send(MessageBytes(c.channelId, c.tokenId, c.sequence, 9, RequestBody(GetEndpointsRequest{})));
    EXPECT_EQ(ErrorOf(c.ReadChunk()), Status::BadSecureChannelTokenUnknown);
}

TEST_F(TransportTest, ChannelEndsWhenItsTokenIsNotRenewed) {
    RawClient c(server.Port());
    // The token is asked for 1000 ms. The server lets it live a quarter longer, 1000 + 250 ms,
    // before it closes the channel.
    ASSERT_TRUE(c.Connect(server.Url(), 1000));
    EXPECT_EQ(ErrorOf(c.ReadChunk()), Status::BadSecureChannelClosed);   // after 1.25 s
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TransportTest, CloseEndsTheConnection) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    // No response is read, as the server's only reaction to the Close message is to end the
    // connection.
    c.Send(CloseBytes(c.channelId, c.tokenId, c.sequence++, 7));
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TransportTest, FaultyRequestsGetAServiceFaultAndTheChannelStays) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        uint32_t status;
    };
    auto truncated = RequestBody(CreateSessionRequest{});
    // Losing the last 6 bytes leaves the type id and the header readable, so the server knows the
    // request and can answer with a fault when its later fields run out.
    truncated.resize(truncated.size() - 6);
    std::vector<uint8_t> read = RequestBody(RequestHeader{});
    read[1] = 615 & 0xFF;   // a QueryFirst request: the server has no query service
    // Put together by hand: the type id 615 and a request header, with no parameters. The service
    // must be refused by its id before any parameter is missed.
    std::vector<uint8_t> readBody;
    Encoder e(readBody);
    e.Put(NodeId(0, 615));
    e.Put(RequestHeader{});
    // The CancelRequest has a default header, whose null authentication token names no session.
    const std::vector<Case> cases = {
        {"truncated request", truncated, Status::BadDecodingError},
        {"unsupported service", readBody, Status::BadServiceUnsupported},
        {"no session", RequestBody(CancelRequest{}), Status::BadSessionIdInvalid},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // All the cases share one channel, so each of them also shows that the fault before it
        // left the channel usable.
        auto resp = c.CallBody(k.body);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->encodingId, ServiceFault::kBinaryEncodingId);
        EXPECT_EQ(resp->serviceResult(), k.status);
    }
    // Covers the last case in the same way: the channel still serves a valid request after it.
    EXPECT_TRUE(c.Call(GetEndpointsRequest{}));
}

TEST_F(TransportTest, SessionNeedsActivationAndTimesOut) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    const auto s = CreateSession(c);
    // The configured 1000 ms wins although it lies below the 10 s that RequestedTimeOutIsBounded
    // shows as the least a client normally gets.
    EXPECT_EQ(s.revisedSessionTimeout, 1000.0);   // limited by maxSessionTimeout
    EXPECT_EQ(s.serverNonce.size(), 32u);
    EXPECT_FALSE(s.serverCertificate.empty());

    // Cancel serves as a probe of the session's state, since its status differs before activation,
    // after it and once the session is gone.
    CancelRequest cancel;
    cancel.requestHeader.authenticationToken = s.authenticationToken;
    EXPECT_EQ(c.Call(cancel)->serviceResult(), Status::BadSessionNotActivated);

    auto act = Activate(c, s.authenticationToken, Anonymous());
    ASSERT_TRUE(act);
    EXPECT_EQ(act->encodingId, ActivateSessionResponse::kBinaryEncodingId);
    EXPECT_EQ(c.Call(cancel)->serviceResult(), Status::Good);

    // Nothing is sent for longer than the session's 1000 ms, so it ends while the channel stays
    // open.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // A session that timed out gets the same status as one that never existed, unlike the
    // BadSessionNotActivated above.
    EXPECT_EQ(c.Call(cancel)->serviceResult(), Status::BadSessionIdInvalid);
    EXPECT_TRUE(server.LogContains("timed out"));
}

TEST_F(TransportTest, CloseSessionEndsIt) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    const auto s = CreateSession(c);
    ASSERT_TRUE(Activate(c, s.authenticationToken, Anonymous()));
    CloseSessionRequest close;
    close.requestHeader.authenticationToken = s.authenticationToken;
    // The encoding id is compared because a refusal would arrive as a ServiceFault, which is a
    // response too.
    EXPECT_EQ(c.Call(close)->encodingId, CloseSessionResponse::kBinaryEncodingId);
    CancelRequest cancel;
    cancel.requestHeader.authenticationToken = s.authenticationToken;
    // The channel is still open and answers, but the token no longer names a session.
    EXPECT_EQ(c.Call(cancel)->serviceResult(), Status::BadSessionIdInvalid);
}

// A Read of the server's current time on the client's session: whether the client is served.
bool ReadsCurrentTime(RawClient& c) {
    ReadRequest r;
    ReadValueId id;
    id.nodeId = NodeId(0, Ids::CurrentTime);
    id.attributeId = static_cast<uint32_t>(AttributeId::Value);
    r.nodesToRead = {id};
    const auto resp = c.SessionCall(r);
    // A ServiceFault has another encoding id, so a refused read counts as not served, just as a
    // missing answer does. The value itself is not examined.
    return resp && resp->encodingId == ReadResponse::kBinaryEncodingId;
}

// Connections that send nothing hold their place for a second or two, and in a full table the
// oldest of them makes room: they never lock a client out, and open channels are never closed
// for them.
TEST_F(TransportTest, SilentConnectionsMakeRoomForANewClient) {
    struct Case {
        const char* what;
        size_t openChannels;   // clients with open channels before the silent connections came
        size_t silent;
        bool renewed;          // more silent connections come while the new client connects
    };
    const Case cases[] = {
        {"200 silent connections", 0, 200, false},
        {"silent connections renewed all the time", 0, 150, true},
        {"silent connections beside 90 open channels", 90, 200, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Opened before the silent connections and therefore older than all of them: if age alone
        // decided, these would be closed first.
        std::vector<std::unique_ptr<RawClient>> open;
        for (size_t i = 0; i < k.openChannels; ++i) {
            open.push_back(std::make_unique<RawClient>(server.Port()));
            ASSERT_TRUE(open.back()->Connect(server.Url()));
        }
        std::vector<std::unique_ptr<RawClient>> silent;
        // Constructing the client connects it; no Hello follows. The vector keeps the sockets
        // open, so it is the server that has to end them.
        for (size_t i = 0; i < k.silent; ++i) silent.push_back(std::make_unique<RawClient>(server.Port()));
        std::atomic<bool> stop{false};
        // A new silent connection every millisecond, each kept for 200 ms.
        std::thread renewing([&] {
            std::deque<std::unique_ptr<RawClient>> more;
            while (k.renewed && !stop) {
                more.push_back(std::make_unique<RawClient>(server.Port()));
                if (more.size() > 200) more.pop_front();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        RawClient fresh(server.Port());
        // The calls stop at the first failure, so a client that gets no connection is not asked to
        // open a session.
        const bool served = fresh.Connect(server.Url()) && fresh.OpenSession(server.Url()) && ReadsCurrentTime(fresh);
        const auto took = std::chrono::steady_clock::now() - start;
        stop = true;
        // No ASSERT may stand between the start of the thread and this join: returning early would
        // destroy a joinable std::thread, which terminates the program.
        renewing.join();
        EXPECT_TRUE(served);
        EXPECT_LT(took, std::chrono::seconds(3));
        for (auto& c : open) {
            // Needs no session, so it checks just that the channel survived the pressure on the
            // table.
            const auto endpoints = c->Call(GetEndpointsRequest{});
            EXPECT_TRUE(endpoints && endpoints->encodingId == GetEndpointsResponse::kBinaryEncodingId);
        }
        // The newest silent connection is closed once its time for a Hello has passed.
        const auto waiting = std::chrono::steady_clock::now();
        // The last of this vector to connect has the latest deadline of them, so the others have
        // had their time by then as well.
        EXPECT_TRUE(silent.back()->WaitClosed());
        EXPECT_LT(std::chrono::steady_clock::now() - waiting, std::chrono::seconds(4));
    }
}

// Channels opened and then left without an activated session hold their place for no longer
// than the table has room: when it is full, the one idle longest makes room for a new client;
// channels with an activated session are never closed for it.
TEST_F(TransportTest, ChannelsWithoutASessionMakeRoomForANewClient) {
    struct Case {
        const char* what;
        size_t live;             // clients with activated sessions
        size_t silent;           // channels opened, then silent
        bool withSession;        // each silent channel created a session it never activates
        bool renewed;            // a closed silent channel is opened again at once
    };
    const Case cases[] = {
        {"100 channels silent after their OpenSecureChannel", 0, 100, false, false},
        {"90 such channels beside 10 live clients", 10, 90, false, false},
        {"100 channels with a session never activated", 0, 100, true, false},
        {"100 channels opened again as soon as they close", 5, 95, false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::unique_ptr<RawClient>> live;
        // Live clients of three hosts (each holds at most half the table).
        for (size_t i = 0; i < k.live; ++i) {
            // The remainder gives the host addresses the endings 2, 3 and 4 in turn: 10 clients
            // are spread as 4, 3 and 3. The silent channels below come from the default address.
            live.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0." + std::to_string(2 + i % 3)));
            ASSERT_TRUE(live.back()->Connect(server.Url()));
            ASSERT_TRUE(live.back()->OpenSession(server.Url()));
        }
        std::mutex mutex;
        std::vector<std::unique_ptr<RawClient>> silent;
        for (size_t i = 0; i < k.silent; ++i) {
            silent.push_back(std::make_unique<RawClient>(server.Port()));
            // Once the table is full, a further channel can open only if the server closes an idle
            // one, so the setup itself already depends on room being made.
            ASSERT_TRUE(silent.back()->Connect(server.Url()));
            if (k.withSession) {
                // Creating the session without activating it must not protect the channel: the
                // case expects the same outcome as for channels with no session at all.
                ASSERT_TRUE(silent.back()->Call(CreateSessionRequest{}));
            }
        }
        std::atomic<bool> stop{false};
        std::thread renewing([&] {
            while (k.renewed && !stop) {
                for (size_t i = 0; i < silent.size() && !stop; ++i) {
                    pollfd p{silent[i]->Descriptor(), POLLIN, 0};
                    // Nothing is asked on these channels, so a readable descriptor means that the
                    // server sent an error or closed the connection. The zero timeout lets the
                    // pass go on to the next channel at once.
                    if (poll(&p, 1, 0) <= 0) continue;
                    auto again = std::make_unique<RawClient>(server.Port());
                    // The result is ignored: if this channel is closed again, or never opened, a
                    // later pass finds its descriptor readable and replaces it.
                    again->Connect(server.Url());
                    std::lock_guard<std::mutex> lock(mutex);
                    silent[i] = std::move(again);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            // Goes out of scope at the end of the round, so the next client has to find a place
            // anew, in the renewing case against channels that keep coming back.
            RawClient fresh(server.Port());
            const bool served =
                fresh.Connect(server.Url()) && fresh.OpenSession(server.Url()) && ReadsCurrentTime(fresh);
            EXPECT_TRUE(served) << "round " << round;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "round " << round;
        }
        stop = true;
        // The thread replaces elements of `silent`, so it has to end before that vector is
        // destroyed.
        renewing.join();
        // Shows that the live clients kept both channel and session while others were closed for
        // the new ones.
        for (auto& c : live) EXPECT_TRUE(ReadsCurrentTime(*c));
        // Sessions can outlive their connections, so they are removed under the server's lock
        // before the next case starts.
        server.WithServer([](UA_Server* s) { ServerOf(s).Sessions().Clear(); });
    }
    // Checked once for all the cases, as the log is never emptied between them.
    EXPECT_TRUE(server.LogContains("the channel without a session idle longest makes room"));
}

// A channel on which no session is activated within its time is closed, as a connection that
// sends no Hello is; one with an activated session lives on until its token expires.
TEST(ChannelSessionWait, AChannelWithoutASessionIsClosedInTime) {
    // The channel has to be given a handler, but the test sends only a Hello and an
    // OpenSecureChannel, no service request.
    struct Handler : ServiceHandler {
        void HandleRequest(SecureChannel&, uint32_t, uint32_t, Decoder&, ServiceResponse& r) override {
            r.encodingId = ServiceFault::kBinaryEncodingId;
        }
    } handler;
    struct Case {
        const char* what;
        bool activated;
        int64_t afterMs;
        bool closed;
    };
    const Case cases[] = {
        {"no session, before its time", false, 9900, false},
        {"no session, after its time", false, 10000, true},
        {"an activated session, long after", true, 60000, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ChannelLimits limits;
        // Time is passed in as milliseconds, so the test steps a clock of its own and neither
        // sleeps nor opens a socket. The starting value is arbitrary.
        const int64_t start = 1000000;
        SecureChannel channel(1, limits, handler, nullptr, start);
        std::vector<uint8_t> out;
        const auto hello = HelloBytes("opc.tcp://127.0.0.1:1");
        channel.Receive(hello.data(), hello.size(), out, start);
        // The token lives for an hour, so within the times tested only the wait for a session can
        // close the channel.
        const auto open = OpenBytes(0, 1, 1, false, 3600000);
        channel.Receive(open.data(), open.size(), out, start);
        ASSERT_EQ(channel.GetState(), SecureChannel::State::Open);
        if (k.activated) channel.SessionActivated();
        // An upper bound: a wake-up may come earlier, but a later one would miss the closing time.
        // With a session the limit is the token's hour plus a quarter, 3600000 + 900000 ms;
        // without one it is 10000 ms.
        EXPECT_LE(channel.NextDeadline(), k.activated ? start + 3600000 + 900000 : start + 10000);
        // The first two cases stand on either side of the limit: at 9900 ms the channel stays
        // open, at exactly 10000 ms it closes.
        channel.Tick(start + k.afterMs, out);
        EXPECT_EQ(channel.IsClosed(), k.closed);
    }
}

// A client that pipelines requests and does not read the answers: once the answers waiting to be
// sent reach the channel's bound, the requests it received wait in the channel, and go on, in
// their order, once the answers left; however many it sends, what waits stays near the bound.
TEST(WaitingOutput, RequestsWaitWhileTheirAnswersWaitBeyondTheBound) {
    struct Counting : ServiceHandler {
        std::vector<uint32_t> handled;
        void HandleRequest(SecureChannel&, uint32_t requestId, uint32_t, Decoder&, ServiceResponse& r) override {
            handled.push_back(requestId);
            r.encodingId = ServiceFault::kBinaryEncodingId;
            // The fixed size makes the number of answers that fit under a bound predictable.
            r.body.assign(400, 0);
        }
    };
    struct Case {
        size_t bound;      // 0: none
        size_t requests;
        size_t firstRound; // handled before the answers leave
    };
    // An answer takes about 428 bytes, 400 of body and 28 of headers and type id. Under a bound of
    // 2000 four make 1712 and the fifth 2140, so 5 are handled; under 10000 the 24th reaches
    // 10272. Three answers make 1284 and never reach the bound.
    const Case cases[] = {{0, 50, 50}, {2000, 50, 5}, {2000, 3, 3}, {10000, 50, 24}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bound);
        Counting handler;
        ChannelLimits limits;
        limits.maxWaitingOutput = k.bound;
        SecureChannel channel(1, limits, handler, nullptr, 0);
        std::vector<uint8_t> out;
        const auto hello = HelloBytes("opc.tcp://127.0.0.1:1");
        channel.Receive(hello.data(), hello.size(), out, 0);
        const auto open = OpenBytes(0, 1, 1, false);
        channel.Receive(open.data(), open.size(), out, 0);
        // The answers to the Hello and the OpenSecureChannel must not count towards the bound.
        out.clear();
        std::vector<uint8_t> burst;
        // The OpenSecureChannel message used number 1. MessageBytes advances the variable from
        // message to message, so the loop does not.
        uint32_t sequence = 2;
        for (uint32_t i = 0; i < k.requests; ++i) {
            const auto m = MessageBytes(1, 1, sequence, 100 + i, RequestBody(ReadRequest{}));
            burst.insert(burst.end(), m.begin(), m.end());
        }
        // The whole burst arrives in one call, so the channel itself has to keep the requests it
        // does not handle yet.
        channel.Receive(burst.data(), burst.size(), out, 0);
        EXPECT_EQ(handler.handled.size(), k.firstRound);
        // A channel is paused only while requests are left over: with 3 of 3 handled it is not.
        EXPECT_EQ(channel.Paused(), k.firstRound < k.requests);
        // The bound is checked between answers, so the output may pass it by the last one: 2140
        // for 2000. The 1000 bytes of slack cover that.
        if (k.bound != 0) EXPECT_LT(out.size(), k.bound + 1000);
        // The client reads: round after round the rest is taken, in order.
        for (int round = 0; round < 100 && channel.Paused(); ++round) {
            // Emptying the buffer stands for the client having read the answers; Resume then has
            // the full bound available again.
            out.clear();
            channel.Resume(out, 0);
        }
        ASSERT_EQ(handler.handled.size(), k.requests);
        // The ids run from 100 upwards, so a request that was lost, repeated or overtaken while it
        // waited shows up here.
        for (uint32_t i = 0; i < k.requests; ++i) EXPECT_EQ(handler.handled[i], 100 + i);
        EXPECT_FALSE(channel.IsClosed());
    }
}

// Sessions whose clients dropped their connections make room for new clients at once, the one
// whose channel closed longest ago first; a session with a live channel is never ended for it.
class SessionTableTest : public ::testing::Test {
protected:
    SessionTableTest() : server(MakeOptions()) {}
    TestServer::Options MakeOptions() {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        // An hour, so no activated session times out during the test and a place comes free only
        // if the server ends a session for the newcomer.
        o.maxSessionTimeout = 3600000;
        return o;
    }
    TempDir dir;
    TestServer server;
};

TEST_F(SessionTableTest, AbandonedSessionsMakeRoomForANewClient) {
    struct Case {
        const char* what;
        size_t live;
        size_t abandoned;
        bool served;
    };
    // Live and abandoned sessions add up to 50 in each case, the default maxSessions, so the new
    // client always meets a full table.
    const Case cases[] = {
        {"50 abandoned sessions", 0, 50, true},
        {"49 live and 1 abandoned", 49, 1, true},
        {"50 live sessions", 50, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::unique_ptr<RawClient>> live;
        std::vector<NodeId> abandoned;
        for (size_t i = 0; i < k.abandoned; ++i) {
            // Destroyed at the end of each pass, which drops the connection without a
            // CloseSession. The session stays in the table, and its token is kept for the check
            // below.
            RawClient c(server.Port());
            ASSERT_TRUE(c.Connect(server.Url()));
            ASSERT_TRUE(c.OpenSession(server.Url()));
            abandoned.push_back(c.authenticationToken);
        }
        // Live clients of three hosts (each holds at most half the table).
        for (size_t i = 0; i < k.live; ++i) {
            // With 50 clients the three hosts hold 17, 17 and 16, each below half of 50, so the
            // refusal in the last case comes from the full table and not from the share of one
            // host.
            live.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0." + std::to_string(2 + i % 3)));
            ASSERT_TRUE(live.back()->Connect(server.Url()));
            ASSERT_TRUE(live.back()->OpenSession(server.Url()));
        }
        RawClient fresh(server.Port());
        ASSERT_TRUE(fresh.Connect(server.Url()));
        // OpenSession has to fail when all 50 sessions have live channels, as there is none the
        // server may end.
        EXPECT_EQ(fresh.OpenSession(server.Url()), k.served);
        if (k.served) {
            EXPECT_TRUE(ReadsCurrentTime(fresh));
        }
        // Also run after the refused client: the attempt must not have cost a live client its
        // session.
        for (auto& c : live) EXPECT_TRUE(ReadsCurrentTime(*c));
        if (k.abandoned > 0) {
            // The first one abandoned went; the others may still be taken up on another channel.
            RawClient back(server.Port());
            ASSERT_TRUE(back.Connect(server.Url()));
            // Activating an existing session from a new channel is how a client takes it up again,
            // so the status tells whether the session is still in the table.
            ActivateSessionRequest first;
            first.requestHeader.authenticationToken = abandoned.front();
            first.userIdentityToken = Anonymous();
            EXPECT_EQ(back.Call(first)->serviceResult(), Status::BadSessionIdInvalid);
            if (abandoned.size() > 1) {
                // The copy keeps the identity, so the token alone decides between the two
                // outcomes. With a single abandoned session there is no other left to try.
                ActivateSessionRequest last = first;
                last.requestHeader.authenticationToken = abandoned.back();
                EXPECT_EQ(back.Call(last)->encodingId, ActivateSessionResponse::kBinaryEncodingId);
            }
        }
        // The next case starts with an empty table.
        server.WithServer([](UA_Server* s) { ServerOf(s).Sessions().Clear(); });
    }
}

// The time-out a client asks for is held within 10 s and the configured maximum, which is
// itself held to an hour.
TEST(SessionTimeout, RequestedTimeOutIsBounded) {
    TempDir dir;
    TestServer::Options o;
    o.pkiDirectory = dir / "pki";
    // Two hours, above the limit of one hour, so the server must lower its own setting and say so
    // in the log.
    o.maxSessionTimeout = 7200000;
    TestServer server(o);
    struct Case {
        double requested;
        double revised;
    };
    // Values that are not a positive finite number get the maximum, as does anything above it. A
    // positive value below 10 s is raised, 5000 to 10000, and what lies between is granted
    // unchanged.
    const Case cases[] = {
        {1e12, 3600000}, {std::numeric_limits<double>::infinity(), 3600000},
        {std::numeric_limits<double>::quiet_NaN(), 3600000}, {-5, 3600000}, {0, 3600000},
        {5000, 10000}, {60000, 60000}, {3600000, 3600000},
    };
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.requested);
        CreateSessionRequest r;
        r.requestedSessionTimeout = k.requested;
        const auto resp = c.Call(r);
        ASSERT_TRUE(resp);
        const auto created = BodyOf<CreateSessionResponse>(*resp);
        EXPECT_EQ(created.revisedSessionTimeout, k.revised);
        // Ends the session so that the cases do not pile up sessions in the table.
        CloseSessionRequest close;
        close.requestHeader.authenticationToken = created.authenticationToken;
        ASSERT_TRUE(c.Call(close));
    }
    EXPECT_TRUE(server.LogContains("sessions get at most 3600000 ms"));
}

// A service plugged into the registry, as the address-space services will be.
TEST(ServiceSeam, PluggedServiceServesActivatedSessionsOnly) {
    TempDir dir;
    TestServer::Options o;
    // Registered before startup, so the service is in place before the server's thread handles a
    // first request.
    o.beforeStartup = [](UA_Server* ua) {
        // 631 is the type id of the request and 634 that of the response. The flag makes the
        // registry refuse calls without an activated session before the handler runs.
        Gateway::OpcUaStack::ServerOf(ua).Services().Register(
            631, 634, true, [](Gateway::OpcUaStack::ServiceCall& call, Decoder& in, Encoder& out) {
                // The handler gets the input behind the request header, so maxAge is the first
                // value it reads.
                const double maxAge = in.Read<double>();
                // The output follows the layout of a Read response: the number of results, the
                // results, then the number of diagnostic entries, here none.
                out.Put(static_cast<int32_t>(1));
                DataValue v;
                v.hasValue = true;
                // Depends on the input, so the 42 expected below proves that the 41 sent reached
                // the handler and its answer came back.
                v.value = Variant::Of(maxAge + 1);
                out.Put(v);
                out.Put(static_cast<int32_t>(0));
                // Turns a call without a session into a fault, so the test also fails if the
                // registry does not hand the session over.
                return call.session ? Status::Good : Status::BadInternalError;
            });
    };
    TestServer server(o);
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    CreateSessionRequest cr;
    auto created = DecodeAll<CreateSessionResponse>(c.Call(cr)->body);

    // The same bytes are sent before and after the activation, so nothing but the session's state
    // can explain the different results.
    std::vector<uint8_t> read;
    Encoder e(read);
    e.Put(NodeId(0, 631));
    RequestHeader h;
    h.authenticationToken = created.authenticationToken;
    e.Put(h);
    e.Put(41.0);
    EXPECT_EQ(c.CallBody(read)->serviceResult(), Status::BadSessionNotActivated);

    ActivateSessionRequest a;
    a.requestHeader.authenticationToken = created.authenticationToken;
    a.userIdentityToken = Anonymous();
    ASSERT_EQ(c.Call(a)->encodingId, ActivateSessionResponse::kBinaryEncodingId);
    auto resp = c.CallBody(read);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->encodingId, 634u);
    Decoder d(resp->body);
    // The response header precedes what the handler wrote and has to be read first to reach the
    // count.
    d.Read<ResponseHeader>();
    ASSERT_EQ(d.Read<int32_t>(), 1);
    EXPECT_EQ(d.Read<DataValue>().value, Variant::Of(42.0));
}

// Login as the server checks it, with tokens the test makes itself.
class LoginTest : public ::testing::Test {
protected:
    LoginTest() : server(MakeOptions()) {}
    TestServer::Options MakeOptions() {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        UA_String hash = UA_hashPassword("pa55word");
        // The spaces around name and hash must be trimmed for alice to log in. The second line has
        // no colon and must be skipped without spoiling the first.
        o.users = "  alice : " + std::string(reinterpret_cast<char*>(hash.data), hash.length) + " \n garbage-line\n";
        // The hash was copied into the std::string, so its own buffer can be released here.
        UA_String_clear(&hash);
        return o;
    }
    // Takes a function rather than a finished token, because the secret has to be encrypted with
    // the certificate and nonce of the session this call creates. Each call uses a connection of
    // its own.
    uint32_t Login(const std::function<ExtensionObject(const CreateSessionResponse&)>& token) {
        RawClient c(server.Port());
        EXPECT_TRUE(c.Connect(server.Url()));
        CreateSessionRequest r;
        r.requestedSessionTimeout = 60000;
        auto created = DecodeAll<CreateSessionResponse>(c.Call(r)->body);
        ActivateSessionRequest a;
        a.requestHeader.authenticationToken = created.authenticationToken;
        a.userIdentityToken = token(created);
        auto resp = c.Call(a);
        // Differs from every status the cases expect, so a lost connection cannot pass for a
        // refused login.
        if (!resp) return 0xFFFFFFFF;
        return resp->encodingId == ServiceFault::kBinaryEncodingId ? resp->serviceResult() : Status::Good;
    }
    static ExtensionObject UserToken(const std::string& user, const ByteString& password, const std::string& algorithm) {
        UserNameIdentityToken t;
        t.policyId = "username";
        t.userName = user;
        // Taken as it is: the caller supplies either the encrypted secret or, to provoke a
        // refusal, something else.
        t.password = password;
        t.encryptionAlgorithm = algorithm;
        return Wrap(UserNameIdentityToken::kBinaryEncodingId, EncodeToBytes(t));
    }
    // The encrypted secret, with `padding` bytes after the nonce.
    static ByteString Secret(const std::string& password, const ByteString& nonce, const ByteString& cert,
                             const ByteString& padding = {}) {
        ByteString plain;
        // Counts password and nonce but not the padding: 8 + 32 = 40 for the right password. What
        // follows those 40 bytes is how the server can tell padding from content.
        const uint32_t n = static_cast<uint32_t>(password.size() + nonce.size());
        // Written as a little-endian UInt32: 40 becomes the bytes 40, 0, 0, 0.
        for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(n >> (8 * i)));
        plain.insert(plain.end(), password.begin(), password.end());
        plain.insert(plain.end(), nonce.begin(), nonce.end());
        plain.insert(plain.end(), padding.begin(), padding.end());
        return RsaOaepEncrypt(cert, plain);
    }
    TempDir dir;
    TestServer server;
};

TEST_F(LoginTest, TokensAreCheckedAsTheTableSays) {
    const std::string oaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    struct Case {
        const char* what;
        std::function<ExtensionObject(const CreateSessionResponse&)> token;
        uint32_t status;
    };
    // Three kinds of refusal are told apart. A well-formed secret that does not match gets
    // BadUserAccessDenied, the same for an unknown user as for a wrong password; a token that
    // cannot be used gets BadIdentityTokenInvalid; and no identity at all gets
    // BadIdentityTokenRejected, since this server has users configured.
    const std::vector<Case> cases = {
        {"right password", [&](const CreateSessionResponse& s) {
             return UserToken("alice", Secret("pa55word", s.serverNonce, s.serverCertificate), oaep); },
         Status::Good},
        {"wrong password", [&](const CreateSessionResponse& s) {
             return UserToken("alice", Secret("pa55wort", s.serverNonce, s.serverCertificate), oaep); },
         Status::BadUserAccessDenied},
        {"right password padded with zeros", [&](const CreateSessionResponse& s) {
             // 24 zeros after the declared 40 bytes must be ignored, as some padding may follow
             // the nonce.
             return UserToken("alice", Secret("pa55word", s.serverNonce, s.serverCertificate, ByteString(24, 0)), oaep); },
         Status::Good},
        {"wrong password padded with zeros", [&](const CreateSessionResponse& s) {
             return UserToken("alice", Secret("pa55wort", s.serverNonce, s.serverCertificate, ByteString(24, 0)), oaep); },
         Status::BadUserAccessDenied},
        {"right password padded with other bytes", [&](const CreateSessionResponse& s) {
             // One byte of the padding is not zero, which is enough to refuse the token although
             // password and nonce are right.
             return UserToken("alice", Secret("pa55word", s.serverNonce, s.serverCertificate, ByteString{0, 0, 1, 0}), oaep); },
         Status::BadIdentityTokenInvalid},
        {"unknown user", [&](const CreateSessionResponse& s) {
             return UserToken("bob", Secret("pa55word", s.serverNonce, s.serverCertificate), oaep); },
         Status::BadUserAccessDenied},
        {"another nonce", [&](const CreateSessionResponse& s) {
             // The nonce ties the secret to one session, so a right password encrypted with other
             // bytes must not be accepted.
             return UserToken("alice", Secret("pa55word", ByteString(32, 7), s.serverCertificate), oaep); },
         Status::BadIdentityTokenInvalid},
        {"password in clear", [&](const CreateSessionResponse&) {
             // Even the right password is refused when it comes unencrypted with an empty
             // algorithm.
             return UserToken("alice", ByteString{'p', 'a', '5', '5', 'w', 'o', 'r', 'd'}, ""); },
         Status::BadIdentityTokenInvalid},
        {"garbage cipher", [&](const CreateSessionResponse&) { return UserToken("alice", ByteString(256, 1), oaep); },
         Status::BadIdentityTokenInvalid},
        {"anonymous", [&](const CreateSessionResponse&) { return Anonymous(); }, Status::BadIdentityTokenRejected},
        {"no token", [&](const CreateSessionResponse&) { return ExtensionObject{}; }, Status::BadIdentityTokenRejected},
        {"x509 token", [&](const CreateSessionResponse&) {
             return Wrap(X509IdentityToken::kBinaryEncodingId, EncodeToBytes(X509IdentityToken{})); },
         Status::BadIdentityTokenInvalid},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Login(k.token), k.status);
    }
    EXPECT_TRUE(server.LogContains("ignoring a malformed user entry"));
    // The prefix is common to the right and the wrong password of the cases, so neither may have
    // reached the log in any of them.
    for (const auto& line : server.Log()) EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
}

TEST_F(LoginTest, SessionsNeverActivatedDoNotLockTheUserOut) {
    const auto rightPassword = [](const CreateSessionResponse& s) {
        return UserToken("alice", Secret("pa55word", s.serverNonce, s.serverCertificate),
                         "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
    };
    struct Case {
        const char* what;
        size_t connections;
        size_t sessionsEach;
    };
    // The table holds 50 sessions; neither way of creating 60 without a login fills it for good.
    for (const Case& k : {Case{"over one connection", 1, 60}, Case{"one per connection", 60, 1}}) {
        SCOPED_TRACE(k.what);
        // Holds the connections open until the login below is over, so it has to succeed while
        // they are still there.
        std::vector<std::unique_ptr<RawClient>> idle;
        for (size_t c = 0; c < k.connections; ++c) {
            idle.push_back(std::make_unique<RawClient>(server.Port()));
            ASSERT_TRUE(idle.back()->Connect(server.Url()));
            for (size_t i = 0; i < k.sessionsEach; ++i) {
                CreateSessionRequest r;
                // An hour, so the requested time-out cannot be what clears these sessions away.
                r.requestedSessionTimeout = 3600000;
                // The creations beyond the 50th have to succeed as well, which requires the server
                // to drop older sessions that were never activated.
                ASSERT_TRUE(idle.back()->Call(r));
            }
        }
        EXPECT_EQ(Login(rightPassword), Status::Good);
    }
}

TEST_F(LoginTest, SessionNotActivatedInTimeEnds) {
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connect(server.Url()));
    CreateSessionRequest r;
    // Far longer than the test waits: the session ends by the shorter time allowed for its
    // activation.
    r.requestedSessionTimeout = 3600000;
    const auto created = DecodeAll<CreateSessionResponse>(c.Call(r)->body);
    EXPECT_TRUE(lumox::test::WaitFor([&] { return server.LogContains("1 session(s) timed out"); }));
    ActivateSessionRequest a;
    a.requestHeader.authenticationToken = created.authenticationToken;
    // User, password and nonce are all right, so the refusal can only come from the session having
    // ended.
    a.userIdentityToken = UserToken("alice", Secret("pa55word", created.serverNonce, created.serverCertificate),
                                    "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
    EXPECT_EQ(c.Call(a)->serviceResult(), Status::BadSessionIdInvalid);
}

TEST(Certificate, UnusablePkiDirectoryStopsStartupOnlyWithUsers) {
    TempDir dir;
    // With a plain file at that path the server cannot create its directory there, so it has
    // nowhere to keep a certificate.
    const auto blocker = dir.Write("pki", "a file where the directory should be");
    TestServer::Options o;
    o.pkiDirectory = blocker;
    {
        // The block destroys this server before the second one is created with the same options
        // plus a user.
        TestServer anonymousOnly(o);
        EXPECT_EQ(anonymousOnly.StartupStatus(), UA_STATUSCODE_GOOD);
        EXPECT_TRUE(anonymousOnly.LogContains("server certificate:"));
    }
    UA_String hash = UA_hashPassword("x");
    // One valid entry is enough to make password logins possible, and these depend on the server
    // certificate the secret is encrypted with.
    o.users = "u:" + std::string(reinterpret_cast<char*>(hash.data), hash.length);
    UA_String_clear(&hash);
    TestServer withUsers(o);
    // The failed server never started its thread; its destructor still shuts it down and deletes
    // it.
    EXPECT_NE(withUsers.StartupStatus(), UA_STATUSCODE_GOOD);
}

TEST(PasswordHash, VerifiesOnlyTheRightPassword) {
    const std::string hash = HashPassword("right", 1000);
    EXPECT_TRUE(VerifyPassword("right", hash));
    EXPECT_FALSE(VerifyPassword("Right", hash));
    EXPECT_FALSE(VerifyPassword("", hash));
    // Two hashes of one password differ, so a stored hash can be checked only through
    // VerifyPassword, never by comparing strings.
    EXPECT_NE(HashPassword("right", 1000), hash);   // salted
    // Malformed entries must yield false rather than an error: no fields at all, a count of zero
    // or not a number, another scheme, a salt that is not base64, and an empty digest, which a
    // comparison over its own length would accept for any password.
    for (const char* bad : {"", "right", "pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$x$AAAA$AAAA",
                            "md5$1$AAAA$AAAA", "pbkdf2-sha256$10$!!$AAAA", "pbkdf2-sha256$10$AAAA$"})
        EXPECT_FALSE(VerifyPassword("right", bad)) << bad;
}
