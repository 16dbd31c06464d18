#pragma once
// A pending request of the web interface, answered by objects and buffers.
#include <boost/shared_ptr.hpp>

namespace Gateway {
class WebApiRequestBase;
}

typedef boost::shared_ptr<Gateway::WebApiRequestBase> WebRequestPtr;
