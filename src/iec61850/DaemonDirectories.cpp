// Directories of the server, its logical devices and their logical nodes, answered one entry per
// request from the name list of the last get-name-list query.
#include "iec61850/DaemonHandlers.h"

#include <algorithm>
#include <string_view>

namespace Gateway::Provider {

using namespace MmsStack;

namespace {

enum class Filter {
    All,       // every name
    NoDollar,  // names without "$": logical nodes
    Node       // names of one logical node, after its pattern
};

struct Query {
    ObjectClass objectClass = ObjectClass::NamedVariable;
    NameScope scope = NameScope::Domain;
    std::string domain;
    Filter filter = Filter::All;
    std::string node;
    std::string pattern;  // "$ST$", "$BR$", ...; empty: data sets and logs
};

// Fills the name list anew unless the cached one answers the query; 0 or the query's error.
int Fill(Session& s, const Query& q) {
    NameListCache& names = s.NamesOf(int(q.objectClass));
    if (names.Answers(int(q.objectClass), int(q.scope), q.domain)) return 0;
    names.Begin(int(q.objectClass), int(q.scope), q.domain);
    MmsClientInterface* client = s.Client();
    std::string after;
    for (;;) {
        NameList list;
        const int status = s.Await(
            [&](std::function<void(int, const NameList&)> done) {
                return client->GetNameList(q.objectClass, q.scope, q.domain, after, done);
            },
            list);
        if (status != 0) {
            names.Clear();  // the next query asks the IED again
            return status;
        }
        for (const auto& name : list.names) {
            if (!names.Add(name)) {
                names.Clear();
                return kNameListTooLong;
            }
        }
        if (!list.moreFollows || list.names.empty()) break;
        after = list.names.back();
    }
    names.Complete();
    return 0;
}

// Whether the query takes the name, and the text it answers for it.
bool Take(const Query& q, std::string_view name, std::string_view& entry) {
    switch (q.filter) {
        case Filter::All: entry = name; return true;
        case Filter::NoDollar: entry = name; return name.find('$') == std::string_view::npos;
        case Filter::Node: break;
    }
    const size_t dollar = name.find('$');
    if (dollar == std::string_view::npos || name.substr(0, dollar) != q.node) return false;
    if (q.pattern.empty()) {
        entry = name.substr(dollar + 1);
        return !entry.empty();
    }
    if (name.compare(dollar, q.pattern.size(), q.pattern) != 0) return false;
    entry = name.substr(dollar + q.pattern.size());
    return !entry.empty() && entry.find('$') == std::string_view::npos;
}

// The next entry of the listing from the cursor on. The index of the list leads the scan
// straight to the names the filter can take: the logical nodes, or the names of one node.
DirectoryResponse Scan(Session& s, const Query& q) {
    DirectoryResponse response{};
    response.status = Fill(s, q);
    if (response.status != 0) return response;
    NameListCache& names = s.NamesOf(int(q.objectClass));
    size_t end = names.Size();
    size_t i = names.cursor;
    if (q.filter == Filter::Node) {
        size_t first = 0;
        names.NodeRange(q.node, first, end);
        i = std::max(i, first);
    }
    const auto next = [&](size_t at) { return q.filter == Filter::NoDollar ? names.NextWithoutDollar(at) : at; };
    bool found = false;
    for (i = next(i); i < end; i = next(i + 1)) {
        std::string_view entry;
        if (!Take(q, names.At(i), entry)) continue;
        if (found) {
            response.moreFollows = 1;
            names.cursor = i;
            return response;
        }
        found = true;
        PutField(response.entry, std::string(entry).c_str());
    }
    names.cursor = 0;
    return response;
}

// The ACSI class of a logical node directory as a query; false for an unknown class.
bool NodeQuery(const LogicalNodeDirectoryRequest& r, Query& q) {
    static const char* const kPatterns[] = {nullptr, nullptr, "$BR$", "$RP$", "$LG$", nullptr,
                                            "$SE$",  "$GO$",  "$GS$", "$MS$", "$US$"};
    if (r.acsiClass < 0 || r.acsiClass > 10) return false;
    q.domain = r.logicalDevice;
    q.filter = Filter::Node;
    q.node = r.logicalNode;
    switch (r.acsiClass) {
        case 0: q.pattern = std::string("$") + r.functionalConstraint + "$"; break;
        case 1: q.objectClass = ObjectClass::NamedVariableList; break;
        case 5: q.objectClass = ObjectClass::Journal; break;
        default: q.pattern = kPatterns[r.acsiClass]; break;
    }
    return true;
}

}  // namespace

void ServeServerDirectory(Session& s, const Request& r, Reply& reply) {
    DirectoryResponse response{};
    if (r.directoryClass == 1) {
        response.status = ERROR_SERVICE_ARGUMENT;  // files are listed by getFileAttributeValues
    } else {
        Query q;
        q.objectClass = ObjectClass::Domain;
        q.scope = NameScope::Vmd;
        response = Scan(s, q);
    }
    if (response.status == 0) s.log.Line("OK getServerDirectory %s %s(%d)\n", s.Ied(), response.entry, response.moreFollows);
    else s.log.Line("ERROR getServerDirectory %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

void ServeLogicalDeviceDirectory(Session& s, const Request& r, Reply& reply) {
    Query q;
    q.domain = r.name;
    q.filter = Filter::NoDollar;
    const DirectoryResponse response = Scan(s, q);
    if (response.status == 0)
        s.log.Line("OK getLogicalDeviceDirectory %s %s/%s(%d)\n", s.Ied(), r.name, response.entry, response.moreFollows);
    else s.log.Line("ERROR getLogicalDeviceDirectory %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

void ServeLogicalNodeDirectory(Session& s, const Request& r, Reply& reply) {
    const LogicalNodeDirectoryRequest& request = r.nodeDirectory;
    DirectoryResponse response{};
    Query q;
    if (!NodeQuery(request, q)) response.status = ERROR_SERVICE_ARGUMENT;
    else if (request.acsiClass != 0 || request.functionalConstraint[0] != '\0') response = Scan(s, q);
    // data objects without a functional constraint: nothing is taken
    if (response.status == 0)
        s.log.Line("OK getLogicalNodeDirectory %s %s(%d)\n", s.Ied(), response.entry, response.moreFollows);
    else s.log.Line("ERROR getLogicalNodeDirectory %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

}  // namespace Gateway::Provider
