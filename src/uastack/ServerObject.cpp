/*
 * Gives the Server object's variables of namespace 0 their values. RegisterServerObject runs once
 * over nodes that are already in the address space and hangs a value source on each: SetLive
 * stores a callback that runs at every read, SetFixed a constant captured at registration. Fixed
 * values come from the server's build information and limits as they stand during the call, so
 * those must be final before it. The live callbacks keep a plain pointer to the server and go on
 * using it after the call, so the server must outlive the reads.
 */
#include "uastack/ServerObject.h"

#include "uastack/AddressSpace.h"
#include "uastack/History.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

namespace Gateway::OpcUaStack {

namespace {

const char* const kServerProfile = "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017";
const char* const kLocale = "en-US";

// Node ids of the Server object's variables.
namespace Var {
// The ids are those the OPC UA standard assigns in namespace 0 and must match the loaded nodes. A
// wrong one either puts the value on another variable or, when no such node exists, is passed over
// by SetLive without a word.
constexpr uint32_t ServerArray = 2254, NamespaceArray = 2255, ServiceLevel = 2267, Auditing = 2994;
constexpr uint32_t ServerStatus = 2256, StartTime = 2257, CurrentTime = 2258, State = 2259, BuildInfo = 2260,
                   ProductName = 2261, ProductUri = 2262, ManufacturerName = 2263, SoftwareVersion = 2264,
                   BuildNumber = 2265, BuildDate = 2266, SecondsTillShutdown = 2992, ShutdownReason = 2993;
constexpr uint32_t ServerProfileArray = 2269, LocaleIdArray = 2271, MinSupportedSampleRate = 2272,
                   MaxBrowseContinuationPoints = 2735, MaxQueryContinuationPoints = 2736,
                   MaxHistoryContinuationPoints = 2737, SoftwareCertificates = 3704, MaxArrayLength = 11702,
                   MaxStringLength = 11703, MaxByteStringLength = 12911;
constexpr uint32_t MaxNodesPerRead = 11705, MaxNodesPerWrite = 11707, MaxNodesPerMethodCall = 11709,
                   MaxNodesPerBrowse = 11710, MaxNodesPerRegisterNodes = 11711,
                   MaxNodesPerTranslateBrowsePathsToNodeIds = 11712, MaxMonitoredItemsPerCall = 11714,
                   MaxNodesPerHistoryReadData = 12165;
constexpr uint32_t AccessHistoryDataCapability = 11193, MaxReturnDataValues = 11273, MaxReturnEventValues = 11274;
// The history capabilities this server does not have.
constexpr uint32_t HistoryCapabilitiesNotOffered[] = {11196, 11197, 11198, 11199, 11200, 11242,
                                                      11275, 11281, 11282, 11283, 11502};
constexpr uint32_t EnabledFlag = 2294, ServerDiagnosticsSummary = 2275, ServerViewCount = 2276,
                   CurrentSessionCount = 2277, CumulatedSessionCount = 2278, SecurityRejectedSessionCount = 2279,
                   RejectedSessionCount = 3705, SessionTimeoutCount = 2281, SessionAbortCount = 2282,
                   CurrentSubscriptionCount = 2285, CumulatedSubscriptionCount = 2286, PublishingIntervalCount = 2284,
                   SecurityRejectedRequestsCount = 2287, RejectedRequestsCount = 2288,
                   SubscriptionDiagnosticsArray = 2290, SessionDiagnosticsArray = 3707,
                   SessionSecurityDiagnosticsArray = 3708;
constexpr uint32_t RedundancySupport = 3709;
}  // namespace Var

// The variable reads what `value` gives at the time of the read; clients cannot write it.
void SetLive(AddressSpace& nodes, uint32_t id, std::function<Variant()> value) {
    // A node missing from the address space is no error: its value is left out and the rest of the
    // registration goes on.
    Node* n = nodes.Find(NodeId(0, id));
    if (!n) return;
    // Both masks are overwritten, not combined, so a write bit the node had before is dropped.
    n->accessLevel = n->userAccessLevel = AccessLevel::CurrentRead;
    // The callback ignores the node and the flag it is handed. It knows its variable only by what
    // `value` captured, which is why every variable gets a source of its own.
    n->source = nodes.Keep(std::make_shared<const ValueSource>(ValueSource{[value = std::move(value)](const Node&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = value();
        return Status::Good;
    }, nullptr}));
}

// The constant is moved into the lambda once and copied out at each read, so repeated reads give
// the same value.
void SetFixed(AddressSpace& nodes, uint32_t id, Variant value) {
    SetLive(nodes, id, [value = std::move(value)] { return value; });
}

// Builds a new snapshot from the live counts at each call. The current session count is the size
// of the session table, so sessions still waiting for their activation are in it. Fields not set
// here keep the defaults of the structure.
ServerDiagnosticsSummaryDataType Summary(Server& server) {
    ServerDiagnosticsSummaryDataType d;
    const auto& counts = server.Counts();
    d.currentSessionCount = static_cast<uint32_t>(server.Sessions().Count());
    d.cumulatedSessionCount = counts.cumulatedSessions;
    d.rejectedSessionCount = counts.rejectedSessions;
    d.sessionTimeoutCount = counts.sessionTimeouts;
    d.currentSubscriptionCount = static_cast<uint32_t>(server.Subscriptions().SubscriptionCount());
    d.cumulatedSubscriptionCount = server.Subscriptions().CumulatedSubscriptionCount();
    d.publishingIntervalCount = static_cast<uint32_t>(server.Subscriptions().PublishingIntervalCount());
    d.rejectedRequestsCount = counts.rejectedRequests;
    // No views, no security policy that could reject, no session ended by an error.
    return d;
}

}  // namespace

void RegisterServerObject(Server& server, AddressSpace& nodes) {
    // The lambdas below outlive this call, so they copy this pointer instead of referring to the
    // parameter.
    Server* s = &server;
    // Taken once and shared, so that StartTime and the startTime inside ServerStatus agree.
    const DateTime start{server.StartTicks()};
    const BuildInfo& build = server.Build();

    // Asked at each read, so a namespace added after the registration still shows up.
    SetLive(nodes, Var::NamespaceArray, [s] { return Variant::ArrayOf(s->Namespaces()); });
    SetFixed(nodes, Var::ServerArray, Variant::ArrayOf(std::vector<String>{Server::ApplicationUri()}));
    // The C++ type of the argument picks the type of the Variant, so the widths written here and
    // below must match the variables' data types: ServiceLevel is a Byte, and State and
    // RedundancySupport are enumerations, which travel as Int32.
    SetFixed(nodes, Var::ServiceLevel, Variant::Of(uint8_t{255}));
    SetFixed(nodes, Var::Auditing, Variant::Of(false));

    // Status and build information.
    SetLive(nodes, Var::ServerStatus, [s, start] {
        // The structure is put together at each read because its current time moves. The variables
        // below repeat its fields one by one, so a change to a field, such as another state, has
        // to be made in both places.
        ServerStatusDataType status;
        status.startTime = start;
        status.currentTime = DateTime::Now();
        status.state = ServerState::Running;
        status.buildInfo = s->Build();
        return Variant::Of(EncodeToExtensionObject(status));
    });
    SetFixed(nodes, Var::StartTime, Variant::Of(start));
    // Read on its own, this can differ slightly from the currentTime in ServerStatus, as each read
    // takes the clock anew.
    SetLive(nodes, Var::CurrentTime, [] { return Variant::Of(DateTime::Now()); });
    SetFixed(nodes, Var::State, Variant::Of(static_cast<int32_t>(ServerState::Running)));
    SetFixed(nodes, Var::SecondsTillShutdown, Variant::Of(uint32_t{0}));
    SetFixed(nodes, Var::ShutdownReason, Variant::Of(LocalizedText{}));
    // Encoded once here, while ServerStatus asks the server for its build information at each
    // read.
    SetFixed(nodes, Var::BuildInfo, Variant::Of(EncodeToExtensionObject(build)));
    SetFixed(nodes, Var::ProductName, Variant::Of(build.productName));
    SetFixed(nodes, Var::ProductUri, Variant::Of(build.productUri));
    SetFixed(nodes, Var::ManufacturerName, Variant::Of(build.manufacturerName));
    SetFixed(nodes, Var::SoftwareVersion, Variant::Of(build.softwareVersion));
    SetFixed(nodes, Var::BuildNumber, Variant::Of(build.buildNumber));
    SetFixed(nodes, Var::BuildDate, Variant::Of(build.buildDate));

    // Capabilities and the limits the services enforce.
    const OperationLimits& ops = server.Operations();
    SetFixed(nodes, Var::ServerProfileArray, Variant::ArrayOf(std::vector<String>{kServerProfile}));
    SetFixed(nodes, Var::LocaleIdArray, Variant::ArrayOf(std::vector<String>{kLocale}));
    SetFixed(nodes, Var::MinSupportedSampleRate, Variant::Of(server.Subscriptions().Limits().minSamplingIntervalMs));
    // `ops` is the structure that holds the services' limits, so clients are told the same numbers
    // without a second copy to maintain.
    SetFixed(nodes, Var::MaxBrowseContinuationPoints, Variant::Of(ops.maxBrowseContinuationPoints));
    SetFixed(nodes, Var::MaxQueryContinuationPoints, Variant::Of(uint16_t{0}));
    SetFixed(nodes, Var::MaxHistoryContinuationPoints, Variant::Of(ops.maxHistoryContinuationPoints));
    SetFixed(nodes, Var::SoftwareCertificates, Variant::ArrayOf(std::vector<ExtensionObject>{}));
    // Nothing longer than the largest request fits into one.
    const uint32_t largestRequest = server.Limits().maxMessageSize;
    // One number serves as a count of elements, a string length and a count of bytes, since all
    // three are bounded by the same message.
    for (uint32_t id : {Var::MaxArrayLength, Var::MaxStringLength, Var::MaxByteStringLength})
        SetFixed(nodes, id, Variant::Of(largestRequest));
    // A new per-call limit needs an id in Var and a row here. The values are copied now, so a
    // later change of the limits would not reach clients. The limits on references per node and on
    // the response size have no row.
    const std::pair<uint32_t, uint32_t> limits[] = {
        {Var::MaxNodesPerRead, ops.maxNodesPerRead},
        {Var::MaxNodesPerWrite, ops.maxNodesPerWrite},
        {Var::MaxNodesPerMethodCall, ops.maxNodesPerMethodCall},
        {Var::MaxNodesPerBrowse, ops.maxNodesPerBrowse},
        {Var::MaxNodesPerRegisterNodes, ops.maxNodesPerRegisterNodes},
        {Var::MaxNodesPerTranslateBrowsePathsToNodeIds, ops.maxNodesPerTranslateBrowsePathsToNodeIds},
        {Var::MaxMonitoredItemsPerCall, ops.maxMonitoredItemsPerCall},
        {Var::MaxNodesPerHistoryReadData, ops.maxNodesPerHistoryReadData},
    };
    for (const auto& [id, value] : limits) SetFixed(nodes, id, Variant::Of(value));
    // Live because the answer may change: history that becomes available after the registration is
    // then reported.
    SetLive(nodes, Var::AccessHistoryDataCapability, [s] { return Variant::Of(s->HasHistory()); });
    SetFixed(nodes, Var::MaxReturnDataValues, Variant::Of(static_cast<uint32_t>(kMaxReturnDataValues)));
    SetFixed(nodes, Var::MaxReturnEventValues, Variant::Of(uint32_t{0}));
    for (uint32_t id : Var::HistoryCapabilitiesNotOffered) SetFixed(nodes, id, Variant::Of(false));

    // Diagnostics: not collected per session or subscription, the summary counted.
    SetFixed(nodes, Var::EnabledFlag, Variant::Of(false));
    SetLive(nodes, Var::ServerDiagnosticsSummary, [s] { return Variant::Of(EncodeToExtensionObject(Summary(*s))); });
    // Pointers to members tie each variable to its field of the summary, so one loop serves them
    // all and the single variables take their numbers from the same function as the whole
    // structure.
    const std::pair<uint32_t, uint32_t ServerDiagnosticsSummaryDataType::*> counters[] = {
        {Var::ServerViewCount, &ServerDiagnosticsSummaryDataType::serverViewCount},
        {Var::CurrentSessionCount, &ServerDiagnosticsSummaryDataType::currentSessionCount},
        {Var::CumulatedSessionCount, &ServerDiagnosticsSummaryDataType::cumulatedSessionCount},
        {Var::SecurityRejectedSessionCount, &ServerDiagnosticsSummaryDataType::securityRejectedSessionCount},
        {Var::RejectedSessionCount, &ServerDiagnosticsSummaryDataType::rejectedSessionCount},
        {Var::SessionTimeoutCount, &ServerDiagnosticsSummaryDataType::sessionTimeoutCount},
        {Var::SessionAbortCount, &ServerDiagnosticsSummaryDataType::sessionAbortCount},
        {Var::CurrentSubscriptionCount, &ServerDiagnosticsSummaryDataType::currentSubscriptionCount},
        {Var::CumulatedSubscriptionCount, &ServerDiagnosticsSummaryDataType::cumulatedSubscriptionCount},
        {Var::PublishingIntervalCount, &ServerDiagnosticsSummaryDataType::publishingIntervalCount},
        {Var::SecurityRejectedRequestsCount, &ServerDiagnosticsSummaryDataType::securityRejectedRequestsCount},
        {Var::RejectedRequestsCount, &ServerDiagnosticsSummaryDataType::rejectedRequestsCount},
    };
    // The init-capture copies the member pointer into the lambda, which lives on after `counters`
    // is gone. Each read builds a whole summary and picks one field, so two counters read together
    // come from two snapshots and may differ by a change in between.
    for (const auto& [id, member] : counters)
        SetLive(nodes, id, [s, member = member] { return Variant::Of(Summary(*s).*member); });
    for (uint32_t id : {Var::SubscriptionDiagnosticsArray, Var::SessionDiagnosticsArray, Var::SessionSecurityDiagnosticsArray})
        SetFixed(nodes, id, Variant::ArrayOf(std::vector<ExtensionObject>{}));

    // No redundancy.
    SetFixed(nodes, Var::RedundancySupport, Variant::Of(int32_t{0}));
}

}  // namespace Gateway::OpcUaStack
