#pragma once
// The websocketpp logging policy of the program's websocket endpoints: websocketpp's own
// diagnostics go to log4cxx, and the level of the log4cxx logger alone decides what is written
// (and what websocketpp formats at all). Its lines at INFO and above are logged once, then
// counted, each kind on its own (a flood of refused handshakes or of closed connections writes a
// few lines a minute). Which level each channel is written at, and the logger an endpoint
// starts with, is the endpoint's profile: the partner link's (PartnerLinkLevels) or the web
// pages' (WebPageLevels). Included only by the units that configure an endpoint (it brings in
// websocketpp's level names).
#include <websocketpp/logger/levels.hpp>

#include "runtime/RepeatedLog.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <memory>
#include <string>

namespace websocketpp {
namespace log {

// The partner link: of the error channels, a connection's error is a warning: websocketpp's
// "rerror" (a partner gone, a handshake refused) and its "fatal", which ends one connection (a
// write or read on a socket the partner closed); the link's own lines tell what it means for
// the pair. What fails the endpoint itself reaches the link as an exception or error code and is
// logged there.
struct PartnerLinkLevels {
    static const char* Logger() { return "PRISEC.WS"; }
    static log4cxx::LevelPtr Error(level channel) {
        if (channel & (elevel::fatal | elevel::rerror | elevel::warn)) return log4cxx::Level::getWarn();
        if (channel & elevel::info) return log4cxx::Level::getInfo();
        return log4cxx::Level::getDebug();
    }
    static log4cxx::LevelPtr Access(level channel) {
        if (channel & 0x3003) return log4cxx::Level::getInfo();
        if (channel & 0x030C) return log4cxx::Level::getDebug();
        if (channel & 0x0410) return log4cxx::Level::getTrace();
        return log4cxx::Level::getWarn();
    }
};

// The web pages: a page that goes (its browser closed, a reload, a cut network) ends its
// connection with websocketpp's "rerror" or "fatal" (a read at the end of the stream, a write on
// a closed socket), an ordinary event: INFO. Only websocketpp's warnings are warnings. The access
// channels are debugging aids: connects, closes and handshakes at DEBUG, what comes per frame or
// message at TRACE.
struct WebPageLevels {
    static const char* Logger() { return "WEB.WS"; }
    static log4cxx::LevelPtr Error(level channel) {
        if (channel & elevel::warn) return log4cxx::Level::getWarn();
        if (channel & (elevel::fatal | elevel::rerror)) return log4cxx::Level::getInfo();
        if (channel & (elevel::info | elevel::library)) return log4cxx::Level::getDebug();
        return log4cxx::Level::getTrace();
    }
    static log4cxx::LevelPtr Access(level channel) {
        if (channel & (alevel::connect | alevel::disconnect | alevel::fail | alevel::http | alevel::debug_handshake |
                       alevel::debug_close | alevel::endpoint | alevel::app))
            return log4cxx::Level::getDebug();
        return log4cxx::Level::getTrace();
    }
};

template <typename concurrency, typename names, typename Levels = PartnerLinkLevels>
class Log4cxx {
public:
    explicit Log4cxx(channel_type_hint::value hint = channel_type_hint::access) : hint_(hint) {
        scoped_lock_type lock(lock_);
        logger_ = log4cxx::Logger::getLogger(Levels::Logger());
    }
    Log4cxx(level, channel_type_hint::value hint) : Log4cxx(hint) {}
    Log4cxx(const Log4cxx& other) : logger_(other.GetLogger()), hint_(other.hint_) {}

    void set_channels(level) {}
    void clear_channels(level) {}

    void write(level channel, const std::string& message) { DoWrite(channel, message); }
    void write(level channel, const char* message) { DoWrite(channel, message); }

    // A channel passes when its log4cxx level is enabled now: websocketpp formats no text the
    // logger would discard (its frame-level texts cost per frame read a dump of the whole rest of
    // the read buffer).
    bool static_test(level channel) const { return Enabled(channel); }
    bool dynamic_test(level channel) const { return Enabled(channel); }

    void SetLogger(log4cxx::LoggerPtr logger) {
        scoped_lock_type lock(lock_);
        logger_ = std::move(logger);
    }
    log4cxx::LoggerPtr GetLogger() const {
        scoped_lock_type lock(lock_);
        return logger_;
    }

    // The log4cxx level a message of the channel is written at.
    log4cxx::LevelPtr LevelOf(level channel) const {
        return hint_ == channel_type_hint::error ? Levels::Error(channel) : Levels::Access(channel);
    }

private:
    typedef typename concurrency::scoped_lock_type scoped_lock_type;

    bool Enabled(level channel) const {
        scoped_lock_type lock(lock_);
        return logger_->isEnabledFor(LevelOf(channel));
    }
    typedef typename concurrency::mutex_type mutex_type;

    template <typename Text>
    void DoWrite(level channel, const Text& message) {
        scoped_lock_type lock(lock_);
        const log4cxx::LevelPtr at = LevelOf(channel);
        if (!logger_->isEnabledFor(at)) return;
        std::string line = std::string(names::channel_name(channel)) + "; " + message;
        if (at->isGreaterOrEqual(log4cxx::Level::getInfo())) {
            repeated_->Log(logger_, at, line);
        } else {
            LOG4CXX_LOG(logger_, at, line);
        }
    }

    mutable mutex_type lock_;
    log4cxx::LoggerPtr logger_;
    channel_type_hint::value hint_;
    std::unique_ptr<Gw::RepeatedLines> repeated_ = std::make_unique<Gw::RepeatedLines>();
};

}  // namespace log
}  // namespace websocketpp
