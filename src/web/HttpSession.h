#pragma once
// Sessions and digest authentication of the HTTP side (included by the web server's own sources
// only). Every request belongs to a session of the table, found by its "SESSION_ID" cookie or
// the opaque of its digest header, or made for it. With a web user configured a session serves
// only once one digest check succeeded; then the cookie alone admits its requests.
//
// The session step runs under the request lock and only decides; what takes time (the pause
// before answering credentials that did not check, a packet filter rule) comes after, outside
// the lock, in the request's own thread.
#include "web/DigestAuth.h"
#include "web/DigestNonces.h"
#include "web/HttpRequest.h"
#include "web/WebUser.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Gateway::Web {

struct SessionInfo;

// Seconds a digest nonce stays valid.
inline constexpr unsigned kNonceTimeoutSeconds = 300;
// How long an answer to credentials that did not check waits.
inline constexpr std::chrono::seconds kFailurePause{1};

// What the session step decided for a request.
struct SessionStep {
    // Admitted: the request's session.
    std::string sessionId;
    // Not admitted: answer 401 with a digest challenge (opaque and cookie: challengeId),
    // stale when the nonce was too old; otherwise the connection is closed without an answer.
    bool challenge = false;
    std::string challengeId;
    bool stale = false;
    // Credentials were given and did not check: the answer waits kFailurePause.
    bool failed = false;
    // The credentials were malformed: answered with 400, not counted as a failure.
    bool badRequest = false;
    // The packet filter is to drop this address with a rule at that position.
    std::string dropAddress;
    uint32_t dropPosition = 0;
};

// Malformed: the header's count ("nc") is no count (not 1 to 16 hexadecimal digits above zero):
// a bad request, whatever the password, never a failed login.
enum class DigestResult { NoCredentials, Success, Stale, Failure, Malformed };

// One digest check of the request (its method and whole URI) against the user's HA1 and the
// nonces given: no credentials (no digest header or no user name in it), success, a stale nonce,
// or a failure (another user name, a response that the user's credentials do not make). The
// right credentials on a nonce that admits no more (never given, too old, lost from the table,
// its count used already) are stale: never a wrong password.
DigestResult check_digest_auth(MHD_Connection* connection, const WebUser& user, const std::string& method,
                               const std::string& requestUri, DigestNonces& nonces);
// A new session id: 32 upper-case hexadecimal digits from the secure random generator.
std::string NewSessionId();

// The address of the client the request comes from: the proxy's client for the daemon's peer,
// or the peer itself when the proxy knows none.
std::string RealClient(MHD_Connection* connection, WebServer& server);

// The session step, under the request lock: finds or makes the record's session and checks its
// credentials. A successful login gives the session a new id, which the answer's cookie carries.
SessionStep get_session(MHD_Connection* connection, WebServer& server, ConnectionInfo& record,
                        const std::string& method);

// Counts a failed login of the client, under the request lock. The fourth in a row blocks it:
// the session (when given) is freed, the proxy refuses the address from then on, and unless the
// address is the unit's own the step names the packet filter rule to ask for.
void CountLoginFailure(WebServer& server, const std::string& client, SessionInfo* session, SessionStep& step);

// The rest of a step that admitted nothing, outside the request lock: asks for the packet filter
// rule, waits after a failure, then queues the challenge (or answers no).
MHD_Result AnswerWithoutSession(MHD_Connection* connection, WebServer& server, const SessionStep& step);
// Asks for the packet filter rule the step names, if it names one.
void AskPacketFilter(WebServer& server, const SessionStep& step);

}  // namespace Gateway::Web
