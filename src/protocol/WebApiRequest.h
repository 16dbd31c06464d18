#pragma once
// A request of the web interface to a protocol, an object or a buffer: its parameter tree, the
// ways to answer, and who asked. A receiver may keep the request and answer later, from any
// thread; the answer still goes to the page that asked.
#include <boost/property_tree/ptree.hpp>

#include <string>

#include "database/WebRequest.h"

namespace Gateway {

class WebApiRequestBase {
public:
    virtual ~WebApiRequestBase() = default;
    // The request's tree, read with "." as the path separator.
    virtual const boost::property_tree::ptree& GetParams() const = 0;
    // Writes the tree as compact JSON (every scalar a string, a line feed at the end) and sends
    // it; a send that fails is dropped silently.
    virtual void Reply(const boost::property_tree::ptree& answer) = 0;
    // Sends the text as it stands; a send that fails is dropped silently.
    virtual void Send(const std::string& text) = 0;
    // The web user of the session that asked; empty when none is known.
    virtual std::string GetUser() const { return {}; }
    // Whether the session that asked may change anything (operate, write, reset): a configured
    // user's authenticated session. A request from elsewhere may not.
    virtual bool MayChange() const { return false; }
    // Whether the receiver of the request forbids outputs (no controls, no writes to devices),
    // whoever asks.
    virtual bool OutputsForbidden() const { return false; }

    // Other names under which parts of the system use the operations above.
    const boost::property_tree::ptree& RequestTree() const { return GetParams(); }
    const boost::property_tree::ptree& GetRequest() const { return GetParams(); }
    void SendAnswer(const boost::property_tree::ptree& answer) { Reply(answer); }
};

}  // namespace Gateway
