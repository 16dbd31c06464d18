#pragma once
// The stack's C-style interface: the server configuration record, the server's life cycle,
// timed callbacks and the few value types these need. Everything runs in the thread that
// calls UA_Server_run_iterate.
#include "uastack/UaLog.h"

#include <cstddef>
#include <cstdint>

extern "C" {

typedef bool UA_Boolean;
typedef uint8_t UA_Byte;
typedef uint16_t UA_UInt16;
typedef int32_t UA_Int32;
typedef uint32_t UA_UInt32;
typedef uint64_t UA_UInt64;
typedef int64_t UA_Int64;
typedef double UA_Double;
typedef int64_t UA_DateTime;   // 100 ns since 1601-01-01 UTC
typedef uint32_t UA_StatusCode;

#define UA_STATUSCODE_GOOD 0x00000000u
#define UA_STATUSCODE_BADINTERNALERROR 0x80020000u
#define UA_STATUSCODE_BADOUTOFMEMORY 0x80030000u
#define UA_STATUSCODE_BADRESOURCEUNAVAILABLE 0x80040000u
#define UA_STATUSCODE_BADCOMMUNICATIONERROR 0x80050000u
#define UA_STATUSCODE_BADINVALIDARGUMENT 0x80AB0000u
#define UA_STATUSCODE_BADINVALIDSTATE 0x80AF0000u
#define UA_STATUSCODE_BADNOTFOUND 0x803E0000u
#define UA_STATUSCODE_BADCONFIGURATIONERROR 0x80890000u
#define UA_STATUSCODE_BADTIMEOUT 0x800A0000u
#define UA_STATUSCODE_BADOUTOFRANGE 0x803C0000u
#define UA_STATUSCODE_BADNODEIDEXISTS 0x805E0000u
#define UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE 0x40900000u
#define UA_STATUSCODE_UNCERTAININITIALVALUE 0x40920000u

// Text and bytes: a length and a malloc'ed buffer (null for an empty one).
typedef struct {
    size_t length;
    UA_Byte* data;
} UA_String;
typedef UA_String UA_ByteString;

typedef struct {
    UA_UInt32 data1;
    UA_UInt16 data2;
    UA_UInt16 data3;
    UA_Byte data4[8];
} UA_Guid;

typedef enum {
    UA_NODEIDTYPE_NUMERIC = 0,
    UA_NODEIDTYPE_STRING = 3,
    UA_NODEIDTYPE_GUID = 4,
    UA_NODEIDTYPE_BYTESTRING = 5
} UA_NodeIdType;

typedef struct {
    UA_UInt16 namespaceIndex;
    UA_NodeIdType identifierType;
    union {
        UA_UInt32 numeric;
        UA_String string;
        UA_Guid guid;
        UA_ByteString byteString;
    } identifier;
} UA_NodeId;

// Description of a data type: the built-in types of namespace 0 (UA_TYPES) and the
// structures an application adds (customDataTypes).
struct UA_DataType;
typedef struct {
    const char* memberName;
    const struct UA_DataType* memberType;
    UA_Byte padding;          // bytes in memory between the previous member and this one
    UA_Boolean isArray;
    UA_Boolean isOptional;
} UA_DataTypeMember;

typedef enum {
    UA_DATATYPEKIND_BUILTIN = 0,
    UA_DATATYPEKIND_STRUCTURE = 1,
    UA_DATATYPEKIND_ENUM = 2
} UA_DataTypeKind;

typedef struct UA_DataType {
    const char* typeName;
    UA_NodeId typeId;
    UA_NodeId binaryEncodingId;
    UA_UInt16 memSize;
    UA_UInt16 typeIndex;
    UA_Byte typeKind;          // UA_DataTypeKind
    UA_Byte builtinType;       // built-in type id (1 Boolean ... 25 DiagnosticInfo); 22 for structures
    UA_Boolean pointerFree;
    UA_Boolean overlayable;
    UA_Byte membersSize;
    UA_DataTypeMember* members;
} UA_DataType;

typedef struct UA_DataTypeArray {
    const struct UA_DataTypeArray* next;
    size_t typesSize;
    const UA_DataType* types;
} UA_DataTypeArray;

// The built-in types by index: 0 Boolean, 1 SByte, 2 Byte, 3 Int16, 4 UInt16, 5 Int32, 6 UInt32,
// 7 Int64, 8 UInt64, 9 Float, 10 Double, 11 String, 12 DateTime, 13 Guid, 14 ByteString,
// 15 XmlElement, 16 NodeId, 17 ExpandedNodeId, 18 StatusCode, 19 QualifiedName,
// 20 LocalizedText, 21 ExtensionObject, 22 DataValue, 23 Variant, 24 DiagnosticInfo.
#define UA_TYPES_COUNT 25
extern const UA_DataType UA_TYPES[UA_TYPES_COUNT];

typedef enum {
    UA_RULEHANDLING_DEFAULT = 0,
    UA_RULEHANDLING_ABORT,
    UA_RULEHANDLING_WARN,
    UA_RULEHANDLING_ACCEPT
} UA_RuleHandling;

typedef struct {
    UA_UInt32 min;
    UA_UInt32 max;
} UA_UInt32Range;

// The history store the server reads for HistoryRead (UA_HistoryDatabase_default of UaHistory.h).
typedef struct UA_HistoryDatabase {
    void* context;
    void (*clear)(struct UA_HistoryDatabase* hdb);
    // The stack's own reader behind the record (set by UA_HistoryDatabase_default; null: no history).
    void* (*reader)(struct UA_HistoryDatabase* hdb, struct UA_Server* server);
} UA_HistoryDatabase;

// What the Server object tells of the program (ServerStatus/BuildInfo).
typedef struct {
    UA_String productUri;
    UA_String manufacturerName;
    UA_String productName;
    UA_String softwareVersion;
    UA_String buildNumber;
    UA_DateTime buildDate;
} UA_BuildInfo;

// What a client asks of the address space that the access hook decides on.
typedef enum {
    UA_ACCESSKIND_WRITE = 1,   // a Write of an attribute of `nodeId`
    UA_ACCESSKIND_CALL = 2     // a Call of the method `nodeId` on the object `objectId`
} UA_AccessKind;

// Asked before a client's Write or Call reaches its node, a data source or value hook, or a
// method callback, with the user name of the client's session ("" for an anonymous session).
// Good lets the operation go on; any other code becomes its result. The server's own calls and
// writes (UA_Server_call, UA_Server_writeValue, UA_Server_writeDataValue) are not asked. A null
// `allow` lets everything through.
typedef struct {
    UA_StatusCode (*allow)(void* context, const char* userName, UA_AccessKind kind, const UA_NodeId* nodeId,
                           const UA_NodeId* objectId);
    void* context;
} UA_AccessControl;

typedef struct UA_ServerConfig {
    UA_Logger logger;
    UA_BuildInfo buildInfo;

    // Network: the host to listen on (empty or "0.0.0.0": every IPv4 address; a name or an
    // IPv4/IPv6 address: that address only), the TCP port (0: any free port) and the largest
    // chunks sent and received.
    UA_String customHostname;
    UA_UInt16 port;
    UA_UInt32 sendBufferSize;
    UA_UInt32 receiveBufferSize;
    UA_UInt32 maxSecureChannels;

    UA_RuleHandling allowEmptyVariables;
    UA_UInt32 maxSessions;
    UA_Double maxSessionTimeout;          // milliseconds
    UA_UInt32Range keepAliveCountLimits;

    // Limits of the services, published under Server/ServerCapabilities (0: the default).
    // Requests with more operations get BadTooManyOperations before any is worked.
    UA_UInt32 maxNodesPerRead;
    UA_UInt32 maxNodesPerWrite;
    UA_UInt32 maxNodesPerMethodCall;
    UA_UInt32 maxNodesPerBrowse;
    UA_UInt32 maxNodesPerRegisterNodes;
    UA_UInt32 maxNodesPerTranslateBrowsePathsToNodeIds;
    UA_UInt32 maxMonitoredItemsPerCall;
    UA_UInt32 maxNodesPerHistoryReadData;
    // Subscriptions and monitored items the server holds for all its sessions together, and for
    // one session (an anonymous one: the lower bounds); 0: the default. Past them a
    // CreateSubscription gets BadTooManySubscriptions, a monitored item BadTooManyMonitoredItems.
    UA_UInt32 maxSubscriptions;
    UA_UInt32 maxSubscriptionsPerSession;
    UA_UInt32 maxSubscriptionsPerAnonymousSession;
    UA_UInt32 maxMonitoredItems;
    UA_UInt32 maxMonitoredItemsPerSession;
    UA_UInt32 maxMonitoredItemsPerAnonymousSession;
    // References per node in one Browse answer when the client asks for more or for all
    // (0: the default, 1000); the rest follow through BrowseNext.
    UA_UInt32 maxReferencesPerNode;
    // Continuation points one session may hold open at once (0: the default).
    UA_UInt16 maxBrowseContinuationPoints;
    UA_UInt16 maxHistoryContinuationPoints;
    // Largest response the server builds, in bytes (0: the default); a larger one is answered
    // with BadResponseTooLarge, as is one larger than the client accepts.
    UA_UInt32 maxResponseMessageSize;
    const UA_DataTypeArray* customDataTypes;
    UA_HistoryDatabase historyDatabase;

    // The server's certificate (DER). Empty: loaded from, or at the first start created in,
    // pkiDirectory. It serves the encryption of user passwords; the channel itself has no security.
    UA_ByteString serverCertificate;
    UA_ByteString privateKey;             // PEM, with serverCertificate
    UA_String pkiDirectory;
    // Users allowed to log in, one "name:hash" per line or separated by ';', each hash as made by
    // UA_hashPassword. Empty: anonymous clients are accepted and no password can succeed.
    UA_String userCredentials;
    // Who may write and call (see UA_AccessControl).
    UA_AccessControl accessControl;
} UA_ServerConfig;

typedef struct UA_Server UA_Server;
typedef void (*UA_ServerCallback)(UA_Server* server, void* data);

UA_String UA_String_fromChars(const char* text);
void UA_String_clear(UA_String* s);
const char* UA_StatusCode_name(UA_StatusCode code);

// Sets the defaults (limits, the build information of this stack) and the network settings;
// sizes of 0 take the defaults (65535). A null certificate leaves serverCertificate empty.
UA_StatusCode UA_ServerConfig_setMinimalCustomBuffer(UA_ServerConfig* config, UA_UInt16 port,
                                                     const UA_ByteString* certificate, UA_UInt32 sendBufferSize,
                                                     UA_UInt32 recvBufferSize);
// Releases what the record owns (strings, the logger's clean-up hook); not the record itself.
void UA_ServerConfig_clean(UA_ServerConfig* config);

// Takes over the record's content (the record is left zeroed and may then be freed).
UA_Server* UA_Server_newWithConfig(UA_ServerConfig* config);
// The record the server runs with.
UA_ServerConfig* UA_Server_getConfig(UA_Server* server);
// Adds a namespace URI (or finds it) and returns its index; the first one added gets 2.
UA_UInt16 UA_Server_addNamespace(UA_Server* server, const char* uri);
UA_StatusCode UA_Server_run_startup(UA_Server* server);
// One pass: network, timed callbacks, time-outs. With waitInternal it may wait for network
// activity until its next timed event. Returns the milliseconds to the next timed event.
UA_UInt16 UA_Server_run_iterate(UA_Server* server, UA_Boolean waitInternal);
// A descriptor that turns readable while a socket of the running server has work for the next
// iteration (a connection to accept, bytes of a client, room for bytes still to send), for a
// program that waits for its sockets itself instead of in UA_Server_run_iterate; -1 while the
// server does not listen. It belongs to the server: only wait for it, never read or close it.
int UA_Server_readinessDescriptor(UA_Server* server);
UA_StatusCode UA_Server_run_shutdown(UA_Server* server);
void UA_Server_delete(UA_Server* server);

UA_StatusCode UA_Server_addRepeatedCallback(UA_Server* server, UA_ServerCallback callback, void* data,
                                            UA_Double intervalMs, UA_UInt64* callbackId);
UA_StatusCode UA_Server_changeRepeatedCallbackInterval(UA_Server* server, UA_UInt64 callbackId, UA_Double intervalMs);
void UA_Server_removeCallback(UA_Server* server, UA_UInt64 callbackId);

// A salted password hash for userCredentials (PBKDF2-HMAC-SHA256). Free with UA_String_clear.
UA_String UA_hashPassword(const char* password);

}  // extern "C"

#include "uastack/UaNodes.h"
#include "uastack/UaHistory.h"
