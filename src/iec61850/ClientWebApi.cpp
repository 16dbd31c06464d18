// The IEC 61850 client's web interface: an operator's page reaches the IED over the client's own
// association (directories, data values, report control blocks, data sets, the association
// itself). The web server's thread only checks the request and hands it to the client's thread,
// which runs it on the client's slot between its own exchanges and answers when it is done: an
// IED or provider that does not answer keeps that page waiting, never the web server. Every
// request gets one answer: the request's copy with "data" replaced.
#include "iec61850/ClientWebApi.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>

#include "iec61850/ClientListing.h"
#include "iec61850/Iec61850Client.h"
#include "protocol/WebApiRequest.h"

namespace Gateway::Protocol::Iec61850 {

using boost::property_tree::ptree;

namespace {

// The functional constraints of data attributes, in the order a node's data objects are listed.
const char* const kDataConstraints[] = {"ST", "MX", "CO", "SP", "SV", "CF", "DC", "SG", "SE", "SR", "OR", "BL", "EX"};
// The longest text that fits the provider's buffer with its terminator. Writing topics refuse
// longer values by this limit, and answers are terminated at this index.
constexpr std::size_t kValueLimit = PROVIDER_TEXT_SIZE - 1;

// The topics that write to the IED or change the association.
bool WritesToIed(const std::string& topic) {
    // DoWebApi asks WebMayWrite for exactly these topics. A new topic that changes something in
    // the IED has to be added here, or it runs without the permission check.
    return topic == "set_data_values" || topic == "set_brcb_values" || topic == "set_urcb_values" ||
           topic == "delete_data_set" || topic == "associate" || topic == "release";
}

std::string Trimmed(std::string text) {
    boost::algorithm::trim(text);
    return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A value text in a buffer of the provider's size, which the library may overwrite with the
// provider's answer.
struct WebValueBuffer {
    // A longer text would be cut without notice; the topics that write a user's value therefore
    // compare its size with kValueLimit before they build the buffer.
    explicit WebValueBuffer(const std::string& text = {}) {
        const std::size_t n = std::min(text.size(), kValueLimit);
        std::memcpy(data, text.data(), n);
        data[n] = '\0';
    }
    char data[PROVIDER_TEXT_SIZE];
};

// The attribute of a split reference: its fifth and later parts joined by "$".
std::string AttributeOf(const std::vector<std::string>& parts) {
    // The first four parts are logical device, logical node, constraint and data object.
    // "LD/LN$MX$A$phsA$cVal" gives "phsA$cVal", and a reference of four parts gives an empty
    // attribute.
    std::string attribute;
    for (std::size_t i = 4; i < parts.size(); ++i) attribute += (i > 4 ? "$" : "") + parts[i];
    return attribute;
}

}  // namespace

void SetAnswerData(ptree& answer, const std::string& text) {
    // A put alone would replace the node's own value but keep its children, so the request's path
    // and val would travel back under the answer's text.
    answer.erase("data");
    answer.put("data", text);
}

// Who asked a web request and what: the topic, its path and the page's user.
std::string WebRequestText(const std::string& topic, const WebRequestPtr& request) {
    // Read from the request, not from the answer, whose data may already be replaced. The default
    // keeps topics without a path, such as release, from throwing here.
    const std::string path = request->GetParams().get<std::string>("data.path", "");
    const std::string user = request->GetUser();
    return "Web " + topic + (path.empty() ? std::string() : " " + Quoted(path)) +
           (user.empty() ? std::string(" of a page without login") : " by user " + user);
}

void RepeatedWarnings::Warn(const log4cxx::LoggerPtr& logger, const std::string& line) {
    // The fallback for a line that gets no entry of its own: all such lines share this one log.
    Gw::RepeatedLog* repeated = &others_;
    {
        // The lock covers the lookup and changes of the map; the logging itself comes after it, so
        // a slow log does not hold up other threads at the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = lines_.find(line);
        // Room is made only for a new line that meets a full map, by dropping the entries whose
        // Counted() is zero. If there are none, the line goes to others_ and the map stays at
        // kMaxLines.
        if (found == lines_.end() && lines_.size() >= kMaxLines) {
            for (auto it = lines_.begin(); it != lines_.end();)
                it = it->second->Counted() == 0 ? lines_.erase(it) : std::next(it);
        }
        if (found == lines_.end() && lines_.size() < kMaxLines)
            found = lines_.emplace(line, std::make_unique<Gw::RepeatedLog>()).first;
        if (found != lines_.end()) repeated = found->second.get();
    }
    repeated->Log(logger, log4cxx::Level::getWarn(), line);
}

void WarnOfWebRequest(const log4cxx::LoggerPtr& logger, RepeatedWarnings* repeated, const std::string& line) {
    if (repeated != nullptr)
        repeated->Warn(logger, line);
    else
        LOG4CXX_WARN(logger, line);
}

// Ends a request that has a plain yes or no result: it builds the text and sends the answer
// itself, so the caller must not send another.
void parseResult1(int status, const std::string& name, const WebRequestPtr& request, ptree& answer,
                  const log4cxx::LoggerPtr& logger, RepeatedWarnings* repeated) {
    if (status == 0) {
        LOG4CXX_INFO(logger, name << " OK");
        SetAnswerData(answer, "OK");
    } else {
        // What the IED or the provider answered is no fault of the gateway's.
        const std::string words = FailureWords(status, "");
        WarnOfWebRequest(logger, repeated, WebRequestText(name, request) + " failed: " + words);
        SetAnswerData(answer, words);
    }
    request->SendAnswer(answer);
}

// Appends one line to a result list and sends nothing; the caller sends the list when it is
// complete. With status 0, a null or empty entry becomes "End of data", so each call leaves
// something for the page to show.
void parseResult2(int status, const std::string& name, ptree& list, const char* entry, int more,
                  unsigned int& counter, const log4cxx::LoggerPtr& logger, const std::string& what,
                  RepeatedWarnings* repeated) {
    std::string result;
    if (status != 0) {
        result = FailureWords(status, entry != nullptr ? entry : "");
        WarnOfWebRequest(logger, repeated, (what.empty() ? name : what) + " failed: " + result);
    } else if (entry != nullptr && entry[0] != '\0') {
        LOG4CXX_TRACE(logger, name << " entry: " << entry << "; more: " << more);
        result = entry;
    } else {
        LOG4CXX_TRACE(logger, name << ": no data");
        result = "End of data";
    }
    // The counter belongs to the caller and runs on over several calls, which gives the keys "0",
    // "1", "2" in the order of arrival. Starting it again within one request would overwrite
    // earlier lines.
    list.put(std::to_string(counter++), result);
}

// One request of the web thread: its answer in the making and the slot it runs on.
struct Iec61850Client::WebCall {
    WebCall(const WebRequestPtr& r) : request(r), answer(r->GetParams()) {}

    // The service on the slot; without an association the library's not-associated status.
    int OnSlot(const std::function<int(int)>& service) const {
        // The index stays -1 until RunWebTopic sets it. With no association the library is not
        // called at all, and the page reads "the client has no association at the moment".
        return index < 0 ? ERROR_USER_SOCKET : service(index);
    }
    void Add(const std::string& text) { results.put(std::to_string(counter++), text); }
    void SendResults() {
        // add_child appends even if the key exists, so without the erase the answer would carry
        // two "data" nodes, the request's first.
        answer.erase("data");
        answer.add_child("data", results);
        Send();
    }
    void SendText(const std::string& text) {
        SetAnswerData(answer, text);
        Send();
    }
    void Send() {
        // Set before sending: if SendAnswer throws, the handlers in DoWebApi and RunWebTopic see
        // the request as answered and do not send a second time.
        answered = true;
        request->SendAnswer(answer);
    }
    // Throws when the key is missing. The callers rely on their catch blocks, which send the
    // exception's text to the page as the answer.
    std::string Param(const char* key) const { return request->GetParams().get<std::string>(key); }
    // The request in a log line: its topic, path and user.
    std::string What() const { return WebRequestText(answer.get<std::string>("topic", ""), request); }

    WebRequestPtr request;
    ptree answer;
    ptree results;
    unsigned counter = 0;
    int index = -1;
    bool answered = false;
};

// Either answers with a refusal at once or puts the request into webConnectionRequests_, from
// where RunWebConnectionRequests takes it on the client's thread. The WebCall made here serves
// refusals only; a queued request gets a new one when it runs.
bool Iec61850Client::DoWebApi(const WebRequestPtr& request) {
    WebCall call(request);
    const auto topicText = call.answer.get_optional<std::string>("topic");
    if (!topicText) {
        LOG4CXX_WARN(webLogger_, "Web request without topic refused");
        call.SendText("No such node (topic)");
        return true;
    }
    const std::string topic = *topicText;
    // The base class takes over this topic, so nothing is answered here.
    if (topic == "config") return CProtocol::DoWebApi(request);
    LOG4CXX_INFO(webLogger_, "topic: " << topic);
    try {
        // On false WebMayWrite has already sent the refusal. The question has to be settled before
        // queueing, as neither RunWebTopic nor WebAssociation asks it again.
        if (WritesToIed(topic) && !WebMayWrite(topic, call)) return true;
        // A block reference too short to name one is refused at once, and with false, without
        // reaching the IED.
        if (topic == "delete_data_set") {
            std::vector<std::string> rcb;
            SplitReference(Trimmed(call.Param("data.val")), rcb);
            // Runs WebTopic on the calling thread, which works because WebDeleteDataSet makes the
            // same test and returns false before its first service call. The two tests have to
            // stay alike.
            if (rcb.size() < 4) return WebTopic(topic, call);
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(webLogger_, "exception: " << e.what());
        if (!call.answered) call.SendText(e.what());
        return true;
    }
    const char* refusal = nullptr;
    {
        // The flag and the queue change under one mutex. When the client ends, it clears the flag
        // under this lock and then empties the queue, so no request can slip in after the last
        // look and stay unanswered.
        std::lock_guard<std::mutex> lock(sleepMutex_);
        if (!webHandOver_)
            refusal = "the client does not run";
        else if (webConnectionRequests_.size() >= kWebRequestsWaiting)
            refusal = "the client is busy";
        else
            webConnectionRequests_.push_back(request);
    }
    if (refusal != nullptr) {
        // Logging and sending wait until the mutex is released, so they do not hold up the
        // client's thread.
        WarnOfWebRequest(webLogger_, &webMistakes_, call.What() + " refused: " + refusal);
        call.SendText(refusal);
        return true;
    }
    // Wakes the client's thread if it is sleeping; otherwise the request would wait until the
    // thread next looks at the queue by itself.
    wake_.notify_all();
    return true;
}

void Iec61850Client::RunWebTopic(const WebRequestPtr& request) {
    WebCall call(request);
    // The default keeps this line from throwing, since it stands before the try block.
    const std::string topic = call.answer.get<std::string>("topic", "");
    try {
        // The slot stays the client's for the whole request.
        std::lock_guard<std::mutex> slot(slotMutex_);
        // Read under the slot's mutex and kept for the whole request, so that all service calls of
        // one request use the same association.
        call.index = connectionIndex_;
        // A page's request may make the daemon ask the IED many times (a directory of a large
        // IED): it waits as long as the library lets any request wait.
        struct WorkLimitAgain {
            // Puts the time limit back in its destructor, so that an exception from WebTopic
            // cannot leave the client without it. Being declared after the lock it is destroyed
            // first, while the slot is still held. The flag is false when no limit was configured,
            // and then nothing is switched on.
            Iec61850Client& client;
            bool work;
            ~WorkLimitAgain() {
                if (work) client.BoundProviderWaits(true);
            }
        } again{*this, ioLimitMs_ != 0};
        BoundProviderWaits(false);
        WebTopic(topic, call);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(webLogger_, "exception: " << e.what());
        // When the answer has already gone out, the exception is logged and nothing more is sent.
        if (!call.answered) call.SendText(e.what());
    } catch (...) {
        LOG4CXX_ERROR(webLogger_, "exception: caught something unexpected");
        if (!call.answered) call.SendText("caught something unexpected");
    }
}

bool Iec61850Client::WebMayWrite(const std::string& topic, WebCall& call) {
    const std::string user = call.request->GetUser();
    const std::string path = call.request->GetParams().get<std::string>("data.path", "");
    // Forbidden outputs are tested first, so a user without access is told of the general ban when
    // both apply.
    const char* refusal = call.request->OutputsForbidden() ? "outputs are forbidden"
                          : !call.request->MayChange()     ? "no access for this session"
                                                           : nullptr;
    if (refusal != nullptr) {
        WarnOfWebRequest(webLogger_, &webMistakes_,
                         "Web " + topic + " " + Quoted(path) + " refused for user " + user + ": " + refusal);
        call.SendText(std::string("no access: ") + refusal);
        return false;
    }
    LOG4CXX_INFO(webLogger_, "Web " << topic << " " << Quoted(path) << " by user " << user);
    return true;
}

// Branches by topic; each branch sends its own answer. The two topics at the top need no path, and
// the others throw when data.path is missing. False comes only from delete_data_set with a report
// control block path that is too short.
bool Iec61850Client::WebTopic(const std::string& topic, WebCall& call) {
    if (topic == "test") {
        const int status = call.OnSlot([&](int i) { return api_->Test(i); });
        // parseResult1 sends directly over the request and bypasses WebCall::Send, so the mark is
        // set by hand. Without it an exception while sending would bring a second answer.
        call.answered = true;
        parseResult1(status, topic, call.request, call.answer, webLogger_, &webMistakes_);
        return true;
    }
    if (topic == "get_server_directory") {
        WebWalk(topic, call, [&](int i, int* more, char* entry) { return api_->GetServerDirectory(i, 0, more, entry); });
        return true;
    }
    static const std::vector<std::string> kTopics = {
        "get_logical_device_directory", "get_logical_node_directory", "get_data_values", "get_data_directory",
        "set_data_values", "get_brcb_values", "set_brcb_values", "get_urcb_values", "set_urcb_values",
        "get_data_set_directory", "delete_data_set"};
    // Unknown topics have to stop here, because the end of this method treats whatever is left as
    // set_data_values. A topic added to the list needs a branch of its own before that, or it
    // would write.
    if (std::find(kTopics.begin(), kTopics.end(), topic) == kTopics.end()) {
        LOG4CXX_WARN(webLogger_, "unknown topic: " << topic);
        call.SendText("unknown topic: " + topic);
        return true;
    }

    const std::string path = Trimmed(call.Param("data.path"));
    if (topic == "get_logical_device_directory") {
        LOG4CXX_INFO(webLogger_, "GetLogicalDeviceDirectory path: " << Quoted(path));
        WebWalk(topic, call, [&](int i, int* more, char* entry) {
            return api_->GetLogicalDeviceDirectory(i, path.c_str(), more, entry);
        });
        return true;
    }
    if (topic == "delete_data_set") return WebDeleteDataSet(call, path);
    // Catches the four get and set topics of buffered and unbuffered blocks; WebRcb tells them
    // apart by the topic's text.
    if (topic.find("rcb_values") != std::string::npos) {
        WebRcb(topic, call, path);
        return true;
    }

    std::vector<std::string> parts;
    // The result is ignored on purpose of the next step: a path without exactly one "/" leaves
    // parts empty, and needs() then reports it as too short.
    SplitReference(path, parts);
    // Fewer parts than the topic needs: the expected form under "0", nothing asked of the IED.
    const auto needs = [&](std::size_t count, const char* expected) {
        if (parts.size() >= count) return true;
        const std::string text = "Invalid input: " + path + expected;
        WarnOfWebRequest(webLogger_, &webMistakes_, call.What() + ": the path is too short," + expected);
        call.Add(text);
        call.SendResults();
        return false;
    };
    if (topic == "get_logical_node_directory") {
        LOG4CXX_INFO(webLogger_, "GetLogicalNodeDirectory path: " << Quoted(path));
        if (!needs(2, " Expected LD/LN[$FC]")) return true;
        // The constraint is copied into the returned function because the parameter ends with this
        // call, while parts lives on in the surrounding method.
        const auto node = [&](const std::string& fc) {
            return [&, fc](int i, int* more, char* entry) {
                return api_->GetLogicalNodeDirectory(i, parts[0].c_str(), parts[1].c_str(), 0, fc.c_str(), more, entry);
            };
        };
        // "LD/LN$ST" has three parts and is listed for ST alone; "LD/LN" has two and goes through
        // the whole table of constraints below.
        if (parts.size() > 2) {
            WebWalk(topic, call, node(parts[2]));
            return true;
        }
        // The provider lists data objects by functional constraint only: all of them are those
        // of every constraint, each named once.
        std::set<std::string> seen;
        // A failure ends the whole round. Its text is already in the results, and going on could
        // add the same failure again for each remaining constraint.
        for (const char* fc : kDataConstraints)
            if (!WebWalkInto(topic, call, node(fc), &seen)) break;
        // With a set of seen names WebWalkInto drops empty entries, so a node without data objects
        // would otherwise give an empty answer.
        if (call.counter == 0) call.Add("End of data");
        call.SendResults();
        return true;
    }
    if (topic == "get_data_set_directory") {
        LOG4CXX_INFO(webLogger_, "GetDataSetDirectory path: " << Quoted(path));
        // A name with a leading "@" is a data set of the association itself and belongs to no
        // logical node. Device and node are then passed empty, and the name keeps its "@".
        const bool association = !path.empty() && path[0] == '@';
        if (!association && !needs(3, " Expected LD/LN$DS or @DS")) return true;
        const std::string ld = association ? "" : parts[0], ln = association ? "" : parts[1];
        const std::string name = association ? path : parts[2];
        WebWalk(topic, call, [&](int i, int* more, char* entry) {
            return api_->GetDataSetDirectory(i, ld.c_str(), ln.c_str(), name.c_str(), more, entry);
        });
        return true;
    }
    if (topic == "get_data_values") {
        LOG4CXX_INFO(webLogger_, "GetDataValues path: " << Quoted(path));
        if (!needs(4, " Expected LD/LN$FC$DATA$[ATTR[...]]")) return true;
        WebValueBuffer text;
        const std::string attribute = AttributeOf(parts);
        const int status = call.OnSlot([&](int i) {
            return api_->GetDataValues(i, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(),
                                       attribute.c_str(), text.data);
        });
        // The library fills this buffer, so the last byte is set to zero before the content is
        // read as a string.
        text.data[kValueLimit] = '\0';
        parseResult2(status, topic, call.results, text.data, 0, call.counter, webLogger_, call.What(), &webMistakes_);
        call.SendResults();
        return true;
    }
    if (topic == "get_data_directory") {
        LOG4CXX_INFO(webLogger_, "GetDataDirectory path: " << Quoted(path));
        if (!needs(4, " Expected LD/LN$FC$DATA[$ATTR...]")) return true;
        WebValueBuffer text;
        const std::string attribute = AttributeOf(parts);
        const int status = call.OnSlot([&](int i) {
            return api_->GetDataDefinition(i, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                                           parts[3].c_str(), attribute.c_str(), text.data);
        });
        text.data[kValueLimit] = '\0';
        if (status != 0) {
            // On failure the buffer may carry the IED's own error text, from which FailureWords
            // can take a more exact reason than the status gives.
            const std::string words = FailureWords(status, text.data);
            WarnOfWebRequest(webLogger_, &webMistakes_, call.What() + " failed: " + words);
            call.Add(words);
        } else if (text.data[0] == '\0') {
            LOG4CXX_INFO(webLogger_, "iec61850_getDataValues: no data");
            call.Add("No data");
        } else {
            std::string description = text.data;
            LOG4CXX_INFO(webLogger_, "directory: " << description);
            // The two-character line end goes first; the other way round, the replacement of "\n"
            // would leave a stray "\r" before each break.
            boost::algorithm::replace_all(description, "\r\n", "<br/>");
            boost::algorithm::replace_all(description, "\n", "<br/>");
            call.Add(description);
        }
        call.SendResults();
        return true;
    }
    // set_data_values
    const std::string value = Trimmed(call.Param("data.val"));
    LOG4CXX_INFO(webLogger_, "SetDataValues path: " << Quoted(path) << " value: " << value);
    // One part more than for reading: a write needs an attribute, while a read may name the whole
    // data object.
    if (!needs(5, " Expected LD/LN$FC$DATA$ATTR[...]")) return true;
    // Refused here because WebValueBuffer would cut the value, and the IED would then receive
    // something other than what the user typed.
    if (value.size() > kValueLimit) {
        LOG4CXX_WARN(webLogger_, "SetDataValues: a value of " << value.size() << " characters refused");
        call.SendText("value of more than " + std::to_string(kValueLimit) + " characters refused");
        return true;
    }
    WebValueBuffer text(value);
    const std::string attribute = AttributeOf(parts);
    const int status = call.OnSlot([&](int i) {
        return api_->SetDataValues(i, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(),
                                   attribute.c_str(), text.data);
    });
    // After the call the buffer may hold the IED's answer in place of the value. WebSingle uses it
    // for the reason of a failure; a success is answered with the fixed word "Success".
    WebSingle(call, false, status, text.data);
    return true;
}

void Iec61850Client::WebWalk(const std::string& topic, WebCall& call,
                             const std::function<int(int, int*, char*)>& service) {
    WebWalkInto(topic, call, service, nullptr);
    call.SendResults();
}

// Calls the service until it reports no more entries or fails, and adds each entry to the call's
// results without sending them. True means the listing came to its end.
bool Iec61850Client::WebWalkInto(const std::string& topic, WebCall& call,
                                 const std::function<int(int, int*, char*)>& service, std::set<std::string>* once) {
    for (;;) {
        const Listed listed = List([&](int* more, char* entry) {
            return call.OnSlot([&](int i) { return service(i, more, entry); });
        });
        // Without a set nothing counts as known, and even an empty entry is reported as "End of
        // data". With one, empty and repeated names are skipped: a name listed under ST and again
        // under CF appears once, because the second insert fails. Failures are reported in both
        // cases.
        const bool known = once != nullptr && (listed.entry.empty() || !once->insert(listed.entry).second);
        if (listed.status != 0 || !known)
            parseResult2(listed.status, topic, call.results, listed.entry.c_str(), listed.moreFollows, call.counter,
                         webLogger_, call.What(), &webMistakes_);
        // A failing call leaves the more-follows flag as it was: the walk ends with its text.
        if (listed.status != 0) return false;
        if (listed.moreFollows == 0) return true;
    }
}

void Iec61850Client::WebSingle(WebCall& call, bool rcb, int status, const char* buffer) {
    char text[PROVIDER_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%s", buffer);
    if (status == 0) {
        LOG4CXX_INFO(webLogger_, "Success");
        // For a report control block the buffer's content is the answer, be it the value read or
        // what the buffer holds after a write.
        call.Add(rcb ? std::string(text) : std::string("Success"));
    } else {
        const std::string words = FailureWords(status, text);
        WarnOfWebRequest(webLogger_, &webMistakes_, call.What() + " failed: " + words);
        call.Add(words);
    }
    call.SendResults();
}

void Iec61850Client::WebRcb(const std::string& topic, WebCall& call, const std::string& path) {
    // The topic alone decides whether the buffered or the unbuffered service is used; the
    // constraint in the path is not consulted.
    const bool buffered = topic.find("brcb") != std::string::npos;
    const bool writing = topic.compare(0, 4, "set_") == 0;
    // For report control blocks data.val names the attribute and data.val2 carries the value,
    // unlike set_data_values, where data.val is the value itself.
    const std::string attribute = Trimmed(call.Param("data.val"));
    std::string value;
    if (writing) {
        // The buffered block's value goes as it was typed.
        value = call.Param("data.val2");
        if (!buffered) value = Trimmed(value);
        LOG4CXX_INFO(webLogger_, (buffered ? "SetBRCBValues path: " : "SetURCBValues path: ")
                                     << Quoted(path) << " value: " << attribute << " value2: " << value);
    } else {
        LOG4CXX_INFO(webLogger_, (buffered ? "GetBRCBValues path: " : "GetURCBValues path: ")
                                     << Quoted(path) << " value: " << attribute);
    }
    std::vector<std::string> parts;
    SplitReference(path, parts);
    // The block's name is taken from the fourth part, so "LD1/LLN0$BR$rcb01" is the shortest form
    // that works.
    if (parts.size() < 4) {
        const std::string text = "Invalid input: " + path + " Expected LD/LN$FC$DATA";
        LOG4CXX_ERROR(webLogger_, text);
        call.Add(text);
        call.SendResults();
        return;
    }
    if (value.size() > kValueLimit) {
        LOG4CXX_WARN(webLogger_, topic << ": a value of " << value.size() << " characters refused");
        call.SendText("value of more than " + std::to_string(kValueLimit) + " characters refused");
        return;
    }
    // These pointers refer into parts, which must not change until the last service call below.
    const char* ld = parts[0].c_str();
    const char* ln = parts[1].c_str();
    const char* name = parts[3].c_str();
    WebValueBuffer text(value);
    const int status = call.OnSlot([&](int i) {
        if (!writing)
            return buffered ? api_->GetBrcbValues(i, ld, ln, name, attribute.c_str(), text.data)
                            : api_->GetUrcbValues(i, ld, ln, name, attribute.c_str(), text.data);
        return buffered ? api_->SetBrcbValues(i, ld, ln, name, attribute.c_str(), text.data)
                        : api_->SetUrcbValues(i, ld, ln, name, attribute.c_str(), text.data);
    });
    text.data[kValueLimit] = '\0';
    // An entry id the IED refuses: a general interrogation brings the values instead.
    if (writing && buffered && attribute == "EntryID" && status != 0) {
        // The interrogation has a buffer of its own because text may still hold the IED's reason
        // for refusing the entry id. Its result is only logged; the page is told the status of the
        // EntryID write.
        WebValueBuffer gi("T");
        const int giStatus = call.OnSlot([&](int i) { return api_->SetBrcbValues(i, ld, ln, name, "GI", gi.data); });
        if (giStatus != 0) LOG4CXX_ERROR(webLogger_, "GI failed with error: " << StatusText(giStatus) << " value: T");
    }
    WebSingle(call, true, status, text.data);
}

bool Iec61850Client::WebDeleteDataSet(WebCall& call, const std::string& path) {
    const std::string rcbPath = Trimmed(call.Param("data.val"));
    LOG4CXX_INFO(webLogger_, "DeleteDataSet path: " << Quoted(path));
    std::vector<std::string> rcb;
    SplitReference(rcbPath, rcb);
    // No service may be called before this test, since DoWebApi also comes here on the web
    // server's thread when the path is too short.
    if (rcb.size() < 4) {
        const std::string text = "RCB path error. Shpuld be LD/LN$FC$RCBName ";
        LOG4CXX_ERROR(webLogger_, text);
        call.Add(text);
        call.SendResults();
        return false;
    }
    std::vector<std::string> parts;
    SplitReference(path, parts);
    const bool association = !path.empty() && path[0] == '@';
    if (!association && parts.size() < 3) {
        const std::string text = "Invalid input: " + path + " Expected LD/LN$DS or @DS";
        LOG4CXX_ERROR(webLogger_, text);
        call.Add(text);
        call.SendResults();
        return true;
    }
    const std::string ld = association ? "" : parts[0], ln = association ? "" : parts[1];
    const std::string name = association ? path : parts[2];

    // Whether the IED has it; its whole member listing and the server directory are taken, so
    // that the provider's next listing starts afresh.
    Listed listed = List([&](int* more, char* entry) {
        return call.OnSlot([&](int i) { return api_->GetDataSetDirectory(i, ld.c_str(), ln.c_str(), name.c_str(), more, entry); });
    });
    // A failed listing does not stop the deletion; the result of DeleteDataSet below decides the
    // answer.
    if (listed.status != 0) LOG4CXX_ERROR(webLogger_, "GetDataSetDirectory failed " << StatusText(listed.status));
    while (listed.status == 0 && listed.moreFollows != 0) {
        listed = List([&](int* more, char* entry) {
            return call.OnSlot([&](int i) { return api_->GetDataSetDirectory(i, ld.c_str(), ln.c_str(), name.c_str(), more, entry); });
        });
    }
    // Runs at least once, and then until the directory is exhausted or a call fails; the entries
    // themselves are not used.
    do {
        listed = List([&](int* more, char* entry) {
            return call.OnSlot([&](int i) { return api_->GetServerDirectory(i, 0, more, entry); });
        });
    } while (listed.status == 0 && listed.moreFollows != 0);

    // The block lets go of the data set: reporting off, then no data set.
    const bool unbuffered = rcb[2] == "RP";
    const auto setRcb = [&](const char* attribute, const char* value) {
        // Each write gets a fresh buffer, since the library may overwrite it with an answer.
        WebValueBuffer text(value);
        return call.OnSlot([&](int i) {
            return unbuffered ? api_->SetUrcbValues(i, rcb[0].c_str(), rcb[1].c_str(), rcb[3].c_str(), attribute, text.data)
                              : api_->SetBrcbValues(i, rcb[0].c_str(), rcb[1].c_str(), rcb[3].c_str(), attribute, text.data);
        });
    };
    // Reporting has to go off first: IEC 61850 does not let a block's data set be changed while
    // the block is enabled. Both writes are logged but do not stop the sequence if they fail.
    int status = setRcb("RptEna", "F");
    if (status != 0)
        LOG4CXX_ERROR(webLogger_, "SetBrcbValues RptEna failed " << StatusText(status));
    else
        LOG4CXX_INFO(webLogger_, "DeleteDataSet:iec61850_setBrcbValues RptEna F result: " << StatusText(status));
    status = setRcb("DatSet", "\"\"");
    if (status != 0)
        LOG4CXX_ERROR(webLogger_, "SetBrcbValues DatSet to empty string " << StatusText(status));
    else
        LOG4CXX_INFO(webLogger_, "DeleteDataSet:iec61850_setBrcbValues DatSet '' result: " << StatusText(status));

    // Takes the path as the user gave it, not the parts cut from it for the listing above.
    status = call.OnSlot([&](int i) { return api_->DeleteDataSet(i, path.c_str()); });
    if (status == 0) {
        LOG4CXX_INFO(webLogger_, "DeleteDataSet: delete DATA-SET(" << path << ") ok");
        call.Add("OK");
    } else {
        const std::string text = "DeleteDataSet: failed to delete DATA-SET(" + path + ") status=" + StatusText(status);
        LOG4CXX_ERROR(webLogger_, text);
        call.Add(text);
    }
    call.SendResults();
    return true;
}

// Takes the requests one at a time and releases the mutex while each runs, so the web server can
// queue more in the meantime; the loop serves those as well before it returns. With ending set,
// the waiting requests are refused instead of run, so that no page is left without an answer.
void Iec61850Client::RunWebConnectionRequests(bool ending) {
    for (;;) {
        WebRequestPtr request;
        {
            std::lock_guard<std::mutex> lock(sleepMutex_);
            // Cleared under the same lock as the look at the queue, so from here on DoWebApi
            // refuses new requests itself.
            if (ending) webHandOver_ = false;
            if (webConnectionRequests_.empty()) return;
            request = webConnectionRequests_.front();
            webConnectionRequests_.pop_front();
        }
        const std::string topic = request->GetParams().get<std::string>("topic", "");
        if (ending) {
            ptree answer = request->GetParams();
            LOG4CXX_WARN(webLogger_, topic << " refused: the client is ending");
            SetAnswerData(answer, "the client is ending");
            request->SendAnswer(answer);
            continue;
        }
        // These two change the client's association and state and not just use the slot; WebTopic
        // does not know them and would answer "unknown topic".
        if (topic == "associate" || topic == "release")
            WebAssociation(request);
        else
            RunWebTopic(request);
    }
}

void Iec61850Client::RunWebRequests() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        // Opens the queue: until the first call DoWebApi refuses with "the client does not run".
        // The flag is set before the queue is worked off.
        webHandOver_ = true;
    }
    RunWebConnectionRequests();
}

void Iec61850Client::WebAssociation(const WebRequestPtr& request) {
    ptree answer = request->GetParams();
    const std::string topic = answer.get<std::string>("topic", "");
    // One snapshot serves all the tests below, so they judge the same state even if it changes
    // meanwhile.
    const int32_t state = clientState_.load();
    // Not while the gateway has the client disabled, and no association before the client has
    // found its provider (its own would then take a second slot).
    const char* refusal = state == Disable || state == Idle                    ? "the client is disabled"
                          : topic == "associate" && (state == Init || state == InitProvider) ? "the client has no provider yet"
                                                                                             : nullptr;
    if (refusal != nullptr) {
        LOG4CXX_WARN(webLogger_, topic << " refused: " << refusal);
        SetAnswerData(answer, refusal);
        request->SendAnswer(answer);
        return;
    }
    // Remains the result when a release finds no association, which the page then reads as "the
    // client has no association at the moment".
    int status = ERROR_USER_SOCKET;
    if (topic == "release") {
        if (connectionIndex_ >= 0) {
            // As after any release: the client associates again after its retry time.
            status = ReleaseAssociation();
            // The state to go on from depends on the provider: if it still runs, the client only
            // has to associate again, otherwise it has to set up the provider first.
            SetState(providerRunning() != 0 ? Associate : InitProvider);
            clientTimer_.StartMs(kRetryMs);
        }
    } else {
        // An existing association is given up first, so that the new one does not stand beside it.
        // The result of this release is not looked at; the answer reports the new association.
        if (connectionIndex_ >= 0) ReleaseAssociation();
        status = AssociateNow();
    }
    parseResult1(status, topic, request, answer, webLogger_, &webMistakes_);
}

}  // namespace Gateway::Protocol::Iec61850
