/*
 * Announces the gateway's OPC UA address to a remote service over HTTPS, from a background thread
 * that repeats until it is stopped. Run calls HttpsClientThread once per period; that decides
 * whether an announcement is due and hands it to Attempt, which resolves, connects, shakes hands,
 * writes and reads under the time limit of RunStep. The outcome is kept in the shared
 * httpsClientCtx: whether the service accepted, which HTTP method comes next and whether a refusal
 * was already logged. Stop raises a flag in the same context, which both the wait between rounds
 * and a running step watch.
 */
#include "opcua/HttpsClient.h"

#include "opcua/CallbackGuard.h"
#include "runtime/CloseOnExec.h"
#include "runtime/JsonText.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <istream>
#include <sstream>

namespace Gateway::Protocol::OpcUa {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ServerDetail::httpsClientCtx;

// Stands in ctx.ifaceIp in place of an address and is compared as text, so a lookup that finds
// nothing has to give exactly this string.
constexpr const char* kNoAddress = "Unable to get IP Address";

// A step that ran out of time or was stopped.
class StepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the I/O until `done`, the step's time-out or the stop request; the last two close the
// connection (cancelling what waits) and raise StepFailed.
void RunStep(asio::io_context& io, const bool& done, const httpsClientCtx& ctx, tcp::socket& socket, const char* step) {
    // The limit applies to one step, not to the whole attempt: with stepTimeoutMs at 5000,
    // resolving and connecting may take five seconds each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.stepTimeoutMs);
    // An io_context that ran out of work in the previous step is stopped, and without the restart
    // run_one_for would return at once without doing anything.
    io.restart();
    while (!done) {
        const bool stop = ctx.stopRequested.load();
        if (stop || std::chrono::steady_clock::now() >= deadline) {
            boost::system::error_code ignored;
            socket.close(ignored);
            // Closing the socket only queues the cancelled handlers. They are run here, while the
            // caller's variables they refer to still exist.
            io.restart();
            io.poll();
            throw StepFailed(std::string(step) + (stop ? " stopped" : " timed out"));
        }
        // Short slices let the loop look at the stop flag and the deadline about every 50 ms even
        // when no I/O completes.
        io.run_one_for(std::chrono::milliseconds(50));
    }
}

void Check(const boost::system::error_code& error) {
    if (error) throw boost::system::system_error(error);
}

// The line without its CR.
std::string Trimmed(const std::string& line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

std::string Quoted(const std::string& text) { return libcpp::JsonText(nlohmann::json(text)); }

std::string Url(const httpsClientCtx& ctx) { return "opc.tcp://" + ctx.ifaceIp + ":" + ctx.serverPort; }

// One complete exchange on a fresh connection. Network failures, time-outs and stops leave as
// exceptions; an unreadable or refusing reply returns normally with ctx.registered unchanged, so
// the next round tries again.
void Attempt(httpsClientCtx& ctx) {
    const log4cxx::LoggerPtr& log = ctx.logger;
    ssl::context tls(ssl::context::tls_client);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    tls.set_default_verify_paths();
    if (ctx.verifyPeer) {
        tls.set_verify_mode(ssl::verify_peer);
        // With verify_peer, this callback adds the check that the certificate names remoteHost;
        // the chain check alone would accept a valid certificate of another host.
        tls.set_verify_callback(ssl::host_name_verification(ctx.remoteHost));
    } else {
        tls.set_verify_mode(ssl::verify_none);
    }
    const std::filesystem::path base = std::filesystem::path(ctx.certDir) / ctx.certName;
    // The suffix is appended and not set with replace_extension, which would cut a name containing
    // a dot: "unit.a" must give "unit.a.crt", not "unit.crt".
    const std::string certificate = base.string() + ".crt", key = base.string() + ".key";
    if (std::filesystem::exists(certificate) && std::filesystem::exists(key)) {
        tls.use_certificate_file(certificate, ssl::context::pem);
        tls.use_private_key_file(key, ssl::context::pem);
    } else {
        LOG4CXX_WARN(log, "Cert and/or key file missing");
    }

    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, tls);
    // Has to precede the handshake, because the name travels in the first TLS message.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), ctx.remoteHost.c_str()))
        throw std::runtime_error("server name indication not set");
    tcp::socket& socket = stream.next_layer();
    boost::system::error_code error;
    bool done = false;

    tcp::resolver resolver(io);
    tcp::resolver::results_type addresses;
    const std::string service = ctx.remotePort.empty() ? "https" : ctx.remotePort;
    resolver.async_resolve(ctx.remoteHost, service, [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
        error = e;
        addresses = std::move(r);
        done = true;
    });
    try {
        RunStep(io, done, ctx, socket, "resolve");
    } catch (...) {
        // RunStep closes the socket on a time-out, but that does not touch a pending lookup, so it
        // is cancelled here.
        resolver.cancel();
        throw;
    }
    Check(error);
    done = false;
    asio::async_connect(socket, addresses, [&](const boost::system::error_code& e, const tcp::endpoint&) {
        error = e;
        done = true;
    });
    RunStep(io, done, ctx, socket, "connect");
    Check(error);
    // Done after connecting, since async_connect opens the socket itself. Programs started later
    // by exec then do not inherit the connection.
    libcpp::SetCloseOnExec(socket.native_handle());
    done = false;
    stream.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) {
        error = e;
        done = true;
    });
    RunStep(io, done, ctx, socket, "handshake");
    Check(error);

    const std::string body = ServerDetail::RegistrationBody(ctx);
    std::ostringstream request;
    // PUT names the controller in the path, while POST carries it in the body; RegistrationBody
    // makes the same distinction, so the two must change together.
    if (ctx.method == "PUT")
        request << "PUT" << " /backend/api/v2/cabinets/register/" << ctx.controllerId << " HTTP/1.0";
    else
        request << "POST" << " /backend/api/v2/cabinets/register HTTP/1.0";
    request << "\r\nHost: " << ctx.remoteHost << ":" << ctx.remotePort << "\r\nContent-Type: application/json"
            << "\r\nContent-Length: " << body.size() << "\r\nAccept: */*\r\nConnection: close\r\n\r\n"
            << body;
    LOG4CXX_DEBUG(log, "send json to UI: " << body);
    // asio::buffer only refers to the memory, so this string must live until the write has
    // completed.
    const std::string bytes = request.str();
    done = false;
    asio::async_write(stream, asio::buffer(bytes), [&](const boost::system::error_code& e, std::size_t) {
        error = e;
        done = true;
    });
    RunStep(io, done, ctx, socket, "write");
    Check(error);

    asio::streambuf response;
    // Leaves the error for the caller to judge, because the end of the stream is acceptable after
    // the status line but not before it. Bytes read past the delimiter stay in response for the
    // next read.
    auto readUntil = [&](const char* delimiter, const char* step) {
        done = false;
        asio::async_read_until(stream, response, delimiter, [&](const boost::system::error_code& e, std::size_t) {
            error = e;
            done = true;
        });
        RunStep(io, done, ctx, socket, step);
    };
    readUntil("\r\n", "read");
    Check(error);
    std::istream in(&response);
    std::string version, reason;
    unsigned code = 0;
    in >> version >> code;
    std::getline(in, reason);
    if (!in || version.substr(0, 5) != "HTTP/") {
        LOG4CXX_ERROR(log, "Invalid response from HTTP server\n");
        return;
    }
    if (code == 200 || code == 201 || code == 500) {
        // Set before the rest of the reply is read, so a failure while reading headers or body
        // does not undo the registration.
        ctx.registered = true;
        ctx.errorReported = false;
        readUntil("\r\n\r\n", "read");
        if (error && error != asio::error::eof && error != ssl::error::stream_truncated) Check(error);
        std::string header;
        while (std::getline(in, header) && !Trimmed(header).empty())
            LOG4CXX_DEBUG(log, "HTTP header: " << Trimmed(header));
        // The rest, as it arrives, until the service closes the connection.
        for (;;) {
            // Text that came in together with the headers is logged first. Writing the buffer to
            // the stream also empties it, so a piece is logged once.
            if (response.size() > 0) {
                std::ostringstream text;
                text << &response;
                LOG4CXX_DEBUG(log, "HTTP server response: " << text.str());
            }
            done = false;
            asio::async_read(stream, response, asio::transfer_at_least(1),
                             [&](const boost::system::error_code& e, std::size_t) {
                                 error = e;
                                 done = true;
                             });
            RunStep(io, done, ctx, socket, "read");
            // A peer that drops the connection without the TLS closing message gives
            // stream_truncated, which counts as a normal end here.
            if (error == asio::error::eof || error == ssl::error::stream_truncated) break;
            Check(error);
        }
        return;
    }
    // A conflict leaves registered false, so the next round repeats the announcement, this time as
    // PUT.
    if (code == 409) {
        ctx.method = "PUT";
        LOG4CXX_INFO(log, "Use HTTP method " << ctx.method);
        return;
    }
    // Only the first of a run of refusals is logged; an accepted registration clears the flag.
    if (ctx.errorReported) return;
    LOG4CXX_ERROR(log, "Server responded with status code " << code);
    // No space is needed before the reason, as it still starts with the one that followed the
    // code: "HTTP/1.1", 404 and " Not Found" join to "HTTP/1.1 404 Not Found".
    std::string line = version + " " + std::to_string(code) + Trimmed(reason);
    LOG4CXX_ERROR(log, line);
    while (std::getline(in, line)) LOG4CXX_ERROR(log, Trimmed(line));
    ctx.errorReported = true;
}

}  // namespace

namespace ServerDetail {

std::string RegistrationBody(const httpsClientCtx& ctx) {
    if (ctx.method == "PUT") return "{\"url\": " + Quoted(Url(ctx)) + "}";
    return "{\"name\": " + Quoted(ctx.controllerId) + ", \"url\": " + Quoted(Url(ctx)) +
           ", \"inventory_id\": " + Quoted(ctx.controllerId) + "}";
}

}  // namespace ServerDetail

// A single round, not a loop. While not registered and with a known address it goes straight to
// Attempt. Once registered it only looks the address up again, returns if it is the same, and
// announces a changed one.
void HttpsClientThread(UA_Server*, void* context) {
    auto* ctx = static_cast<httpsClientCtx*>(context);
    if (ctx == nullptr) return;
    GuardedVoid(ctx->logger, "HttpsClientThread", [&] {
        if (ctx->registered || ctx->ifaceIp == kNoAddress) {
            const std::string now = ctx->lookupAddress ? ctx->lookupAddress(ctx->ifaceName) : std::string(kNoAddress);
            if (now == ctx->ifaceIp) return;
            ctx->registered = false;
            ctx->ifaceIp = now;
            if (now == kNoAddress) return;   // nothing to announce while the interface has no address
        }
        LOG4CXX_INFO(ctx->logger, "iface: " << ctx->ifaceName << " if ip: " << ctx->ifaceIp
                                            << " remote host:" << ctx->remoteHost);
        try {
            Attempt(*ctx);
        } catch (const boost::system::system_error& e) {
            LOG4CXX_ERROR(ctx->logger, "HTTP server response Exception: e: " << e.code().message() << " c: "
                                                                             << e.code().category().name() << ":"
                                                                             << e.code().value() << "\n");
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(ctx->logger, "HTTP server response Exception: " << e.what() << "\n");
        }
    });
}

HttpsClient::HttpsClient(std::shared_ptr<ServerDetail::httpsClientCtx> ctx, UA_Server* server, uint32_t periodMs)
    : ctx_(std::move(ctx)), server_(server), periodMs_(periodMs) {}

HttpsClient::~HttpsClient() { Stop(); }

void HttpsClient::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Run(); });
}

// The flag is raised under the mutex so that Run cannot check it, miss the notification and then
// sleep a full period. A step in progress notices it within about 50 ms, which keeps the join
// short. Repeated calls do no harm, but the worker thread must not call it on itself.
void HttpsClient::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctx_->stopRequested = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HttpsClient::Run() {
    for (;;) {
        if (ctx_->stopRequested) return;
        HttpsClientThread(server_, ctx_.get());
        // Read anew in each round, so a changed period applies from the next wait. The lock is
        // taken only after the attempt, so Stop can raise its flag while one is running.
        const uint32_t period = periodMs_.load();
        std::unique_lock<std::mutex> lock(mutex_);
        if (period != 0)
            wake_.wait_for(lock, std::chrono::milliseconds(period), [this] { return ctx_->stopRequested.load(); });
        if (ctx_->stopRequested) return;
    }
}

}  // namespace Gateway::Protocol::OpcUa
