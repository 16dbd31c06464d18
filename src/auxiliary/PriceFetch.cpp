/*
 * Fetches one HTTP or HTTPS reply with a single deadline over all steps. FetchPriceReply resolves,
 * connects and, for HTTPS, shakes hands; Exchange then sends the request and collects the body.
 * Each step is an asynchronous operation that DeadlineRunner drives to its end on the calling
 * thread, so the call blocks until the reply, an error or the deadline. The body's last read error
 * is returned in finalRead instead of thrown, and IsNormalEndOfBody tells whether it is an
 * ordinary end.
 */
#include "auxiliary/PriceFetch.h"

#include "runtime/CloseOnExec.h"

#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Gateway::Protocol::EventGenerator {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using boost::system::system_error;

namespace {

// The header block may not grow beyond this.
constexpr std::size_t kMaxHeader = 16 * 1024;

// Runs one asynchronous operation at a time on the fetch's I/O context until it completes or
// the deadline passes; at the deadline the operation is cancelled and the fetch fails with
// timed_out.
class DeadlineRunner {
public:
    using Done = std::function<void(const error_code&, std::size_t)>;

    // The end is a fixed point in time, not a span per operation: with a 10 s timeout, 7 s spent
    // on connecting leave 3 s for everything after it.
    DeadlineRunner(asio::io_context& io, Clock::time_point end) : io_(io), end_(end) {}

    // The operation's outcome; throws timed_out (with the operation's name) at the deadline.
    std::pair<error_code, std::size_t> Run(const char* what, const std::function<void(Done)>& start,
                                           const std::function<void()>& cancel) {
        // The handler shares ownership of the state, because after the grace period Run may throw
        // while the handler is still pending.
        auto state = std::make_shared<State>();
        start([state](const error_code& ec, std::size_t n) {
            state->ec = ec;
            state->n = n;
            state->done = true;
        });
        while (!state->done) {
            // The context stops whenever it runs out of work, and a stopped context returns at
            // once from run_one_until, so it is restarted before more handlers can run.
            if (io_.stopped()) io_.restart();
            if (Clock::now() >= end_) {
                cancel();
                // Let the cancelled operation end, but not beyond a short grace.
                const Clock::time_point grace = Clock::now() + std::chrono::seconds(2);
                while (!state->done && Clock::now() < grace) {
                    if (io_.stopped()) io_.restart();
                    io_.run_one_for(std::chrono::milliseconds(50));
                }
                // Thrown even if the operation completed during the grace period; its result is
                // dropped.
                throw system_error(asio::error::timed_out, what);
            }
            // Runs one handler at most. Composed operations such as async_write may need several,
            // so the loop goes by done and not by this call's return.
            io_.run_one_until(end_);
        }
        return {state->ec, state->n};
    }

    // As Run, raising the operation's error.
    std::size_t Check(const char* what, const std::function<void(Done)>& start, const std::function<void()>& cancel) {
        const auto [ec, n] = Run(what, start, cancel);
        if (ec) throw system_error(ec, what);
        return n;
    }

private:
    struct State {
        bool done = false;
        error_code ec;
        std::size_t n = 0;
    };
    asio::io_context& io_;
    Clock::time_point end_;
};

// The status line, the headers and the body over a connected (and for TLS, handshaken) stream.
template <class Stream>
PriceReply Exchange(Stream& stream, DeadlineRunner& run, const std::function<void()>& cancel,
                    const std::string& request, const char* badStatusText, const LoggerPtr& logger) {
    run.Check("write", [&](DeadlineRunner::Done done) { asio::async_write(stream, asio::buffer(request), done); },
              cancel);
    // When the buffer is full and the delimiter has not come, async_read_until ends with an error,
    // which Check throws. This bounds both the status line and the header block.
    asio::streambuf buffer(kMaxHeader);
    run.Check("read_until",
              [&](DeadlineRunner::Done done) { asio::async_read_until(stream, buffer, "\r\n", done); }, cancel);
    // Reading through this stream consumes from the buffer. "HTTP/1.1 200 OK" gives the version,
    // then 200, and getline takes the rest of the line, so the buffer then starts at the headers.
    std::istream in(&buffer);
    std::string version;
    unsigned code = 0;
    in >> version >> code;
    std::string statusText;
    std::getline(in, statusText);
    if (!in || version.rfind("HTTP/", 0) != 0) throw std::runtime_error(badStatusText);
    if (code != 200) {
        LOG4CXX_ERROR(logger, "HTTP Server responded with status code " << code);
        // Only what arrived together with the status line is reported; nothing more is read.
        // Complete lines go to the log and the unfinished remainder into the exception: of
        // "Server: a\nbusy", "busy" ends up in its text.
        const std::string rest(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        std::size_t start = 0;
        for (std::size_t end = rest.find('\n'); end != std::string::npos; end = rest.find('\n', start)) {
            LOG4CXX_ERROR(logger, rest.substr(start, end - start));
            start = end + 1;
        }
        throw std::runtime_error("HTTP Invalid response from server " + std::to_string(code) + " " + rest.substr(start));
    }
    run.Check("read_until",
              [&](DeadlineRunner::Done done) { asio::async_read_until(stream, buffer, "\r\n\r\n", done); }, cancel);
    // getline removes the LF but leaves the CR, so the blank line that ends the headers reads as
    // "\r".
    std::string header;
    while (std::getline(in, header) && header != "\r") LOG4CXX_TRACE(logger, "HTTP header: " << header);

    PriceReply reply;
    // async_read_until may read past the delimiter; those bytes are the start of the body and
    // would be lost if the loop below began with an empty reply.
    reply.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    buffer.consume(buffer.size());
    if (!reply.body.empty()) LOG4CXX_TRACE(logger, "HTTP server response: " << reply.body);
    char chunk[4096];
    // The headers are only traced, so no length from them ends the body. Reading goes on until the
    // stream reports an error or end, and the request has to make the server close the connection;
    // otherwise the deadline ends the fetch with timed_out.
    for (;;) {
        const auto [ec, n] = run.Run(
            "read", [&](DeadlineRunner::Done done) { stream.async_read_some(asio::buffer(chunk), done); }, cancel);
        // Data is taken before the error is looked at, so bytes delivered along with an error are
        // kept.
        if (n > 0) {
            reply.body.append(chunk, n);
            if (reply.body.size() > kMaxPriceBody) throw std::runtime_error("HTTP reply body too large");
            LOG4CXX_TRACE(logger, "HTTP server response: " << reply.body);
        }
        if (ec || n == 0) {
            reply.finalRead = ec;
            break;
        }
    }
    return reply;
}

}  // namespace

bool IsNormalEndOfBody(const error_code& ec) {
    // eof is the plain close; stream_truncated is a TLS peer closing the connection without the
    // closing TLS message.
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

PriceReply FetchPriceReply(const PriceSource& source, const std::string& request, Clock::duration timeout,
                           const LoggerPtr& logger) {
    if (source.scheme != "http" && source.scheme != "https") {
        throw std::runtime_error("Unsupported prot: " + source.scheme);
    }
    // Declared first, so that it outlives the resolver and the sockets, which refer to it.
    asio::io_context io;
    DeadlineRunner run(io, Clock::now() + timeout);

    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    run.Check(
        "resolve",
        [&](DeadlineRunner::Done done) {
            resolver.async_resolve(source.host, source.port,
                                   [&endpoints, done](const error_code& ec, tcp::resolver::results_type results) {
                                       // The results are stored before done ends the wait, since
                                       // the connect step reads them right after.
                                       endpoints = results;
                                       done(ec, 0);
                                   });
        },
        [&] { resolver.cancel(); });

    if (source.scheme == "http") {
        tcp::socket socket(io);
        const auto cancel = [&] {
            error_code ignored;
            // Closing the socket aborts its pending operation. The error is ignored because Run
            // throws timed_out anyway.
            socket.close(ignored);
        };
        run.Check(
            "connect",
            [&](DeadlineRunner::Done done) {
                asio::async_connect(socket, endpoints, [done](const error_code& ec, const tcp::endpoint&) { done(ec, 0); });
            },
            cancel);
        // Done after connecting, because async_connect opens the socket itself, anew for each
        // endpoint it tries.
        libcpp::SetCloseOnExec(socket.native_handle());
        return Exchange(socket, run, cancel, request, "HTTP Invalid response from server", logger);
    }

    // Despite its name, this method negotiates the highest TLS version both sides support.
    ssl::context context(ssl::context::sslv23_client);
    error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
    // Skipped after an earlier error, so the exception below carries the first failure.
    if (!ec) context.set_default_verify_paths(ec);
    if (ec) throw system_error(ec, "context");
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(io, context);
    // Sent in the handshake, so it must be set before it; a server with several host names picks
    // its certificate by this name.
    if (SSL_set_tlsext_host_name(stream.native_handle(), source.host.c_str()) != 1) {
        throw system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                           "server name");
    }
    // verify_peer checks the certificate chain only; this callback also requires the certificate
    // to match the host.
    stream.set_verify_callback(ssl::host_name_verification(source.host));
    const auto cancel = [&] {
        error_code ignored;
        // Closes the TCP socket directly, as a TLS shutdown would itself have to wait for the
        // peer.
        stream.lowest_layer().close(ignored);
    };
    run.Check(
        "connect",
        [&](DeadlineRunner::Done done) {
            asio::async_connect(stream.lowest_layer(), endpoints,
                                [done](const error_code& e, const tcp::endpoint&) { done(e, 0); });
        },
        cancel);
    libcpp::SetCloseOnExec(stream.lowest_layer().native_handle());
    run.Check(
        "handshake",
        [&](DeadlineRunner::Done done) {
            stream.async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e, 0); });
        },
        cancel);
    return Exchange(stream, run, cancel, request, "Invalid response from HTTP server", logger);
}

}  // namespace Gateway::Protocol::EventGenerator
