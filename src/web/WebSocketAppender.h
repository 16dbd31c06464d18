#pragma once
// The appender through which the program's log reaches web pages over the websocket. The web
// server attaches it to the root logger with a threshold of WARN and sets the threshold to Off
// when it goes.
#include <log4cxx/appenderskeleton.h>

namespace log4cxx {

class WebSocketAppender : public AppenderSkeleton {
public:
    DECLARE_LOG4CXX_OBJECT(WebSocketAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(WebSocketAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    WebSocketAppender();

    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    // No page follows the log yet: events are passed over.
    void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;
};
LOG4CXX_PTR_DEF(WebSocketAppender);

}  // namespace log4cxx
