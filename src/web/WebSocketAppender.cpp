#include "web/WebSocketAppender.h"

namespace log4cxx {

IMPLEMENT_LOG4CXX_OBJECT(WebSocketAppender)

WebSocketAppender::WebSocketAppender() { setName(LOG4CXX_STR("WebSocketAppender")); }

void WebSocketAppender::append(const spi::LoggingEventPtr&, helpers::Pool&) {}

}  // namespace log4cxx
