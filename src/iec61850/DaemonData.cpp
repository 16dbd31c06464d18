// Values: read and write of one data attribute, its definition, and MMS read and write of
// variables by name.
#include "iec61850/DaemonHandlers.h"
#include "mmsstack/ValueText.h"

#include <cstring>

namespace Gateway::Provider {

using namespace MmsStack;

namespace {

// Each missing part has its own status, so the caller can tell which field of the request was
// empty without a text.
constexpr int kMissingDevice = -3000, kMissingNode = -4000, kMissingConstraint = -5000, kMissingReference = -6000;
constexpr int kAccessErrorRead = -800, kAccessErrorWrite = -801, kWriteFailed = -802;
// Also the marker by which ServeMmsWrite recognises that nothing was sent and gives every element
// this status.
constexpr int kNameNotDomainSpecific = -9002;

// <LN>$<FC>$<reference>[$<second reference>] in the domain <LD>; 0 or the part that is missing.
int VariableOf(const DataRequest& d, ObjectName& name) {
    // The parts are tested in order and the first empty one decides the result; name is left
    // untouched then. With device LD0, node MMXU1, constraint MX, reference TotW and second
    // reference mag$f, the item becomes MMXU1$MX$TotW$mag$f in domain LD0.
    if (d.logicalDevice[0] == '\0') return kMissingDevice;
    if (d.logicalNode[0] == '\0') return kMissingNode;
    if (d.functionalConstraint[0] == '\0') return kMissingConstraint;
    if (d.reference[0] == '\0') return kMissingReference;
    std::string item = std::string(d.logicalNode) + "$" + d.functionalConstraint + "$" + d.reference;
    if (d.secondReference[0] != '\0') item += std::string("$") + d.secondReference;
    name = ObjectName::Domain(d.logicalDevice, item);
    return 0;
}

// "Error=" and the client's text of a library error.
std::string LibraryErrorText(int status) { return std::string("Error=") + ClientResultText(status); }

// Reads one variable into text (4096 bytes); the status of the read.
int ReadOne(Session& s, const ObjectName& name, char* text, size_t capacity) {
    MmsClientInterface* client = s.Client();
    std::vector<AccessResult> results;
    const int status = s.Await(
        [&](std::function<void(int, const std::vector<AccessResult>&)> done) { return client->Read({name}, done); },
        results);
    // A library error leaves text as it was, so the caller sees only the status. An access error,
    // by contrast, returns kAccessErrorRead and puts its wording where the value would have been.
    if (status != 0) return status;
    // One name was asked for, so any other number of results is an error; the check also guards
    // the results[0] below.
    if (results.size() != 1) return ClientResult::kOther;
    if (!results[0].Ok()) {
        PutField(text, capacity, AccessErrorText(results[0].error).c_str());
        return kAccessErrorRead;
    }
    int accessError = -1;
    // A true return is the failure case here. Whatever was decoded up to that point is replaced by
    // the error text, so a partial value is not passed on as a good one.
    if (DecodeValueText(results[0].data, text, capacity, &accessError)) {
        PutField(text, capacity, AccessErrorText(accessError).c_str());
        return kAccessErrorRead;
    }
    return 0;
}

// One variable's write result: 0 and "", or its error status and text.
int WriteResult(int libraryStatus, const std::vector<int>& results, size_t i, std::string& text) {
    text.clear();
    if (libraryStatus != 0) {
        text = LibraryErrorText(libraryStatus);
        return libraryStatus;
    }
    // The answer held fewer results than variables. This status comes with an empty text, as there
    // is no error code to word.
    if (i >= results.size()) return kWriteFailed;
    if (results[i] == -1) return 0;
    text = AccessErrorText(results[i]);
    return kAccessErrorWrite;
}

void LogReadWrite(Session& s, const DataRequest& d) {
    s.log.Line("mms_tmw_readWrite ld=%s ln=%s fc=%s data=%s da=%s\n", d.logicalDevice, d.logicalNode,
               d.functionalConstraint, d.reference, d.secondReference);
}

// The variables <prefix>$<component>; false when one is not a domain-specific name.
bool NamesOf(const Request& r, std::vector<ObjectName>& names) {
    for (const auto& component : r.elements) {
        ObjectName name;
        if (!ObjectName::Parse(r.head + "$" + component, name) || name.scope != ObjectName::Scope::Domain) return false;
        names.push_back(name);
    }
    return true;
}

}  // namespace

void ServeGetDataValues(Session& s, const Request& r, Reply& reply) {
    const DataRequest& d = r.data.request;
    TextResponse response{};
    ObjectName name;
    response.status = VariableOf(d, name);
    // With an incomplete name nothing is sent to the IED, and the missing part's code goes
    // straight into the reply.
    if (response.status == 0) {
        LogReadWrite(s, d);
        response.status = ReadOne(s, name, response.text, sizeof response.text);
    }
    s.log.Line(response.status == 0 ? "OK\n" : "ERROR\n");
    s.log.More(" getDataValue for ip %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

void ServeSetDataValues(Session& s, const Request& r, Reply& reply) {
    const DataRequest& d = r.data.request;
    const char* value = r.data.value;
    TextResponse response{};
    ObjectName name;
    response.status = VariableOf(d, name);
    if (response.status == 0) {
        LogReadWrite(s, d);
        // An empty value turns the request into a read: the reply then carries the current value,
        // and a refusal comes back as kAccessErrorRead instead of kAccessErrorWrite.
        if (value[0] == '\0') {
            response.status = ReadOne(s, name, response.text, sizeof response.text);
        } else {
            MmsClientInterface* client = s.Client();
            // The encoder keeps only the pointer, which is sound because the text belongs to the
            // request and that outlives the wait below.
            const std::vector<DataEncoder> data{[value](BerWriter& w) { return EncodeValueText(w, value); }};
            std::vector<int> results;
            const int status = s.Await(
                [&](std::function<void(int, const std::vector<int>&)> done) { return client->Write({name}, data, done); },
                results);
            std::string text;
            response.status = WriteResult(status, results, 0, text);
            // Only an access error sends its text. For a library error the caller has to go by the
            // status alone.
            if (response.status == kAccessErrorWrite) PutField(response.text, text.c_str());
        }
    }
    s.log.Line(response.status == 0 ? "OK\n" : "ERROR\n");
    s.log.More(" setDataValue for ip %s, status = %d, %s/%s$%s$%s$%s = %s\n", s.Ied(), response.status,
               d.logicalDevice, d.logicalNode, d.functionalConstraint, d.reference, d.secondReference, value);
    reply.Put(response);
}

void ServeGetDataDefinition(Session& s, const Request& r, Reply& reply) {
    const DataRequest& d = r.data.request;
    TextResponse response{};
    s.log.Line("getDataDefinition request\n");
    // Only device and node are required, unlike VariableOf, since a definition can be asked for a
    // whole node or constraint as well as for one attribute.
    if (d.logicalDevice[0] == '\0' || d.logicalNode[0] == '\0') {
        response.status = ERROR_SERVICE_ARGUMENT;
    } else {
        // The name as far as its parts are given.
        std::string item = d.logicalNode;
        // Stops at the first empty part, so a later part is ignored when an earlier one is
        // missing: MMXU1, MX and an empty reference give MMXU1$MX, whatever the second reference
        // holds.
        for (const char* part : {d.functionalConstraint, d.reference, d.secondReference}) {
            if (part[0] == '\0') break;
            item += std::string("$") + part;
        }
        const ObjectName name = ObjectName::Domain(d.logicalDevice, item);
        MmsClientInterface* client = s.Client();
        VariableAttributes attributes;
        response.status = s.Await(
            [&](std::function<void(int, const VariableAttributes&)> done) {
                return client->GetVariableAccessAttributes(name, done);
            },
            attributes);
        if (response.status == 0) {
            // Zeroed at the start because both calls below append to what the buffer holds; each
            // is given the full buffer size as its bound.
            char definition[4224] = {};
            BoundedAppend(definition, attributes.deletable ? "deletable:yes\n" : "deletable:no\n", sizeof definition);
            AppendTypeDescription(attributes.typeSpecification, definition, sizeof definition);
            PutField(response.text, definition);
        }
    }
    if (response.status == 0) s.log.Line("OK getDataDefinition for ip %s\n", s.Ied());
    else s.log.Line("ERROR getDataDefinition for ip %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

void ServeMmsRead(Session& s, const Request& r, Reply& reply) {
    s.log.Line("mms_read ref = %s\n", r.head.c_str());
    for (size_t i = 0; i < r.elements.size(); ++i) s.log.Line("mms_read ref[%d] = %s\n", int(i), r.elements[i].c_str());
    std::vector<ObjectName> names;
    int32_t status = 0;
    std::string text;
    // All names are checked before anything is sent, so one bad component fails the whole read.
    if (!NamesOf(r, names)) {
        status = kNameNotDomainSpecific;
    } else {
        MmsClientInterface* client = s.Client();
        std::vector<AccessResult> results;
        status = s.Await(
            [&](std::function<void(int, const std::vector<AccessResult>&)> done) { return client->Read(names, done); },
            results);
        if (status != 0) text = LibraryErrorText(status);
        // The values are joined by commas in the order of the results, 1.5 and true giving
        // 1.5,true. The first access error ends the loop and its text replaces the values
        // collected so far, so the reply never mixes values with an error.
        for (size_t i = 0; status == 0 && i < results.size(); ++i) {
            // Starts from the result's own error so that a refused variable and a value that fails
            // to decode end in the same test below; a negative number means no error.
            int accessError = results[i].error;
            const std::string value = results[i].Ok() ? DecodeValueText(results[i].data, PROVIDER_TEXT_SIZE, &accessError)
                                                      : std::string();
            if (accessError >= 0) {
                status = kAccessErrorRead;
                text = AccessErrorText(accessError);
                break;
            }
            if (i > 0) text += ",";
            text += value;
        }
    }
    if (status == 0) s.log.Line("OK mms_read for ip %s data = %s\n", s.Ied(), text.c_str());
    else s.log.Line("ERROR mms_read for ip %s, status = %d(%s)\n", s.Ied(), status, text.c_str());
    // The length excludes any terminating zero and is sent in every case, 0 for an empty text, so
    // the reader always finds status, length and bytes in that order.
    const int32_t length = static_cast<int32_t>(text.size());
    reply.Put(status);
    reply.Put(length);
    reply.PutBytes(text.data(), text.size());
}

void ServeMmsWrite(Session& s, const Request& r, Reply& reply) {
    s.log.Line("mms_write ref = %s\n", r.head.c_str());
    for (size_t i = 0; i < r.elements.size(); ++i) {
        s.log.Line("mms_write ref[%d] = %s\n", int(i), r.elements[i].c_str());
        s.log.Line("mms_write refValue[%d] = %s\n", int(i), r.values[i].c_str());
    }
    std::vector<ObjectName> names;
    int status = 0;
    std::vector<int> results;
    if (!NamesOf(r, names)) {
        status = kNameNotDomainSpecific;
    } else {
        std::vector<DataEncoder> data;
        // Each encoder refers to the string inside the request, not to a copy, so r.values must
        // stay unchanged until the wait below is over.
        for (const auto& value : r.values) data.push_back([&value](BerWriter& w) { return EncodeValueText(w, value); });
        MmsClientInterface* client = s.Client();
        status = s.Await(
            [&](std::function<void(int, const std::vector<int>&)> done) { return client->Write(names, data, done); },
            results);
    }
    // Each variable's own status and text; the first one's are the reply's.
    std::vector<int> statuses;
    // Sized by the request's elements, not by the results, so each element has a text even if the
    // write was not sent or the answer was short.
    std::vector<std::string> texts(r.elements.size());
    for (size_t i = 0; i < r.elements.size(); ++i) {
        // After a name error every element gets that same status and an empty text, since no write
        // took place for any of them.
        statuses.push_back(status == kNameNotDomainSpecific ? status : WriteResult(status, results, i, texts[i]));
        s.log.Line("mms_write return value %d: %s\n", statuses[i], texts[i].c_str());
    }
    // Without elements there is no first status, so the status of the call itself is used. With
    // statuses 0 and -801 the reply counts as a success, and the second failure shows only in that
    // variable's text at the end.
    const int32_t overall = statuses.empty() ? status : statuses[0];
    std::string error = statuses.empty() ? (status == 0 ? "" : LibraryErrorText(status)) : texts[0];
    // Trimmed before the length is taken, so the length sent below matches the bytes that follow
    // it.
    if (error.size() >= PROVIDER_NAME_SIZE) error.resize(PROVIDER_NAME_SIZE - 1);
    if (overall == 0) s.log.Line("OK mms_write for ip %s\n", s.Ied());
    else s.log.Line("ERROR mms_write for ip %s, status = %d(%s)\n", s.Ied(), overall, error.c_str());
    reply.Put(overall);
    // Length and error text exist only for a nonzero status, so the reader must look at the status
    // before it can locate the texts that follow.
    if (overall != 0) {
        const int32_t length = static_cast<int32_t>(error.size());
        reply.Put(length);
        reply.PutBytes(error.data(), error.size());
    }
    // One block of PROVIDER_TEXT_SIZE per element, in request order and also after an error; an
    // empty text stands for a variable without an error message.
    for (const auto& text : texts) PutField(reply.Grow(PROVIDER_TEXT_SIZE), PROVIDER_TEXT_SIZE, text.c_str());
}

}  // namespace Gateway::Provider
