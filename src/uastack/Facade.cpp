// The C-style functions of Ua.h over the Server class.
#include "uastack/FacadeValues.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"
#include "uastack/Ua.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <memory>
#include <new>

#ifndef LUMOX_VERSION
// Turns C calls on an opaque UA_Server pointer into calls on the Server object inside it,
// answering null arguments with an error status or a neutral value. A caller fills a
// UA_ServerConfig, creates the server from it, starts it, iterates, shuts it down and deletes it.
// Strings cross the boundary as a length and a malloc-owned pointer, made by UA_String_fromChars
// and released by UA_String_clear. The server record also owns two tables of callback records,
// which the address-space functions fill through the Facade namespace and whose entries the nodes
// point at.
#define LUMOX_VERSION "0"
#endif

using Gateway::OpcUaStack::Server;

// Nodes keep raw pointers to the records in these maps, so an entry must stay in place for as long
// as a node can still be read or written.
struct UA_Server {
    explicit UA_Server(UA_ServerConfig& config) : server(config) {}
    Server server;
    // The callback records of the nodes, one per pair of C functions, shared by the nodes that
    // have that pair (the callbacks find a node's context when they are called).
    std::map<std::tuple<uintptr_t, uintptr_t, uintptr_t>, std::shared_ptr<const Gateway::OpcUaStack::ValueSource>> sources;
    // Keyed by the addresses of the onRead and onWrite functions, so two nodes with the same pair
    // find the same record.
    std::map<std::pair<uintptr_t, uintptr_t>, std::shared_ptr<const Gateway::OpcUaStack::ValueHooks>> hooks;
};

namespace {
// Builds a numeric id in namespace 0, the one OPC UA itself defines. With 0 it gives the null id,
// which UA_TYPES uses where a built-in type has no separate encoding id.
constexpr UA_NodeId Ns0(UA_UInt32 id) {
    UA_NodeId n{};
    n.namespaceIndex = 0;
    n.identifierType = UA_NODEIDTYPE_NUMERIC;
    n.identifier.numeric = id;
    return n;
}

// The time this file was compiled ("Mmm dd yyyy", "hh:mm:ss"), as date-time ticks (UTC).
UA_DateTime BuildTicks() {
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Both texts must parse completely; otherwise the build time is reported as 0 rather than as a
    // half-filled date.
    if (std::sscanf(__DATE__, "%3s %d %d", month, &day, &year) != 3 ||
        std::sscanf(__TIME__, "%d:%d:%d", &hour, &minute, &second) != 3)
        return 0;
    // Each month name takes three letters, so the offset divided by three is the month counted
    // from 0: "Mar" is found at offset 6 and gives 2, as tm_mon expects.
    const char* at = std::strstr(months, month);
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = at ? static_cast<int>(at - months) / 3 : 0;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields without a time-zone shift. Seconds times 10,000,000 are ticks of 100
    // ns, and the added constant moves them from the Unix epoch to the one date-time values count
    // from.
    return static_cast<UA_DateTime>(timegm(&t)) * 10000000 + Gateway::OpcUaStack::DateTime::kUnixEpoch;
}

// Frees the old text before replacing it, so filling the same record twice leaks nothing. The
// string must therefore be zeroed or hold malloc memory beforehand.
void SetText(UA_String& s, const char* text) {
    UA_String_clear(&s);
    s = UA_String_fromChars(text);
}

// The expression id - 1 equals the entry's position in UA_TYPES: Double has id 11 and sits at
// index 10.
#define LUMOX_BUILTIN(name, id, size, pointerFree) \
    UA_DataType { name, Ns0(id), Ns0(0), size, static_cast<UA_UInt16>(id - 1), UA_DATATYPEKIND_BUILTIN, id, pointerFree, false, 0, nullptr }
}  // namespace

extern "C" {

// The entries must stay in the order of their built-in ids, because VariantToC picks a type with
// UA_TYPES[id - 1]. The sizes serve as element strides when arrays are walked. The last four have
// size 0 and are refused by BuiltinConvertible before a size is used.
const UA_DataType UA_TYPES[UA_TYPES_COUNT] = {
    LUMOX_BUILTIN("Boolean", 1, sizeof(bool), true),
    LUMOX_BUILTIN("SByte", 2, sizeof(int8_t), true),
    LUMOX_BUILTIN("Byte", 3, sizeof(uint8_t), true),
    LUMOX_BUILTIN("Int16", 4, sizeof(int16_t), true),
    LUMOX_BUILTIN("UInt16", 5, sizeof(uint16_t), true),
    LUMOX_BUILTIN("Int32", 6, sizeof(int32_t), true),
    LUMOX_BUILTIN("UInt32", 7, sizeof(uint32_t), true),
    LUMOX_BUILTIN("Int64", 8, sizeof(int64_t), true),
    LUMOX_BUILTIN("UInt64", 9, sizeof(uint64_t), true),
    LUMOX_BUILTIN("Float", 10, sizeof(float), true),
    LUMOX_BUILTIN("Double", 11, sizeof(double), true),
    LUMOX_BUILTIN("String", 12, sizeof(UA_String), false),
    LUMOX_BUILTIN("DateTime", 13, sizeof(int64_t), true),
    LUMOX_BUILTIN("Guid", 14, sizeof(UA_Guid), true),
    LUMOX_BUILTIN("ByteString", 15, sizeof(UA_ByteString), false),
    LUMOX_BUILTIN("XmlElement", 16, sizeof(UA_String), false),
    LUMOX_BUILTIN("NodeId", 17, sizeof(UA_NodeId), false),
    LUMOX_BUILTIN("ExpandedNodeId", 18, sizeof(UA_NodeId) + sizeof(UA_String) + sizeof(UA_UInt32), false),
    LUMOX_BUILTIN("StatusCode", 19, sizeof(UA_StatusCode), true),
    LUMOX_BUILTIN("QualifiedName", 20, sizeof(UA_UInt16) + sizeof(UA_String), false),
    LUMOX_BUILTIN("LocalizedText", 21, 2 * sizeof(UA_String), false),
    LUMOX_BUILTIN("ExtensionObject", 22, 0, false),
    LUMOX_BUILTIN("DataValue", 23, 0, false),
    LUMOX_BUILTIN("Variant", 24, 0, false),
    LUMOX_BUILTIN("DiagnosticInfo", 25, 0, false),
};

// Null text, empty text and a failed allocation all give the null string. The copy carries no
// terminating zero, so whoever reads it must go by the length.
UA_String UA_String_fromChars(const char* text) {
    UA_String s{0, nullptr};
    if (!text || !*text) return s;
    const size_t n = std::strlen(text);
    s.data = static_cast<UA_Byte*>(std::malloc(n));
    if (!s.data) return s;
    std::memcpy(s.data, text, n);
    s.length = n;
    return s;
}

// Resets both fields, so a second call on the same string does nothing. The data must come from
// malloc; strings that borrow their text, as UA_NODEID_STRING makes them, must not come here.
void UA_String_clear(UA_String* s) {
    if (!s) return;
    std::free(s->data);
    s->data = nullptr;
    s->length = 0;
}

const char* UA_StatusCode_name(UA_StatusCode code) { return Gateway::OpcUaStack::StatusCodeName(code); }

// Expects a record that is zeroed or was filled before, since the old texts and the old
// certificate are freed first. Fields not named here, such as the private key, keep what they had.
UA_StatusCode UA_ServerConfig_setMinimalCustomBuffer(UA_ServerConfig* config, UA_UInt16 port,
                                                     const UA_ByteString* certificate, UA_UInt32 sendBufferSize,
                                                     UA_UInt32 recvBufferSize) {
    if (!config) return UA_STATUSCODE_BADINVALIDARGUMENT;
    config->port = port;
    // A size of 0 asks for the default of 65535, for each direction separately.
    config->sendBufferSize = sendBufferSize ? sendBufferSize : 65535;
    config->receiveBufferSize = recvBufferSize ? recvBufferSize : 65535;
    config->maxSecureChannels = 100;
    config->allowEmptyVariables = UA_RULEHANDLING_DEFAULT;
    config->maxSessions = 100;
    config->maxSessionTimeout = 3600000.0;
    config->keepAliveCountLimits = UA_UInt32Range{1, 15000};
    const Gateway::OpcUaStack::OperationLimits defaults;
    // Visits each limit of the record together with its counterpart in a default-made
    // OperationLimits, so the default numbers live in that type and not here.
    Gateway::OpcUaStack::ForEachOperationLimit(*config, defaults, [](auto& configured, const auto& limit) { configured = limit; });
    // This stack's own build; the program using it puts in its own.
    SetText(config->buildInfo.productUri, "urn:lumox");
    SetText(config->buildInfo.manufacturerName, "lumox");
    SetText(config->buildInfo.productName, "lumox OPC UA stack");
    SetText(config->buildInfo.softwareVersion, LUMOX_VERSION);
    SetText(config->buildInfo.buildNumber, __DATE__ " " __TIME__);
    config->buildInfo.buildDate = BuildTicks();
    // Done even when no certificate is given: a call without one leaves the record with none
    // instead of an earlier one.
    UA_String_clear(&config->serverCertificate);
    if (certificate && certificate->length) {
        config->serverCertificate.data = static_cast<UA_Byte*>(std::malloc(certificate->length));
        // The other settings are already in place at this point, and the certificate is left empty
        // with length 0.
        if (!config->serverCertificate.data) return UA_STATUSCODE_BADOUTOFMEMORY;
        std::memcpy(config->serverCertificate.data, certificate->data, certificate->length);
        config->serverCertificate.length = certificate->length;
    }
    return UA_STATUSCODE_GOOD;
}

// Releases what the record owns and nulls the pointers on the way, so cleaning it twice is
// harmless. The logger goes last, which keeps its context alive while the history database is
// being cleared.
void UA_ServerConfig_clean(UA_ServerConfig* config) {
    if (!config) return;
    UA_String_clear(&config->serverCertificate);
    UA_String_clear(&config->privateKey);
    UA_String_clear(&config->pkiDirectory);
    UA_String_clear(&config->userCredentials);
    UA_String_clear(&config->customHostname);
    for (UA_String* text : {&config->buildInfo.productUri, &config->buildInfo.manufacturerName,
                            &config->buildInfo.productName, &config->buildInfo.softwareVersion,
                            &config->buildInfo.buildNumber})
        UA_String_clear(text);
    // After start-up the server holds an unowned pointer to this database's reader, so it must be
    // done with history before this runs.
    if (config->historyDatabase.clear) config->historyDatabase.clear(&config->historyDatabase);
    config->historyDatabase.clear = nullptr;
    config->historyDatabase.reader = nullptr;
    config->historyDatabase.context = nullptr;
    if (config->logger.clear) config->logger.clear(config->logger.context);
    config->logger.clear = nullptr;
}

UA_Server* UA_Server_newWithConfig(UA_ServerConfig* config) {
    if (!config) return nullptr;
    // An exception must not pass through a C caller, so a failed construction becomes a null
    // result.
    try {
        return new UA_Server(*config);
    } catch (const std::exception&) {
        return nullptr;
    }
}

UA_ServerConfig* UA_Server_getConfig(UA_Server* server) { return server ? &server->server.Config() : nullptr; }

// A null argument gives 0, which is the index of the OPC UA namespace itself.
UA_UInt16 UA_Server_addNamespace(UA_Server* server, const char* uri) {
    if (!server || !uri) return 0;
    return server->server.AddNamespace(uri);
}

UA_StatusCode UA_Server_run_startup(UA_Server* server) {
    if (!server) return UA_STATUSCODE_BADINVALIDARGUMENT;
    UA_HistoryDatabase& history = server->server.Config().historyDatabase;
    if (history.reader) {
        // The database belongs to the configuration record: the server only borrows its reader.
        auto* reader = static_cast<Gateway::OpcUaStack::HistoryBackend*>(history.reader(&history, server));
        if (reader) server->server.SetHistoryBackend(
                std::shared_ptr<Gateway::OpcUaStack::HistoryBackend>(reader, [](Gateway::OpcUaStack::HistoryBackend*) {}));
    }
    return server->server.Startup();
}

// A failed iteration is logged and answered with 0, so the caller's loop can go on with the next
// one.
UA_UInt16 UA_Server_run_iterate(UA_Server* server, UA_Boolean waitInternal) {
    if (!server) return 0;
    try {
        return server->server.Iterate(waitInternal);
    } catch (const std::exception& e) {
        Gateway::OpcUaStack::StackLog(&server->server.Config().logger, UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SERVER,
                                      "server iteration failed: %s", e.what());
        return 0;
    }
}

int UA_Server_readinessDescriptor(UA_Server* server) { return server ? server->server.ReadinessDescriptor() : -1; }

UA_StatusCode UA_Server_run_shutdown(UA_Server* server) {
    if (!server) return UA_STATUSCODE_BADINVALIDARGUMENT;
    return server->server.Shutdown();
}

void UA_Server_delete(UA_Server* server) { delete server; }

UA_StatusCode UA_Server_addRepeatedCallback(UA_Server* server, UA_ServerCallback callback, void* data,
                                            UA_Double intervalMs, UA_UInt64* callbackId) {
    if (!server || !callback) return UA_STATUSCODE_BADINVALIDARGUMENT;
    UA_UInt64 id = 0;
    // The callback record keeps the bare server and data pointers, so the data must live until the
    // callback is removed. The id is handed out only when the registration succeeded.
    const UA_StatusCode s =
        server->server.AddRepeatedCallback([server, callback, data] { callback(server, data); }, intervalMs, id);
    if (s == UA_STATUSCODE_GOOD && callbackId) *callbackId = id;
    return s;
}

UA_StatusCode UA_Server_changeRepeatedCallbackInterval(UA_Server* server, UA_UInt64 callbackId, UA_Double intervalMs) {
    if (!server) return UA_STATUSCODE_BADINVALIDARGUMENT;
    return server->server.ChangeRepeatedCallbackInterval(callbackId, intervalMs);
}

void UA_Server_removeCallback(UA_Server* server, UA_UInt64 callbackId) {
    if (server) server->server.RemoveCallback(callbackId);
}

// A null password is hashed as the empty one, with the default iteration count. The caller owns
// the returned text and frees it with UA_String_clear.
UA_String UA_hashPassword(const char* password) {
    return UA_String_fromChars(Gateway::OpcUaStack::HashPassword(password ? password : "").c_str());
}

}  // extern "C"

// Access for the layers in C++ (address space, tests).
namespace Gateway::OpcUaStack {
// Makes no null check, so the caller must hold a live server.
Server& ServerOf(UA_Server* server) { return server->server; }
namespace Facade {
// Returns the map's slot itself, creating an empty one for a new combination; the caller fills it
// when it is null. Map slots keep their address when others are added.
std::shared_ptr<const ValueSource>& SharedSource(UA_Server* server, uintptr_t read, uintptr_t write, uintptr_t prefetch) {
    return server->sources[{read, write, prefetch}];
}
// Works as SharedSource does: an empty slot means that the pair is new and its record is still to
// be made.
std::shared_ptr<const ValueHooks>& SharedHooks(UA_Server* server, uintptr_t onRead, uintptr_t onWrite) {
    return server->hooks[{onRead, onWrite}];
}
}  // namespace Facade
}  // namespace Gateway::OpcUaStack
