// Data sets: named variable lists defined, deleted and listed member by member.
#include "iec61850/DaemonHandlers.h"

namespace Gateway::Provider {

using namespace MmsStack;

namespace {

// Statuses of the checks made here rather than by the IED: kNotStarted replaces the library's own
// code when a request could not even be issued.
constexpr int kBadReference = -3000, kNotStarted = -4000, kBadMember = -6000;
constexpr int kNothingDeleted = -1001;
constexpr int kMemberNotFormatted = -7;

// A data set reference: "@name" of the association, "<LD>/<LN>$<name>" of a domain.
bool ListOf(const std::string& reference, ObjectName& list) {
    // A name of VMD scope parses but is refused, so data sets can be created and deleted only in a
    // domain or in the association.
    return ObjectName::Parse(reference, list) && list.scope != ObjectName::Scope::Vmd;
}

// Builds the name from separate fields and does not fail. Node LLN0 and name ds1 give LLN0$ds1;
// without a node the item is ds1, and without a device the scope is the VMD. For a name such as
// @ds1, device and node are ignored.
ObjectName ListOf(const DataSetDirectoryRequest& r) {
    const std::string name = r.dataSetName;
    if (!name.empty() && name[0] == '@') return ObjectName::Association(name.substr(1));
    const std::string item = r.logicalNode[0] == '\0' ? name : std::string(r.logicalNode) + "$" + name;
    if (r.logicalDevice[0] == '\0') return ObjectName::Vmd(item);
    return ObjectName::Domain(r.logicalDevice, item);
}

}  // namespace

void ServeCreateDataSet(Session& s, const Request& r, Reply& reply) {
    s.log.Line("createDataSet dsRef = %s\n", r.head.c_str());
    for (size_t i = 0; i < r.elements.size(); ++i)
        s.log.Line("createDataSet dsMemberRef[%d] = %s\n", int(i), r.elements[i].c_str());
    int32_t status = 0;
    ObjectName list;
    std::vector<ObjectName> members;
    if (!ListOf(r.head, list)) status = kBadReference;
    // Ends at the first bad member. That member is still appended, but the nonzero status keeps
    // the list from being used.
    for (size_t i = 0; status == 0 && i < r.elements.size(); ++i) {
        ObjectName member;
        if (!ObjectName::Parse(r.elements[i], member) || member.scope != ObjectName::Scope::Domain) status = kBadMember;
        members.push_back(member);
    }
    if (status == 0) {
        MmsClientInterface* client = s.Client();
        // Keeps the immediate return of the call apart from the awaited status, so a request that
        // never started can be told from one that was answered with an error.
        int started = 0;
        status = s.Await([&](MmsClientInterface::StatusCallback done) {
            return started = client->DefineNamedVariableList(list, members, done);
        });
        if (started != 0) status = kNotStarted;
    }
    s.otherNames.Clear();  // the data sets the IED lists have changed, or may have
    if (status == 0) s.log.Line("OK createDataSet for ip %s\n", s.Ied());
    else s.log.Line("ERROR createDataSet for ip %s, status = %d\n", s.Ied(), status);
    reply.Put(status);
}

void ServeDeleteDataSet(Session& s, const Request& r, Reply& reply) {
    int32_t status = 0;
    ObjectName list;
    if (!ListOf(r.name, list)) {
        status = kBadReference;
    } else {
        MmsClientInterface* client = s.Client();
        int started = 0;
        // A service that completes without deleting anything is reported as kNothingDeleted; the
        // matched count is received but not passed on.
        uint32_t matched = 0, deleted = 0;
        status = s.Await(
            [&](std::function<void(int, uint32_t, uint32_t)> done) {
                return started = client->DeleteNamedVariableList(list, done);
            },
            matched, deleted);
        if (started != 0) status = kNotStarted;
        else if (status == 0 && deleted == 0) status = kNothingDeleted;
    }
    s.otherNames.Clear();
    if (status == 0) s.log.Line("OK deleteDataSet for ip %s\n", s.Ied());
    else s.log.Line("ERROR deleteDataSet for ip %s, status = %d\n", s.Ied(), status);
    reply.Put(status);
}

void ServeDataSetDirectory(Session& s, const Request& r, Reply& reply) {
    DirectoryResponse response{};
    std::deque<std::string>& queue = s.dataSetMembers;
    // The queue carries the listing between requests. While it holds members, the data set named
    // in the request is not looked at, so a caller should read on until moreFollows is 0 before
    // asking for another one.
    if (queue.empty()) {
        // A new listing: every member is asked for once and served from the queue.
        const ObjectName list = ListOf(r.dataSetDirectory);
        MmsClientInterface* client = s.Client();
        ListAttributes attributes;
        response.status = s.Await(
            [&](std::function<void(int, const ListAttributes&)> done) {
                return client->GetNamedVariableListAttributes(list, done);
            },
            attributes);
        for (size_t i = 0; response.status == 0 && i < attributes.members.size(); ++i) {
            std::string text = attributes.members[i].Text();
            // A member that would not fit with its terminating zero fails the whole listing, so
            // the caller never gets a shortened reference.
            if (text.size() >= sizeof response.entry) response.status = kMemberNotFormatted;
            else queue.push_back(std::move(text));
        }
    }
    if (response.status != 0) {
        // Drops the members queued before the failure; otherwise the next request would continue a
        // broken listing instead of asking the IED again.
        queue.clear();
    } else if (!queue.empty()) {
        // Three members are answered with moreFollows 1, 1 and 0, and the request after that
        // starts afresh. An empty data set gives status 0, an empty entry and moreFollows 0.
        PutField(response.entry, queue.front().c_str());
        queue.pop_front();
        response.moreFollows = queue.empty() ? 0 : 1;
    }
    if (response.status == 0) s.log.Line("OK getDataSetDirectory for ip %s\n", s.Ied());
    else s.log.Line("ERROR getDataSetDirectory for ip %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

}  // namespace Gateway::Provider
