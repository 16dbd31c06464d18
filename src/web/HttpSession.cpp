/*
 * Decides whether a request may proceed and answers it when it may not. get_session finds or
 * allocates a session, admits it if it is logged in or no user is configured, and otherwise checks
 * the digest credentials. The outcome travels in a SessionStep: a session id admits the request,
 * and a step without one is meant for AnswerWithoutSession, which adds a pending packet filter
 * rule, pauses after a failure, then refuses, challenges or closes. Sessions, nonces and login
 * counts are reached through the WebServer, so requests share them.
 */
#include "web/HttpSession.h"

#include "protocol/Clock.h"
#include "web/HttpResponses.h"
#include "web/HttpSide.h"
#include "web/SessionTable.h"
#include "web/WebProxy.h"
#include "web/WebServer.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace Gateway::Web {

// Sorts a request's credentials into the outcomes get_session acts on. The nonce is looked up
// first, the response is verified next, and only a correct response uses up the count. A wrong
// password therefore never spends a count of the nonce.
DigestResult check_digest_auth(MHD_Connection* connection, const WebUser& user, const std::string& method,
                               const std::string& requestUri, DigestNonces& nonces) {
    const char* authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (authorization == nullptr) return DigestResult::NoCredentials;
    const std::map<std::string, std::string> p = DigestParameters(authorization);
    if (p.find("username") == p.end()) return DigestResult::NoCredentials;
    const auto nonce = p.find("nonce");
    // A nonce that was never given or is too old tells nothing of the password: the client gets
    // a fresh one, and a guess on it is neither taken nor counted.
    if (nonce == p.end() || !nonces.Known(nonce->second)) return DigestResult::Stale;
    // A count that is none (00000000, no hexadecimal digits) makes no answer to a challenge: the
    // request is malformed, and tells nothing of the password.
    std::optional<uint64_t> count = 0;
    // Without a qop the client sends no count, so it stays 0 and goes to Use as such. With one, a
    // missing nc is treated like an empty text.
    if (const auto qop = p.find("qop"); qop != p.end() && !qop->second.empty()) {
        const auto nc = p.find("nc");
        count = NonceCount(nc == p.end() ? std::string() : nc->second);
        if (!count) return DigestResult::Malformed;
    }
    // A response that the user's credentials do not make is a wrong password (or another user).
    if (!DigestResponseMatches(p, user, method, requestUri)) return DigestResult::Failure;
    // The right credentials on a nonce that admits no more (its count used already: a replay; or
    // dropped meanwhile) are no wrong password: the client gets a fresh nonce.
    if (!nonces.Use(nonce->second, *count)) return DigestResult::Stale;
    return DigestResult::Success;
}

// Gives 16 random bytes as 32 uppercase hexadecimal digits, exactly the most that
// OpaqueOfAuthorization keeps, so the id survives the round trip through the digest header. It
// throws rather than fall back to weaker randomness.
std::string NewSessionId() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes for a session id");
    char text[33];
    for (int i = 0; i < 4; ++i) {
        // The casts come before the shifts, since a byte of 0x80 or more shifted by 24 would not
        // fit a signed int. Bytes 01 02 0A FF give the text 01020AFF.
        const uint32_t word = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 |
                              uint32_t(bytes[4 * i + 2]) << 8 | uint32_t(bytes[4 * i + 3]);
        // Each write ends in a NUL that the next one overwrites. The last starts at 24 and takes 9
        // characters, which fills the 33 exactly.
        std::snprintf(text + 8 * i, 9, "%08X", word);
    }
    return std::string(text, 32);
}

// Gives the peer's address as text, or an empty string when the daemon has none or its family is
// neither IPv4 nor IPv6.
std::string RealClient(MHD_Connection* connection, WebServer& server) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return {};
    char text[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (info->client_addr->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(info->client_addr);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (info->client_addr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    if (const WebProxy* proxy = server.GetProxy()) {
        // Behind the proxy the peer is the proxy itself, so the peer's port is used to look up the
        // client it stands for. If the proxy knows no such port, the peer's own address is the
        // answer.
        if (const std::optional<ProxyClient> client = proxy->ClientOf(port)) return client->address;
    }
    return text;
}

// Does nothing more until the login counter reports that the limit is reached. Then the session is
// freed and the proxy told to block, but the packet filter rule is only noted in the step;
// AskPacketFilter runs the command later.
void CountLoginFailure(WebServer& server, const std::string& client, SessionInfo* session, SessionStep& step) {
    HttpSide& http = server.Http();
    if (!http.logins.Failed(client)) return;
    LOG4CXX_INFO(server.GetLogger(), "Authenication failed more that 3 times, block " << client);
    if (session != nullptr) session->Free();
    if (WebProxy* proxy = server.GetProxy()) proxy->Block(client);
    if (!IsIpv4Address(client)) {
        LOG4CXX_INFO(server.GetLogger(), "No packet filter rule for " << client << ": not an IPv4 address");
    } else if (IsOwnAddress(client)) {
        LOG4CXX_INFO(server.GetLogger(), "No packet filter rule for the unit's own address " << client);
    } else {
        step.dropAddress = client;
        step.dropPosition = ++http.blockCounter;
    }
}

// Returns early with neither session id nor challenge set for a blocked client or a full table. A
// new session is allocated even before any login, because the challenge needs an id to name.
SessionStep get_session(MHD_Connection* connection, WebServer& server, ConnectionInfo& record,
                        const std::string& method) {
    SessionStep step;
    HttpSide& http = server.Http();
    if (record.client.empty()) record.client = RealClient(connection, server);
    const std::string& client = record.client;
    if (http.logins.IsBlocked(client)) {
        LOG4CXX_DEBUG(server.GetLogger(), "Request of the blocked address " << client << " refused");
        return step;
    }

    const boost::posix_time::ptime now = protocol::UtcNow();
    const boost::posix_time::seconds maxIdle(WebServer::kSessionIdleSeconds);
    const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, "SESSION_ID");
    const std::optional<WebUser>& user = server.GetSwitches().user;
    SessionTable& table = server.Sessions();

    // The session may be named by the cookie or by the opaque of the digest header, so a client
    // that returns only one of them can still be recognised.
    SessionInfo* session = table.Find(cookie == nullptr ? std::string() : std::string(cookie), record.opaque, now, maxIdle);
    const bool found = session != nullptr;
    if (!found) {
        const SessionTable::Allocation made = table.Allocate(NewSessionId(), client, now, maxIdle, http.unauthPerAddress);
        if (made.slot == nullptr) {
            LOG4CXX_ERROR(server.GetLogger(), "Failed to allocate session: every slot holds an open websocket");
            return step;
        }
        if (!made.evictedId.empty())
            LOG4CXX_DEBUG(server.GetLogger(), "Session " << SessionLogName(made.evictedId) << " evicted for a new one of " << client);
        session = made.slot;
    }
    // With no user configured there is nothing to log in to, so the session is marked
    // authenticated at once. A logged-in session also leaves here, without another digest check.
    if (session->IsAuthenticated() || !user) {
        session->state = SessionInfo::Authenticated;
        session->lastAccess = now;
        step.sessionId = session->id;
        return step;
    }

    const DigestResult result = check_digest_auth(connection, *user, method, record.uri, http.nonces);
    if (result == DigestResult::Success) {
        // The login gets an id of its own: an id that was known before it (a cookie planted in
        // the browser, the opaque of the challenge) admits nothing afterwards.
        session->id = NewSessionId();
        session->state = SessionInfo::Authenticated;
        session->lastAccess = now;
        http.logins.Succeeded(client);
        step.sessionId = session->id;
        return step;
    }
    if (result == DigestResult::Malformed) {
        LOG4CXX_INFO(server.GetLogger(), "Login of " << client << " refused with 400: its digest count is malformed");
        step.badRequest = true;
        return step;
    }
    // Missing credentials and a stale nonce come here as well as a wrong password. All three get a
    // challenge, but only the wrong password is counted and delayed: a browser's first request,
    // sent without credentials, costs it nothing.
    session->state = SessionInfo::Failed;
    step.challenge = true;
    // Copied before CountLoginFailure, which may free the session.
    step.challengeId = session->id;
    // Tells the client that only the nonce was at fault, so it can retry with the same password
    // without asking its user again.
    step.stale = result == DigestResult::Stale;
    if (result == DigestResult::Failure) {
        // A session allocated by this very request starts without a count; the count per client is
        // kept separately in http.logins.
        if (found) ++session->failures;
        step.failed = true;
        CountLoginFailure(server, client, session, step);
    }
    return step;
}

void AskPacketFilter(WebServer& server, const SessionStep& step) {
    if (step.dropAddress.empty()) return;
    const libcpp::CommandResult result = DropInPacketFilter(step.dropAddress, step.dropPosition);
    // A failed command is only logged, and the request is still answered.
    if (result.exitCode != 0)
        LOG4CXX_ERROR(server.GetLogger(), "Packet filter rule for " << step.dropAddress << " failed ("
                                                                     << result.exitCode << "): " << result.output);
}

// The order matters: the filter rule is set before the pause, and the malformed request is tested
// before the missing challenge, because its step carries no challenge and would otherwise be
// closed without the 400.
MHD_Result AnswerWithoutSession(MHD_Connection* connection, WebServer& server, const SessionStep& step) {
    AskPacketFilter(server, step);
    // Blocks the calling thread, so a lock held by the caller would stay held for the whole pause.
    if (step.failed) std::this_thread::sleep_for(kFailurePause);
    if (step.badRequest) return SendRefusal(connection, MHD_HTTP_BAD_REQUEST);
    if (!step.challenge) return MHD_NO;
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(kNakPage), const_cast<char*>(kNakPage), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    // The cookie carries the same id as the opaque below, so the next request can find this
    // session by either.
    MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE,
                            SessionCookie(step.challengeId, server.GetSwitches().tls).c_str());
    // The challenge with a nonce of its own; the opaque names the session.
    const std::string challenge = std::string("Digest realm=\"") + kDigestRealm + "\",qop=\"auth\",nonce=\"" +
                                  server.Http().nonces.Issue() + "\",opaque=\"" + step.challengeId +
                                  "\",algorithm=md5" + (step.stale ? ",stale=\"true\"" : "");
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, challenge.c_str());
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_UNAUTHORIZED, response);
    MHD_destroy_response(response);
    return result;
}

}  // namespace Gateway::Web
