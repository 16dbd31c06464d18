// Association, release, the keep-alive test and the daemon's time.
#include "iec61850/DaemonHandlers.h"
#include "mmsstack/ValueText.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace Gateway::Provider {

using namespace MmsStack;

namespace {

// The two quality bytes ServeUtcTime can attach to its time stamp. Exactly one is used per answer,
// so a clock that is not synchronised makes no claim about leap seconds or accuracy.
constexpr uint8_t kClockNotSynchronised = 0x20;
constexpr uint8_t kLeapSecondsKnownAccuracy10 = 0x8A;

// The length comes from the request, so it is capped at the array size; a stated length above
// PROVIDER_SELECTOR_SIZE yields only the bytes that exist. Length 0 gives an empty selector.
Bytes Selector(uint8_t length, const uint8_t* bytes) {
    return Bytes(bytes, bytes + std::min<int>(length, PROVIDER_SELECTOR_SIZE));
}

void LogSelector(DaemonLog& log, const Bytes& selector) {
    for (uint8_t b : selector) log.More("%d ", b);
}

AssociateParams ParamsOf(const AssociateRecord& a) {
    AssociateParams p;
    // One second is the shortest timeout accepted: 200, 0 and negative values become 1000 ms,
    // while 5000 stays 5000.
    p.timeout = std::chrono::milliseconds(std::max<int32_t>(a.timeoutMs, 1000));
    std::copy(a.iedAddress, a.iedAddress + 4, p.iedAddress.begin());
    p.aeInvocationId = a.aeInvocationId;
    p.aeQualifier = a.aeQualifier;
    p.apInvocationId = a.apInvocationId;
    // Clamped on both sides: a negative count would put the end of the range before its start, a
    // large one would read beyond the arc array.
    const int arcs = std::clamp<int32_t>(a.apTitleArcCount, 0, PROVIDER_AP_TITLE_ARCS);
    p.apTitle.assign(a.apTitle, a.apTitle + arcs);
    p.pSelector = Selector(a.pSelectorLength, a.pSelector);
    p.sSelector = Selector(a.sSelectorLength, a.sSelector);
    p.tSelector = Selector(a.tSelectorLength, a.tSelector);
    return p;
}

}  // namespace

void ServeAssociate(Session& s, const Request& r, Reply& reply) {
    const AssociateRecord& a = r.associate;
    const AssociateParams params = ParamsOf(a);
    s.SetIed(a.iedAddress);
    s.log.Line("accosiate params: timeout:%ld provider ip:%d.%d.%d.%d remote ied ip:%d.%d.%d.%d port:%d\n",
               static_cast<long>(params.timeout.count()), a.providerAddress[0], a.providerAddress[1],
               a.providerAddress[2], a.providerAddress[3], a.iedAddress[0], a.iedAddress[1], a.iedAddress[2],
               a.iedAddress[3], a.providerPort);
    s.log.Line("T selector: ");
    LogSelector(s.log, params.tSelector);
    s.log.More(" S selector: ");
    LogSelector(s.log, params.sSelector);
    s.log.More(" P selector: ");
    LogSelector(s.log, params.pSelector);
    s.log.More(" AE Invoke: %d, AE Qualifier: %d, AP Invoke: %d, AP Title: ", a.aeInvocationId, a.aeQualifier,
               a.apInvocationId);
    for (int32_t arc : params.apTitle) s.log.More("%d ", arc);
    s.log.More("\n");

    // Everything remembered from the previous association is dropped before the new one is
    // attempted, so names, data set members and file entries of another IED cannot be served
    // afterwards. If no client could be made, the remembered state stays as it was and only the
    // status is returned.
    int32_t status = s.MakeClient();
    if (status == 0) {
        s.reports.Clear();
        s.ClearNames();
        s.dataSetMembers.clear();
        s.fileEntries.clear();
        s.SetTimeout(params.timeout);
        MmsClientInterface* client = s.Client();
        status = s.Await([&](MmsClientInterface::StatusCallback done) { return client->Associate(params, done); });
        // Runs whether or not the association succeeded; the same timeout governs the wait for the
        // association and the later requests.
        client->SetRequestTimeout(params.timeout);
    }
    if (status == 0) s.log.Line("OK accosiate for ip %s\n", s.Ied());
    else s.log.Line("ERROR accosiate status = %d\n", status);
    reply.Put(status);
}

void ServeRelease(Session& s, const Request&, Reply& reply) {
    // Settled first because the function has two exits, and the early one for a missing client
    // must leave the same reply.
    reply.SetNone();
    s.ClearNames();
    MmsClientInterface* client = s.Client();
    if (client == nullptr) return;
    const int status = s.Await([&](MmsClientInterface::StatusCallback done) { return client->Conclude(done); });
    // Cleared after the wait and whatever its status, so reports that were added while the release
    // was pending go too.
    s.reports.Clear();
    if (status == 0) s.log.Line("OK release for ip %s\n", s.Ied());
    else s.log.Line("ERROR release for ip %s, status = %d\n", s.Ied(), status);
}

// Uses the identify service as the probe: the identity is received only because the service
// returns one, and the caller gets just the status.
void ServeTest(Session& s, const Request&, Reply& reply) {
    MmsClientInterface* client = s.Client();
    Identity identity;
    const int32_t status = s.Await(
        [&](std::function<void(int, const Identity&)> done) { return client->Identify(done); }, identity);
    if (status == 0) s.log.Line("OK test for ip %s\n", s.Ied());
    else s.log.Line("ERROR test for ip %s, status = %d\n", s.Ied(), status);
    reply.Put(status);
}

void ServeUtcTime(Session& s, const Request&, Reply& reply) {
    UtcTimeResponse response{};
    // Only the existence of the file counts, its content is not read. The time itself is the
    // daemon's own clock, and the IED is not asked.
    const bool unsynchronised = ::access(s.Options().ntpInvalidFile.c_str(), F_OK) == 0;
    const UtcTime now = UtcTime::From(std::chrono::system_clock::now(),
                                      unsynchronised ? kClockNotSynchronised : kLeapSecondsKnownAccuracy10);
    const std::string text = FormatUtcTime(now);
    if (text.empty()) response.status = -800;
    else if (text.size() >= sizeof response.time) response.status = -801;
    else PutField(response.time, text.c_str());
    if (response.status == 0) s.log.Line("OK iec61850_provider_getUtcTime for ip %s - %s\n", s.Ied(), response.time);
    else s.log.Line("ERROR iec61850_provider_getUtcTime for ip %s, status = %d\n", s.Ied(), response.status);
    reply.Put(response);
}

}  // namespace Gateway::Provider
