#pragma once
// A request of the web interface to one protocol: its parameter tree and the way to answer.
#include <boost/property_tree/ptree.hpp>

#include "database/WebRequest.h"

namespace Gateway {

class WebApiRequestBase {
public:
    virtual ~WebApiRequestBase() = default;
    virtual const boost::property_tree::ptree& GetParams() const = 0;
    virtual void Reply(const boost::property_tree::ptree& answer) = 0;
};

}  // namespace Gateway
