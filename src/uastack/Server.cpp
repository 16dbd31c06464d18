/*
 * Runs an OPC UA server on one thread of control: a listening socket, a record per connection with
 * its secure channel and outbox, and the session, subscription, pending call and timer tables
 * around them. Startup opens the sockets, the caller then repeats Iterate, and Shutdown closes
 * what is left. In an iteration received bytes go through the channel into HandleRequest, which
 * finds the service by its encoding id and encodes the answer; the channel puts it into the
 * connection's outbox, and Flush sends it. Answers made later come back by channel id through
 * SendDeferred. Closing a channel marks it first; its record stays in the table until Iterate
 * erases it or Shutdown clears the table, so pointers to it hold during an iteration.
 */
#include "uastack/Server.h"

#include "uastack/FacadeValues.h"
#include "uastack/NodeServices.h"
#include "uastack/ServerObject.h"
#include "uastack/StatusCodes.h"
#include "uastack/SubscriptionServices.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <tuple>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Gateway::OpcUaStack {

namespace {
const char* const kApplicationUri = "urn:lumox:opcua-server";
const char* const kProductUri = "urn:lumox";
const char* const kApplicationName = "lumox OPC UA Server";
const char* const kPolicyBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const char* const kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
const char* const kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
const char* const kAnonymousPolicyId = "anonymous";
const char* const kUserNamePolicyId = "username";
// The longest wait inside Iterate, and also the largest delay it returns to its caller.
constexpr int64_t kMaxWaitMs = 50;
// Accept reports when it used up this number, so that Iterate asks to be called again at once.
constexpr int kAcceptsPerIteration = 16;
// Bound for one outbox whose socket takes no more bytes. Requests stop being read at
// kWaitingOutput, far below this, so it is reached by a very large answer or by answers that were
// deferred.
constexpr size_t kMaxOutbox = 16 * 1024 * 1024;
// Answers that wait for a client beyond this stop the reading of its requests until they left:
// a client that sends and does not read holds no more than this (and one answer) in the server.
constexpr size_t kWaitingOutput = 64 * 1024;
// Answers that wait for all clients together beyond this close the connection whose answers
// moved least recently (its client reads nothing).
constexpr size_t kWaitingOutputTotal = 32 * 1024 * 1024;
// An empty outbox keeps its buffer up to this size for the next answers.
constexpr size_t kKeptOutbox = 256 * 1024;
// Memory that clients left (their sessions' items, their connections' buffers) goes back to the
// system at most this often.
constexpr int64_t kTrimIntervalMs = 1000;
// Room for the response's type id and header besides what the service writes.
constexpr size_t kResponseHeaderRoom = 64;
// Where an encoded response header holds its time (Int64) and its service result (UInt32).
constexpr size_t kHeaderTimestampAt = 0;
// The time takes 8 bytes and the request handle after it 4, so the result starts at 0 + 8 + 4 =
// 12. HandleRequest patches both places in the finished buffer, which works because none of the
// fields before them varies in length.
constexpr size_t kHeaderResultAt = 12;

// Writes the low byte first and overwrites in place: the value 0x0102 with 4 bytes becomes 02 01
// 00 00. The caller guarantees that many bytes at the target.
void PutLittleEndian(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string ToStd(const UA_String& s) {
    return s.length ? std::string(reinterpret_cast<const char*>(s.data), s.length) : std::string();
}

// The buffer is zeroed and one byte larger than the size passed on, so a name that was cut off
// still ends in a zero byte.
std::string HostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

// Text of nothing but white space gives an empty string, which ParseUsers takes as a line to skip.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

void StackLog(const UA_Logger* logger, UA_LogLevel level, UA_LogCategory category, const char* fmt, ...) {
    if (!logger || !logger->log) return;
    va_list ap;
    va_start(ap, fmt);
    logger->log(logger->context, level, category, fmt, ap);
    va_end(ap);
}

// One accepted client. The epoll registration holds a plain pointer to this record, so its address
// must not change while the socket is registered; that is why the table holds it through a
// unique_ptr.
struct Server::Connection {
    int fd = -1;
    std::string peer;
    std::unique_ptr<SecureChannel> channel;
    std::vector<uint8_t> outbox;
    uint32_t watched = EPOLLIN;    // what the readiness descriptor waits for
    int64_t outboxMovedMs = 0;     // when its outbox was last empty or sent some
    // Takes requests: its answers do not wait beyond the bound.
    bool Reading() const { return !channel->Paused() && outbox.size() < kWaitingOutput; }
};

namespace {
// A configured 0 means that nothing was set: 100 sessions here, and one hour (3600000 ms) for the
// time-out below.
uint32_t SessionLimit(const UA_ServerConfig& c) { return c.maxSessions ? c.maxSessions : 100; }
double SessionTimeoutLimit(const UA_ServerConfig& c) { return c.maxSessionTimeout > 0 ? c.maxSessionTimeout : 3600000.0; }
// The configured limits; those left 0 keep their defaults.
OperationLimits OperationsOf(const UA_ServerConfig& c) {
    OperationLimits l;
    ForEachOperationLimit(c, l, [](const auto& configured, auto& limit) {
        if (configured != 0) limit = configured;
    });
    return l;
}
// Starts from the defaults of SubscriptionLimits and replaces what is configured. A maximum
// keep-alive count of 0 leaves both keep-alive bounds alone. Otherwise the minimum is at least 1
// and wins over a smaller maximum: 5 and 3 configured give 5 and 5.
SubscriptionLimits LimitsOf(const UA_ServerConfig& c, const OperationLimits& operations) {
    SubscriptionLimits l;
    if (c.keepAliveCountLimits.max > 0) {
        l.minKeepAliveCount = std::max<uint32_t>(1, c.keepAliveCountLimits.min);
        l.maxKeepAliveCount = std::max(l.minKeepAliveCount, c.keepAliveCountLimits.max);
    }
    l.maxMonitoredItemsPerCall = operations.maxMonitoredItemsPerCall;
    const auto take = [](UA_UInt32 configured, size_t& bound) {
        if (configured != 0) bound = configured;
    };
    take(c.maxSubscriptions, l.maxSubscriptions);
    take(c.maxSubscriptionsPerSession, l.maxSubscriptionsPerSession);
    take(c.maxSubscriptionsPerAnonymousSession, l.maxSubscriptionsPerAnonymousSession);
    take(c.maxMonitoredItems, l.maxMonitoredItems);
    take(c.maxMonitoredItemsPerSession, l.maxMonitoredItemsPerSession);
    take(c.maxMonitoredItemsPerAnonymousSession, l.maxMonitoredItemsPerAnonymousSession);
    // A session's bounds within the server's.
    l.maxSubscriptionsPerSession = std::min(l.maxSubscriptionsPerSession, l.maxSubscriptions);
    // The order of these four lines matters, as each bound is cut to one that was cut before. With
    // 10 subscriptions for the server, 50 per session and 20 per anonymous session, the session
    // gets 10 and then the anonymous session 10 as well.
    l.maxSubscriptionsPerAnonymousSession = std::min(l.maxSubscriptionsPerAnonymousSession, l.maxSubscriptionsPerSession);
    l.maxMonitoredItemsPerSession = std::min(l.maxMonitoredItemsPerSession, l.maxMonitoredItems);
    l.maxMonitoredItemsPerAnonymousSession =
        std::min(l.maxMonitoredItemsPerAnonymousSession, l.maxMonitoredItemsPerSession);
    return l;
}
BuildInfo BuildOf(const UA_ServerConfig& c) {
    BuildInfo b;
    b.productUri = ToStd(c.buildInfo.productUri);
    b.manufacturerName = ToStd(c.buildInfo.manufacturerName);
    b.productName = ToStd(c.buildInfo.productName);
    b.softwareVersion = ToStd(c.buildInfo.softwareVersion);
    b.buildNumber = ToStd(c.buildInfo.buildNumber);
    b.buildDate.ticks = c.buildInfo.buildDate;
    return b;
}
// The host of a socket address, without its port.
std::string HostText(const sockaddr* a, socklen_t len) {
    // Asks for the numeric form, so no name lookup can delay the server. The text also serves as
    // the key by which MakeRoom counts the connections of an address.
    char host[NI_MAXHOST] = {};
    if (getnameinfo(a, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return host;
}
// "host:port" of a socket address, the host in brackets for IPv6.
std::string AddressText(const sockaddr* a, socklen_t len) {
    char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
    if (getnameinfo(a, len, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "?";
    return a->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}
}  // namespace

// Takes over the configuration, derives the limits from it and ties the parts together with
// callbacks. No socket is opened here; that is left to Startup, so nodes, namespaces and timers
// can be added before.
Server::Server(UA_ServerConfig& config)
    : config_(config), repeats_(&config_.logger), operations_(OperationsOf(config)), build_(BuildOf(config)), startTime_(DateTime::Now()),
      browsePoints_(operations_.maxBrowseContinuationPoints),
      historyPoints_(operations_.maxHistoryContinuationPoints),
      sessions_(SessionLimit(config), SessionTimeoutLimit(config)) {
    // The strings and other memory of the configuration now belong to config_, which the
    // destructor cleans. Zeroing the caller's struct keeps a later clean of it from freeing the
    // same memory twice.
    std::memset(&config, 0, sizeof(config));
    // A size of 0 becomes 65535, and anything below kMinBufferSize is raised to it.
    limits_.sendBufferSize = std::max<uint32_t>(config_.sendBufferSize ? config_.sendBufferSize : 65535, kMinBufferSize);
    limits_.receiveBufferSize =
        std::max<uint32_t>(config_.receiveBufferSize ? config_.receiveBufferSize : 65535, kMinBufferSize);
    limits_.maxWaitingOutput = kWaitingOutput;
    // The position in this list is the namespace index: 0 is the OPC UA namespace, 1 the
    // application's own, and AddNamespace continues from 2.
    namespaces_ = {"http://opcfoundation.org/UA/", kApplicationUri};
    // The manager knows neither the nodes nor the connections. It reads values through the first
    // callback and hands over finished answers through the second, with the ids of the channel and
    // of the request they belong to.
    subscriptions_ = std::make_unique<SubscriptionManager>(
        LimitsOf(config_, operations_),
        [this](const ReadValueId& id, TimestampsToReturn timestamps) { return nodes_.Read(id, timestamps); },
        [this](uint32_t channelId, uint32_t requestId, ServiceResponse&& response) {
            SendDeferred(channelId, requestId, std::move(response));
        });
    calls_ = std::make_unique<PendingCalls>([this](uint32_t channelId, uint32_t requestId, ServiceResponse&& response) {
        SendDeferred(channelId, requestId, std::move(response));
    });
    // Lets the subscription manager sacrifice a session; the result tells whether there was one to
    // end. The log line is written before Close because it uses the session's fields, and the
    // session is not touched afterwards.
    subscriptions_->SetSessionEnder([this](const NodeId& id) {
        Session* s = sessions_.FindById(id);
        if (!s) return false;
        Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION,
            "session %s of %s, without a channel for %.0f s, ended to make room for the subscriptions of another",
            s->sessionId.ToString().c_str(), s->address.c_str(), static_cast<double>(NowMs() - s->lastActivityMs) / 1000.0);
        sessions_.Close(s->authenticationToken);
        return true;
    });
    // Subscriptions and continuation points are kept outside the session table, by session id.
    // This hook removes them along with the session; without it they would outlive their owner.
    sessions_.SetCloseHook([this](const Session& s) {
        // What its subscriptions held goes back to the system soon.
        if (subscriptions_->SessionClosed(s.sessionId) > 0) trimDue_ = true;
        browsePoints_.SessionClosed(s.sessionId);
        historyPoints_.SessionClosed(s.sessionId);
    });
    RegisterCoreServices();
    RegisterNodeServices(*this, nodes_);
    RegisterServerObject(*this, nodes_);
    RegisterSubscriptionServices(*this, *subscriptions_);
    RegisterHistoryService(*this, history_);
}

// The order counts: Shutdown still needs the channels, the sessions and the logger. The hook is
// dropped next because it reaches into other members, which may be destroyed before the session
// table. The configuration goes last, since its logger is used until then.
Server::~Server() {
    Shutdown();
    sessions_.SetCloseHook(nullptr);
    UA_ServerConfig_clean(&config_);
}

const char* Server::ApplicationUri() { return kApplicationUri; }

// A monotonic clock, so setting the system time neither expires sessions nor stalls timers. The
// values can be compared with each other but are no calendar time; timestamps sent to clients come
// from DateTime::Now.
int64_t Server::NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Goes through the logger of repeats_, the same one the channels are given, so that repeated
// messages are handled in one place. Iterate calls its Flush regularly.
void Server::Log(UA_LogLevel level, UA_LogCategory category, const char* fmt, ...) {
    if (!config_.logger.log) return;
    const UA_Logger* logger = repeats_.Logger();
    va_list ap;
    va_start(ap, fmt);
    logger->log(logger->context, level, category, fmt, ap);
    va_end(ap);
}

// Adding a known URI again returns its existing index. Entries are appended, so indexes handed out
// earlier stay valid.
uint16_t Server::AddNamespace(const std::string& uri) {
    for (size_t i = 0; i < namespaces_.size(); ++i)
        if (namespaces_[i] == uri) return static_cast<uint16_t>(i);
    namespaces_.push_back(uri);
    return static_cast<uint16_t>(namespaces_.size() - 1);
}

// Rebuilds the user list from entries of the form name:hash, separated by semicolons or line
// breaks. The text "op:h1; view:h2" gives two users, with the blanks around each part removed. The
// split is at the first colon, so the hash may contain colons itself, but no part can contain a
// semicolon.
void Server::ParseUsers() {
    users_.clear();
    std::string text = ToStd(config_.userCredentials);
    std::replace(text.begin(), text.end(), ';', '\n');
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        // An entry needs a colon with something on both sides: "op", ":h1" and "op:" are skipped
        // with a warning, and the remaining entries still count.
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
            Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SERVER, "ignoring a malformed user entry");
            continue;
        }
        users_.push_back({Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))});
    }
}

// Prepares the users and the server's identity first and opens the sockets last, so a
// configuration error returns before anything listens. On a failure after that the socket is
// closed again and listenFd_ stays negative, so Startup can be tried once more.
uint32_t Server::Startup() {
    if (listenFd_ >= 0) return Status::BadInvalidState;
    ParseUsers();
    // Startup goes on regardless: the session table has its own upper bound, and the warning tells
    // the operator that the configured value is not the one in force.
    if (config_.maxSessionTimeout > sessions_.MaxTimeoutMs())
        Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION, "session time-out of %.0f ms configured: sessions get at most %.0f ms",
            config_.maxSessionTimeout, sessions_.MaxTimeoutMs());
    // A configured certificate comes before the pki directory. With neither, the identity stays
    // empty: anonymous clients can still be served if they are allowed, while CheckIdentity
    // refuses each password for want of a key.
    try {
        if (config_.serverCertificate.length) {
            identity_.certificate.assign(config_.serverCertificate.data,
                                         config_.serverCertificate.data + config_.serverCertificate.length);
            identity_.key = LoadPrivateKeyPem(
                ByteString(config_.privateKey.data, config_.privateKey.data + config_.privateKey.length));
        } else if (config_.pkiDirectory.length) {
            identity_ = LoadOrCreateServerIdentity(ToStd(config_.pkiDirectory), kApplicationUri, HostName());
            Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SECURITYPOLICY, "server certificate %s %s",
                identity_.created ? "created in" : "loaded from", ToStd(config_.pkiDirectory).c_str());
        } else {
            Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SECURITYPOLICY,
                "no server certificate and no pki directory: password logins cannot succeed");
        }
    } catch (const std::exception& e) {
        Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SECURITYPOLICY, "server certificate: %s", e.what());
        // Without a key no password can be checked: with users configured nobody could log in.
        if (!users_.empty()) return Status::BadConfigurationError;
        // The certificate may already be set when loading its key throws. Resetting both keeps the
        // endpoints from announcing a certificate whose private key the server does not have.
        identity_ = ServerIdentity{};
    }

    // Every IPv4 address unless a host is configured; then only the addresses of that host.
    std::string host = ToStd(config_.customHostname);
    // The wildcard address means the same as no host. A null host together with AI_PASSIVE makes
    // getaddrinfo return the address that covers every interface.
    if (host == "0.0.0.0") host.clear();
    addrinfo hints{};
    hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.port);
    if (const int e = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); e != 0) {
        Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_NETWORK, "cannot listen on %s: %s", host.c_str(), gai_strerror(e));
        return Status::BadCommunicationError;
    }
    // A name with IPv4 and IPv6 addresses: its IPv4 address first.
    std::vector<addrinfo*> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) addresses.push_back(a);
    // The partition is stable, so within IPv4 and within the rest the resolver's order of
    // preference is kept.
    std::stable_partition(addresses.begin(), addresses.end(), [](const addrinfo* a) { return a->ai_family == AF_INET; });
    int fd = -1;
    std::string failure;
    // Tries the addresses in turn and keeps the first that can be bound and listened on. A valid
    // fd doubles as the mark that one was found; a failed attempt sets it back to -1. The text in
    // failure is that of the last attempt.
    for (addrinfo* a : addresses) {
        if (fd >= 0) break;
        // Accept calls accept4 until it fails, which would block the whole server on a blocking
        // socket.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = strerror(errno);
            continue;
        }
        int one = 1;
        // Allows a restarted server to bind its port while connections of the previous run are
        // still in the TIME_WAIT state.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            failure = AddressText(a->ai_addr, a->ai_addrlen) + ": " + strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    // The pointers in addresses lead into this list, so it is freed only once the loop is done
    // with them.
    freeaddrinfo(found);
    if (fd < 0) {
        Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_NETWORK, "cannot listen on port %u: %s", config_.port, failure.c_str());
        return Status::BadCommunicationError;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    // Asks for the address really bound: with port 0 configured the system chooses a free port,
    // which is then stored in listenPort_ and logged.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    listenFd_ = fd;
    readyFd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.ptr = nullptr;   // the listening socket; connections carry their record
    // Not fatal: with readyFd_ at -1 Iterate builds a list for poll in each round instead, and
    // Watch and CloseConnection skip their epoll calls.
    if (readyFd_ < 0 || epoll_ctl(readyFd_, EPOLL_CTL_ADD, fd, &listening) != 0) {
        Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_NETWORK, "cannot watch the sockets: %s", strerror(errno));
        if (readyFd_ >= 0) close(readyFd_);
        readyFd_ = -1;
    }
    listenPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_NETWORK, "listening on opc.tcp://%s, %zu user(s), anonymous %s",
        AddressText(reinterpret_cast<sockaddr*>(&bound), len).c_str(), users_.size(),
        AnonymousAllowed() ? "accepted" : "refused");
    return Status::Good;
}

// Can be called repeatedly, as the destructor does after an explicit call: with no listening
// socket and no connections it returns at once.
uint32_t Server::Shutdown() {
    if (listenFd_ < 0 && connections_.empty()) return Status::Good;
    for (auto& c : connections_) {
        if (!c->channel->IsClosed()) c->channel->Shutdown(c->outbox, Status::BadShutdown, "server shut down");
        // One attempt without blocking: what the socket does not take now is lost when it is
        // closed on the next line.
        Flush(*c);
        CloseConnection(*c);
    }
    connections_.clear();
    // Sessions are cleared after the channels, because a closing channel still looks up the
    // sessions it carried.
    sessions_.Clear();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    if (readyFd_ >= 0) close(readyFd_);
    readyFd_ = -1;
    Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_NETWORK, "server shut down");
    return Status::Good;
}

// Returns true when it used its full number of turns and more clients may be waiting, false once
// accept4 has nothing more to give or fails. Refused connections use up a turn too.
bool Server::Accept(int64_t nowMs) {
    // A few at a time: the connections accepted before send their Hello before a flood of new
    // ones makes them the oldest that have sent none.
    for (int accepted = 0; accepted < kAcceptsPerIteration; ++accepted) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return false;
        int one = 1;
        // Answers are often small; without this the system may hold them back until earlier data
        // is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->peer = AddressText(reinterpret_cast<sockaddr*>(&peer), len);
        // The counter gives each connection a new channel id. Sessions, subscriptions and pending
        // calls refer to their channel by this number, not by a pointer, so they can outlast the
        // connection.
        c->channel = std::make_unique<SecureChannel>(nextChannelId_++, limits_, static_cast<ServiceHandler&>(*this), repeats_.Logger(), nowMs);
        c->channel->SetPeerAddress(HostText(reinterpret_cast<sockaddr*>(&peer), len));
        c->outboxMovedMs = nowMs;
        // The new connection is not in the table yet, so MakeRoom can neither count nor choose it.
        // For the same reason a refused one is closed directly: it has no epoll registration to
        // remove.
        if (!MakeRoom(nowMs)) {
            c->channel->Shutdown(c->outbox, Status::BadTcpNotEnoughResources, "too many connections");
            Flush(*c);
            close(fd);
            continue;
        }
        Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_NETWORK, "connection %u from %s", c->channel->Id(), c->peer.c_str());
        if (readyFd_ >= 0) {
            epoll_event readable{};
            readable.events = EPOLLIN;
            // The pointer stays good when the unique_ptr moves into the table below and when the
            // table grows, since the record itself does not move.
            readable.data.ptr = c.get();
            epoll_ctl(readyFd_, EPOLL_CTL_ADD, fd, &readable);
        }
        connections_.push_back(std::move(c));
    }
    return true;
}

// Makes sure one more connection fits and returns false if none can be given up. Closed channels
// that still wait to be erased do not count. A configured maximum of 0 stands for 100.
bool Server::MakeRoom(int64_t nowMs) {
    const uint32_t maxChannels = config_.maxSecureChannels ? config_.maxSecureChannels : 100;
    size_t live = 0;
    std::map<std::string, size_t> perAddress;
    for (const auto& c : connections_) {
        if (c->channel->IsClosed()) continue;
        ++live;
        ++perAddress[c->channel->PeerAddress()];
    }
    if (live < maxChannels) return true;
    // A connection without an activated session goes, in this order:
    //  - one idle for kYoungConnectionMs or longer: one still waiting for its Hello first, then
    //    one waiting to open its channel, then an open channel; within each one from the address
    //    that holds the most connections, the one idle longest;
    //  - one that has not opened its channel yet, beyond the kYoungKept newest of them (the
    //    oldest first): a flood of silent connections gives way to itself;
    //  - an open channel without a session, the one idle longest (a client logging in is the
    //    least idle of them).
    // The newest few connections that have not opened their channel stay: a client that takes
    // every place as soon as it is free does not close a new client's connection while it
    // sends its Hello and opens its channel. Channels with an activated session stay.
    using Key = std::tuple<int, int, size_t, int64_t>;
    // Tuples compare from left to right and the greatest key goes, so a later part matters only
    // when those before it are equal. For example {3, 2, 1, 20000} is chosen before {3, 0, 40,
    // 90000}: both were idle for long, but the first has not sent its Hello.
    Connection* gone = nullptr;
    Key goneKey{};
    size_t youngWaiting = 0;   // young connections not open yet, from the newest
    // New connections are appended to the table, so walking it backwards meets the newest first.
    // That makes the first kYoungKept young ones the newest, and those are spared.
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        Connection* c = it->get();
        const SecureChannel& channel = *c->channel;
        if (channel.IsClosed()) continue;
        const bool open = channel.GetState() == SecureChannel::State::Open;
        if (open && sessions_.HasActivatedOn(channel.Id())) continue;
        // 2 waits for the Hello, 1 waits to open its channel, 0 is open: the less a client has
        // achieved, the higher the rank.
        const int rank = channel.GetState() == SecureChannel::State::AwaitHello ? 2 : open ? 0 : 1;
        const int64_t idle = nowMs - channel.LastReceivedMs();
        // Tier 3 is for connections idle for kYoungConnectionMs or longer; the younger ones get 2
        // or 1 below, or are skipped.
        int tier = 3;
        if (idle < kYoungConnectionMs) {
            if (open) tier = 1;
            else if (++youngWaiting > kYoungKept) tier = 2;
            else continue;
        }
        const Key key{tier, tier == 1 ? 0 : rank, perAddress[channel.PeerAddress()], idle};
        // Strictly greater: between equal keys the one met first stays chosen, which is the newer
        // connection.
        if (!gone || key > goneKey) {
            gone = c;
            goneKey = key;
        }
    }
    // Each live connection either carries an activated session or is among the newest that are
    // still opening, so the newcomer is refused instead.
    if (!gone) return false;
    // Closes only the channel. The record and its socket remain until Iterate has tried to send
    // the message and erases them, so the table does not change while Accept is running. The place
    // counts as free at once, because closed channels are not counted.
    gone->channel->Shutdown(gone->outbox, Status::BadTcpNotEnoughResources,
                            gone->channel->GetState() == SecureChannel::State::Open
                                ? "connection table full: the channel without a session idle longest makes room"
                                : "connection table full: a connection that has not opened its channel makes room",
                            UA_LOGLEVEL_INFO);
    return true;
}

// Reads until the socket is empty, the channel closes or the answers pile up. Each portion is
// processed at once and its answers are appended to the outbox, so the test at the top of the loop
// sees their size before the next read.
void Server::ReadFrom(Connection& c, int64_t nowMs) {
    // Straight into the channel's receive buffer: one read takes what the socket holds.
    for (;;) {
        // Its answers wait: what it sends more waits in the socket (and then in the client).
        if (!c.Reading()) return;
        size_t room = 0;
        uint8_t* into = c.channel->ReceiveRoom(room);
        const ssize_t n = recv(c.fd, into, room, 0);
        if (n > 0) {
            c.channel->Received(static_cast<size_t>(n), c.outbox, nowMs);
            if (c.channel->IsClosed()) return;
            // Less than there was room for: the socket is empty (more coming later makes it
            // readable again).
            if (static_cast<size_t>(n) < room) return;
            continue;
        }
        // A signal interrupted the call before any data came; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Peer closed or failed: drop the channel without a message.
        if (!c.channel->IsClosed()) {
            // The peer is gone, so the closing message goes into a buffer that is thrown away.
            // With the outbox cleared as well, Iterate can erase the connection in this same
            // round.
            std::vector<uint8_t> ignored;
            // A client's ordinary way to go (a reconnect flood is thousands of them).
            c.channel->Shutdown(ignored, Status::BadConnectionClosed, "connection closed by the peer", UA_LOGLEVEL_INFO);
            c.outbox.clear();
        }
        return;
    }
}

// Keeps the epoll registration in step with the connection's state and makes a system call only
// when it changed. With 70000 bytes waiting, above the 65536 of kWaitingOutput, EPOLLIN is left
// out; otherwise unread requests would wake epoll_wait again and again with nothing done about
// them.
void Server::Watch(Connection& c) {
    const uint32_t events = (c.Reading() ? EPOLLIN : 0u) | (c.outbox.empty() ? 0u : EPOLLOUT);
    if (readyFd_ < 0 || events == c.watched) return;
    epoll_event wanted{};
    wanted.events = events;
    wanted.data.ptr = &c;
    // The new mask is remembered only on success, so after a failure the next call tries again.
    if (epoll_ctl(readyFd_, EPOLL_CTL_MOD, c.fd, &wanted) == 0) c.watched = events;
}

// Closes connections one by one, the one whose outbox has stood still longest first, until the sum
// is within the bound. 512 clients with 64 KiB each are exactly 32 MiB and still fit; with 600 of
// them 88 would be closed. Each turn closes one channel and closed ones are not chosen again, so
// the loop ends.
void Server::BoundWaitingOutput() {
    size_t waiting = 0;
    for (const auto& c : connections_) waiting += c->outbox.size();
    while (waiting > kWaitingOutputTotal) {
        Connection* stuck = nullptr;
        for (const auto& c : connections_)
            if (!c->outbox.empty() && !c->channel->IsClosed() && (!stuck || c->outboxMovedMs < stuck->outboxMovedMs))
                stuck = c.get();
        if (!stuck) return;
        // Taken off the sum before the outbox is cleared, as its size is gone afterwards.
        waiting -= stuck->outbox.size();
        std::vector<uint8_t> ignored;
        stuck->channel->Shutdown(ignored, Status::BadTcpNotEnoughResources,
                                 "the client at " + stuck->channel->PeerAddress() +
                                     " reads none of its answers while those of all clients exceed " +
                                     std::to_string(kWaitingOutputTotal) + " bytes");
        stuck->outbox.clear();
        ReleaseOutbox(*stuck);
    }
}

void Server::ReleaseOutbox(Connection& c) {
    if (!c.outbox.empty() || c.outbox.capacity() <= kKeptOutbox) return;
    // Swapping with a temporary frees the memory; clear would keep the whole capacity. The freed
    // block may stay in the heap, hence the request for a trim.
    std::vector<uint8_t>().swap(c.outbox);
    trimDue_ = true;
}

// For a hang-up on a connection whose reading is stopped: ReadFrom would return before calling
// recv and never learn of it, and epoll would go on reporting the hang-up in each round.
void Server::Dropped(Connection& c) {
    if (c.channel->IsClosed()) return;
    std::vector<uint8_t> ignored;
    c.channel->Shutdown(ignored, Status::BadConnectionClosed, "connection closed by the peer", UA_LOGLEVEL_INFO);
    c.outbox.clear();
}

// Removes the registration while the descriptor is still valid. The field fd keeps its number, so
// the caller must discard the record right afterwards; the system may give the same number to the
// next connection.
void Server::CloseConnection(Connection& c) {
    if (readyFd_ >= 0) epoll_ctl(readyFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
}

// Sends as much as the socket takes without blocking and leaves the rest for a later round. Each
// successful send renews outboxMovedMs, by which BoundWaitingOutput tells a slow client from one
// that reads nothing.
void Server::Flush(Connection& c) {
    if (c.outbox.empty()) {
        // An empty outbox counts as moving, so a client that was idle for long does not look stuck
        // the moment it gets its next answer.
        c.outboxMovedMs = NowMs();
        ReleaseOutbox(c);
        return;
    }
    while (!c.outbox.empty()) {
        // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        const ssize_t n = send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.outbox.erase(c.outbox.begin(), c.outbox.begin() + n);
            c.outboxMovedMs = NowMs();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full and more than 16 MiB wait. The backlog is dropped together with
            // the closing message, since nothing could be sent anyway, and the empty outbox lets
            // Iterate erase the connection.
            if (c.outbox.size() > kMaxOutbox && !c.channel->IsClosed()) {
                std::vector<uint8_t> ignored;
                c.channel->Shutdown(ignored, Status::BadTcpNotEnoughResources, "client does not read its responses");
                c.outbox.clear();
            }
            return;
        }
        c.outbox.clear();   // broken connection
        return;
    }
    ReleaseOutbox(c);
}

// One round of the server: wait for sockets, read, accept, let subscriptions and channels act,
// send, tidy up, run timers. Returns the milliseconds until the next round is due, between 0 and
// 50; 0 means at once. With wait false it does not block on the sockets. Before Startup and after
// Shutdown it does nothing.
uint16_t Server::Iterate(bool wait) {
    if (listenFd_ < 0) return 0;
    int64_t now = NowMs();
    int timeout = 0;
    // The time to the next deadline, held between 0 and 50 ms: 30 ms ahead waits 30, 5000 ms ahead
    // waits 50, and a deadline already passed does not wait at all.
    if (wait) timeout = static_cast<int>(std::clamp<int64_t>(NextDeadline() - now, 0, kMaxWaitMs));

    // Work left for the next iteration (more sockets ready than one takes, connections waiting
    // to be accepted): it is due at once, whoever waits for the readiness descriptor meanwhile.
    bool workLeft = false;
    if (readyFd_ >= 0) {
        // The sockets with work, from the readiness descriptor: no list of every socket to build.
        constexpr int kEventsPerIteration = 64;
        epoll_event events[kEventsPerIteration];
        const int ready = epoll_wait(readyFd_, events, kEventsPerIteration, timeout);
        // Read again because the wait may have taken up to 50 ms, and the idle times and deadlines
        // below are measured against it.
        now = NowMs();
        bool accept = false;
        for (int i = 0; i < ready; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            // A null pointer marks the listening socket. Accepting is put off until the loop is
            // done, so MakeRoom judges the idle times after the bytes of this round have been
            // counted.
            if (!c) accept = true;
            else if ((events[i].events & (EPOLLHUP | EPOLLERR)) && !c->Reading()) Dropped(*c);
            else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadFrom(*c, now);
        }
        // A full batch means that further sockets may be ready, so the next round must not wait.
        workLeft = ready == kEventsPerIteration;
        if (accept && Accept(now)) workLeft = true;
    } else {
        // The listening socket takes entry 0, so connection i is found at entry i + 1. The loop
        // below relies on that: the table must not change between building the list and walking
        // it, and Accept therefore comes after.
        std::vector<pollfd> fds;
        fds.push_back({listenFd_, POLLIN, 0});
        for (const auto& c : connections_) {
            short events = c->Reading() ? POLLIN : 0;
            if (!c->outbox.empty()) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        now = NowMs();
        if (ready > 0) {
            const size_t existing = connections_.size();
            for (size_t i = 0; i < existing; ++i) {
                Connection& c = *connections_[i];
                if ((fds[i + 1].revents & (POLLHUP | POLLERR)) && !c.Reading()) Dropped(c);
                else if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(c, now);
            }
            if (fds[0].revents & POLLIN) Accept(now);
        }
    }
    // Sampling that stopped at its budget goes on at the next iteration, after the sockets.
    if (subscriptions_->Tick(now)) workLeft = true;
    // Runs after the subscriptions, so that notifications they have just put into an outbox leave
    // in this round. Tick may close a channel; its message is then sent by the same Flush.
    for (auto& c : connections_) {
        c->channel->Tick(now, c->outbox);
        Flush(*c);
        // Its answers left: the requests it sent meanwhile are taken.
        if (c->channel->Paused() && c->outbox.size() < kWaitingOutput) {
            // Takes up requests that were received but held back. This can fill the outbox again
            // and pause the channel once more, in which case the rest waits for the next round.
            c->channel->Resume(c->outbox, now);
            Flush(*c);
        }
    }
    // A connection goes once its channel is closed and its outbox is empty. remove_if applies the
    // predicate exactly once to each element, so closing the socket inside it happens once per
    // connection. From here on no pointer from this round's epoll events is used.
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [this](const std::unique_ptr<Connection>& c) {
                                          if (!c->channel->IsClosed() || !c->outbox.empty()) return false;
                                          Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_NETWORK, "connection %u closed",
                                              c->channel->Id());
                                          CloseConnection(*c);
                                          // Its buffers (and what it left in the heap) go back.
                                          trimDue_ = true;
                                          return true;
                                      }),
                       connections_.end());
    // A closed channel whose last bytes cannot be sent is dropped as well.
    for (auto& c : connections_) {
        if (c->channel->IsClosed()) {
            // Whatever this attempt leaves behind is discarded, so the next round finds an empty
            // outbox and erases the connection, however little its client reads.
            Flush(*c);
            c->outbox.clear();
        }
    }
    if (const size_t n = sessions_.Expire(now)) {
        counts_.sessionTimeouts += static_cast<uint32_t>(n);
        Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION, "%zu session(s) timed out", n);
    }
    calls_->Expire(now);
    repeats_.Flush(now);
    // Timer callbacks run late in the round, when the table of connections is settled; what they
    // answer goes into the outboxes and is sent right below.
    RunTimers(now);
    // What the callbacks answered (deferred method calls, among others) leaves now.
    for (auto& c : connections_) {
        if (!c->outbox.empty()) Flush(*c);
    }
    BoundWaitingOutput();
    // Comes after the last step that changes an outbox, so the registration matches what really
    // waits until the next round.
    for (auto& c : connections_) Watch(*c);
    // malloc_trim goes through the whole heap, which is too costly for each closed connection.
    // Requests are gathered in trimDue_ and served at most once per interval.
    if (trimDue_ && now - lastTrimMs_ >= kTrimIntervalMs) {
        malloc_trim(0);
        lastTrimMs_ = now;
        trimDue_ = false;
    }
    if (workLeft) return 0;
    return static_cast<uint16_t>(std::clamp<int64_t>(NextDeadline() - NowMs(), 0, kMaxWaitMs));
}

// The earliest time at which anything here has work to do; it sets how long Iterate waits. A new
// kind of timed work must be added here too, or it runs only when something else ends the wait, at
// worst after kMaxWaitMs.
int64_t Server::NextDeadline() const {
    int64_t next = std::min({sessions_.NextDeadline(), subscriptions_->NextDeadline(), calls_->NextDeadline()});
    for (const auto& c : connections_) next = std::min(next, c->channel->NextDeadline());
    for (const auto& [id, t] : timers_) next = std::min(next, t.nextMs);
    if (trimDue_) next = std::min(next, lastTrimMs_ + kTrimIntervalMs);
    return next;
}

void Server::RunTimers(int64_t nowMs) {
    // The ids are collected first and looked up again one by one, because a callback may add or
    // remove timers, which would upset an iteration over the map.
    std::vector<uint64_t> due;
    for (const auto& [id, t] : timers_)
        if (t.nextMs <= nowMs) due.push_back(id);
    for (uint64_t id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;   // removed by an earlier callback
        Timer& t = it->second;
        // Keeps the rhythm when a call is a little late and skips the runs that were missed. With
        // an interval of 100 and a run due at 1000, a call at 1030 sets 1100; a call at 1250 finds
        // 1100 already past and sets 1350. The time is set before the callback runs, so a change
        // of the interval made inside it is not overwritten.
        t.nextMs += static_cast<int64_t>(t.intervalMs);
        if (t.nextMs <= nowMs) t.nextMs = nowMs + static_cast<int64_t>(t.intervalMs);
        TimerCallback cb = t.callback;   // the callback may remove its own timer
        cb();
    }
}

uint32_t Server::AddRepeatedCallback(TimerCallback cb, double intervalMs, uint64_t& id) {
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // intervals.
    if (!cb || !(intervalMs > 0)) return Status::BadInvalidArgument;
    const uint64_t newId = nextTimerId_++;
    // The first run comes one full interval from now, not at once.
    timers_[newId] = Timer{std::move(cb), intervalMs, NowMs() + static_cast<int64_t>(intervalMs)};
    id = newId;
    return Status::Good;
}

uint32_t Server::ChangeRepeatedCallbackInterval(uint64_t id, double intervalMs) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return Status::BadNotFound;
    if (!(intervalMs > 0)) return Status::BadInvalidArgument;
    it->second.intervalMs = intervalMs;
    // The new interval starts counting now; what had passed of the old one is forgotten.
    it->second.nextMs = NowMs() + static_cast<int64_t>(intervalMs);
    return Status::Good;
}

// An unknown id is ignored. A callback may remove its own timer, since RunTimers runs a copy of
// it.
void Server::RemoveCallback(uint64_t id) { timers_.erase(id); }

// ---- service dispatch ------------------------------------------------------------------

void Server::SendDeferred(uint32_t channelId, uint32_t requestId, ServiceResponse&& response) {
    // Searches by id, because the connection may be gone by the time the answer is ready; the
    // answer is then dropped without an error. Otherwise it is put into the outbox, and Iterate
    // sends it.
    for (auto& c : connections_) {
        if (c->channel->Id() != channelId) continue;
        c->channel->SendDeferred(requestId, response, c->outbox);
        return;
    }
}

// Decodes the header, finds the service, checks the session and lets the service encode its part.
// A failure on the way is answered by a ServiceFault. No StackError or standard exception of a
// service leaves this method, as the channel that calls it relies on.
void Server::HandleRequest(SecureChannel& channel, uint32_t requestId, uint32_t requestEncodingId, Decoder& in,
                           ServiceResponse& response) {
    RequestHeader header;
    const int64_t now = NowMs();
    // Replaces whatever the body holds so far, including a half-encoded response, so a client gets
    // either a complete response or a fault. It also counts the request as rejected.
    auto fault = [&](uint32_t status) {
        ++counts_.rejectedRequests;
        ServiceFault f;
        f.responseHeader.timestamp = DateTime::Now();
        f.responseHeader.requestHandle = header.requestHandle;
        f.responseHeader.serviceResult = StatusCode{status};
        response.encodingId = ServiceFault::kBinaryEncodingId;
        response.body.clear();
        Encoder e(response.body);
        e.Put(f);
    };
    try {
        in.Get(header);
    } catch (const DecodeError& e) {
        fault(e.Status());
        return;
    }
    response.requestHandle = header.requestHandle;
    const ServiceEntry* entry = registry_.Find(requestEncodingId);
    if (!entry) {
        Log(UA_LOGLEVEL_DEBUG, UA_LOGCATEGORY_SERVER, "unsupported service request %u", requestEncodingId);
        fault(Status::BadServiceUnsupported);
        return;
    }
    Session* session = nullptr;
    if (entry->needsSession) {
        session = sessions_.Find(header.authenticationToken);
        // The order of the checks decides which error the client sees: unknown session, not
        // activated, then bound to another channel. The activity time is renewed only after all
        // three, so a request on the wrong channel does not keep a session alive.
        if (!session) return fault(Status::BadSessionIdInvalid);
        if (!session->activated) return fault(Status::BadSessionNotActivated);
        if (session->channelId != channel.Id()) return fault(Status::BadSecureChannelIdInvalid);
        session->lastActivityMs = now;
    }
    // The largest response the client and the server take, less the room of its header.
    size_t maxResponse = operations_.maxResponseMessageSize;
    // A 0 in this list means no limit from that side. With 4000000 for the server, 0 for the
    // channel and 65536 for the session the smallest is 65536, and 65472 remain for the service.
    for (const size_t other : {static_cast<size_t>(channel.MaxResponseSize()),
                               static_cast<size_t>(session ? session->maxResponseMessageSize : 0)})
        if (other != 0 && other < maxResponse) maxResponse = other;
    // The sizes are unsigned: without the test a limit below the 64 bytes of header room would
    // wrap around to a huge one. The 1 that stands in lets practically no response through.
    maxResponse = maxResponse > kResponseHeaderRoom ? maxResponse - kResponseHeaderRoom : 1;
    // The response header first, its time and result filled in once the service is done (both
    // have fixed places in it), and the service's part right after it, in the same buffer.
    response.body.clear();
    Encoder out(response.body);
    ResponseHeader rh;
    rh.requestHandle = header.requestHandle;
    // Encoded with an empty time and a good result only to take up its place; both are overwritten
    // at the end.
    out.Put(rh);
    const size_t headerSize = response.body.size();
    uint32_t status = Status::Good;
    try {
        ServiceCall call{channel, session, header, now, requestId};
        // The service writes behind the header in the same buffer, so the bound for the buffer is
        // the service's share plus the header already there.
        call.maxResponseSize = maxResponse + headerSize;
        status = entry->function(call, in, out);
        // A service that answers later leaves nothing to send now, and the bytes encoded so far
        // are not used. If it reports an error all the same, this branch is passed over and the
        // fault goes out at once.
        if (call.deferred && !StatusCode{status}.IsBad()) {
            response.deferred = true;
            return;
        }
        if (!StatusCode{status}.IsBad() && call.ResponseTooLarge(out)) status = Status::BadResponseTooLarge;
    } catch (const StackError& e) {
        // The error carries the status meant for the client. Other exceptions are logged with
        // their text, while the client only learns of an internal error.
        status = e.Status();
    } catch (const std::exception& e) {
        Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SERVER, "service %u failed: %s", requestEncodingId, e.what());
        status = Status::BadInternalError;
    }
    if (status == Status::BadResponseTooLarge)
        Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SERVER, "service %u: response larger than %zu bytes refused",
            requestEncodingId, maxResponse + kResponseHeaderRoom);
    if (StatusCode{status}.IsBad()) return fault(status);
    response.encodingId = entry->responseEncodingId;
    PutLittleEndian(response.body.data() + kHeaderTimestampAt, static_cast<uint64_t>(DateTime::Now().ticks), 8);
    PutLittleEndian(response.body.data() + kHeaderResultAt, status, 4);
}

// Sessions outlive their channel: a client can open a new one and activate its session there, and
// ActivateSession then attaches the subscriptions again. Answers still pending for this channel
// have nowhere to go, so both tables are told of it as well.
void Server::ChannelClosed(SecureChannel& channel) {
    // The sessions it leaves behind sample nothing until a client takes them up again.
    for (const NodeId& session : sessions_.ChannelClosed(channel.Id())) subscriptions_->Detach(session);
    subscriptions_->ChannelClosed(channel.Id());
    calls_->ChannelClosed(channel.Id());
}

// The first argument tells HandleRequest whether to require an activated session. ActivateSession
// and CloseSession pass false although they work on one: the session may not be activated yet, and
// the check would refuse it. They look it up themselves.
void Server::RegisterCoreServices() {
    using namespace std::placeholders;
    registry_.Register<GetEndpointsRequest, GetEndpointsResponse>(false, std::bind(&Server::GetEndpoints, this, _1, _2, _3));
    registry_.Register<FindServersRequest, FindServersResponse>(false, std::bind(&Server::FindServers, this, _1, _2, _3));
    registry_.Register<CreateSessionRequest, CreateSessionResponse>(false, std::bind(&Server::CreateSession, this, _1, _2, _3));
    registry_.Register<ActivateSessionRequest, ActivateSessionResponse>(
        false, std::bind(&Server::ActivateSession, this, _1, _2, _3));
    registry_.Register<CloseSessionRequest, CloseSessionResponse>(false, std::bind(&Server::CloseSession, this, _1, _2, _3));
    registry_.Register<CancelRequest, CancelResponse>(true, [](ServiceCall&, Decoder& in, Encoder& out) {
        // Reads the handle to consume it; the answer reports that 0 requests were cancelled.
        in.Read<uint32_t>();
        out.Put(uint32_t{0});
        return Status::Good;
    });
}

ApplicationDescription Server::Application(const std::string& url) const {
    ApplicationDescription a;
    a.applicationUri = kApplicationUri;
    a.productUri = kProductUri;
    a.applicationName = LocalizedText{"en-US", kApplicationName};
    a.applicationType = ApplicationType::Server;
    if (!url.empty()) a.discoveryUrls = {url};
    return a;
}

// Describes the one endpoint there is, with security policy None, under the URL the caller passes
// in. The user name policy is listed even when no users are configured, the anonymous one only
// when anonymous clients are accepted.
EndpointDescription Server::Endpoint(const std::string& url) const {
    EndpointDescription e;
    e.endpointUrl = url;
    e.server = Application(url);
    e.serverCertificate = identity_.certificate;
    e.securityMode = MessageSecurityMode::None;
    e.securityPolicyUri = kPolicyNone;
    if (AnonymousAllowed()) {
        UserTokenPolicy anonymous;
        anonymous.policyId = kAnonymousPolicyId;
        anonymous.tokenType = UserTokenType::Anonymous;
        e.userIdentityTokens.push_back(anonymous);
    }
    UserTokenPolicy user;
    user.policyId = kUserNamePolicyId;
    user.tokenType = UserTokenType::UserName;
    // The channel does not encrypt, so the user token names a policy of its own: the client
    // encrypts the password with the server certificate given above. CheckIdentity accepts only
    // the RSA-OAEP algorithm that belongs to it.
    user.securityPolicyUri = kPolicyBasic256Sha256;
    e.userIdentityTokens.push_back(user);
    e.transportProfileUri = kTransportProfile;
    e.securityLevel = 0;
    return e;
}

// The client's own URL is returned if it sent one, otherwise that of its Hello, so the address by
// which it reached the server stays usable for it. The fields must be read in the order they are
// encoded, which is why the unused locale ids are read too.
uint32_t Server::GetEndpoints(ServiceCall& call, Decoder& in, Encoder& out) {
    GetEndpointsRequest r;
    r.requestHeader = call.header;
    in.Get(r.endpointUrl);
    in.GetArray(r.localeIds);
    in.GetArray(r.profileUris);
    const std::string url = r.endpointUrl.empty() ? call.channel.EndpointUrl() : r.endpointUrl;
    std::vector<EndpointDescription> endpoints;
    // An empty filter matches everything; a filter without this server's transport profile gives
    // an empty list, not an error.
    const bool profileMatches = r.profileUris.empty() ||
        std::find(r.profileUris.begin(), r.profileUris.end(), kTransportProfile) != r.profileUris.end();
    if (profileMatches) endpoints.push_back(Endpoint(url));
    out.PutArray(endpoints);
    return Status::Good;
}

uint32_t Server::FindServers(ServiceCall& call, Decoder& in, Encoder& out) {
    FindServersRequest r;
    in.Get(r.endpointUrl);
    in.GetArray(r.localeIds);
    in.GetArray(r.serverUris);
    std::vector<ApplicationDescription> servers;
    // The same rule as for the profiles in GetEndpoints: no filter, or one that names this
    // server's URI.
    const bool wanted = r.serverUris.empty() ||
        std::find(r.serverUris.begin(), r.serverUris.end(), kApplicationUri) != r.serverUris.end();
    if (wanted) servers.push_back(Application(r.endpointUrl.empty() ? call.channel.EndpointUrl() : r.endpointUrl));
    out.PutArray(servers);
    return Status::Good;
}

// Creates a session that is bound to the calling channel but not usable yet: HandleRequest refuses
// it for other services until ActivateSession has accepted an identity.
uint32_t Server::CreateSession(ServiceCall& call, Decoder& in, Encoder& out) {
    CreateSessionRequest r;
    in.Get(r.clientDescription);
    in.Get(r.serverUri);
    in.Get(r.endpointUrl);
    in.Get(r.sessionName);
    in.Get(r.clientNonce);
    in.Get(r.clientCertificate);
    in.Get(r.requestedSessionTimeout);
    in.Get(r.maxResponseMessageSize);
    SessionManager::Refusal refusal = SessionManager::Refusal::None;
    SessionManager::Evicted evicted = SessionManager::Evicted::None;
    // When the table is full, Create may end another session in favour of this one and tells which
    // kind through evicted; if it returns null, refusal holds the reason.
    Session* s = sessions_.Create(r.sessionName, r.requestedSessionTimeout, call.channel.Id(), call.nowMs, &refusal,
                                  &evicted, call.channel.PeerAddress());
    if (evicted == SessionManager::Evicted::NotActivated)
        Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION, "a session not activated yet ended to make room");
    else if (evicted == SessionManager::Evicted::ChannelClosed)
        Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION, "the session whose channel closed longest ago ended to make room");
    if (!s) {
        ++counts_.rejectedSessions;
        // A client's request that the table refuses: once, then counted (the session's name,
        // the client's own text, is left out, so that every client of a flood counts as one).
        if (refusal == SessionManager::Refusal::ChannelFull)
            Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION,
                "refused the CreateSession of the client at %s: channel %u holds %zu sessions not activated yet",
                call.channel.PeerAddress().c_str(), call.channel.Id(), SessionManager::kUnactivatedPerChannel);
        else
            Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION,
                "refused the CreateSession of the client at %s: %zu sessions open, each activated on a live channel "
                "(the limit)",
                call.channel.PeerAddress().c_str(), sessions_.Count());
        return Status::BadTooManySessions;
    }
    ++counts_.cumulatedSessions;
    // Kept for HandleRequest, which applies it to each later response of the session; 0 means that
    // the client sets no limit.
    s->maxResponseMessageSize = r.maxResponseMessageSize;
    CreateSessionResponse resp;
    resp.sessionId = s->sessionId;
    resp.authenticationToken = s->authenticationToken;
    // The time-out the table has granted, which may differ from the one requested; the client has
    // to go by this value.
    resp.revisedSessionTimeout = s->timeoutMs;
    // The client puts this nonce behind its password before encrypting it, and CheckIdentity
    // compares it with the one kept in the session.
    resp.serverNonce = s->serverNonce;
    resp.serverCertificate = identity_.certificate;
    resp.serverEndpoints = {Endpoint(r.endpointUrl.empty() ? call.channel.EndpointUrl() : r.endpointUrl)};
    resp.maxRequestMessageSize = limits_.maxMessageSize;
    Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION, "session %s \"%s\" created on channel %u, time-out %.0f ms",
        s->sessionId.ToString().c_str(), s->name.c_str(), call.channel.Id(), s->timeoutMs);
    // Everything after the response header.
    out.Put(resp.sessionId);
    out.Put(resp.authenticationToken);
    out.Put(resp.revisedSessionTimeout);
    out.Put(resp.serverNonce);
    out.Put(resp.serverCertificate);
    out.PutArray(resp.serverEndpoints);
    out.PutArray(resp.serverSoftwareCertificates);
    // Left at its default, like the software certificates before it: with security policy None
    // there is nothing to sign. The fields must still be written, as the client decodes them by
    // position.
    out.Put(resp.serverSignature);
    out.Put(resp.maxRequestMessageSize);
    return Status::Good;
}

// Decides who is logging in. On success userName holds the name, or is empty for an anonymous
// client, and the rest of the server tells the two apart by that. The session itself is not
// changed.
uint32_t Server::CheckIdentity(Session& session, const ExtensionObject& token, std::string& userName) {
    // A client that sends no token at all is treated like one that sends the anonymous token.
    const bool none = token.body == ExtensionObject::Body::None || token.typeId.IsNull();
    // The standard encoding ids are numeric ones in namespace 0. Any other type id becomes 0 and
    // is refused below as an invalid token.
    const uint32_t type = token.typeId.namespaceIndex == 0 && token.typeId.kind == NodeId::Kind::Numeric
                              ? token.typeId.numeric : 0;
    if (none || type == AnonymousIdentityToken::kBinaryEncodingId) {
        if (!AnonymousAllowed()) return Status::BadIdentityTokenRejected;
        userName.clear();
        return Status::Good;
    }
    if (type != UserNameIdentityToken::kBinaryEncodingId || token.body != ExtensionObject::Body::Binary)
        return Status::BadIdentityTokenInvalid;
    UserNameIdentityToken t;
    try {
        Decoder d(token.bytes);
        d.Get(t);
    } catch (const DecodeError&) {
        return Status::BadIdentityTokenInvalid;
    }
    if (t.policyId != kUserNamePolicyId) return Status::BadIdentityTokenInvalid;
    // Passwords in clear are refused: the channel itself is not encrypted.
    if (t.encryptionAlgorithm != kRsaOaep || !identity_.key) return Status::BadIdentityTokenInvalid;
    ByteString plain;
    try {
        plain = RsaOaepDecrypt(*identity_.key, t.password);
    } catch (const StackError&) {
        return Status::BadIdentityTokenInvalid;
    }
    // Length (UInt32) of the password and the server nonce, the password, the server nonce, and
    // zero bytes of padding that some clients add: any other byte after them makes the token invalid.
    if (plain.size() < 4) return Status::BadIdentityTokenInvalid;
    // The least significant byte comes first. The top byte is widened before the shift, because
    // shifting it as a signed int could overflow.
    const uint32_t length = plain[0] | (plain[1] << 8) | (plain[2] << 16) | (static_cast<uint32_t>(plain[3]) << 24);
    const size_t nonceSize = session.serverNonce.size();
    // The length covers the password and the nonce but not its own 4 bytes. A password of 6 bytes
    // with a nonce of 32 gives 38, so at least 42 bytes are needed: the password lies at 4 to 9
    // and the nonce at 10 to 41. The two tests keep the iterator arithmetic below within the
    // buffer.
    if (length > plain.size() - 4 || length < nonceSize) return Status::BadIdentityTokenInvalid;
    const auto secretEnd = plain.begin() + 4 + static_cast<long>(length);
    if (std::any_of(secretEnd, plain.end(), [](uint8_t b) { return b != 0; }) ||
        !std::equal(session.serverNonce.begin(), session.serverNonce.end(), secretEnd - static_cast<long>(nonceSize)))
        return Status::BadIdentityTokenInvalid;
    const std::string password(plain.begin() + 4, secretEnd - static_cast<long>(nonceSize));
    for (const auto& u : users_) {
        // The search goes on after a wrong password, so a name that is listed twice can log in
        // with either entry.
        if (u.name == t.userName && VerifyPassword(password, u.hash)) {
            userName = t.userName;
            return Status::Good;
        }
    }
    // The same status for an unknown name and for a wrong password.
    return Status::BadUserAccessDenied;
}

// Does all checks before it touches the session, so a refused login leaves it as it was. It also
// serves a session that is already active: the client can take it to another channel or change its
// user.
uint32_t Server::ActivateSession(ServiceCall& call, Decoder& in, Encoder& out) {
    ActivateSessionRequest r;
    in.Get(r.clientSignature);
    in.GetArray(r.clientSoftwareCertificates);
    in.GetArray(r.localeIds);
    in.Get(r.userIdentityToken);
    in.Get(r.userTokenSignature);
    Session* s = sessions_.Find(call.header.authenticationToken);
    if (!s) return Status::BadSessionIdInvalid;
    std::string userName;
    const uint32_t status = CheckIdentity(*s, r.userIdentityToken, userName);
    if (StatusCode{status}.IsBad()) {
        ++counts_.rejectedSessions;
        Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION, "session %s: login refused (%s)",
            s->sessionId.ToString().c_str(), StatusCodeName(status));
        return status;
    }
    const std::string& address = call.channel.PeerAddress();
    // Applies to anonymous logins only; a named user is not held to the share of its address.
    if (userName.empty() && sessions_.AnonymousOfAddressFull(address, s)) {
        ++counts_.rejectedSessions;
        Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION,
            "refused the ActivateSession of the anonymous client at %s: its address holds %zu anonymous sessions, half "
            "of the %zu places",
            address.c_str(), sessions_.MaxAnonymousPerAddress(), sessions_.Limit());
        return Status::BadTooManySessions;
    }
    // From here on the activation cannot be refused. The session is bound to the calling channel,
    // so requests for it on its former channel are turned down by HandleRequest.
    s->address = address;
    s->activated = true;
    s->channelId = call.channel.Id();
    // Tells the channel that it has its session; otherwise it would be closed once the wait for
    // one ran out.
    call.channel.SessionActivated();
    // The counterpart of the Detach in ChannelClosed: the subscriptions of a session that was
    // taken up again start sampling anew.
    subscriptions_->Attach(s->sessionId);
    s->userName = userName;
    s->lastActivityMs = call.nowMs;
    // A new nonce after each login: a password encrypted for the previous one no longer passes
    // CheckIdentity. It must be stored before it is sent below, as the client needs it for its
    // next activation.
    s->serverNonce = RandomBytes(32);
    Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION, "session %s activated for %s", s->sessionId.ToString().c_str(),
        userName.empty() ? "an anonymous client" : ("user " + userName).c_str());
    out.Put(s->serverNonce);
    out.PutArray(std::vector<StatusCode>{});
    out.PutArray(std::vector<DiagnosticInfo>{});
    return Status::Good;
}

// Asks the application's access hook whether the session may do this to the node. Without a hook
// everything is allowed. The node ids are converted for the C interface and belong to this method,
// which clears both on every path.
uint32_t Server::Allowed(const Session* session, UA_AccessKind kind, const NodeId& node, const NodeId* object) {
    const UA_AccessControl& access = config_.accessControl;
    if (access.allow == nullptr) return Status::Good;
    UA_NodeId nodeId = Facade::NodeIdToC(node);
    UA_NodeId objectId = object ? Facade::NodeIdToC(*object) : UA_NodeId{};
    // Starts out as denied, so a hook that throws leaves the refusal in place.
    uint32_t status = Status::BadUserAccessDenied;
    try {
        // An anonymous client and a call without a session look the same to the hook: both pass an
        // empty user name. Without an object it gets a null pointer instead of an empty id.
        status = access.allow(access.context, session ? session->userName.c_str() : "", kind, &nodeId,
                              object ? &objectId : nullptr);
    } catch (...) {
        Log(UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SERVER, "the access hook failed: access denied");
    }
    UA_NodeId_clear(&nodeId);
    UA_NodeId_clear(&objectId);
    return status;
}

// Names the client by its address and, where there is a session, by its id and user, and the
// reason by the name of the status code. It only writes the log; refusing the operation is up to
// the caller.
void Server::RefusedOperation(const ServiceCall& call, const std::string& operation, uint32_t status) {
    std::string client = "the client at " + call.channel.PeerAddress();
    if (call.session != nullptr)
        client += " (session " + call.session->sessionId.ToString() + ", " +
                  (call.session->userName.empty() ? std::string("anonymous") : "user " + call.session->userName) + ")";
    Log(UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SERVER, "refused the %s of %s: %s", operation.c_str(), client.c_str(),
        StatusCodeName(status));
}

uint32_t Server::CloseSession(ServiceCall& call, Decoder& in, Encoder&) {
    // deleteSubscriptions: subscriptions are not transferred to other sessions, they always go.
    in.Read<bool>();
    Session* s = sessions_.Find(call.header.authenticationToken);
    if (!s) return Status::BadSessionIdInvalid;
    // Logged before the session is closed, as the message needs its id. Nothing is encoded
    // afterwards: the response consists of the header alone, which HandleRequest has already
    // written.
    Log(UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SESSION, "session %s closed", s->sessionId.ToString().c_str());
    sessions_.Close(call.header.authenticationToken);
    return Status::Good;
}

}  // namespace Gateway::OpcUaStack
